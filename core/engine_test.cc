/*
 * Tests the engine through its public calls: how a memory text is put into a state (by default, by
 * style, and which styles a state rejects), how passages are joined under a character and count
 * limit, how a config is read, and how commands dispatch. Dispatch runs the same rows through
 * call() on one engine and call_text() on another, and requires the text to be the compact form of
 * the value and errors to match word for word. Snapshot tests restore a generated record and read
 * it back, comparing "texts" as sorted members because the map's order is unspecified. Restore
 * tests run each argument text straight from the text (call_from_text) and the general way
 * (parse_args, then call_text) on two engines prepared alike, and require the same reply, snapshot
 * and stats.
 */
#include "core/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kelavant {
namespace {

// Parses a fixed test text into a value. Each text handed to it is expected to parse, and the
// parse result is given to KV_CHECK before the value is moved out.
json::Value J(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return *std::move(v);
}

// The rows trace the default placement. An object gets "memory" appended, or its existing "memory"
// replaced where it stands, and an empty text leaves the state as it is. A list of messages gets a
// system message "memory: m" put before its last element, so two user messages become user,
// system, user. An empty list or any scalar is wrapped as {"input": state, "memory": m}.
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

// The last field of GroundStyle is `first`, as the next test reads it: true puts the key before
// the state's members, false after them. Unlike the default, ctx_last moves an existing "ctx" to
// the end with the new text. An empty list still takes the key "memory" whatever the style, and a
// non-empty list still gets the system message before its last element.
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
  // With an empty memory text the state comes back unchanged, even under a style whose key goes
  // first.
  EXPECT_EQ(json::write(engine::ground_state_styled(J("5"), "", k_first)), "5");
}

// The key "input" holds a state that is not an object or an array, so a
// style cannot put the memory text there too; objects and arrays keep their
// rules.
TEST(GroundState, InputKeyNeedsAnObjectOrArrayState) {
  const GroundStyle input_last{false, 0, "input", false};
  const GroundStyle input_first{false, 0, "input", true};
  for (const char* state : {R"("s")", "5", "true", "null"}) {
    for (const GroundStyle& style : {input_last, input_first}) {
      SCOPED_TRACE(std::string(state) + (style.first ? " first" : " last"));
      Status st = engine::check_grounding(J(state), style);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(),
                "invalid input: grounding key \"input\" cannot be used for a state that is not "
                "an object or an array: the state itself goes under it");
    }
  }
  // Objects take "input" like any other key, and arrays keep the handling they have under every
  // style.
  struct Row {
    const char* state;
    GroundStyle style;
    const char* out;
  } rows[] = {
      {R"({"input":"old","a":1})", input_last, R"({"a":1,"input":"m"})"},
      {R"({"a":1})", input_first, R"({"input":"m","a":1})"},
      {R"([])", input_last, R"({"input":[],"memory":"m"})"},
      {R"([1,2])", input_first, R"([1,{"role":"system","content":"memory: m"},2])"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    EXPECT_TRUE(engine::check_grounding(J(r.state), r.style).ok());
    EXPECT_EQ(json::write(engine::ground_state_styled(J(r.state), "m", r.style)), r.out);
  }
  // The default style has no such limit: a scalar is wrapped under "input" with the memory beside
  // it.
  EXPECT_TRUE(engine::check_grounding(J("5"), GroundStyle::defaults()).ok());
}

