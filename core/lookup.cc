#include "core/lookup.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "core/error.h"
#include "core/json/json.h"
#include "core/par.h"

namespace kelavant {
namespace {

// Nodes per task when collecting trigrams. Only the speed depends on it, and
// little: from 256 to 16 384 nodes per chunk the index phase of a rebuild at
// 100 000 passages (which builds the lookup) took the same time within 7% (the
// "index" time of the rebuild timing line that bench/bench_ingest.py reads).
constexpr std::size_t kChunk = 1024;
// Below this many candidates the substring stage verifies them directly
// rather than narrowing them with further trigram lists.
constexpr std::size_t kFewCandidates = 16;

std::uint32_t code_at(std::string_view s, std::size_t i) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 2]));
}

void append_codes(std::string_view s, std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) out.push_back(code_at(s, i));
}

// The distinct trigram codes of `s`, ascending.
std::vector<std::uint32_t> distinct_codes(std::string_view s) {
  std::vector<std::uint32_t> out;
  append_codes(s, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Sorts (code << 32 | node) entries by their 24-bit code, keeping the order
// of equal codes: two stable counting passes over 12 bits each.
void sort_by_code(std::vector<std::uint64_t>& entries) {
  constexpr std::size_t kBuckets = 1 << 12;
  std::vector<std::uint64_t> scratch(entries.size());
  for (int shift : {32, 44}) {
    std::vector<std::size_t> next(kBuckets + 1, 0);
    for (std::uint64_t e : entries) ++next[((e >> shift) & (kBuckets - 1)) + 1];
    std::partial_sum(next.begin(), next.end(), next.begin());
    for (std::uint64_t e : entries) scratch[next[(e >> shift) & (kBuckets - 1)]++] = e;
    entries.swap(scratch);
  }
}

// The first position at or after `lo` in the ascending `s` whose value is not
// below `value`. Gallops, so a long range costs little against few lookups.
template <class T>
std::size_t gallop(std::span<const T> s, std::size_t lo, T value) {
  std::size_t hi = lo;
  std::size_t step = 1;
  while (hi < s.size() && s[hi] < value) {
    lo = hi + 1;
    hi = lo + step;
    step *= 2;
  }
  const auto first = s.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto last = s.begin() + static_cast<std::ptrdiff_t>(std::min(hi + 1, s.size()));
  return static_cast<std::size_t>(std::lower_bound(first, last, value) - s.begin());
}

// One trigram's nodes: its runs in a QueryLookup.
struct NodeList {
  const QueryLookup* lookup;
  std::size_t first_run;
  std::size_t end_run;

  std::size_t size() const { return lookup->run_starts[end_run] - lookup->run_starts[first_run]; }
  std::span<const std::uint16_t> lows(std::size_t r) const {
    return std::span<const std::uint16_t>(lookup->trigram_lows)
        .subspan(lookup->run_starts[r], lookup->run_starts[r + 1] - lookup->run_starts[r]);
  }
  std::vector<NodeIndex> nodes() const {
    std::vector<NodeIndex> out;
    out.reserve(size());
    for (std::size_t r = first_run; r < end_run; ++r) {
      const NodeIndex high = static_cast<NodeIndex>(lookup->run_high[r]) << 16;
      for (std::uint16_t low : lows(r)) out.push_back(high | low);
    }
    return out;
  }
};

// Keeps the entries of `candidates` (ascending) that `list` holds.
void intersect(std::vector<NodeIndex>& candidates, const NodeList& list) {
  std::size_t kept = 0;  // the kept entries are written over the ones read
  std::size_t r = list.first_run;
  std::size_t at = 0;  // position in the lows of run r
  for (NodeIndex c : candidates) {
    const std::uint16_t high = static_cast<std::uint16_t>(c >> 16);
    while (r < list.end_run && list.lookup->run_high[r] < high) {
      ++r;
      at = 0;
    }
    if (r == list.end_run) break;
    if (list.lookup->run_high[r] != high) continue;
    const std::span<const std::uint16_t> lows = list.lows(r);
    at = gallop(lows, at, static_cast<std::uint16_t>(c & 0xFFFFu));
    if (at < lows.size() && lows[at] == static_cast<std::uint16_t>(c & 0xFFFFu)) {
      candidates[kept++] = c;
    }
  }
  candidates.resize(kept);
}

// The distinct trigram codes of node i's id and label, ascending, into `codes`.
void node_codes(const Graph& graph, std::size_t i, std::vector<std::uint32_t>& codes) {
  const auto& [id, label] = graph.lowercase_keys[i];
  codes.clear();
  append_codes(id, codes);
  append_codes(label, codes);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
}

// Appends `node` to the list of `code`; entries come by code, then node,
// ascending.
void append_trigram_node(QueryLookup& out, std::uint32_t code, NodeIndex node) {
  const std::uint16_t high = static_cast<std::uint16_t>(node >> 16);
  const bool fresh = out.trigram_codes.empty() || out.trigram_codes.back() != code;
  if (fresh) {
    out.trigram_codes.push_back(code);
    out.trigram_runs.push_back(static_cast<std::uint32_t>(out.run_high.size()));
  }
  if (fresh || out.run_high.back() != high) {
    out.run_high.push_back(high);
    out.run_starts.push_back(out.trigram_lows.size());
  }
  out.trigram_lows.push_back(static_cast<std::uint16_t>(node & 0xFFFFu));
}

// The end marks of the trigram lists, after the last entry.
void close_trigrams(QueryLookup& out) {
  KV_CHECK(out.run_high.size() <= UINT32_MAX);
  out.trigram_runs.push_back(static_cast<std::uint32_t>(out.run_high.size()));
  out.run_starts.push_back(out.trigram_lows.size());
}

constexpr NodeIndex kNoTrigramNode = std::numeric_limits<NodeIndex>::max();

void build_trigrams(const Graph& graph, QueryLookup& out) {
  const std::size_t n = graph.lowercase_keys.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  // Two passes over the nodes: count each chunk's entries, then write them
  // into one array at the chunk's offset. The codes are computed twice, but
  // the only large allocation is the array itself.
  const std::vector<std::size_t> counts = par::map_index(chunks, [&](std::size_t c) {
    std::vector<std::uint32_t> codes;
    std::size_t count = 0;
    for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      node_codes(graph, i, codes);
      count += codes.size();
    }
    return count;
  });
  std::vector<std::size_t> offsets(chunks + 1, 0);
  std::partial_sum(counts.begin(), counts.end(), offsets.begin() + 1);
  std::vector<std::uint64_t> entries(offsets.back());
  // Each chunk writes only its own slice of `entries`.
  const std::vector<std::size_t> ends = par::map_index(chunks, [&](std::size_t c) {
    std::vector<std::uint32_t> codes;
    std::size_t at = offsets[c];
    for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      node_codes(graph, i, codes);
      for (std::uint32_t code : codes) entries[at++] = (std::uint64_t{code} << 32) | i;
    }
    return at;
  });
  for (std::size_t c = 0; c < chunks; ++c) KV_CHECK(ends[c] == offsets[c + 1]);
  // Entries are in node order, so the stable sort leaves each trigram's nodes
  // ascending.
  sort_by_code(entries);
  out.trigram_lows.reserve(entries.size());
  for (const std::uint64_t e : entries) {
    append_trigram_node(out, static_cast<std::uint32_t>(e >> 32),
                        static_cast<NodeIndex>(e & 0xFFFFFFFFu));
  }
  close_trigrams(out);
}

