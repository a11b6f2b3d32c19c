#include "core/louvain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/louvain_testing.h"

namespace kelavant::louvain {
namespace {

struct ExpectedMove {
  int pass;
  std::uint32_t node;
  std::uint32_t from;
  std::uint32_t to;
  double gain;
};

struct Case {
  const char* name;
  std::vector<Edge> edges;
  std::vector<std::string> names;
  std::vector<std::uint32_t> ids;
  int passes;
  // Checked when given: every move of the run, in order.
  std::optional<std::vector<ExpectedMove>> moves;
};

std::vector<Move> run_traced(const std::vector<Edge>& edges, CandidateOrder order,
                             LocalMoving* result) {
  std::vector<Move> moves;
  MoveObserver observer = [&](const Move& m, std::span<const std::uint32_t>) {
    moves.push_back(m);
  };
  *result = local_moving(build_network(edges).network, order, &observer);
  return moves;
}

TEST(LouvainTest, Examples) {
  const Case cases[] = {
      {"empty edge list", {}, {}, {}, 0, std::vector<ExpectedMove>{}},
      {"one edge: a joins b with gain 0.5, then a pass without moves",
       {{"a", "b"}},
       {"a", "b"},
       {0, 0},
       2,
       std::vector<ExpectedMove>{{0, 0, 0, 1, 0.5}}},
      {"two disjoint edges",
       {{"a", "b"}, {"c", "d"}},
       {"a", "b", "c", "d"},
       {0, 0, 1, 1},
       2,
       std::nullopt},
      {"path: b's gain of exactly 0 for c's community is no move",
       {{"a", "b"}, {"b", "c"}},
       {"a", "b", "c"},
       {0, 0, 0},
       2,
       std::vector<ExpectedMove>{{0, 0, 0, 1, 0.25}, {0, 2, 2, 1, 0.125}}},
      {"equal gains: x joins the smaller community index",
       {{"x", "a"}, {"x", "b"}},
       {"x", "a", "b"},
       {0, 0, 0},
       2,
       std::vector<ExpectedMove>{{0, 0, 0, 1, 0.25}, {0, 2, 2, 1, 0.125}}},
      {"a repeated edge counts twice",
       {{"a", "b"}, {"a", "b"}},
       {"a", "b"},
       {0, 0},
       2,
       std::vector<ExpectedMove>{{0, 0, 0, 1, 0.5}}},
      {"a repeated edge in the opposite direction counts twice",
       {{"a", "b"}, {"b", "a"}},
       {"a", "b"},
       {0, 0},
       2,
       std::nullopt},
      {"dense ids follow first appearance, not raw community indices",
       // Raw communities [1, 1, 1, 4, 4]: x joined a's community, c joined d's.
       {{"x", "a"}, {"x", "b"}, {"c", "d"}},
       {"x", "a", "b", "c", "d"},
       {0, 0, 0, 1, 1},
       2,
       std::nullopt},
      {"names in first-seen order, first then second id of each edge",
       {{"b", "a"}, {"c", "a"}, {"a", "d"}},
       {"b", "a", "c", "d"},
       {0, 0, 0, 0},
       2,
       std::nullopt},
      {"non-ASCII names",
       {{"F_東京", "D_データ"}, {"F_Σίσυφος", "D_データ"}},
       {"F_東京", "D_データ", "F_Σίσυφος"},
       {0, 0, 0},
       2,
       std::nullopt},
      // Node 4 has the exact gain 8/288 for community 3 and for community 5,
      // computed as 0.027777777777777762 and 0.027777777777777776; it joins 3,
      // the first. Joining 5, as the rounding says, would lead to gains that
      // are exactly 0 but come out as 1.39e-17, and nodes 3 and 4 would swap
      // communities on every pass.
      {"equal exact gains that round apart, then no gain that rounds from 0",
       {{"1", "2"},
        {"0", "4"},
        {"5", "4"},
        {"3", "4"},
        {"4", "0"},
        {"3", "4"},
        {"1", "3"},
        {"0", "1"},
        {"5", "0"},
        {"5", "2"},
        {"4", "1"},
        {"3", "5"}},
       {"1", "2", "0", "4", "5", "3"},
       {0, 0, 1, 1, 1, 1},
       2,
       std::vector<ExpectedMove>{{0, 0, 0, 1, 16.0 / 288.0},
                                 {0, 2, 2, 3, 24.0 / 288.0},
                                 {0, 4, 4, 3, 0.027777777777777762},
                                 {0, 5, 5, 3, 16.0 / 288.0}}},
      // E_e1 (node 5, in pass 1) has the exact gain 1/30 for eps's community
      // and for zeta's, computed as 0.033333333333333326 and
      // 0.03333333333333333: it stays with the first candidate, eps's.
      {"equal exact gains that round apart: the first candidate wins",
       {{"F_eps", "D_d4"},
        {"F_eps", "D_d4"},
        {"F_eps", "D_cache"},
        {"F_eps", "D_cache"},
        {"F_eps", "D_d3"},
        {"F_eps", "A_a1"},
        {"F_eps", "E_e1"},
        {"F_eps", "E_e1"},
        {"F_alpha", "D_users"},
        {"F_alpha", "E_e2"},
        {"F_alpha", "E_e2"},
        {"F_zeta", "E_e2"},
        {"F_zeta", "E_e1"},
        {"F_zeta", "K_k2"},
        {"F_eps", "K_k2"}},
       {"F_eps", "D_d4", "D_cache", "D_d3", "A_a1", "E_e1", "F_alpha", "D_users", "E_e2", "F_zeta",
        "K_k2"},
       {0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2},
       3,
       std::nullopt},
      // Gains that are exactly 0 come out as 6.9e-18 and 1.39e-17 in the
      // stated float order; taken as moves, they would move two of six linked
      // records back and forth on every pass. They stay, and the run
      // converges.
      {"linked records whose rounded gains of 0 would swap for ever",
       {{"F_n1", "F_n0"},
        {"F_n2", "F_n0"},
        {"F_n2", "F_n6"},
        {"F_n7", "F_n3"},
        {"F_n7", "F_n2"},
        {"F_n1", "F_n3"},
        {"F_n6", "F_n3"},
        {"F_n1", "F_n0"},
        {"F_n3", "F_n1"},
        {"F_n3", "F_n2"}},
       {"F_n1", "F_n0", "F_n2", "F_n6", "F_n7", "F_n3"},
       {0, 0, 1, 1, 2, 2},
       2,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Communities got = communities(c.edges);
    EXPECT_EQ(got.names, c.names);
    EXPECT_EQ(got.ids, c.ids);

    LocalMoving result;
    std::vector<Move> moves = run_traced(c.edges, CandidateOrder::kAscending, &result);
    EXPECT_EQ(result.passes, c.passes);
    EXPECT_EQ(relabel(result.community), c.ids);
    if (c.moves) {
      ASSERT_EQ(moves.size(), c.moves->size());
      for (std::size_t i = 0; i < moves.size(); ++i) {
        SCOPED_TRACE("move " + std::to_string(i));
        const ExpectedMove& e = (*c.moves)[i];
        EXPECT_EQ(moves[i].pass, e.pass);
        EXPECT_EQ(moves[i].node, e.node);
        EXPECT_EQ(moves[i].from, e.from);
        EXPECT_EQ(moves[i].to, e.to);
        EXPECT_EQ(moves[i].gain, e.gain);
      }
    }
    if (c.passes == kMaxPasses) {
      ASSERT_FALSE(moves.empty());
      EXPECT_EQ(moves.back().pass, kMaxPasses - 1);
    }
  }
}

// Edges between n0 .. n{n-1}: `count` random pairs from `seed`, pairs of equal
// ends left out (std::mt19937_64 gives the same sequence everywhere).
std::vector<Edge> seeded_edges(std::uint64_t seed, int n, int count) {
  std::mt19937_64 rng(seed);
  std::vector<Edge> edges;
  for (int j = 0; j < count; ++j) {
    const int a = static_cast<int>(rng() % static_cast<std::uint64_t>(n));
    const int b = static_cast<int>(rng() % static_cast<std::uint64_t>(n));
    if (a != b) edges.push_back({"n" + std::to_string(a), "n" + std::to_string(b)});
  }
  return edges;
}

TEST(LouvainTest, AtMostTwentyPassesEvenWhenTheLastOneMoved) {
  // A graph whose local moving still finds a positive gain in pass 19.
  const std::vector<Edge> edges = seeded_edges(6602, 99, 165);
  LocalMoving result;
  const std::vector<Move> moves = run_traced(edges, CandidateOrder::kAscending, &result);
  EXPECT_EQ(result.passes, kMaxPasses);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back().pass, kMaxPasses - 1);
}

TEST(LouvainTest, NetworkOfRepeatedEdge) {
  const std::vector<Edge> edges = {{"a", "b"}, {"a", "b"}, {"b", "c"}};
  const NamedNetwork named = build_network(edges);
  const Network& net = named.network;
  EXPECT_EQ(named.names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(net.ids, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(net.m, 3.0);
  EXPECT_EQ(net.k, (std::vector<double>{2.0, 3.0, 1.0}));
  EXPECT_EQ(net.offsets, (std::vector<std::size_t>{0, 2, 5, 6}));
  // Entries in edge order, repeats kept.
  EXPECT_EQ(net.neighbours, (std::vector<std::uint32_t>{1, 1, 0, 0, 2, 1}));
}

TEST(LouvainTest, Relabel) {
  struct Row {
    std::vector<std::uint32_t> raw;
    std::vector<std::uint32_t> dense;
  };
  const Row rows[] = {
      {{}, {}},
      {{0}, {0}},
      {{3, 1, 3, 0, 1}, {0, 1, 0, 2, 1}},
      {{4, 4, 4, 4, 4}, {0, 0, 0, 0, 0}},
      {{0, 1, 2, 3}, {0, 1, 2, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.raw));
    EXPECT_EQ(relabel(r.raw), r.dense);
  }
}

// ---------------------------------------------------------------------------
// Moves checked against modularity computed directly from the partition.

// Q = sum over communities of (internal edges / m - (degree sum / 2m)^2),
// every listed edge counted once per occurrence.
double modularity(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ends,
                  const std::vector<double>& k, std::span<const std::uint32_t> community) {
  const double m = static_cast<double>(ends.size());
  std::map<std::uint32_t, double> internal;
  std::map<std::uint32_t, double> degree;
  for (const auto& [a, b] : ends) {
    if (community[a] == community[b]) internal[community[a]] += 1.0;
  }
  for (std::size_t i = 0; i < k.size(); ++i) degree[community[i]] += k[i];
  double q = 0.0;
  for (const auto& [c, d] : degree) {
    const double frac = d / (2.0 * m);
    q += internal[c] / m - frac * frac;
  }
  return q;
}

// 2m^2 times the modularity change of moving `node` into `target`, computed
// from the partition alone: an integer, so ties and signs are exact.
long long exact_gain(const Network& net, std::span<const std::uint32_t> community,
                     std::uint32_t node, std::uint32_t target) {
  const long long m = static_cast<long long>(net.m);
  const long long k = static_cast<long long>(net.k[node]);
  const std::uint32_t own = community[node];
  long long w_own = 0;
  long long w_target = 0;
  for (std::size_t p = net.offsets[node]; p < net.offsets[node + 1]; ++p) {
    const std::uint32_t c = community[net.neighbours[p]];
    if (c == own) ++w_own;
    if (c == target) ++w_target;
  }
  long long tot_own = 0;
  long long tot_target = 0;
  for (std::size_t i = 0; i < net.size(); ++i) {
    if (community[i] == own) tot_own += static_cast<long long>(net.k[i]);
    if (community[i] == target) tot_target += static_cast<long long>(net.k[i]);
  }
  return 2 * m * (w_target - w_own) - k * (tot_target - (tot_own - k));
}

std::set<std::uint32_t> neighbour_communities(const Network& net,
                                              std::span<const std::uint32_t> community,
                                              std::uint32_t node) {
  std::set<std::uint32_t> out;
  for (std::size_t p = net.offsets[node]; p < net.offsets[node + 1]; ++p) {
    out.insert(community[net.neighbours[p]]);
  }
  out.erase(community[node]);
  return out;
}

std::vector<Edge> random_graph(std::mt19937_64& rng) {
  const int n = 2 + static_cast<int>(rng() % 40);
  const int shape = static_cast<int>(rng() % 3);
  std::vector<Edge> edges;
  auto name = [](int i) { return "n" + std::to_string(i); };
  if (shape == 0) {
    // Uniform random pairs, repeats allowed.
    const int e = 1 + static_cast<int>(rng() % (3 * n));
    for (int j = 0; j < e; ++j) {
      const int a = static_cast<int>(rng() % n);
      const int b = static_cast<int>(rng() % n);
      if (a != b) edges.push_back({name(a), name(b)});
    }
  } else {
    // Planted groups: dense inside, sparse between, in shuffled edge order.
    const int groups = 1 + static_cast<int>(rng() % 5);
    for (int a = 0; a < n; ++a) {
      for (int b = a + 1; b < n; ++b) {
        const bool same = a % groups == b % groups;
        if (rng() % 100 < (same ? 60u : 5u)) edges.push_back({name(a), name(b)});
      }
    }
    std::shuffle(edges.begin(), edges.end(), rng);
  }
  if (edges.empty()) edges.push_back({name(0), name(1)});
  return edges;
}

void check_moves_against_modularity(CandidateOrder order) {
  std::mt19937_64 rng(20240611);
  for (int trial = 0; trial < 400; ++trial) {
    const std::vector<Edge> edges = random_graph(rng);
    SCOPED_TRACE("trial " + std::to_string(trial));
    const NamedNetwork named = build_network(edges);
    const Network& net = named.network;
    std::map<std::string, std::uint32_t> index;
    for (std::uint32_t i = 0; i < net.size(); ++i) index[named.names[i]] = i;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;
    for (const Edge& e : edges) ends.emplace_back(index.at(e.first), index.at(e.second));
    std::vector<std::uint32_t> singletons(net.size());
    for (std::uint32_t i = 0; i < net.size(); ++i) singletons[i] = i;
    const double q_start = modularity(ends, net.k, singletons);
    double q_now = q_start;

    int last_pass = -1;
    std::uint32_t last_node = 0;
    MoveObserver observer = [&](const Move& move, std::span<const std::uint32_t> community) {
      // Visits run in node order within a pass.
      EXPECT_TRUE(move.pass > last_pass || (move.pass == last_pass && move.node > last_node));
      last_pass = move.pass;
      last_node = move.node;
      EXPECT_EQ(community[move.node], move.from);
      const std::set<std::uint32_t> candidates = neighbour_communities(net, community, move.node);
      ASSERT_TRUE(candidates.count(move.to)) << "moved to a community that is not a neighbour";

      // The reported gain is the modularity change.
      std::vector<std::uint32_t> after(community.begin(), community.end());
      after[move.node] = move.to;
      const double q_after = modularity(ends, net.k, after);
      EXPECT_NEAR(move.gain, q_after - q_now, 1e-12);
      EXPECT_GT(move.gain, 0.0);

      // No candidate is strictly better, and the move gains something (a gain
      // that is exactly 0 may round to a tiny positive value, but is no move).
      const long long chosen = exact_gain(net, community, move.node, move.to);
      EXPECT_GT(chosen, 0);
      for (std::uint32_t c : candidates) {
        EXPECT_LE(exact_gain(net, community, move.node, c), chosen) << "community " << c;
        if (order == CandidateOrder::kAscending && c < move.to) {
          EXPECT_LT(exact_gain(net, community, move.node, c), chosen)
              << "an equal gain at the smaller community " << c << " should have won";
        }
      }
      q_now = q_after;
    };
    const LocalMoving result = local_moving(net, order, &observer);
    EXPECT_GE(result.passes, 1);
    EXPECT_LE(result.passes, kMaxPasses);
    EXPECT_NEAR(modularity(ends, net.k, result.community), q_now, 1e-12);
    EXPECT_GE(q_now, q_start - 1e-12);
    if (result.passes < kMaxPasses) {
      // The last pass moved nothing: no node has a strictly positive move.
      for (std::uint32_t i = 0; i < net.size(); ++i) {
        for (std::uint32_t c : neighbour_communities(net, result.community, i)) {
          EXPECT_LE(exact_gain(net, result.community, i, c), 0) << "node " << i << " to " << c;
        }
      }
    }
    if (order == CandidateOrder::kAscending) {
      const Communities got = communities(edges);
      EXPECT_EQ(got.names, named.names);
      EXPECT_EQ(got.ids, relabel(result.community));
    }
    if (testing::Test::HasFailure()) return;
  }
}

TEST(LouvainTest, MovesMatchModularityAscending) {
  check_moves_against_modularity(CandidateOrder::kAscending);
}

TEST(LouvainTest, MovesMatchModularityHashed) {
  check_moves_against_modularity(CandidateOrder::kHashed);
}

// Local moving as plainly stated, with the float gain taken as it comes: an
// ordered map of neighbour weights per visit and a move on any gain above 0.
// Where no computed gain is a rounding of an exact 0, local_moving must make
// exactly these moves.
std::vector<Move> plain_moves(const Network& net, int* passes) {
  const std::size_t n = net.size();
  const double m = net.m;
  const double two_m_sq = (m + m) * m;
  std::vector<std::uint32_t> community(n);
  for (std::uint32_t i = 0; i < n; ++i) community[i] = i;
  std::vector<double> tot = net.k;
  std::vector<Move> moves;
  *passes = 0;
  for (int pass = 0; n > 0; ++pass) {
    bool moved = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t own = community[i];
      const double k_i = net.k[i];
      std::map<std::uint32_t, double> sums;
      for (std::size_t p = net.offsets[i]; p < net.offsets[i + 1]; ++p) {
        sums[community[net.neighbours[p]]] += 1.0;
      }
      const double w_own = sums.count(own) ? sums[own] : 0.0;
      const double tot_own = tot[own];
      const double base = w_own / m - (k_i * (tot_own - k_i)) / two_m_sq;
      std::uint32_t best = own;
      double best_gain = 0.0;
      for (const auto& [c, w_c] : sums) {
        if (c == own) continue;
        const double gain = (w_c / m - (tot[c] * k_i) / two_m_sq) - base;
        if (gain > best_gain) {
          best = c;
          best_gain = gain;
        }
      }
      if (best != own) {
        moves.push_back({pass, i, own, best, best_gain});
        tot[own] = tot_own - k_i;
        tot[best] += k_i;
        community[i] = best;
        moved = true;
      }
    }
    *passes = pass + 1;
    if (!moved || pass >= kMaxPasses - 1) break;
  }
  return moves;
}

// The same moves in the same order, gains within `tolerance`.
void ExpectSameMoves(const std::vector<Move>& got, const std::vector<Move>& want,
                     double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("move " + std::to_string(i));
    EXPECT_EQ(got[i].pass, want[i].pass);
    EXPECT_EQ(got[i].node, want[i].node);
    EXPECT_EQ(got[i].from, want[i].from);
    EXPECT_EQ(got[i].to, want[i].to);
    EXPECT_NEAR(got[i].gain, want[i].gain, tolerance);
  }
}

// What rounding decided in the plain moves of `net`: a move whose exact gain
// is 0, or a move to a community whose exact gain a smaller candidate index
// had as well.
struct RoundingDecided {
  bool zero = false;
  bool tie = false;
};

RoundingDecided rounding_decided(const Network& net, const std::vector<Move>& plain) {
  RoundingDecided out;
  std::vector<std::uint32_t> community(net.size());
  for (std::uint32_t i = 0; i < net.size(); ++i) community[i] = i;
  for (const Move& move : plain) {
    const long long chosen = exact_gain(net, community, move.node, move.to);
    if (chosen <= 0) out.zero = true;
    for (std::uint32_t c : neighbour_communities(net, community, move.node)) {
      if (c < move.to && exact_gain(net, community, move.node, c) == chosen) out.tie = true;
    }
    community[move.node] = move.to;
  }
  return out;
}

// Local moving in exact arithmetic: every gain as the integer 2m^2 times the
// modularity change (exact_gain), candidates in ascending community index,
// the first of the greatest gains taken when it is positive.
std::vector<Move> exact_moves(const Network& net, int* passes) {
  const std::size_t n = net.size();
  const long long m = static_cast<long long>(net.m);
  std::vector<std::uint32_t> community(n);
  for (std::uint32_t i = 0; i < n; ++i) community[i] = i;
  std::vector<long long> tot(n);
  for (std::uint32_t i = 0; i < n; ++i) tot[i] = static_cast<long long>(net.k[i]);
  std::vector<Move> moves;
  *passes = 0;
  for (int pass = 0; n > 0; ++pass) {
    bool moved = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t own = community[i];
      const long long k = static_cast<long long>(net.k[i]);
      std::map<std::uint32_t, long long> sums;
      for (std::size_t p = net.offsets[i]; p < net.offsets[i + 1]; ++p) {
        ++sums[community[net.neighbours[p]]];
      }
      const long long w_own = sums.count(own) ? sums[own] : 0;
      std::uint32_t best = own;
      long long best_gain = 0;
      for (const auto& [c, w_c] : sums) {
        if (c == own) continue;
        const long long gain = 2 * m * (w_c - w_own) - k * (tot[c] - (tot[own] - k));
        if (gain > best_gain) {
          best = c;
          best_gain = gain;
        }
      }
      if (best != own) {
        moves.push_back({pass, i, own, best, static_cast<double>(best_gain) / (2.0 * m * m)});
        tot[own] -= k;
        tot[best] += k;
        community[i] = best;
        moved = true;
      }
    }
    *passes = pass + 1;
    if (!moved || pass >= kMaxPasses - 1) break;
  }
  return moves;
}

// Exact arithmetic decides every move; where rounding decides nothing, the
// moves are also those of the plain rule, float gains and all.
TEST(LouvainTest, SameMovesAsExactArithmeticAndAsThePlainRule) {
  std::mt19937_64 rng(99);
  int compared = 0;
  int with_rounded_zero = 0;
  int with_rounded_tie = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::vector<Edge> edges = random_graph(rng);
    SCOPED_TRACE("trial " + std::to_string(trial));
    const Network net = build_network(edges).network;
    LocalMoving result;
    const std::vector<Move> moves = run_traced(edges, CandidateOrder::kAscending, &result);
    int exact_passes = 0;
    ExpectSameMoves(moves, exact_moves(net, &exact_passes), 1e-12);
    EXPECT_EQ(result.passes, exact_passes);

    int plain_passes = 0;
    const std::vector<Move> plain = plain_moves(net, &plain_passes);
    const RoundingDecided rounded = rounding_decided(net, plain);
    if (rounded.zero) ++with_rounded_zero;
    if (rounded.tie) ++with_rounded_tie;
    if (!rounded.zero && !rounded.tie) {
      ++compared;
      EXPECT_EQ(result.passes, plain_passes);
      ExpectSameMoves(moves, plain, 0.0);
      std::vector<std::uint32_t> community(net.size());
      for (std::uint32_t i = 0; i < net.size(); ++i) community[i] = i;
      for (const Move& move : plain) community[move.node] = move.to;
      EXPECT_EQ(result.community, community);
    }
    if (testing::Test::HasFailure()) return;
  }
  // Every kind of graph occurs among the random ones.
  EXPECT_GT(compared, 2500);
  EXPECT_GT(with_rounded_zero, 0);
  EXPECT_GT(with_rounded_tie, 0);
}

