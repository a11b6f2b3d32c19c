/*
 * Tests for runtime::answer_json_with: the answer records it writes for each question kind. Each
 * case builds a question from a JSON definition, passes it probabilities, an act probability and
 * the rounding flag, and compares the written JSON text with the expected string, so key order and
 * number formatting are checked too. A separate test shows that a non-finite figure is written as
 * null.
 */
#include "core/system1/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"

namespace kelavant::runtime {
namespace {

// Parses `definition` as JSON and then as a question with id "q". KV_CHECK stops the test binary
// on a malformed definition, so every case must be a valid question.
Question question(std::string_view definition) {
  Result<json::Value> v = json::parse(definition);
  KV_CHECK(v.ok());
  Result<Question> q = sequence::parse_question("q", *v);
  KV_CHECK(q.ok());
  return *q;
}

TEST(AnswerJsonTest, RecordsPerKind) {
  // Three choice labels a, b, c; choice probabilities are keyed by these labels, in this order.
  const std::string abc = R"({"type":"choice","instructions":"i","criteria":["a","b","c"]})";
  // Score levels may be any JSON value. The legend copies them as given under "0", "1", "2", and
  // the probabilities use the same index keys.
  const std::string levels =
      R"({"type":"score","instructions":"i","criteria":["lo",{"m":1},null]})";
  // A noul question has no criteria and expects two probabilities, false side first and true side
  // second.
  const std::string noul = R"({"type":"noul","instructions":"i"})";
  // One table row: the expected output is the exact text of json::write, so a change in key order
  // or digit count fails the row.
  struct Case {
    std::string name;
    std::string definition;
    std::vector<double> probs;
    double act;
    bool round;
    std::string want;
  } cases[] = {
      {"choice tie goes to the later",
       abc,
       {0.4, 0.4, 0.2},
       0.123456,
       true,
       R"({"type":"choice","choice":"b","probabilities":{"a":0.4,"b":0.4,"c":0.2},)"
       R"("confidence":0.0398,"action":{"act_probability":0.1235}})"},
      {"choice unrounded",
       abc,
       {0.1, 0.2, 0.7},
       0.5,
       false,
       R"({"type":"choice","choice":"c","probabilities":{"a":0.1,"b":0.2,"c":0.7},)"
       R"("confidence":0.27015330083790245,"action":{"act_probability":0.5}})"},
      {"repeated labels keep one entry at the first place",
       R"({"type":"choice","instructions":"i","criteria":["x","y","x"]})",
       {0.5, 0.3, 0.2},
       1.0,
       true,
       R"({"type":"choice","choice":"x","probabilities":{"x":0.2,"y":0.3},)"
       R"("confidence":0.0628,"action":{"act_probability":1.0}})"},
      {"single option",
       R"({"type":"choice","instructions":"i","criteria":{"only":"one"}})",
       {1.0},
       0.0,
       true,
       R"({"type":"choice","choice":"only","probabilities":{"only":1.0},"confidence":1.0,)"
       R"("action":{"act_probability":0.0}})"},
      {"score rounded",
       levels,
       {0.1, 0.2, 0.7},
       0.25,
       true,
       R"({"type":"score","score":1.6,"legend":{"0":"lo","1":{"m":1},"2":null},)"
       R"("probabilities":{"0":0.1,"1":0.2,"2":0.7},"confidence":0.2702,)"
       R"("action":{"act_probability":0.25}})"},
      {"score unrounded",
       levels,
       {0.1, 0.2, 0.7},
       0.25,
       false,
       R"({"type":"score","score":1.5999999999999999,"legend":{"0":"lo","1":{"m":1},"2":null},)"
       R"("probabilities":{"0":0.1,"1":0.2,"2":0.7},"confidence":0.27015330083790245,)"
       R"("action":{"act_probability":0.25}})"},
      {"noul true side",
       noul,
       {0.3, 0.7},
       0.5,
       true,
       R"({"type":"noul","noul":0.7,"confidence":0.7,"action":{"act_probability":0.5}})"},
      {"noul false side",
       noul,
       {0.9, 0.1},
       0.5,
       true,
       R"({"type":"noul","noul":0.1,"confidence":0.9,"action":{"act_probability":0.5}})"},
      {"noul short",
       noul,
       {1.0},
       0.5,
       true,
       R"({"type":"noul","noul":0.5,"confidence":0.5,"action":{"act_probability":0.5}})"},
      {"noul unrounded",
       noul,
       {0.333333, 0.666667},
       0.987654321,
       false,
       R"({"type":"noul","noul":0.666667,"confidence":0.666667,)"
       R"("action":{"act_probability":0.987654321}})"},
  };
  // SCOPED_TRACE adds the case name to any failure message, so a failing row can be found in the
  // table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::write(answer_json_with(question(c.definition), c.probs, c.act, c.round)),
              c.want);
  }
}

// 1.0 / 0.0 gives positive infinity for the act probability. It is written as null, while the
// finite noul figures stay numbers.
TEST(AnswerJsonTest, NonFiniteFiguresAreNull) {
  const Question noul = question(R"({"type":"noul","instructions":"i"})");
  EXPECT_EQ(json::write(answer_json_with(noul, std::vector<double>{0.5, 0.5}, 1.0 / 0.0, true)),
            R"({"type":"noul","noul":0.5,"confidence":0.5,"action":{"act_probability":null}})");
}

}  // namespace
}  // namespace kelavant::runtime
