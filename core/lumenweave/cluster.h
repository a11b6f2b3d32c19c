// The lumenweave clusterer and its view.
//
// run_louvain_inline groups the memory's edge list into communities with the
// single-level Louvain local moving (louvain::local_moving with hash-ordered
// candidates: among equal best gains the candidate a freshly seeded hash map
// yields first wins) and renders them as the lumenweave view, compact JSON:
//
//   [{"name":..,"depth":0,"topology_level":"Component",
//     "block_type":"topology_memory","nodes":[..],"sub_blocks":[]}, ..]
//
// The block order follows a randomly seeded hash map and varies between calls,
// and so can the grouping where gains tie; the names, keys and node objects of
// a block are fixed by its members and the records. The view is built anew on
// each call, never stored.
//
// Pure: keeps no state, runs on the caller's thread (under whatever memory
// lock the caller holds), cannot fail.
#ifndef KELAVANT_CORE_LUMENWEAVE_CLUSTER_H_
#define KELAVANT_CORE_LUMENWEAVE_CLUSTER_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lumenweave/parser.h"

namespace kelavant::lumenweave {

// One edge (id, id); the same type as louvain::Edge and the graph's Edge.
using Edge = std::pair<std::string, std::string>;

// The view of `edges` (from all_edges, repeats counted) with function node
// objects taken from `atfs`. "[]" when there are no edges, whatever the
// records. Records whose "F_" node is in no edge are in no block.
std::string run_louvain_inline(std::span<const Edge> edges, std::span<const Atf> atfs);

// The pieces of a comma-joined name list (an Atf's `access` or `events`):
// split at every ",", each piece trimmed of Unicode white space at both ends,
// empty pieces dropped, in order. The views point into `list`.
std::vector<std::string_view> split_list(std::string_view list);

// The names of blocks, in the view and in the graph alike (part of the
// external format: they reach the replies). A community's block is named
// after its one function node, "C - " and the node's id without its level
// prefix; a community without function nodes is "C - Data_{n}" and one with
// several "C - Community_{n}", n numbering the communities. `function_id` is
// read only when `function_count` is 1.
std::string community_block_name(std::size_t function_count, std::string_view function_id,
                                 std::size_t n);
// The block of one node left out of every community: "C - " and its id
// without the two-byte level prefix, whatever its level.
std::string block_name_of_node(std::string_view node_id);

// Keys and spellings of the view (part of the external format: the
// "lumenweave_search" command reads the view back).
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kDepth = "depth";
inline constexpr std::string_view kTopologyLevel = "topology_level";
inline constexpr std::string_view kBlockType = "block_type";
inline constexpr std::string_view kNodes = "nodes";
inline constexpr std::string_view kSubBlocks = "sub_blocks";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kAction = "action";
inline constexpr std::string_view kDataConnections = "data_connections";
inline constexpr std::string_view kAccess = "access";
inline constexpr std::string_view kEvents = "events";

inline constexpr std::string_view kComponent = "Component";
inline constexpr std::string_view kTopologyMemory = "topology_memory";
inline constexpr std::string_view kFunction = "Function";
inline constexpr std::string_view kData = "Data";
inline constexpr std::string_view kAccessLevel = "Access";
inline constexpr std::string_view kEvent = "Event";
inline constexpr std::string_view kUnknown = "Unknown";

}  // namespace kelavant::lumenweave

#endif  // KELAVANT_CORE_LUMENWEAVE_CLUSTER_H_
