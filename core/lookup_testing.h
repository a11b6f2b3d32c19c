// Test support for the query lookup: the plain versions of what it finds
// faster, which its tests check it against. Included by tests only.
#ifndef KELAVANT_CORE_LOOKUP_TESTING_H_
#define KELAVANT_CORE_LOOKUP_TESTING_H_

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/graph.h"
#include "core/lookup.h"
#include "core/par.h"

namespace kelavant::testing_support {

// The indices, ascending, of the nodes whose lower-cased id or label contains
// `lowered` (already lower-cased) as a byte-wise substring. The plain scan: a
// data-parallel filter over Graph::lowercase_keys. QueryLookup::substring_hits
// finds the same nodes through its trigram lists.
inline std::vector<NodeIndex> PlainSubstringHits(const Graph& graph, std::string_view lowered) {
  const std::vector<std::size_t> found = par::filter_index(
      graph.lowercase_keys.size(),
      [&](std::size_t i) { return key_contains(graph, static_cast<NodeIndex>(i), lowered); });
  return std::vector<NodeIndex>(found.begin(), found.end());
}

// The `k` best-connected function nodes (all nodes when there is no function
// node): degree descending, then id ascending, sorted out of the graph on each
// call. QueryLookup::hubs gives the same from the hub order it keeps.
inline std::vector<NodeIndex> PlainHubs(const Graph& graph, std::size_t k) {
  std::vector<NodeIndex> candidates = graph.function_nodes();
  if (candidates.empty()) {
    candidates.resize(graph.nodes.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i] = static_cast<NodeIndex>(i);
  }
  // The hub order is total, so a partial sort of the first k gives what a
  // full stable sort would, in O(n log k).
  const std::size_t keep = std::min(k, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                    candidates.end(),
                    [&](NodeIndex a, NodeIndex b) { return hub_before(graph, a, b); });
  candidates.resize(keep);
  return candidates;
}

}  // namespace kelavant::testing_support

#endif  // KELAVANT_CORE_LOOKUP_TESTING_H_