// Part of the 11x of the index build on an earlier index (see
// core/index/reuse.cc): with the tie ranks and the hub order kept, it took
// the lookup of a one-passage ingest into 100 000 passages from 0.26 s to
// 0.029 s of CPU (QueryLookup::build timed alone on one core).
//
// The trigram lists of `graph` from those of `earlier` (built from
// `earlier_graph`): nodes with an unchanged id and label have unchanged
// trigrams, and keep their places in the earlier lists under their new
// numbers while these ascend with the earlier ones; the other nodes' trigrams
// are computed and merged in. False (nothing written) when most nodes would
// need theirs computed.
bool reuse_trigrams(const Graph& graph, const Graph& earlier_graph, const QueryLookup& earlier,
                    std::span<const NodeIndex> same_id, QueryLookup& out) {
  const std::size_t n = graph.nodes.size();
  std::vector<NodeIndex> new_of(earlier_graph.nodes.size(), kNoTrigramNode);
  std::vector<NodeIndex> fresh;
  NodeIndex last = kNoTrigramNode;
  for (std::size_t i = 0; i < n; ++i) {
    const NodeIndex j = same_id[i];
    if (j != kNoTrigramNode && (last == kNoTrigramNode || j > last) &&
        earlier_graph.lowercase_keys[j] == graph.lowercase_keys[i]) {
      new_of[j] = static_cast<NodeIndex>(i);
      last = j;
    } else {
      fresh.push_back(static_cast<NodeIndex>(i));
    }
  }
  if (fresh.size() * 2 > n) return false;
  std::vector<std::uint64_t> added;
  std::vector<std::uint32_t> codes;
  for (NodeIndex i : fresh) {
    node_codes(graph, i, codes);
    for (std::uint32_t code : codes) added.push_back((std::uint64_t{code} << 32) | i);
  }
  std::sort(added.begin(), added.end());
  out.trigram_lows.reserve(earlier.trigram_lows.size() + added.size());
  std::size_t a = 0;
  std::vector<NodeIndex> kept;
  for (std::size_t t = 0; t <= earlier.trigram_codes.size(); ++t) {
    const std::uint32_t code =
        t < earlier.trigram_codes.size() ? earlier.trigram_codes[t] : UINT32_MAX;
    // Codes only the added entries have, before this one.
    while (a < added.size() && (t == earlier.trigram_codes.size() || (added[a] >> 32) < code)) {
      append_trigram_node(out, static_cast<std::uint32_t>(added[a] >> 32),
                          static_cast<NodeIndex>(added[a] & 0xFFFFFFFFu));
      ++a;
    }
    if (t == earlier.trigram_codes.size()) break;
    kept.clear();
    for (std::size_t r = earlier.trigram_runs[t]; r < earlier.trigram_runs[t + 1]; ++r) {
      const NodeIndex high = static_cast<NodeIndex>(earlier.run_high[r]) << 16;
      for (std::size_t l = earlier.run_starts[r]; l < earlier.run_starts[r + 1]; ++l) {
        const NodeIndex moved = new_of[high | earlier.trigram_lows[l]];
        if (moved != kNoTrigramNode) kept.push_back(moved);
      }
    }
    std::size_t k = 0;
    while (a < added.size() && (added[a] >> 32) == code) {
      const NodeIndex node = static_cast<NodeIndex>(added[a] & 0xFFFFFFFFu);
      while (k < kept.size() && kept[k] < node) append_trigram_node(out, code, kept[k++]);
      append_trigram_node(out, code, node);
      ++a;
    }
    while (k < kept.size()) append_trigram_node(out, code, kept[k++]);
  }
  close_trigrams(out);
  return true;
}

