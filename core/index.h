// The memory's lexical index: BM25 over the words and over the stems of every
// graph node, and a trigram map over the indexed words for fuzzy matching.
//
// An Index is built whole from a Graph by Index::build and never changes
// afterwards; the memory replaces it on every rebuild. It owns all its strings
// and keeps no reference to the Graph. It holds no lock: any number of
// searches may read it at once under the memory read lock of the engine.
// No operation fails; a word, stem or trigram that is not indexed simply
// contributes nothing.
#ifndef KELAVANT_CORE_INDEX_H_
#define KELAVANT_CORE_INDEX_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/graph.h"
#include "core/lookup.h"
#include "core/scratch_pool.h"

namespace kelavant {

// One node of a postings list and the weight of the word (or stem) in it.
struct Posting {
  NodeIndex node;
  float weight;
  bool operator==(const Posting&) const = default;
};
// Ascending node order, each node at most once, never empty.
using Postings = std::vector<Posting>;

// String keys to lists of values, all lists in one array: the read side of a
// StringMap<std::vector<V>> (find, contains, at, iteration) at a fraction of
// its memory. The keys are views into an arena shared by every copy, ordered
// by byte order (also the iteration order); found through an id table over
// key positions. Built whole, never changed.
template <class V>
class KeyedLists {
 public:
  using value_type = std::pair<std::string_view, std::span<const V>>;

  class const_iterator {
   public:
    const value_type& operator*() const { return value_; }
    const value_type* operator->() const { return &value_; }
    const_iterator& operator++() {
      ++at_;
      load();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class KeyedLists;
    const_iterator(const KeyedLists* lists, std::size_t at) : lists_(lists), at_(at) { load(); }
    void load() {
      if (at_ < lists_->keys_.size()) value_ = {lists_->keys_[at_], lists_->list(at_)};
    }
    const KeyedLists* lists_;
    std::size_t at_;
    value_type value_;
  };

  KeyedLists() = default;
  // Takes the lists of `map` (empty lists included).
  explicit KeyedLists(StringMap<std::vector<V>> map) {
    std::vector<std::string_view> order;
    order.reserve(map.size());
    for (const auto& [key, list] : map) order.push_back(key);
    std::sort(order.begin(), order.end());
    auto strings = std::make_shared<StringArena>();
    keys_.reserve(order.size());
    offsets_.reserve(order.size() + 1);
    offsets_.push_back(0);
    std::size_t total = 0;
    for (const auto& [key, list] : map) total += list.size();
    KV_CHECK(total <= std::numeric_limits<std::uint32_t>::max());
    values_.reserve(total);
    for (std::string_view key : order) {
      std::vector<V>& list = map.find(key)->second;
      values_.insert(values_.end(), list.begin(), list.end());
      std::vector<V>().swap(list);
      offsets_.push_back(static_cast<std::uint32_t>(values_.size()));
      keys_.push_back(strings->add(key));
      table_.insert(keys_.back(), static_cast<NodeIndex>(keys_.size() - 1));
    }
    strings_ = std::move(strings);
  }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, keys_.size()); }
  const_iterator find(std::string_view key) const {
    const std::optional<NodeIndex> at = table_.find(key, [this](NodeIndex k) { return keys_[k]; });
    return at ? const_iterator(this, *at) : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // REQUIRES: contains(key).
  std::span<const V> at(std::string_view key) const {
    const const_iterator it = find(key);
    KV_CHECK(it != end());
    return it->second;
  }
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  // The lists as a map again (tests and tools).
  StringMap<std::vector<V>> to_map() const {
    StringMap<std::vector<V>> out;
    for (const auto& [key, list] : *this)
      out.emplace(key, std::vector<V>(list.begin(), list.end()));
    return out;
  }
  bool operator==(const KeyedLists& other) const {
    if (size() != other.size()) return false;
    for (std::size_t k = 0; k < size(); ++k) {
      const std::span<const V> a = list(k);
      const std::span<const V> b = other.list(k);
      if (keys_[k] != other.keys_[k] || !std::equal(a.begin(), a.end(), b.begin(), b.end())) {
        return false;
      }
    }
    return true;
  }

 private:
  std::span<const V> list(std::size_t k) const {
    return {values_.data() + offsets_[k], values_.data() + offsets_[k + 1]};
  }

  std::shared_ptr<const StringArena> strings_;
  std::vector<std::string_view> keys_;
  std::vector<std::uint32_t> offsets_;  // one per key and one past the end
  std::vector<V> values_;
  NodeIdTable table_;
};

// The dense vector of one function node.
struct DenseVector {
  NodeIndex node;
  std::vector<float> vector;
  bool operator==(const DenseVector&) const = default;
};

// Node index to score: a flat map (entries in insertion order plus an
// open-addressing table of positions), so that scoring a word found in many
// nodes costs no allocation per node. Callers order results themselves.
class ScoreMap {
 public:
  using value_type = std::pair<NodeIndex, float>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = std::vector<value_type>::iterator;

