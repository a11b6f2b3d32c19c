// The memory's graph of prefixed nodes and its blocks.
//
// A Graph is built from the memory's records, link pairs, concept pairs and
// texts by Graph::build, or by Graph::build_with_concepts on the graph built
// before concept pairs were appended. What a build runs beside the community
// finder sees the graph before its blocks are found; once built it never
// changes: the memory replaces it on every rebuild. It holds no lock; readers
// share it under the memory read lock of the engine.
#ifndef KELAVANT_CORE_GRAPH_H_
#define KELAVANT_CORE_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/louvain.h"
#include "core/lumenweave/parser.h"

namespace kelavant {

// The community finder of Graph::build. Spellings are part of the external
// format (configuration key "cluster_engine").
enum class ClusterEngine : std::uint8_t { Deterministic = 0, LumenWeave = 1 };

inline constexpr json::Variant<ClusterEngine> kClusterEngineVariants[] = {
    {"deterministic", ClusterEngine::Deterministic},
    {"lumen_weave", ClusterEngine::LumenWeave},
};

// Position of a node in Graph::nodes.
using NodeIndex = std::uint32_t;
inline constexpr NodeIndex kUnassignedBlock = std::numeric_limits<NodeIndex>::max();

// The level of a node, decided by the first two bytes of its id.
enum class Level : std::uint8_t { Function = 0, Data = 1, Access = 2, Event = 3, Concept = 4 };

// "F_" function, "D_" data, "A_" access, "E_" event, anything else concept.
Level level_of_id(std::string_view id);
// The JSON form: "function", "data", "access", "event", "concept" (part of the
// external format; a Level is never read).
std::string_view level_name(Level level);
json::Value serialize(Level level);
// Rank of a level in every ranking of the memory: function 0, data 1,
// concept 2, event 3, access 4.
int level_priority(Level level);

// Hash for string-keyed maps that are looked up with string_view keys.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// ATF id to searchable text.
using TextMap = StringMap<std::string>;
// (ATF id, linked id) and (ATF id, concept term) pairs, and edges (id, id).
using IdPair = std::pair<std::string, std::string>;
using Edge = louvain::Edge;

// The borrowed view of the memory that Graph::build and all_edges read. It
// must not outlive the memory fields it points into.
struct GraphInput {
  std::span<const Atf> atfs;
  std::span<const IdPair> links;
  std::span<const IdPair> concepts;
  const TextMap* texts = nullptr;  // REQUIRES: non-null
  ClusterEngine cluster_engine = ClusterEngine::Deterministic;
};

// Append-only storage of a graph's strings. Views into it stay valid for as
// long as the arena lives: its blocks never move. Not copyable; graphs share
// theirs (immutable once built) through a shared pointer.
class StringArena {
 public:
  StringArena() = default;
  StringArena(const StringArena&) = delete;
  StringArena& operator=(const StringArena&) = delete;

  // A copy of the concatenation of `parts`, stored contiguously.
  std::string_view add(std::initializer_list<std::string_view> parts);
  std::string_view add(std::string_view s) { return add({s}); }
  // Keeps `other` alive as long as this arena, so views into it may stand
  // beside views into this one.
  void keep(std::shared_ptr<const StringArena> other) { kept_.push_back(std::move(other)); }

 private:
  static constexpr std::size_t kBlock = 256 * 1024;
  std::vector<std::shared_ptr<const StringArena>> kept_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// The strings of a node are views into its graph's arena.
struct Node {
  std::string_view id;                 // two-byte level prefix, then the name
  std::string_view label;              // display label
  std::string_view text;               // searchable text; empty except for function nodes
  NodeIndex block = kUnassignedBlock;  // index into Graph::blocks once built
  Level level = Level::Concept;
};

struct Block {
  std::string name;
  std::vector<NodeIndex> members;  // strictly ascending, never empty
};

// The neighbour lists of all nodes in one array (compressed rows): node i's
// neighbours are neighbours_[offsets_[i] .. offsets_[i + 1]).
class Adjacency {
 public:
  Adjacency() = default;
  // One list per node, kept in its order.
  explicit Adjacency(const std::vector<std::vector<NodeIndex>>& lists);
  // The lists of `n` nodes joined by `edges` (u, v), each edge adding v to
  // u's list and u to v's, in edge order.
  static Adjacency of_edges(std::size_t n, std::span<const std::pair<NodeIndex, NodeIndex>> edges);
  // The lists of `n` nodes (n >= earlier.size()): earlier's, then `edges`
  // added as of_edges adds them.
  static Adjacency of_edges_after(const Adjacency& earlier, std::size_t n,
                                  std::span<const std::pair<NodeIndex, NodeIndex>> edges);

  std::span<const NodeIndex> operator[](std::size_t i) const {
    return {neighbours_.data() + offsets_[i], neighbours_.data() + offsets_[i + 1]};
  }
  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  // The lists as separate vectors.
  std::vector<std::vector<NodeIndex>> lists() const;
  bool operator==(const Adjacency&) const = default;

