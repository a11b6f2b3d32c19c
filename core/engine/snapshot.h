// The snapshot record of a memory, internal to the engine: its keys, the
// readers of its parts from a value tree, the scanner that reads "restore"
// arguments straight from their text, and the writer of its compact text.
#ifndef KELAVANT_CORE_ENGINE_SNAPSHOT_H_
#define KELAVANT_CORE_ENGINE_SNAPSHOT_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/json/json.h"
#include "core/memory.h"

namespace kelavant::engine {

// Keys of the snapshot record, in their order (part of the external format).
inline constexpr std::string_view kSnapshotVersion = "version";
inline constexpr std::string_view kSnapshotAtfs = "atfs";
inline constexpr std::string_view kSnapshotLinks = "links";
inline constexpr std::string_view kSnapshotTexts = "texts";
inline constexpr std::string_view kSnapshotConcepts = "concepts";

// A list of [string, string] pairs ("links", "concepts" of a snapshot).
Result<std::vector<IdPair>> read_pairs(const json::Value& v);
Result<TextMap> read_texts(const json::Value& v);

// {"snapshot": {...}} with the snapshot's keys each at most once, in any
// order, into `memory`. False when the text holds anything else (see
// snapshot.cc): the caller then reads it the general way.
bool scan_restore_args(std::string_view args_json, Memory& memory);

// The snapshot record in compact JSON, written straight from the memory's
// fields: {"version": 1, "atfs", "links", "texts", "concepts"}, the texts in
// the map's own iteration order.
std::string write_snapshot(const Memory& memory);

}  // namespace kelavant::engine

#endif  // KELAVANT_CORE_ENGINE_SNAPSHOT_H_
