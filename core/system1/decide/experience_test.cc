/*
 * Tests the experience helpers of the decision pipeline: reading labels by question kind, picking
 * the leave-one-out sample, the temperature-weighted and plain neighbour votes, leave-one-out
 * accuracy, label share, memory trust, the k and temperature grid search, and the blocked case
 * matrix. The case lists are built from angles turned into vectors by `at`, or from copies of one
 * vector, so every similarity and vote can be traced by hand. Each table row is checked under its
 * own trace name.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/system1/decide.h"
#include "core/system1/decide/internal.h"
#include "core/system1/decide_testing.h"
#include "core/system1/sequence.h"

namespace kelavant {
namespace {

using decide_testing::at;
using decide_testing::question;

// Pairs each angle with the label of the same index; `labels` must be at least as long as
// `degrees`.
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

// Choice labels match a criterion's text whether given as a number or a string ("2" and "\"2\""
// both give index 1), with no case folding or numeric widening ("X" and "2.0" fail). Score labels
// are integers from 0 to one below the criteria count, so 3 fails with three criteria. Noul labels
// take booleans, 0 and 1, and "true"/"false" strings in any case.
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
      // Every rejected label gives the same message: the question id, then the label written back
      // as JSON.
      EXPECT_EQ(got.error().text(),
                "invalid input: question \"q1\": bad label " + json::write(*label));
    }
  }
  // A string value built directly, not parsed, fails like the parsed "\"3\"" and is quoted in the
  // message.
  Result<std::size_t> quoted = decide::label_index(choice, json::Value("3"));
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().text(), "invalid input: question \"q1\": bad label \"3\"");
}

// Up to 2000 cases every index is held out; above that, 2000 spread indices. The expectations fit
// index i*n/2000 rounded down: 1999*2001/2000 gives 1999, so index 2000 is left out, and for
// 10000, i*5 gives 5 and 9995.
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

// Both case vectors have unit length (0.81 + 0.19 = 1), so after the query is scaled the
// similarities are exactly 0.9 and 0.7. Out-of-range labels still count as neighbours but add to
// no probability. With class count 1, only label 0 remains, giving {1.0}.
TEST(KnnTest, TemperatureWeightedVote) {
  // Similarities 0.9 and 0.7 to the query (1, 0).
  const std::vector<ExperienceCase> two = {{{0.9f, std::sqrt(0.19f)}, 0},
                                           {{0.7f, std::sqrt(0.51f)}, 1}};
  const float q[] = {2.0f, 0.0f};  // scaled to unit length first
  // The weight of the 0.7 neighbour relative to the 0.9 one: exp(-0.2 / 0.2) = exp(-1), about
  // 0.368.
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
  // Pins the formula to a plain number: 1 / (1 + exp(-1)) is about 0.731.
  EXPECT_NEAR(decide::knn(q, two, 2, 0.2, 8).probabilities[0], 0.731, 1e-3);
}

// Angles 0, 10, 20 and 90 carry labels 1, 0, 0 and 3, and the query sits at 0. So k 1 sees only
// label 1. Leaving index 0 out makes the nearest two both label 0. Label 3 is counted only once
// there are four classes.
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

// In the tied groups, each label-1 case of group A sees 4:4 and goes to class 0, a miss. Each
// label-0 case sees 3 of its label against 5, also a miss. Group B's 9 all hit, so 9 of 18.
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

// Shares are taken over the leave-one-out sample, not the whole list. In the spread case the
// sample is the 2000 even indices 0 to 3998; the label-0 indices 0 to 2000 include 1001 even ones,
// hence 1001/2000.
TEST(LabelShareTest, ShareOfTheMostFrequentLabel) {
  struct Case {
    std::string name;
    std::vector<ExperienceCase> cases;
    std::size_t classes;
    double want;
  } cases[] = {
      {"no cases", {}, 2, 0.0},
      {"one label", copies({1.0f, 0.0f}, {8}), 2, 1.0},
      {"seven and one", copies({1.0f, 0.0f}, {7, 1}), 2, 0.875},
      {"even", copies({1.0f, 0.0f}, {10, 10}), 2, 0.5},
      // A label at or above the class count is no class: it counts in the
      // cases, not in any label's share.
      {"a label beyond the classes", copies({1.0f, 0.0f}, {1, 3}), 1, 0.25},
      // Over the cases held out, as the vote is measured: 2000 of 2001, the
      // last (the one of another label) never among them.
      {"the held-out sample", copies({1.0f, 0.0f}, {2000, 1}), 2, 1.0},
      {"a spread sample", copies({1.0f, 0.0f}, {2001, 1999}), 2, 1001.0 / 2000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(decide::label_share(c.cases, c.classes), c.want);
  }
}

// The expected values fit (accuracy - base rate) / (1 - base rate), clamped at 0. A single label
// has base rate 1 and gets 0.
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

// Too few cases give the expected result accuracy 0, k 8, temperature 0.2. When every cell scores
// 1.0 the expected pick is k 1 and temperature 0.02.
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

// Case counts 15, 16, 17 and 33, widths that differ from the query's, zero-width vectors and mixed
// widths probe the edges of the blocked computation.
TEST(CaseMatrixTest, SimilaritiesAreSimilarityToTheBit) {
  // Blocks of cases side by side must add each dot product in index order,
  // as similarity() does: the leave-one-out figures, and with them the
  // replies of "learn", stay what the plain dot products give.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  const auto vector_of = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
  };
  struct Case {
    std::size_t cases;
    std::vector<std::size_t> widths;  // cycled over the cases
    std::size_t query;
  } cases[] = {
      {1, {384}, 384}, {15, {384}, 384}, {16, {7}, 7}, {17, {7}, 7},    {50, {384}, 384},
      {33, {7}, 3},    {33, {7}, 12},    {20, {0}, 5}, {20, {5, 8}, 8}, {20, {8, 5, 8}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cases << " cases, query of " << c.query);
    std::vector<ExperienceCase> list;
    for (std::size_t i = 0; i < c.cases; ++i) {
      list.push_back({vector_of(c.widths[i % c.widths.size()]), i});
    }
    const std::vector<float> query = vector_of(c.query);
    const std::vector<float> got = decide::internal::CaseMatrix(list).similarities(query);
    ASSERT_EQ(got.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Comparing the float bits fails on any last-bit difference, such as one from summing in
      // another order, which a tolerance check would let through.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]),
                std::bit_cast<std::uint32_t>(decide::similarity(query, list[i].embedding)))
          << "case " << i;
    }
  }
}

}  // namespace
}  // namespace kelavant
