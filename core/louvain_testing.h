// The plain local moving that louvain::local_moving must match move for move:
// every visit sums its neighbours' communities and weighs every candidate,
// with nothing carried from one visit to the next. Included by tests only.
#ifndef KELAVANT_CORE_LOUVAIN_TESTING_H_
#define KELAVANT_CORE_LOUVAIN_TESTING_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/louvain.h"

namespace kelavant::louvain::testing_support {

// The seeds of the hashed order: splitmix64 from `key`, one per visit.
class ReferenceSeeds {
 public:
  explicit ReferenceSeeds(std::uint64_t key) : state_(key) {}
  static std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    return mix(state_);
  }

 private:
  std::uint64_t state_;
};

// Local moving with the gain rule of louvain.h (a move, or a later candidate,
// must be ahead by more than the rounding noise of its gain).
inline LocalMoving ReferenceLocalMoving(const Network& net, CandidateOrder order, std::uint64_t key,
                                        const MoveObserver* observer = nullptr) {
  LocalMoving result;
  const std::size_t n = net.size();
  if (n == 0) return result;
  const double m = net.m;
  const double two_m_sq = (m + m) * m;
  std::vector<std::uint32_t>& community = result.community;
  community.resize(n);
  for (std::size_t i = 0; i < n; ++i) community[i] = static_cast<std::uint32_t>(i);
  std::vector<double> tot = net.k;
  std::vector<double> sums(n, 0.0);
  std::vector<std::uint32_t> touched;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> hashed;
  ReferenceSeeds seeds(key);

  for (int pass = 0;; ++pass) {
    bool moved = false;
    for (std::size_t node = 0; node < n; ++node) {
      const std::uint32_t own = community[node];
      const double k_i = net.k[node];
      touched.clear();
      for (std::size_t p = net.offsets[node]; p < net.offsets[node + 1]; ++p) {
        const std::uint32_t c = community[net.neighbours[p]];
        if (sums[c] == 0.0) touched.push_back(c);
        sums[c] += 1.0;
      }
      if (order == CandidateOrder::kAscending) {
        std::sort(touched.begin(), touched.end());
      } else {
        const std::uint64_t seed = seeds.next();
        hashed.clear();
        for (std::uint32_t c : touched) hashed.emplace_back(ReferenceSeeds::mix(c ^ seed), c);
        std::sort(hashed.begin(), hashed.end());
        for (std::size_t t = 0; t < hashed.size(); ++t) touched[t] = hashed[t].second;
      }

      const double w_own = sums[own];
      const double tot_own = tot[own];
      const double stay_links = w_own / m;
      const double stay_degrees = (k_i * (tot_own - k_i)) / two_m_sq;
      const double base = stay_links - stay_degrees;
      std::uint32_t best = own;
      double best_gain = 0.0;
      double best_noise = 0.0;
      for (std::uint32_t c : touched) {
        if (c == own) continue;
        const double w_c = sums[c];
        const double join_links = w_c / m;
        const double join_degrees = (tot[c] * k_i) / two_m_sq;
        const double gain = (join_links - join_degrees) - base;
        const double noise =
            kGainTolerance * (join_links + join_degrees + stay_links + stay_degrees);
        if (gain - best_gain > std::max(noise, best_noise)) {
          best = c;
          best_gain = gain;
          best_noise = noise;
        }
      }
      for (std::uint32_t c : touched) sums[c] = 0.0;

      if (best != own) {
        if (observer != nullptr) {
          (*observer)(Move{pass, static_cast<std::uint32_t>(node), own, best, best_gain},
                      community);
        }
        tot[own] = tot_own - k_i;
        tot[best] += k_i;
        community[node] = best;
        moved = true;
      }
    }
    result.passes = pass + 1;
    if (!moved || pass >= kMaxPasses - 1) break;
  }
  return result;
}

}  // namespace kelavant::louvain::testing_support

#endif  // KELAVANT_CORE_LOUVAIN_TESTING_H_
