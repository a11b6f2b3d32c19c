/*
 * Turns a question's probability distribution into a JSON answer record, and wraps records into a
 * decision reply. The answer record stores the question kind under "type". It then stores the
 * answer under a key named after that kind, with its shape depending on the kind: a chosen label,
 * an expected score, or a probability. An "action" object holding the act probability comes last.
 * The decision reply holds the mode, the answers and token usage.
 */
#include "core/system1/answer.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "core/system1/system1.h"

namespace kelavant::runtime {
namespace {

// Keys of the answer record (external format); those the decision pipeline
// also reads or sets are in the header.
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kActionKey = "action";
constexpr std::string_view kActProbabilityKey = "act_probability";
constexpr std::string_view kLegendKey = "legend";

// Keys of the decision reply (external format); "answers" is in the header.
constexpr std::string_view kModeKey = "mode";
constexpr std::string_view kUsageKey = "usage";
constexpr std::string_view kInputTokensKey = "input_tokens";
constexpr std::string_view kOutputTokensKey = "output_tokens";

// Index of the largest probability; on ties the last of the equal maxima.
std::size_t choice_index(std::span<const double> probabilities) {
  // With an empty span this yields 0.
  std::size_t best = 0;
  for (std::size_t i = 1; i < probabilities.size(); ++i) {
    // ">=" lets a later equal value win: {0.4, 0.4, 0.2} gives 1.
    if (probabilities[i] >= probabilities[best]) best = i;
  }
  return best;
}

}  // namespace

json::Value answer_json_with(const Question& question, std::span<const double> probabilities,
                             double act_probability, bool round) {
  // When rounding is set, every number written below passes through round4, including the
  // confidence.
  const auto r = [round](double x) { return round ? system1::round4(x) : x; };
  const double confidence = r(system1::confidence_from_probs(probabilities));
  json::Object action;
  action.push_back(std::string(kActProbabilityKey), r(act_probability));

  json::Object out;
  // The kind name is written as the value of "type" and also used as the key of the answer itself.
  const std::string_view kind = kind_name(question.kind);
  out.push_back(std::string(kTypeKey), kind);
  switch (question.kind) {
    case QuestionKind::kChoice: {
      const auto& options = std::get<Criteria::Choice>(question.criteria.value).options;
      const std::size_t best = choice_index(probabilities);
      // Even with no probabilities best is 0, so options must not be empty.
      KV_CHECK(best < options.size());
      out.push_back(std::string(kind), options[best].label);
      json::Object probs;
      // Only indices present in both lists are written; extra probabilities or extra options are
      // left out.
      const std::size_t n = std::min(probabilities.size(), options.size());
      for (std::size_t i = 0; i < n; ++i) probs.set(options[i].label, r(probabilities[i]));
      out.push_back(std::string(kProbabilitiesKey), std::move(probs));
      out.push_back(std::string(kConfidenceKey), confidence);
      break;
    }
    case QuestionKind::kScore: {
      const auto& levels = std::get<Criteria::Score>(question.criteria.value).levels;
      double expected = 0.0;
      // The answer is the expected level index: {0.2, 0.5, 0.3} gives 0×0.2 + 1×0.5 + 2×0.3 = 1.1.
      for (std::size_t i = 0; i < probabilities.size(); ++i) {
        expected += static_cast<double>(i) * probabilities[i];
      }
      out.push_back(std::string(kind), r(expected));
      json::Object legend;
      for (std::size_t i = 0; i < levels.size(); ++i)
        legend.push_back(std::to_string(i), levels[i]);
      out.push_back(std::string(kLegendKey), std::move(legend));
      json::Object probs;
      for (std::size_t i = 0; i < probabilities.size(); ++i) {
        probs.push_back(std::to_string(i), r(probabilities[i]));
      }
      out.push_back(std::string(kProbabilitiesKey), std::move(probs));
      out.push_back(std::string(kConfidenceKey), confidence);
      break;
    }
    case QuestionKind::kNoul: {
      // The answer is the probability at index 1, or 0.5 when fewer than two are given. Confidence
      // is the larger of q and 1−q: q = 0.3 gives 0.7.
      const double q = probabilities.size() >= 2 ? probabilities[1] : 0.5;
      out.push_back(std::string(kind), r(q));
      out.push_back(std::string(kConfidenceKey), r(std::max(q, 1.0 - q)));
      break;
    }
  }
  out.push_back(std::string(kActionKey), std::move(action));
  return json::Value(std::move(out));
}

json::Value decision_reply(std::string_view mode, json::Object answers,
                           std::uint64_t input_tokens) {
  json::Object usage;
  usage.push_back(std::string(kInputTokensKey), input_tokens);
  // Output tokens are always reported as zero.
  usage.push_back(std::string(kOutputTokensKey), std::uint64_t{0});
  json::Object reply;
  reply.push_back(std::string(kModeKey), mode);
  reply.push_back(std::string(kAnswersKey), std::move(answers));
  reply.push_back(std::string(kUsageKey), std::move(usage));
  return json::Value(std::move(reply));
}

}  // namespace kelavant::runtime
