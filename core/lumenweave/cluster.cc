/*
 * Turns a list of edges between named nodes into a JSON array of community blocks. It builds a
 * network, runs local moving with the hashed candidate order and groups nodes by their resulting
 * community. It then writes one block per group. Blocks come out in the order of a seeded hash of
 * the raw community index, with a new seed on every call, so block order and the numbers in
 * "Community_"/"Data_" names can differ between calls on the same input. Members whose id matches
 * a record's function id get that record's full description; all other members get an action and
 * level derived from their id prefix.
 */
#include "core/lumenweave/cluster.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>

#include "core/json/json.h"
#include "core/louvain.h"
#include "core/unicode.h"

namespace kelavant::lumenweave {
namespace {

// Seeded hash of a community index: the grouping map's order. splitmix64's
// finaliser is a bijection, so distinct communities never tie.
std::uint64_t seeded_hash(std::uint64_t key, std::uint64_t seed) {
  // The same steps as ReferenceSeeds::mix, applied to key XOR seed; since the mix is a bijection,
  // one seed maps distinct community indices to distinct hashes.
  std::uint64_t x = key ^ seed;
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A fresh seed per call, drawn from the system's random source (no
// thread-local generator: see par.h on why).
std::uint64_t random_seed() {
  std::random_device rd;
  // Combines two draws so that, with 32-bit results, the seed fills all 64 bits.
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

constexpr std::string_view kBlockNamePrefix = "C - ";

// True only when the first two characters of id equal prefix; ids shorter than two characters
// never match.
bool has_prefix(std::string_view id, std::string_view prefix) {
  return id.size() >= 2 && id.substr(0, 2) == prefix;
}

void append_key(std::string& out, std::string_view key) {
  json::append_string(out, key);
  out += ':';
}

// Each name is written with prefix put back in front, so "x" with prefix "D_" becomes the JSON
// string "D_x".
void append_string_array(std::string& out, std::string_view prefix,
                         const std::vector<std::string_view>& names) {
  out += '[';
  std::string id;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    id.assign(prefix);
    id += names[i];
    json::append_string(out, id);
  }
  out += ']';
}

// {"id","topology_level":"Function","action","data_connections","access","events"}
void append_function_node(std::string& out, const Atf& atf) {
  out += '{';
  append_key(out, kId);
  json::append_string(out, std::string(kFunctionPrefix) + atf.id);
  out += ',';
  append_key(out, kTopologyLevel);
  json::append_string(out, kFunction);
  out += ',';
  append_key(out, kAction);
  json::append_string(out, atf.action);
  out += ',';
  append_key(out, kDataConnections);
  std::vector<std::string_view> data(atf.data_connections.begin(), atf.data_connections.end());
  append_string_array(out, kDataPrefix, data);
  out += ',';
  append_key(out, kAccess);
  append_string_array(out, kAccessPrefix, split_list(atf.access));
  out += ',';
  append_key(out, kEvents);
  append_string_array(out, kEventPrefix, split_list(atf.events));
  out += '}';
}

// {"id","action","topology_level"} for a member that is not a record's
// function node.
void append_other_node(std::string& out, std::string_view id) {
  // Ids without a known prefix keep the whole id as their action and get the unknown level.
  std::string_view action = id;
  std::string_view level = kUnknown;
  if (has_prefix(id, kDataPrefix)) {
    action = id.substr(2);
    level = kData;
  } else if (has_prefix(id, kAccessPrefix)) {
    action = id.substr(2);
    level = kAccessLevel;
  } else if (has_prefix(id, kEventPrefix)) {
    action = id.substr(2);
    level = kEvent;
  }
  out += '{';
  append_key(out, kId);
  json::append_string(out, id);
  out += ',';
  append_key(out, kAction);
  json::append_string(out, action);
  out += ',';
  append_key(out, kTopologyLevel);
  json::append_string(out, level);
  out += '}';
}

}  // namespace

// Drops the first two characters and prepends "C - ", so "F_abc" gives "C - abc"; an id shorter
// than two characters gives just "C - ".
std::string block_name_of_node(std::string_view node_id) {
  std::string name(kBlockNamePrefix);
  name.append(node_id.substr(std::min<std::size_t>(2, node_id.size())));
  return name;
}

// With exactly one function member, the block is named after it; with none it is "C - Data_n", and
// with several it is "C - Community_n", where n is the block's position in the output.
std::string community_block_name(std::size_t function_count, std::string_view function_id,
                                 std::size_t n) {
  if (function_count == 1) return block_name_of_node(function_id);
  std::string name(kBlockNamePrefix);
  name.append(function_count == 0 ? "Data_" : "Community_");
  name.append(std::to_string(n));
  return name;
}

// Splits on commas, trims white space and drops empty pieces, so " a, ,b," gives {"a", "b"}; the
// views point into list, which must outlive them.
std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string_view piece = unicode::trim_white_space(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

std::string run_louvain_inline(std::span<const Edge> edges, std::span<const Atf> atfs) {
  // With no edges there is no network, so the empty array is returned before building one.
  if (edges.empty()) return "[]";
  const louvain::NamedNetwork named = louvain::build_network(edges);
  const louvain::Network& net = named.network;
  const std::vector<std::string>& names = named.names;
  const louvain::LocalMoving moved = louvain::local_moving(net, louvain::CandidateOrder::kHashed);

  // Grouping: members of each community in node order; the communities in
  // the order of a freshly seeded hash of their raw index.
  std::vector<std::uint32_t> slot(net.size(), UINT32_MAX);  // raw index -> group
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::uint32_t> raw;
  // Groups are numbered in order of first appearance, and each group lists its members in
  // ascending node index.
  for (std::uint32_t i = 0; i < net.size(); ++i) {
    const std::uint32_t c = moved.community[i];
    if (slot[c] == UINT32_MAX) {
      slot[c] = static_cast<std::uint32_t>(groups.size());
      groups.emplace_back();
      raw.push_back(c);
    }
    groups[slot[c]].push_back(i);
  }
  const std::uint64_t seed = random_seed();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(groups.size());
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    order.emplace_back(seeded_hash(raw[g], seed), g);
  }
  // Because the hashes of distinct raw indices differ, the group index never decides the order.
  std::sort(order.begin(), order.end());

  // Function node objects by member id; a later record with the same id
  // replaces an earlier one, as storing under the key would.
  std::unordered_map<std::string, const Atf*> functions;
  functions.reserve(atfs.size());
  // Each stored pointer refers into atfs, which stays alive for the whole call.
  for (const Atf& atf : atfs)
    functions.insert_or_assign(std::string(kFunctionPrefix) + atf.id, &atf);

  std::string out = "[";
  std::size_t n = 0;
  for (const auto& [hash, g] : order) {
    const std::vector<std::uint32_t>& members = groups[g];
    std::size_t function_members = 0;
    std::string_view single;
    // single keeps the last function member and is used only when exactly one is found.
    for (std::uint32_t i : members) {
      if (has_prefix(names[i], kFunctionPrefix)) {
        ++function_members;
        single = names[i];
      }
    }
    const std::string name = community_block_name(function_members, single, n);
    if (n > 0) out += ',';
    out += '{';
    append_key(out, kName);
    json::append_string(out, name);
    out += ',';
    append_key(out, kDepth);
    // Every block is written at depth 0 with an empty sub-block list.
    out += '0';
    out += ',';
    append_key(out, kTopologyLevel);
    json::append_string(out, kComponent);
    out += ',';
    append_key(out, kBlockType);
    json::append_string(out, kTopologyMemory);
    out += ',';
    append_key(out, kNodes);
    out += '[';
    for (std::size_t j = 0; j < members.size(); ++j) {
      if (j > 0) out += ',';
      const std::string& id = names[members[j]];
      auto it = functions.find(id);
      // A function-prefixed id with no matching record falls through to append_other_node and is
      // written with the unknown level.
      if (it != functions.end()) {
        append_function_node(out, *it->second);
      } else {
        append_other_node(out, id);
      }
    }
    out += ']';
    out += ',';
    append_key(out, kSubBlocks);
    out += "[]}";
    ++n;
  }
  out += ']';
  return out;
}

}  // namespace kelavant::lumenweave
