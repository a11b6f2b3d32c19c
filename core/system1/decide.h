// The decision options record, the experience arithmetic (nearest-neighbour
// votes over labelled examples) and, later, the decision pipeline built on
// them.
#ifndef KELAVANT_CORE_SYSTEM1_DECIDE_H_
#define KELAVANT_CORE_SYSTEM1_DECIDE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/system1/sequence.h"

namespace kelavant {

// DecideOptions: the settings that steer one decision call ("options" of
// "decide", "decide_batch" and "decide_with_memory"). A plain value: copied
// into each call, never shared or changed while a call runs. Values are not
// range-checked; the pipeline copes with whatever it is given.
//
// The JSON keys are the field names and the field order is the order of the
// array form and of writing (external format). Counts are unsigned 64-bit
// ("usize" in reading messages), floats 64-bit ("f64").
struct DecideOptions {
  bool permute = false;
  double permute_below_confidence = 0.0;
  bool permute_groups = false;
  bool permute_shortlisted_final = true;
  std::uint64_t experience_k = 8;
  double experience_weight = 2.0;
  double experience_temperature = 0.2;
  std::uint64_t experience_candidates = 3;
  bool experience_auto_trust = false;
  double experience_below_margin = 0.5;
  std::uint64_t experience_override_agree = 6;
  double experience_override_min_trust = 0.6;
  double experience_memory_first_margin = 0.2;
  std::uint64_t embed_shortlist = 0;
  bool embed_shortlist_union = false;
  std::uint64_t max_options_per_pass = 16;
  std::uint64_t finalists_per_group = 3;
  double min_confidence = 0.0;
  std::optional<double> oos_min_similarity;
  std::optional<double> oos_below_probability;
  bool script_gate = true;
  bool cache = true;
  bool round_probabilities = true;

  bool operator==(const DecideOptions&) const = default;
};

// The record as a JSON object: all 23 keys in declaration order, the optional
// floats as a number or null. json::write of the defaults is the
// "decide_defaults" reply.
json::Value to_json(const DecideOptions& options);

// The options part of an answer-cache key: the compact text of to_json with
// "cache" always true, so that records differing only in `cache` share keys.
std::string fingerprint_text(const DecideOptions& options);

// ExperienceCase: one labelled example of a question: a unit vector standing
// for a state and the class index of its right answer. Lists of cases are
// shared and immutable once stored (replaced whole, never changed in place).
struct ExperienceCase {
  std::vector<float> embedding;
  // A label at or above the class count takes part in similarity lists but
  // never receives a vote.
  std::size_t label = 0;

  bool operator==(const ExperienceCase&) const = default;
};

// Experience arithmetic: pure functions over one list of cases. They keep no
// state and take no lock; the leave-one-out functions run their held-out
// cases on the parallel pool (results do not depend on the schedule).
namespace decide {

// The class index of a "learn" label: a choice label by its text (a string
// as it is, anything else as compact JSON), a score level as a non-negative
// integer below the level count, a noul side as true/false, 0/1 or "true" /
// "false" in any ASCII case. Otherwise VantError::InvalidInput
// "question {id}: bad label {label}".
Result<std::size_t> label_index(const Question& question, const json::Value& label);

// Dot product over the shorter length, summed in 32-bit floats in index order.
float similarity(std::span<const float> a, std::span<const float> b);

// The held-out indices of a list of n cases: all of them up to 2000, else
// the 2000 indices floor(i * n / 2000).
std::vector<std::size_t> loo_sample(std::size_t n);

struct Knn {
  // One per class; empty for a class count of 0; all zero when no chosen
  // neighbour has a label below the class count.
  std::vector<double> probabilities;
  // Neighbours used: min(k, number of cases).
  std::size_t neighbours = 0;
};

// The temperature-weighted vote of the k nearest cases to `query` (scaled to
// unit length first): each neighbour adds exp((sim - best) / max(t, 1e-6))
// to its class, and the votes are normalised.
Knn knn(std::span<const float> query, std::span<const ExperienceCase> cases,
        std::size_t class_count, double temperature, std::uint64_t k);

// Plain vote counts of the k nearest cases, leaving out the case at
// `left_out` when given; max(class_count, 1) entries.
std::vector<std::uint64_t> votes_excluding(std::span<const float> query,
                                           std::span<const ExperienceCase> cases,
                                           std::size_t class_count, std::uint64_t k,
                                           std::optional<std::size_t> left_out);

// Share of held-out cases whose plain k-neighbour vote (lowest class on
// ties) names their label; 0.0 for fewer than 2 cases or k = 0.
double loo_vote_accuracy(std::span<const ExperienceCase> cases, std::size_t class_count,
                         std::uint64_t k);

// How much better than always answering the most frequent label the
// 8-neighbour vote at temperature 0.2 does, in [0, 1]; 0.0 for fewer than 4
// cases or a single label.
double memory_trust(std::span<const ExperienceCase> cases, std::size_t class_count);

struct KnnChoice {
  double accuracy = 0.0;
  std::uint64_t k = 8;
  double temperature = 0.2;

  bool operator==(const KnnChoice&) const = default;
};

// The grid cell (k in 1, 2, 4, 8, 16, 32; temperature in 0.02, 0.05, 0.1,
// 0.2, 1.0) of best leave-one-out accuracy, ties to the smaller k, then the
// smaller temperature. (0.0, 8, 0.2) for fewer than 2 cases.
KnnChoice best_knn_by_loo(std::span<const ExperienceCase> cases, std::size_t class_count);

}  // namespace decide
}  // namespace kelavant

namespace kelavant::json {
// An object (unknown keys skipped, missing keys default) or an array of at
// most 23 fields in declaration order. Fails with the JSON reader's messages
// ("invalid type: {}, expected struct DecideOptions", "... expected usize",
// "invalid value: integer `-1`, expected usize", "invalid length 24, expected
// fewer elements in array"); the caller reports them as VantError::Json.
template <>
struct Reader<DecideOptions> {
  static Result<DecideOptions> read(const Value& v, const ReadContext& ctx);
};
}  // namespace kelavant::json

#endif  // KELAVANT_CORE_SYSTEM1_DECIDE_H_
