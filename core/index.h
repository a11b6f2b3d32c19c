// The memory's lexical index: BM25 over the words and over the stems of every
// graph node, and a trigram map over the indexed words for fuzzy matching.
//
// An Index is built from a Graph by Index::build, from scratch or on the
// index of an earlier graph. The graph need not have its blocks yet: the
// memory builds the index beside the community finder, on the graph without
// them, and then adds the lookup's block lists (QueryLookup::list_blocks).
// From then on it never changes; the memory replaces it on every rebuild. It
// owns all its strings and keeps no reference to the Graph. It holds no lock:
// any number of searches may read it at once under the memory read lock of
// the engine.
// No operation fails; a word, stem or trigram that is not indexed simply
// contributes nothing.
#ifndef KELAVANT_CORE_INDEX_H_
#define KELAVANT_CORE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph.h"
#include "core/index/keyed_lists.h"
#include "core/index/node_scores.h"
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

// The dense vector of one function node.
struct DenseVector {
  NodeIndex node;
  std::vector<float> vector;
  bool operator==(const DenseVector&) const = default;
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

struct Index {
  // BM25 constants, all 32-bit: k1 = 1.2, b = 0.75. k1 + 1 is rounded once,
  // to the float nearest 2.2 (as 1.2f + 1.0f is).
  static constexpr float kK1 = 1.2f;
  static constexpr float kB = 0.75f;
  static constexpr float kK1Plus1 = kK1 + 1.0f;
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
  // The words of each node, the postings turned around: node i's vocabulary
  // positions, ascending, are node_words[node_word_starts[i],
  // node_word_starts[i + 1]) (n_docs + 1 starts; none in the default index).
  std::vector<std::uint32_t> node_word_starts;
  std::vector<std::uint32_t> node_words;
  // The graph-only lookups of the staged query, built with the index.
  QueryLookup lookup;

  // Builds the index of `graph`. The per-node analysis, the merging of its
  // words and stems, the key sort and the trigram sets run on the
  // data-parallel pool, the words beside the stems and the lookup. The work is
  // cut into chunks of a fixed size, not one per thread, and each key's values
  // are merged in chunk order, so the result does not depend on the thread
  // count or the schedule.
  static Index build(const Graph& graph);
  // The same index, built from `earlier` (the index of `earlier_graph`): the
  // nodes whose id, label and text `earlier_graph` holds unchanged keep their
  // words, stems and length from it and only the others are analysed; the
  // kept words keep their trigram lists. Field for field equal to
  // build(graph). Builds from scratch when either graph is empty or more
  // than half of `graph`'s nodes are new or changed.
  static Index build(const Graph& graph, const Graph& earlier_graph, const Index& earlier);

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
  void bm25(std::span<const Posting> postings, NodeScores& scores) const;

  // The searches take the content words of the query (`terms`, duplicates
  // included), drop repeated terms themselves (first occurrence kept) and add
  // their scores into `scores`: each node's contributions in the terms'
  // order, from the score it holds.
  // BM25 over the word postings of the terms.
  void add_exact(std::span<const std::string> terms, NodeScores& scores) const;
  // BM25 over the stem postings of the terms' stems (two terms with one stem
  // add its postings twice).
  void add_stem(std::span<const std::string> terms, NodeScores& scores) const;
  // BM25 over the postings of the (at most 3) vocabulary words most similar to
  // each term, each weighted by its similarity. Gives the corrections: by
  // query term (first occurrence), then candidate order; at most 3 per term.
  std::vector<Correction> search_fuzzy(std::span<const std::string> terms, double min_similarity,
                                       NodeScores& scores) const;

  // At most `k` vocabulary words whose trigram similarity to `term` is at least
  // `min_similarity`, by similarity descending, then word ascending.
  std::vector<SimilarTerm> similar_terms(std::string_view term, std::size_t k,
                                         double min_similarity) const;

  // The vocabulary positions of node `i`'s words, ascending. REQUIRES: i <
  // n_docs, in an index made by build().
  std::span<const std::uint32_t> words_of(NodeIndex i) const {
    return std::span<const std::uint32_t>(node_words)
        .subspan(node_word_starts[i], node_word_starts[i + 1] - node_word_starts[i]);
  }

  // The BM25 idf of a list of `df` nodes among n_docs.
  float idf(std::size_t df) const;
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_INDEX_H_
