#include "core/system1/decide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/memory.h"
#include "core/system1/ruvo.h"
#include "core/system1/ruvo_testing.h"
#include "core/system1/sequence.h"
#include "core/system1/system1.h"

namespace kelavant {
namespace {

constexpr std::string_view kDefaultsText =
    R"({"permute":false,"permute_below_confidence":0.0,"permute_groups":false,)"
    R"("permute_shortlisted_final":true,"experience_k":8,"experience_weight":2.0,)"
    R"("experience_temperature":0.2,"experience_candidates":3,"experience_auto_trust":false,)"
    R"("experience_below_margin":0.5,"experience_override_agree":6,)"
    R"("experience_override_min_trust":0.6,"experience_memory_first_margin":0.2,)"
    R"("embed_shortlist":0,"embed_shortlist_union":false,"max_options_per_pass":16,)"
    R"("finalists_per_group":3,"min_confidence":0.0,"oos_min_similarity":null,)"
    R"("oos_below_probability":null,"script_gate":true,"cache":true,"round_probabilities":true})";

Result<DecideOptions> read_options(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return json::read<DecideOptions>(*v);
}

TEST(DecideOptionsTest, DefaultsWriteTheDefaultsText) {
  EXPECT_EQ(json::write(to_json(DecideOptions{})), kDefaultsText);
}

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
  o.experience_k = 18446744073709551615u;
  o.experience_weight = 3.0;
  o.min_confidence = -0.25;
  o.oos_min_similarity = 0.4;
  o.oos_below_probability = 1e-7;
  o.round_probabilities = false;
  const std::string text = json::write(to_json(o));
  EXPECT_NE(text.find(R"("experience_k":18446744073709551615,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("experience_weight":3.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("min_confidence":-0.25,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("oos_min_similarity":0.4,"oos_below_probability":1e-7,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("round_probabilities":false})"), std::string::npos) << text;
  // What is written reads back as the same record.
  Result<DecideOptions> back = read_options(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, o);
}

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

TEST(DecideOptionsTest, ReadFailuresCarryTheReaderMessage) {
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
    EXPECT_EQ(got.error(), VantError::Json(c.message)) << got.error().text();
  }
}

// ---- experience ---------------------------------------------------------------

Question question(std::string_view definition) {
  Result<json::Value> v = json::parse(definition);
  KV_CHECK(v.ok());
  Result<Question> q = sequence::parse_question("q1", *v);
  KV_CHECK(q.ok());
  return *q;
}

// A unit vector in the plane at `degrees`.
std::vector<float> at(double degrees) {
  const double r = degrees * (std::numbers::pi / 180.0);
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

std::vector<ExperienceCase> on_circle(const std::vector<double>& degrees,
                                      const std::vector<std::size_t>& labels) {
  std::vector<ExperienceCase> out;
  for (std::size_t i = 0; i < degrees.size(); ++i) out.push_back({at(degrees[i]), labels[i]});
  return out;
}

// `n` copies of one vector per label, in label order.
std::vector<ExperienceCase> copies(const std::vector<float>& v,
                                   const std::vector<std::size_t>& counts) {
  std::vector<ExperienceCase> out;
  for (std::size_t label = 0; label < counts.size(); ++label) {
    for (std::size_t i = 0; i < counts[label]; ++i) out.push_back({v, label});
  }
  return out;
}

std::vector<ExperienceCase> concat(std::vector<ExperienceCase> a,
                                   const std::vector<ExperienceCase>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LabelIndexTest, LabelsByKind) {
  const Question choice =
      question(R"({"type":"choice","instructions":"i","criteria":["1","2","true","x"]})");
  const Question score =
      question(R"({"type":"score","instructions":"i","criteria":["a","b","c"]})");
  const Question noul = question(R"({"type":"noul","instructions":"i"})");
  struct Case {
    const Question* q;
    std::string label;
    std::optional<std::size_t> want;  // none: fails
  } cases[] = {
      {&choice, "2", 1},       {&choice, R"("2")", 1},  {&choice, "true", 2},
      {&choice, R"("x")", 3},  {&choice, R"("3")", {}}, {&choice, "2.0", {}},
      {&choice, R"("X")", {}}, {&score, "2", 2},        {&score, "0", 0},
      {&score, "3", {}},       {&score, "1.0", {}},     {&score, "-1", {}},
      {&score, R"("2")", {}},  {&noul, R"("TRUE")", 1}, {&noul, R"("False")", 0},
      {&noul, "true", 1},      {&noul, "false", 0},     {&noul, "1", 1},
      {&noul, "0", 0},         {&noul, "2", {}},        {&noul, R"("yes")", {}},
      {&noul, "null", {}},     {&noul, "1.0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.q->kind)) + " " + c.label);
    Result<json::Value> label = json::parse(c.label);
    ASSERT_TRUE(label.ok());
    Result<std::size_t> got = decide::label_index(*c.q, *label);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(),
                "invalid input: question \"q1\": bad label " + json::write(*label));
    }
  }
  Result<std::size_t> quoted = decide::label_index(choice, json::Value("3"));
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().text(), "invalid input: question \"q1\": bad label \"3\"");
}

