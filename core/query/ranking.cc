#include "core/query/ranking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace kelavant::query::detail {
namespace {

// A score as a number whose ascending order is the score's descending
// order, -0 and 0 alike. REQUIRES: not NaN.
std::uint32_t descending_bits(float score) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(score == 0.0f ? 0.0f : score);
  const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  return ~ascending;
}

}  // namespace

void sort_first(const QueryLookup& lookup, std::vector<Scored>& entries, std::size_t keep) {
  struct Keyed {
    std::uint64_t key;
    Scored entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const Scored& e : entries) {
    keyed.push_back({(std::uint64_t{descending_bits(e.score)} << 32) | lookup.tie_rank[e.node], e});
  }
  const auto before = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  const std::size_t n = std::min(keep, keyed.size());
  const auto cut = keyed.begin() + static_cast<std::ptrdiff_t>(n);
  if (n < keyed.size()) std::nth_element(keyed.begin(), cut, keyed.end(), before);
  std::sort(keyed.begin(), cut, before);
  entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) entries[i] = keyed[i].entry;
}

void rank(const QueryLookup& lookup, std::vector<Scored>& entries, std::size_t keep) {
  const bool has_nan = std::any_of(entries.begin(), entries.end(),
                                   [](const Scored& e) { return std::isnan(e.score); });
  if (has_nan) {
    // NaN makes the comparison no strict weak order: only a merge sort, which
    // stays in bounds whatever the comparison answers, may use it.
    std::stable_sort(entries.begin(), entries.end(), [&](const Scored& a, const Scored& b) {
      if (a.score > b.score) return true;
      if (b.score > a.score) return false;
      return lookup.tie_rank[a.node] < lookup.tie_rank[b.node];
    });
    if (entries.size() > keep) entries.resize(keep);
    return;
  }
  entries = kept_entries(entries.size(), keep, [&](auto&& f) {
    for (const Scored& e : entries) f(e.node, e.score);
  });
  sort_first(lookup, entries, keep);
}

std::vector<Scored> by_node(const NodeScores& scores) {
  std::vector<Scored> out;
  out.reserve(scores.size());
  scores.for_each_by_node([&](NodeIndex node, float score) { out.push_back({node, score}); });
  return out;
}

}  // namespace kelavant::query::detail
