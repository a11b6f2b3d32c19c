// Index::build over an earlier index: the nodes whose id, label and text the
// earlier graph holds unchanged keep the words, stems, weights and length the
// earlier index gives them, and only the others are analysed. The postings,
// the vocabulary, the stems and the trigram map are then laid out from these
// per-node lists by counting, with the earlier keys' byte order merged with
// that of the new keys, so no word is hashed into a map and no trigram set of
// a kept word is computed again. The result is field for field the index that
// Index::build(graph) gives.
//
// A one-passage ingest into bench/corpus.py's 100 000 passages spends 11x
// less CPU time in the index build this way, query lookup included (0.145 s
// against 1.63 s for the build from scratch, Index::build timed alone on one
// core, the machine shared with other builds; the "index" figure of the
// rebuild timing line, KELAVANT_TIMING, measures the same step).
#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/index.h"
#include "core/index/analysis.h"
#include "core/par.h"
#include "core/text.h"

namespace kelavant {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;
// Nodes per task when matching nodes with the earlier graph.
constexpr std::size_t kChunk = 1024;

// A key position (earlier, or in the interned numbering below) and a weight.
struct Entry {
  std::uint32_t at;
  float weight;
};

// Per node, the (key position, weight) entries of a keyed postings list:
// node i's are entries[starts[i], starts[i + 1]).
struct ByNode {
  std::vector<std::size_t> starts;
  std::vector<Entry> entries;

  std::span<const Entry> of(std::size_t i) const {
    return std::span<const Entry>(entries).subspan(starts[i], starts[i + 1] - starts[i]);
  }
};

// The postings of `lists` turned around, for an index of `nodes` nodes. The
// keys are cut into a few ranges of about equal postings, each counted and
// then scattered on the pool into places worked out beforehand, so each
// node's entries come in key order as one pass would lay them. (At 100 000
// passages this takes 20 ms less of a one-passage ingest's "index" line,
// bench/bench_ingest.py (d), than the one pass on the calling thread;
// perf samples of the calling thread, the machine shared.)
ByNode by_node(const KeyedLists<Posting>& lists, std::size_t nodes) {
  constexpr std::size_t kParts = 4;
  std::size_t total = 0;
  for (std::size_t k = 0; k < lists.size(); ++k) total += lists.list(k).size();
  // Part p holds the keys [cut[p], cut[p + 1]).
  std::array<std::size_t, kParts + 1> cut{};
  {
    std::size_t k = 0;
    std::size_t seen = 0;
    for (std::size_t p = 1; p < kParts; ++p) {
      while (k < lists.size() && seen < total * p / kParts) seen += lists.list(k++).size();
      cut[p] = k;
    }
    cut[kParts] = lists.size();
  }
  // counts[p][i]: node i's postings in part p; then the place of its next one.
  std::vector<std::vector<std::size_t>> counts = par::map_index(kParts, [&](std::size_t p) {
    std::vector<std::size_t> count(nodes, 0);
    for (std::size_t k = cut[p]; k < cut[p + 1]; ++k) {
      for (const Posting& posting : lists.list(k)) ++count[posting.node];
    }
    return count;
  });
  ByNode out;
  out.starts.assign(nodes + 1, 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < nodes; ++i) {
    out.starts[i] = at;
    for (std::vector<std::size_t>& count : counts) {
      const std::size_t c = count[i];
      count[i] = at;
      at += c;
    }
  }
  out.starts[nodes] = at;
  out.entries.resize(at);
  par::map_index(kParts, [&](std::size_t p) {
    std::vector<std::size_t>& fill = counts[p];
    for (std::size_t k = cut[p]; k < cut[p + 1]; ++k) {
      for (const Posting& posting : lists.list(k)) {
        out.entries[fill[posting.node]++] = {static_cast<std::uint32_t>(k), posting.weight};
      }
    }
    return 0;
  });
  return out;
}

// Keys numbered as the earlier list's positions, then the added keys (those
// the earlier list lacks) after them in the order they were first met.
struct Interned {
  std::size_t before = 0;  // the earlier list's key count
  std::vector<char> used;  // per earlier position: some node still has the key
  std::vector<std::string_view> added;
  std::unordered_map<std::string_view, std::uint32_t> added_at;

