// What the staged query reads from a Graph that depends on the graph alone,
// derived once per build instead of once per query: an index of the
// lower-cased node keys for the substring stage, the hub order, and the
// listed members of every block.
//
// A QueryLookup is built from a Graph by QueryLookup::build, from scratch or on
// the lookup of an earlier graph; Index::build builds it with the index
// (beside the words and stems when the index is built from scratch). A
// lookup built on the graph before its blocks were found gets its block
// lists from list_blocks once they are; from then on it never changes. It
// holds node and block indices only, no strings and no reference to the
// graph, so operations that need the keys take the graph it was built from.
// It holds no lock: any number of queries may read it at once under the
// memory read lock of the engine. Nothing here fails. The builds and
// list_blocks use the data-parallel pool; the operations a query calls run
// on the calling thread.
#ifndef KELAVANT_CORE_LOOKUP_H_
#define KELAVANT_CORE_LOOKUP_H_

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/json/json.h"

namespace kelavant {

// Member ids a block context lists.
inline constexpr std::size_t kListedMembers = 24;

// Level priority ascending, degree descending, as one number: the order
// shared by rankings, block member lists and the traversal's neighbour order.
// Callers add their own final tie-break.
inline std::uint64_t level_degree_key(const Graph& graph, NodeIndex i) {
  const std::uint64_t priority = static_cast<std::uint64_t>(level_priority(graph.nodes[i].level));
  const std::uint64_t degree = std::min<std::uint64_t>(graph.degree(i), UINT32_MAX);
  return (priority << 32) | (UINT32_MAX - degree);
}

// The hub order: degree descending, then id ascending (a total order, as
// node ids are distinct).
inline bool hub_before(const Graph& graph, NodeIndex a, NodeIndex b) {
  const std::size_t da = graph.degree(a);
  const std::size_t db = graph.degree(b);
  if (da != db) return da > db;
  return graph.nodes[a].id < graph.nodes[b].id;
}

// Whether node `i`'s lower-cased id or label holds `lowered` (the substring
// stage's test).
inline bool key_contains(const Graph& graph, NodeIndex i, std::string_view lowered) {
  const auto& [id, label] = graph.lowercase_keys[i];
  return id.find(lowered) != std::string_view::npos ||
         label.find(lowered) != std::string_view::npos;
}

// Appends a block context as query replies spell it: {"name":…,"members":[the
// ids],"size":member count}. `members` is any range whose elements `id_of`
// turns into their ids (strings as they are by default). A projection rather
// than a transformed view: clang 14, which builds the fuzzers, cannot compile
// libstdc++ 12's views.
template <class Members, class IdOf = std::identity>
void append_block_context(std::string& out, std::string_view name, const Members& members,
                          std::uint64_t size, const IdOf& id_of = {}) {
  out += "{\"name\":";
  json::append_string(out, name);
  out += ",\"members\":[";
  bool first = true;
  for (const auto& member : members) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, std::string_view(id_of(member)));
  }
  out += "],\"size\":";
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), size);
  out.append(buf, r.ptr);
  out += '}';
}

struct QueryLookup {
  // Byte trigrams of the lower-cased keys, each packed as three bytes into a
  // number (first byte highest): the distinct trigrams of all ids and labels,
  // ascending, and for each the nodes whose lower-cased id or label holds it,
  // ascending. A trigram's nodes are kept as runs, one per range of 65 536
  // nodes that holds any: trigram t owns the runs [trigram_runs[t],
  // trigram_runs[t + 1]), and run r the nodes (run_high[r] << 16) | each of
  // trigram_lows[run_starts[r], run_starts[r + 1]).
  std::vector<std::uint32_t> trigram_codes;
  std::vector<std::uint32_t> trigram_runs;  // trigram_codes.size() + 1 entries
  std::vector<std::uint16_t> run_high;
  std::vector<std::size_t> run_starts;  // run_high.size() + 1 entries
  std::vector<std::uint16_t> trigram_lows;

  // Per node: its level, and level_degree_key.
  std::vector<Level> levels;
  // Whether every function node comes before every other node, as
  // Graph::build lays them out (records first); then the function nodes are
  // exactly [0, functions_end).
  bool functions_lead = false;
  NodeIndex functions_end = 0;
  std::vector<std::uint64_t> level_degree;
  // Per node: its place among all nodes ordered by level_degree_key, then id
  // (the ranking's order of equal scores), as one number to compare.
  std::vector<std::uint32_t> tie_rank;

  // Every hub candidate in hub order: the function nodes (all nodes when there
  // is none) by degree descending, then id ascending.
  std::vector<NodeIndex> hub_order;

  // For block b, listed[listed_starts[b], listed_starts[b + 1]): its first
  // kListedMembers members by level priority ascending, degree descending,
  // node index ascending.
  std::vector<std::size_t> listed_starts;  // blocks + 1 entries (none without blocks)
  std::vector<NodeIndex> listed;
  // For block b, block_texts[block_text_starts[b], block_text_starts[b + 1]):
  // its block context (append_block_context) with the listed member ids.
  std::vector<std::size_t> block_text_starts;  // blocks + 1 entries (none without blocks)
  std::string block_texts;

  // Builds the lookup of `graph`. The per-node trigram sets, the hub sort and
  // the block lists run on the data-parallel pool; the result depends only on
  // the graph.
  static QueryLookup build(const Graph& graph);
  // The same lookup, built on `earlier` (the lookup of `earlier_graph`):
  // `earlier_of` gives, per node of `graph`, its node in `earlier_graph` when
  // both have the same id (the largest NodeIndex otherwise). The nodes whose
  // id and label are unchanged keep their trigram lists (while their order
  // is kept), those whose level and degree are unchanged their place in the
  // hub order and the tie ranks; the others are computed and merged in.
  static QueryLookup build(const Graph& graph, const Graph& earlier_graph,
                           const QueryLookup& earlier, std::span<const NodeIndex> earlier_of);

  // Lists the blocks of `graph` (listed, block_texts), as both builds end;
  // a graph without blocks lists none. A lookup built on the graph before
  // its blocks were found (see Graph::build with a `beside`) gets its block
  // lists here, from the graph complete, and is then what a build on that
  // graph gives. REQUIRES: no block listed yet; `graph` is the one the
  // lookup was built from.
  void list_blocks(const Graph& graph);

  // The indices, ascending, of the nodes whose lower-cased id or label
  // contains `lowered` as a byte-wise substring, found through the trigram
  // lists of `lowered` and verified on the candidates. REQUIRES: built from
  // `graph`.
  std::vector<NodeIndex> substring_hits(const Graph& graph, std::string_view lowered) const;

  // The `k` best-connected function nodes (all nodes when there is no
  // function node), degree descending, then id ascending: the first
  // min(k, candidates) nodes of the hub order.
  std::span<const NodeIndex> hubs(std::size_t k) const {
    return std::span<const NodeIndex>(hub_order).first(std::min(k, hub_order.size()));
  }

  // The block context text of block `b`. REQUIRES: b is a block of the graph.
  std::string_view block_text(NodeIndex b) const {
    return std::string_view(block_texts)
        .substr(block_text_starts[b], block_text_starts[b + 1] - block_text_starts[b]);
  }

  // The listed members of block `b`. REQUIRES: b is a block of the graph.
  std::span<const NodeIndex> listed_members(NodeIndex b) const {
    return std::span<const NodeIndex>(listed).subspan(listed_starts[b],
                                                      listed_starts[b + 1] - listed_starts[b]);
  }
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_LOOKUP_H_