TEST(JoinPassages, TakesTextsInOrderWithinTheLimits) {
  // Every hit gets the same id, so only the texts and their order matter to the join.
  auto hits = [](std::initializer_list<const char*> texts) {
    std::vector<Hit> out;
    for (const char* t : texts) {
      Hit hit;
      hit.id = "F";
      hit.text = t;
      out.push_back(std::move(hit));
    }
    return out;
  };
  // Texts are joined with a blank line ("\n\n", two characters), and the separator counts toward
  // max_chars: "ab" and "cd" take 2 + 2 + 2 = 6, so they fit under 6 and miss under 5. The first
  // non-empty text is always taken, even past the limit (max_chars 3, or 0). The first text that
  // does not fit ends the join, top 0 means no count limit, and empty texts neither appear nor
  // count toward top.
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
  // A text of blank characters only reads as the default config; the fields checked here are those
  // defaults.
  Result<std::unique_ptr<Vant>> blank = Vant::from_json(" \xc2\xa0\n");
  ASSERT_TRUE(blank.ok());
  const VantConfig& c = (*blank)->config();
  EXPECT_EQ(c.cluster_engine, ClusterEngine::Deterministic);
  EXPECT_TRUE(c.auto_density);
  EXPECT_EQ(c.dense_min_similarity, 0.35f);
  EXPECT_EQ(c.density.max_probes, 400u);
  EXPECT_FALSE(c.ruvo.has_value());

  // The array form gives fields by position: an object, then the cluster engine name, then
  // auto_density.
  Result<std::unique_ptr<Vant>> positional = Vant::from_json(R"([{}, "lumen_weave", false])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ((*positional)->config().cluster_engine, ClusterEngine::LumenWeave);
  EXPECT_FALSE((*positional)->config().auto_density);

  // An integer is accepted for a float field.
  Result<std::unique_ptr<Vant>> one = Vant::from_json(R"({"dense_min_similarity": 1})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->config().dense_min_similarity, 1.0f);
}

// The second doc lacks "text", so the batch fails. Stats then shows no record, so the first doc,
// though valid, was not ingested either: every doc is checked before any goes in.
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

// Every command through call() on one engine and call_text() on another, in
// the same order: the texts are the compact form of the values (the commands
// that change state, "query" and "snapshot" write theirs themselves), and a
// failing command fails with the first argument check its order reaches. The
// rows name every command of the engine's table (tests/test_engine_commands.py
// checks it), and any other name only with the unknown-method error.
TEST(Dispatch, TextIsTheReplyAndChecksKeepTheirOrder) {
  struct Row {
    const char* method;
    const char* args;
    const char* error;  // null: the command succeeds
  } rows[] = {
      {"ingest", R"({"text":"Alpha beta gamma. Beta delta.","format":"text"})", nullptr},
      {"ingest_batch", R"({"docs":[{"text":"Gamma epsilon.","source":"two"}]})", nullptr},
      {"ingest_batch", R"({"docs":{}})", "invalid input: 'docs' must be an array"},
      {"ingest", R"({"format":"text","text":5})",
       "invalid input: argument 'text' must be a string"},
      {"query", R"({"q":"beta","k":2})", nullptr},
      {"query", R"({"k":2})", "invalid input: missing argument 'q'"},
      {"query", R"({"q":1})", "invalid input: argument 'q' must be a string"},
      {"context", R"({"q":"gamma","max_chars":40})", nullptr},
      {"traverse", R"({"start":"beta","hops":1,"limit":3})", nullptr},
      {"traverse", R"({"q":"beta"})", "invalid input: missing argument 'start'"},
      {"lumenweave_search", R"({"q":"alpha"})", nullptr},
      {"stats", "null", nullptr},
      {"density", "{}", nullptr},
      {"ensure_density", "{}", nullptr},
      {"snapshot", "[]", nullptr},
      {"decide_defaults", "{}", nullptr},
      {"decide", R"({"questions":{}})", "invalid input: missing argument 'state'"},
      {"decide", R"({"state":1,"questions":{}})", "model not loaded: call load_ruvo first"},
      {"decide_batch", R"({"states":1})", "invalid input: 'states' must be an array"},
      {"decide_batch", R"({"states":[]})", "model not loaded: call load_ruvo first"},
      {"decide_with_memory", R"({"state":1,"questions":{},"style":"x"})",
       R"(invalid input: unknown grounding style "x" (passages | labelled | object))"},
      {"learn", R"({"states":[],"labels":1})", "invalid input: 'labels' must be an array"},
      {"embed", R"({"states":1})", "invalid input: 'states' must be an array"},
      {"embed", R"({"states":[]})", "model not loaded: call load_ruvo first"},
      {"predict", "{}", "model not loaded: call load_ruvo first"},
      {"forget", "{}", "model not loaded: call load_ruvo first"},
      {"embed_text", R"({"texts":["a"]})", "model error: no embedder loaded: call load_embedder"},
      {"load_ruvo", R"({"dir":1})", "invalid input: argument 'dir' must be a string"},
      {"load_embedder", "{}", "invalid input: missing argument 'dir'"},
      {"restore", R"({"snapshot":"x"})", "invalid input: snapshot must be a JSON object"},
      {"restore", R"({"snapshot":{"version":1}})", nullptr},
      {"clear", "{}", nullptr},
      {"Query", R"({"q":"beta"})", "invalid input: unknown method 'Query'"},
  };
  // Two engines fed the same rows in the same order keep the same state, so each row's value and
  // text can be compared across them.
  Result<std::unique_ptr<Vant>> by_value = Vant::from_json("");
  Result<std::unique_ptr<Vant>> by_text = Vant::from_json("");
  ASSERT_TRUE(by_value.ok() && by_text.ok());
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.args);
    Result<json::Value> value = (*by_value)->call(r.method, J(r.args));
    Result<std::string> text = (*by_text)->call_text(r.method, J(r.args));
    if (r.error == nullptr) {
      ASSERT_TRUE(value.ok()) << value.error().text();
      ASSERT_TRUE(text.ok()) << text.error().text();
      // The text reply must be exactly the compact writing of the value reply.
      EXPECT_EQ(*text, json::write(*value));
    } else {
      ASSERT_FALSE(value.ok());
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(value.error().text(), r.error);
      EXPECT_EQ(text.error().text(), r.error);
    }
  }
}

