/*
 * Table tests of the three system1 helpers, each case run under SCOPED_TRACE: softmax against
 * exact probabilities, including overflow and NaN logits; confidence on normalised and
 * unnormalised lists; and round4 on halves and values just beside them.
 */
#include "core/system1/system1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelavant::system1 {
namespace {

TEST(SoftmaxTest, TemperatureSoftmax) {
  struct Case {
    std::string name;
    std::vector<float> logits;
    double temperature;
    std::vector<double> want;
  } cases[] = {
      {"empty", {}, 1.0, {}},
      {"no overflow", {1000.f, 1000.f}, 1.0, {0.5, 0.5}},
      {"ln 3", {0.f, static_cast<float>(std::log(3.0))}, 1.0, {0.25, 0.75}},
      {"temperature divides", {0.f, static_cast<float>(2 * std::log(3.0))}, 2.0, {0.25, 0.75}},
      {"single", {-7.f}, 0.5, {1.0}},
      {"one very low", {0.f, -1000.f}, 1.0, {1.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = softmax_t(c.logits, c.temperature);
    ASSERT_EQ(got.size(), c.want.size());
    // The 1e-7 tolerance absorbs the error of log(3) stored as a float logit.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-7) << i;
  }
  // A NaN logit does not become the maximum; it only poisons its own entry
  // and the sum.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<double> got = softmax_t(std::vector<float>{nan, 1.f}, 1.0);
  // Only entry 0 is checked. Because the NaN also enters the sum that divides every entry, entry 1
  // is NaN as well.
  EXPECT_TRUE(std::isnan(got[0]));
}

TEST(ConfidenceTest, OneMinusNormalisedEntropy) {
  struct Case {
    std::vector<double> probs;
    double want;
  } cases[] = {
      {{}, 1.0},
      {{0.3}, 1.0},
      {{0.7, 0.2, 0.1}, 0.27015},
      {{0.5, 0.5}, 0.0},
      {{1.0, 0.0, 0.0}, 1.0},
      {{0.25, 0.25, 0.25, 0.25}, 0.0},
      // Not normalised: ln is taken of the clamped value, so entries above 1
      // add nothing.
      {{2.0, 2.0}, 1.0},
      {{0.9, 0.9}, 0.7264},
      // Entropy above ln(n) (possible when not normalised) clamps to 0.
      {{0.36787944, 0.36787944}, 0.0},
      {{0.0, 0.0}, 1.0},
  };
  // Worked numbers: {0.7, 0.2, 0.1} has entropy 0.8018, divided by ln 3 that is 0.7298, giving
  // 0.2702. {0.9, 0.9} gives s = 1.8 ln 0.9 = -0.1897, divided by ln 2 that is -0.2736, giving
  // 0.7264.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.probs));
    EXPECT_NEAR(confidence_from_probs(c.probs), c.want, 1e-5);
  }
}

TEST(Round4Test, HalvesAwayFromZero) {
  struct Case {
    double x;
    double want;
  } cases[] = {
      {0.12345, 0.1235},         {0.99995, 1.0},    {0.00005, 0.0001},
      {-0.00005, -0.0001},       {0.00004999, 0.0}, {2.0 / 3.0, 0.6667},
      {1.5999999999999999, 1.6}, {-2.5, -2.5},      {0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // The comparison is exact, so each expected value must be the double that the multiply, round
    // and divide steps produce.
    EXPECT_EQ(round4(c.x), c.want);
  }
  // Infinity passes through unchanged: multiplying, rounding and dividing it all leave infinity.
  EXPECT_TRUE(std::isinf(round4(std::numeric_limits<double>::infinity())));
}

}  // namespace
}  // namespace kelavant::system1
