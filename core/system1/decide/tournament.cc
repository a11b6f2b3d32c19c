#include "core/system1/decide.h"

// Tournaments: the groups of a round over more options than one pass takes,
// and the finalists that go on to the next round.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/system1/decide/internal.h"
#include "core/unicode.h"

namespace kelavant::decide {

using internal::by_score_desc;
using internal::iota_indices;
using internal::sort_unique;

std::vector<std::vector<std::size_t>> tournament_groups(std::span<const std::size_t> candidates,
                                                        bool oversized, std::uint64_t max_options) {
  const std::size_t l = candidates.size();
  if (!oversized || max_options == 0 || l <= max_options) {
    return {std::vector<std::size_t>(candidates.begin(), candidates.end())};
  }
  const std::size_t g = static_cast<std::size_t>((l + max_options - 1) / max_options);
  const std::size_t c = (l + g - 1) / g;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t start = 0; start < l; start += c) {
    const std::size_t end = std::min(l, start + c);
    groups.emplace_back(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                        candidates.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return groups;
}

namespace {

// The option indices of the best `keep(m)` positions of each group of m
// options, by the group's own probabilities (stable: equal ones keep their
// order), group after group.
std::vector<std::size_t> group_finalists(std::span<const std::vector<std::size_t>> groups,
                                         std::span<const std::vector<double>> group_probs,
                                         const std::function<std::size_t(std::size_t)>& keep) {
  std::vector<std::size_t> out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<double>& p = group_probs[g];
    KV_CHECK(p.size() == groups[g].size());
    const std::vector<std::size_t> ranked =
        by_score_desc(iota_indices(p.size()), [&](std::size_t i) { return p[i]; });
    const std::size_t kept = std::min(keep(ranked.size()), ranked.size());
    for (std::size_t i = 0; i < kept; ++i) out.push_back(groups[g][ranked[i]]);
  }
  return out;
}

}  // namespace

std::vector<std::size_t> narrow(const Job& job, std::span<const std::vector<std::size_t>> groups,
                                std::span<const std::vector<double>> group_probs,
                                const DecideOptions& options, double weight) {
  KV_CHECK(groups.size() == group_probs.size());
  const std::size_t finalists = std::max<std::uint64_t>(options.finalists_per_group, 1);
  std::vector<std::size_t> next =
      group_finalists(groups, group_probs, [&](std::size_t) { return finalists; });
  next.insert(next.end(), job.union_options.begin(), job.union_options.end());
  if (job.knn && weight > 0.0) {
    const std::vector<double>& p = job.knn->probabilities;
    const std::vector<std::size_t> ranked =
        by_score_desc(iota_indices(p.size()), [&](std::size_t i) { return p[i]; });
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(options.experience_candidates, ranked.size()));
    for (std::size_t i = 0; i < take; ++i) {
      if (p[ranked[i]] > 0.0) next.push_back(ranked[i]);
    }
  }
  sort_unique(next);
  if (next.size() < job.candidates.size()) return next;

  // The knockout: a round that would not shrink the candidates (every group
  // at most finalists_per_group options, or a kept-apart shortlist or
  // experience candidates that bring back what the groups let go) would
  // repeat for ever. Each group of m >= 2 options then keeps fewer than it
  // had, at most min(finalists, m - 1), and nothing is added back, so every
  // option is still measured only against the options of its own row and
  // every round shrinks the candidates. A multi-group round has a group of
  // two or more options as long as max_options_per_pass is at least 2
  // (check_comparable rejects 1).
  next = group_finalists(groups, group_probs,
                         [&](std::size_t m) { return m >= 2 ? std::min(finalists, m - 1) : m; });
  sort_unique(next);
  KV_CHECK(next.size() < job.candidates.size());
  return next;
}

}  // namespace kelavant::decide

namespace kelavant::decide::internal {

bool is_oversized(const Question& question, const DecideOptions& options) {
  return options.max_options_per_pass != 0 && question.kind == QuestionKind::kChoice &&
         question.option_count() > options.max_options_per_pass;
}

Status check_comparable(std::span<const Question> questions, const DecideOptions& options) {
  if (options.max_options_per_pass != 1) return OkStatus();
  for (const Question& question : questions) {
    if (is_oversized(question, options)) {
      return VantError::InvalidInput(
          "question " + unicode::debug_quote(question.id) + ": max_options_per_pass 1 puts one " +
          "option in each model row, so no two of its " + std::to_string(question.option_count()) +
          " options are ever compared (set max_options_per_pass to 2 or more, or to 0 for one " +
          "row of all options)");
    }
  }
  return OkStatus();
}

}  // namespace kelavant::decide::internal
