#include "core/query/spread.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/lookup.h"

namespace kelavant::query::detail {
namespace {

constexpr float kSpreadShare = 0.5f;  // passed from a node to its function neighbours

// Passes the scores of non-function nodes (`entries`, in ascending node
// order) on to their function neighbours; function nodes keep their own.
// With nothing left, the scores stay as they were. Every node's sum is added
// up in ascending order of the nodes it comes from; the sums come out in the
// order their nodes were first reached.
std::vector<Scored> spread(const Graph& graph, const Index& index, std::vector<Scored> entries) {
  const QueryLookup& lookup = index.lookup;
  const auto is_function = [&](NodeIndex i) { return lookup.levels[i] == Level::Function; };
  NodeScores sums(*index.score_scratch, graph.nodes.size());
  std::vector<NodeIndex> functions;
  for (const Scored& e : entries) {
    if (is_function(e.node)) {
      sums[e.node] += e.score;
      continue;
    }
    functions.clear();
    for (NodeIndex x : graph.adjacency[e.node]) {
      if (is_function(x)) functions.push_back(x);
    }
    if (functions.empty()) continue;
    const float share =
        (e.score * kSpreadShare) / std::max(std::sqrt(static_cast<float>(functions.size())), 1.0f);
    for (NodeIndex f : functions) sums[f] += share;
  }
  if (sums.empty()) return entries;
  std::vector<Scored> out;
  out.reserve(sums.size());
  for (NodeIndex node : sums.first_touch()) out.push_back({node, sums.value(node)});
  return out;
}

}  // namespace

std::vector<Scored> spread_ranking(const Graph& graph, const Index& index, NodeScores& scores,
                                   std::size_t keep) {
  const QueryLookup& lookup = index.lookup;
  const NodeIndex functions_end = lookup.functions_end;
  std::vector<NodeIndex> passing;
  bool any_function = false;
  bool in_place = lookup.functions_lead;
  for (NodeIndex node : scores.first_touch()) {
    const float score = scores.value(node);
    in_place = in_place && score >= 0.0f && !std::signbit(score);
    if (node < functions_end) {
      any_function = true;
    } else {
      passing.push_back(node);
    }
  }
  if (!in_place) {
    std::vector<Scored> ranked = spread(graph, index, by_node(scores));
    rank(lookup, ranked, keep);
    return ranked;
  }
  std::sort(passing.begin(), passing.end());
  for (NodeIndex node : passing) {
    const std::span<const NodeIndex> neighbours = graph.adjacency[node];
    const std::size_t functions = static_cast<std::size_t>(std::count_if(
        neighbours.begin(), neighbours.end(), [&](NodeIndex x) { return x < functions_end; }));
    if (functions == 0) continue;
    any_function = true;
    const float share = (scores.value(node) * kSpreadShare) /
                        std::max(std::sqrt(static_cast<float>(functions)), 1.0f);
    for (NodeIndex x : neighbours) {
      if (x < functions_end) scores[x] += share;
    }
  }
  // With nothing spread, the passing nodes keep their scores and are ranked;
  // otherwise only the function nodes are.
  const auto ranked_node = [&](NodeIndex node) { return !any_function || node < functions_end; };

  const std::size_t count = any_function ? scores.size() - passing.size() : scores.size();
  std::vector<Scored> out = kept_entries(count, keep, [&](auto&& f) {
    for (NodeIndex node : scores.first_touch()) {
      if (ranked_node(node)) f(node, scores.value(node));
    }
  });
  sort_first(lookup, out, keep);
  return out;
}

}  // namespace kelavant::query::detail
