#include "core/louvain.h"

#include <algorithm>
#include <limits>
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

// Every visit decides exactly as the plain rule does (sum the neighbours'
// weights by community, weigh the candidates in the visit's order, a later
// one winning only when ahead by more than the noise); what is saved is work
// whose outcome is known.
//
// A candidate whose exact gain is not positive is never taken: its computed
// gain is within the rounding error (below 3.3e-16 of the sum of the terms)
// of a value at most 0, and its noise is 1e-13 of that sum. The exact gain,
// scaled by 2 m^2, is the integer
//   G = 2 m (w_c - w_own) - k (tot_c - (tot_own - k)),
// exact in 64 bits while 2 m^2 < 2^53 (which also keeps every float term
// rounded once, as the noise bound assumes). So:
//  - only candidates with G > 0 get the float gain, and only those that clear
//    their noise are put in the visit's order and held against each other
//    (the best gain so far is never negative, so a candidate not above its own
//    noise could never be ahead of it by more);
//  - a node whose candidates all had G <= 0 has a slack, the least -G. Until
//    a neighbour moves its weights stay as they are, and each move of some
//    node of degree d changes the tots by d out of one community and d into
//    another, so a G grows by at most 2 k times the degree moved since. While
//    the slack covers that, every G is still <= 0 and the node stays: its
//    visit is skipped. Staying does not depend on the candidates' order, so
//    this holds for the hashed order too, which still draws a seed for every
//    visit, made or skipped.
// A community's weight is a count of edge ends, and w / m comes from a table
// of every count's quotient: the same division, done once.
//
// The "graph" timing line of bench/bench_ingest.py at 100 000 "text" passages
// (1.09 million edges, 20 passes): local moving took 0.80 s of it in the plain
// form and takes 0.27 s (0.31 s without the skipped visits); at 20 000, 0.17 s
// and 0.05 s.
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

  std::size_t max_degree = 0;
  for (std::size_t i = 0; i < n; ++i) {
    max_degree = std::max(max_degree, net.offsets[i + 1] - net.offsets[i]);
  }
  std::vector<double> links_over_m(max_degree + 1);
  for (std::size_t w = 0; w <= max_degree; ++w) links_over_m[w] = static_cast<double>(w) / m;

  // The integer gains, while they are exact (beyond, every candidate gets its
  // float gain and no visit is skipped).
  const bool exact = two_m_sq < 9007199254740992.0;  // 2^53
  const std::int64_t two_m = 2 * static_cast<std::int64_t>(m);
  // Per node: its slack (kVisit: none known, the node must be visited) and
  // the degree moved before its last visit.
  constexpr std::int64_t kVisit = -1;
  std::vector<std::int64_t> slack(n, kVisit);
  std::vector<std::int64_t> moved_before(exact ? n : 0);
  std::int64_t degree_moved = 0;

  // Per-visit counts of neighbour edges by community, zero outside the
  // visit's candidates, which `touched` lists in the order met (one slot more
  // than any degree: each neighbour is written before it is counted).
  std::vector<std::uint32_t> count(n, 0);
  std::vector<std::uint32_t> touched(max_degree + 1);
  // The candidates above their noise.
  struct Contender {
    std::uint64_t rank;  // the community, or its hash in the hashed order
    std::uint32_t community;
    double gain;
    double noise;
  };
  std::vector<Contender> contenders;
  Seeds seeds(key);

  for (int pass = 0;; ++pass) {
    bool moved = false;
    for (std::size_t node = 0; node < n; ++node) {
      // Every visit draws its seed, whether or not it needs it.
      const std::uint64_t seed = order == CandidateOrder::kHashed ? seeds.next() : 0;
      const std::int64_t k_int =
          static_cast<std::int64_t>(net.offsets[node + 1] - net.offsets[node]);
      if (slack[node] != kVisit && slack[node] >= 2 * k_int * (degree_moved - moved_before[node])) {
        continue;
      }
      const std::uint32_t own = community[node];
      const std::uint32_t* const first = net.neighbours.data() + net.offsets[node];
      const std::uint32_t* const last = net.neighbours.data() + net.offsets[node + 1];
      std::size_t size = 0;
      for (const std::uint32_t* p = first; p != last; ++p) {
        const std::uint32_t c = community[*p];
        touched[size] = c;
        size += count[c]++ == 0;
      }

      const double k_i = net.k[node];
      const double tot_own = tot[own];
      const std::uint32_t w_own = count[own];
      const std::int64_t tot_own_int = static_cast<std::int64_t>(tot_own);
      const double stay_links = links_over_m[w_own];
      const double stay_degrees = (k_i * (tot_own - k_i)) / two_m_sq;
      const double base = stay_links - stay_degrees;
      // The least -G over the candidates (none: no bound needed).
      std::int64_t least = std::numeric_limits<std::int64_t>::max();
      contenders.clear();
      for (std::size_t t = 0; t < size; ++t) {
        const std::uint32_t c = touched[t];
        const std::uint32_t w_c = count[c];
        count[c] = 0;
        if (c == own) continue;
        const double join_links = links_over_m[w_c];
        if (exact) {
          // A tot is a sum of degrees, an integer below 2^53: exact in a double.
          const std::int64_t g =
              two_m * (static_cast<std::int64_t>(w_c) - static_cast<std::int64_t>(w_own)) -
              k_int * (static_cast<std::int64_t>(tot[c]) - (tot_own_int - k_int));
          least = std::min(least, -g);
          if (g <= 0) continue;
        } else if (join_links <= base) {
          // The rounded (w / m - degrees) - base is at most the rounded
          // w / m - base (every step is monotone): not positive.
          continue;
        }
        const double join_degrees = (tot[c] * k_i) / two_m_sq;
        const double gain = (join_links - join_degrees) - base;
        const double noise =
            kGainTolerance * (join_links + join_degrees + stay_links + stay_degrees);
        // Staying has the exact gain 0, with no noise.
        if (gain - 0.0 > noise) contenders.push_back({c, c, gain, noise});
      }
      if (contenders.empty()) {
        if (exact && least >= 0) {
          slack[node] = least;
          moved_before[node] = degree_moved;
        }
        continue;
      }

      if (order == CandidateOrder::kHashed) {
        for (Contender& c : contenders) c.rank = mix(c.community ^ seed);
      }
      // Ranks are distinct: communities are, and mix is a bijection.
      std::sort(contenders.begin(), contenders.end(),
                [](const Contender& a, const Contender& b) { return a.rank < b.rank; });
      // The first contender beats staying; later ones must beat the best.
      std::uint32_t best = own;
      double best_gain = 0.0;
      double best_noise = 0.0;
      for (const Contender& c : contenders) {
        if (c.gain - best_gain > std::max(c.noise, best_noise)) {
          best = c.community;
          best_gain = c.gain;
          best_noise = c.noise;
        }
      }
      if (observer != nullptr) {
        (*observer)(Move{pass, static_cast<std::uint32_t>(node), own, best, best_gain}, community);
      }
      tot[own] = tot_own - k_i;
      tot[best] += k_i;
      community[node] = best;
      moved = true;
      if (exact) {
        degree_moved += k_int;
        slack[node] = kVisit;
        for (const std::uint32_t* p = first; p != last; ++p) slack[*p] = kVisit;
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