// A snapshot record of `n` records with texts, links and concept pairs whose
// strings need escapes and hold non-ASCII text.
json::Value MakeSnapshot(std::size_t n) {
  json::Array atfs;
  json::Array links;
  json::Object texts;
  json::Array concepts;
  // Which fields get escapes, and which ids get links and concepts, follow i modulo small numbers.
  // For n = 40, links come from r9, r18, r27 and r36 (each to the id before it), and concepts from
  // r0, r13, r26 and r39.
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
  // The record has no "version" key. Restore accepts it as it stands, and the written snapshot
  // puts version 1 first.
  return json::Object{{"atfs", std::move(atfs)},
                      {"links", std::move(links)},
                      {"texts", std::move(texts)},
                      {"concepts", std::move(concepts)}};
}

// The members of an object as a sorted list (a map's iteration order is
// unspecified).
std::vector<std::pair<std::string, std::string>> SortedMembers(const json::Value& object) {
  // Values are written back to text so that any value kind compares, and sorting makes the list
  // independent of the map's order.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : object.as_object()) out.emplace_back(k, json::write(v));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Snapshot, WrittenTextIsTheCompactFormOfTheRecord) {
  // Sizes below, at and above the pieces the writer cuts large parts into,
  // and one whose text map is walked while the other parts are written.
  for (std::size_t n : {0, 1, 1023, 1024, 1025, 5000, 9000}) {
    SCOPED_TRACE(n);
    Result<std::unique_ptr<Vant>> vant = Vant::from_json("");
    ASSERT_TRUE(vant.ok());
    // With pieces of 1024 items, 1025 makes two pieces (1024 + 1). 9000 texts pass the 8 × 1024 =
    // 8192 from which the text map is walked beside the other parts.
    const json::Value record = MakeSnapshot(n);
    ASSERT_TRUE((*vant)->call("restore", json::Object{{"snapshot", record}}).ok());
    Result<std::string> text = (*vant)->call_text("snapshot", json::Value());
    ASSERT_TRUE(text.ok());
    const json::Value read = J(*text);
    // Writing the parsed text again gives the same bytes, so the written text is already compact.
    EXPECT_EQ(json::write(read), *text);
    ASSERT_TRUE(read.is_object());
    ASSERT_EQ(read.as_object().size(), 5u);
    const char* keys[] = {"version", "atfs", "links", "texts", "concepts"};
    // Keys come in the fixed order version, atfs, links, texts, concepts.
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(read.as_object()[k].first, keys[k]);
    EXPECT_EQ(*read.find("version"), json::Value(1));
    EXPECT_EQ(*read.find("atfs"), *record.find("atfs"));
    EXPECT_EQ(*read.find("links"), *record.find("links"));
    EXPECT_EQ(*read.find("concepts"), *record.find("concepts"));
    // Texts follow the map's own order, so only their members are compared.
    EXPECT_EQ(SortedMembers(*read.find("texts")), SortedMembers(*record.find("texts")));
    Result<json::Value> value = (*vant)->call("snapshot", json::Value());
    ASSERT_TRUE(value.ok());
    // call() and call_text() must agree on the snapshot too.
    EXPECT_EQ(json::write(*value), *text);
  }
}

