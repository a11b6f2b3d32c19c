#include "core/index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/error.h"
#include "core/index/analysis.h"
#include "core/par.h"
#include "core/text.h"

namespace kelavant {
namespace {

// Index building groups (key, value) pairs by key on the pool: items are cut
// into fixed chunks, each chunk sorts its pairs into shards by key hash, and
// each shard then builds its part of the map from the chunks in order. So the
// values of a key keep item order, and neither the thread count nor the
// schedule shows in the result.
constexpr std::size_t kShards = 64;
// Items (nodes, vocabulary words) per chunk. Only the speed depends on it:
// chunks of 64 made the index phase of a rebuild take 1.3x as long at 100 000
// passages, and from 256 up to 16 384 no size was faster beyond the noise in
// two runs (the "index" time of the rebuild timing line that
// bench/bench_ingest.py reads).
constexpr std::size_t kChunk = 256;

template <class V>
struct Sharded {
  std::array<std::vector<std::pair<std::string, V>>, kShards> shards;

  void add(std::string key, V value) {
    shards[StringHash{}(key) % kShards].emplace_back(std::move(key), value);
  }
};

// key -> values, from per-chunk shards in chunk order, as one map per shard
// (no two share a key). Consumes the chunks.
template <class V>
std::vector<StringMap<std::vector<V>>> merge_shards(std::vector<Sharded<V>>& chunks) {
  return par::map_index(kShards, [&](std::size_t s) {
    StringMap<std::vector<V>> part;
    for (Sharded<V>& chunk : chunks) {
      for (auto& [key, value] : chunk.shards[s]) part[std::move(key)].push_back(value);
      std::vector<std::pair<std::string, V>>().swap(chunk.shards[s]);
    }
    return part;
  });
}

// What a range of nodes contributes to the index.
struct NodeChunk {
  std::vector<float> lengths;
  Sharded<Posting> words;
  Sharded<Posting> stems;
};

void add_node_terms(const Node& node, NodeIndex index, NodeChunk& out) {
  index_detail::NodeTerms terms = index_detail::analyse(node);
  for (auto& [word, w] : terms.words) out.words.add(std::move(word), Posting{index, w});
  for (auto& [s, w] : terms.stems) out.stems.add(std::move(s), Posting{index, w});
  out.lengths.push_back(terms.length);
}

// The query terms without repeats, first occurrence kept.
std::vector<std::string_view> distinct(std::span<const std::string> terms) {
  std::vector<std::string_view> out;
  out.reserve(terms.size());
  // A query has a few terms: comparing with those kept costs less than a set.
  constexpr std::size_t kFewTerms = 16;
  if (terms.size() <= kFewTerms) {
    for (const std::string& t : terms) {
      if (std::find(out.begin(), out.end(), std::string_view(t)) == out.end()) out.push_back(t);
    }
    return out;
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : terms) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

// A vocabulary word that shares trigrams with a query term, and how much.
struct KeptWord {
  std::uint32_t position;
  double similarity;
};

// The words on `lists` (a query term's trigram lists) whose similarity to the
// term, with `query_trigrams` trigrams, is at least `min_similarity`, in the
// order they were first met. Counts in `shared`, which holds 0 for every
// position on entry and again on return.
template <class Count>
std::vector<KeptWord> shared_words(const Index& index,
                                   std::span<const std::span<const std::uint32_t>> lists,
                                   std::size_t query_trigrams, double min_similarity,
                                   std::span<Count> shared) {
  KV_CHECK(index.trigram_counts.size() == index.vocabulary.size());
  std::size_t entries = 0;
  for (std::span<const std::uint32_t> list : lists) entries += list.size();
  // Everything is allocated before the first count, so that nothing can
  // throw while `shared` holds counts.
  std::vector<std::uint32_t> touched;
  touched.reserve(entries);
  std::vector<KeptWord> kept;
  kept.reserve(entries);
  for (std::span<const std::uint32_t> list : lists) {
    for (std::uint32_t p : list) {
      if (shared[p]++ == 0) touched.push_back(p);
    }
  }
  for (std::uint32_t p : touched) {
    const std::size_t s = shared[p];
    shared[p] = 0;
    const std::size_t w = index.trigram_counts[p];
    const double similarity = static_cast<double>(s) / static_cast<double>(query_trigrams + w - s);
    if (similarity >= min_similarity) kept.push_back({p, similarity});
  }
  return kept;
}

// The words of `index` from their postings lists, and the vocabulary, the
// trigram map and each node's words, which come of them.
void build_words(Index& index, std::vector<StringMap<Postings>> lists) {
  // The keyed lists hold their keys in byte order, the vocabulary's order.
  index.words = KeyedLists<Posting>(std::move(lists));
  index.vocabulary.reserve(index.words.size());
  for (const auto& [word, postings] : index.words) index.vocabulary.emplace_back(word);

  const std::size_t words = index.vocabulary.size();
  KV_CHECK(words <= UINT32_MAX);
  index.trigram_counts.resize(words);
  std::vector<Sharded<std::uint32_t>> trigram_chunks =
      par::map_index((words + kChunk - 1) / kChunk, [&](std::size_t c) {
        Sharded<std::uint32_t> chunk;
        const std::size_t end = std::min(words, (c + 1) * kChunk);
        for (std::size_t p = c * kChunk; p < end; ++p) {
          std::vector<std::string> tris = text::trigrams(index.vocabulary[p]);
          index.trigram_counts[p] = static_cast<std::uint32_t>(tris.size());
          for (std::string& tri : tris) chunk.add(std::move(tri), static_cast<std::uint32_t>(p));
        }
        return chunk;
      });
  index.trigrams = KeyedLists<std::uint32_t>(merge_shards(trigram_chunks));
  index_detail::lay_out_node_words(index);
}

}  // namespace

namespace index_detail {

NodeTerms analyse(const Node& node) {
  NodeTerms out;
  StringMap<std::size_t> slot;
  auto add = [&](std::string word, float w) {
    auto [it, fresh] = slot.emplace(word, out.words.size());
    if (fresh) {
      out.words.emplace_back(std::move(word), w);
    } else {
      out.words[it->second].second += w;
    }
  };
  for (std::string& w : text::terms(node.label)) add(std::move(w), Index::kLabelWeight);
  for (std::string& w : text::terms(node.text)) add(std::move(w), Index::kTextWeight);

  StringMap<std::size_t> stem_slot;
  for (const auto& [word, w] : out.words) {
    out.length += w;
    std::string s = text::stem(word);
    auto [it, fresh] = stem_slot.emplace(s, out.stems.size());
    if (fresh) {
      out.stems.emplace_back(std::move(s), w);
    } else {
      out.stems[it->second].second += w;
    }
  }
  return out;
}

void lay_out_node_words(Index& index) {
  const std::size_t n = index.n_docs;
  std::vector<std::uint32_t> starts(n + 1, 0);
  for (std::size_t k = 0; k < index.words.size(); ++k) {
    for (const Posting& p : index.words.list(k)) ++starts[p.node + 1];
  }
  // The total is that of the word postings, which fits (KeyedLists).
  for (std::size_t i = 0; i < n; ++i) starts[i + 1] += starts[i];
  std::vector<std::uint32_t> words(starts[n]);
  std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
  for (std::size_t k = 0; k < index.words.size(); ++k) {
    for (const Posting& p : index.words.list(k))
      words[fill[p.node]++] = static_cast<std::uint32_t>(k);
  }
  index.node_word_starts = std::move(starts);
  index.node_words = std::move(words);
}

}  // namespace index_detail

Index Index::build(const Graph& graph) {
  const std::size_t n = graph.nodes.size();
  KV_CHECK(n <= kUnassignedBlock);
  Index index;
  index.n_docs = n;
  if (n == 0) return index;

  std::vector<NodeChunk> chunks = par::map_index((n + kChunk - 1) / kChunk, [&](std::size_t c) {
    NodeChunk chunk;
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      add_node_terms(graph.nodes[i], static_cast<NodeIndex>(i), chunk);
    }
    return chunk;
  });
  std::vector<Sharded<Posting>> word_chunks;
  std::vector<Sharded<Posting>> stem_chunks;
  index.doc_len.reserve(n);
  for (NodeChunk& chunk : chunks) {
    index.doc_len.insert(index.doc_len.end(), chunk.lengths.begin(), chunk.lengths.end());
    word_chunks.push_back(std::move(chunk.words));
    stem_chunks.push_back(std::move(chunk.stems));
  }
  std::vector<NodeChunk>().swap(chunks);

