// Pieces several stages of the decision pipeline share: ranking and index
// helpers, the questions' definition texts, checked embedding, a job's
// experience values, the tournament rule and the job's answer record.
// Internal to the decision pipeline.
#ifndef KELAVANT_CORE_SYSTEM1_DECIDE_INTERNAL_H_
#define KELAVANT_CORE_SYSTEM1_DECIDE_INTERNAL_H_

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/sorted.h"
#include "core/system1/decide.h"
#include "core/system1/sequence.h"

namespace kelavant::decide::internal {

using VectorList = std::vector<std::vector<float>>;

// The separator of cache keys.
constexpr char kKeySeparator = '\x01';

// NaN ranks below every number, so that sorts stay strict weak orderings.
double rank_key(double x);

// Option indices sorted by `score` of each, highest first, equal scores
// keeping the order of `indices`.
std::vector<std::size_t> by_score_desc(std::vector<std::size_t> indices,
                                       const std::function<double(std::size_t)>& score);

// Sorts ascending and drops repeats (core/sorted.h).
using kelavant::sort_unique;

std::vector<std::size_t> iota_indices(std::size_t n);

// The definition text of every entry of a parsed questions object, in order.
std::vector<std::string> definition_texts(const json::Value& questions);

// One vector per text; an embedder that answers with another count breaks
// its contract and is reported rather than trusted.
Result<VectorList> embed_all(TextEmbedder& embedder, std::span<const std::string> texts);

// The experience values of a job from its query vector.
void set_experience(decide::Job& job, std::span<const float> query,
                    const decide::QuestionContext& context, std::size_t n,
                    const DecideOptions& options);

// Whether a choice question has more options than one pass takes, so that
// it is answered by a tournament of passes.
bool is_oversized(const Question& question, const DecideOptions& options);

// The finished record of a model-decided job.
json::Value job_answer(const decide::Job& job, const Question& question,
                       const decide::QuestionContext& context, const DecideOptions& o);

}  // namespace kelavant::decide::internal

#endif  // KELAVANT_CORE_SYSTEM1_DECIDE_INTERNAL_H_