  template <class V>
  std::uint32_t intern(const KeyedLists<V>& earlier, std::string_view key) {
    if (const std::optional<std::size_t> p = earlier.position(key)) {
      used[*p] = 1;
      return static_cast<std::uint32_t>(*p);
    }
    auto [it, fresh] = added_at.emplace(key, static_cast<std::uint32_t>(before + added.size()));
    if (fresh) added.push_back(key);
    return it->second;
  }
};

// The keys of the new list in byte order: the earlier keys still used and the
// added ones, merged; and the new position of every interned key.
struct Layout {
  std::vector<std::string_view> keys;
  std::vector<std::uint32_t> position;     // by interned number; kNone for a dropped key
  std::vector<std::uint32_t> added_order;  // added key numbers (from 0) in byte order
};

template <class V>
Layout lay_out(const KeyedLists<V>& earlier, const Interned& interned) {
  Layout out;
  out.added_order.resize(interned.added.size());
  std::iota(out.added_order.begin(), out.added_order.end(), std::uint32_t{0});
  std::sort(out.added_order.begin(), out.added_order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return interned.added[a] < interned.added[b];
  });
  out.position.assign(interned.before + interned.added.size(), kNone);
  out.keys.reserve(interned.before + interned.added.size());
  std::size_t a = 0;
  for (std::size_t p = 0; p <= interned.before; ++p) {
    // The added keys before earlier key p (none equals it: it was found).
    while (a < out.added_order.size() &&
           (p == interned.before || interned.added[out.added_order[a]] < earlier.key(p))) {
      out.position[interned.before + out.added_order[a]] =
          static_cast<std::uint32_t>(out.keys.size());
      out.keys.push_back(interned.added[out.added_order[a]]);
      ++a;
    }
    if (p < interned.before && interned.used[p] != 0) {
      out.position[p] = static_cast<std::uint32_t>(out.keys.size());
      out.keys.push_back(earlier.key(p));
    }
  }
  KV_CHECK(out.keys.size() <= UINT32_MAX);
  return out;
}

// Where node i's entries come from: the earlier index (node `earlier`) or
// the fresh analysis number `fresh`.
struct Source {
  std::uint32_t earlier;
  std::uint32_t fresh;
};

// The postings keyed by `layout`'s keys from every node's entries in node
// order, so each list is ascending by node.
template <class EntriesOf>
KeyedLists<Posting> postings(std::size_t n, const Layout& layout, const EntriesOf& entries_of) {
  std::vector<std::uint32_t> offsets(layout.keys.size() + 1, 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (const Entry& e : entries_of(i)) ++offsets[layout.position[e.at] + 1];
  }
  for (std::size_t k = 1; k < offsets.size(); ++k) {
    total += offsets[k];
    KV_CHECK(total <= UINT32_MAX);
    offsets[k] = static_cast<std::uint32_t>(total);
  }
  std::vector<Posting> values(total);
  std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (const Entry& e : entries_of(i)) {
      values[fill[layout.position[e.at]]++] = Posting{static_cast<NodeIndex>(i), e.weight};
    }
  }
  return KeyedLists<Posting>(layout.keys, std::move(offsets), std::move(values));
}