  float& operator[](NodeIndex node) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t i = slot_of(node);
    while (slots_[i] != kEmpty) {
      if (entries_[slots_[i]].first == node) return entries_[slots_[i]].second;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back(node, 0.0f);
    return entries_.back().second;
  }
  const_iterator find(NodeIndex node) const {
    if (slots_.empty()) return entries_.end();
    std::size_t i = slot_of(node);
    while (slots_[i] != kEmpty) {
      if (entries_[slots_[i]].first == node) return entries_.begin() + slots_[i];
      i = (i + 1) & (slots_.size() - 1);
    }
    return entries_.end();
  }
  // REQUIRES: `node` has a score.
  float at(NodeIndex node) const {
    const const_iterator it = find(node);
    KV_CHECK(it != end());
    return it->second;
  }
  std::size_t count(NodeIndex node) const { return find(node) == end() ? 0 : 1; }
  // Makes room for `n` entries without growing.
  void reserve(std::size_t n) {
    entries_.reserve(n);
    std::size_t size = slots_.empty() ? 64 : slots_.size();
    while ((n + 1) * 2 > size) size *= 2;
    if (size > slots_.size()) rehash(size);
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  void clear() {
    entries_.clear();
    slots_.clear();
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  std::size_t slot_of(NodeIndex node) const {
    return (static_cast<std::size_t>(node) * 0x9E3779B97F4A7C15ull >> 17) & (slots_.size() - 1);
  }
  void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }
  void rehash(std::size_t size) {
    std::vector<std::uint32_t> slots(size, kEmpty);
    slots_.swap(slots);
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      std::size_t i = slot_of(entries_[e].first);
      while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = static_cast<std::uint32_t>(e);
    }
  }

  std::vector<value_type> entries_;
  std::vector<std::uint32_t> slots_;
};

// The arrays behind one call's NodeScores: a value and a bit per node (the
// nodes that hold a value), and those nodes in first-touch order. Kept all
// zero between calls.
struct ScoreScratch {
  std::vector<float> values;
  std::vector<std::uint64_t> held;
  // The nodes holding a score in first-touch order: order[0, touched), room
  // for every node (pages are only taken as they are written).
  std::unique_ptr<NodeIndex[]> order;
  std::size_t order_room = 0;
  std::size_t touched = 0;
};

// Node index to score for one call, in arrays as long as the graph taken from
// a pool that the index keeps: adding to a node's score is one array access,
// and the entries come out in ascending node order without a sort. Every
// score starts at 0, like a fresh ScoreMap entry. The arrays go back to the
// pool zeroed. For one thread at a time.
class NodeScores {
 public:
  NodeScores(ScratchPool<ScoreScratch>& pool, std::size_t node_count);
  ~NodeScores();
  NodeScores(const NodeScores&) = delete;
  NodeScores& operator=(const NodeScores&) = delete;

  // REQUIRES: node < node_count.
  float& operator[](NodeIndex node) {
    std::uint64_t& word = scratch_->held[node / 64];
    const std::uint64_t bit = std::uint64_t{1} << (node % 64);
    if ((word & bit) == 0) {
      scratch_->order[scratch_->touched++] = node;
      word |= bit;
    }
    return scratch_->values[node];
  }
  float value(NodeIndex node) const { return scratch_->values[node]; }
  // Asks for the cache lines that operator[](node) will write.
  void prefetch(NodeIndex node) const {
    __builtin_prefetch(&scratch_->values[node], 1);
    __builtin_prefetch(&scratch_->held[node / 64], 1);
  }
  std::size_t size() const { return scratch_->touched; }
  bool empty() const { return scratch_->touched == 0; }
  // The nodes holding a score, in the order they first got one.
  std::span<const NodeIndex> first_touch() const {
    return {scratch_->order.get(), scratch_->touched};
  }
  // Calls f(node, score) for every entry, in ascending node order.
  template <class F>
  void for_each_by_node(F&& f) const {
    const std::span<const NodeIndex> order = first_touch();
    if (std::is_sorted(order.begin(), order.end())) {
      for (NodeIndex node : order) f(node, scratch_->values[node]);
      return;
    }
    const std::vector<std::uint64_t>& held = scratch_->held;
    for (std::size_t w = 0; w < held.size(); ++w) {
      for (std::uint64_t word = held[w]; word != 0; word &= word - 1) {
        const NodeIndex node = static_cast<NodeIndex>(w * 64 + std::countr_zero(word));
        f(node, scratch_->values[node]);
      }
    }
  }
  // The entries as a ScoreMap, in first-touch order.
  ScoreMap to_map() const;

