#include "core/query.h"

// The breadth-first walk of query::traverse.

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/lookup.h"
#include "core/lumenweave/parser.h"

namespace kelavant {
namespace {

// "resolved_by" of a start that named a node.
constexpr std::string_view kResolvedById = "id";

// Prefixes tried, in order, when a traversal start is not a node id itself.
constexpr std::string_view kStartPrefixes[] = {kFunctionPrefix, kDataPrefix, kConceptPrefix,
                                               kAccessPrefix, kEventPrefix};

int compare_level_degree(const Graph& graph, NodeIndex a, NodeIndex b) {
  const std::uint64_t ka = level_degree_key(graph, a);
  const std::uint64_t kb = level_degree_key(graph, b);
  return ka == kb ? 0 : (ka < kb ? -1 : 1);
}

}  // namespace

namespace query {

Traversal traverse(const Graph& graph, const Index& index, std::string_view start,
                   std::uint64_t hops, std::uint64_t limit) {
  Traversal out;
  if (graph.nodes.empty()) {
    out.resolved_by = stage_name(Stage::EmptyMemory);
    return out;
  }

  std::optional<NodeIndex> s = graph.find(start);
  if (!s.has_value()) {
    std::string key;
    for (std::string_view prefix : kStartPrefixes) {
      key.assign(prefix);
      key.append(start);
      s = graph.find(key);
      if (s.has_value()) break;
    }
  }
  if (s.has_value()) {
    out.resolved_by = kResolvedById;
  } else {
    const QueryResult r = query_with(graph, index, start, 1, nullptr);
    out.resolved_by = stage_name(r.stage);
    // A graph with nodes always gives a hit (the hub stage at worst).
    if (r.hits.empty()) return out;
    s = graph.find(r.hits.front().id);
    KV_CHECK(s.has_value());
  }
  out.start = graph.nodes[*s].id;

  limit = std::max<std::uint64_t>(limit, 1);
  const std::size_t node_count = graph.nodes.size();
  // A node is reached once it has a depth. The queue is first in, first out
  // and the walk stops at `limit` listed nodes, so a node reached after the
  // first `limit` could never be listed: such nodes are not reached at all,
  // and their edges (which the final filter would drop) are not recorded.
  std::vector<bool> reached(node_count, false);
  std::vector<bool> listed(node_count, false);
  std::unordered_map<NodeIndex, std::uint64_t> depth;
  std::uint64_t reached_count = 1;
  std::unordered_set<std::uint64_t> seen_edges;
  std::vector<std::pair<NodeIndex, NodeIndex>> edges;
  std::deque<NodeIndex> queue;
  reached[*s] = true;
  depth.emplace(*s, 0);
  queue.push_back(*s);
  const auto neighbour_order = [&](NodeIndex a, NodeIndex b) {
    const int c = compare_level_degree(graph, a, b);
    return c != 0 ? c < 0 : a < b;
  };
  std::vector<NodeIndex> known;
  std::vector<NodeIndex> fresh;
  std::uint64_t listed_count = 0;
  while (!queue.empty()) {
    const NodeIndex w = queue.front();
    queue.pop_front();
    const std::uint64_t dw = depth.find(w)->second;
    const Node& node = graph.nodes[w];
    out.nodes.push_back({std::string(node.id), std::string(node.label), node.level, dw});
    listed[w] = true;
    if (++listed_count >= limit) break;
    if (dw >= hops) continue;

    known.clear();
    fresh.clear();
    for (NodeIndex x : graph.adjacency[w]) (reached[x] ? known : fresh).push_back(x);
    const std::uint64_t room = limit - reached_count;
    if (fresh.size() > room) {
      const auto cut = fresh.begin() + static_cast<std::ptrdiff_t>(room);
      std::nth_element(fresh.begin(), cut, fresh.end(), neighbour_order);
      fresh.erase(cut, fresh.end());
    }
    known.insert(known.end(), fresh.begin(), fresh.end());
    std::sort(known.begin(), known.end(), neighbour_order);
    for (NodeIndex x : known) {
      if (!reached[x]) {
        reached[x] = true;
        ++reached_count;
        depth.emplace(x, dw + 1);
        queue.push_back(x);
      }
      const NodeIndex lo = std::min(w, x);
      const NodeIndex hi = std::max(w, x);
      if (seen_edges.insert((static_cast<std::uint64_t>(lo) << 32) | hi).second) {
        edges.emplace_back(lo, hi);
      }
    }
  }
  for (const auto& [lo, hi] : edges) {
    if (listed[lo] && listed[hi]) out.edges.emplace_back(graph.nodes[lo].id, graph.nodes[hi].id);
  }
  return out;
}

}  // namespace query
}  // namespace kelavant