TEST(LouvainTest, HashedOrderBreaksTiesEitherWay) {
  // x ties between a's and b's communities; over many runs both must occur.
  const std::vector<Edge> edges = {{"x", "a"}, {"x", "b"}};
  const Network net = build_network(edges).network;
  std::set<std::uint32_t> first_moves;
  for (int run = 0; run < 200 && first_moves.size() < 2; ++run) {
    std::optional<std::uint32_t> first;
    MoveObserver observer = [&](const Move& m, std::span<const std::uint32_t>) {
      if (!first) first = m.to;
    };
    local_moving(net, CandidateOrder::kHashed, &observer);
    ASSERT_TRUE(first.has_value());
    first_moves.insert(*first);
  }
  EXPECT_EQ(first_moves, (std::set<std::uint32_t>{1, 2}));
}

// A graph shaped like the memory's: records joined to names drawn from a
// skewed pool (a few names shared by many records, most by few), and some
// links between records. Big enough for many passes with few moves each.
std::vector<Edge> memory_like_graph(std::mt19937_64& rng) {
  const int records = 20 + static_cast<int>(rng() % 400);
  const int pool = 5 + static_cast<int>(rng() % 200);
  std::vector<Edge> edges;
  for (int r = 0; r < records; ++r) {
    const std::string f = "F_" + std::to_string(r);
    for (int j = 1 + static_cast<int>(rng() % 8); j > 0; --j) {
      // The product of two uniform draws favours the small indices.
      const std::uint64_t d = (rng() % pool) * (rng() % pool) / pool;
      edges.push_back({f, "D_" + std::to_string(d)});
    }
    if (r > 0 && rng() % 4 == 0) edges.push_back({f, "F_" + std::to_string(rng() % r)});
  }
  return edges;
}

