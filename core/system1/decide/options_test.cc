/*
 * Tests the JSON form of DecideOptions: the written defaults, the fingerprint ignoring cache,
 * round trips of each field type, the object and array shapes that read, and the exact messages of
 * failed reads.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "core/json/json.h"
#include "core/system1/decide.h"
#include "core/system1/decide_testing.h"

namespace kelavant {
namespace {

using decide_testing::kDefaultsText;

// The test texts must be valid JSON, since KV_CHECK stops the test otherwise; only the record read
// itself may fail.
Result<DecideOptions> read_options(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return json::read<DecideOptions>(*v);
}

TEST(DecideOptionsTest, DefaultsWriteTheDefaultsText) {
  EXPECT_EQ(json::write(to_json(DecideOptions{})), kDefaultsText);
}

// cache is the field the fingerprint hides: turning it off leaves the fingerprint at the defaults
// text but changes the plain written text, while setting permute changes both.
TEST(DecideOptionsTest, FingerprintIgnoresCache) {
  DecideOptions off;
  off.cache = false;
  EXPECT_EQ(fingerprint_text(DecideOptions{}), kDefaultsText);
  EXPECT_EQ(fingerprint_text(off), kDefaultsText);
  EXPECT_NE(json::write(to_json(off)), kDefaultsText);

  DecideOptions other;
  other.permute = true;
  EXPECT_NE(fingerprint_text(other), kDefaultsText);
}

TEST(DecideOptionsTest, WritesEveryFieldTypeAsSet) {
  DecideOptions o;
  // The largest 64-bit unsigned value checks that counts are written without loss and read back
  // exactly.
  o.experience_k = 18446744073709551615u;
  o.experience_weight = 3.0;
  o.min_confidence = -0.25;
  o.oos_min_similarity = 0.4;
  o.oos_below_probability = 1e-7;
  o.round_probabilities = false;
  const std::string text = json::write(to_json(o));
  EXPECT_NE(text.find(R"("experience_k":18446744073709551615,)"), std::string::npos) << text;
  // A whole double is written with a trailing .0, unlike the integer counters, and still reads
  // back equal.
  EXPECT_NE(text.find(R"("experience_weight":3.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("min_confidence":-0.25,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("oos_min_similarity":0.4,"oos_below_probability":1e-7,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("round_probabilities":false})"), std::string::npos) << text;
  // What is written reads back as the same record.
  Result<DecideOptions> back = read_options(text);
  // The round trip has to give a record equal to o, the optional fields included.
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, o);
}

// Unknown keys are skipped and keys match case-sensitively, so "Cache" changes nothing. An array
// fills fields in table order, so [false, 0.7] sets permute_below_confidence to 0.7. Fields the
// text leaves out keep their defaults.
TEST(DecideOptionsTest, ReadsObjectsAndArrays) {
  DecideOptions cache_off;
  cache_off.cache = false;
  DecideOptions permuted;
  permuted.permute = true;
  DecideOptions weighted;
  weighted.experience_weight = 3.0;
  DecideOptions oos;
  oos.oos_min_similarity = 0.4;
  DecideOptions second;
  second.permute_below_confidence = 0.7;
  DecideOptions huge;
  huge.max_options_per_pass = 18446744073709551615u;
  DecideOptions odd;  // not range-checked
  odd.experience_temperature = 0.0;
  odd.experience_memory_first_margin = -1.0;

  struct Case {
    std::string_view text;
    DecideOptions want;
  } cases[] = {
      {"{}", DecideOptions{}},
      {"[]", DecideOptions{}},
      {R"({"cache": false, "model_file": 1})", cache_off},
      {R"({"Cache": false, "x": {"y": [1, null]}})", DecideOptions{}},
      {R"({"experience_weight": 3})", weighted},
      {R"({"oos_min_similarity": null})", DecideOptions{}},
      {R"({"oos_min_similarity": 0.4})", oos},
      {"[true]", permuted},
      {"[false, 0.7]", second},
      {R"({"max_options_per_pass": 18446744073709551615})", huge},
      {R"({"experience_memory_first_margin": -1, "experience_temperature": 0})", odd},
      {std::string_view(kDefaultsText), DecideOptions{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<DecideOptions> got = read_options(c.text);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Each failure must carry the reader's own message; for example, 1e2 is a float and is reported as
// 100.0 rather than accepted as 100.
TEST(DecideOptionsTest, ReadFailuresCarryTheReaderMessage) {
  // Twenty-four elements, one more than the 23 fields, so the array is too long.
  const std::string array24 = "[" + [] {
    std::string s = "false";
    for (int i = 1; i < 24; ++i) s += ",false";
    return s;
  }() + "]";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"experience_k": 8.0})", "invalid type: floating point `8.0`, expected usize"},
      {R"({"experience_k": 1e2})", "invalid type: floating point `100.0`, expected usize"},
      {R"({"experience_k": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"experience_k": "8"})", "invalid type: string \"8\", expected usize"},
      {R"({"script_gate": null})", "invalid type: null, expected a boolean"},
      {R"({"permute": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"experience_weight": null})", "invalid type: null, expected f64"},
      {R"({"oos_min_similarity": true})", "invalid type: boolean `true`, expected f64"},
      {R"({"min_confidence": []})", "invalid type: sequence, expected f64"},
      {R"({"min_confidence": {}})", "invalid type: map, expected f64"},
      {R"("fast")", "invalid type: string \"fast\", expected struct DecideOptions"},
      {"true", "invalid type: boolean `true`, expected struct DecideOptions"},
      {"5", "invalid type: integer `5`, expected struct DecideOptions"},
      {array24, "invalid length 24, expected fewer elements in array"},
      // The first offending value ends the read, in key or element order.
      {R"({"permute": 2, "experience_k": -1})", "invalid type: integer `2`, expected a boolean"},
      {R"({"experience_k": -1, "permute": 2})", "invalid value: integer `-1`, expected usize"},
      {"[true, null, 3]", "invalid type: null, expected f64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<DecideOptions> got = read_options(c.text);
    ASSERT_FALSE(got.ok());
    // Comparing whole errors checks both the error kind and its text.
    EXPECT_EQ(got.error(), VantError::Json(c.message)) << got.error().text();
  }
}

}  // namespace
}  // namespace kelavant
