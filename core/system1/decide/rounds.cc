/*
 * Drives the model over all open decision jobs in rounds. In each round, plan_job appends every
 * open job's rows to one shared list and records the row spans per job and per group. run_rounds
 * checks that each group's option markers fit, scores the whole list in one model call, and reads
 * each job's spans back. A job with one group is closed by close_job or held in pending until a
 * reversed row is scored; a job with several groups has its candidates narrowed for the next
 * round.
 */
#include "core/system1/decide/rounds.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/system1/decide/internal.h"
#include "core/system1/ruvo.h"
#include "core/system1/system1.h"
#include "core/unicode.h"

namespace kelavant::decide::internal {
namespace {

// first_row and rows give the group's span in the round's row list; group_probabilities averages
// every row of that span.
struct PlannedGroup {
  std::vector<std::size_t> options;
  // The question cut to the group's options, when it is not the whole one.
  std::optional<Question> subset;
  std::size_t first_row = 0;
  std::size_t rows = 0;
};

// job indexes the jobs vector; first_row to end_row spans every row the job added this round, the
// extra row included.
struct PlannedJob {
  std::size_t job = 0;
  // The pooled-mode query row of an oversized job's first round.
  std::optional<std::size_t> extra_row;
  std::size_t first_row = 0;
  std::size_t end_row = 0;
  std::vector<PlannedGroup> groups;
  // Whether any group got a reversed-order row.
  bool reversed = false;
};

// Lists positions backwards, so m = 3 gives {2, 1, 0}.
std::vector<std::size_t> reversed_order(std::size_t m) {
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = m - 1 - i;
  return order;
}

// Whether a group gets a reversed row next to its forward row.
bool reversed_in_same_round(const decide::Job& job, std::size_t m, bool one_group,
                            const DecideOptions& o) {
  // A positive permute_below_confidence defers the reversed row to a later round, so no group gets
  // one now.
  const bool deferred = o.permute_below_confidence > 0.0;
  if (o.permute) return m >= 2 && (one_group || o.permute_groups) && !deferred;
  // Without permute, only an oversized job's single final group may still get a reversed row, and
  // only when permute_shortlisted_final is set.
  return job.oversized && o.permute_shortlisted_final && m >= 2 && one_group && !deferred;
}

// Appends the job's rows to rows and returns their indices; rows must be the current round's list,
// because the stored indices point into it.
PlannedJob plan_job(const RoundInputs& in, std::size_t index, const decide::Job& job,
                    std::vector<Encoded>& rows) {
  const RuvoModel& model = in.model;
  const Question& question = in.questions[job.question];
  const json::Value& state = in.states[job.state];
  // keep_tail is passed to every row of the job and depends only on whether the state is an array.
  const bool keep_tail = state.is_array();
  const auto build = [&](const Question& q, std::optional<std::span<const std::size_t>> order) {
    rows.push_back(sequence::build_sequence(model.tok(), state, q, model.max_len(),
                                            model.head_max_len(), order, keep_tail));
  };

  PlannedJob plan;
  plan.job = index;
  plan.first_row = rows.size();
  // The extra query row uses the full question in its own order and is added only in the first
  // round of an oversized job whose question has experience.
  if (in.pooled_mode && job.rounds == 0 && job.oversized && in.contexts[job.question].experience) {
    plan.extra_row = rows.size();
    build(question, std::nullopt);
  }
  std::vector<std::vector<std::size_t>> groups =
      decide::tournament_groups(job.candidates, job.oversized, in.options.max_options_per_pass);
  const bool one_group = groups.size() == 1;
  const std::size_t n = question.option_count();
  for (std::vector<std::size_t>& options : groups) {
    PlannedGroup group;
    const std::size_t m = options.size();
    // Choice questions are cut to the group's options when the group is smaller than the whole
    // question; other kinds keep the full question.
    if (question.kind == QuestionKind::kChoice && m != n) {
      group.subset = question.with_choice_subset(options);
    }
    group.options = std::move(options);
    const Question& group_question = group.subset ? *group.subset : question;
    const std::vector<std::size_t> reversed = reversed_order(m);
    group.first_row = rows.size();
    // A job with pending forward probabilities gets only the reversed row, which run_rounds then
    // averages with them.
    if (job.pending) {
      build(group_question, reversed);
      plan.reversed = true;
    } else {
      build(group_question, std::nullopt);
      if (reversed_in_same_round(job, m, one_group, in.options)) {
        build(group_question, reversed);
        plan.reversed = true;
      }
    }
    group.rows = rows.size() - group.first_row;
    plan.groups.push_back(std::move(group));
  }
  plan.end_row = rows.size();
  return plan;
}

// The average over a group's rows of each row's softmax, mapped back to the
// group's option positions.
std::vector<double> group_probabilities(const RoundInputs& in, QuestionKind kind,
                                        const PlannedGroup& group, std::span<const Encoded> rows,
                                        std::span<const Row> outputs) {
  const std::size_t m = group.options.size();
  std::vector<double> probs(m, 0.0);
  const double temperature = in.model.temperature(kind, m);
  // Each row counts equally: with a forward and a reversed row, r is 2 and each row contributes
  // half.
  const auto r = static_cast<double>(group.rows);
  for (std::size_t i = group.first_row; i < group.first_row + group.rows; ++i) {
    const std::vector<double> p = system1::softmax_t(outputs[i].logits, temperature);
    const Encoded& row = rows[i];
    // row.order[j] is the group position shown in slot j. A reversed row with order {1, 0} and
    // softmax {0.7, 0.3} adds 0.35 to position 1 and 0.15 to position 0. Slots past either length,
    // and positions of m or more, are skipped.
    for (std::size_t j = 0; j < p.size() && j < row.order.size(); ++j) {
      if (row.order[j] < m) probs[row.order[j]] += p[j] / r;
    }
  }
  return probs;
}

// Confidence of a single group's probabilities for the deferred reversed
// pass.
double deferral_confidence(QuestionKind kind, std::span<const double> p) {
  // For noul questions the larger of the first two probabilities is used; for any other kind,
  // confidence_from_probs.
  if (kind == QuestionKind::kNoul && p.size() >= 2) return std::fmax(p[0], p[1]);
  return system1::confidence_from_probs(p);
}
}  // namespace

Status run_rounds(const RoundInputs& in, std::vector<decide::Job>& jobs,
                  std::vector<std::uint64_t>& tokens, Stats& added) {
  const DecideOptions& o = in.options;
  while (true) {
    std::vector<Encoded> rows;
    std::vector<PlannedJob> plans;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      // Jobs that already have final probabilities plan nothing, so the loop ends once every job
      // is closed.
      if (!jobs[j].final_probs) plans.push_back(plan_job(in, j, jobs[j], rows));
    }
    if (rows.empty()) return OkStatus();

    for (const PlannedJob& plan : plans) {
      const Question& question = in.questions[jobs[plan.job].question];
      for (const PlannedGroup& group : plan.groups) {
        // The first row's marker positions must cover every option of its group; otherwise the
        // whole call fails before the model runs.
        const std::size_t markers = rows[group.first_row].positions.size();
        if (markers != group.options.size()) {
          return VantError::InvalidInput(
              "question " + unicode::debug_quote(question.id) + ": only " +
              std::to_string(markers) + " of " + std::to_string(group.options.size()) +
              " option markers fit in max_len=" + std::to_string(in.model.max_len()) +
              " (set max_options_per_pass to shortlist)");
        }
      }
    }

    ASSIGN_OR_RETURN(std::vector<Row> outputs, in.model.run(std::span<const Encoded>(rows)));
    // Every planned row needs one output, because outputs are read back by the same indices.
    KV_CHECK(outputs.size() == rows.size());
    added.rows_scored += rows.size();

    for (const PlannedJob& plan : plans) {
      decide::Job& job = jobs[plan.job];
      const Question& question = in.questions[job.question];
      const decide::QuestionContext& context = in.contexts[job.question];
      const std::size_t n = question.option_count();
      for (std::size_t r = plan.first_row; r < plan.end_row; ++r) {
        // Tokens are charged to the job's state for every row it added this round, the extra row
        // included.
        tokens[job.state] += rows[r].ids.size();
      }
      // Experience is set only from first-round outputs, before rounds is incremented, and only
      // when the model returned a pooled vector for the query row.
      if (in.pooled_mode && job.rounds == 0 && context.experience) {
        const std::size_t query_row = plan.extra_row ? *plan.extra_row : plan.groups[0].first_row;
        if (outputs[query_row].pooled) {
          set_experience(job, *outputs[query_row].pooled, context, n, o);
        }
      }
      ++job.rounds;
      if (plan.reversed) job.permuted = true;
      std::vector<std::vector<double>> probs;
      for (const PlannedGroup& group : plan.groups) {
        probs.push_back(group_probabilities(in, question.kind, group, rows, outputs));
      }
      // The act probability is taken from the job's last row of this round.
      job.act_probability = outputs[plan.end_row - 1].act_probability;

      if (plan.groups.size() == 1) {
        std::vector<double>& p = probs[0];
        const std::size_t m = plan.groups[0].options.size();
        if (job.pending) {
          const std::vector<double>& forward = *job.pending;
          // Forward and reversed probabilities are averaged position by position over the shorter
          // length: {0.6, 0.4} and {0.2, 0.8} give {0.4, 0.6}.
          p.resize(std::min(p.size(), forward.size()));
          for (std::size_t i = 0; i < p.size(); ++i) p[i] = (forward[i] + p[i]) * 0.5;
          job.pending.reset();
        } else if (o.permute && o.permute_below_confidence > 0.0 && m >= 2 &&
                   o.permute_below_confidence > deferral_confidence(question.kind, p)) {
          // Below the threshold, the forward probabilities are kept and the job stays open; the
          // next round builds only its reversed row.
          job.pending = std::move(p);
          continue;
        }
        decide::close_job(job, p, plan.groups[0].options, n, context, o);
      } else {
        std::vector<std::vector<std::size_t>> groups;
        for (const PlannedGroup& group : plan.groups) groups.push_back(group.options);
        // With several groups the job stays open, and the narrowed candidates are planned again in
        // the next round.
        job.candidates = decide::narrow(job, groups, probs, o, context.weight);
      }
    }
    // Counted once per round, however many jobs that round served.
    ++added.forward_rounds;
  }
}

}  // namespace kelavant::decide::internal