void build_tie_rank(const Graph& graph, QueryLookup& out) {
  const std::size_t n = graph.nodes.size();
  KV_CHECK(n <= UINT32_MAX);
  std::vector<NodeIndex> order(n);
  std::iota(order.begin(), order.end(), NodeIndex{0});
  // Node ids are distinct, so this order is total.
  par::stable_sort(order, [&](NodeIndex a, NodeIndex b) {
    if (out.level_degree[a] != out.level_degree[b])
      return out.level_degree[a] < out.level_degree[b];
    return graph.nodes[a].id < graph.nodes[b].id;
  });
  out.tie_rank.resize(n);
  for (std::size_t r = 0; r < n; ++r) out.tie_rank[order[r]] = static_cast<std::uint32_t>(r);
}

void build_hub_order(const Graph& graph, QueryLookup& out) {
  std::vector<NodeIndex> order = graph.function_nodes();
  if (order.empty()) {
    order.resize(graph.nodes.size());
    std::iota(order.begin(), order.end(), NodeIndex{0});
  }
  par::stable_sort(order, [&](NodeIndex a, NodeIndex b) { return hub_before(graph, a, b); });
  out.hub_order = std::move(order);
}

// Members are distinct and ascending, so ordering ties by node index gives
// exactly a stable sort's prefix; a bounded insertion keeps the cost linear in
// the block size.
std::vector<NodeIndex> listed_of(const QueryLookup& lookup, const Block& block) {
  struct Keyed {
    std::uint64_t key;
    NodeIndex node;
    bool operator<(const Keyed& o) const { return key != o.key ? key < o.key : node < o.node; }
  };
  std::vector<Keyed> top;
  top.reserve(kListedMembers + 1);
  for (NodeIndex m : block.members) {
    const Keyed k{lookup.level_degree[m], m};
    if (top.size() == kListedMembers && !(k < top.back())) continue;
    top.insert(std::upper_bound(top.begin(), top.end(), k), k);
    if (top.size() > kListedMembers) top.pop_back();
  }
  std::vector<NodeIndex> out;
  out.reserve(top.size());
  for (const Keyed& k : top) out.push_back(k.node);
  return out;
}