// Every move, in order, gains included to the bit, the pass count and the
// communities: local_moving against the plain reference, in both candidate
// orders (the hashed one with the same key).
TEST(LouvainTest, SameMovesAsThePlainLocalMoving) {
  std::mt19937_64 rng(31337);
  int long_runs = 0;
  for (int trial = 0; trial < 600; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::vector<Edge> edges = trial % 2 ? random_graph(rng) : memory_like_graph(rng);
    const Network net = build_network(edges).network;
    for (CandidateOrder order : {CandidateOrder::kAscending, CandidateOrder::kHashed}) {
      SCOPED_TRACE(order == CandidateOrder::kAscending ? "ascending" : "hashed");
      const std::uint64_t key = rng();
      std::vector<Move> got;
      std::vector<Move> want;
      MoveObserver record_got = [&](const Move& m, std::span<const std::uint32_t>) {
        got.push_back(m);
      };
      MoveObserver record_want = [&](const Move& m, std::span<const std::uint32_t>) {
        want.push_back(m);
      };
      const LocalMoving fast = local_moving_with_key(net, order, key, &record_got);
      const LocalMoving plain =
          testing_support::ReferenceLocalMoving(net, order, key, &record_want);
      EXPECT_EQ(fast.passes, plain.passes);
      EXPECT_EQ(fast.community, plain.community);
      ExpectSameMoves(got, want, 0.0);
      if (plain.passes > 5) ++long_runs;
    }
    if (testing::Test::HasFailure()) return;
  }
  // Runs whose later passes move few nodes, where visits are skipped.
  EXPECT_GT(long_runs, 100);
}

