/*
 * Builds a model-decided job's answer record from `job.final_probs`, which must be set. It then
 * appends a "vant" object: the strategy, permutation and rounds, the handoff flag, the
 * out-of-scope check when it runs, experience figures when a vote was taken, and a shortlist for
 * tournament jobs.
 */
#include "core/system1/decide/internal.h"

// The answer record of a job the model decided: the record of its
// probabilities with the "vant" object of how it was reached.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/system1/answer.h"
#include "core/system1/decide/reply_keys.h"
#include "core/system1/system1.h"

namespace kelavant::decide::internal {

json::Value job_answer(const decide::Job& job, const Question& question,
                       const decide::QuestionContext& context, const DecideOptions& o) {
  const std::vector<double>& final_probs = *job.final_probs;
  json::Value record =
      runtime::answer_json_with(question, final_probs, job.act_probability, o.round_probabilities);
  json::Object& out = record.as_object();
  // A tournament job's confidence is recomputed over the finalists' probabilities alone and
  // replaces the one written by answer_json_with.
  if (job.oversized) {
    std::vector<double> finalists;
    for (std::size_t c : job.candidates) finalists.push_back(final_probs[c]);
    double confidence = system1::confidence_from_probs(finalists);
    if (o.round_probabilities) confidence = system1::round4(confidence);
    out.set(std::string(kConfidenceKey), confidence);
  }
  // A missing or non-number confidence counts as 0.
  const json::Value* confidence_value = out.find(kConfidenceKey);
  const double confidence =
      confidence_value && confidence_value->is_number() ? confidence_value->number() : 0.0;

  // Handoff needs a positive threshold above the confidence; a threshold of 0.6 against a
  // confidence of 0.55 hands off.
  bool handoff = o.min_confidence > 0.0 && o.min_confidence > confidence;
  std::optional<bool> out_of_scope;
  // Runs only for choice questions with at least one of the two thresholds set. A job with no max
  // similarity never fails the similarity test, and either failure forces a handoff.
  if (question.kind == QuestionKind::kChoice && (o.oos_min_similarity || o.oos_below_probability)) {
    double top = 0.0;
    // Starting at 0 makes an empty probability list give top 0.
    for (double p : final_probs) top = p > top ? p : top;
    out_of_scope = (o.oos_min_similarity && job.max_similarity &&
                    *o.oos_min_similarity > *job.max_similarity) ||
                   (o.oos_below_probability && top < *o.oos_below_probability);
    if (*out_of_scope) handoff = true;
  }

  json::Object vant;
  vant.push_back(std::string(kStrategyKey), job.oversized ? kTournament : kDirect);
  vant.push_back(std::string(kPermutedKey), job.permuted);
  vant.push_back(std::string(kRoundsKey), job.rounds);
  vant.push_back(std::string(kHandoffKey), handoff);
  vant.push_back(std::string(kOutOfDistributionKey), false);
  vant.push_back(std::string(kCachedKey), false);
  // The out-of-scope and max-similarity keys appear only when the check ran; an unknown similarity
  // is written as null.
  if (out_of_scope) {
    vant.push_back(std::string(kOutOfScopeKey), *out_of_scope);
    vant.push_back(std::string(kMaxSimilarityKey),
                   job.max_similarity ? json::Value(*job.max_similarity) : json::Value());
  }
  if (job.knn) {
    const std::vector<double>& p = job.knn->probabilities;
    std::size_t top = 0;
    // `>=` sends ties to the later index: {0.5, 0.5} gives top 1.
    for (std::size_t i = 1; i < p.size(); ++i) {
      if (p[i] >= p[top]) top = i;
    }
    json::Object experience;
    experience.push_back(std::string(kNeighborsKey),
                         static_cast<std::uint64_t>(job.knn->neighbours));
    experience.push_back(std::string(kMemoryTopKey), static_cast<std::uint64_t>(top));
    // An empty probability list, as with class count 0, reports top 0 with probability 0.0 instead
    // of reading p[0].
    experience.push_back(std::string(kMemoryTopPKey), p.empty() ? 0.0 : system1::round4(p[top]));
    experience.push_back(std::string(kEffectiveWeightKey), system1::round4(context.weight));
    experience.push_back(std::string(kOverrideKey), job.overridden);
    experience.push_back(std::string(kMemoryFirstKey), job.memory_first);
    vant.push_back(std::string(kExperienceKey), std::move(experience));
  }
  if (job.oversized) {
    const std::vector<std::string> labels = question.choice_labels();
    json::Array shortlist;
    // Finalists are named by their choice labels, in candidate order.
    for (std::size_t c : job.candidates) shortlist.emplace_back(labels[c]);
    vant.push_back(std::string(kShortlistKey), std::move(shortlist));
  }
  out.push_back(std::string(kVantKey), std::move(vant));
  return record;
}

}  // namespace kelavant::decide::internal