// The trigram map of the new vocabulary: the earlier lists with their
// positions moved (dropped words left out), merged with the positions of the
// added words.
void lay_out_trigrams(const Index& earlier, const Layout& words, Index& index) {
  const std::size_t before = earlier.vocabulary.size();
  index.trigram_counts.assign(words.keys.size(), 0);
  for (std::size_t p = 0; p < before; ++p) {
    if (words.position[p] != kNone)
      index.trigram_counts[words.position[p]] = earlier.trigram_counts[p];
  }
  // The added words' trigram sets, in byte order of the words (so their new
  // positions ascend).
  std::vector<std::uint32_t> added_positions;
  added_positions.reserve(words.added_order.size());
  for (std::uint32_t a : words.added_order) added_positions.push_back(words.position[before + a]);
  const std::vector<std::vector<std::string>> sets =
      par::map(added_positions, [&](std::uint32_t p) { return text::trigrams(words.keys[p]); });
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> added_lists;
  for (std::size_t w = 0; w < sets.size(); ++w) {
    index.trigram_counts[added_positions[w]] = static_cast<std::uint32_t>(sets[w].size());
    for (const std::string& tri : sets[w]) added_lists[tri].push_back(added_positions[w]);
  }
  std::vector<std::string_view> new_keys;
  for (const auto& [tri, list] : added_lists) {
    if (!earlier.trigrams.contains(tri)) new_keys.push_back(tri);
  }
  std::sort(new_keys.begin(), new_keys.end());

  std::vector<std::string_view> keys;
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> values;
  auto emit = [&](std::string_view key) {
    if (values.size() == offsets.back()) return;
    KV_CHECK(values.size() <= UINT32_MAX);
    keys.push_back(key);
    offsets.push_back(static_cast<std::uint32_t>(values.size()));
  };
  std::size_t j = 0;
  for (std::size_t k = 0; k <= earlier.trigrams.size(); ++k) {
    while (j < new_keys.size() &&
           (k == earlier.trigrams.size() || new_keys[j] < earlier.trigrams.key(k))) {
      const std::vector<std::uint32_t>& list = added_lists.find(new_keys[j])->second;
      values.insert(values.end(), list.begin(), list.end());
      emit(new_keys[j]);
      ++j;
    }
    if (k == earlier.trigrams.size()) break;
    const std::string_view key = earlier.trigrams.key(k);
    const auto extra = added_lists.find(key);
    std::span<const std::uint32_t> more;
    if (extra != added_lists.end()) more = extra->second;
    std::size_t m = 0;
    for (std::uint32_t p : earlier.trigrams.list(k)) {
      const std::uint32_t moved = words.position[p];
      if (moved == kNone) continue;
      while (m < more.size() && more[m] < moved) values.push_back(more[m++]);
      values.push_back(moved);
    }
    values.insert(values.end(), more.begin() + static_cast<std::ptrdiff_t>(m), more.end());
    emit(key);
  }
  index.trigrams = KeyedLists<std::uint32_t>(keys, std::move(offsets), std::move(values));
}

}  // namespace

