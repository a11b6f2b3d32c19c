/*
 * Tests run_louvain_inline and split_list against the rules of the view rather than one fixed
 * output, since block order and tied groupings vary between calls. parse_view parses a result and
 * checks that it is compact, expected_node rebuilds each node object from the records, and
 * check_view combines them to verify keys, constants, names, member order and that the blocks
 * partition the edge ids. The fixed-text cases pin down spellings and escapes where only one block
 * exists, while the repeated-run tests collect orders or groupings over many calls to show what
 * varies.
 */
#include "core/lumenweave/cluster.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/lumenweave/parser_testing.h"

namespace kelavant::lumenweave {
namespace {

// Returns an empty array when parsing fails or the value is not an array, so the caller sees zero
// blocks and its later checks report the mismatch.
json::Array parse_view(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v.ok() || !v->is_array()) return {};
  // Compact: writing the parsed value back gives the same text.
  EXPECT_EQ(json::write(*v), text);
  return v->as_array();
}

json::Array strings(std::vector<std::string> items) {
  json::Array a;
  for (auto& s : items) a.emplace_back(std::move(s));
  return a;
}

// The node object a member id must get, from the rules of the view alone.
json::Value expected_node(const std::string& id, std::span<const Atf> atfs) {
  // Searches the records from the back, so when two records share an id the last one decides the
  // node object; for example records x with "act a" then x with "act b" give F_x the action "act
  // b".
  for (auto it = atfs.rbegin(); it != atfs.rend(); ++it) {
    // Only an "F_" id with a matching record gets the function form; its data connections are
    // prefixed as they stand, untrimmed and with empty names kept, while access and events go
    // through split_list.
    if (id != "F_" + it->id) continue;
    std::vector<std::string> data;
    for (const auto& d : it->data_connections) data.push_back("D_" + d);
    std::vector<std::string> access;
    for (auto p : split_list(it->access)) access.push_back("A_" + std::string(p));
    std::vector<std::string> events;
    for (auto p : split_list(it->events)) events.push_back("E_" + std::string(p));
    return json::Object{{"id", id},
                        {"topology_level", "Function"},
                        {"action", it->action},
                        {"data_connections", strings(data)},
                        {"access", strings(access)},
                        {"events", strings(events)}};
  }
  // Without a record, the two-byte prefix picks the level and the rest of the id is the action;
  // ids shorter than two bytes, other prefixes such as "K_" or "X3", and "F_" ids without a record
  // get "Unknown" with the whole id as action.
  const std::string prefix = id.substr(0, 2);
  const std::map<std::string, std::string> levels = {
      {"D_", "Data"}, {"A_", "Access"}, {"E_", "Event"}};
  auto level = id.size() >= 2 ? levels.find(prefix) : levels.end();
  if (level == levels.end()) {
    return json::Object{{"id", id}, {"action", id}, {"topology_level", "Unknown"}};
  }
  return json::Object{{"id", id}, {"action", id.substr(2)}, {"topology_level", level->second}};
}

// Checks everything the view fixes whatever its block order and tie-breaks:
// the block keys and constants, names from members and position, node
// objects, member order along first appearance in the edges, and that the
// blocks partition the edge ids. Returns the blocks' member lists.
std::vector<std::vector<std::string>> check_view(const std::string& text,
                                                 std::span<const Edge> edges,
                                                 std::span<const Atf> atfs) {
  // Numbers each id by its first appearance, reading the first then the second id of every edge;
  // try_emplace keeps the earliest number and receives the map size from before the insertion, so
  // edges {F_x,D_d},{F_y,D_d} give F_x 0, D_d 1, F_y 2.
  std::map<std::string, std::size_t> first_seen;
  for (const Edge& e : edges) {
    first_seen.try_emplace(e.first, first_seen.size());
    first_seen.try_emplace(e.second, first_seen.size());
  }
  std::vector<std::vector<std::string>> blocks;
  // Collects ids across all blocks, so an id placed in two blocks fails the insert.
  std::set<std::string> seen;
  const json::Array view = parse_view(text);
  for (std::size_t n = 0; n < view.size(); ++n) {
    SCOPED_TRACE("block " + std::to_string(n));
    const json::Value& block = view[n];
    EXPECT_TRUE(block.is_object());
    if (!block.is_object()) continue;
    const json::Object& obj = block.as_object();
    EXPECT_EQ(obj.size(), 6u);
    const char* keys[] = {"name", "depth", "topology_level", "block_type", "nodes", "sub_blocks"};
    // Keys are compared by position, which requires the object to keep the order in which the keys
    // were written.
    for (std::size_t i = 0; i < 6 && i < obj.size(); ++i) EXPECT_EQ(obj[i].first, keys[i]);
    EXPECT_EQ(*obj.find("depth"), json::Value(0));
    EXPECT_EQ(*obj.find("topology_level"), json::Value("Component"));
    EXPECT_EQ(*obj.find("block_type"), json::Value("topology_memory"));
    EXPECT_EQ(*obj.find("sub_blocks"), json::Value(json::Array{}));

    std::vector<std::string> members;
    std::vector<std::string> functions;
    for (const json::Value& node : obj.find("nodes")->as_array()) {
      const std::string& id = node.find("id")->as_string();
      EXPECT_EQ(node, expected_node(id, atfs)) << id;
      EXPECT_TRUE(first_seen.count(id)) << id << " is in no edge";
      EXPECT_TRUE(seen.insert(id).second) << id << " is in two blocks";
      // Within a block the members must rise strictly in first-appearance order.
      if (!members.empty()) {
        EXPECT_LT(first_seen[members.back()], first_seen[id]);
      }
      if (id.compare(0, 2, "F_") == 0) functions.push_back(id);
      members.push_back(id);
    }
    EXPECT_FALSE(members.empty());
    // The expected name uses the block's position n among all blocks, not a count of data or
    // community blocks only.
    std::string name = functions.size() == 1 ? "C - " + functions[0].substr(2)
                       : functions.empty()   ? "C - Data_" + std::to_string(n)
                                             : "C - Community_" + std::to_string(n);
    EXPECT_EQ(*obj.find("name"), json::Value(name));
    blocks.push_back(members);
  }
  // Every member was checked to be an edge id and unique, so equal sizes mean each edge id lies in
  // exactly one block.
  EXPECT_EQ(seen.size(), first_seen.size()) << "some edge id is in no block";
  return blocks;
}

TEST(ClusterTest, Views) {
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    std::vector<Atf> atfs;
    std::string view;  // the whole text, when only one block order exists
  };
  // Each case has a single block, so the whole text is fixed; the second case shows that records
  // alone, without edges, still give "[]".
  const Case cases[] = {
      {"no edges, no records", {}, {}, "[]"},
      {"no edges but records", {}, {MakeAtf("x", "do it", {"d"}, "a", "e")}, "[]"},
      {"one record with one data connection",
       {{"F_x", "D_d"}},
       {MakeAtf("x", "do it", {"d"}, "", "")},
       R"([{"name":"C - x","depth":0,"topology_level":"Component","block_type":"topology_memory",)"
       R"("nodes":[{"id":"F_x","topology_level":"Function","action":"do it",)"
       R"("data_connections":["D_d"],"access":[],"events":[]},)"
       R"({"id":"D_d","action":"d","topology_level":"Data"}],"sub_blocks":[]}])"},
      {"access pieces trimmed and empty ones dropped; data untrimmed",
       {{"F_x", "D_ d"}},
       {MakeAtf("x", "", {" d", ""}, " a, ,b,", "")},
       R"([{"name":"C - x","depth":0,"topology_level":"Component","block_type":"topology_memory",)"
       R"("nodes":[{"id":"F_x","topology_level":"Function","action":"",)"
       R"("data_connections":["D_ d","D_"],"access":["A_a","A_b"],"events":[]},)"
       R"({"id":"D_ d","action":" d","topology_level":"Data"}],"sub_blocks":[]}])"},
      {"concept member and an F_ id without a record",
       {{"F_ghost", "K_term"}},
       {},
       R"([{"name":"C - ghost","depth":0,"topology_level":"Component","block_type":"topology_memory",)"
       R"("nodes":[{"id":"F_ghost","action":"F_ghost","topology_level":"Unknown"},)"
       R"({"id":"K_term","action":"K_term","topology_level":"Unknown"}],"sub_blocks":[]}])"},
      {"no function member",
       {{"A_door", "E_open"}},
       {},
       R"([{"name":"C - Data_0","depth":0,"topology_level":"Component","block_type":"topology_memory",)"
       R"("nodes":[{"id":"A_door","action":"door","topology_level":"Access"},)"
       R"({"id":"E_open","action":"open","topology_level":"Event"}],"sub_blocks":[]}])"},
      {"two function members share a data node; members in first-seen order",
       {{"F_x", "D_d"}, {"F_y", "D_d"}},
       {MakeAtf("y", "act y", {"d"}, "", ""), MakeAtf("x", "act x", {"d"}, "", "")},
       R"([{"name":"C - Community_0","depth":0,"topology_level":"Component",)"
       R"("block_type":"topology_memory","nodes":[)"
       R"({"id":"F_x","topology_level":"Function","action":"act x","data_connections":["D_d"],"access":[],"events":[]},)"
       R"({"id":"D_d","action":"d","topology_level":"Data"},)"
       R"({"id":"F_y","topology_level":"Function","action":"act y","data_connections":["D_d"],"access":[],"events":[]}],)"
       R"("sub_blocks":[]}])"},
      {"escapes and non-ASCII text",
       {{"F_東京", "D_q\"uote\\"}},
       {MakeAtf("東京", "Σ tab\t", {"q\"uote\\"}, "", "ev,")},
       "[{\"name\":\"C - 東京\",\"depth\":0,\"topology_level\":\"Component\","
       "\"block_type\":\"topology_memory\",\"nodes\":[{\"id\":\"F_東京\",\"topology_level\":"
       "\"Function\",\"action\":\"Σ tab\\t\",\"data_connections\":[\"D_q\\\"uote\\\\\"],"
       "\"access\":[],\"events\":[\"E_ev\"]},{\"id\":\"D_q\\\"uote\\\\\",\"action\":"
       "\"q\\\"uote\\\\\",\"topology_level\":\"Data\"}],\"sub_blocks\":[]}]"},
  };
  // Each case is also run through check_view, which keeps the hand-written texts consistent with
  // the rules in expected_node.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = run_louvain_inline(c.edges, c.atfs);
    EXPECT_EQ(got, c.view);
    check_view(got, c.edges, c.atfs);
  }
}

