// Louvain communities: one level of modularity optimisation (local moving
// only, no aggregation) over an unweighted edge list.
//
// `communities` is the community finder of the "deterministic" cluster
// engine: every ordering and tie-break is fixed, so the same edge list always
// gives the same communities. The lumenweave clusterer runs the same local
// moving with hash-ordered candidates (CandidateOrder::kHashed).
//
// All functions are pure, keep no state between calls, run on the caller's
// thread and cannot fail.
#ifndef KELAVANT_CORE_LOUVAIN_H_
#define KELAVANT_CORE_LOUVAIN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelavant::louvain {

// One unit-weight edge between two node names. A repeated pair (in either
// direction) counts once per occurrence. REQUIRES: the names differ.
using Edge = std::pair<std::string, std::string>;

// The result of `communities`: the distinct names in first-seen order (first
// then second name of each edge, in edge order) and, for each name, its
// community as a dense id numbered by first appearance along that order (so
// ids[0] == 0 whenever there is a name).
struct Communities {
  std::vector<std::string> names;
  std::vector<std::uint32_t> ids;
};

Communities communities(std::span<const Edge> edges);

// One unit-weight edge between two nodes named by the caller's integer ids.
using IdEdge = std::pair<std::uint32_t, std::uint32_t>;

// The result of `communities` over integer ids: the ids in first-seen order
// (as for names) and the community of each, numbered the same way.
struct IdCommunities {
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> ids;
};

// The same communities as for the names of the ids. Interning by id needs no
// hashing: ids index a table. REQUIRES: every id below `id_count`.
IdCommunities communities(std::span<const IdEdge> edges, std::size_t id_count);

// ---------------------------------------------------------------------------
// The pieces of `communities`, shared with the lumenweave clusterer and tests.

// At most this many local-moving passes run.
inline constexpr int kMaxPasses = 20;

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
inline constexpr double kGainTolerance = 1e-13;

// The interned edge list: nodes numbered in first-seen order (first then
// second end of each edge, in edge order). Every weight is 1.0, so adjacency
// stores only the neighbour: edge (a, b) adds b to a's list and a to b's, in
// edge order.
struct Network {
  std::vector<std::uint32_t> ids;    // the caller's id of each node
  std::vector<std::size_t> offsets;  // node i's neighbours: [offsets[i], offsets[i+1])
  std::vector<std::uint32_t> neighbours;
  std::vector<double> k;  // degree: number of edge ends at the node
  double m = 0.0;         // number of edges

  std::size_t size() const { return ids.size(); }
};

// REQUIRES: every id below `id_count`.
Network build_network(std::span<const IdEdge> edges, std::size_t id_count);

// A network of named nodes: node i is names[i] (and has the id i).
struct NamedNetwork {
  std::vector<std::string> names;  // first-seen order
  Network network;
};

NamedNetwork build_network(std::span<const Edge> edges);

// The order in which a node visit tries the neighbouring communities; among
// equal best gains the community tried first wins.
enum class CandidateOrder : std::uint8_t {
  kAscending,  // ascending community index (deterministic)
  kHashed,     // the order of a hash map seeded afresh for every node visit
};

// One move of node `node` from community `from` to `to` during pass `pass`
// (0-based), with the modularity gain that justified it.
struct Move {
  int pass;
  std::uint32_t node;
  std::uint32_t from;
  std::uint32_t to;
  double gain;
};

// Called before a move is applied, with the communities as they are then.
using MoveObserver = std::function<void(const Move&, std::span<const std::uint32_t> community)>;

struct LocalMoving {
  // Per node, the raw index of its community: the index of the node that
  // started it.
  std::vector<std::uint32_t> community;
  int passes = 0;  // passes run, 1 .. kMaxPasses (0 for an empty network)
};

// Local moving from singletons: passes over the nodes in index order, each
// node moving to the neighbouring community of strictly greatest positive
// gain, until a pass moves nothing or kMaxPasses have run. A gain counts as
// positive only above the rounding noise of its computation (a tolerance
// relative to the magnitudes of its terms), so a node whose exact gain is 0
// stays; likewise a candidate beats the best one before it only when it is
// ahead by more than that noise, so among equal exact gains the candidate
// tried first wins. The hashed order draws its seeds from a random key per
// call.
LocalMoving local_moving(const Network& network, CandidateOrder order,
                         const MoveObserver* observer = nullptr);

// The same with the random key of the hashed order given: with the same key,
// the same seeds and so the same moves (the ascending order ignores it).
LocalMoving local_moving_with_key(const Network& network, CandidateOrder order, std::uint64_t key,
                                  const MoveObserver* observer = nullptr);

// Dense ids numbered by first appearance along the node order.
std::vector<std::uint32_t> relabel(std::span<const std::uint32_t> community);

}  // namespace kelavant::louvain

#endif  // KELAVANT_CORE_LOUVAIN_H_
