/*
 * Answers a text query from the graph and index. The staged lexical ranking comes first. A dense
 * ranking is then fused into it, or replaces it when the lexical stage fell back to hubs and the
 * best similarity is high enough. Scores are normalised by the top entry, and the hits' blocks are
 * collected. The stage, coverage and dense result together decide matched, handoff and confidence.
 * answer_query keeps node indices only, to_result turns them into strings read from the graph, and
 * query_with chains the two.
 */
#include "core/query.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/error.h"
#include "core/lookup.h"
#include "core/query/fusion.h"
#include "core/query/ranking.h"
#include "core/query/stages.h"

namespace kelavant {

using query::detail::dense_ranking;
using query::detail::fuse;
using query::detail::Scored;
using query::detail::staged_ranking;
using query::detail::StagedRanking;

namespace {

// Tuning of the staged query.
constexpr float kMinTopScore = 1e-9f;
// A lexical stage hands off when under half of the query's terms were covered, unless the dense
// side found a hit.
constexpr double kCoverageForHandoff = 0.5;
// Stands in for coverage when a dense hit beats the lexical coverage: with weight 1 the confidence
// becomes (0.5 * 0.5 + 0.5) * 1 = 0.75.
constexpr double kDenseCoverage = 0.5;  // coverage credited by a dense hit

// Multiplier on confidence per stage. Dense and EmptyMemory give 0: Dense confidence is computed
// from the similarity instead, and an empty graph returns before any confidence is set. Hub with
// coverage 0 gives (0 * 0.5 + 0.5) * 0.05 = 0.025.
double stage_weight(Stage stage) {
  switch (stage) {
    case Stage::Exact:
      return 1.0;
    case Stage::Substring:
      return 0.8;
    case Stage::Stem:
      return 0.75;
    case Stage::Fuzzy:
      return 0.5;
    case Stage::Hub:
      return 0.05;
    case Stage::Dense:
    case Stage::EmptyMemory:
      break;
  }
  return 0.0;
}

// A block's name, size and listed member ids (kept in the lookup).
BlockContext block_context(const Graph& graph, const QueryLookup& lookup, NodeIndex b) {
  const Block& block = graph.blocks[b];
  BlockContext out;
  out.name = block.name;
  out.size = block.members.size();
  const std::span<const NodeIndex> listed = lookup.listed_members(b);
  out.members.reserve(listed.size());
  for (NodeIndex m : listed) out.members.emplace_back(graph.nodes[m].id);
  return out;
}

}  // namespace

// A value outside the enumerators fails the check, and the empty view after it is returned only if
// the check does not stop the program.
std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::Exact:
      return "exact";
    case Stage::Substring:
      return "substring";
    case Stage::Stem:
      return "stem";
    case Stage::Fuzzy:
      return "fuzzy";
    case Stage::Dense:
      return "dense";
    case Stage::Hub:
      return "hub";
    case Stage::EmptyMemory:
      return "empty_memory";
  }
  KV_CHECK(false && "unknown stage");
  return {};
}

