/*
 * Helpers shared by the decision stages: index ranking that keeps NaN scores last, index ranges,
 * the definition text of each question, embedding with a count check, and a job's experience
 * values taken from its question's stored cases.
 */
#include "core/system1/decide/internal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "core/text_embedder.h"

namespace kelavant::decide::internal {

// Mapping NaN to negative infinity keeps the `>` comparator a strict weak ordering and sends NaN
// scores to the end.
double rank_key(double x) { return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x; }

std::vector<std::size_t> by_score_desc(std::vector<std::size_t> indices,
                                       const std::function<double(std::size_t)>& score) {
  // `score` runs on every comparison, so it must give the same value for an index each time.
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
    return rank_key(score(a)) > rank_key(score(b));
  });
  return indices;
}

std::vector<std::size_t> iota_indices(std::size_t n) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

std::vector<std::string> definition_texts(const json::Value& questions) {
  std::vector<std::string> out;
  // One text per member of the questions object, in member order.
  for (const auto& member : questions.as_object()) out.push_back(sequence::write_py(member.second));
  return out;
}

Result<VectorList> embed_all(TextEmbedder& embedder, std::span<const std::string> texts) {
  ASSIGN_OR_RETURN(VectorList vectors, embedder.embed_texts(texts));
  // A count mismatch becomes a model error naming both counts, e.g. "embedder returned 2 vectors
  // for 3 texts".
  if (vectors.size() != texts.size()) {
    return VantError::Model("embedder returned " + std::to_string(vectors.size()) +
                            " vectors for " + std::to_string(texts.size()) + " texts");
  }
  return vectors;
}

// `context.experience` must be non-null. The vote and counts use the options' k and temperature;
// the memory probabilities are set only once a calibration selection exists, using its k and
// temperature.
void set_experience(decide::Job& job, std::span<const float> query,
                    const decide::QuestionContext& context, std::size_t n,
                    const DecideOptions& options) {
  const ExperienceList& cases = *context.experience;
  job.knn = decide::knn(query, cases, n, options.experience_temperature, options.experience_k);
  job.votes = decide::votes_excluding(query, cases, n, options.experience_k, std::nullopt);
  if (context.selection) {
    job.memory = decide::knn(query, cases, n, context.selection->memory_temperature,
                             context.selection->memory_k)
                     .probabilities;
  }
}

}  // namespace kelavant::decide::internal
