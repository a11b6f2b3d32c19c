/*
 * Checks the duration format row by row, that enabled() follows the variable's presence at each
 * call, and the line writer's exact output.
 */
#include "core/timing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

namespace kelavant::timing {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, Table) {
  struct Row {
    std::int64_t ns;
    const char* want;
  };
  // Rows sit on unit boundaries: 999 stays in ns, 1'000 moves to µs, and 1'000'001 keeps all six
  // ms fraction digits because only trailing zeros are dropped.
  const Row rows[] = {
      {0, "0ns"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {820'000, "820\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'001, "1.001\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {1'000'001, "1.000001ms"},
      {12'340'000, "12.34ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {2'500'000'000, "2.5s"},
      {3'600'000'000'000, "3600s"},
      {-5, "0ns"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ns);
    EXPECT_EQ(format_duration(nanoseconds(row.ns)), row.want);
  }
}

TEST(Enabled, LooksUpTheVariableEachTime) {
  unsetenv("KELAVANT_TIMING");
  EXPECT_FALSE(enabled());
  setenv("KELAVANT_TIMING", "", 1);
  EXPECT_TRUE(enabled());
  // An empty or "0" value still counts, since only presence matters.
  setenv("KELAVANT_TIMING", "0", 1);
  EXPECT_TRUE(enabled());
  unsetenv("KELAVANT_TIMING");
  EXPECT_FALSE(enabled());
}

TEST(Line, WritesTheTextAndALineFeed) {
  testing::internal::CaptureStderr();
  line("[kelavant] x 1ms");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kelavant] x 1ms\n");
}

}  // namespace
}  // namespace kelavant::timing
