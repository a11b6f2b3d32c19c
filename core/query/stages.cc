/*
 * Runs the lexical stages in order and stops at the first one that scores any node. The order is
 * exact terms (with a bonus for substring hits), substring hits alone, stems, fuzzy corrections,
 * and finally hubs. The answering stage sets the stage, the share of query terms it covers and any
 * corrections. A scoring stage's scores go to spread_ranking, while hubs are ranked on tie rank
 * alone.
 */
#include "core/query/stages.h"

#include <algorithm>
#include <span>
#include <string>

#include "core/lookup.h"
#include "core/query/fusion.h"
#include "core/query/spread.h"
#include "core/text.h"
#include "core/unicode.h"

namespace kelavant::query::detail {
namespace {

constexpr double kFuzzyMinSimilarity = 0.4;
constexpr float kSubstringShare = 0.25f;  // of the best exact score
constexpr std::size_t kMinSubstringChars = 3;

// unicode::decode moves i past one scalar, so this counts scalars, not bytes.
std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    unicode::decode(s, i);
    ++count;
  }
  return count;
}

// A query with no terms gets coverage 0 instead of a division by zero.
double share_of(std::size_t count, std::size_t n) {
  return n == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(n);
}

}  // namespace

StagedRanking staged_ranking(const Graph& graph, const Index& index, std::string_view query,
                             std::uint64_t limit, bool fused) {
  const std::vector<std::string> terms = text::terms(query);
  const std::size_t n = terms.size();
  StagedRanking out;

  NodeScores scores(*index.score_scratch, graph.nodes.size());
  index.add_exact(terms, scores);

  std::vector<NodeIndex> substring;
  const std::string_view trimmed = unicode::trim_white_space(query);
  // The substring search runs only when the trimmed query has at least three scalars; "ab" skips
  // it.
  if (n > 0 && scalar_count(trimmed) >= kMinSubstringChars) {
    const std::string lowered = unicode::to_lower(trimmed);
    if (!lowered.empty()) substring = index.lookup.substring_hits(graph, lowered);
  }

  // The stage's scores; each stage after the first starts from none.
  if (!scores.empty()) {
    out.stage = Stage::Exact;
    if (!substring.empty()) {
      // The bonus is a quarter of the best exact score: with a best of 8.0, each substring hit
      // gains 2.0. This includes hits that had no exact score.
      float best = 0.0f;
      for (NodeIndex node : scores.first_touch()) best = std::max(best, scores.value(node));
      const float bonus = kSubstringShare * best;
      for (NodeIndex node : substring) scores[node] += bonus;
    }
    std::size_t known = 0;
    // Coverage counts terms found among the indexed words, not terms that scored.
    for (const std::string& t : terms) known += index.words.contains(t) ? 1 : 0;
    out.coverage = share_of(known, n);
  } else if (!substring.empty()) {
    out.stage = Stage::Substring;
    for (NodeIndex node : substring) scores[node] += 1.0f;
    std::size_t found = 0;
    for (const std::string& t : terms) {
      const bool any = std::any_of(substring.begin(), substring.end(),
                                   [&](NodeIndex node) { return key_contains(graph, node, t); });
      found += any ? 1 : 0;
    }
    out.coverage = share_of(found, n);
  } else if (index.add_stem(terms, scores); !scores.empty()) {
    out.stage = Stage::Stem;
    // The stem stage scores the one term exactly when its stem is indexed.
    std::size_t found = 0;
    for (const std::string& t : terms) found += index.stems.contains(text::stem(t)) ? 1 : 0;
    out.coverage = share_of(found, n);
  } else if (std::vector<Correction> corrections =
                 index.search_fuzzy(terms, kFuzzyMinSimilarity, scores);
             !scores.empty()) {
    out.stage = Stage::Fuzzy;
    out.corrections = std::move(corrections);
    // A term counts as covered when any correction names it.
    std::size_t corrected = 0;
    for (const std::string& t : terms) {
      corrected += std::any_of(out.corrections.begin(), out.corrections.end(),
                               [&](const Correction& c) { return c.term == t; })
                       ? 1
                       : 0;
    }
    out.coverage = share_of(corrected, n);
  } else {
    out.stage = Stage::Hub;
  }

  // Nothing reads the ranking beyond the hits and, when fused, the fusion
  // depth. The ranking is a total order, so its first `limit` entries are the
  // same whatever is kept beyond them.
  const std::size_t keep =
      static_cast<std::size_t>(fused ? std::max<std::uint64_t>(limit, kFusionDepth) : limit);
  std::vector<Scored>& ranked = out.ranked;
  // The hub list is cut at `limit`, not `keep`, so a fused hub ranking holds at most `limit`
  // entries. Their scores are all zero, so tie rank alone orders them.
  if (out.stage == Stage::Hub) {
    const std::span<const NodeIndex> hubs =
        index.lookup.hubs(static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
    ranked.reserve(hubs.size());
    for (NodeIndex node : hubs) ranked.push_back({node, 0.0f});
    rank(index.lookup, ranked, keep);
  } else {
    ranked = spread_ranking(graph, index, scores, keep);
  }
  return out;
}

}  // namespace kelavant::query::detail