TEST(LooSampleTest, HoldsOutAtMost2000) {
  EXPECT_EQ(decide::loo_sample(0), std::vector<std::size_t>{});
  EXPECT_EQ(decide::loo_sample(3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(decide::loo_sample(2000).size(), 2000u);
  const std::vector<std::size_t> s = decide::loo_sample(2001);
  ASSERT_EQ(s.size(), 2000u);
  EXPECT_EQ(s[1], 1u);
  EXPECT_EQ(s[1999], 1999u);  // the last case is never held out
  const std::vector<std::size_t> big = decide::loo_sample(10000);
  EXPECT_EQ(big[1], 5u);
  EXPECT_EQ(big[1999], 9995u);
}

TEST(KnnTest, TemperatureWeightedVote) {
  // Similarities 0.9 and 0.7 to the query (1, 0).
  const std::vector<ExperienceCase> two = {{{0.9f, std::sqrt(0.19f)}, 0},
                                           {{0.7f, std::sqrt(0.51f)}, 1}};
  const float q[] = {2.0f, 0.0f};  // scaled to unit length first
  const double w = std::exp(-(0.9f - 0.7f) / 0.2);
  struct Case {
    std::string name;
    std::vector<ExperienceCase> cases;
    std::size_t classes;
    double t;
    std::uint64_t k;
    std::vector<double> want;
    std::size_t used;
  } cases[] = {
      {"two neighbours", two, 2, 0.2, 8, {1 / (1 + w), w / (1 + w)}, 2},
      {"zero temperature", two, 2, 0.0, 8, {1.0, 0.0}, 2},
      {"k 1", two, 2, 0.2, 1, {1.0, 0.0}, 1},
      {"k 0", two, 2, 0.2, 0, {0.0, 0.0}, 0},
      {"no cases", {}, 3, 0.2, 8, {0.0, 0.0, 0.0}, 0},
      {"labels out of range", two, 1, 0.2, 8, {1.0}, 2},
      {"every label out of range",
       {{{1.0f, 0.0f}, 2}, {{0.0f, 1.0f}, 5}},
       2,
       0.2,
       8,
       {0.0, 0.0},
       2},
      {"class count 0", two, 0, 0.2, 8, {}, 2},
      {"three classes", two, 3, 0.2, 8, {1 / (1 + w), w / (1 + w), 0.0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const decide::Knn got = decide::knn(q, c.cases, c.classes, c.t, c.k);
    EXPECT_EQ(got.neighbours, c.used);
    ASSERT_EQ(got.probabilities.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR(got.probabilities[i], c.want[i], 1e-12) << i;
    }
  }
  EXPECT_NEAR(decide::knn(q, two, 2, 0.2, 8).probabilities[0], 0.731, 1e-3);
}

TEST(VotesTest, CountsTheNearestAndLeavesOneOut) {
  const std::vector<ExperienceCase> cases = on_circle({0, 10, 20, 90}, {1, 0, 0, 3});
  const std::vector<float> q = at(0);
  struct Case {
    std::string name;
    std::size_t classes;
    std::uint64_t k;
    std::optional<std::size_t> left_out;
    std::vector<std::uint64_t> want;
  } rows[] = {
      {"k 1", 2, 1, std::nullopt, {0, 1}},
      {"k 2", 2, 2, std::nullopt, {1, 1}},
      {"left out", 2, 2, 0, {2, 0}},
      {"k beyond the list", 2, 99, std::nullopt, {2, 1}},
      {"label 3 counts with 4 classes", 4, 99, std::nullopt, {2, 1, 0, 1}},
      {"k 0", 2, 0, std::nullopt, {0, 0}},
      {"class count 0 keeps one counter", 0, 99, std::nullopt, {2}},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide::votes_excluding(q, cases, c.classes, c.k, c.left_out), c.want);
  }
}

// Group A: 4 cases of label 0 and 5 of label 1 on one vector; group B: 9
// cases of label 0 on an orthogonal one. With 8 neighbours every held-out case
// sees exactly the rest of its group, so a held-out label-1 case of group A
// sees a 4:4 tie.
std::vector<ExperienceCase> tied_groups() {
  return concat(copies({1.0f, 0.0f}, {4, 5}), copies({0.0f, 1.0f}, {9}));
}

TEST(LooVoteAccuracyTest, HeldOutPlainVote) {
  struct Case {
    std::string name;
    std::vector<ExperienceCase> cases;
    std::size_t classes;
    std::uint64_t k;
    double want;
  } cases[] = {
      {"one case", copies({1.0f, 0.0f}, {1}), 2, 8, 0.0},
      {"k 0", copies({1.0f, 0.0f}, {5}), 2, 0, 0.0},
      {"one label", copies({1.0f, 0.0f}, {5}), 2, 8, 1.0},
      {"ties go to the lowest class", tied_groups(), 2, 8, 9.0 / 18.0},
      {"clusters", on_circle({0, 5, 10, 80, 85, 90}, {0, 0, 0, 1, 1, 1}), 2, 2, 1.0},
      {"the nearest is wrong", on_circle({0, 5, 10, 80, 85, 90}, {0, 1, 0, 1, 0, 1}), 2, 1, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(decide::loo_vote_accuracy(c.cases, c.classes, c.k), c.want);
  }
}

TEST(MemoryTrustTest, BetterThanTheBaseRate) {
  struct Case {
    std::string name;
    std::vector<ExperienceCase> cases;
    std::size_t classes;
    double want;
  } cases[] = {
      {"three cases", on_circle({0, 90, 180}, {0, 1, 0}), 2, 0.0},
      {"one label", copies({1.0f, 0.0f}, {10}), 2, 0.0},
      // Every held-out case sees 2 of its label and 3 of the other: accuracy
      // 0 against a base rate of 0.5, clamped to 0.
      {"worse than the base rate", copies({1.0f, 0.0f}, {3, 3}), 2, 0.0},
      {"clusters", on_circle({0, 2, 4, 6, 88, 90, 92, 94}, {0, 0, 0, 0, 1, 1, 1, 1}), 2, 1.0},
      // Ties go to the higher class: 14 of 18 hits against a base of 13/18.
      {"ties go to the highest class", tied_groups(), 2, 0.2},
      // Worked out independently from the definition.
      {"three classes",
       on_circle({32, 36, 44, 56, 60, 76, 96, 120, 144, 148, 176},
                 {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 2}),
       3, 0.7142857142857144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(decide::memory_trust(c.cases, c.classes), c.want, 1e-12);
  }
}

TEST(BestKnnTest, SearchesTheGrid) {
  struct Case {
    std::string name;
    std::vector<ExperienceCase> cases;
    std::size_t classes;
    decide::KnnChoice want;
  } cases[] = {
      {"one case", copies({1.0f, 0.0f}, {1}), 2, {0.0, 8, 0.2}},
      {"no cases", {}, 2, {0.0, 8, 0.2}},
      {"every cell the same", copies({1.0f, 0.0f}, {6}), 2, {1.0, 1, 0.02}},
      // Worked out independently from the definition.
      {"a wider vote wins",
       on_circle({21, 27, 57, 78, 102, 105, 108, 156}, {0, 0, 0, 1, 0, 0, 0, 0}),
       2,
       {0.875, 4, 0.2}},
      {"three classes",
       on_circle({32, 36, 44, 56, 60, 76, 96, 120, 144, 148, 176},
                 {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 2}),
       3,
       {10.0 / 11.0, 8, 0.1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const decide::KnnChoice got = decide::best_knn_by_loo(c.cases, c.classes);
    EXPECT_DOUBLE_EQ(got.accuracy, c.want.accuracy);
    EXPECT_EQ(got.k, c.want.k);
    EXPECT_EQ(got.temperature, c.want.temperature);
  }
}

// ---- pure pieces of the pipeline ---------------------------------------------

json::Value J(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return *v;
}

std::vector<std::size_t> sizes_of(const std::vector<std::vector<std::size_t>>& groups) {
  std::vector<std::size_t> out;
  for (const auto& g : groups) out.push_back(g.size());
  return out;
}

std::vector<std::size_t> iota(std::size_t n, std::size_t from = 0) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = from + i;
  return out;
}

TEST(TournamentGroupsTest, SplitsIntoEvenPieces) {
  struct Case {
    std::size_t candidates;
    bool oversized;
    std::uint64_t max_options;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {40, true, 16, {14, 14, 12}},  {17, true, 16, {9, 8}}, {33, true, 16, {11, 11, 11}},
      {16, true, 16, {16}},          {40, false, 16, {40}},  {40, true, 0, {40}},
      {5, true, 1, {1, 1, 1, 1, 1}}, {6, true, 4, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.candidates << " by " << c.max_options);
    const auto groups = decide::tournament_groups(iota(c.candidates), c.oversized, c.max_options);
    EXPECT_EQ(sizes_of(groups), c.sizes);
    std::vector<std::size_t> joined;
    for (const auto& g : groups) joined.insert(joined.end(), g.begin(), g.end());
    EXPECT_EQ(joined, iota(c.candidates));
  }
}

TEST(TournamentGroupsTest, NeverBuildsAnEmptyGroup) {
  for (std::size_t l = 1; l <= 80; ++l) {
    for (std::uint64_t m = 1; m <= 20; ++m) {
      for (const auto& g : decide::tournament_groups(iota(l), true, m)) {
        ASSERT_FALSE(g.empty()) << l << " by " << m;
        ASSERT_LE(g.size(), m) << l << " by " << m;
      }
    }
  }
}

decide::Knn knn_of(std::vector<double> p, std::size_t neighbours = 8) {
  return decide::Knn{std::move(p), neighbours};
}

TEST(CloseJobTest, MixesOverridesAndLetsTheMemoryDecide) {
  struct Case {
    std::string name;
    std::vector<double> p;
    std::vector<std::size_t> g;
    std::size_t n;
    std::optional<std::vector<double>> knn;
    std::optional<std::vector<std::uint64_t>> votes;
    std::optional<std::vector<double>> memory;
    double weight = 2.0;
    double loo = 0.0;
    std::vector<double> want;
    std::vector<std::size_t> candidates;
    bool overridden = false;
    bool memory_first = false;
  } cases[] = {
      {"mixed below the margin",
       {0.6, 0.4},
       {0, 1},
       2,
       std::vector<double>{0.0, 1.0},
       {},
       {},
       2.0,
       0.0,
       {1.4970e-6, 0.9999985},
       {0, 1}},
      {"three options mixed",
       {0.5, 0.3, 0.2},
       {0, 1, 2},
       3,
       std::vector<double>{0.2, 0.7, 0.1},
       {},
       {},
       2.0,
       0.0,
       {0.1191, 0.8689, 0.0120},
       {0, 1, 2}},
      {"margin too wide",
       {0.9, 0.05, 0.05},
       {0, 1, 2},
       3,
       std::vector<double>{0.0, 1.0, 0.0},
       {},
       {},
       2.0,
       0.0,
       {0.9, 0.05, 0.05},
       {0, 1, 2}},
      {"no weight floors and renormalises",
       {0.6, 0.4},
       {0, 1},
       2,
       std::vector<double>{0.0, 1.0},
       {},
       {},
       0.0,
       0.0,
       {0.6, 0.4},
       {0, 1}},
      {"a group spread over all options",
       {0.25, 0.75},
       {1, 3},
       4,
       {},
       {},
       {},
       2.0,
       0.0,
       {0.0, 0.25, 0.0, 0.75},
       {1, 3}},
      {"vote override",
       {0.6, 0.4},
       {0, 1},
       2,
       {},
       std::vector<std::uint64_t>{1, 7},
       {},
       2.0,
       0.8,
       {0.125, 0.875},
       {0, 1},
       true},
      {"override needs the leave-one-out accuracy",
       {0.6, 0.4},
       {0, 1},
       2,
       {},
       std::vector<std::uint64_t>{1, 7},
       {},
       2.0,
       0.5,
       {0.6, 0.4},
       {0, 1}},
      {"override needs agreeing votes",
       {0.6, 0.4},
       {0, 1},
       2,
       {},
       std::vector<std::uint64_t>{3, 5},
       {},
       2.0,
       0.9,
       {0.6, 0.4},
       {0, 1}},
      {"override adds voted options",
       {1.0},
       {2},
       3,
       {},
       std::vector<std::uint64_t>{6, 0, 2},
       {},
       2.0,
       1.0,
       {0.75, 0.0, 0.25},
       {0, 2},
       true},
      {"memory first wins over the override",
       {0.6, 0.4, 0.0},
       {0, 1},
       3,
       {},
       std::vector<std::uint64_t>{0, 0, 8},
       std::vector<double>{0.1, 0.0, 0.9},
       2.0,
       1.0,
       {0.1, 0.0, 0.9},
       {0, 1, 2},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decide::Job job;
    if (c.knn) job.knn = knn_of(*c.knn);
    job.votes = c.votes;
    job.memory = c.memory;
    decide::QuestionContext context;
    context.weight = c.weight;
    context.loo_accuracy = c.loo;
    decide::close_job(job, c.p, c.g, c.n, context, DecideOptions{});
    ASSERT_TRUE(job.final_probs.has_value());
    ASSERT_EQ(job.final_probs->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR((*job.final_probs)[i], c.want[i], 5e-5) << i;
    }
    EXPECT_EQ(job.candidates, c.candidates);
    EXPECT_EQ(job.overridden, c.overridden);
    EXPECT_EQ(job.memory_first, c.memory_first);
  }
}

TEST(CloseJobTest, MixedValuesMatchTheFormula) {
  decide::Job job;
  job.knn = knn_of({0.0, 1.0});
  decide::QuestionContext context;
  context.weight = 2.0;
  decide::close_job(job, std::vector<double>{0.6, 0.4}, iota(2), 2, context, DecideOptions{});
  const double a = 0.6 * 0.001 * 0.001;
  const double b = 0.4 * 1.001 * 1.001;
  EXPECT_NEAR((*job.final_probs)[0], a / (a + b), 1e-12);
  EXPECT_NEAR((*job.final_probs)[1], b / (a + b), 1e-12);
}

TEST(NarrowTest, KeepsFinalistsShortlistAndExperienceCandidates) {
  const std::vector<std::vector<std::size_t>> groups = {{0, 1, 2, 3}, {4, 5, 6, 7}};
  const std::vector<std::vector<double>> probs = {{0.1, 0.4, 0.4, 0.1}, {0.7, 0.1, 0.1, 0.1}};
  struct Case {
    std::string name;
    std::uint64_t finalists;
    std::vector<std::size_t> union_options;
    std::optional<std::vector<double>> knn;
    double weight;
    std::vector<std::size_t> want;
  } cases[] = {
      {"best of each group, ties in position order", 3, {}, {}, 2.0, {0, 1, 2, 4, 5, 6}},
      {"zero finalists keeps one", 0, {}, {}, 2.0, {1, 4}},
      {"the kept-apart shortlist joins", 1, {3, 7}, {}, 2.0, {1, 3, 4, 7}},
      {"experience candidates above zero join",
       1,
       {},
       std::vector<double>{0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.5},
       2.0,
       {1, 3, 4, 7}},
      {"no experience candidates without weight",
       1,
       {},
       std::vector<double>{0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.5},
       0.0,
       {1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decide::Job job;
    job.candidates = iota(8);
    job.union_options = c.union_options;
    if (c.knn) job.knn = knn_of(*c.knn);
    DecideOptions o;
    o.max_options_per_pass = 4;
    o.finalists_per_group = c.finalists;
    EXPECT_EQ(decide::narrow(job, groups, probs, o, c.weight), c.want);
  }
}

TEST(NarrowTest, ARoundThatCannotShrinkKeepsTheBestOfAPass) {
  // Groups of at most finalists_per_group options keep everything; the
  // rounds would repeat for ever.
  const std::vector<std::vector<std::size_t>> groups = {{0, 1}, {2, 3}, {4}};
  const std::vector<std::vector<double>> probs = {{0.2, 0.8}, {0.9, 0.1}, {1.0}};
  decide::Job job;
  job.candidates = iota(5);
  DecideOptions o;
  o.max_options_per_pass = 2;
  o.finalists_per_group = 3;
  EXPECT_EQ(decide::narrow(job, groups, probs, o, 2.0), (std::vector<std::size_t>{2, 4}));
}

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

TEST(CacheKeyTest, JoinsStateDefinitionAndFingerprint) {
  EXPECT_EQ(decide::state_text(J(R"("5")")), "5");
  EXPECT_EQ(decide::state_text(J("5")), "5");
  EXPECT_EQ(decide::state_text(J(R"({"a":[1,2.0]})")), R"({"a": [1, 2.0]})");
  struct Named final : TextEmbedder {
    Result<std::vector<std::vector<float>>> embed_texts(std::span<const std::string>) override {
      return std::vector<std::vector<float>>{};
    }
    std::string identity() const override { return "files 12ab"; }
  } named;
  EXPECT_EQ(decide::experience_key(decide::experience_mode(&named), "{}"), "text@files 12ab|{}");
  EXPECT_EQ(decide::experience_key(decide::experience_mode(nullptr), "{}"), "pooled|{}");
  EXPECT_EQ(decide::options_fingerprint(DecideOptions{}, 12),
            std::string(kDefaultsText) + "|exp=12");
  EXPECT_EQ(decide::cache_key("s", "d", "f"), std::string("s\x01"
                                                          "d\x01"
                                                          "f"));
}

TEST(StatsTest, WritesTheCountersInOrder) {
  Stats s{1, 2, 3, 4, 5};
  EXPECT_EQ(
      json::write(s.to_json()),
      R"({"decisions":1,"cache_hits":2,"rows_scored":3,"forward_rounds":4,"script_gated":5})");
  Selection sel{0.5, 4, 0.75, 2, 0.05};
  EXPECT_EQ(json::write(sel.to_json()),
            R"({"ruvo_accuracy":0.5,"ruvo_cases":4,"memory_loo_accuracy":0.75,"memory_k":2,)"
            R"("memory_temperature":0.05})");
}

// ---- the decision model over a fake session ------------------------------------

using ruvo_testing::WordEncoder;
using VectorList = std::vector<std::vector<float>>;

std::uint32_t word(std::string_view w) { return WordEncoder::word_id(w); }

// The ids of the option text behind marker j of batch row r: from after its
// mask up to the next mask or separator.
std::vector<std::uint32_t> option_ids(const RuvoBatch& b, std::size_t r, std::size_t j) {
  const std::size_t pos = static_cast<std::size_t>(b.marker_pos[r * b.markers + j]);
  std::vector<std::uint32_t> ids;
  for (std::size_t i = pos + 1; i < b.length && b.attention_mask[r * b.length + i] == 1; ++i) {
    const auto id = static_cast<std::uint32_t>(b.input_ids[r * b.length + i]);
    if (id == WordEncoder::kMask || id == WordEncoder::kSep) break;
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::uint32_t> row_ids(const RuvoBatch& b, std::size_t r) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < b.length && b.attention_mask[r * b.length + i] == 1; ++i) {
    ids.push_back(static_cast<std::uint32_t>(b.input_ids[r * b.length + i]));
  }
  return ids;
}

// An option "wN" scores N; any other option 0.
float score_by_number(std::span<const std::uint32_t> option) {
  if (option.empty() || option[0] < 100 || option[0] >= 10000) return 0.0f;
  return static_cast<float>(option[0] - 100);
}

// Options scored by the first word of their text.
std::function<float(std::span<const std::uint32_t>)> score_by_word(
    std::vector<std::pair<std::string, double>> scores) {
  return [scores](std::span<const std::uint32_t> option) {
    for (const auto& [w, s] : scores) {
      if (!option.empty() && option[0] == word(w)) return static_cast<float>(s);
    }
    return 0.0f;
  };
}

// A pooled vector counting the words "cat" and "dog" in the row, plus a
// small constant.
std::vector<float> pooled_by_animal(std::span<const std::uint32_t> row) {
  std::vector<float> v = {0.0f, 0.0f, 0.01f};
  for (std::uint32_t id : row) {
    if (id == word("cat")) v[0] += 1.0f;
    if (id == word("dog")) v[1] += 1.0f;
  }
  return v;
}

struct FakeSpec {
  std::function<float(std::span<const std::uint32_t>)> score = score_by_number;
  // Logits by marker index instead of by option (a position bias).
  bool by_position = false;
  std::function<std::vector<float>(std::span<const std::uint32_t>)> pooled = pooled_by_animal;
  // Switches the pooled output off and on while the model is in use.
  std::shared_ptr<std::atomic<bool>> pooled_on = std::make_shared<std::atomic<bool>>(true);
  bool fail = false;
  RawCfg cfg;
  std::uint64_t max_rows_per_pass = 64;
};

Result<HeadOutputs> answer(const FakeSpec& spec, const RuvoBatch& b) {
  if (spec.fail) return VantError::Model("session broke");
  HeadOutputs out;
  const auto rows = static_cast<std::int64_t>(b.rows);
  out.logits.dims = {rows, static_cast<std::int64_t>(b.markers)};
  out.act_logits.dims = {rows, 2};
  for (std::size_t r = 0; r < b.rows; ++r) {
    for (std::size_t j = 0; j < b.markers; ++j) {
      float logit = 0.0f;
      if (b.marker_mask[r * b.markers + j]) {
        logit = spec.by_position ? static_cast<float>(j) : spec.score(option_ids(b, r, j));
      }
      out.logits.values.push_back(logit);
    }
    out.act_logits.values.push_back(1.0f);
    out.act_logits.values.push_back(0.0f);
  }
  if (spec.pooled && spec.pooled_on->load()) {
    HeadOutput& p = out.pooled.emplace();
    for (std::size_t r = 0; r < b.rows; ++r) {
      const std::vector<float> v = spec.pooled(row_ids(b, r));
      p.dims = {rows, static_cast<std::int64_t>(v.size())};
      p.values.insert(p.values.end(), v.begin(), v.end());
    }
  }
  return out;
}

// A sentence embedder over a function of the text; records every call.
class FakeEmbedder final : public TextEmbedder {
 public:
  using Fn = std::function<std::vector<float>(const std::string&)>;
  // `name`, when given, is the identity (two fakes of one name stand for
  // the same model files).
  explicit FakeEmbedder(Fn fn, std::optional<std::string> name = std::nullopt)
      : fn_(std::move(fn)), name_(std::move(name)) {}

  std::string identity() const override { return name_ ? *name_ : TextEmbedder::identity(); }

  Result<VectorList> embed_texts(std::span<const std::string> texts) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(texts.begin(), texts.end());
    if (fail_) return VantError::Model("embedder broke");
    VectorList out;
    for (const std::string& t : texts) out.push_back(fn_(t));
    return out;
  }

  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  Fn fn_;
  std::optional<std::string> name_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
  bool fail_ = false;                            // guarded by mu_
};

// Text vectors: "cat" and "dog" counts for states, a table for the rest.
std::vector<float> animal_vector(const std::string& text) {
  std::vector<float> v = {0.0f, 0.0f, 0.01f};
  if (text.find("cat") != std::string::npos) v[0] = 1.0f;
  if (text.find("dog") != std::string::npos) v[1] = 1.0f;
  return v;
}

std::string choice_def(std::size_t n, std::string_view instructions = "pick one") {
  std::string def =
      R"({"type":"choice","instructions":")" + std::string(instructions) + R"(","criteria":[)";
  for (std::size_t i = 0; i < n; ++i) def += (i ? ",\"w" : "\"w") + std::to_string(i) + "\"";
  return def + "]}";
}

std::string labels_of(const std::vector<std::size_t>& indices) {
  std::string out = "[";
  for (std::size_t i = 0; i < indices.size(); ++i) {
    out += (i ? ",\"w" : "\"w") + std::to_string(indices[i]) + "\"";
  }
  return out + "]";
}

std::vector<json::Value> states_of(std::string_view text) { return J(text).as_array(); }

class System1Test : public testing::Test {
 protected:
  void Build(FakeSpec spec = FakeSpec()) {
    spec_ = spec;
    fake_ = ruvo_testing::FakeModel();
    fake_.model = RuvoModel::with_session(
        std::make_unique<ruvo_testing::ScriptedSession>(
            fake_.log, [spec](const RuvoBatch& b, std::size_t) { return answer(spec, b); }),
        std::make_unique<WordEncoder>(), spec.cfg, "fake-model", spec.max_rows_per_pass);
    system1_ = System1::create(fake_.model);
  }

  std::shared_ptr<FakeEmbedder> AttachEmbedder(FakeEmbedder::Fn fn = animal_vector,
                                               std::optional<std::string> name = std::nullopt) {
    auto embedder = std::make_shared<FakeEmbedder>(std::move(fn), std::move(name));
    system1_->set_embedder(embedder);
    return embedder;
  }

  Result<json::Value> TryDecide(std::string_view states, std::string_view questions,
                                const DecideOptions& options = DecideOptions()) {
    return system1_->decide_batch(states_of(states), J(questions), options);
  }

  // The decision results of a call that must succeed.
  json::Array Decide(std::string_view states, std::string_view questions,
                     const DecideOptions& options = DecideOptions()) {
    Result<json::Value> got = TryDecide(states, questions, options);
    KV_CHECK(got.ok());
    return got->as_array();
  }

  // The answer to question `id` of the only state.
  json::Value DecideOne(std::string_view state, std::string_view questions, std::string_view id,
                        const DecideOptions& options = DecideOptions()) {
    json::Array results = Decide("[" + std::string(state) + "]", questions, options);
    KV_CHECK(results.size() == 1);
    return *results[0].find("answers")->find(id);
  }

  json::Value Learn(std::string_view states, std::string_view questions, std::string_view labels) {
    Result<json::Value> got = system1_->learn(states_of(states), J(questions), states_of(labels));
    KV_CHECK(got.ok());
    return *got;
  }

  // Length of the forward row of `state` and question `definition`.
  std::size_t RowLength(std::string_view state, std::string_view definition) {
    const json::Value s = J(state);
    Result<Question> q = sequence::parse_question("q", J(definition));
    KV_CHECK(q.ok());
    return sequence::build_sequence(WordEncoder(), s, *q, spec_.cfg.max_len, spec_.cfg.head_max_len,
                                    std::nullopt, s.is_array())
        .ids.size();
  }

  std::vector<std::size_t> RowsPerCall() {
    std::lock_guard lock(fake_.log->mu);
    std::vector<std::size_t> out;
    for (const RuvoBatch& b : fake_.log->batches) out.push_back(b.rows);
    return out;
  }

  // Marker counts of the rows of session call `call`, sorted.
  std::vector<std::size_t> MarkersOfCall(std::size_t call) {
    std::lock_guard lock(fake_.log->mu);
    const RuvoBatch& b = fake_.log->batches.at(call);
    std::vector<std::size_t> out;
    for (std::size_t r = 0; r < b.rows; ++r) {
      std::size_t n = 0;
      for (std::size_t j = 0; j < b.markers; ++j) n += b.marker_mask[r * b.markers + j];
      out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Vant(const json::Value& answer) { return json::write(*answer.find("vant")); }

  FakeSpec spec_;
  ruvo_testing::FakeModel fake_;
  std::shared_ptr<System1> system1_;
};

std::string questions_of(std::vector<std::pair<std::string, std::string>> entries) {
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += (i ? ",\"" : "\"") + entries[i].first + "\":" + entries[i].second;
  }
  return out + "}";
}

TEST_F(System1Test, DirectChoiceAnswer) {
  Build();
  const std::string def = choice_def(3);
  const json::Array results = Decide(R"(["hello world"])", questions_of({{"q", def}}));
  ASSERT_EQ(results.size(), 1u);
  const json::Value& result = results[0];
  EXPECT_EQ(*result.find("mode"), json::Value("vant"));
  const json::Value& a = *result.find("answers")->find("q");
  EXPECT_EQ(json::write(a),
            R"({"type":"choice","choice":"w2","probabilities":{"w0":0.09,"w1":0.2447,"w2":0.6652},)"
            R"("confidence":0.2423,"action":{"act_probability":0.7311},)"
            R"("vant":{"strategy":"direct","permuted":false,"rounds":1,"handoff":false,)"
            R"("out_of_distribution":false,"cached":false}})");
  EXPECT_EQ(json::write(*result.find("usage")),
            R"({"input_tokens":)" + std::to_string(RowLength(R"("hello world")", def)) +
                R"(,"output_tokens":0})");
  EXPECT_EQ(system1_->counters(), (Stats{1, 0, 1, 1, 0}));
}

TEST_F(System1Test, EmptyStatesAndEmptyQuestions) {
  Build();
  EXPECT_TRUE(Decide("[]", questions_of({{"q", choice_def(2)}})).empty());
  DecideOptions oos;
  oos.oos_min_similarity = 0.3;
  Result<json::Value> failed = TryDecide("[]", questions_of({{"q", choice_def(2)}}), oos);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "invalid input: oos_min_similarity requires load_embedder");

  const json::Array results = Decide(R"(["a", {"b": 1}])", "{}");
  ASSERT_EQ(results.size(), 2u);
  for (const json::Value& r : results) {
    EXPECT_EQ(json::write(r),
              R"({"mode":"vant","answers":{},"usage":{"input_tokens":0,"output_tokens":0}})");
  }
  EXPECT_EQ(fake_.log->calls(), 0u);
  EXPECT_EQ(system1_->counters(), Stats{});
}

TEST_F(System1Test, BadQuestionsFailUnchanged) {
  Build();
  Result<json::Value> got = TryDecide(R"(["a"])", "[]");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid input: questions must be an object of id -> definition");
}

TEST_F(System1Test, RepeatedCallComesFromTheCache) {
  Build();
  const std::string qs =
      questions_of({{"a", choice_def(3)}, {"b", R"({"type":"noul","instructions":"ok?"})"}});
  const json::Array first = Decide(R"(["one", ["two", "three"]])", qs);
  const Stats after_first = system1_->counters();
  EXPECT_EQ(after_first, (Stats{4, 0, 4, 1, 0}));
  const json::Array second = Decide(R"(["one", ["two", "three"]])", qs);
  EXPECT_EQ(fake_.log->calls(), 1u);
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(json::write(*second[s].find("usage")), R"({"input_tokens":0,"output_tokens":0})");
    for (const char* id : {"a", "b"}) {
      json::Value got = *second[s].find("answers")->find(id);
      EXPECT_EQ(*got.find("vant")->find("cached"), json::Value(true));
      got.as_object().find("vant")->as_object().set("cached", false);
      EXPECT_EQ(got, *first[s].find("answers")->find(id)) << id;
    }
  }
  EXPECT_EQ(system1_->counters(), (Stats{8, 4, 4, 1, 0}));
}

TEST_F(System1Test, CacheKeys) {
  DecideOptions no_cache;
  no_cache.cache = false;
  DecideOptions handoff;
  handoff.min_confidence = 0.5;
  const std::string def = choice_def(3);
  const std::string other = choice_def(3, "pick another");
  struct Case {
    std::string name;
    std::string states1, questions1;
    DecideOptions options1;
    std::string states2, questions2;
    DecideOptions options2;
    std::uint64_t hits;
  } cases[] = {
      {"same call",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       1},
      {"cache off does not read",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"q", def}}),
       no_cache,
       0},
      {"cache off does not write",
       R"(["x"])",
       questions_of({{"q", def}}),
       no_cache,
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       0},
      {"another option misses",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"q", def}}),
       handoff,
       0},
      {"a string and the number it spells",
       R"(["5"])",
       questions_of({{"q", def}}),
       {},
       R"([5])",
       questions_of({{"q", def}}),
       {},
       1},
      {"a JSON text and its value",
       R"(["{\"a\": [1, 2.5]}"])",
       questions_of({{"q", def}}),
       {},
       R"([{"a":[1,2.5]}])",
       questions_of({{"q", def}}),
       {},
       1},
      {"the same definition under another id",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"other id", def}}),
       {},
       1},
      {"a changed definition",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"q", other}}),
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    Decide(c.states1, c.questions1, c.options1);
    const std::uint64_t before = system1_->counters().cache_hits;
    Decide(c.states2, c.questions2, c.options2);
    EXPECT_EQ(system1_->counters().cache_hits - before, c.hits);
  }
}

TEST_F(System1Test, CaseCountCoversEveryQuestionOfTheCall) {
  Build();
  const std::string a = choice_def(2);
  const std::string b = R"({"type":"noul","instructions":"is it a cat"})";
  Learn(R"(["cat"])", questions_of({{"b", b}}), R"([{"b": true}])");
  Decide(R"(["x"])", questions_of({{"a", a}}));
  const std::uint64_t before = system1_->counters().cache_hits;
  // "a" has no cases, but asked together with "b" the key counts b's case.
  const json::Array both = Decide(R"(["x"])", questions_of({{"a", a}, {"b", b}}));
  EXPECT_EQ(system1_->counters().cache_hits, before);
  Decide(R"(["x"])", questions_of({{"a", a}}));
  EXPECT_EQ(system1_->counters().cache_hits, before + 1);
}

TEST_F(System1Test, AnswersKeepTheQuestionOrder) {
  Build();
  const std::string a = choice_def(2);
  const std::string b = R"({"type":"noul","instructions":"ok?"})";
  Decide(R"(["x"])", questions_of({{"b", b}}));
  const json::Array results = Decide(R"(["x"])", questions_of({{"a", a}, {"b", b}}));
  const json::Object& answers = results[0].find("answers")->as_object();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, "a");
  EXPECT_EQ(answers[1].first, "b");
  EXPECT_EQ(*answers[0].second.find("vant")->find("cached"), json::Value(false));
  EXPECT_EQ(*answers[1].second.find("vant")->find("cached"), json::Value(true));
}