  float total = 0.0f;
  for (float len : index.doc_len) total += len;
  index.avgdl = total / static_cast<float>(n);

  // The words with what comes of them (the vocabulary, the trigram map, each
  // node's words), the stems and the lookup need nothing of one another and
  // are built at the same time. (The "index" figure of the rebuild timing
  // line for bench/bench_ingest.py (d)'s "ingest_batch" of 100 000 passages:
  // 0.50-0.59 s, against 0.80-0.96 s one after the other.)
  par::invoke([&] { build_words(index, merge_shards(word_chunks)); },
              [&] {
                par::invoke([&] { index.stems = KeyedLists<Posting>(merge_shards(stem_chunks)); },
                            [&] { index.lookup = QueryLookup::build(graph); });
              });
  return index;
}

float Index::idf(std::size_t df) const {
  const float big_n = static_cast<float>(n_docs);
  const float small_n = static_cast<float>(df);
  return std::log((big_n - small_n + 0.5f) / (small_n + 0.5f) + 1.0f);
}

namespace {

// One posting's BM25 contribution, for a list of idf `weight` and the
// floored mean length `avg`.
float bm25_of(const Index& index, const Posting& p, float weight, float avg) {
  const float dl = index.doc_len[p.node];
  const float tf = p.weight;
  return ((weight * tf) * Index::kK1Plus1) /
         (((dl * Index::kB) / avg + (1.0f - Index::kB)) * Index::kK1 + tf);
}

// The postings lists of the distinct terms found in `lists`, in the terms'
// order, each term looked up as key(term).
template <class Key>
std::vector<std::span<const Posting>> found_lists(const KeyedLists<Posting>& lists,
                                                  std::span<const std::string> terms, Key&& key) {
  std::vector<std::span<const Posting>> out;
  for (std::string_view t : distinct(terms)) {
    auto it = lists.find(key(t));
    if (it != lists.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::span<const Posting>> word_lists(const Index& index,
                                                 std::span<const std::string> terms) {
  return found_lists(index.words, terms, [](std::string_view t) { return t; });
}

std::vector<std::span<const Posting>> stem_lists(const Index& index,
                                                 std::span<const std::string> terms) {
  return found_lists(index.stems, terms, [](std::string_view t) { return text::stem(t); });
}

}  // namespace

void Index::bm25(std::span<const Posting> postings, NodeScores& scores) const {
  if (postings.empty()) return;
  const float weight = idf(postings.size());
  const float avg = std::fmax(avgdl, kMinAvgdl);
  for (const Posting& p : postings) scores[p.node] += bm25_of(*this, p, weight, avg);
}

void Index::add_exact(std::span<const std::string> terms, NodeScores& scores) const {
  for (std::span<const Posting> list : word_lists(*this, terms)) bm25(list, scores);
}

void Index::add_stem(std::span<const std::string> terms, NodeScores& scores) const {
  for (std::span<const Posting> list : stem_lists(*this, terms)) bm25(list, scores);
}

std::vector<SimilarTerm> Index::similar_terms(std::string_view term, std::size_t k,
                                              double min_similarity) const {
  std::vector<SimilarTerm> out;
  if (trigrams.empty()) return out;
  const std::vector<std::string> query = text::trigrams(term);
  std::vector<std::span<const std::uint32_t>> lists;
  for (const std::string& tri : query) {
    auto it = trigrams.find(tri);
    if (it != trigrams.end()) lists.push_back(it->second);
  }
  // Shared trigram counts by vocabulary position: in bytes from the index's
  // pool, or, when a count could pass 255, in an array of the call's own.
  std::vector<KeptWord> kept;
  if (query.size() <= UINT8_MAX) {
    ScratchPool<TrigramCounts>::Handle counts =
        count_scratch->acquire([] { return std::make_unique<TrigramCounts>(); });
    if (counts->shared.size() < vocabulary.size()) counts->shared.resize(vocabulary.size(), 0);
    kept = shared_words<std::uint8_t>(*this, lists, query.size(), min_similarity, counts->shared);
  } else {
    std::vector<std::uint32_t> shared(vocabulary.size(), 0);
    kept = shared_words<std::uint32_t>(*this, lists, query.size(), min_similarity, shared);
  }
  // Positions are distinct and the vocabulary is in byte order, so ordering
  // ties by position orders them by word, and this order is total.
  auto before = [](const KeptWord& a, const KeptWord& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.position < b.position;
  };
  const std::size_t keep = std::min(k, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep), kept.end(),
                    before);
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    out.push_back({vocabulary[kept[i].position], kept[i].similarity});
  return out;
}

namespace {

// The fuzzy search's scores into `scores`; gives its corrections.
std::vector<Correction> fuzzy_into(const Index& index, std::span<const std::string> terms,
                                   double min_similarity, NodeScores& scores) {
  std::vector<Correction> corrections;
  if (index.words.empty()) return corrections;
  const float avg = std::fmax(index.avgdl, Index::kMinAvgdl);
  for (std::string_view t : distinct(terms)) {
    for (SimilarTerm& candidate : index.similar_terms(t, 3, min_similarity)) {
      const std::span<const Posting> postings = index.words.at(candidate.word);
      const float weight = index.idf(postings.size()) * static_cast<float>(candidate.similarity);
      for (const Posting& p : postings) scores[p.node] += bm25_of(index, p, weight, avg);
      corrections.push_back({std::string(t), std::move(candidate.word), candidate.similarity});
    }
  }
  return corrections;
}

}  // namespace

std::vector<Correction> Index::search_fuzzy(std::span<const std::string> terms,
                                            double min_similarity, NodeScores& scores) const {
  return fuzzy_into(*this, terms, min_similarity, scores);
}

}  // namespace kelavant