 private:
  std::vector<std::uint32_t> offsets_;  // one per node and one past the end
  std::vector<NodeIndex> neighbours_;
};

// Node id to node index, without a second copy of the ids: open addressing
// over (hash, index) slots; the ids are compared in the nodes themselves.
// Its own table rather than a map of integers like the tokenizer's FlatMap or
// the graph builder's EdgeSet: its keys are strings that it does not hold.
class NodeIdTable {
 public:
  // The index of the node whose id (as `id_of` gives it) is `id`, if any.
  template <class IdOf>
  std::optional<NodeIndex> find(std::string_view id, const IdOf& id_of) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t hash = hash_of(id);
    for (std::size_t i = hash & mask(); slots_[i].index != kEmpty; i = (i + 1) & mask()) {
      if (slots_[i].hash == hash && id_of(slots_[i].index) == id) return slots_[i].index;
    }
    return std::nullopt;
  }
  // As find, for an id whose hash_of is `hash`; `is_id(index)` says whether
  // the node `index` has the id.
  template <class IsId>
  std::optional<NodeIndex> find_hashed(std::uint32_t hash, const IsId& is_id) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = hash & mask(); slots_[i].index != kEmpty; i = (i + 1) & mask()) {
      if (slots_[i].hash == hash && is_id(slots_[i].index)) return slots_[i].index;
    }
    return std::nullopt;
  }
  // Asks for the first slot of an id whose hash_of is `hash` to be brought
  // into the cache.
  void prefetch(std::uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask()]);
  }
  // REQUIRES: no node with `id` is in the table.
  void insert(std::string_view id, NodeIndex index) { insert_hashed(hash_of(id), index); }
  // As insert, for an id whose hash_of is `hash`.
  void insert_hashed(std::uint32_t hash, NodeIndex index);
  static std::uint32_t hash_of(std::string_view id) {
    const std::uint64_t h = std::hash<std::string_view>{}(id);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  // Room for `count` ids in all without growing.
  void reserve(std::size_t count);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr NodeIndex kEmpty = std::numeric_limits<NodeIndex>::max();
  struct Slot {
    std::uint32_t hash;
    NodeIndex index = kEmpty;
  };
  std::size_t mask() const { return slots_.size() - 1; }
  void place(Slot slot);

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Invariants of a built Graph: nodes, adjacency and lowercase_keys have one
// entry per node; adjacency is symmetric, without duplicates or self entries,
// and edge_count is half its total length; the blocks partition the nodes,
// node i's block lists i, and blocks are ordered by their smallest member id
// (byte order); node_index maps every node id to its index.
//
// The node strings and the lower-cased keys are views into `strings`, which
// every copy of the graph shares, so a copy stays valid on its own.
struct Graph {
  // Function nodes of the records first (record order), then the other nodes
  // in first-seen edge order.
  std::vector<Node> nodes;
  // Neighbours in the order their edges were first met.
  Adjacency adjacency;
  std::vector<Block> blocks;
  // (id, label) of each node, both with full Unicode lower-casing.
  std::vector<std::pair<std::string_view, std::string_view>> lowercase_keys;
  NodeIdTable node_index;
  std::size_t edge_count = 0;
  std::shared_ptr<const StringArena> strings;
  // The community finder's edges (every edge, repeats included, in order),
  // when the build was asked to keep them (build_with_concepts needs them);
  // null otherwise.
  std::shared_ptr<const std::vector<louvain::IdEdge>> community_edges;

  // Builds the graph of `input`. Never fails. Under ClusterEngine::Deterministic
  // the result depends only on the input; under ClusterEngine::LumenWeave the
  // grouping and the numbers of "C - Data_{}" / "C - Community_{}" names may
  // vary between runs. Runs its lower-casing on the data-parallel pool.
  static Graph build(const GraphInput& input);
  // The same graph, with beside(g) run while the community finder does (on
  // the data-parallel pool), where g is the graph without its blocks: no
  // blocks, every node's block kUnassignedBlock, all else as built. Whatever
  // reads only the nodes, their keys and the adjacency can be built there.
  // An exception from `beside` is rethrown once neither runs.
  // `keep_community_edges`: the result keeps community_edges.
  static Graph build(const GraphInput& input, const std::function<void(const Graph&)>& beside,
                     bool keep_community_edges = false);
  // The graph build(input, beside, true) gives, for an input that only adds
  // concept pairs to the one `earlier` was built from: the same records,
  // links and texts, and concepts that continue its first
  // `earlier_concepts`. The nodes and edges of the added pairs are added to
  // copies of earlier's; the community finder runs over all edges as ever.
  // REQUIRES: earlier.community_edges kept.
  static Graph build_with_concepts(const Graph& earlier, const GraphInput& input,
                                   std::size_t earlier_concepts,
                                   const std::function<void(const Graph&)>& beside);

  // A graph made by hand (tests): the nodes' strings are copied into the
  // graph's arena, the lower-cased keys and the id table derived, and
  // edge_count is half the lists' total length. REQUIRES: distinct ids.
  static Graph assemble(const std::vector<Node>& nodes,
                        const std::vector<std::vector<NodeIndex>>& adjacency,
                        std::vector<Block> blocks);

  // Indices of the function nodes, ascending.
  std::vector<NodeIndex> function_nodes() const;

  // The index of the node with `id`, if any.
  std::optional<NodeIndex> find(std::string_view id) const {
    return node_index.find(id, [this](NodeIndex i) { return nodes[i].id; });
  }
  std::size_t degree(NodeIndex i) const { return adjacency[i].size(); }
};

// The edges that the records' own fields give, in record order: data
// connections untrimmed (empty ones included), then the access and the event
// pieces (split at ",", trimmed, empty pieces skipped).
std::vector<Edge> lumenweave_edges(std::span<const Atf> atfs);

// Every edge of the memory, in order: lumenweave_edges, then link edges to
// record ids (self links skipped), then concept edges. May repeat a pair.
std::vector<Edge> all_edges(const GraphInput& input);

}  // namespace kelavant

namespace kelavant::json {
template <>
struct Reader<ClusterEngine> {
  static Result<ClusterEngine> read(const Value& v, const ReadContext& ctx) {
    return read_variant(v, ctx, kClusterEngineVariants, "string or map");
  }
};
}  // namespace kelavant::json

#endif  // KELAVANT_CORE_GRAPH_H_
