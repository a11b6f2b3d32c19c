/*
 * Finishes a decision job. The model's probabilities for the scored options g are scattered into a
 * vector over every option. When the top-two margin falls below the threshold, the neighbours'
 * probabilities are mixed in. A calibrated memory distribution, or else normalised vote shares
 * under the override conditions, then replaces the vector. The candidate options and the final
 * probabilities are stored on the job.
 */
#include "core/system1/decide.h"

// Closing a job: the experience mixed into the model's probabilities, and
// the calibrated memory or the vote overriding them where they apply.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/system1/decide/internal.h"

namespace kelavant::decide {

using internal::rank_key;

void close_job(Job& job, std::span<const double> p, std::span<const std::size_t> g,
               std::size_t option_count, const QuestionContext& context,
               const DecideOptions& options) {
  std::vector<double> full(option_count, 0.0);
  const std::size_t m = std::min(p.size(), g.size());
  // Options outside g keep probability 0, and any extra entries in p or g beyond the shorter span
  // are ignored.
  for (std::size_t i = 0; i < m; ++i) full[g[i]] = p[i];

  std::vector<double> values;
  for (std::size_t i = 0; i < g.size(); ++i) values.push_back(full[g[i]]);
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return rank_key(a) > rank_key(b); });
  const double top1 = values.empty() ? 0.0 : values[0];
  const double top2 = values.size() < 2 ? 0.0 : values[1];
  const double margin = top1 - top2;

  if (!g.empty() && options.experience_below_margin > margin && job.knn) {
    const std::vector<double>& knn = job.knn->probabilities;
    const double w = context.weight;
    double s = 0.0;
    for (std::size_t c : g) {
      // In log space, the neighbour probability raised to the weight (smoothed by 0.001) times the
      // model probability floored at 1e-12. For example, kNN 1.0, w 2 and model 0.3 give about
      // 0.3006, while kNN 0 gives 3e-7. The results are then renormalised over g.
      full[c] = std::exp(std::log(knn[c] + 0.001) * w + std::log(std::max(full[c], 1e-12)));
      s += full[c];
    }
    s = std::max(s, 1e-300);
    for (std::size_t c : g) full[c] /= s;
  }

  std::vector<std::size_t> candidates(g.begin(), g.end());
  const auto join = [&](std::size_t c) {
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) {
      candidates.push_back(c);
    }
  };
  // A calibrated memory takes precedence over the vote and replaces the whole vector. Every option
  // it gives positive probability joins the candidates.
  if (job.memory) {
    full = *job.memory;
    for (std::size_t c = 0; c < full.size(); ++c) {
      if (full[c] > 0.0) join(c);
    }
    std::sort(candidates.begin(), candidates.end());
    job.memory_first = true;
  } else if (options.experience_override_agree != 0 &&
             context.loo.accuracy >= options.experience_override_min_trust &&
             context.loo.accuracy > context.loo.base_rate && job.votes && !job.votes->empty() &&
             *std::max_element(job.votes->begin(), job.votes->end()) >=
                 options.experience_override_agree) {
    // Vote counts become shares, and a zero sum divides by 1. For example, votes {8, 0} give {1.0,
    // 0.0}.
    const std::vector<std::uint64_t>& votes = *job.votes;
    std::uint64_t sum = 0;
    for (std::uint64_t v : votes) sum += v;
    const double s = sum == 0 ? 1.0 : static_cast<double>(sum);
    for (std::size_t i = 0; i < std::min(full.size(), votes.size()); ++i) {
      full[i] = static_cast<double>(votes[i]) / s;
    }
    for (std::size_t c = 0; c < votes.size(); ++c) {
      if (votes[c] > 0) join(c);
    }
    std::sort(candidates.begin(), candidates.end());
    job.overridden = true;
  }
  job.candidates = std::move(candidates);
  job.final_probs = std::move(full);
}

}  // namespace kelavant::decide
