#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/json/json.h"
#include "core/system1/decide.h"
#include "core/system1/decide_testing.h"

namespace kelavant {
namespace {

using decide_testing::iota;
using decide_testing::J;
using decide_testing::question;

TEST(ShortlistTest, ClosestOptionsAscendingTiesToTheLowerIndex) {
  const std::vector<std::vector<float>> options = {
      {0.1f, 0.0f}, {0.9f, 0.0f}, {0.5f, 0.0f}, {0.9f, 0.0f}, {0.3f, 0.0f}};
  const std::vector<float> state = {1.0f, 0.0f};
  EXPECT_EQ(decide::shortlist(options, state, 2), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(decide::shortlist(options, state, 3), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(decide::shortlist(options, state, 99), iota(5));
  // A tie at the cut: the lower index stays.
  const std::vector<std::vector<float>> tied = {{0.5f}, {0.5f}, {0.5f}};
  EXPECT_EQ(decide::shortlist(tied, std::vector<float>{1.0f}, 2), (std::vector<std::size_t>{0, 1}));
}

TEST(CalibrationPicksTest, SpreadsPicksFromTheStart) {
  EXPECT_EQ(decide::calibration_picks(10, 3), (std::vector<std::size_t>{0, 3, 6}));
  EXPECT_EQ(decide::calibration_picks(10, 10), iota(10));
  EXPECT_EQ(decide::calibration_picks(10, 50), iota(10));
  EXPECT_TRUE(decide::calibration_picks(10, 0).empty());
  EXPECT_TRUE(decide::calibration_picks(0, 5).empty());
}

TEST(PredictedClassTest, ReadsTheAnswerAsCalibrationDoes) {
  const Question choice =
      question(R"({"type":"choice","instructions":"i","criteria":["a","b","b"]})");
  const Question score =
      question(R"({"type":"score","instructions":"i","criteria":["x","y","z"]})");
  const Question noul = question(R"({"type":"noul","instructions":"i"})");
  struct Case {
    const Question* q;
    std::string answer;
    std::optional<std::size_t> want;
  } cases[] = {
      {&choice, R"({"choice":"b"})", 1},
      {&choice, R"({"choice":"c"})", {}},
      {&choice, R"({"choice":1})", {}},
      {&score, R"({"probabilities":{"0":0.2,"1":0.4,"2":0.4}})", 1},
      {&score, R"({"probabilities":{"0":"x","2":0.1}})", 2},
      {&score, R"({"probabilities":{"7":1.0}})", {}},
      {&score, R"({"probabilities":[0.5]})", {}},
      {&noul, R"({"noul":0.5})", 1},
      {&noul, R"({"noul":0.4999})", 0},
      {&noul, R"({"noul":null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(decide::predicted_class(*c.q, J(c.answer)), c.want);
  }
}

}  // namespace
}  // namespace kelavant