// The record "lonely" is in no edge, so check_view would reject a view that gave it a block.
TEST(ClusterTest, BlockOrderVariesButBlocksDoNot) {
  // Three components without ties: the blocks are fixed, their order is not.
  const std::vector<Edge> edges = {{"F_x", "D_a"}, {"K_t", "D_b"}, {"F_y", "A_p"}};
  const std::vector<Atf> atfs = {MakeAtf("x", "x", {"a"}, "", ""), MakeAtf("y", "y", {}, "p", ""),
                                 MakeAtf("lonely", "", {}, "", "")};
  std::set<std::vector<std::vector<std::string>>> orders;
  // Each run may order the blocks differently; the set of member lists must stay the same while
  // the ordered lists are collected.
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    auto blocks = check_view(run_louvain_inline(edges, atfs), edges, atfs);
    std::set<std::vector<std::string>> as_set(blocks.begin(), blocks.end());
    ASSERT_EQ(as_set,
              (std::set<std::vector<std::string>>{{"F_x", "D_a"}, {"K_t", "D_b"}, {"F_y", "A_p"}}));
    orders.insert(blocks);
  }
  // 3! orders; 200 runs miss one only with negligible probability.
  EXPECT_EQ(orders.size(), 6u);
}

// One component has no function member and the other two have one each, so the data block's name
// shows the position it landed at.
TEST(ClusterTest, DataBlockNameCountsEveryEarlierBlock) {
  // Seen at every position over many runs: a block without function members
  // is named after its position, whichever blocks stand before it.
  const std::vector<Edge> edges = {{"F_x", "D_a"}, {"F_y", "D_b"}, {"K_t", "D_c"}};
  std::set<std::string> data_names;
  for (int run = 0; run < 200; ++run) {
    const json::Array view = parse_view(run_louvain_inline(edges, {}));
    ASSERT_EQ(view.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) {
      const std::string& name = view[n].find("name")->as_string();
      // rfind with position 0 is a prefix test.
      if (name.rfind("C - Data_", 0) == 0) {
        EXPECT_EQ(name, "C - Data_" + std::to_string(n));
        data_names.insert(name);
      }
    }
  }
  EXPECT_EQ(data_names, (std::set<std::string>{"C - Data_0", "C - Data_1", "C - Data_2"}));
}

