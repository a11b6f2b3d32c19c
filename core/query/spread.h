// Score spreading: the scores of matched non-function nodes passed on to
// their function neighbours before a stage's scores are ranked. A part of the
// query (core/query.h is its front).
#ifndef KELAVANT_CORE_QUERY_SPREAD_H_
#define KELAVANT_CORE_QUERY_SPREAD_H_

#include <cstddef>
#include <vector>

#include "core/graph.h"
#include "core/index.h"
#include "core/query/ranking.h"

namespace kelavant::query::detail {

// The first `keep` entries of the ranking of `scores` (a stage's scores)
// after spreading: what rank(spread(by_node(scores))) gives, found without
// copying the entries. With the function nodes first, every node a score is
// passed to comes before every node passing one, so adding the shares to the
// nodes' own scores in place, passing nodes in ascending order, adds every
// sum up in spread's order. The shares stay out of NaN only for scores that
// are not negative (BM25 scores never are); other scores take the copying
// path.
std::vector<Scored> spread_ranking(const Graph& graph, const Index& index, NodeScores& scores,
                                   std::size_t keep);

}  // namespace kelavant::query::detail

#endif  // KELAVANT_CORE_QUERY_SPREAD_H_
