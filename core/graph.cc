#include "core/graph.h"

#include <algorithm>
#include <unordered_set>

#include "core/lumenweave/cluster.h"
#include "core/par.h"
#include "core/unicode.h"

namespace kelavant {
namespace {

constexpr std::string_view kFunctionPrefix = "F_";
constexpr std::string_view kDataPrefix = "D_";
constexpr std::string_view kAccessPrefix = "A_";
constexpr std::string_view kEventPrefix = "E_";
constexpr std::string_view kConceptPrefix = "K_";

std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string out;
  out.reserve(prefix.size() + name.size());
  out.append(prefix);
  out.append(name);
  return out;
}

// The id without its two-byte level prefix.
std::string_view rest_of(std::string_view id) { return id.substr(std::min<std::size_t>(2, id.size())); }

// Communities as lists of node ids, in community order. The ids point into
// storage the caller keeps alive.
using CommunityList = std::vector<std::vector<std::string_view>>;

CommunityList deterministic_communities(const louvain::Communities& found) {
  std::uint32_t count = 0;
  for (std::uint32_t id : found.ids) count = std::max(count, id + 1);
  CommunityList out(count);
  for (std::size_t i = 0; i < found.names.size(); ++i) out[found.ids[i]].push_back(found.names[i]);
  return out;
}

// Reads the member ids of each block of a lumenweave view. Anything but an
// array means no communities at all.
CommunityList view_communities(const json::Value& view) {
  CommunityList out;
  if (!view.is_array()) return out;
  out.reserve(view.as_array().size());
  for (const json::Value& block : view.as_array()) {
    std::vector<std::string_view>& members = out.emplace_back();
    const json::Value* nodes = block.find(lumenweave::kNodes);
    if (nodes == nullptr || !nodes->is_array()) continue;
    for (const json::Value& node : nodes->as_array()) {
      const json::Value* id = node.find(lumenweave::kId);
      if (id != nullptr && id->is_string()) members.push_back(id->as_string());
    }
  }
  return out;
}

class Builder {
 public:
  explicit Builder(const GraphInput& input) : input_(input) {
    g_.nodes.reserve(input.atfs.size());
    g_.adjacency.reserve(input.atfs.size());
    g_.node_index.reserve(input.atfs.size());
  }

  // The function node of a record. Records are interned before any edge, so
  // an "F_" node met later in an edge never has a record. Should an id repeat
  // (only a restored snapshot can do that), the later record describes it.
  void intern_record(const Atf& atf) {
    const std::string id = prefixed(kFunctionPrefix, atf.id);
    auto [index, fresh] = intern_bare(id);
    Node& node = g_.nodes[index];
    if (!atf.action.empty() && atf.action != atf.id) {
      node.label = atf.id + " " + atf.action;
    } else {
      node.label = atf.id;
    }
    auto text = input_.texts->find(atf.id);
    if (text != input_.texts->end()) {
      node.text = text->second;
    } else {
      node.text = std::string(unicode::trim_white_space(atf.input + " " + atf.logic));
    }
  }

  // A node met in an edge: a function without a record, or another level.
  NodeIndex intern(std::string_view id) {
    auto [index, fresh] = intern_bare(id);
    if (fresh) {
      Node& node = g_.nodes[index];
      const std::string_view rest = rest_of(id);
      node.label = std::string(rest);
      if (node.level == Level::Function) {
        auto text = input_.texts->find(rest);
        if (text != input_.texts->end()) node.text = text->second;
      }
    }
    return index;
  }

  void add_edges(std::span<const Edge> edges) {
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(edges.size());
    for (const Edge& e : edges) {
      const NodeIndex u = intern(e.first);
      const NodeIndex v = intern(e.second);
      if (u == v) continue;
      const std::uint64_t key = (std::uint64_t{std::min(u, v)} << 32) | std::max(u, v);
      if (!seen.insert(key).second) continue;
      g_.adjacency[u].push_back(v);
      g_.adjacency[v].push_back(u);
      ++g_.edge_count;
    }
  }