TEST_F(System1Test, TournamentOfFortyOptions) {
  Build();
  const json::Value a = DecideOne(R"("many options")", questions_of({{"q", choice_def(40)}}), "q");
  EXPECT_EQ(Vant(a), R"({"strategy":"tournament","permuted":true,"rounds":2,"handoff":false,)"
                     R"("out_of_distribution":false,"cached":false,"shortlist":)" +
                         labels_of({11, 12, 13, 25, 26, 27, 37, 38, 39}) + "}");
  EXPECT_EQ(*a.find("choice"), json::Value("w39"));
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(MarkersOfCall(0), (std::vector<std::size_t>{12, 14, 14}));
  EXPECT_EQ(MarkersOfCall(1), (std::vector<std::size_t>{9, 9}));
  // The confidence is taken over the nine finalists only.
  const std::vector<float> logits = {11, 12, 13, 25, 26, 27, 37, 38, 39};
  const double want =
      system1::round4(system1::confidence_from_probs(system1::softmax_t(logits, 1.0)));
  EXPECT_EQ(*a.find("confidence"), json::Value(want));
  EXPECT_EQ(system1_->counters(), (Stats{1, 0, 5, 2, 0}));
}

TEST_F(System1Test, TournamentGroupSizes) {
  Build();
  DecideOne(R"("x")", questions_of({{"q", choice_def(17)}}), "q");
  EXPECT_EQ(MarkersOfCall(0), (std::vector<std::size_t>{8, 9}));

  Build();
  DecideOptions never_split;
  never_split.max_options_per_pass = 0;
  const json::Value a =
      DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", never_split);
  EXPECT_EQ(*a.find("vant")->find("strategy"), json::Value("direct"));
  EXPECT_EQ(*a.find("vant")->find("rounds"), json::Value(1));
  EXPECT_EQ(a.find("vant")->find("shortlist"), nullptr);
  EXPECT_EQ(MarkersOfCall(0), (std::vector<std::size_t>{40}));

  Build();
  DecideOptions one_finalist;
  one_finalist.finalists_per_group = 0;
  const json::Value b =
      DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", one_finalist);
  EXPECT_EQ(json::write(*b.find("vant")->find("shortlist")), labels_of({13, 27, 39}));
}

