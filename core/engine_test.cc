#include "core/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// A snapshot record of `n` records with texts, links and concept pairs whose
// strings need escapes and hold non-ASCII text.
json::Value MakeSnapshot(std::size_t n) {
  json::Array atfs;
  json::Array links;
  json::Object texts;
  json::Array concepts;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "r" + std::to_string(i);
    Atf atf;
    atf.id = id;
    atf.action = i % 3 == 0 ? "Passage" : "say \"hi\"\n";
    atf.input = i % 5 == 0 ? "tab\there" : "";
    atf.logic = i % 7 == 0 ? "back\\slash \x01 \xce\xa3" : "";
    atf.data_connections = {"D" + std::to_string(i % 11), "Caf\xc3\xa9"};
    atf.access = i % 2 == 0 ? "net, disk" : "";
    atfs.push_back(to_json(atf));
    texts.push_back(id, "text of " + id + (i % 4 == 0 ? " \"quoted\"\r\n" : ""));
    if (i > 0 && i % 9 == 0) links.push_back(json::Array{id, "r" + std::to_string(i - 1)});
    if (i % 13 == 0) concepts.push_back(json::Array{id, "term" + std::to_string(i)});
  }
  return json::Object{{"atfs", std::move(atfs)},
                      {"links", std::move(links)},
                      {"texts", std::move(texts)},
                      {"concepts", std::move(concepts)}};
}

// The members of an object as a sorted list (a map's iteration order is
// unspecified).
std::vector<std::pair<std::string, std::string>> SortedMembers(const json::Value& object) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : object.as_object()) out.emplace_back(k, json::write(v));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Snapshot, WrittenTextIsTheCompactFormOfTheRecord) {
  // Sizes below, at and above the pieces the writer cuts large parts into.
  for (std::size_t n : {0, 1, 1023, 1024, 1025, 5000}) {
    SCOPED_TRACE(n);
    Result<std::unique_ptr<Vant>> vant = Vant::from_json("");
    ASSERT_TRUE(vant.ok());
    const json::Value record = MakeSnapshot(n);
    ASSERT_TRUE((*vant)->call("restore", json::Object{{"snapshot", record}}).ok());
    Result<std::string> text = (*vant)->call_text("snapshot", json::Value());
    ASSERT_TRUE(text.ok());
    const json::Value read = J(*text);
    EXPECT_EQ(json::write(read), *text);
    ASSERT_TRUE(read.is_object());
    ASSERT_EQ(read.as_object().size(), 5u);
    const char* keys[] = {"version", "atfs", "links", "texts", "concepts"};
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(read.as_object()[k].first, keys[k]);
    EXPECT_EQ(*read.find("version"), json::Value(1));
    EXPECT_EQ(*read.find("atfs"), *record.find("atfs"));
    EXPECT_EQ(*read.find("links"), *record.find("links"));
    EXPECT_EQ(*read.find("concepts"), *record.find("concepts"));
    EXPECT_EQ(SortedMembers(*read.find("texts")), SortedMembers(*record.find("texts")));
    Result<json::Value> value = (*vant)->call("snapshot", json::Value());
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(json::write(*value), *text);
  }
}

}  // namespace
}  // namespace kelavant
