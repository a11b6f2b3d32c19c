// Test support for graph users: checks every invariant of a built Graph,
// compares two graphs field by field, and assembles graphs by hand for shapes
// Graph::build never gives. Included by tests only.
#ifndef KELAVANT_CORE_GRAPH_TESTING_H_
#define KELAVANT_CORE_GRAPH_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/louvain.h"
#include "core/lumenweave/cluster.h"
#include "core/lumenweave/parser_testing.h"
#include "core/unicode.h"

namespace kelavant::testing_support {

// The invariants every built graph keeps, whatever its input.
inline void ExpectGraphInvariants(const Graph& g) {
  const std::size_t n = g.nodes.size();
  ASSERT_EQ(g.adjacency.size(), n);
  ASSERT_EQ(g.lowercase_keys.size(), n);
  ASSERT_EQ(g.node_index.size(), n) << "node ids must be distinct";

  std::size_t ends = 0;
  std::set<std::pair<NodeIndex, NodeIndex>> directed;
  for (std::size_t i = 0; i < n; ++i) {
    const Node& node = g.nodes[i];
    const std::optional<NodeIndex> found = g.find(node.id);
    ASSERT_TRUE(found.has_value()) << node.id;
    EXPECT_EQ(*found, i) << node.id;
    EXPECT_EQ(node.level, level_of_id(node.id)) << node.id;
    if (node.level != Level::Function) {
      EXPECT_EQ(node.text, "") << node.id;
    }
    EXPECT_EQ(g.lowercase_keys[i].first, unicode::to_lower(node.id));
    EXPECT_EQ(g.lowercase_keys[i].second, unicode::to_lower(node.label));
    ends += g.adjacency[i].size();
    std::set<NodeIndex> seen;
    for (NodeIndex j : g.adjacency[i]) {
      ASSERT_LT(j, n);
      EXPECT_NE(j, i) << "self edge at " << node.id;
      EXPECT_TRUE(seen.insert(j).second) << "repeated neighbour of " << node.id;
      directed.insert({static_cast<NodeIndex>(i), j});
    }
  }
  EXPECT_EQ(ends, 2 * g.edge_count);
  for (const auto& [a, b] : directed) {
    EXPECT_TRUE(directed.count({b, a})) << "asymmetric edge " << a << "-" << b;
  }

  std::vector<int> placed(n, 0);
  std::string previous_smallest;
  for (std::size_t b = 0; b < g.blocks.size(); ++b) {
    const Block& block = g.blocks[b];
    ASSERT_FALSE(block.members.empty()) << block.name;
    EXPECT_TRUE(std::is_sorted(block.members.begin(), block.members.end()));
    EXPECT_EQ(std::adjacent_find(block.members.begin(), block.members.end()), block.members.end());
    std::string_view smallest = g.nodes[block.members[0]].id;
    std::size_t functions = 0;
    for (NodeIndex m : block.members) {
      ASSERT_LT(m, n);
      ++placed[m];
      EXPECT_EQ(g.nodes[m].block, b) << g.nodes[m].id;
      smallest = std::min<std::string_view>(smallest, g.nodes[m].id);
      if (g.nodes[m].level == Level::Function) ++functions;
    }
    if (b > 0) {
      EXPECT_LE(previous_smallest, smallest) << "blocks out of order at " << b;
    }
    previous_smallest = std::string(smallest);
    // Names follow the members: one function names the block after it. A
    // block without functions is "C - Data_{}", or named after its node when
    // that node was in no community.
    if (functions == 1) {
      auto f = std::find_if(block.members.begin(), block.members.end(),
                            [&](NodeIndex m) { return g.nodes[m].level == Level::Function; });
      EXPECT_EQ(block.name, "C - " + std::string(g.nodes[*f].id.substr(2)));
    } else if (functions == 0) {
      const bool leftover =
          block.members.size() == 1 &&
          block.name == "C - " + std::string(g.nodes[block.members[0]].id.substr(2));
      EXPECT_TRUE(leftover || block.name.rfind("C - Data_", 0) == 0) << block.name;
    } else {
      EXPECT_EQ(block.name.rfind("C - Community_", 0), 0u) << block.name;
    }
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(placed[i], 1) << g.nodes[i].id;
}

// The node ids and the distinct edges (as unordered id pairs, in first-met
// order) that `input` must give, computed directly from the records.
struct ExpectedShape {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> edges;
};

inline ExpectedShape ExpectedShapeOf(const GraphInput& input) {
  ExpectedShape out;
  std::set<std::string> known;
  auto intern = [&](const std::string& id) {
    if (known.insert(id).second) out.ids.push_back(id);
  };
  for (const Atf& atf : input.atfs) intern("F_" + atf.id);
  std::set<std::pair<std::string, std::string>> seen;
  for (const Edge& e : all_edges(input)) {
    intern(e.first);
    intern(e.second);
    if (e.first == e.second) continue;
    auto key = std::minmax(e.first, e.second);
    if (seen.insert({key.first, key.second}).second) out.edges.push_back(e);
  }
  return out;
}

// Invariants, plus the nodes and edges `input` must give: node order
// (records first, then first-seen edge order) and adjacency order.
inline void ExpectGraphOf(const Graph& g, const GraphInput& input) {
  ExpectGraphInvariants(g);
  const ExpectedShape want = ExpectedShapeOf(input);
  std::vector<std::string> ids;
  for (const Node& node : g.nodes) ids.emplace_back(node.id);
  EXPECT_EQ(ids, want.ids);
  ASSERT_EQ(g.edge_count, want.edges.size());
  std::vector<std::vector<NodeIndex>> adjacency(g.nodes.size());
  for (const auto& [a, b] : want.edges) {
    const NodeIndex u = *g.find(a);
    const NodeIndex v = *g.find(b);
    adjacency[u].push_back(v);
    adjacency[v].push_back(u);
  }
  EXPECT_EQ(g.adjacency.lists(), adjacency);
}

// The blocks a "deterministic" build of `input` must have, from the string
// edge list and the community finder over names: the communities in order
// (named after their position), then a block for each node in none, ordered
// by smallest member id. Only `g`'s node ids are read.
inline std::vector<Block> ExpectedDeterministicBlocks(const Graph& g, const GraphInput& input) {
  const louvain::Communities found = louvain::communities(all_edges(input));
  std::uint32_t count = 0;
  for (std::uint32_t id : found.ids) count = std::max(count, id + 1);
  std::vector<std::vector<NodeIndex>> members(count);
  std::vector<bool> placed(g.nodes.size(), false);
  for (std::size_t i = 0; i < found.names.size(); ++i) {
    const std::optional<NodeIndex> node = g.find(found.names[i]);
    if (!node) {
      ADD_FAILURE() << "no node " << found.names[i];
      return {};
    }
    members[found.ids[i]].push_back(*node);
    placed[*node] = true;
  }
  std::vector<Block> blocks;
  for (std::size_t n = 0; n < members.size(); ++n) {
    std::size_t functions = 0;
    std::string_view function;
    for (NodeIndex m : members[n]) {
      if (g.nodes[m].level == Level::Function) {
        ++functions;
        function = g.nodes[m].id;
      }
    }
    blocks.push_back({lumenweave::community_block_name(functions, function, n), members[n]});
  }
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    if (!placed[i]) {
      blocks.push_back({lumenweave::block_name_of_node(g.nodes[i].id), {NodeIndex(i)}});
    }
  }
  auto smallest = [&](const Block& b) {
    std::string_view s = g.nodes[b.members[0]].id;
    for (NodeIndex m : b.members) s = std::min<std::string_view>(s, g.nodes[m].id);
    return s;
  };
  std::stable_sort(blocks.begin(), blocks.end(),
                   [&](const Block& a, const Block& b) { return smallest(a) < smallest(b); });
  for (Block& b : blocks) std::sort(b.members.begin(), b.members.end());
  return blocks;
}

// Field-by-field equality of two graphs.
inline void ExpectSameGraph(const Graph& a, const Graph& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    SCOPED_TRACE(a.nodes[i].id);
    EXPECT_EQ(a.nodes[i].id, b.nodes[i].id);
    EXPECT_EQ(a.nodes[i].label, b.nodes[i].label);
    EXPECT_EQ(a.nodes[i].text, b.nodes[i].text);
    EXPECT_EQ(a.nodes[i].block, b.nodes[i].block);
    EXPECT_EQ(a.nodes[i].level, b.nodes[i].level);
  }
  EXPECT_EQ(a.adjacency, b.adjacency);
  ASSERT_EQ(a.blocks.size(), b.blocks.size());
  for (std::size_t i = 0; i < a.blocks.size(); ++i) {
    EXPECT_EQ(a.blocks[i].name, b.blocks[i].name);
    EXPECT_EQ(a.blocks[i].members, b.blocks[i].members);
  }
  EXPECT_EQ(a.lowercase_keys, b.lowercase_keys);
  EXPECT_EQ(a.node_index.size(), b.node_index.size());
  for (const Node& node : a.nodes) EXPECT_EQ(a.find(node.id), b.find(node.id)) << node.id;
  EXPECT_EQ(a.edge_count, b.edge_count);
}

