// The decision options record and, later, the decision pipeline built on it.
#ifndef KELAVANT_CORE_SYSTEM1_DECIDE_H_
#define KELAVANT_CORE_SYSTEM1_DECIDE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record.h"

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
