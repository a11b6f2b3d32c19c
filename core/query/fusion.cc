/*
 * Scores each embedded node by its dot product with the query vector and keeps the best 50 by
 * similarity. That dense list is merged with the lexical ranking by reciprocal rank: each node's
 * score on a side depends only on its position there. The merged list is sorted by score, with
 * ties broken by node id. fuse sums into the index's shared score scratch, so it relies on the
 * caller's single-threaded use described for queries.
 */
#include "core/query/fusion.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/error.h"

namespace kelavant {

float dense_similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Starting from negative zero makes an empty vector give -0.0, which is not above zero and so
  // never counts as a dense hit.
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

namespace query::detail {
namespace {

// Rank r on either side adds 1 / (r + 60 + 1): rank 0 adds 1/61 and rank 49 adds 1/110.
constexpr float kRrfOffset = 60.0f;

}  // namespace

std::vector<Scored> dense_ranking(const Graph& graph, const DenseQuery& dense) {
  std::vector<Scored> sims;
  sims.reserve(dense.vectors.size());
  bool has_nan = false;
  for (const DenseVector& v : dense.vectors) {
    KV_CHECK(v.node < graph.nodes.size());
    const float s = dense_similarity(dense.vector, v.vector);
    // A single NaN similarity switches to the full stable sort below.
    has_nan = has_nan || std::isnan(s);
    sims.push_back({v.node, s});
  }
  // Higher similarity first, equal similarities by smaller node index.
  auto before = [](const Scored& a, const Scored& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.node < b.node;
  };
  if (has_nan) {
    // NaN breaks the strict weak order partial_sort needs.
    std::stable_sort(sims.begin(), sims.end(), before);
    if (sims.size() > kFusionDepth) sims.resize(kFusionDepth);
  } else {
    // Only the kept prefix is put in order; the rest is dropped.
    const std::size_t keep = std::min(sims.size(), kFusionDepth);
    std::partial_sort(sims.begin(), sims.begin() + static_cast<std::ptrdiff_t>(keep), sims.end(),
                      before);
    sims.resize(keep);
  }
  return sims;
}

std::vector<Scored> fuse(const Graph& graph, const Index& index, const std::vector<Scored>& ranked,
                         const std::vector<Scored>& dense) {
  NodeScores fused(*index.score_scratch, graph.nodes.size());
  auto add = [&](const std::vector<Scored>& side) {
    const std::size_t depth = std::min(side.size(), kFusionDepth);
    for (std::size_t r = 0; r < depth; ++r) {
      // A node ranked 0 lexically and 2 densely gets 1/61 + 1/63, while one found on a single side
      // gets only that side's term.
      fused[side[r].node] += 1.0f / ((static_cast<float>(r) + kRrfOffset) + 1.0f);
    }
  };
  add(ranked);
  add(dense);
  std::vector<Scored> out = by_node(fused);
  // Ties here fall back to the node id string, not the node index as in dense_ranking, so equal
  // fused scores come out in id order.
  std::stable_sort(out.begin(), out.end(), [&](const Scored& a, const Scored& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return graph.nodes[a.node].id < graph.nodes[b.node].id;
  });
  return out;
}

}  // namespace query::detail
}  // namespace kelavant