TEST(LouvainTest, IdCommunitiesAreThoseOfTheNames) {
  std::mt19937_64 rng(4242);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::vector<Edge> edges = trial % 2 ? random_graph(rng) : memory_like_graph(rng);
    // Each name gets an id of its own, in no particular order, with gaps.
    std::map<std::string, std::uint32_t> id_of;
    std::set<std::uint32_t> taken;
    std::vector<IdEdge> ids;
    std::uint32_t id_count = 0;
    auto id = [&](const std::string& name) {
      auto it = id_of.find(name);
      if (it != id_of.end()) return it->second;
      std::uint32_t fresh;
      do {
        fresh = static_cast<std::uint32_t>(rng() % 4096);
      } while (!taken.insert(fresh).second);
      id_count = std::max(id_count, fresh + 1);
      return id_of[name] = fresh;
    };
    for (const Edge& e : edges) {
      const std::uint32_t a = id(e.first);
      ids.emplace_back(a, id(e.second));
    }
    const Communities by_name = communities(edges);
    const IdCommunities by_id = communities(ids, id_count + rng() % 3);
    ASSERT_EQ(by_id.nodes.size(), by_name.names.size());
    for (std::size_t i = 0; i < by_name.names.size(); ++i) {
      EXPECT_EQ(by_id.nodes[i], id_of[by_name.names[i]]);
    }
    EXPECT_EQ(by_id.ids, by_name.ids);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(LouvainTest, SameInputSameCommunities) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<Edge> edges = random_graph(rng);
    const Communities first = communities(edges);
    const Communities second = communities(edges);
    EXPECT_EQ(first.names, second.names);
    EXPECT_EQ(first.ids, second.ids);
  }
}

}  // namespace
}  // namespace kelavant::louvain