TEST_F(System1Test, TournamentThatCannotShrinkStillEnds) {
  Build();
  DecideOptions o;
  o.max_options_per_pass = 2;
  o.finalists_per_group = 5;
  const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(7)}}), "q", o);
  EXPECT_EQ(*a.find("vant")->find("rounds"), json::Value(2));
  // Every group keeps all its options; the best two by group probability
  // (ties to the lower index) form the final group.
  EXPECT_EQ(json::write(*a.find("vant")->find("shortlist")), labels_of({1, 6}));
  EXPECT_EQ(*a.find("choice"), json::Value("w6"));
}

TEST_F(System1Test, DeferredReversedPassForUnsureAnswers) {
  FakeSpec spec;
  spec.score = score_by_word({{"w5", 5.0}, {"false:", std::log(0.3)}, {"true:", std::log(0.7)}});
  Build(spec);
  DecideOptions o;
  o.permute = true;
  o.permute_below_confidence = 0.65;
  const std::string qs = questions_of({{"unsure", R"({"type":"choice","instructions":"i",)"
                                                  R"("criteria":["a","b"]})"},
                                       {"sure", R"({"type":"choice","instructions":"i",)"
                                                R"("criteria":["w0","w5"]})"},
                                       {"noul", R"({"type":"noul","instructions":"i"})"}});
  const json::Array results = Decide(R"(["x"])", qs, o);
  const json::Value& answers = *results[0].find("answers");
  struct Want {
    const char* id;
    int rounds;
    bool permuted;
  } wants[] = {{"unsure", 2, true}, {"sure", 1, false}, {"noul", 1, false}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    const json::Value& vant = *answers.find(w.id)->find("vant");
    EXPECT_EQ(*vant.find("rounds"), json::Value(w.rounds));
    EXPECT_EQ(*vant.find("permuted"), json::Value(w.permuted));
  }
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(json::write(*answers.find("noul")), R"({"type":"noul","noul":0.7,"confidence":0.7,)"
                                                R"("action":{"act_probability":0.7311},)"
                                                R"("vant":{"strategy":"direct","permuted":false,)"
                                                R"("rounds":1,"handoff":false,)"
                                                R"("out_of_distribution":false,"cached":false}})");
}

TEST_F(System1Test, ReversedRowsAverageOutAPositionBias) {
  FakeSpec spec;
  spec.by_position = true;
  struct Case {
    std::string name;
    bool permute;
    std::string probabilities;
    bool permuted;
    std::vector<std::size_t> rows;
  } cases[] = {
      {"forward only", false, R"({"w0":0.2689,"w1":0.7311})", false, {1}},
      {"forward and reversed", true, R"({"w0":0.5,"w1":0.5})", true, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(spec);
    DecideOptions o;
    o.permute = c.permute;
    const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(2)}}), "q", o);
    EXPECT_EQ(json::write(*a.find("probabilities")), c.probabilities);
    EXPECT_EQ(*a.find("vant")->find("permuted"), json::Value(c.permuted));
    EXPECT_EQ(RowsPerCall(), c.rows);
  }
  // A single option never gets a reversed row.
  Build(spec);
  DecideOptions o;
  o.permute = true;
  const json::Value one = DecideOne(R"("x")", questions_of({{"q", choice_def(1)}}), "q", o);
  EXPECT_EQ(*one.find("confidence"), json::Value(1.0));
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{1}));
}

TEST_F(System1Test, PermutedSaysWhetherAReversedRowTookPart) {
  FakeSpec spec;
  spec.by_position = true;
  struct Case {
    std::string name;
    bool permute;
    double below;
    std::size_t options;
    std::vector<std::size_t> rows;
  } cases[] = {
      {"negative threshold reverses in the same round", true, -0.5, 3, {2}},
      {"zero threshold reverses in the same round", true, 0.0, 3, {2}},
      {"one option has nothing to reverse", true, 0.0, 1, {1}},
      {"negative threshold, one option", true, -0.5, 1, {1}},
      {"permute off", false, -0.5, 3, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(spec);
    DecideOptions o;
    o.permute = c.permute;
    o.permute_below_confidence = c.below;
    const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(c.options)}}), "q", o);
    EXPECT_EQ(RowsPerCall(), c.rows);
    EXPECT_EQ(*a.find("vant")->find("permuted"), json::Value(c.rows[0] == 2));
  }
}

TEST_F(System1Test, PermutedGroupsOfATournament) {
  Build();
  DecideOptions o;
  o.permute = true;
  o.permute_groups = true;
  DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", o);
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{6, 2}));
}

