/*
 * Exercises the dense part of query_with on a four-function fixture with hand-picked unit vectors.
 * It covers replacing the hub fallback, keeping it below the minimum, reciprocal-rank fusion with
 * a lexical stage, and a dense hit raising low coverage. It also covers similarities of zero or
 * below, the fuzzy_requires_dense rule, odd vector lengths and NaN, and the 50-entry depth of each
 * fusion side. Expected confidences follow the formulas of answer_query, so a change there shows
 * up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/memory_testing.h"
#include "core/query.h"
#include "core/query_testing.h"

namespace kelavant {
namespace {

using testing_support::Fixture;
using testing_support::HitIds;
using testing_support::kMax;
using testing_support::MemoryOf;
using testing_support::NodeOf;

// Unit vectors for the four function nodes of the fixture.
std::vector<DenseVector> FixtureVectors(const Memory& m) {
  // cache_store's vector has unit length (0.36 + 0.64 = 1), and its similarity to the render_page
  // direction is 0.8.
  return {{NodeOf(m, "F_parse_input"), {1.0f, 0.0f, 0.0f}},
          {NodeOf(m, "F_render_page"), {0.0f, 1.0f, 0.0f}},
          {NodeOf(m, "F_send_mail"), {0.0f, 0.0f, 1.0f}},
          {NodeOf(m, "F_cache_store"), {0.6f, 0.8f, 0.0f}}};
}

TEST(QueryWithDense, ReplacesTheHubFallbackWhenCloseEnough) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  // The query vector equals render_page's, so the best similarity is 1, a dense hit above 0.35.
  const DenseQuery dense{{0.0f, 1.0f, 0.0f}, vectors, 0.35f, false};
  const QueryResult r = query_with(m.graph, m.index, "zzqqx", 3, &dense);
  EXPECT_EQ(r.stage, Stage::Dense);
  EXPECT_TRUE(r.matched);
  EXPECT_FALSE(r.handoff);
  EXPECT_EQ(r.term_coverage, 0.0);
  // In the Dense stage, confidence is similarity times 0.5: 1.0 gives 0.5.
  EXPECT_EQ(r.confidence, 0.5);
  EXPECT_EQ(r.dense_similarity, 1.0);
  // Similarity descending, ties by node index.
  EXPECT_EQ(HitIds(r),
            (std::vector<std::string>{"F_render_page", "F_cache_store", "F_parse_input"}));
  // Hit scores are similarities divided by the top similarity of 1.
  EXPECT_EQ(r.hits[1].score, static_cast<double>(0.8f * 1.0f));
  // parse_input is orthogonal to the query, so it scores 0.
  EXPECT_EQ(r.hits[2].score, 0.0);
}

TEST(QueryWithDense, BelowTheMinimumTheHubStays) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  // Best similarity 0.3 is below 0.35, so the hub ranking stays.
  const DenseQuery dense{{0.0f, 0.3f, 0.0f}, vectors, 0.35f, false};
  const QueryResult r = query_with(m.graph, m.index, "zzqqx", 5, &dense);
  EXPECT_EQ(r.stage, Stage::Hub);
  EXPECT_TRUE(r.handoff);
  // Hub weight 0.05 with coverage 0: (0 * 0.5 + 0.5) * 0.05.
  EXPECT_EQ(r.confidence, 0.025);
  EXPECT_EQ(r.dense_similarity, static_cast<double>(0.3f));
  EXPECT_EQ(HitIds(r), (std::vector<std::string>{"F_parse_input", "F_render_page", "F_cache_store",
                                                 "F_send_mail"}));
  const std::string json = json::write(to_json(r));
  // The float 0.3f, widened to double, is written with all its digits.
  EXPECT_NE(json.find(R"("dense_similarity":0.30000001192092896)"), std::string::npos) << json;
}

TEST(QueryWithDense, ReciprocalRankFusionWithALexicalStage) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  // Dense ranking: send_mail (1), then the zeros by node index: parse_input,
  // render_page, cache_store. Lexical ranking: render_page, parse_input.
  const DenseQuery dense{{0.0f, 0.0f, 1.0f}, vectors, 0.35f, false};
  const QueryResult r = query_with(m.graph, m.index, "tokens", 5, &dense);
  EXPECT_EQ(r.stage, Stage::Exact);
  // Mirrors the per-rank term of fuse, computed the same way in float so the scores compare
  // exactly.
  const auto rrf = [](int rank) { return 1.0f / ((static_cast<float>(rank) + 60.0f) + 1.0f); };
  // render_page is lexical rank 0 and dense rank 2; parse_input is rank 1 on both sides.
  const float render = rrf(0) + rrf(2);
  const float parse = rrf(1) + rrf(1);
  const float send = rrf(0);
  const float cache = rrf(3);
  ASSERT_GT(render, parse);
  EXPECT_EQ(HitIds(r), (std::vector<std::string>{"F_render_page", "F_parse_input", "F_send_mail",
                                                 "F_cache_store"}));
  EXPECT_EQ(r.hits[1].score, static_cast<double>(parse / render));
  EXPECT_EQ(r.hits[2].score, static_cast<double>(send / render));
  EXPECT_EQ(r.hits[3].score, static_cast<double>(cache / render));
  EXPECT_EQ(r.dense_similarity, 1.0);
  EXPECT_FALSE(r.handoff);
  // Full coverage in the Exact stage gives (1 * 0.5 + 0.5) * 1 = 1.
  EXPECT_EQ(r.confidence, 1.0);
}

TEST(QueryWithDense, DenseHitLiftsLowCoverage) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  const DenseQuery hit{{0.0f, 1.0f, 0.0f}, vectors, 0.35f, false};
  // Only one of the three terms matches, so coverage is 1/3.
  const QueryResult r = query_with(m.graph, m.index, "tokens zzqqx yyppw", 5, &hit);
  EXPECT_EQ(r.stage, Stage::Exact);
  EXPECT_FALSE(r.handoff);
  // The dense hit's 0.5 credit beats 1/3: (0.5 * 0.5 + 0.5) * 1.
  EXPECT_DOUBLE_EQ(r.confidence, 0.75);
  const DenseQuery miss{{0.0f, 0.1f, 0.0f}, vectors, 0.35f, false};
  // Similarity 0.1 misses the minimum, so coverage under 0.5 hands off.
  const QueryResult r2 = query_with(m.graph, m.index, "tokens zzqqx yyppw", 5, &miss);
  EXPECT_TRUE(r2.handoff);
  EXPECT_DOUBLE_EQ(r2.confidence, 1.0 / 3.0 * 0.5 + 0.5);
}

TEST(QueryWithDense, NoSimilarityOfZeroOrBelowIsADenseHit) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  struct Case {
    std::string name;
    std::string query;
    std::vector<float> vector;
    float minimum;
    Stage stage;
    bool handoff;
    double confidence;
  };
  // Even a minimum of 0 or -1 yields no dense hit while the best similarity is 0 or below; the
  // small positive row gives Dense with 0.25 * 0.5 = 0.125.
  const Case cases[] = {
      {"negative best, minimum 0", "zzqqx", {-1.0f, -1.0f, -1.0f}, 0.0f, Stage::Hub, true, 0.025},
      {"negative best, minimum -1", "zzqqx", {-1.0f, -1.0f, -1.0f}, -1.0f, Stage::Hub, true, 0.025},
      {"best of exactly 0, minimum -1",
       "zzqqx",
       {-1.0f, 0.0f, -1.0f},
       -1.0f,
       Stage::Hub,
       true,
       0.025},
      {"small positive best, minimum -1",
       "zzqqx",
       {0.0f, 0.0f, 0.25f},
       -1.0f,
       Stage::Dense,
       false,
       0.125},
      {"lexical stage, negative best: coverage alone",
       "tokens zzqqx yyppw",
       {-1.0f, -1.0f, -1.0f},
       -1.0f,
       Stage::Exact,
       true,
       1.0 / 3.0 * 0.5 + 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseQuery dense{c.vector, vectors, c.minimum, false};
    const QueryResult r = query_with(m.graph, m.index, c.query, 5, &dense);
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.matched, c.stage != Stage::Hub);
    EXPECT_EQ(r.handoff, c.handoff);
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence);
    EXPECT_GE(r.confidence, 0.0);
    EXPECT_LE(r.confidence, 1.0);
    ASSERT_TRUE(r.dense_similarity.has_value());
    // Hub hits score 0 and fused scores are positive, so no normalised score falls below -1.
    for (const Hit& h : r.hits) EXPECT_GE(h.score, -1.0) << h.id;
  }
}

TEST(QueryWithDense, FuzzyRequiresDense) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  struct Case {
    std::string name;
    std::vector<float> vector;
    std::vector<DenseVector> vectors;
    bool requires_dense;
    bool handoff;
  };
  // The fused top is render_page in every row.
  const Case cases[] = {
      {"top hit below the minimum", {0.0f, 0.3f, 0.0f}, vectors, true, true},
      {"flag off", {0.0f, 0.3f, 0.0f}, vectors, false, false},
      {"top hit close enough", {0.0f, 0.9f, 0.0f}, vectors, true, false},
      {"top hit has no embedding", {0.0f, 0.0f, 0.3f}, {vectors[2]}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseQuery dense{c.vector, c.vectors, 0.35f, c.requires_dense};
    // "tokenz" is not a vocabulary word, so the fuzzy stage answers.
    const QueryResult r = query_with(m.graph, m.index, "tokenz", 5, &dense);
    EXPECT_EQ(r.stage, Stage::Fuzzy);
    EXPECT_EQ(r.hits.front().id, "F_render_page");
    EXPECT_EQ(r.handoff, c.handoff);
  }
}

TEST(QueryWithDense, OddVectors) {
  const Memory m = Fixture();
  const NodeIndex send = NodeOf(m, "F_send_mail");
  struct Case {
    std::string name;
    std::vector<float> query;
    std::vector<DenseVector> vectors;
    Stage stage;
    std::optional<double> similarity;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"no vectors: lexical only, no similarity key", {1.0f}, {}, Stage::Hub, std::nullopt},
      {"shorter query vector", {0.5f}, {{send, {1.0f, 1.0f}}}, Stage::Dense, 0.5},
      {"longer query vector", {0.5f, 7.0f}, {{send, {1.0f}}}, Stage::Dense, 0.5},
      {"empty query vector", {}, {{send, {1.0f}}}, Stage::Hub, -0.0},
      {"NaN is no dense hit", {nan}, {{send, {1.0f}}}, Stage::Hub, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseQuery dense{c.query, c.vectors, 0.35f, false};
    const QueryResult r = query_with(m.graph, m.index, "zzqqx", 5, &dense);
    EXPECT_EQ(r.stage, c.stage);
    // NaN never equals itself, so that row is checked by isnan and by its JSON null instead of by
    // equality.
    if (c.name.starts_with("NaN")) {
      ASSERT_TRUE(r.dense_similarity.has_value());
      EXPECT_TRUE(std::isnan(*r.dense_similarity));
      EXPECT_NE(json::write(to_json(r)).find(R"("dense_similarity":null)"), std::string::npos);
    } else {
      EXPECT_EQ(r.dense_similarity, c.similarity);
    }
  }
}

TEST(QueryWithDense, FusionKeepsFiftyPerSide) {
  // 60 function nodes all matching "common"; the dense side favours the
  // highest indices. The fused list holds exactly the union of both tops.
  std::vector<Atf> atfs;
  for (int i = 0; i < 60; ++i) atfs.push_back(MakeAtf("n" + std::to_string(100 + i), "common"));
  const Memory m = MemoryOf(atfs);
  std::vector<DenseVector> vectors;
  for (int i = 0; i < 60; ++i) {
    vectors.push_back(
        {NodeOf(m, "F_n" + std::to_string(100 + i)), {static_cast<float>(i) / 60.0f}});
  }
  const DenseQuery dense{{1.0f}, vectors, 0.35f, false};
  const QueryResult r = query_with(m.graph, m.index, "common", kMax, &dense);
  // Lexical top 50: n100..n149 (equal scores, id order); dense top 50:
  // n159 down to n110. Union: all 60.
  EXPECT_EQ(r.hits.size(), 60u);
  const QueryResult lexical = query_with(m.graph, m.index, "common", kMax);
  EXPECT_EQ(lexical.hits.size(), 60u);
  // n110..n149 are on both sides; n100 is lexical rank 0 only, n159 dense
  // rank 0 only.
  EXPECT_EQ(r.hits.front().id, "F_n110");
}

}  // namespace
}  // namespace kelavant