// The outcome of "restore" with `args` as the binding runs it (straight
// from the text when the engine can, else parsed first), or the general way
// only; then the memory it leaves.
std::string RestoreOutcome(Vant& vant, std::string_view args, bool from_text) {
  std::string out;
  std::optional<std::string> fast;
  // With from_text false the direct reader is skipped, which gives the general way only.
  if (from_text) fast = vant.call_from_text("restore", args);
  if (fast) {
    out = "ok " + *fast;
  } else {
    Result<json::Value> parsed = engine::parse_args(args);
    if (!parsed.ok()) {
      // Arguments that do not parse are reported with the error's message rather than its full
      // text, and the memory is left for the snapshot below to show.
      out = "arguments " + parsed.error().message();
    } else {
      Result<std::string> reply = vant.call_text("restore", *parsed);
      out = reply.ok() ? "ok " + *reply : "error " + reply.error().text();
    }
  }
  // Reply, snapshot and stats go into one string, so one comparison covers all three; value()
  // expects snapshot and stats to succeed.
  return out + "\n" + vant.call_text("snapshot", json::Value()).value() + "\n" +
         vant.call_text("stats", json::Value()).value();
}

void ExpectSameRestore(std::string_view args) {
  SCOPED_TRACE(std::string(args.substr(0, 200)));
  // Both engines first hold one old record, so a restore that fails must leave it alike in both,
  // and one that succeeds must replace it.
  const std::string before = R"({"snapshot":{"atfs":[{"id":"old","action":"","input":"",)"
                             R"("logic":"","data_connections":["d"],"access":"","events":""}]}})";
  Result<std::unique_ptr<Vant>> a = Vant::from_json("");
  Result<std::unique_ptr<Vant>> b = Vant::from_json("");
  ASSERT_TRUE(a.ok() && b.ok());
  RestoreOutcome(**a, before, false);
  RestoreOutcome(**b, before, false);
  // Snapshots are compared as exact text, which counts on both ways filling the text map in the
  // same way: the direct reader reserves and inserts as read_texts does.
  EXPECT_EQ(RestoreOutcome(**a, args, true), RestoreOutcome(**b, args, false));
}

TEST(Restore, FromTheTextAsTheGeneralWay) {
  const std::string record = json::write(MakeSnapshot(40));
  const std::string canonical = R"({"snapshot":)" + record + "}";
  const std::string atf =
      R"({"id":"x","action":"a","input":"","logic":"","data_connections":[],"access":"","events":""})";
  // Among these are cases the direct reader must accept: the writer's layout, extra white space,
  // and keys in another order with version 1. Each case it declines is handed on, and the general
  // way must give the same outcome. Those cover other versions, a nested version value, repeated
  // or unknown keys, a repeated text id, escapes and raw bytes in strings, wrong kinds, records
  // with keys out of order, missing or extra, and trailing commas or text. They also cover bytes
  // before the text, empty input, and version nesting of 124, 125 and 130 brackets.
  const std::string cases[] = {
      canonical,
      " {\n \"snapshot\" :\t" + record + " }\r\n",
      R"({"snapshot":{}})",
      R"({"snapshot":{"concepts":[["x","t"]],"atfs":[)" + atf + R"(],"version":1}})",
      R"({"snapshot":{"concepts":[["x","t"]],"atfs":[)" + atf + R"(],"version":7}})",
      R"({"snapshot":{"version":{"deep":[[[1]]]},"links":[]}})",
      R"({"snapshot":{"atfs":[)" + atf + R"(],"atfs":[]}})",
      R"({"snapshot":{"atfs":[)" + atf + R"(],"extra":1}})",
      R"({"snapshot":{"texts":{"x":"one","x":"two","y":"three"}}})",
      R"({"snapshot":{"texts":{"x":"\u00e9\ud83d\ude00\n"}}})",
      R"({"snapshot":{"texts":{"x":"\ud83d"}}})",
      R"({"snapshot":{"texts":[]}})",
      R"({"snapshot":{"atfs":{}}})",
      R"({"snapshot":{"atfs":null}})",
      R"({"snapshot":{"links":[["a","b","c"]]}})",
      R"({"snapshot":{"links":[["a",1]]}})",
      R"({"snapshot":{"atfs":[["x","a","","",[],"",""]]}})",
      R"({"snapshot":{"atfs":[{"action":"a","id":"x","input":"","logic":"","data_connections":[],"access":"","events":""}]}})",
      R"({"snapshot":{"atfs":[{"id":"x","action":"a","input":"","logic":"","data_connections":[],"access":"","events":"","more":0}]}})",
      R"({"snapshot":{"atfs":[{"id":"x","action":"a"}]}})",
      R"({"snapshot":{"atfs":[)" + atf + "," + atf + "]}}",
      R"({"snapshot":{"atfs":[)" + atf + ",]}}",
      R"({"snapshot":5})",
      R"({"snapshot":[1,2]})",
      R"({"snapshot":{},"other":1})",
      R"({"other":1,"snapshot":{}})",
      R"({"snapshot":{},"snapshot":{"concepts":[["a","b"]]}})",
      R"({"snapshot":{}} x)",
      R"({})",
      "",
      "  ",
      "\xEF\xBB\xBF" + canonical,
      R"({"snapshot":{"texts":{"x":"bad )"
      "\xC3\x28"
      R"("}}})",
      "{\"snapshot\":{\"texts\":{\"x\":\"tab\tinside\"}}}",
      "{\"snapshot\":{\"version\":" + std::string(130, '[') + std::string(130, ']') + "}}",
      "{\"snapshot\":{\"version\":" + std::string(124, '[') + std::string(124, ']') + "}}",
      "{\"snapshot\":{\"version\":" + std::string(125, '[') + std::string(125, ']') + "}}",
  };
  for (const std::string& args : cases) ExpectSameRestore(args);
  // The writer's layout, white space aside, is read straight from the text.
  Result<std::unique_ptr<Vant>> vant = Vant::from_json("");
  ASSERT_TRUE(vant.ok());
  // These three are in the writer's layout, up to white space and key order, so the direct reader
  // takes them.
  EXPECT_TRUE((*vant)->call_from_text("restore", cases[0]).has_value());
  EXPECT_TRUE((*vant)->call_from_text("restore", cases[1]).has_value());
  EXPECT_TRUE((*vant)->call_from_text("restore", cases[3]).has_value());
  // No other method is read straight from the text.
  EXPECT_FALSE((*vant)->call_from_text("stats", cases[0]).has_value());
  // Prefixes of a small snapshot, and random bytes changed in it.
  const std::string small = R"({"snapshot":)" + json::write(MakeSnapshot(3)) + "}";
  // Every seventh prefix of a small snapshot, starting from the empty one, cuts the text at many
  // different places.
  for (std::size_t n = 0; n < small.size(); n += 7) ExpectSameRestore(small.substr(0, n));
  // A fixed seed keeps the rounds the same on every run.
  std::mt19937 rng(11);
  // The length 14 takes in the literal's closing zero byte, one past the 13 characters written, so
  // a zero byte is among the replacements.
  const std::string bytes("{}[]\",:\\ ax0\xC3", 14);
  for (int round = 0; round < 150; ++round) {
    std::string changed = small;
    // One byte per round is replaced at a random place.
    changed[rng() % changed.size()] = bytes[rng() % bytes.size()];
    ExpectSameRestore(changed);
  }
}

