#include "core/engine.h"

#include <gtest/gtest.h>

#include <string>

namespace kelavant {
namespace {

json::Value J(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return *std::move(v);
}

TEST(GroundState, DefaultStyle) {
  struct Row {
    const char* state;
    const char* text;
    const char* out;
  } rows[] = {
      {R"({"q":1})", "", R"({"q":1})"},
      {R"({"q":1})", "m", R"({"q":1,"memory":"m"})"},
      {R"({"memory":"old","q":1})", "m", R"({"memory":"m","q":1})"},
      {R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])", "m",
       R"([{"role":"user","content":"a"},{"role":"system","content":"memory: m"},)"
       R"({"role":"user","content":"b"}])"},
      {R"([])", "m", R"({"input":[],"memory":"m"})"},
      {"5", "m", R"({"input":5,"memory":"m"})"},
      {R"("s")", "m", R"({"input":"s","memory":"m"})"},
      {"null", "m", R"({"input":null,"memory":"m"})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    EXPECT_EQ(json::write(engine::ground_state(J(r.state), r.text)), r.out);
  }
}

TEST(GroundState, Styled) {
  const GroundStyle ctx_last{false, 0, "ctx", false};
  const GroundStyle k_first{false, 0, "k", true};
  struct Row {
    const char* state;
    GroundStyle style;
    const char* out;
  } rows[] = {
      {R"({"question":"x"})", GroundStyle::passages(), R"({"passage":"m","question":"x"})"},
      {R"({"ctx":"old","a":1})", ctx_last, R"({"a":1,"ctx":"m"})"},
      {"5", k_first, R"({"k":"m","input":5})"},
      {"5", ctx_last, R"({"input":5,"ctx":"m"})"},
      {R"([])", k_first, R"({"input":[],"memory":"m"})"},
      {R"([1,2])", k_first, R"([1,{"role":"system","content":"memory: m"},2])"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    EXPECT_EQ(json::write(engine::ground_state_styled(J(r.state), "m", r.style)), r.out);
  }
  EXPECT_EQ(json::write(engine::ground_state_styled(J("5"), "", k_first)), "5");
}

TEST(JoinPassages, TakesTextsInOrderWithinTheLimits) {
  auto hits = [](std::initializer_list<const char*> texts) {
    std::vector<Hit> out;
    for (const char* t : texts) out.push_back(Hit{.id = "F", .text = t});
    return out;
  };
  struct Row {
    const char* name;
    std::vector<Hit> hits;
    std::uint64_t max_chars;
    std::uint64_t top;
    const char* out;
  } rows[] = {
      {"top three of four", hits({"t1", "t2", "t3", "t4"}), 1200, 3, "t1\n\nt2\n\nt3"},
      {"no limit", hits({"t1", "t2", "t3", "t4"}), 1200, 0, "t1\n\nt2\n\nt3\n\nt4"},
      {"first text is too long", hits({"longer", "t2"}), 3, 0, "longer"},
      {"second fits exactly", hits({"ab", "cd"}), 6, 0, "ab\n\ncd"},
      {"second misses by one", hits({"ab", "cd"}), 5, 0, "ab"},
      {"the first misfit ends it", hits({"ab", "longer", "c"}), 7, 0, "ab"},
      {"empty texts do not count", hits({"", "t1", "", "t2", "t3"}), 1200, 2, "t1\n\nt2"},
      {"nothing", hits({"", ""}), 1200, 3, ""},
      {"max_chars zero", hits({"t1", "t2"}), 0, 0, "t1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(engine::join_passages(r.hits, r.max_chars, r.top), r.out);
  }
}

TEST(VantConfigReading, DefaultsAndForms) {
  Result<std::unique_ptr<Vant>> blank = Vant::from_json(" \xc2\xa0\n");
  ASSERT_TRUE(blank.ok());
  const VantConfig& c = (*blank)->config();
  EXPECT_EQ(c.cluster_engine, ClusterEngine::Deterministic);
  EXPECT_TRUE(c.auto_density);
  EXPECT_EQ(c.dense_min_similarity, 0.35f);
  EXPECT_EQ(c.density.max_probes, 400u);
  EXPECT_FALSE(c.ruvo.has_value());

  Result<std::unique_ptr<Vant>> positional = Vant::from_json(R"([{}, "lumen_weave", false])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ((*positional)->config().cluster_engine, ClusterEngine::LumenWeave);
  EXPECT_FALSE((*positional)->config().auto_density);

  Result<std::unique_ptr<Vant>> one = Vant::from_json(R"({"dense_min_similarity": 1})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->config().dense_min_similarity, 1.0f);
}

TEST(Dispatch, ArgumentsAreCheckedBeforeAnythingChanges) {
  Result<std::unique_ptr<Vant>> v = Vant::from_json("");
  ASSERT_TRUE(v.ok());
  Vant& vant = **v;
  Result<json::Value> r = vant.call(
      "ingest_batch", J(R"({"docs":[{"format":"text","text":"alpha beta"},{"format":"text"}]})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid input: missing argument 'text'");
  Result<json::Value> stats = vant.call("stats", J("null"));
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->find("atfs")->as_u64(), 0u);
}

}  // namespace
}  // namespace kelavant