// Owns what a GraphInput points into; build() checks the graph it returns.
struct GraphFixture {
  std::vector<Atf> atfs;
  std::vector<IdPair> links;
  std::vector<IdPair> concepts;
  TextMap texts;
  ClusterEngine engine = ClusterEngine::Deterministic;

  GraphInput input() const { return GraphInput{atfs, links, concepts, &texts, engine}; }
  Graph build() const {
    Graph g = Graph::build(input());
    ExpectGraphOf(g, input());
    if (engine == ClusterEngine::Deterministic) {
      const std::vector<Block> want = ExpectedDeterministicBlocks(g, input());
      EXPECT_EQ(g.blocks.size(), want.size());
      for (std::size_t b = 0; b < std::min(g.blocks.size(), want.size()); ++b) {
        EXPECT_EQ(g.blocks[b].name, want[b].name) << "block " << b;
        EXPECT_EQ(g.blocks[b].members, want[b].members) << "block " << b;
      }
    }
    return g;
  }
};

// A graph assembled node by node: ids, labels and texts as given, edges as
// given (deduplicated by the caller), every node in a block of its own.
struct HandNode {
  std::string id;
  std::string label;
  std::string text;
};

inline Graph HandGraph(const std::vector<HandNode>& nodes,
                       const std::vector<std::pair<NodeIndex, NodeIndex>>& edges) {
  std::vector<Node> parts;
  std::vector<std::vector<NodeIndex>> adjacency(nodes.size());
  std::vector<Block> blocks;
  for (const HandNode& n : nodes) {
    const NodeIndex i = static_cast<NodeIndex>(parts.size());
    parts.push_back({n.id, n.label, n.text, i, level_of_id(n.id)});
    blocks.push_back({"C - " + n.id.substr(2), {i}});
  }
  for (const auto& [a, b] : edges) {
    adjacency[a].push_back(b);
    adjacency[b].push_back(a);
  }
  return Graph::assemble(parts, adjacency, std::move(blocks));
}

}  // namespace kelavant::testing_support

#endif  // KELAVANT_CORE_GRAPH_TESTING_H_
