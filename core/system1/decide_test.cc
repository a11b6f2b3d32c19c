#include "core/system1/decide.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/system1/sequence.h"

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
      {40, true, 16, {14, 14, 12}}, {17, true, 16, {9, 8}},  {33, true, 16, {11, 11, 11}},
      {16, true, 16, {16}},         {40, false, 16, {40}},   {40, true, 0, {40}},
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
      {"mixed below the margin", {0.6, 0.4}, {0, 1}, 2, std::vector<double>{0.0, 1.0}, {}, {},
       2.0, 0.0, {1.4970e-6, 0.9999985}, {0, 1}},
      {"three options mixed", {0.5, 0.3, 0.2}, {0, 1, 2}, 3,
       std::vector<double>{0.2, 0.7, 0.1}, {}, {}, 2.0, 0.0, {0.1191, 0.8689, 0.0120}, {0, 1, 2}},
      {"margin too wide", {0.9, 0.05, 0.05}, {0, 1, 2}, 3, std::vector<double>{0.0, 1.0, 0.0},
       {}, {}, 2.0, 0.0, {0.9, 0.05, 0.05}, {0, 1, 2}},
      {"no weight floors and renormalises", {0.6, 0.4}, {0, 1}, 2,
       std::vector<double>{0.0, 1.0}, {}, {}, 0.0, 0.0, {0.6, 0.4}, {0, 1}},
      {"a group spread over all options", {0.25, 0.75}, {1, 3}, 4, {}, {}, {}, 2.0, 0.0,
       {0.0, 0.25, 0.0, 0.75}, {1, 3}},
      {"vote override", {0.6, 0.4}, {0, 1}, 2, {}, std::vector<std::uint64_t>{1, 7}, {}, 2.0,
       0.8, {0.125, 0.875}, {0, 1}, true},
      {"override needs the leave-one-out accuracy", {0.6, 0.4}, {0, 1}, 2, {},
       std::vector<std::uint64_t>{1, 7}, {}, 2.0, 0.5, {0.6, 0.4}, {0, 1}},
      {"override needs agreeing votes", {0.6, 0.4}, {0, 1}, 2, {},
       std::vector<std::uint64_t>{3, 5}, {}, 2.0, 0.9, {0.6, 0.4}, {0, 1}},
      {"override adds voted options", {1.0}, {2}, 3, {}, std::vector<std::uint64_t>{6, 0, 2},
       {}, 2.0, 1.0, {0.75, 0.0, 0.25}, {0, 2}, true},
      {"memory first wins over the override", {0.6, 0.4, 0.0}, {0, 1}, 3, {},
       std::vector<std::uint64_t>{0, 0, 8}, std::vector<double>{0.1, 0.0, 0.9}, 2.0, 1.0,
       {0.1, 0.0, 0.9}, {0, 1, 2}, false, true},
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
      {"experience candidates above zero join", 1, {},
       std::vector<double>{0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.5}, 2.0, {1, 3, 4, 7}},
      {"no experience candidates without weight", 1, {},
       std::vector<double>{0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.5}, 0.0, {1, 4}},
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
  EXPECT_EQ(decide::shortlist(tied, std::vector<float>{1.0f}, 2),
            (std::vector<std::size_t>{0, 1}));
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
  EXPECT_EQ(decide::experience_key(true, "{}"), "text|{}");
  EXPECT_EQ(decide::experience_key(false, "{}"), "pooled|{}");
  EXPECT_EQ(decide::options_fingerprint(DecideOptions{}, 12),
            std::string(kDefaultsText) + "|exp=12");
  EXPECT_EQ(decide::cache_key("s", "d", "f"), std::string("s\x01" "d\x01" "f"));
}

TEST(StatsTest, WritesTheCountersInOrder) {
  Stats s{1, 2, 3, 4, 5};
  EXPECT_EQ(json::write(s.to_json()),
            R"({"decisions":1,"cache_hits":2,"rows_scored":3,"forward_rounds":4,"script_gated":5})");
  Selection sel{0.5, 4, 0.75, 2, 0.05};
  EXPECT_EQ(json::write(sel.to_json()),
            R"({"ruvo_accuracy":0.5,"ruvo_cases":4,"memory_loo_accuracy":0.75,"memory_k":2,)"
            R"("memory_temperature":0.05})");
}

}  // namespace
}  // namespace kelavant