void build_listed(const Graph& graph, QueryLookup& out) {
  if (graph.blocks.empty()) return;
  std::vector<std::vector<NodeIndex>> lists = par::map_index(
      graph.blocks.size(), [&](std::size_t b) { return listed_of(out, graph.blocks[b]); });
  out.listed_starts.reserve(lists.size() + 1);
  for (const std::vector<NodeIndex>& l : lists) {
    out.listed_starts.push_back(out.listed.size());
    out.listed.insert(out.listed.end(), l.begin(), l.end());
  }
  out.listed_starts.push_back(out.listed.size());
}

// The block contexts' texts, after the listed members.
void build_block_texts(const Graph& graph, QueryLookup& out) {
  if (graph.blocks.empty()) return;
  std::vector<std::string> texts = par::map_index(graph.blocks.size(), [&](std::size_t b) {
    std::string text;
    append_block_context(text, graph.blocks[b].name, out.listed_members(static_cast<NodeIndex>(b)),
                         graph.blocks[b].members.size(),
                         [&](NodeIndex m) { return std::string_view(graph.nodes[m].id); });
    return text;
  });
  std::size_t total = 0;
  for (const std::string& t : texts) total += t.size();
  out.block_texts.reserve(total);
  out.block_text_starts.reserve(texts.size() + 1);
  for (const std::string& t : texts) {
    out.block_text_starts.push_back(out.block_texts.size());
    out.block_texts += t;
  }
  out.block_text_starts.push_back(out.block_texts.size());
}

// The nodes of `order` (ascending by `before`) and of `others` in one list
// ascending by `before`, a total order: `others` sorted, then merged.
template <class Before>
std::vector<NodeIndex> merge_order(std::vector<NodeIndex> order, std::vector<NodeIndex> others,
                                   const Before& before) {
  par::stable_sort(others, before);
  std::vector<NodeIndex> out(order.size() + others.size());
  std::merge(order.begin(), order.end(), others.begin(), others.end(), out.begin(), before);
  return out;
}

// Per node of `graph`, its node in the earlier graph, or kNoNode.
constexpr NodeIndex kNoNode = std::numeric_limits<NodeIndex>::max();

// The earlier order of the nodes still there whose `key` is unchanged (in
// their new numbering, so still ascending), and the other nodes of `wanted`.
template <class Key, class Wanted>
std::pair<std::vector<NodeIndex>, std::vector<NodeIndex>> kept_and_others(
    std::size_t n, std::span<const NodeIndex> earlier_order, std::span<const NodeIndex> earlier_of,
    const Key& unchanged, const Wanted& wanted) {
  std::vector<NodeIndex> new_of(
      earlier_order.empty() ? 0 : *std::max_element(earlier_order.begin(), earlier_order.end()) + 1,
      kNoNode);
  for (std::size_t i = 0; i < n; ++i) {
    if (earlier_of[i] != kNoNode && earlier_of[i] < new_of.size())
      new_of[earlier_of[i]] = static_cast<NodeIndex>(i);
  }
  std::vector<char> placed(n, 0);
  std::vector<NodeIndex> kept;
  kept.reserve(earlier_order.size());
  for (NodeIndex j : earlier_order) {
    const NodeIndex i = new_of[j];
    if (i == kNoNode || !wanted(i) || !unchanged(i, j)) continue;
    kept.push_back(i);
    placed[i] = 1;
  }
  std::vector<NodeIndex> others;
  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i] == 0 && wanted(static_cast<NodeIndex>(i)))
      others.push_back(static_cast<NodeIndex>(i));
  }
  return {std::move(kept), std::move(others)};
}

// A lookup of `graph` with its levels, level-degree keys and function range.
QueryLookup with_levels(const Graph& graph) {
  KV_CHECK(graph.lowercase_keys.size() == graph.nodes.size());
  QueryLookup out;
  const std::size_t n = graph.nodes.size();
  out.levels.reserve(n);
  out.level_degree.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.levels.push_back(graph.nodes[i].level);
    out.level_degree.push_back(level_degree_key(graph, static_cast<NodeIndex>(i)));
  }
  const auto first_other = std::find_if(out.levels.begin(), out.levels.end(),
                                        [](Level l) { return l != Level::Function; });
  out.functions_end = static_cast<NodeIndex>(first_other - out.levels.begin());
  out.functions_lead =
      std::find(first_other, out.levels.end(), Level::Function) == out.levels.end();
  return out;
}

}  // namespace

QueryLookup QueryLookup::build(const Graph& graph) {
  QueryLookup out = with_levels(graph);
  build_trigrams(graph, out);
  build_tie_rank(graph, out);
  build_hub_order(graph, out);
  out.list_blocks(graph);
  return out;
}