Index Index::build(const Graph& graph, const Graph& earlier_graph, const Index& earlier) {
  const std::size_t n = graph.nodes.size();
  KV_CHECK(n <= kUnassignedBlock);
  KV_CHECK(earlier.doc_len.size() == earlier_graph.nodes.size());
  if (n == 0 || earlier_graph.nodes.empty()) return build(graph);

  // The earlier node of every node whose id, label and text are unchanged.
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::uint32_t> earlier_of(n, kNone);
  // The earlier node of every node whose id is unchanged, for the lookup.
  std::vector<NodeIndex> same_id(n, kNone);
  const std::vector<std::size_t> fresh_counts = par::map_index(chunks, [&](std::size_t c) {
    std::size_t fresh = 0;
    for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      const Node& node = graph.nodes[i];
      const std::optional<NodeIndex> j = earlier_graph.find(node.id);
      if (j) same_id[i] = *j;
      if (j && earlier_graph.nodes[*j].label == node.label &&
          earlier_graph.nodes[*j].text == node.text) {
        earlier_of[i] = *j;
      } else {
        ++fresh;
      }
    }
    return fresh;
  });
  const std::size_t fresh_total =
      std::accumulate(fresh_counts.begin(), fresh_counts.end(), std::size_t{0});
  // With most nodes new, the build from scratch, whose merging runs on the
  // pool, costs less than interning their words one by one.
  if (fresh_total * 2 > n) return build(graph);

  std::vector<Source> sources(n);
  std::vector<NodeIndex> fresh_nodes;
  fresh_nodes.reserve(fresh_total);
  for (std::size_t i = 0; i < n; ++i) {
    sources[i] = {earlier_of[i], kNone};
    if (earlier_of[i] == kNone) {
      sources[i].fresh = static_cast<std::uint32_t>(fresh_nodes.size());
      fresh_nodes.push_back(static_cast<NodeIndex>(i));
    }
  }
  std::vector<std::uint32_t>().swap(earlier_of);
  const std::vector<index_detail::NodeTerms> analysed =
      par::map(fresh_nodes, [&](NodeIndex i) { return index_detail::analyse(graph.nodes[i]); });

  const std::size_t earlier_n = earlier_graph.nodes.size();
  ByNode earlier_words;
  ByNode earlier_stems;
  par::invoke([&] { earlier_words = by_node(earlier.words, earlier_n); },
              [&] { earlier_stems = by_node(earlier.stems, earlier_n); });

  // The fresh nodes' words and stems, interned; the earlier keys that kept
  // nodes still use, marked.
  Interned words{earlier.words.size(), std::vector<char>(earlier.words.size(), 0), {}, {}};
  Interned stems{earlier.stems.size(), std::vector<char>(earlier.stems.size(), 0), {}, {}};
  std::vector<std::vector<Entry>> fresh_words(analysed.size());
  std::vector<std::vector<Entry>> fresh_stems(analysed.size());
  for (std::size_t f = 0; f < analysed.size(); ++f) {
    for (const auto& [word, w] : analysed[f].words) {
      fresh_words[f].push_back({words.intern(earlier.words, word), w});
    }
    for (const auto& [s, w] : analysed[f].stems) {
      fresh_stems[f].push_back({stems.intern(earlier.stems, s), w});
    }
  }
  for (const Source& s : sources) {
    if (s.earlier == kNone) continue;
    for (const Entry& e : earlier_words.of(s.earlier)) words.used[e.at] = 1;
    for (const Entry& e : earlier_stems.of(s.earlier)) stems.used[e.at] = 1;
  }

  Index index;
  index.n_docs = n;
  index.doc_len.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    index.doc_len[i] = sources[i].earlier != kNone ? earlier.doc_len[sources[i].earlier]
                                                   : analysed[sources[i].fresh].length;
  }
  float total = 0.0f;
  for (float len : index.doc_len) total += len;
  index.avgdl = total / static_cast<float>(n);

  const Layout word_layout = lay_out(earlier.words, words);
  const Layout stem_layout = lay_out(earlier.stems, stems);
  par::invoke(
      [&] {
        index.words = postings(n, word_layout, [&](std::size_t i) -> std::span<const Entry> {
          const Source& s = sources[i];
          return s.earlier != kNone ? earlier_words.of(s.earlier) : fresh_words[s.fresh];
        });
      },
      [&] {
        index.stems = postings(n, stem_layout, [&](std::size_t i) -> std::span<const Entry> {
          const Source& s = sources[i];
          return s.earlier != kNone ? earlier_stems.of(s.earlier) : fresh_stems[s.fresh];
        });
      });
  index.vocabulary.reserve(word_layout.keys.size());
  for (std::string_view w : word_layout.keys) index.vocabulary.emplace_back(w);
  lay_out_trigrams(earlier, word_layout, index);
  index_detail::lay_out_node_words(index);
  index.lookup = QueryLookup::build(graph, earlier_graph, earlier.lookup, same_id);
  return index;
}

}  // namespace kelavant
