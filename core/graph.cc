#include "core/graph.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "core/lumenweave/cluster.h"
#include "core/par.h"
#include "core/unicode.h"

namespace kelavant {
namespace {

std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string out;
  out.reserve(prefix.size() + name.size());
  out.append(prefix);
  out.append(name);
  return out;
}

// The id without its two-byte level prefix.
std::string_view rest_of(std::string_view id) {
  return id.substr(std::min<std::size_t>(2, id.size()));
}

// Calls f(level prefix, name) for the far end of each edge that a record's own
// fields give, in order: its data connections untrimmed (empty ones
// included), then the pieces of its access and of its events (split at ",",
// trimmed, empty pieces skipped).
template <class F>
void for_each_field_edge(const Atf& atf, F&& f) {
  for (const std::string& d : atf.data_connections) f(kDataPrefix, std::string_view(d));
  for (std::string_view p : lumenweave::split_list(atf.access)) f(kAccessPrefix, p);
  for (std::string_view p : lumenweave::split_list(atf.events)) f(kEventPrefix, p);
}

// Communities as lists of node indices, in community order.
using CommunityList = std::vector<std::vector<NodeIndex>>;

// The set of undirected edges seen so far, as (smaller, larger) index pairs:
// open addressing over 64-bit keys, sized once for the edge list. Not the
// tokenizer's FlatMap, on purpose: a set of 8-byte slots with the all-ones
// key as the empty mark (no pair is ever that), a third of FlatMap's slot,
// and it never grows, since the edge count is known before the first insert.
class EdgeSet {
 public:
  explicit EdgeSet(std::size_t capacity) {
    std::size_t size = 16;
    while (size < 2 * capacity) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
  }

  // REQUIRES: a < b, so the key is never kEmpty.
  bool insert(NodeIndex a, NodeIndex b) {
    const std::uint64_t key = (std::uint64_t{a} << 32) | b;
    std::uint64_t h = key * 0x9e3779b97f4a7c15ull;
    for (std::size_t i = (h ^ (h >> 32)) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == key) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = key;
        return true;
      }
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

// Graph::lowercase_keys of the nodes from `from` on (those before it keep
// theirs), the lower-casing on the pool. The two keys share their bytes when
// the label's key continues the id's key after its prefix (the id "F_x" and
// the label "x ..." of most nodes).
void set_lowercase_keys(Graph& g, StringArena& arena, std::size_t from = 0) {
  const std::vector<std::pair<std::string, std::string>> lower =
      par::map(std::span<const Node>(g.nodes).subspan(from), [](const Node& node) {
        return std::pair<std::string, std::string>(unicode::to_lower(node.id),
                                                   unicode::to_lower(node.label));
      });
  g.lowercase_keys.resize(from);
  g.lowercase_keys.reserve(from + lower.size());
  for (const auto& [id, label] : lower) {
    const std::string_view rest = rest_of(id);
    if (std::string_view(label).starts_with(rest)) {
      const std::string_view both = arena.add({id, std::string_view(label).substr(rest.size())});
      g.lowercase_keys.emplace_back(both.substr(0, id.size()),
                                    both.substr(id.size() - rest.size()));
    } else {
      g.lowercase_keys.emplace_back(arena.add(id), arena.add(label));
    }
  }
}

class Builder {
 public:
  explicit Builder(const GraphInput& input)
      : input_(input), arena_(std::make_shared<StringArena>()) {
    g_.nodes.reserve(input.atfs.size());
    g_.node_index.reserve(input.atfs.size());
  }

  // The function node of a record. Records are interned before any edge, so
  // an "F_" node met later in an edge never has a record. Should an id repeat
  // (only a restored snapshot can do that), the later record describes it.
  // The id and the label share their bytes: "F_{id}" or "F_{id} {action}".
  // `text`: the texts entry of the record's id, if any.
  void intern_record(const Atf& atf, const std::string* text) {
    const bool with_action = !atf.action.empty() && atf.action != atf.id;
    const std::string_view stored = with_action
                                        ? arena_->add({kFunctionPrefix, atf.id, " ", atf.action})
                                        : arena_->add({kFunctionPrefix, atf.id});
    const NodeIndex index = intern_bare(stored.substr(0, kFunctionPrefix.size() + atf.id.size()),
                                        /*stored=*/true)
                                .first;
    record_nodes_.push_back(index);
    Node& node = g_.nodes[index];
    node.label = stored.substr(kFunctionPrefix.size());
    if (text != nullptr) {
      node.text = arena_->add(*text);
    } else {
      node.text = arena_->add(unicode::trim_white_space(atf.input + " " + atf.logic));
    }
  }

