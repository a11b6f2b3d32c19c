// The answer record of one question: the JSON object a caller sees for a
// decided or predicted question, written from its class probabilities; and
// the reply that carries the records of one state.
//
// Belongs with the model runtime (runtime::answer_json_with); kept in its own
// file so that the pure record writing builds and tests without the runtime.
#ifndef KELAVANT_CORE_SYSTEM1_ANSWER_H_
#define KELAVANT_CORE_SYSTEM1_ANSWER_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "core/json/json.h"
#include "core/system1/sequence.h"

namespace kelavant::runtime {

// The answer record (external format), keys in this order:
//   choice: "type", "choice", "probabilities" {label: p}, "confidence", "action"
//   score:  "type", "score", "legend" {"0": level, ...}, "probabilities"
//           {"0": p, ...}, "confidence", "action"
//   noul:   "type", "noul", "confidence", "action"
// with "action" = {"act_probability": act_probability}. When `round` is set
// every figure written is rounded to 4 decimals (the legend is copied as
// given). Pure; never fails.
// REQUIRES: for a choice question, the index of the largest probability names
// a label (callers pass one probability per option).
json::Value answer_json_with(const Question& question, std::span<const double> probabilities,
                             double act_probability, bool round);

// The reply of a decision or a prediction about one state (external format):
// {"mode": mode, "answers": {id: answer record}, "usage": {"input_tokens":
// input_tokens, "output_tokens": 0}}. "decide" and "predict" differ only in
// the mode. Pure; never fails.
json::Value decision_reply(std::string_view mode, json::Object answers, std::uint64_t input_tokens);

// The "answers" key of decision_reply, for code that reads a reply back.
inline constexpr std::string_view kAnswersKey = "answers";
// Keys of the answer record that the decision pipeline reads back or sets;
// the record's value is under the question kind's name (kind_name).
inline constexpr std::string_view kProbabilitiesKey = "probabilities";
inline constexpr std::string_view kConfidenceKey = "confidence";

}  // namespace kelavant::runtime

#endif  // KELAVANT_CORE_SYSTEM1_ANSWER_H_
