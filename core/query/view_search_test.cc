/*
 * Tests the lumenweave view search. query::lumenweave_search runs on a hand-written two-block view
 * and on the Fixture's own view, and the detail functions run through lw_has_match and lw_deepest.
 * The tables check which fields are searched (names, ids, node actions) and which are not (data
 * connections, topology levels, access lists). They also check how invalid input text is handled
 * and how nested blocks are pruned.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/memory_testing.h"
#include "core/query.h"
#include "core/query_testing.h"

namespace kelavant {
namespace {

using testing_support::Fixture;
using testing_support::lw_deepest;
using testing_support::lw_has_match;

// Stops the test through KV_CHECK when the text is not valid JSON, so the callers only ever get a
// parsed value.
json::Value Parse(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return *v;
}

// Two top-level blocks, both with empty sub_blocks. Only the first has a node with the action
// "Read Input" and data_connections naming D_cache.
constexpr std::string_view kView =
    R"([{"name":"C - parse_input","depth":0,"topology_level":"Component",)"
    R"("block_type":"topology_memory","nodes":[{"id":"F_parse_input","topology_level":"Function",)"
    R"("action":"Read Input","data_connections":["D_cache"],"access":["A_cli"],"events":[]}],)"
    R"("sub_blocks":[]},)"
    R"({"name":"C - Data_1","depth":0,"topology_level":"Component","block_type":"topology_memory",)"
    R"("nodes":[{"id":"D_cache","action":"cache","topology_level":"Data"}],"sub_blocks":[]}])";

TEST(LumenweaveSearch, OnAView) {
  struct Case {
    std::string name;
    std::string text;
    std::string q;
    std::vector<std::string> names;
  };
  // "D_cache" finds only the second block, through its node id, and not the first through its
  // data_connections. The empty query matches every block because each has a string name. Non-JSON
  // text, a lone object and empty text all give [].
  const Case cases[] = {
      {"empty query returns every block",
       std::string(kView),
       "",
       {"C - parse_input", "C - Data_1"}},
      {"case-insensitive on both sides", std::string(kView), "Parse", {"C - parse_input"}},
      {"a node's action", std::string(kView), "read input", {"C - parse_input"}},
      {"data connections are not searched", std::string(kView), "D_cache", {"C - Data_1"}},
      {"topology levels are not searched", std::string(kView), "component", {}},
      {"access lists are not searched", std::string(kView), "a_cli", {}},
      {"not JSON", "not json", "", {}},
      {"an object", R"({"name":"x"})", "", {}},
      {"empty text", "", "", {}},
      {"non-object elements are skipped", R"([1,"x",null,{"name":"x"}])", "x", {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value r = query::lumenweave_search(c.text, c.q);
    ASSERT_TRUE(r.is_array());
    std::vector<std::string> names;
    for (const json::Value& b : r.as_array()) {
      names.push_back(b.find("name")->as_string());
      // No block here has matching children, so each is kept for its own match and carries an
      // empty sub_blocks.
      EXPECT_EQ(json::write(*b.find("sub_blocks")), "[]");
    }
    EXPECT_EQ(names, c.names);
  }
  // A block found through one node keeps all its nodes, unchanged.
  const json::Value r = query::lumenweave_search(kView, "READ");
  // "READ" matches through a node's action after lower-casing, and comparing the written text also
  // checks that the key order is unchanged.
  EXPECT_EQ(json::write(r.as_array()[0]), json::write(Parse(kView).as_array()[0]));
}

TEST(LumenweaveSearch, NestedBlocksArePrunedToTheDeepestMatches) {
  const json::Value outer = Parse(
      R"({"name":"outer","extra":1,"sub_blocks":[)"
      R"({"name":"keep me","sub_blocks":[{"name":"deep Keep","sub_blocks":[]},{"name":"no"}]},)"
      R"({"name":"drop","nodes":[{"id":"x"}]},)"
      R"({"name":"child","nodes":[{"id":"F_keep"}]}],"tail":true})");
  // Trace: outer matches nothing itself. It keeps "keep me", whose child "deep Keep" matches while
  // "no" is dropped, and it keeps "child" through its node id F_keep; "drop" falls away. "extra"
  // and "tail" stay in place, and "child", which had no sub_blocks key, gets one appended last.
  const std::optional<json::Value> d = lw_deepest(outer, "KEEP");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(json::write(*d),
            R"({"name":"outer","extra":1,"sub_blocks":[)"
            R"({"name":"keep me","sub_blocks":[{"name":"deep Keep","sub_blocks":[]}]},)"
            R"({"name":"child","nodes":[{"id":"F_keep"}],"sub_blocks":[]}],"tail":true})");

  // Children all fail, the block matches on its own name: empty sub_blocks.
  const json::Value own = Parse(R"({"name":"match","sub_blocks":[{"name":"x"}]})");
  EXPECT_EQ(json::write(*lw_deepest(own, "match")), R"({"name":"match","sub_blocks":[]})");
  // A block's own action makes lw_has_match true but is no match on its level.
  const json::Value action = Parse(R"({"action":"match","sub_blocks":[{"name":"x"}]})");
  EXPECT_TRUE(lw_has_match(action, "match"));
  // The child "x" does not match, and the block's own action does not count, so nothing is left.
  EXPECT_FALSE(lw_deepest(action, "match").has_value());
  // Non-string fields and other keys are ignored.
  EXPECT_FALSE(lw_has_match(Parse(R"({"name":5,"id":["match"],"label":"match"})"), "match"));
  // A top-level array is not an object, so it fails even though it holds the query text.
  EXPECT_FALSE(lw_has_match(Parse(R"(["match"])"), "match"));
  // Lower-casing goes beyond ASCII: the upper-case accented id matches the lower-case query.
  EXPECT_TRUE(lw_has_match(Parse(R"({"id":"ÉCOLE"})"), "école"));
}

TEST(LumenweaveSearch, ThroughTheMemoryView) {
  const Memory m = Fixture();
  const std::string view = m.lumenweave_json();
  const json::Value all = query::lumenweave_search(view, "");
  // The empty query keeps every top-level block of the fixture view, while "smtp" narrows it to a
  // single block.
  EXPECT_EQ(all.as_array().size(), Parse(view).as_array().size());
  const json::Value r = query::lumenweave_search(view, "smtp");
  ASSERT_EQ(r.as_array().size(), 1u);
  EXPECT_EQ(r.as_array()[0].find("name")->as_string(), "C - send_mail");
}

}  // namespace
}  // namespace kelavant
