#include "core/louvain.h"

#include <algorithm>
#include <random>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace kelavant::louvain {
namespace {

// splitmix64's finaliser: a bijection on 64-bit values, so distinct keys keep
// distinct hashes and the hashed order is a strict order.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A random key for the hashed order, drawn from the system's random source
// (no thread-local generator: see par.h on why).
std::uint64_t random_key() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// The hash seeds of one local-moving call: a splitmix64 sequence that starts
// from the call's key.
class Seeds {
 public:
  explicit Seeds(std::uint64_t key) : state_(key) {}
  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    return mix(state_);
  }

 private:
  std::uint64_t state_;
};

// A move needs a gain above the rounding noise of its computation, or an
// exact gain of 0 could come out as a tiny positive value and two nodes would
// swap communities on every pass. The gain combines four non-negative terms,
// each rounded once, with three roundings more, so its rounding error is below
// 3 * 2^-53 (about 3.3e-16) times the sum of the terms. A gain must exceed
// kGainTolerance times that sum: 300 times the error bound, while every exact
// non-zero gain is at least 1 / (2 m^2) and so clears it as long as
// 8 m k < 1 / kGainTolerance (m edges, k the node's degree).
//
// The same bound decides between candidates: exact gains are multiples of
// 1 / (2 m^2), so two of them are equal or that far apart, and a later
// candidate replaces the best only when it is ahead by more than the larger of
// the two noise bounds (twice the larger error bound is still far below it).
// Otherwise two candidates of equal exact gain would be told apart by their
// rounding, not by their order.
constexpr double kGainTolerance = 1e-13;

}  // namespace

Network build_network(std::span<const IdEdge> edges, std::size_t id_count) {
  Network net;
  if (edges.empty()) return net;
  constexpr std::uint32_t kUnseen = UINT32_MAX;
  std::vector<std::uint32_t> node_of(id_count, kUnseen);
  std::vector<std::uint32_t> ends;  // node of each edge end, two per edge
  ends.reserve(edges.size() * 2);
  auto intern = [&](std::uint32_t id) {
    KV_CHECK(id < id_count);
    std::uint32_t& node = node_of[id];
    if (node == kUnseen) {
      node = static_cast<std::uint32_t>(net.ids.size());
      net.ids.push_back(id);
    }
    return node;
  };
  for (const IdEdge& e : edges) {
    ends.push_back(intern(e.first));
    ends.push_back(intern(e.second));
  }
  const std::size_t n = net.ids.size();
  net.offsets.assign(n + 1, 0);
  for (std::uint32_t v : ends) ++net.offsets[v + 1];
  for (std::size_t i = 0; i < n; ++i) net.offsets[i + 1] += net.offsets[i];
  net.neighbours.resize(ends.size());
  std::vector<std::size_t> fill(net.offsets.begin(), net.offsets.end() - 1);
  // Walking the edges in order appends each node's entries in edge order.
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const std::uint32_t a = ends[2 * e];
    const std::uint32_t b = ends[2 * e + 1];
    net.neighbours[fill[a]++] = b;
    net.neighbours[fill[b]++] = a;
  }
  // Sums of unit weights are counts, exact in a double.
  net.k.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    net.k[i] = static_cast<double>(net.offsets[i + 1] - net.offsets[i]);
  }
  net.m = static_cast<double>(edges.size());
  return net;
}

NamedNetwork build_network(std::span<const Edge> edges) {
  NamedNetwork out;
  // Lookups only: the map's iteration order is never used.
  std::unordered_map<std::string_view, std::uint32_t> index;
  index.reserve(edges.size());
  std::vector<IdEdge> ids;
  ids.reserve(edges.size());
  auto intern = [&](const std::string& name) {
    auto [it, inserted] = index.try_emplace(name, static_cast<std::uint32_t>(out.names.size()));
    if (inserted) out.names.push_back(name);
    return it->second;
  };
  for (const Edge& e : edges) {
    const std::uint32_t a = intern(e.first);
    ids.emplace_back(a, intern(e.second));
  }
  // Names are interned in first-seen order, so node i has the id i.
  out.network = build_network(ids, out.names.size());
  return out;
}

LocalMoving local_moving(const Network& net, CandidateOrder order, const MoveObserver* observer) {
  return local_moving_with_key(net, order, order == CandidateOrder::kHashed ? random_key() : 0,
                               observer);
}

LocalMoving local_moving_with_key(const Network& net, CandidateOrder order, std::uint64_t key,
                                  const MoveObserver* observer) {
  LocalMoving result;
  const std::size_t n = net.size();
  if (n == 0) return result;
  const double m = net.m;
  const double two_m_sq = (m + m) * m;
  std::vector<std::uint32_t>& community = result.community;
  community.resize(n);
  for (std::size_t i = 0; i < n; ++i) community[i] = static_cast<std::uint32_t>(i);
  // Per community, the sum of its members' degrees. Every community index is a
  // node index, so a vector serves both variants (the lumenweave description
  // of tot as a map with absent entries reading 0.0 is the same state).
  std::vector<double> tot = net.k;

  // Per-visit sums of neighbour weights by community: `sums` is indexed by
  // community and is zero outside the visit's `touched` communities. Weights
  // are positive, so a zero sum marks a community not yet seen.
  std::vector<double> sums(n, 0.0);
  std::vector<std::uint32_t> touched;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> hashed;
  Seeds seeds(key);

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
        for (std::uint32_t c : touched) hashed.emplace_back(mix(c ^ seed), c);
        std::sort(hashed.begin(), hashed.end());
        for (std::size_t t = 0; t < hashed.size(); ++t) touched[t] = hashed[t].second;
      }

      const double w_own = sums[own];
      const double tot_own = tot[own];
      const double stay_links = w_own / m;
      const double stay_degrees = (k_i * (tot_own - k_i)) / two_m_sq;
      const double base = stay_links - stay_degrees;
      // Staying has the exact gain 0, with no noise.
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

std::vector<std::uint32_t> relabel(std::span<const std::uint32_t> community) {
  // Raw community indices are node indices, so they are below the size.
  constexpr std::uint32_t kUnseen = UINT32_MAX;
  std::vector<std::uint32_t> dense(community.size());
  std::vector<std::uint32_t> ids(community.size(), kUnseen);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < community.size(); ++i) {
    KV_CHECK(community[i] < community.size());
    std::uint32_t& id = ids[community[i]];
    if (id == kUnseen) id = next++;
    dense[i] = id;
  }
  return dense;
}

Communities communities(std::span<const Edge> edges) {
  NamedNetwork named = build_network(edges);
  LocalMoving moved = local_moving(named.network, CandidateOrder::kAscending);
  return Communities{std::move(named.names), relabel(moved.community)};
}

IdCommunities communities(std::span<const IdEdge> edges, std::size_t id_count) {
  Network net = build_network(edges, id_count);
  LocalMoving moved = local_moving(net, CandidateOrder::kAscending);
  return IdCommunities{std::move(net.ids), relabel(moved.community)};
}

}  // namespace kelavant::louvain
