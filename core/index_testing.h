// Test support for the index: its searches run into fresh score arrays and
// read back by node, for comparison with brute-force scores. Included by tests
// only.
#ifndef KELAVANT_CORE_INDEX_TESTING_H_
#define KELAVANT_CORE_INDEX_TESTING_H_

#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/graph.h"
#include "core/index.h"

namespace kelavant::testing_support {

// Node index to score, by node.
using ScoreMap = std::map<NodeIndex, float>;

// The entries of `scores`, read through first_touch (so that tests can check
// NodeScores::for_each_by_node against it).
inline ScoreMap ScoresOf(const NodeScores& scores) {
  ScoreMap out;
  for (NodeIndex node : scores.first_touch()) out[node] = scores.value(node);
  return out;
}

// Index::add_exact into score arrays of its own.
inline ScoreMap SearchExact(const Index& index, std::span<const std::string> terms) {
  NodeScores scores(*index.score_scratch, index.doc_len.size());
  index.add_exact(terms, scores);
  return ScoresOf(scores);
}

// Index::add_stem into score arrays of its own.
inline ScoreMap SearchStem(const Index& index, std::span<const std::string> terms) {
  NodeScores scores(*index.score_scratch, index.doc_len.size());
  index.add_stem(terms, scores);
  return ScoresOf(scores);
}

struct FuzzyResult {
  ScoreMap scores;
  std::vector<Correction> corrections;
};

// Index::search_fuzzy into score arrays of its own.
inline FuzzyResult SearchFuzzy(const Index& index, std::span<const std::string> terms,
                               double min_similarity) {
  NodeScores scores(*index.score_scratch, index.doc_len.size());
  FuzzyResult out;
  out.corrections = index.search_fuzzy(terms, min_similarity, scores);
  out.scores = ScoresOf(scores);
  return out;
}

}  // namespace kelavant::testing_support

#endif  // KELAVANT_CORE_INDEX_TESTING_H_
