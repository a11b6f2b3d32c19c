// The lexical stages of the staged query (exact, substring, stem, fuzzy, and
// the hub fallback) and the ranking of the stage that answers. A part of the
// query (core/query.h is its front).
#ifndef KELAVANT_CORE_QUERY_STAGES_H_
#define KELAVANT_CORE_QUERY_STAGES_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/graph.h"
#include "core/index.h"
#include "core/query.h"
#include "core/query/ranking.h"

namespace kelavant::query::detail {

// The lexical stages of a query: the first stage that scores anything (the
// hub fallback when none does), its term coverage and corrections, and the
// first entries of its ranking: `limit` of them, or max(limit, kFusionDepth)
// when the ranking is to be fused with dense similarities.
struct StagedRanking {
  Stage stage = Stage::Hub;
  double coverage = 0.0;
  std::vector<Correction> corrections;
  std::vector<Scored> ranked;
};

StagedRanking staged_ranking(const Graph& graph, const Index& index, std::string_view query,
                             std::uint64_t limit, bool fused);

}  // namespace kelavant::query::detail

#endif  // KELAVANT_CORE_QUERY_STAGES_H_