  // A node met in an edge: a function without a record, or another level.
  NodeIndex intern(std::string_view id) {
    auto [index, fresh] = intern_bare(id, /*stored=*/false);
    if (fresh) set_edge_node_fields(g_.nodes[index]);
    return index;
  }

  // The label and text of a node first met in an edge (its id and level set).
  void set_edge_node_fields(Node& node) {
    const std::string_view rest = rest_of(node.id);
    node.label = rest;
    if (node.level == Level::Function) {
      auto text = input_.texts->find(rest);
      if (text != input_.texts->end()) node.text = arena_->add(text->second);
    }
  }

  // The edges of all_edges, interned as they come, without building their
  // id strings: the records' own fields, the links to records, the concept
  // pairs. REQUIRES: every record interned.
  void add_edges() {
    records_ = g_.nodes.size();  // the records' nodes come first
    const std::size_t records = records_;
    // The far ends' ids are hashed on the pool, and each one's slot is asked
    // for a few edges ahead of its lookup. With the records' texts looked up
    // on the pool (Graph::build), Graph::build spends 0.06 s less CPU time
    // outside the community finder in a one-passage ingest into 100 000
    // passages, 1.09 million edges (the "graph" figure of the rebuild timing
    // line, bench/bench_ingest.py (d); perf samples, the machine shared).
    const std::vector<std::uint32_t> hashes = field_end_hashes();
    constexpr std::size_t kAhead = 16;
    std::size_t e = 0;
    for (std::size_t r = 0; r < input_.atfs.size(); ++r) {
      const Atf& atf = input_.atfs[r];
      const NodeIndex f = record_nodes_[r];
      for_each_field_edge(atf, [&](std::string_view prefix, std::string_view name) {
        if (e + kAhead < hashes.size()) g_.node_index.prefetch(hashes[e + kAhead]);
        ends_.emplace_back(f, intern_hashed(hashes[e++], prefix, name));
      });
    }
    KV_CHECK(e == hashes.size());
    field_edges_ = ends_.size();
    for (const IdPair& link : input_.links) {
      if (link.first == link.second) continue;
      // A link counts only when its target is a record: a node among the first.
      const std::optional<NodeIndex> target = find(kFunctionPrefix, link.second);
      if (!target || *target >= records) continue;
      ends_.emplace_back(intern(kFunctionPrefix, link.first), *target);
    }
    for (const IdPair& pair : input_.concepts) {
      const NodeIndex u = intern(kFunctionPrefix, pair.first);
      ends_.emplace_back(u, intern(kConceptPrefix, pair.second));
    }
  }

  // The graph's edges from the edges added (add_edges or add_concept_edges),
  // each distinct one once, and the adjacency. Reads the edges and writes
  // only the edge count and the adjacency, so the community finder may read
  // the edges meanwhile.
  void keep_edges() {
    if (earlier_ != nullptr) {
      keep_concept_edges();
      return;
    }
    const std::size_t records = records_;
    const std::size_t field_edges = field_edges_;
    // An edge of a record's own fields joins its function node to a node of
    // another level, so it can only repeat an edge of the same record node;
    // the link edges (two function nodes) and concept edges (a function and a
    // concept node) can only repeat their own kind. The fields' edges come
    // in runs, one per record, and a mark per far node names the record node
    // whose run met it last: a repeat within a run is seen at once. Only a
    // record node that several records share (a restored snapshot can repeat
    // an id) has several runs; those, like the links and concepts, go
    // through a set of seen pairs. (At 100 000 "text" passages, 1.09 million
    // edges, this takes 10 ms of bench/bench_ingest.py's "graph" line where a
    // set of all pairs took 57 ms.)
    std::vector<std::uint8_t> runs(records, 0);
    for (NodeIndex f : record_nodes_) runs[f] = std::min(2, runs[f] + 1);
    std::size_t in_sets = ends_.size() - field_edges;
    for (std::size_t e = 0; e < field_edges; ++e) in_sets += runs[ends_[e].first] > 1;
    EdgeSet seen(in_sets);
    constexpr NodeIndex kNoNode = std::numeric_limits<NodeIndex>::max();
    std::vector<NodeIndex> met_by(g_.nodes.size(), kNoNode);
    std::vector<std::pair<NodeIndex, NodeIndex>> kept;
    for (std::size_t e = 0; e < ends_.size(); ++e) {
      const auto [u, v] = ends_[e];
      if (e < field_edges && runs[u] == 1) {
        if (met_by[v] == u) continue;
        met_by[v] = u;
      } else if (u == v || !seen.insert(std::min(u, v), std::max(u, v))) {
        continue;
      }
      kept.emplace_back(u, v);
    }
    g_.edge_count = kept.size();
    g_.adjacency = Adjacency::of_edges(g_.nodes.size(), kept);
  }