// Only at least two distinct groupings are required, not a particular one.
TEST(ClusterTest, TiesGoEitherWay) {
  // F_x ties between D_a's and D_b's communities: x moves first, so the
  // grouping follows the hash-ordered tie-break and both groupings occur.
  const std::vector<Edge> edges = {{"F_x", "D_a"}, {"F_x", "D_b"}, {"D_a", "F_p"}, {"D_b", "F_q"}};
  std::set<std::set<std::vector<std::string>>> groupings;
  for (int run = 0; run < 300; ++run) {
    auto blocks = check_view(run_louvain_inline(edges, {}), edges, {});
    groupings.insert(std::set<std::vector<std::string>>(blocks.begin(), blocks.end()));
  }
  EXPECT_GE(groupings.size(), 2u);
}

TEST(ClusterTest, RandomGraphsKeepTheFixedParts) {
  // A fixed seed makes the random graphs the same on every run.
  std::mt19937_64 rng(99);
  const char* prefixes[] = {"F_", "D_", "A_", "E_", "K_", "X"};
  for (int trial = 0; trial < 100; ++trial) {
    SCOPED_TRACE(trial);
    // Between 2 and 31 ids; "X" has no underscore, giving ids without a level prefix.
    const int n = 2 + static_cast<int>(rng() % 30);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(prefixes[rng() % 6] + std::to_string(i));
    std::vector<Edge> edges;
    for (int e = 0; e < 2 * n; ++e) {
      const auto a = rng() % n;
      const auto b = rng() % n;
      // Self-loops are skipped, so a trial may have fewer than 2n edges, repeated edges included,
      // or none at all, in which case the view is "[]".
      if (a != b) edges.push_back({ids[a], ids[b]});
    }
    std::vector<Atf> atfs;
    for (const auto& id : ids) {
      // About three quarters of the function ids get a record; its empty data name and its spaced
      // or empty list pieces exercise the untrimmed and trimmed paths.
      if (id.rfind("F_", 0) == 0 && rng() % 4 != 0) {
        atfs.push_back(MakeAtf(id.substr(2), "act " + id, {"d1", ""}, "a, b", " e1 ,, e2"));
      }
    }
    check_view(run_louvain_inline(edges, atfs), edges, atfs);
  }
}

TEST(ClusterTest, SplitList) {
  struct Row {
    const char* in;
    std::vector<std::string_view> out;
  };
  // Rows cover empty input, separators only, trimming of U+3000 and U+00A0, inner spaces kept, and
  // empty pieces dropped at both ends.
  const Row rows[] = {
      {"", {}},
      {",", {}},
      {" a, ,b,", {"a", "b"}},
      {"a", {"a"}},
      {"\u3000x\u00a0,y z", {"x", "y z"}},
      {",,a,,", {"a"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(split_list(r.in), r.out);
  }
}

}  // namespace
}  // namespace kelavant::lumenweave
