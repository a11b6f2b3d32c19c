// The answer record of one question: the JSON object a caller sees for a
// decided or predicted question, written from its class probabilities.
//
// Belongs with the model runtime (runtime::answer_json_with); kept in its own
// file so that the pure record writing builds and tests without the runtime.
#ifndef KELAVANT_CORE_SYSTEM1_ANSWER_H_
#define KELAVANT_CORE_SYSTEM1_ANSWER_H_

#include <span>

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

}  // namespace kelavant::runtime

#endif  // KELAVANT_CORE_SYSTEM1_ANSWER_H_
