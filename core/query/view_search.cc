/*
 * Searches the lumenweave view, a JSON array of nested blocks, for a case-insensitive substring
 * and returns each top-level block pruned down to its deepest matching blocks. lumenweave_search
 * parses the text and lower-cases the query once. detail::deepest then recurses through
 * "sub_blocks": has_match tests a whole subtree, and with_sub_blocks rebuilds each kept block with
 * only its kept children. has_match and any_element_matches call each other, so the latter is
 * declared before its definition.
 */
#include "core/query/view_search.h"

#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/lumenweave/cluster.h"
#include "core/query.h"
#include "core/unicode.h"

namespace kelavant {
namespace query {
namespace detail {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The field is lower-cased on every call. A missing or non-string field never matches, and an
// empty query matches any string field.
bool field_matches(const json::Value& v, std::string_view key, std::string_view lowered_q) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() && contains(unicode::to_lower(f->as_string()), lowered_q);
}

bool any_element_matches(const json::Value& v, std::string_view key, std::string_view lowered_q);

}  // namespace

bool has_match(const json::Value& v, std::string_view lowered_q) {
  if (!v.is_object()) return false;
  return field_matches(v, lumenweave::kName, lowered_q) ||
         field_matches(v, lumenweave::kAction, lowered_q) ||
         field_matches(v, lumenweave::kId, lowered_q) ||
         any_element_matches(v, lumenweave::kNodes, lowered_q) ||
         any_element_matches(v, lumenweave::kSubBlocks, lowered_q);
}

namespace {

// A missing or non-array value under key is no match. Elements that are not objects fail inside
// has_match and are skipped.
bool any_element_matches(const json::Value& v, std::string_view key, std::string_view lowered_q) {
  const json::Value* a = v.find(key);
  if (a == nullptr || !a->is_array()) return false;
  for (const json::Value& e : a->as_array()) {
    if (has_match(e, lowered_q)) return true;
  }
  return false;
}

// A copy of the object `b` with the value of "sub_blocks" replaced in place,
// or the key appended when `b` has none.
json::Value with_sub_blocks(const json::Value& b, json::Array sub_blocks) {
  // The key order of b is kept, so a pruned block keeps its layout. The extra reserved slot is for
  // the key that may be appended.
  json::Object out;
  out.reserve(b.as_object().size() + 1);
  bool placed = false;
  for (const auto& [key, value] : b.as_object()) {
    if (!placed && key == lumenweave::kSubBlocks) {
      out.push_back(key, json::Value(std::move(sub_blocks)));
      placed = true;
    } else {
      out.push_back(key, value);
    }
  }
  if (!placed)
    out.push_back(std::string(lumenweave::kSubBlocks), json::Value(std::move(sub_blocks)));
  return json::Value(std::move(out));
}

}  // namespace

std::optional<json::Value> deepest(const json::Value& b, std::string_view lowered_q) {
  // A subtree with no match anywhere is dropped whole. This also rejects non-objects, so the
  // as_object calls in with_sub_blocks only ever see objects.
  if (!has_match(b, lowered_q)) return std::nullopt;
  const json::Value* subs = b.find(lumenweave::kSubBlocks);
  if (subs != nullptr && subs->is_array()) {
    json::Array kept;
    for (const json::Value& child : subs->as_array()) {
      if (std::optional<json::Value> d = deepest(child, lowered_q)) kept.push_back(std::move(*d));
    }
    // If any child survives, the block is kept as the path to those children, whether or not it
    // matches by itself.
    if (!kept.empty()) return with_sub_blocks(b, std::move(kept));
  }
  // A block's own "action" does not make it match on its own level.
  const bool own = field_matches(b, lumenweave::kName, lowered_q) ||
                   field_matches(b, lumenweave::kId, lowered_q) ||
                   any_element_matches(b, lumenweave::kNodes, lowered_q);
  // Reached when no child survived. An example is a block whose has_match was true only through a
  // child's "action": that child yields none, so the block's own name, id or nodes must decide.
  if (!own) return std::nullopt;
  return with_sub_blocks(b, json::Array());
}

}  // namespace detail

json::Value lumenweave_search(std::string_view view_text, std::string_view q) {
  json::Array out;
  Result<json::Value> view = json::parse(view_text);
  // Unparseable text, or a top value that is not an array, yields an empty array rather than an
  // error.
  if (!view.ok() || !view->is_array()) return json::Value(std::move(out));
  const std::string lowered_q = unicode::to_lower(q);
  for (const json::Value& block : view->as_array()) {
    if (std::optional<json::Value> d = detail::deepest(block, lowered_q))
      out.push_back(std::move(*d));
  }
  return json::Value(std::move(out));
}

}  // namespace query
}  // namespace kelavant
