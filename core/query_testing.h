// Test support for the retrieval and density tests: small memories built
// through the Memory API (and the four-record memory most query tests share),
// and graphs built by hand for shapes Graph::build never gives. Included by
// tests only.
#ifndef KELAVANT_CORE_QUERY_TESTING_H_
#define KELAVANT_CORE_QUERY_TESTING_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/index.h"
#include "core/json/json.h"
#include "core/lumenweave/parser.h"
#include "core/lumenweave/parser_testing.h"
#include "core/memory.h"
#include "core/query.h"
#include "core/query/view_search.h"
#include "core/unicode.h"

namespace kelavant::testing_support {

// A limit that never binds.
inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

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

// Four records: two share the data "tokens", one has only an access point,
// one has an empty text. Node indices: 0 F_parse_input, 1 F_render_page,
// 2 F_send_mail, 3 F_cache_store, 4 D_tokens, 5 A_cli, 6 E_parsed, 7 D_html,
// 8 E_rendered, 9 A_smtp, 10 D_caches.
inline Memory Fixture() {
  return MemoryOf({
      MakeAtf("parse_input", "parse the input", {"tokens"}, "cli", "parsed", "raw text",
              "split into tokens"),
      MakeAtf("render_page", "render page", {"tokens", "html"}, "", "rendered", "tokens",
              "write html"),
      MakeAtf("send_mail", "send mail", {}, "smtp", "", "address", "smtp relay"),
      MakeAtf("cache_store", "store caches", {"caches"}),
  });
}

// The ids of the hits, best first.
inline std::vector<std::string> HitIds(const QueryResult& r) {
  std::vector<std::string> ids;
  for (const Hit& h : r.hits) ids.push_back(h.id);
  return ids;
}

// The index of the node `id`. REQUIRES: the memory has it.
inline NodeIndex NodeOf(const Memory& m, std::string_view id) {
  std::optional<NodeIndex> i = m.graph.find(id);
  KV_CHECK(i.has_value());
  return *i;
}

// The steps of query::lumenweave_search, on a query not yet lower-cased:
// whether `v` is an object whose string "name", "action" or "id", lower-cased,
// contains `q` lower-cased, or whose "nodes" or "sub_blocks" array holds such
// a value (recursively).
inline bool lw_has_match(const json::Value& v, std::string_view q) {
  return query::detail::has_match(v, unicode::to_lower(q));
}

// `block` pruned to its deepest matching sub-blocks, or none when nothing in
// it matches. A block kept for its own name, id or nodes gets an empty
// "sub_blocks".
inline std::optional<json::Value> lw_deepest(const json::Value& block, std::string_view q) {
  return query::detail::deepest(block, unicode::to_lower(q));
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
