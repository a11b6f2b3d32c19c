// Test support for the retrieval tests: the limit that never binds, hit ids,
// and the steps of the lumenweave search. Small memories are memory_testing.h's
// and graphs built by hand graph_testing.h's. Included by tests only.
#ifndef KELAVANT_CORE_QUERY_TESTING_H_
#define KELAVANT_CORE_QUERY_TESTING_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/query.h"
#include "core/query/view_search.h"
#include "core/unicode.h"

namespace kelavant::testing_support {

// A limit that never binds.
inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The ids of the hits, best first.
inline std::vector<std::string> HitIds(const QueryResult& r) {
  std::vector<std::string> ids;
  for (const Hit& h : r.hits) ids.push_back(h.id);
  return ids;
}

// The steps of query::lumenweave_search, on a query not yet lower-cased:
// whether `v` is an object whose string "name", "action" or "id", lower-cased,
// contains `q` lower-cased, or whose "nodes" or "sub_blocks" array holds such
// a value (recursively).
inline bool lw_has_match(const json::Value& v, std::string_view q) {
  return query::detail::has_match(v, unicode::to_lower(q));
}

// `block` pruned to its deepest matching sub-blocks, or none when nothing in
// it matches. A block kept for its own name, id or nodes gets an empty
// "sub_blocks".
inline std::optional<json::Value> lw_deepest(const json::Value& block, std::string_view q) {
  return query::detail::deepest(block, unicode::to_lower(q));
}

}  // namespace kelavant::testing_support

#endif  // KELAVANT_CORE_QUERY_TESTING_H_