 private:
  ScratchPool<ScoreScratch>::Handle scratch_;
};

// A vocabulary word similar to a query term.
struct SimilarTerm {
  std::string word;
  double similarity;  // Jaccard index of the two trigram sets
  bool operator==(const SimilarTerm&) const = default;
};

// A spelling correction of the fuzzy search: the query term, the vocabulary
// word it was matched to and their similarity.
struct Correction {
  std::string term;
  std::string word;
  double similarity;
  bool operator==(const Correction&) const = default;
};

struct FuzzyResult {
  ScoreMap scores;
  // By query term (first occurrence), then candidate order; at most 3 per term.
  std::vector<Correction> corrections;
};

struct Index {
  // BM25 constants, all 32-bit: k1 = 1.2, b = 0.75, k1 + 1 = 2.2.
  static constexpr float kK1 = 1.2f;
  static constexpr float kB = 0.75f;
  static constexpr float kK1Plus1 = 2.2f;
  // Floor of the mean document length (also for a NaN mean).
  static constexpr float kMinAvgdl = 0.000001f;
  // Weight of one occurrence of a word in a node's label and in its text.
  static constexpr float kLabelWeight = 3.0f;
  static constexpr float kTextWeight = 1.0f;

  // Per node: the sum of its word weights.
  std::vector<float> doc_len;
  // The keys of `words`, ascending by byte order.
  std::vector<std::string> vocabulary;
  KeyedLists<Posting> words;
  // stem -> per node, the summed weights of the node's words with that stem.
  KeyedLists<Posting> stems;
  // trigram -> ascending positions in `vocabulary` of the words having it.
  KeyedLists<std::uint32_t> trigrams;
  std::uint64_t n_docs = 0;
  float avgdl = 0.0f;  // mean of doc_len; 0 without nodes
  // Per vocabulary position: the size of the word's trigram set.
  std::vector<std::uint32_t> trigram_counts;
  // The graph-only lookups of the staged query, built with the index.
  QueryLookup lookup;

  // Builds the index of `graph`. The per-node work, the vocabulary sort and the
  // trigram sets run on the data-parallel pool; the merging is sequential, so
  // the result does not depend on the thread count.
  static Index build(const Graph& graph);

  // Score arrays for the calls of query_with, shared by copies of the index.
  std::shared_ptr<ScratchPool<ScoreScratch>> score_scratch =
      std::make_shared<ScratchPool<ScoreScratch>>();
  // Shared-trigram counts by vocabulary position for the calls of
  // similar_terms, all 0 while in the pool (grown to the vocabulary's size on
  // first use), shared by copies of the index.
  struct TrigramCounts {
    std::vector<std::uint8_t> shared;
  };
  std::shared_ptr<ScratchPool<TrigramCounts>> count_scratch =
      std::make_shared<ScratchPool<TrigramCounts>>();

  // Adds the BM25 contribution of `postings` (a word's or a stem's list) into
  // `scores`.
  void bm25(std::span<const Posting> postings, ScoreMap& scores) const;

  // The searches take the content words of the query (`terms`, duplicates
  // included) and drop repeated terms themselves (first occurrence kept).
  // BM25 over the word postings of the terms.
  ScoreMap search_exact(std::span<const std::string> terms) const;
  // BM25 over the stem postings of the terms' stems (two terms with one stem
  // add its postings twice).
  ScoreMap search_stem(std::span<const std::string> terms) const;
  // The same sums added into `scores`: each node's contributions in the
  // terms' order, from the score it holds.
  void add_exact(std::span<const std::string> terms, NodeScores& scores) const;
  void add_stem(std::span<const std::string> terms, NodeScores& scores) const;
  // BM25 over the postings of the (at most 3) vocabulary words most similar to
  // each term, each weighted by its similarity.
  FuzzyResult search_fuzzy(std::span<const std::string> terms, double min_similarity) const;
  // The same scores into `scores`; gives the corrections.
  std::vector<Correction> search_fuzzy(std::span<const std::string> terms, double min_similarity,
                                       NodeScores& scores) const;

  // At most `k` vocabulary words whose trigram similarity to `term` is at least
  // `min_similarity`, by similarity descending, then word ascending.
  std::vector<SimilarTerm> similar_terms(std::string_view term, std::size_t k,
                                         double min_similarity) const;

  // The `k` best-connected function nodes (all nodes when there is no function
  // node): degree descending, then id ascending. Reads only the graph.
  static std::vector<NodeIndex> hubs(const Graph& graph, std::size_t k);

  // The BM25 idf of a list of `df` nodes among n_docs.
  float idf(std::size_t df) const;
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_INDEX_H_
