/*
 * Pins the key order and the number formatting of the counters and selection records as written
 * JSON.
 */
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/system1/decide.h"

namespace kelavant {
namespace {

TEST(StatsTest, WritesTheCountersInOrder) {
  Stats s{1, 2, 3, 4, 5};
  EXPECT_EQ(
      json::write(s.to_json()),
      R"({"decisions":1,"cache_hits":2,"rows_scored":3,"forward_rounds":4,"script_gated":5})");
  // Values are given in field order, which is also the written key order.
  Selection sel{0.5, 4, 0.75, 2, 0.05};
  EXPECT_EQ(json::write(sel.to_json()),
            R"({"ruvo_accuracy":0.5,"ruvo_cases":4,"memory_loo_accuracy":0.75,"memory_k":2,)"
            R"("memory_temperature":0.05})");
}

}  // namespace
}  // namespace kelavant