TEST_F(System1Test, ScriptGate) {
  FakeSpec english;
  english.cfg.encoder = "ModernBERT-base";
  const std::string qs =
      questions_of({{"c", choice_def(4)}, {"n", R"({"type":"noul","instructions":"ok?"})"}});
  DecideOptions gate_off;
  gate_off.script_gate = false;
  struct Case {
    std::string name;
    FakeSpec spec;
    DecideOptions options;
    bool gated;
  } cases[] = {
      {"english-only model", english, {}, true},
      {"gate off", english, gate_off, false},
      {"a model that reads every script", FakeSpec(), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.spec);
    for (int call = 0; call < 2; ++call) {
      const json::Array results = Decide(R"(["Привет, как у тебя дела сегодня?"])", qs, c.options);
      const json::Value& vant = *results[0].find("answers")->find("n")->find("vant");
      EXPECT_EQ(*vant.find("strategy"), json::Value(c.gated ? "script_gate" : "direct"));
    }
    if (c.gated) {
      EXPECT_EQ(system1_->counters(), (Stats{4, 0, 0, 0, 4}));
      EXPECT_EQ(fake_.log->calls(), 0u);
    } else {
      EXPECT_EQ(system1_->counters().script_gated, 0u);
    }
  }
}

TEST_F(System1Test, MarkersThatDoNotFitFailTheCall) {
  FakeSpec spec;
  spec.cfg.max_len = 12;
  Build(spec);
  const std::string def = choice_def(6);
  const json::Value state = J(R"("x")");
  const Question q = question(def);
  const std::size_t fit =
      sequence::build_sequence(WordEncoder(), state, q, 12, 192, std::nullopt, false)
          .positions.size();
  ASSERT_LT(fit, 6u);
  Result<json::Value> got = TryDecide(R"(["x"])", questions_of({{"q", def}}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid input: question \"q\": only " + std::to_string(fit) +
                                    " of 6 option markers fit in max_len=12 (set "
                                    "max_options_per_pass to shortlist)");
  EXPECT_EQ(fake_.log->calls(), 0u);
  EXPECT_EQ(system1_->counters(), Stats{});
}

TEST_F(System1Test, ModelFailureFailsTheCall) {
  FakeSpec spec;
  spec.fail = true;
  Build(spec);
  Result<json::Value> got = TryDecide(R"(["x"])", questions_of({{"q", choice_def(2)}}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "model error: session broke");
  EXPECT_EQ(system1_->counters(), Stats{});
}

TEST_F(System1Test, StatesOfABatchShareARound) {
  Build();
  const std::string def = choice_def(2);
  const json::Array results =
      Decide(R"(["short", "a much longer state text"])", questions_of({{"q", def}}));
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(*results[0].find("usage")->find("input_tokens"),
            json::Value(RowLength(R"("short")", def)));
  EXPECT_EQ(*results[1].find("usage")->find("input_tokens"),
            json::Value(RowLength(R"("a much longer state text")", def)));
}

TEST_F(System1Test, HandoffAndOutOfScopeByProbability) {
  Build();
  DecideOptions picky;
  picky.min_confidence = 0.9;
  DecideOptions oos;
  oos.oos_below_probability = 0.5;
  const std::string flat = R"({"type":"choice","instructions":"i","criteria":["a","b","c"]})";
  const std::string score = R"({"type":"score","instructions":"i","criteria":["a","b","c"]})";
  struct Case {
    std::string name;
    std::string def;
    DecideOptions options;
    std::string vant_tail;
  } cases[] = {
      {"no handoff by default",
       flat,
       {},
       R"("handoff":false,"out_of_distribution":false,)"
       R"("cached":false})"},
      {"low confidence", flat, picky,
       R"("handoff":true,"out_of_distribution":false,)"
       R"("cached":false})"},
      {"out of scope", flat, oos,
       R"("handoff":true,"out_of_distribution":false,"cached":false,)"
       R"("out_of_scope":true,"max_similarity":null})"},
      {"score questions are never out of scope", score, oos,
       R"("handoff":false,"out_of_distribution":false,"cached":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value a = DecideOne(R"("x")", questions_of({{"q", c.def}}), "q", c.options);
    EXPECT_EQ(Vant(a), R"({"strategy":"direct","permuted":false,"rounds":1,)" + c.vant_tail);
  }
}

// ---- with a sentence embedder --------------------------------------------------

// Label "w0" along x, "w1" along y; states by the table.
FakeEmbedder::Fn label_space(std::vector<std::pair<std::string, std::vector<float>>> states) {
  return [states](const std::string& text) -> std::vector<float> {
    if (text == "w0") return {1.0f, 0.0f};
    if (text == "w1") return {0.0f, 1.0f};
    for (const auto& [t, v] : states) {
      if (t == text) return v;
    }
    return {0.0f, 0.0f};
  };
}

TEST_F(System1Test, OutOfScopeBySimilarity) {
  const std::string qs = questions_of({{"q", choice_def(2)}});
  struct Case {
    double threshold;
    bool out;
  } cases[] = {{0.3, true}, {0.25, false}, {0.1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    Build();
    AttachEmbedder(label_space({{"far", {0.25f, 0.125f}}}));
    DecideOptions o;
    o.oos_min_similarity = c.threshold;
    const json::Value a = DecideOne(R"("far")", qs, "q", o);
    EXPECT_EQ(*a.find("vant")->find("out_of_scope"), json::Value(c.out));
    EXPECT_EQ(*a.find("vant")->find("max_similarity"), json::Value(0.25));
    EXPECT_EQ(*a.find("vant")->find("handoff"), json::Value(c.out));
  }
}

TEST_F(System1Test, LabelVectorsAreCachedAcrossCalls) {
  Build();
  auto embedder = AttachEmbedder(label_space({}));
  DecideOptions o;
  o.oos_min_similarity = 0.1;
  o.cache = false;
  const std::string qs = questions_of({{"q", choice_def(2)}, {"same", choice_def(2)}});
  Decide(R"(["s1", "s2"])", qs, o);
  Decide(R"(["s1"])", qs, o);
  using Texts = std::vector<std::string>;
  EXPECT_EQ(embedder->calls(),
            (std::vector<Texts>{Texts{"s1", "s2"}, Texts{"w0", "w1"}, Texts{"s1"}}));
}

TEST_F(System1Test, EmbedderFailureFailsTheCall) {
  Build();
  auto embedder = AttachEmbedder(label_space({}));
  embedder->set_fail(true);
  DecideOptions o;
  o.oos_min_similarity = 0.1;
  Result<json::Value> got = TryDecide(R"(["x"])", questions_of({{"q", choice_def(2)}}), o);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "model error: embedder broke");
  EXPECT_EQ(system1_->counters(), Stats{});
  // Without a reason to embed, the embedder is not called.
  EXPECT_TRUE(TryDecide(R"(["x"])", questions_of({{"q", choice_def(2)}})).ok());
  EXPECT_EQ(embedder->calls().size(), 1u);
}

// Option "wN" lies closer to the state the nearer N is to 20.
std::vector<float> near_twenty(const std::string& text) {
  if (text.size() > 1 && text[0] == 'w') {
    const int n = std::stoi(text.substr(1));
    return {1.0f - static_cast<float>(std::abs(n - 20)) / 40.0f};
  }
  return {1.0f};
}

TEST_F(System1Test, EmbeddingShortlist) {
  struct Case {
    std::string name;
    bool union_on;
    std::string shortlist;
    int rounds;
    std::vector<std::size_t> rows;
  } cases[] = {
      {"replaces the candidates", false, labels_of({18, 19, 20, 21, 22}), 1, {2}},
      {"kept apart and merged",
       true,
       labels_of({11, 12, 13, 18, 19, 20, 21, 22, 25, 26, 27, 37, 38, 39}),
       2,
       {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    AttachEmbedder(near_twenty);
    DecideOptions o;
    o.embed_shortlist = 5;
    o.embed_shortlist_union = c.union_on;
    const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", o);
    EXPECT_EQ(*a.find("vant")->find("strategy"), json::Value("tournament"));
    EXPECT_EQ(json::write(*a.find("vant")->find("shortlist")), c.shortlist);
    EXPECT_EQ(*a.find("vant")->find("rounds"), json::Value(c.rounds));
    EXPECT_EQ(RowsPerCall(), c.rows);
  }
}

TEST_F(System1Test, ShortlistNeedsAnEmbedder) {
  Build();
  DecideOptions o;
  o.embed_shortlist = 5;
  const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", o);
  EXPECT_EQ(*a.find("vant")->find("rounds"), json::Value(2));
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{3, 2}));
}

// ---- experience ------------------------------------------------------------------

constexpr std::string_view kCats = R"(["cat one", "cat two", "cat three", "cat four",)"
                                   R"( "cat five", "cat six", "cat seven", "cat eight"])";

std::string same_labels(std::size_t n, std::string_view id, std::string_view label) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    out += (i ? ",{\"" : "{\"") + std::string(id) + "\":" + std::string(label) + "}";
  }
  return out + "]";
}

TEST_F(System1Test, LearnedVotesOverrideTheModel) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  const json::Value before = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(*before.find("choice"), json::Value("w1"));
  DecideOptions off;
  off.experience_k = 0;
  DecideOne(R"("cat nine")", qs, "q", off);

  EXPECT_EQ(json::write(Learn(kCats, qs, same_labels(8, "q", "\"w0\""))),
            R"({"stored":{"q":8},"trust":{"q":0.0}})");
  EXPECT_EQ(system1_->experience_size(), 8u);
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  EXPECT_EQ(system1_->loo_accuracy_of(key), 1.0);
  EXPECT_EQ(system1_->trust_of(key), 0.0);

  const json::Value after = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(*after.find("choice"), json::Value("w0"));
  EXPECT_EQ(json::write(*after.find("probabilities")), R"({"w0":1.0,"w1":0.0})");
  EXPECT_EQ(json::write(*after.find("vant")->find("experience")),
            R"({"neighbors":8,"memory_top":0,"memory_top_p":1.0,"effective_weight":2.0,)"
            R"("override":true,"memory_first":false})");
  // The case count changed the key: no cache hit.
  EXPECT_EQ(system1_->counters().cache_hits, 0u);

  DecideOptions mix_only;
  mix_only.experience_override_agree = 0;
  const json::Value mixed = DecideOne(R"("cat nine")", qs, "q", mix_only);
  EXPECT_EQ(*mixed.find("choice"), json::Value("w0"));
  EXPECT_EQ(*mixed.find("vant")->find("experience")->find("override"), json::Value(false));

  DecideOptions wide_margin = mix_only;
  wide_margin.experience_below_margin = 0.1;
  const json::Value unmixed = DecideOne(R"("cat nine")", qs, "q", wide_margin);
  EXPECT_EQ(*unmixed.find("choice"), json::Value("w1"));
  EXPECT_NE(unmixed.find("vant")->find("experience"), nullptr);

  const json::Value ignored = DecideOne(R"("cat nine")", qs, "q", off);
  EXPECT_EQ(*ignored.find("choice"), json::Value("w1"));
  EXPECT_EQ(ignored.find("vant")->find("experience"), nullptr);
  // experience_k 0 counts no cases: the answer from before learning is hit.
  EXPECT_EQ(*ignored.find("vant")->find("cached"), json::Value(true));

  DecideOptions auto_trust = mix_only;
  auto_trust.experience_auto_trust = true;
  const json::Value untrusted = DecideOne(R"("cat nine")", qs, "q", auto_trust);
  EXPECT_EQ(*untrusted.find("vant")->find("experience")->find("effective_weight"),
            json::Value(0.0));
  EXPECT_EQ(*untrusted.find("choice"), json::Value("w1"));
}

