// The search of the lumenweave view (query::lumenweave_search, declared in
// core/query.h) on a query already lower-cased. A part of the query.
#ifndef KELAVANT_CORE_QUERY_VIEW_SEARCH_H_
#define KELAVANT_CORE_QUERY_VIEW_SEARCH_H_

#include <optional>
#include <string_view>

#include "core/json/json.h"

namespace kelavant::query::detail {

// Whether `v` is an object whose string "name", "action" or "id", lower-cased,
// contains `lowered_q`, or whose "nodes" or "sub_blocks" array holds such a
// value (recursively).
bool has_match(const json::Value& v, std::string_view lowered_q);

// `b` pruned to its deepest matching sub-blocks, or none when nothing in it
// matches. A block kept for its own name, id or nodes gets an empty
// "sub_blocks".
std::optional<json::Value> deepest(const json::Value& b, std::string_view lowered_q);

}  // namespace kelavant::query::detail

#endif  // KELAVANT_CORE_QUERY_VIEW_SEARCH_H_