  // The communities of louvain::communities over the edges' node indices.
  CommunityList deterministic_communities() const {
    const louvain::IdCommunities found = louvain::communities(ends_, g_.nodes.size());
    std::uint32_t count = 0;
    for (std::uint32_t id : found.ids) count = std::max(count, id + 1);
    CommunityList out(count);
    for (std::size_t i = 0; i < found.nodes.size(); ++i)
      out[found.ids[i]].push_back(found.nodes[i]);
    return out;
  }

  // The member ids of each block of a lumenweave view, as node indices (ids
  // the graph does not hold are skipped). Anything but an array means no
  // communities at all.
  CommunityList view_communities(const json::Value& view) const {
    CommunityList out;
    if (!view.is_array()) return out;
    out.reserve(view.as_array().size());
    for (const json::Value& block : view.as_array()) {
      std::vector<NodeIndex>& members = out.emplace_back();
      const json::Value* nodes = block.find(lumenweave::kNodes);
      if (nodes == nullptr || !nodes->is_array()) continue;
      for (const json::Value& node : nodes->as_array()) {
        const json::Value* id = node.find(lumenweave::kId);
        if (id == nullptr || !id->is_string()) continue;
        const std::optional<NodeIndex> found = g_.find(id->as_string());
        if (found) members.push_back(*found);
      }
    }
    return out;
  }

  // Blocks of the communities in order (n counts every community, also one
  // that yields no block), then one block for each node left over.
  void add_blocks(const CommunityList& communities) {
    for (std::size_t n = 0; n < communities.size(); ++n) {
      std::vector<NodeIndex> members;
      std::size_t functions = 0;
      const Node* function = nullptr;
      for (NodeIndex m : communities[n]) {
        Node& node = g_.nodes[m];
        // A node listed twice stays in its first block, so the blocks remain
        // a partition whatever the view holds.
        if (node.block != kUnassignedBlock) continue;
        node.block = static_cast<NodeIndex>(g_.blocks.size());
        members.push_back(m);
        if (node.level == Level::Function) {
          ++functions;
          function = &node;
        }
      }
      if (members.empty()) continue;
      Block block;
      block.name =
          lumenweave::community_block_name(functions, functions == 1 ? function->id : "", n);
      block.members = std::move(members);
      g_.blocks.push_back(std::move(block));
    }
    for (std::size_t i = 0; i < g_.nodes.size(); ++i) {
      Node& node = g_.nodes[i];
      if (node.block != kUnassignedBlock) continue;
      node.block = static_cast<NodeIndex>(g_.blocks.size());
      g_.blocks.push_back({lumenweave::block_name_of_node(node.id), {static_cast<NodeIndex>(i)}});
    }
  }

  // Orders the blocks by their smallest member id (stable), their members by
  // index, and renumbers Node::block.
  void order_blocks() {
    struct Key {
      std::string_view smallest;
      std::size_t block;
    };
    std::vector<Key> keys;
    keys.reserve(g_.blocks.size());
    for (std::size_t b = 0; b < g_.blocks.size(); ++b) {
      std::string_view smallest = g_.nodes[g_.blocks[b].members[0]].id;
      for (NodeIndex m : g_.blocks[b].members)
        smallest = std::min<std::string_view>(smallest, g_.nodes[m].id);
      keys.push_back({smallest, b});
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Key& a, const Key& b) { return a.smallest < b.smallest; });
    std::vector<Block> ordered;
    ordered.reserve(keys.size());
    for (const Key& k : keys) {
      Block& block = g_.blocks[k.block];
      std::sort(block.members.begin(), block.members.end());
      const NodeIndex position = static_cast<NodeIndex>(ordered.size());
      for (NodeIndex m : block.members) g_.nodes[m].block = position;
      ordered.push_back(std::move(block));
    }
    g_.blocks = std::move(ordered);
  }

  void lowercase_keys() { set_lowercase_keys(g_, *arena_, lowercase_from_); }

  // Starts from `earlier`, the graph of this input as it was before concept
  // pairs were appended: its nodes (their blocks unassigned), id table, keys
  // and community edges are copied, its strings kept.
  void start_from(const Graph& earlier) {
    KV_CHECK(earlier.community_edges != nullptr);
    g_.nodes = earlier.nodes;
    for (Node& node : g_.nodes) node.block = kUnassignedBlock;
    g_.node_index = earlier.node_index;
    g_.lowercase_keys = earlier.lowercase_keys;
    lowercase_from_ = earlier.nodes.size();
    arena_->keep(earlier.strings);
    ends_ = *earlier.community_edges;
  }

  // The edges of the concept pairs from `from` on, as add_edges adds them
  // after those before, onto `earlier`'s (see start_from).
  void add_concept_edges(const Graph& earlier, std::size_t from) {
    earlier_ = &earlier;
    first_concept_edge_ = ends_.size();
    for (const IdPair& pair : input_.concepts.subspan(from)) {
      const NodeIndex u = intern(kFunctionPrefix, pair.first);
      ends_.emplace_back(u, intern(kConceptPrefix, pair.second));
    }
  }

  // keep_edges after add_concept_edges.
  void keep_concept_edges() {
    const Graph& earlier = *earlier_;
    const std::size_t earlier_nodes = earlier.nodes.size();
    const std::size_t first = first_concept_edge_;
    // A concept edge can only repeat a concept edge: one of earlier's
    // (found in its lists) or one added here.
    EdgeSet seen(ends_.size() - first);
    std::vector<std::pair<NodeIndex, NodeIndex>> kept;
    for (std::size_t e = first; e < ends_.size(); ++e) {
      const auto [u, v] = ends_[e];
      if (u == v) continue;
      if (u < earlier_nodes && v < earlier_nodes) {
        const std::span<const NodeIndex> a = earlier.adjacency[u];
        const std::span<const NodeIndex> b = earlier.adjacency[v];
        const bool joined = a.size() <= b.size() ? std::ranges::find(a, v) != a.end()
                                                 : std::ranges::find(b, u) != b.end();
        if (joined) continue;
      }
      if (!seen.insert(std::min(u, v), std::max(u, v))) continue;
      kept.emplace_back(u, v);
    }
    g_.edge_count = earlier.edge_count + kept.size();
    g_.adjacency = Adjacency::of_edges_after(earlier.adjacency, g_.nodes.size(), kept);
  }

  // The graph as built so far.
  const Graph& graph() const { return g_; }

  // The graph; with `keep_community_edges`, its community edges kept.
  Graph take(bool keep_community_edges) {
    g_.nodes.shrink_to_fit();
    g_.strings = std::move(arena_);
    if (keep_community_edges) {
      g_.community_edges = std::make_shared<const std::vector<louvain::IdEdge>>(std::move(ends_));
    }
    return std::move(g_);
  }

 private:
  // NodeIdTable::hash_of the far end's id of each edge of the records' own
  // fields, in edge order; on the pool, a range of records per task.
  std::vector<std::uint32_t> field_end_hashes() const {
    constexpr std::size_t kRecords = 512;
    const std::size_t n = input_.atfs.size();
    return par::collect_index((n + kRecords - 1) / kRecords, [&](std::size_t chunk) {
      std::vector<std::uint32_t> out;
      std::string id;
      for (std::size_t r = chunk * kRecords; r < std::min(n, (chunk + 1) * kRecords); ++r) {
        for_each_field_edge(input_.atfs[r], [&](std::string_view prefix, std::string_view name) {
          id.assign(prefix);
          id.append(name);
          out.push_back(NodeIdTable::hash_of(id));
        });
      }
      return out;
    });
  }

  // The node `prefix` + `name` of an edge, whose id hashes to `hash`, as
  // intern(prefix, name) gives it.
  NodeIndex intern_hashed(std::uint32_t hash, std::string_view prefix, std::string_view name) {
    const std::size_t size = prefix.size() + name.size();
    const std::optional<NodeIndex> found = g_.node_index.find_hashed(hash, [&](NodeIndex i) {
      const std::string_view id = g_.nodes[i].id;
      return id.size() == size && id.starts_with(prefix) && id.substr(prefix.size()) == name;
    });
    if (found) return *found;
    KV_CHECK(g_.nodes.size() < kUnassignedBlock);
    const NodeIndex index = static_cast<NodeIndex>(g_.nodes.size());
    Node& node = g_.nodes.emplace_back();
    node.id = arena_->add({prefix, name});
    node.level = level_of_id(node.id);
    g_.node_index.insert_hashed(hash, index);
    set_edge_node_fields(node);
    return index;
  }

  // The node `prefix` + `name` of an edge, with the id spelled out in a
  // buffer kept for the build.
  NodeIndex intern(std::string_view prefix, std::string_view name) {
    spelled_.assign(prefix);
    spelled_.append(name);
    return intern(spelled_);
  }
  std::optional<NodeIndex> find(std::string_view prefix, std::string_view name) {
    spelled_.assign(prefix);
    spelled_.append(name);
    return g_.find(spelled_);
  }

  // The index of `id`, appending a node with its level and nothing else when
  // it is new; second is whether it was. `stored`: `id` is a view into the
  // arena already.
  std::pair<NodeIndex, bool> intern_bare(std::string_view id, bool stored) {
    if (const std::optional<NodeIndex> found = g_.find(id)) return {*found, false};
    KV_CHECK(g_.nodes.size() < kUnassignedBlock);
    const NodeIndex index = static_cast<NodeIndex>(g_.nodes.size());
    Node& node = g_.nodes.emplace_back();
    node.id = stored ? id : arena_->add(id);
    node.level = level_of_id(id);
    g_.node_index.insert(node.id, index);
    return {index, true};
  }

  const GraphInput& input_;
  Graph g_;
  std::shared_ptr<StringArena> arena_;
  // The node of each record, in record order.
  std::vector<NodeIndex> record_nodes_;
  // (first, second) node index of every edge, in edge order.
  std::vector<louvain::IdEdge> ends_;
  std::string spelled_;
  // The first node whose lower-cased keys are still to be made.
  std::size_t lowercase_from_ = 0;
  // After add_edges: the records' nodes and the fields' edges (the first).
  std::size_t records_ = 0;
  std::size_t field_edges_ = 0;
  // After add_concept_edges: the graph built on and its first added edge.
  const Graph* earlier_ = nullptr;
  std::size_t first_concept_edge_ = 0;
};

}  // namespace

Level level_of_id(std::string_view id) {
  const std::string_view prefix = id.substr(0, std::min<std::size_t>(2, id.size()));
  if (prefix == kFunctionPrefix) return Level::Function;
  if (prefix == kDataPrefix) return Level::Data;
  if (prefix == kAccessPrefix) return Level::Access;
  if (prefix == kEventPrefix) return Level::Event;
  return Level::Concept;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Function:
      return "function";
    case Level::Data:
      return "data";
    case Level::Access:
      return "access";
    case Level::Event:
      return "event";
    case Level::Concept:
      return "concept";
  }
  KV_CHECK(false && "unknown level");
  return {};
}

json::Value serialize(Level level) { return json::Value(level_name(level)); }

int level_priority(Level level) {
  switch (level) {
    case Level::Function:
      return 0;
    case Level::Data:
      return 1;
    case Level::Concept:
      return 2;
    case Level::Event:
      return 3;
    case Level::Access:
      return 4;
  }
  KV_CHECK(false && "unknown level");
  return 0;
}

std::vector<Edge> lumenweave_edges(std::span<const Atf> atfs) {
  std::vector<Edge> edges;
  for (const Atf& atf : atfs) {
    const std::string f = prefixed(kFunctionPrefix, atf.id);
    for_each_field_edge(atf, [&](std::string_view prefix, std::string_view name) {
      edges.emplace_back(f, prefixed(prefix, name));
    });
  }
  return edges;
}

std::vector<Edge> all_edges(const GraphInput& input) {
  std::vector<Edge> edges = lumenweave_edges(input.atfs);
  if (!input.atfs.empty() && !input.links.empty()) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(input.atfs.size());
    for (const Atf& atf : input.atfs) ids.insert(atf.id);
    for (const IdPair& link : input.links) {
      if (link.first != link.second && ids.contains(link.second)) {
        edges.emplace_back(prefixed(kFunctionPrefix, link.first),
                           prefixed(kFunctionPrefix, link.second));
      }
    }
  }
  for (const IdPair& pair : input.concepts) {
    edges.emplace_back(prefixed(kFunctionPrefix, pair.first),
                       prefixed(kConceptPrefix, pair.second));
  }
  return edges;
}

namespace {

// The rest of a build from `builder`, all its edges added: the distinct
// edges and the lower-cased keys, the communities (with beside(graph) run
// meanwhile), the blocks.
Graph finish(Builder& builder, const GraphInput& input,
             const std::function<void(const Graph&)>& beside, bool keep_community_edges) {
  CommunityList communities;
  auto find_communities = [&] {
    if (input.cluster_engine == ClusterEngine::Deterministic) {
      communities = builder.deterministic_communities();
    } else {
      // An unparsable view means no communities: every node gets its own
      // block.
      json::Value view;
      Result<json::Value> parsed =
          json::parse(lumenweave::run_louvain_inline(all_edges(input), input.atfs));
      if (parsed.ok()) view = std::move(parsed).value();
      communities = builder.view_communities(view);
    }
  };
  if (beside) {
    // The community finder needs only the edges added, and runs on one
    // thread, so what is built beside it (the distinct edges, the keys, and
    // then `beside`'s work) costs little more than itself.
    par::invoke(find_communities, [&] {
      builder.keep_edges();
      builder.lowercase_keys();
      beside(builder.graph());
    });
  } else {
    builder.keep_edges();
    builder.lowercase_keys();
    find_communities();
  }
  builder.add_blocks(communities);
  builder.order_blocks();
  return builder.take(keep_community_edges);
}

}  // namespace

Graph Graph::build(const GraphInput& input) { return build(input, nullptr); }

Graph Graph::build(const GraphInput& input, const std::function<void(const Graph&)>& beside,
                   bool keep_community_edges) {
  KV_CHECK(input.texts != nullptr);
  Builder builder(input);
  // The records' texts are looked up on the pool (see Builder::add_edges for
  // the gain).
  const std::vector<const std::string*> texts =
      par::map(input.atfs, [&](const Atf& atf) -> const std::string* {
        auto it = input.texts->find(atf.id);
        return it != input.texts->end() ? &it->second : nullptr;
      });
  for (std::size_t r = 0; r < input.atfs.size(); ++r)
    builder.intern_record(input.atfs[r], texts[r]);
  builder.add_edges();
  return finish(builder, input, beside, keep_community_edges);
}

Graph Graph::build_with_concepts(const Graph& earlier, const GraphInput& input,
                                 std::size_t earlier_concepts,
                                 const std::function<void(const Graph&)>& beside) {
  KV_CHECK(input.texts != nullptr);
  KV_CHECK(earlier_concepts <= input.concepts.size());
  Builder builder(input);
  builder.start_from(earlier);
  builder.add_concept_edges(earlier, earlier_concepts);
  return finish(builder, input, beside, true);
}

std::vector<NodeIndex> Graph::function_nodes() const {
  std::vector<NodeIndex> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].level == Level::Function) out.push_back(static_cast<NodeIndex>(i));
  }
  return out;
}

Graph Graph::assemble(const std::vector<Node>& nodes,
                      const std::vector<std::vector<NodeIndex>>& adjacency,
                      std::vector<Block> blocks) {
  KV_CHECK(adjacency.size() == nodes.size());
  auto arena = std::make_shared<StringArena>();
  Graph g;
  g.nodes.reserve(nodes.size());
  for (const Node& n : nodes) {
    Node& node = g.nodes.emplace_back(n);
    node.id = arena->add(n.id);
    node.label = arena->add(n.label);
    node.text = arena->add(n.text);
    KV_CHECK(!g.find(node.id));
    g.node_index.insert(node.id, static_cast<NodeIndex>(g.nodes.size() - 1));
  }
  g.adjacency = Adjacency(adjacency);
  std::size_t ends = 0;
  for (const std::vector<NodeIndex>& list : adjacency) ends += list.size();
  g.edge_count = ends / 2;
  g.blocks = std::move(blocks);
  set_lowercase_keys(g, *arena);
  g.strings = std::move(arena);
  return g;
}

// ---- storage ----------------------------------------------------------------

std::string_view StringArena::add(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  if (size == 0) return {};
  char* out;
  if (size > kBlock / 4) {
    // A large string gets a block of its own; the current block stays open.
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
    out = blocks_.back().get();
  } else {
    if (size > left_) {
      blocks_.push_back(std::unique_ptr<char[]>(new char[kBlock]));
      free_ = blocks_.back().get();
      left_ = kBlock;
    }
    out = free_;
    free_ += size;
    left_ -= size;
  }
  char* at = out;
  for (std::string_view p : parts) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  return {out, size};
}

Adjacency::Adjacency(const std::vector<std::vector<NodeIndex>>& lists) {
  offsets_.reserve(lists.size() + 1);
  offsets_.push_back(0);
  for (const std::vector<NodeIndex>& list : lists) {
    neighbours_.insert(neighbours_.end(), list.begin(), list.end());
    KV_CHECK(neighbours_.size() <= std::numeric_limits<std::uint32_t>::max());
    offsets_.push_back(static_cast<std::uint32_t>(neighbours_.size()));
  }
}

Adjacency Adjacency::of_edges(std::size_t n,
                              std::span<const std::pair<NodeIndex, NodeIndex>> edges) {
  KV_CHECK(2 * edges.size() <= std::numeric_limits<std::uint32_t>::max());
  Adjacency out;
  out.offsets_.assign(n + 1, 0);
  for (const auto& [u, v] : edges) {
    ++out.offsets_[u + 1];
    ++out.offsets_[v + 1];
  }
  for (std::size_t i = 0; i < n; ++i) out.offsets_[i + 1] += out.offsets_[i];
  out.neighbours_.resize(2 * edges.size());
  std::vector<std::uint32_t> cursor(out.offsets_.begin(), out.offsets_.end() - 1);
  for (const auto& [u, v] : edges) {
    out.neighbours_[cursor[u]++] = v;
    out.neighbours_[cursor[v]++] = u;
  }
  return out;
}

Adjacency Adjacency::of_edges_after(const Adjacency& earlier, std::size_t n,
                                    std::span<const std::pair<NodeIndex, NodeIndex>> edges) {
  KV_CHECK(n >= earlier.size());
  KV_CHECK(earlier.neighbours_.size() + 2 * edges.size() <=
           std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint32_t> added(n, 0);
  for (const auto& [u, v] : edges) {
    ++added[u];
    ++added[v];
  }
  Adjacency out;
  out.offsets_.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t had = i < earlier.size() ? earlier[i].size() : 0;
    out.offsets_[i + 1] = out.offsets_[i] + static_cast<std::uint32_t>(had) + added[i];
  }
  out.neighbours_.resize(out.offsets_[n]);
  std::vector<std::uint32_t> cursor(n);
  for (std::size_t i = 0; i < n; ++i) {
    cursor[i] = out.offsets_[i];
    if (i < earlier.size()) {
      const std::span<const NodeIndex> list = earlier[i];
      std::copy(list.begin(), list.end(), out.neighbours_.begin() + cursor[i]);
      cursor[i] += static_cast<std::uint32_t>(list.size());
    }
  }
  for (const auto& [u, v] : edges) {
    out.neighbours_[cursor[u]++] = v;
    out.neighbours_[cursor[v]++] = u;
  }
  return out;
}

std::vector<std::vector<NodeIndex>> Adjacency::lists() const {
  std::vector<std::vector<NodeIndex>> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i].begin(), (*this)[i].end());
  return out;
}

void NodeIdTable::insert_hashed(std::uint32_t hash, NodeIndex index) {
  KV_CHECK(index != kEmpty);
  if ((size_ + 1) * 2 > slots_.size()) reserve(std::max<std::size_t>(8, slots_.size()));
  place({hash, index});
  ++size_;
}

void NodeIdTable::reserve(std::size_t count) {
  std::size_t size = std::max<std::size_t>(16, slots_.size());
  while (size < 2 * count) size *= 2;
  if (size == slots_.size()) return;
  std::vector<Slot> old(size);
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.index != kEmpty) place(slot);
  }
}

void NodeIdTable::place(Slot slot) {
  std::size_t i = slot.hash & mask();
  while (slots_[i].index != kEmpty) i = (i + 1) & mask();
  slots_[i] = slot;
}

}  // namespace kelavant