TEST(Restore, EqualGainsInTheCommunitiesGoToTheFirstCandidate) {
  // E_e1 gains exactly as much by joining eps's block as by joining zeta's,
  // though the two gains round apart: it joins eps's, the first candidate.
  Result<std::unique_ptr<Vant>> vant = Vant::from_json("");
  ASSERT_TRUE(vant.ok());
  const std::string snapshot = R"({"snapshot":{"atfs":[
    {"id":"eps","action":"Load","input":"","logic":"lg",
     "data_connections":["d4","d4","cache","cache","d3"],"access":"a1, ","events":"e1,e1"},
    {"id":"alpha","action":"run job","input":"x in","logic":"","data_connections":["users"],
     "access":"","events":"e2,e2"},
    {"id":"zeta","action":"run job","input":"","logic":"","data_connections":[],"access":"",
     "events":"e2,e1"}],
    "links":[["ghost","nope"],["eps","nope"],["ghost","nope"]],"texts":{},
    "concepts":[["zeta","k2"],["eps","k2"]]}})";
  // The restore succeeds even though links name ids that have no record ("ghost", "nope") and one
  // pair repeats.
  ASSERT_TRUE((*vant)->call("restore", J(snapshot)).ok());
  Result<json::Value> reply = (*vant)->call("query", J(R"({"q":"e1","k":3})"));
  ASSERT_TRUE(reply.ok());
  // The entries that eps repeats (d4, cache, e1) each appear once in its block.
  EXPECT_EQ(json::write(*reply->find("blocks")),
            R"([{"name":"C - eps","members":["F_eps","D_d4","D_cache","D_d3","E_e1","A_a1"],)"
            R"("size":6},{"name":"C - zeta","members":["F_zeta","K_k2"],"size":2}])");
}

}  // namespace
}  // namespace kelavant