QueryLookup QueryLookup::build(const Graph& graph, const Graph& earlier_graph,
                               const QueryLookup& earlier, std::span<const NodeIndex> earlier_of) {
  KV_CHECK(earlier_of.size() == graph.nodes.size());
  QueryLookup out = with_levels(graph);
  const std::size_t n = graph.nodes.size();
  KV_CHECK(earlier.levels.size() == earlier_graph.nodes.size());
  if (!reuse_trigrams(graph, earlier_graph, earlier, earlier_of, out)) build_trigrams(graph, out);

  // Nodes whose level and degree are unchanged keep their earlier order
  // among themselves; the others are sorted and merged in.
  const bool has_functions =
      std::find(out.levels.begin(), out.levels.end(), Level::Function) != out.levels.end();
  const bool had_functions = std::find(earlier.levels.begin(), earlier.levels.end(),
                                       Level::Function) != earlier.levels.end();
  if (has_functions != had_functions || earlier.tie_rank.size() != earlier.levels.size()) {
    build_tie_rank(graph, out);
    build_hub_order(graph, out);
  } else {
    KV_CHECK(n <= UINT32_MAX);
    auto unchanged = [&](NodeIndex i, NodeIndex j) {
      return out.level_degree[i] == earlier.level_degree[j];
    };
    std::vector<NodeIndex> earlier_order(earlier.tie_rank.size());
    for (std::size_t j = 0; j < earlier.tie_rank.size(); ++j) {
      earlier_order[earlier.tie_rank[j]] = static_cast<NodeIndex>(j);
    }
    auto [kept, others] =
        kept_and_others(n, earlier_order, earlier_of, unchanged, [](NodeIndex) { return true; });
    const std::vector<NodeIndex> order =
        merge_order(std::move(kept), std::move(others), [&](NodeIndex a, NodeIndex b) {
          if (out.level_degree[a] != out.level_degree[b])
            return out.level_degree[a] < out.level_degree[b];
          return graph.nodes[a].id < graph.nodes[b].id;
        });
    out.tie_rank.resize(n);
    for (std::size_t r = 0; r < n; ++r) out.tie_rank[order[r]] = static_cast<std::uint32_t>(r);

    auto candidate = [&](NodeIndex i) {
      return !has_functions || out.levels[i] == Level::Function;
    };
    auto [kept_hubs, other_hubs] =
        kept_and_others(n, earlier.hub_order, earlier_of, unchanged, candidate);
    out.hub_order = merge_order(std::move(kept_hubs), std::move(other_hubs),
                                [&](NodeIndex a, NodeIndex b) { return hub_before(graph, a, b); });
  }
  out.list_blocks(graph);
  return out;
}

void QueryLookup::list_blocks(const Graph& graph) {
  KV_CHECK(listed_starts.empty() && block_text_starts.empty());
  KV_CHECK(levels.size() == graph.nodes.size());
  build_listed(graph, *this);
  build_block_texts(graph, *this);
}

std::vector<NodeIndex> QueryLookup::substring_hits(const Graph& graph,
                                                   std::string_view lowered) const {
  std::vector<NodeIndex> out;
  const std::size_t n = graph.lowercase_keys.size();
  if (lowered.size() < 3) {
    // No trigram to look up: the plain scan.
    for (std::size_t i = 0; i < n; ++i) {
      if (key_contains(graph, static_cast<NodeIndex>(i), lowered)) {
        out.push_back(static_cast<NodeIndex>(i));
      }
    }
    return out;
  }
  // Every trigram of a substring is a trigram of the key that holds it, so
  // the nodes on all of the query's trigram lists are a superset of the hits.
  std::vector<NodeList> lists;
  for (std::uint32_t code : distinct_codes(lowered)) {
    auto it = std::lower_bound(trigram_codes.begin(), trigram_codes.end(), code);
    if (it == trigram_codes.end() || *it != code) return out;
    const std::size_t t = static_cast<std::size_t>(it - trigram_codes.begin());
    lists.push_back({this, trigram_runs[t], trigram_runs[t + 1]});
  }
  std::sort(lists.begin(), lists.end(),
            [](const NodeList& a, const NodeList& b) { return a.size() < b.size(); });
  std::vector<NodeIndex> candidates = lists.front().nodes();
  for (std::size_t l = 1; l < lists.size() && candidates.size() > kFewCandidates; ++l) {
    intersect(candidates, lists[l]);
  }
  out.reserve(candidates.size());
  for (NodeIndex c : candidates) {
    if (key_contains(graph, c, lowered)) out.push_back(c);
  }
  return out;
}

}  // namespace kelavant
