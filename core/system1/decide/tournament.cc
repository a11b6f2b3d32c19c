#include "core/system1/decide.h"

// Tournaments: the groups of a round over more options than one pass takes,
// and the finalists that go on to the next round.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/system1/decide/internal.h"

namespace kelavant::decide {

using internal::by_score_desc;
using internal::iota_indices;
using internal::sort_unique;

std::vector<std::vector<std::size_t>> tournament_groups(std::span<const std::size_t> candidates,
                                                        bool oversized, std::uint64_t max_options) {
  const std::size_t l = candidates.size();
  if (!oversized || max_options == 0 || l <= max_options) {
    return {std::vector<std::size_t>(candidates.begin(), candidates.end())};
  }
  const std::size_t g = static_cast<std::size_t>((l + max_options - 1) / max_options);
  const std::size_t c = (l + g - 1) / g;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t start = 0; start < l; start += c) {
    const std::size_t end = std::min(l, start + c);
    groups.emplace_back(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                        candidates.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return groups;
}

std::vector<std::size_t> narrow(const Job& job, std::span<const std::vector<std::size_t>> groups,
                                std::span<const std::vector<double>> group_probs,
                                const DecideOptions& options, double weight) {
  KV_CHECK(groups.size() == group_probs.size());
  const std::size_t finalists = std::max<std::uint64_t>(options.finalists_per_group, 1);
  std::vector<std::size_t> next;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<double>& p = group_probs[g];
    KV_CHECK(p.size() == groups[g].size());
    const std::vector<std::size_t> ranked =
        by_score_desc(iota_indices(p.size()), [&](std::size_t i) { return p[i]; });
    for (std::size_t i = 0; i < std::min(finalists, ranked.size()); ++i) {
      next.push_back(groups[g][ranked[i]]);
    }
  }
  next.insert(next.end(), job.union_options.begin(), job.union_options.end());
  if (job.knn && weight > 0.0) {
    const std::vector<double>& p = job.knn->probabilities;
    const std::vector<std::size_t> ranked =
        by_score_desc(iota_indices(p.size()), [&](std::size_t i) { return p[i]; });
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(options.experience_candidates, ranked.size()));
    for (std::size_t i = 0; i < take; ++i) {
      if (p[ranked[i]] > 0.0) next.push_back(ranked[i]);
    }
  }
  sort_unique(next);

  // A round that does not shrink the candidates (every group at most
  // finalists_per_group options, or a kept-apart shortlist larger than a
  // group) would repeat forever; keep the best max_options_per_pass instead,
  // so that the next round is the final single group.
  const std::uint64_t max_options = std::max<std::uint64_t>(options.max_options_per_pass, 1);
  if (next.size() >= job.candidates.size() && next.size() > max_options) {
    std::unordered_map<std::size_t, double> score;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t i = 0; i < groups[g].size(); ++i) score[groups[g][i]] = group_probs[g][i];
    }
    std::vector<std::size_t> ranked = by_score_desc(next, [&](std::size_t c) {
      auto it = score.find(c);
      return it == score.end() ? -std::numeric_limits<double>::infinity() : it->second;
    });
    ranked.resize(static_cast<std::size_t>(max_options));
    std::sort(ranked.begin(), ranked.end());
    next = std::move(ranked);
  }
  return next;
}

}  // namespace kelavant::decide

namespace kelavant::decide::internal {

bool is_oversized(const Question& question, const DecideOptions& options) {
  return options.max_options_per_pass != 0 && question.kind == QuestionKind::kChoice &&
         question.option_count() > options.max_options_per_pass;
}

}  // namespace kelavant::decide::internal
