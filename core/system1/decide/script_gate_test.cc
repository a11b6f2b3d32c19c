#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/system1/decide.h"
#include "core/system1/decide_testing.h"
#include "core/system1/sequence.h"

namespace kelavant {
namespace {

using decide_testing::question;

TEST(GatedAnswerTest, NeutralAnswersNamingTheStateScript) {
  const Question noul = question(R"({"type":"noul","instructions":"i"})");
  EXPECT_EQ(json::write(decide::gated_answer(noul, "привет мир", true)),
            R"({"type":"noul","noul":null,"confidence":0.0,"action":{"act_probability":0.0},)"
            R"("vant":{"handoff":true,"out_of_distribution":true,"strategy":"script_gate",)"
            R"("reason":"cyrillic script: this checkpoint reads English/Latin text only"}})");
  const Question choice =
      question(R"({"type":"choice","instructions":"i","criteria":["a","b","c","d"]})");
  EXPECT_EQ(json::write(decide::gated_answer(choice, "hello", true)),
            R"({"type":"choice","choice":null,)"
            R"("probabilities":{"a":0.25,"b":0.25,"c":0.25,"d":0.25},"confidence":0.0,)"
            R"("action":{"act_probability":0.0},)"
            R"("vant":{"handoff":true,"out_of_distribution":true,"strategy":"script_gate",)"
            R"("reason":"latin script: this checkpoint reads English/Latin text only"}})");
  const Question three =
      question(R"({"type":"score","instructions":"i","criteria":["x","y","z"]})");
  const json::Value unrounded = decide::gated_answer(three, "hello", false);
  EXPECT_EQ(*unrounded.find("probabilities")->find("0"), json::Value(1.0 / 3.0));
  EXPECT_TRUE(unrounded.find("score")->is_null());
}

TEST(ScriptGateTest, CountsTheInstructionsToo) {
  const Question latin = question(R"({"type":"noul","instructions":"is it so"})");
  const Question cyrillic =
      question(R"({"type":"noul","instructions":"это длинная инструкция на русском"})");
  struct Case {
    std::string state;
    std::vector<Question> questions;
    bool gated;
  } cases[] = {
      {"hello there", {latin}, false},
      {"привет, как дела", {latin}, true},
      {"hello", {cyrillic}, true},
      {"hello", {}, false},
      // Four Latin letters and one Greek: a share reported as 0.2.
      {"abcdα", {}, true},
      {"abcdeα", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(decide::script_gated(c.state, c.questions), c.gated);
  }
}

}  // namespace
}  // namespace kelavant