QueryAnswer answer_query(const Graph& graph, const Index& index, std::string_view query,
                         std::uint64_t limit, const DenseQuery* dense) {
  limit = std::max<std::uint64_t>(limit, 1);
  QueryAnswer answer;
  QueryResult& result = answer.result;
  result.query = std::string(query);
  // Returns the default QueryResult: stage EmptyMemory, not matched, handoff, confidence 0 and no
  // dense_similarity.
  if (graph.nodes.empty()) return answer;  // the "empty_memory" answer

  // Requiring at least one vector keeps dense_ranking's result non-empty, so sims.front() below is
  // valid.
  const bool has_dense = dense != nullptr && !dense->vectors.empty();
  StagedRanking staged = staged_ranking(graph, index, query, limit, has_dense);
  Stage stage = staged.stage;
  const double coverage = staged.coverage;
  result.corrections = std::move(staged.corrections);
  std::vector<Scored> ranked = std::move(staged.ranked);

  // Dense step.
  bool dense_hit = false;
  float best_similarity = 0.0f;
  if (has_dense) {
    std::vector<Scored> sims = dense_ranking(graph, *dense);
    // The best similarity is the head of the dense ranking. When it is NaN every comparison below
    // is false, so there is no dense hit.
    best_similarity = sims.front().score;
    result.dense_similarity = static_cast<double>(best_similarity);
    // A similarity of 0 or below never relates the query to a node, whatever
    // the configured minimum; so a dense hit has a confidence within (0, 1].
    dense_hit = best_similarity >= dense->min_similarity && best_similarity > 0.0f;
    // Lexical stages are always fused, even without a dense hit. A hub fallback is replaced by the
    // dense ranking only on a dense hit, and is otherwise kept unchanged.
    if (stage != Stage::Hub) {
      ranked = fuse(graph, index, ranked, sims);
    } else if (dense_hit) {
      ranked = std::move(sims);
      stage = Stage::Dense;
    }
  }

  // The similarity of the top entry, when it has an embedding.
  std::optional<float> top_similarity;
  // Linear scan for the top entry's own embedding; when the top node has none, top_similarity
  // stays empty and the fuzzy check below cannot force a handoff.
  if (has_dense && !ranked.empty()) {
    for (const DenseVector& v : dense->vectors) {
      if (v.node == ranked.front().node) {
        top_similarity = dense_similarity(dense->vector, v.vector);
        break;
      }
    }
  }

  // Hits.
  const std::size_t hit_count =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, ranked.size()));
  // The floor keeps the division below from being by zero or by a tiny score, and with a positive
  // top score the first hit scores exactly 1.
  const float top = ranked.empty() ? kMinTopScore : std::fmax(ranked.front().score, kMinTopScore);
  answer.hits.reserve(hit_count);
  for (std::size_t i = 0; i < hit_count; ++i) {
    const NodeIndex node = ranked[i].node;
    answer.hits.push_back(
        {node, stage == Stage::Hub ? 0.0 : static_cast<double>(ranked[i].score / top)});
    const NodeIndex block = graph.nodes[node].block;
    // Each block appears once, in the order of its first hit.
    if (std::find(answer.blocks.begin(), answer.blocks.end(), block) == answer.blocks.end()) {
      answer.blocks.push_back(block);
    }
  }

  result.stage = stage;
  result.matched = stage == Stage::Exact || stage == Stage::Substring || stage == Stage::Stem ||
                   stage == Stage::Fuzzy || stage == Stage::Dense;
  result.term_coverage = coverage;
  if (stage == Stage::Hub) {
    result.handoff = true;
  } else {
    // The fuzzy rule below can only add a handoff: the top entry has an embedding, but its
    // similarity is under the minimum.
    result.handoff = coverage < kCoverageForHandoff && !dense_hit;
    if (stage == Stage::Fuzzy && has_dense && top_similarity.has_value() &&
        dense->fuzzy_requires_dense && dense->min_similarity > *top_similarity) {
      result.handoff = true;
    }
  }
  if (stage == Stage::Dense) {
    // Example: best similarity 1.0 gives 0.5, and 0.25 gives 0.125.
    result.confidence = std::min(static_cast<double>(best_similarity) * 0.5, 1.0);
  } else {
    const double h = dense_hit ? kDenseCoverage : 0.0;
    // Example: Exact with coverage 1/3 and no dense hit gives (1/3 * 0.5 + 0.5) * 1 ≈ 0.667; with
    // a dense hit the 0.5 credit wins and it becomes 0.75.
    result.confidence = std::min((std::max(coverage, h) * 0.5 + 0.5) * stage_weight(stage), 1.0);
  }
  return answer;
}

// Consumes the answer: its result is moved out, and each hit and block is filled from the graph by
// node index, so the answer must come from this graph.
QueryResult to_result(const Graph& graph, const Index& index, QueryAnswer&& answer) {
  QueryResult result = std::move(answer.result);
  result.hits.reserve(answer.hits.size());
  for (const QueryAnswer::RankedHit& h : answer.hits) {
    const Node& node = graph.nodes[h.node];
    result.hits.push_back({std::string(node.id), std::string(node.label), node.level,
                           graph.blocks[node.block].name, h.score, std::string(node.text)});
  }
  result.blocks.reserve(answer.blocks.size());
  for (NodeIndex b : answer.blocks) result.blocks.push_back(block_context(graph, index.lookup, b));
  return result;
}

QueryResult query_with(const Graph& graph, const Index& index, std::string_view query,
                       std::uint64_t limit, const DenseQuery* dense) {
  return to_result(graph, index, answer_query(graph, index, query, limit, dense));
}

}  // namespace kelavant
