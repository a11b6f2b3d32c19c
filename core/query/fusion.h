// Dense fusion: the dense similarities of a query ranked and fused with its
// lexical ranking by reciprocal rank. A part of the query (core/query.h is
// its front).
#ifndef KELAVANT_CORE_QUERY_FUSION_H_
#define KELAVANT_CORE_QUERY_FUSION_H_

#include <cstddef>
#include <vector>

#include "core/graph.h"
#include "core/index.h"
#include "core/query.h"
#include "core/query/ranking.h"

namespace kelavant::query::detail {

constexpr std::size_t kFusionDepth = 50;  // entries per side of the fusion

// The kept dense entries: similarity descending, ties and NaN by node index,
// the first kFusionDepth.
std::vector<Scored> dense_ranking(const Graph& graph, const DenseQuery& dense);

// Reciprocal-rank fusion of the first kFusionDepth lexical entries and the
// kept dense entries: each rank r adds 1 / (r + 60 + 1).
std::vector<Scored> fuse(const Graph& graph, const Index& index, const std::vector<Scored>& ranked,
                         const std::vector<Scored>& dense);

}  // namespace kelavant::query::detail

#endif  // KELAVANT_CORE_QUERY_FUSION_H_