TEST_F(System1Test, TournamentWithExperience) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(40)}});
  Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
  const json::Value a = DecideOne(R"("cat nine")", qs, "q");
  // Round 1: the query row and three groups; the experience's best class
  // joins the nine finalists; the vote decides.
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{8, 4, 2}));
  EXPECT_EQ(json::write(*a.find("vant")->find("shortlist")),
            labels_of({0, 11, 12, 13, 25, 26, 27, 37, 38, 39}));
  EXPECT_EQ(*a.find("choice"), json::Value("w0"));
  EXPECT_EQ(*a.find("vant")->find("experience")->find("override"), json::Value(true));
}

TEST_F(System1Test, ForgetKeepsCacheAndCounters) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  DecideOne(R"("cat nine")", qs, "q");
  Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
  DecideOne(R"("cat nine")", qs, "q");
  const Stats before = system1_->counters();
  system1_->forget();
  EXPECT_EQ(system1_->experience_size(), 0u);
  EXPECT_EQ(system1_->counters(), before);
  const json::Value a = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(*a.find("vant")->find("cached"), json::Value(true));
  EXPECT_EQ(*a.find("choice"), json::Value("w1"));
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  EXPECT_EQ(system1_->trust_of(key), std::nullopt);
  EXPECT_EQ(system1_->loo_accuracy_of(key), std::nullopt);
}

// The answer as computed afresh: the same call with the cache off.
json::Value Uncached(json::Value answer) {
  json::Value* vant = answer.as_object().find("vant");
  KV_CHECK(vant != nullptr);
  vant->as_object().set("cached", false);
  return answer;
}

TEST_F(System1Test, CachedAnswersFollowEveryChangeOfWhatTheyRead) {
  const std::string qs = questions_of({{"q", choice_def(2)}});
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  DecideOptions fresh;
  fresh.cache = false;
  DecideOptions model_only;  // no vote override, no mixing
  model_only.experience_override_agree = 0;
  model_only.experience_below_margin = 0.0;
  DecideOptions model_only_fresh = model_only;
  model_only_fresh.cache = false;
  const Selection memory_wins{0.0, 5, 1.0, 1, 0.02};
  struct Case {
    std::string name;
    std::function<void()> before;  // then a decision is cached
    std::function<void()> change;  // then the same decision must be recomputed
    DecideOptions options;
    DecideOptions uncached;
  } cases[] = {
      {"other cases of the same count", [&] { Learn(kCats, qs, same_labels(8, "q", "\"w0\"")); },
       [&] {
         system1_->forget();
         Learn(kCats, qs, same_labels(8, "q", "\"w1\""));
       },
       DecideOptions(), fresh},
      {"a calibration cleared by forget",
       [&] {
         Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
         system1_->set_selection(key, memory_wins);
       },
       [&] {
         system1_->forget();
         Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
       },
       model_only, model_only_fresh},
      {"a calibration of the same cases", [&] { Learn(kCats, qs, same_labels(8, "q", "\"w0\"")); },
       [&] { system1_->set_selection(key, memory_wins); }, model_only, model_only_fresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    c.before();
    const json::Value first = DecideOne(R"("cat nine")", qs, "q", c.options);
    c.change();
    const json::Value again = DecideOne(R"("cat nine")", qs, "q", c.options);
    const json::Value want = DecideOne(R"("cat nine")", qs, "q", c.uncached);
    EXPECT_NE(json::write(*first.find("choice")), json::write(*want.find("choice")));
    EXPECT_EQ(json::write(Uncached(again)), json::write(want));
    // And the recomputed answer is served from the cache from now on.
    const json::Value third = DecideOne(R"("cat nine")", qs, "q", c.options);
    EXPECT_EQ(*third.find("vant")->find("cached"), json::Value(true));
    EXPECT_EQ(json::write(Uncached(third)), json::write(want));
  }
}

TEST_F(System1Test, VectorsOfAnotherEmbedderAreNeverCompared) {
  const std::string qs = questions_of({{"q", choice_def(2)}});
  // A reads "cat" along its first axis and labels along the same axes as
  // the states; B puts the labels on an axis of their own.
  const FakeEmbedder::Fn a = animal_vector;
  const FakeEmbedder::Fn b = [](const std::string& text) {
    if (text == "w0" || text == "w1") return std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f};
    return animal_vector(text);
  };
  DecideOptions oos;
  oos.oos_min_similarity = 0.5;
  oos.cache = false;
  const auto decide_with = [&](const std::string& state, const DecideOptions& o) {
    return json::write(DecideOne(state, qs, "q", o));
  };

  // What a decision model that only ever saw B answers.
  Build();
  AttachEmbedder(b, "B");
  const std::string oos_b = decide_with(R"("cat nine")", oos);
  const std::string plain_b = decide_with(R"("cat nine")", DecideOptions());

  Build();
  AttachEmbedder(a, "A");
  // Label vectors and text experience of A.
  Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
  const std::string oos_a = decide_with(R"("w0")", oos);
  const std::string learned_a = decide_with(R"("cat nine")", DecideOptions());
  EXPECT_NE(learned_a.find(R"("experience")"), std::string::npos);

  AttachEmbedder(b, "B");
  EXPECT_EQ(decide_with(R"("cat nine")", oos), oos_b);
  EXPECT_EQ(decide_with(R"("cat nine")", DecideOptions()), plain_b);
  // Learning under B starts B's own list.
  EXPECT_EQ(json::write(Learn(R"(["cat one"])", qs, same_labels(1, "q", "\"w1\""))),
            R"({"stored":{"q":1},"trust":{"q":0.0}})");

  // The same model files again: A's vectors and cases are back.
  AttachEmbedder(a, "A");
  EXPECT_EQ(decide_with(R"("w0")", oos), oos_a);
  EXPECT_EQ(json::write(Uncached(DecideOne(R"("cat nine")", qs, "q"))), learned_a);
  EXPECT_EQ(system1_->experience_size(), 9u);
}

TEST_F(System1Test, PooledModeWithoutPooledOutputUsesNoExperience) {
  FakeSpec spec;
  Build(spec);
  const std::string qs = questions_of({{"q", choice_def(2)}});
  Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
  spec.pooled_on->store(false);
  const json::Value a = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(a.find("vant")->find("experience"), nullptr);
  EXPECT_EQ(*a.find("choice"), json::Value("w1"));
}

TEST_F(System1Test, ExperienceFollowsTheMode) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
  auto embedder = AttachEmbedder();
  // The pooled cases are not found under the text key.
  const json::Value a = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(a.find("vant")->find("experience"), nullptr);
  EXPECT_TRUE(embedder->calls().empty());

  EXPECT_EQ(json::write(Learn(R"(["cat a", "cat b"])", qs, same_labels(2, "q", "\"w0\""))),
            R"({"stored":{"q":2},"trust":{"q":0.0}})");
  EXPECT_EQ(system1_->experience_size(), 10u);
  const json::Value b = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(*b.find("vant")->find("experience")->find("neighbors"), json::Value(2));
  // Text-mode experience embeds the state once.
  EXPECT_EQ(embedder->calls().back(), (std::vector<std::string>{"cat nine"}));

  system1_->set_embedder(nullptr);
  const json::Value c = DecideOne(R"("cat ten")", qs, "q");
  EXPECT_EQ(*c.find("vant")->find("experience")->find("neighbors"), json::Value(8));
}

TEST_F(System1Test, LearningAccumulatesAndRecomputesTrust) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  EXPECT_EQ(json::write(Learn(R"(["cat a", "cat b", "cat c"])", qs, same_labels(3, "q", "\"w0\""))),
            R"({"stored":{"q":3},"trust":{"q":0.0}})");
  EXPECT_EQ(json::write(Learn(R"(["cat d", "dog a", "dog b"])", qs,
                              R"([{"q":"w0"},{"q":"w1"},{"q":"w1"}])")),
            R"({"stored":{"q":6},"trust":{"q":1.0}})");
  EXPECT_EQ(json::write(Learn(R"(["cat d", "dog a", "dog b"])", qs,
                              R"([{"q":"w0"},{"q":"w1"},{"q":"w1"}])")),
            R"({"stored":{"q":9},"trust":{"q":1.0}})");
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  const auto list = system1_->experience_of(key);
  ASSERT_NE(list, nullptr);
  for (const ExperienceCase& c : *list) {
    float norm = 0.0f;
    for (float x : c.embedding) norm += x * x;
    EXPECT_NEAR(norm, 1.0f, 1e-5f);
  }
}

TEST_F(System1Test, LabelsThatContributeNothingAndBadLabels) {
  Build();
  const std::string qs =
      questions_of({{"c", choice_def(2)}, {"n", R"({"type":"noul","instructions":"is it so"})"}});
  EXPECT_EQ(json::write(Learn(R"(["a", "b", "c", "d"])", qs,
                              R"([null, "w0", {"other": 1}, {"n": "TRUE"}])")),
            R"({"stored":{"n":1},"trust":{"n":0.0}})");
  EXPECT_EQ(json::write(Learn("[]", qs, "[]")), R"({"stored":{},"trust":{}})");

  struct Case {
    std::string states, labels, error;
  } cases[] = {
      {R"(["a"])", "[]", "invalid input: states and labels differ in length"},
      {R"(["a"])", R"([{"n": null}])", "invalid input: question \"n\": bad label null"},
      {R"(["a", "b"])", R"([{"c": "w1"}, {"c": "w7"}])",
       "invalid input: question \"c\": bad label \"w7\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    Result<json::Value> got = system1_->learn(states_of(c.states), J(qs), states_of(c.labels));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_EQ(system1_->experience_size(), 1u);
}

TEST_F(System1Test, LearningWithoutPooledOutputFails) {
  FakeSpec spec;
  spec.pooled = nullptr;
  Build(spec);
  const std::string qs = questions_of({{"q", choice_def(2)}});
  Result<json::Value> got =
      system1_->learn(states_of(R"(["cat"])"), J(qs), states_of(R"([{"q": "w0"}])"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "model error: this model export has no `pooled` output; re-run research/export_onnx "
            "or load an embedder");
  EXPECT_EQ(system1_->experience_size(), 0u);
  EXPECT_TRUE(system1_->learn(states_of(R"(["cat"])"), J(qs), states_of("[{}]")).ok());
}

TEST_F(System1Test, IdsWithOneDefinitionShareTheirCases) {
  Build();
  const std::string def = choice_def(2);
  const json::Value reply = Learn(R"(["cat", "dog"])", questions_of({{"a", def}, {"b", def}}),
                                  R"([{"a": "w0"}, {"b": "w1", "a": "w0"}])");
  const std::uint64_t a = reply.find("stored")->find("a")->as_u64();
  const std::uint64_t b = reply.find("stored")->find("b")->as_u64();
  // Each entry counts the shared list as it stood after its own cases were
  // appended; which id goes first is not fixed.
  EXPECT_TRUE((a == 2 && b == 3) || (a == 3 && b == 1)) << a << " " << b;
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(def)));
  EXPECT_EQ(system1_->experience_of(key)->size(), 3u);
}

// ---- calibration --------------------------------------------------------------------

constexpr std::string_view kTenCats =
    R"(["cat 0", "cat 1", "cat 2", "cat 3", "cat 4", "cat 5", "cat 6", "cat 7", "cat 8",)"
    R"( "cat 9"])";

TEST_F(System1Test, CalibrationLetsABetterMemoryDecideFirst) {
  Build();
  const std::string qs =
      questions_of({{"q", choice_def(2)}, {"n", R"({"type":"noul","instructions":"is it so"})"}});
  const std::string labels = same_labels(10, "q", "\"w0\"");
  Learn(kTenCats, qs, labels);
  Result<json::Value> got = system1_->calibrate(states_of(kTenCats), J(qs), states_of(labels), 3);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(json::write(*got),
            R"({"q":{"ruvo_accuracy":0.0,"ruvo_cases":3,"memory_loo_accuracy":1.0,)"
            R"("memory_k":1,"memory_temperature":0.02}})");
  EXPECT_EQ(RowsPerCall().back(), 6u);  // three picks, two questions

  DecideOptions no_override;
  no_override.experience_override_agree = 0;
  no_override.experience_below_margin = 0.0;
  const json::Value a = DecideOne(R"("cat x")", qs, "q", no_override);
  EXPECT_EQ(*a.find("choice"), json::Value("w0"));
  EXPECT_EQ(*a.find("vant")->find("experience")->find("memory_first"), json::Value(true));

  DecideOptions never = no_override;
  never.experience_memory_first_margin = -1.0;
  const json::Value b = DecideOne(R"("cat x")", qs, "q", never);
  EXPECT_EQ(*b.find("choice"), json::Value("w1"));
  EXPECT_EQ(*b.find("vant")->find("experience")->find("memory_first"), json::Value(false));
}

TEST_F(System1Test, CalibrationSkipsQuestionsWithoutData) {
  Build();
  const std::string qs =
      questions_of({{"q", choice_def(2)}, {"n", R"({"type":"noul","instructions":"is it so"})"}});
  Learn(R"(["cat"])", questions_of({{"n", R"({"type":"noul","instructions":"is it so"})"}}),
        R"([{"n": true}])");
  // "q" has no experience; "n" has experience but no label among the picks.
  Result<json::Value> got = system1_->calibrate(states_of(R"(["cat", "dog"])"), J(qs),
                                                states_of(R"([{"q":"w0"}, {"q":"w1"}])"), 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::write(*got), "{}");
}

TEST_F(System1Test, CalibrationLabelErrorKeepsEarlierSelections) {
  Build();
  const std::string qs =
      questions_of({{"q", choice_def(2)}, {"n", R"({"type":"noul","instructions":"is it so"})"}});
  Learn(R"(["cat", "dog"])", qs, R"([{"q":"w0","n":true}, {"q":"w1","n":false}])");
  Result<json::Value> got = system1_->calibrate(states_of(R"(["cat", "dog"])"), J(qs),
                                                states_of(R"([{"q":"w0","n":"maybe"}])"), 5);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid input: question \"n\": bad label \"maybe\"");
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  ASSERT_TRUE(system1_->selection_of(key).has_value());
  EXPECT_EQ(system1_->selection_of(key)->ruvo_cases, 1u);
}

// ---- pooled vectors -------------------------------------------------------------------

TEST_F(System1Test, EmbedReturnsRawPooledVectors) {
  Build();
  const std::string qs =
      questions_of({{"a", choice_def(2)}, {"b", R"({"type":"noul","instructions":"a cat"})"}});
  Result<json::Value> got = system1_->embed(states_of(R"(["cat", "dog dog"])"), J(qs));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::write(*got),
            "[[[1.0,0.0,0.009999999776482582],[2.0,0.0,0.009999999776482582]],"
            "[[0.0,2.0,0.009999999776482582],[1.0,2.0,0.009999999776482582]]]");
  EXPECT_EQ(json::write(*system1_->embed({}, J(qs))), "[]");
  EXPECT_EQ(json::write(*system1_->embed(states_of(R"(["a", "b"])"), J("{}"))), "[[],[]]");
  EXPECT_EQ(system1_->counters(), Stats{});
}

TEST_F(System1Test, EmbedNeedsAPooledOutput) {
  FakeSpec spec;
  spec.pooled = nullptr;
  Build(spec);
  const std::string qs = questions_of({{"a", choice_def(2)}});
  Result<json::Value> got = system1_->embed(states_of(R"(["cat"])"), J(qs));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "model error: this model export has no `pooled` output; re-run research/export_onnx");
  EXPECT_TRUE(system1_->embed({}, J(qs)).ok());
}

// ---- concurrency ------------------------------------------------------------------------

TEST_F(System1Test, ConcurrentDecisionsAndLearning) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  DecideOptions no_cache;
  no_cache.cache = false;
  no_cache.experience_k = 0;
  const json::Array serial = Decide(kCats, qs, no_cache);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t % 2 == 0) {
          Result<json::Value> got = system1_->decide_batch(states_of(kCats), J(qs), no_cache);
          if (!got.ok() || got->as_array() != serial) ++mismatches;
        } else {
          Result<json::Value> got = system1_->learn(states_of(R"(["cat", "dog"])"), J(qs),
                                                    states_of(R"([{"q":"w0"},{"q":"w1"}])"));
          if (!got.ok()) ++mismatches;
          // Reads the maps while other threads store into them.
          if (!system1_->decide_batch(states_of(kCats), J(qs), DecideOptions()).ok()) {
            ++mismatches;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(system1_->experience_size(), 4u * 5u * 2u);
}

}  // namespace
}  // namespace kelavant
