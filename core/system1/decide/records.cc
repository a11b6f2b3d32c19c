/*
 * Writes the decision counters and the selection record as JSON objects, and adds one set of
 * counters to another field by field.
 */
#include "core/system1/decide.h"

// The counters and calibration records, written with their keys in field
// order.

#include <utility>

#include "core/json/json.h"

namespace kelavant {

// Keys are pushed in this order, so the written text lists them in it, as records_test expects.
json::Value Stats::to_json() const {
  json::Object out;
  out.push_back("decisions", decisions);
  out.push_back("cache_hits", cache_hits);
  out.push_back("rows_scored", rows_scored);
  out.push_back("forward_rounds", forward_rounds);
  out.push_back("script_gated", script_gated);
  return json::Value(std::move(out));
}

// Adds each counter of other into this one and returns this object, so additions can be chained.
Stats& Stats::operator+=(const Stats& other) {
  decisions += other.decisions;
  cache_hits += other.cache_hits;
  rows_scored += other.rows_scored;
  forward_rounds += other.forward_rounds;
  script_gated += other.script_gated;
  return *this;
}

json::Value Selection::to_json() const {
  json::Object out;
  out.push_back("ruvo_accuracy", ruvo_accuracy);
  out.push_back("ruvo_cases", ruvo_cases);
  out.push_back("memory_loo_accuracy", memory_loo_accuracy);
  out.push_back("memory_k", memory_k);
  out.push_back("memory_temperature", memory_temperature);
  return json::Value(std::move(out));
}

}  // namespace kelavant