  // Blocks of the communities in order (n counts every community, also one
  // that yields no block), then one block for each node left over.
  void add_blocks(const CommunityList& communities) {
    for (std::size_t n = 0; n < communities.size(); ++n) {
      std::vector<NodeIndex> members;
      std::size_t functions = 0;
      const Node* function = nullptr;
      for (std::string_view id : communities[n]) {
        auto it = g_.node_index.find(id);
        if (it == g_.node_index.end()) continue;
        Node& node = g_.nodes[it->second];
        // A node listed twice stays in its first block, so the blocks remain
        // a partition whatever the view holds.
        if (node.block != kUnassignedBlock) continue;
        node.block = static_cast<NodeIndex>(g_.blocks.size());
        members.push_back(it->second);
        if (node.level == Level::Function) {
          ++functions;
          function = &node;
        }
      }
      if (members.empty()) continue;
      Block block;
      if (functions == 1) {
        block.name = prefixed("C - ", rest_of(function->id));
      } else if (functions == 0) {
        block.name = "C - Data_" + std::to_string(n);
      } else {
        block.name = "C - Community_" + std::to_string(n);
      }
      block.members = std::move(members);
      g_.blocks.push_back(std::move(block));
    }
    for (std::size_t i = 0; i < g_.nodes.size(); ++i) {
      Node& node = g_.nodes[i];
      if (node.block != kUnassignedBlock) continue;
      node.block = static_cast<NodeIndex>(g_.blocks.size());
      g_.blocks.push_back({prefixed("C - ", rest_of(node.id)), {static_cast<NodeIndex>(i)}});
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
      for (NodeIndex m : g_.blocks[b].members) smallest = std::min<std::string_view>(smallest, g_.nodes[m].id);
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

  void lowercase_keys() {
    g_.lowercase_keys = par::map(g_.nodes, [](const Node& node) {
      return std::pair<std::string, std::string>(unicode::to_lower(node.id),
                                                 unicode::to_lower(node.label));
    });
  }

  Graph take() { return std::move(g_); }

 private:
  // The index of `id`, appending a node with its level and nothing else when
  // it is new; second is whether it was.
  std::pair<NodeIndex, bool> intern_bare(std::string_view id) {
    auto it = g_.node_index.find(id);
    if (it != g_.node_index.end()) return {it->second, false};
    KV_CHECK(g_.nodes.size() < kUnassignedBlock);
    const NodeIndex index = static_cast<NodeIndex>(g_.nodes.size());
    Node& node = g_.nodes.emplace_back();
    node.id = std::string(id);
    node.level = level_of_id(id);
    g_.node_index.emplace(node.id, index);
    g_.adjacency.emplace_back();
    return {index, true};
  }

  const GraphInput& input_;
  Graph g_;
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
    for (const std::string& d : atf.data_connections) edges.emplace_back(f, prefixed(kDataPrefix, d));
    for (std::string_view p : lumenweave::split_list(atf.access)) {
      edges.emplace_back(f, prefixed(kAccessPrefix, p));
    }
    for (std::string_view p : lumenweave::split_list(atf.events)) {
      edges.emplace_back(f, prefixed(kEventPrefix, p));
    }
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

Graph Graph::build(const GraphInput& input) {
  KV_CHECK(input.texts != nullptr);
  const std::vector<Edge> edges = all_edges(input);

  // Storage the community ids point into.
  louvain::Communities found;
  json::Value view;
  CommunityList communities;
  if (input.cluster_engine == ClusterEngine::Deterministic) {
    found = louvain::communities(edges);
    communities = deterministic_communities(found);
  } else {
    // An unparsable view means no communities: every node gets its own block.
    Result<json::Value> parsed = json::parse(lumenweave::run_louvain_inline(edges, input.atfs));
    if (parsed.ok()) view = std::move(parsed).value();
    communities = view_communities(view);
  }

  Builder builder(input);
  for (const Atf& atf : input.atfs) builder.intern_record(atf);
  builder.add_edges(edges);
  builder.add_blocks(communities);
  builder.order_blocks();
  builder.lowercase_keys();
  return builder.take();
}

std::vector<NodeIndex> Graph::function_nodes() const {
  std::vector<NodeIndex> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].level == Level::Function) out.push_back(static_cast<NodeIndex>(i));
  }
  return out;
}

std::optional<NodeIndex> Graph::find(std::string_view id) const {
  auto it = node_index.find(id);
  if (it == node_index.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelavant
