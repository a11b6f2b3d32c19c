/*
 * Checks query::traverse, which resolves a start text to one node and walks the graph up to a
 * number of hops, capped by a node limit. Each test builds a small Memory and runs a table of
 * WalkCase rows through CheckWalks. The check compares the resolved start, the tag saying how it
 * was resolved, the ordered (id, depth) node list and the edge pairs; two tests compare the JSON
 * form instead. The rows fix the resolution order, the neighbour order by level, and which edges
 * get listed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_testing.h"
#include "core/query.h"
#include "core/query_testing.h"

namespace kelavant {
namespace {

using testing_support::kMax;
using testing_support::MemoryOf;

// One expected walk: the start text, the hop and node limits, then the wanted start id (an empty
// optional when none is found), the resolution tag, the nodes in walk order with their depths, and
// the edges.
struct WalkCase {
  std::string name;
  std::string start;
  std::uint64_t hops;
  std::uint64_t limit;
  std::optional<std::string> want_start;
  std::string resolved_by;
  std::vector<std::pair<std::string, std::uint64_t>> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
};

// Nodes are reduced to (id, depth) pairs so that one vector comparison checks both the order and
// the depths; SCOPED_TRACE names the failing row.
void CheckWalks(const Memory& m, std::span<const WalkCase> cases) {
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Traversal t = query::traverse(m.graph, m.index, c.start, c.hops, c.limit);
    EXPECT_EQ(t.start, c.want_start);
    EXPECT_EQ(t.resolved_by, c.resolved_by);
    std::vector<std::pair<std::string, std::uint64_t>> nodes;
    for (const TraversalNode& n : t.nodes) nodes.emplace_back(n.id, n.depth);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(t.edges, c.edges);
  }
}

TEST(Traverse, Triangle) {
  const Memory m =
      MemoryOf({MakeAtf("a"), MakeAtf("b"), MakeAtf("c")}, {{"a", "b"}, {"b", "c"}, {"c", "a"}});
  // With hops 1 the b–c edge is missing although both ends are listed, so an edge between two
  // depth-1 nodes needs a second hop. Limit 0 gives the same walk as limit 1, and kMax for both
  // must not overflow. "A" is neither an id nor a name, so the start comes from the query, tagged
  // "hub".
  const WalkCase cases[] = {
      {"hops 1",
       "a",
       1,
       50,
       "F_a",
       "id",
       {{"F_a", 0}, {"F_b", 1}, {"F_c", 1}},
       {{"F_a", "F_b"}, {"F_a", "F_c"}}},
      {"hops 2 adds the edge between the two depth-1 nodes",
       "F_a",
       2,
       50,
       "F_a",
       "id",
       {{"F_a", 0}, {"F_b", 1}, {"F_c", 1}},
       {{"F_a", "F_b"}, {"F_a", "F_c"}, {"F_b", "F_c"}}},
      {"edge pairs in node index order",
       "c",
       1,
       50,
       "F_c",
       "id",
       {{"F_c", 0}, {"F_a", 1}, {"F_b", 1}},
       {{"F_a", "F_c"}, {"F_b", "F_c"}}},
      {"hops 0", "a", 0, 50, "F_a", "id", {{"F_a", 0}}, {}},
      {"limit 1", "a", 2, 1, "F_a", "id", {{"F_a", 0}}, {}},
      {"limit 0 is 1", "a", 2, 0, "F_a", "id", {{"F_a", 0}}, {}},
      {"largest hops and limit",
       "a",
       kMax,
       kMax,
       "F_a",
       "id",
       {{"F_a", 0}, {"F_b", 1}, {"F_c", 1}},
       {{"F_a", "F_b"}, {"F_a", "F_c"}, {"F_b", "F_c"}}},
      {"prefix is case-sensitive: falls back to the query",
       "A",
       1,
       50,
       "F_a",
       "hub",
       {{"F_a", 0}, {"F_b", 1}, {"F_c", 1}},
       {{"F_a", "F_b"}, {"F_a", "F_c"}}},
  };
  CheckWalks(m, cases);
}

TEST(Traverse, NeighbourOrderAndStartResolution) {
  // "hub" links to record "zz" and has one neighbour of every level; record
  // "x" and the data node D_x share a name.
  const Memory m = MemoryOf({MakeAtf("hub", "", {"dd"}, "aa", "ee"), MakeAtf("zz"), MakeAtf("x"),
                             MakeAtf("y", "", {"x"})},
                            {{"hub", "zz"}}, {{"hub", "kk"}});
  // F_hub's neighbours come in level order: function, data, concept, event, access. The shared
  // name "x" resolves to the function. A full id such as "D_x" reaches the data node, and its edge
  // is written (F_y, D_x), so pairs follow node index order, not walk order. Text that names
  // nothing falls back to the query's top hit, tagged with the stage that found it, so the empty,
  // emoji and 100 KiB inputs all land on F_hub.
  const WalkCase cases[] = {
      {"level priority: function, data, concept, event, access",
       "hub",
       1,
       50,
       "F_hub",
       "id",
       {{"F_hub", 0}, {"F_zz", 1}, {"D_dd", 1}, {"K_kk", 1}, {"E_ee", 1}, {"A_aa", 1}},
       {{"F_hub", "F_zz"},
        {"F_hub", "D_dd"},
        {"F_hub", "K_kk"},
        {"F_hub", "E_ee"},
        {"F_hub", "A_aa"}}},
      {"a name of both a function and a data node is the function",
       "x",
       1,
       50,
       "F_x",
       "id",
       {{"F_x", 0}},
       {}},
      {"a full id", "D_x", 1, 50, "D_x", "id", {{"D_x", 0}, {"F_y", 1}}, {{"F_y", "D_x"}}},
      {"the concept prefix", "kk", 0, 50, "K_kk", "id", {{"K_kk", 0}}, {}},
      {"unknown text: the query's top hit (hub)",
       "nothing here",
       0,
       50,
       "F_hub",
       "hub",
       {{"F_hub", 0}},
       {}},
      {"unknown text with an indexed word",
       "the zz thing",
       0,
       50,
       "F_zz",
       "exact",
       {{"F_zz", 0}},
       {}},
      {"empty start", "", 0, 50, "F_hub", "hub", {{"F_hub", 0}}, {}},
      {"emoji start", "\xF0\x9F\x99\x82", 0, 50, "F_hub", "hub", {{"F_hub", 0}}, {}},
      {"control characters around an id are no id",
       "\x01zz",
       0,
       50,
       "F_zz",
       "exact",
       {{"F_zz", 0}},
       {}},
      {"huge start text", std::string(100 * 1024, 'q'), 0, 50, "F_hub", "hub", {{"F_hub", 0}}, {}},
  };
  CheckWalks(m, cases);
}

TEST(Traverse, LimitOnAStarKeepsOnlyEdgesBetweenListedNodes) {
  std::vector<std::string> data;
  for (int i = 0; i < 10; ++i) data.push_back("leaf" + std::to_string(i));
  const Memory m = MemoryOf({MakeAtf("c", "", data)});
  // With limit 3 the star keeps the centre and the first two leaves in index order; the edges to
  // the eight dropped leaves are left out even with hops 2.
  const WalkCase cases[] = {
      {"limit 3",
       "c",
       2,
       3,
       "F_c",
       "id",
       {{"F_c", 0}, {"D_leaf0", 1}, {"D_leaf1", 1}},
       {{"F_c", "D_leaf0"}, {"F_c", "D_leaf1"}}},
  };
  CheckWalks(m, cases);
}

// With no nodes, whatever the text, start is written as null and resolved_by is "empty_memory".
TEST(Traverse, EmptyMemory) {
  const Memory m;
  const Traversal t = query::traverse(m.graph, m.index, "anything", 2, 50);
  EXPECT_EQ(json::write(to_json(t)),
            R"({"start":null,"resolved_by":"empty_memory","nodes":[],"edges":[]})");
}

// The third MemoryOf argument links F_a to the concept K_t. The JSON field order is start,
// resolved_by, nodes (id, label, level, depth), then edges as two-element arrays.
TEST(Traverse, JsonForm) {
  const Memory m = MemoryOf({MakeAtf("a")}, {}, {{"a", "t"}});
  const Traversal t = query::traverse(m.graph, m.index, "a", 2, 50);
  EXPECT_EQ(json::write(to_json(t)),
            R"({"start":"F_a","resolved_by":"id","nodes":[{"id":"F_a","label":"a",)"
            R"("level":"function","depth":0},{"id":"K_t","label":"t","level":"concept",)"
            R"("depth":1}],"edges":[["F_a","K_t"]]})");
}

}  // namespace
}  // namespace kelavant
