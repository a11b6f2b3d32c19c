// What Index::build derives from one node, shared by the build from scratch
// and the build that reuses an earlier index (core/index/reuse.cc).
#ifndef KELAVANT_CORE_INDEX_ANALYSIS_H_
#define KELAVANT_CORE_INDEX_ANALYSIS_H_

#include <string>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/index.h"

namespace kelavant::index_detail {

// One node's words with their weights (3 per occurrence in the label, 1 per
// occurrence in the text), its stems with the summed weights of their words,
// both in first-occurrence order, and its document length.
struct NodeTerms {
  std::vector<std::pair<std::string, float>> words;
  std::vector<std::pair<std::string, float>> stems;
  float length = 0.0f;
};

NodeTerms analyse(const Node& node);

// Sets index.node_word_starts and index.node_words from index.words.
void lay_out_node_words(Index& index);

}  // namespace kelavant::index_detail

#endif  // KELAVANT_CORE_INDEX_ANALYSIS_H_
