// Test support for the retrieval and density tests: small memories built
// through the Memory API, and graphs built by hand for shapes Graph::build
// never gives. Included by tests only.
#ifndef KELAVANT_CORE_QUERY_TESTING_H_
#define KELAVANT_CORE_QUERY_TESTING_H_

#include <string>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/index.h"
#include "core/lumenweave/parser.h"
#include "core/memory.h"
#include "core/unicode.h"

namespace kelavant::testing_support {

// A record with only the fields a test cares about.
inline Atf Record(std::string id, std::string action = "", std::string input = "",
                  std::string logic = "", std::vector<std::string> data = {},
                  std::string access = "", std::string events = "") {
  return Atf{std::move(id),   std::move(action), std::move(input), std::move(logic),
             std::move(data), std::move(access), std::move(events)};
}

// A memory holding exactly these records, pairs and texts, rebuilt.
inline Memory MemoryOf(std::vector<Atf> atfs, std::vector<IdPair> links = {},
                       std::vector<IdPair> concepts = {}, TextMap texts = {}) {
  Memory m;
  m.atfs = std::move(atfs);
  m.links = std::move(links);
  m.concepts = std::move(concepts);
  m.texts = std::move(texts);
  m.rebuild();
  return m;
}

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

#endif  // KELAVANT_CORE_QUERY_TESTING_H_
