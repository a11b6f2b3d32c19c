// Grounding: how "decide_with_memory" attaches memory text to a state (the
// functions and GroundStyle are declared in core/engine.h).
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/engine.h"
#include "core/json/record.h"
#include "core/unicode.h"

namespace kelavant::json {

Result<GroundStyle> Reader<GroundStyle>::read(const Value& v, const ReadContext& ctx) {
  static const auto* const kReader = new StructReader<GroundStyle>(
      std::move(StructReader<GroundStyle>("struct GroundStyle")
                    .field("passages_only", &GroundStyle::passages_only)
                    .field("top", &GroundStyle::top)
                    .field("key", &GroundStyle::key)
                    .field("first", &GroundStyle::first)));
  return kReader->read(v, ctx);
}

}  // namespace kelavant::json

namespace kelavant {

namespace engine {

// The "+ 2" counts the "\n\n" separator. For example, with hits of 10 and 5 bytes and max_chars
// 16, the second gives 10 + 2 + 5 = 17 > 16, so the join stops at the first text alone.
std::string join_passages(std::span<const Hit> hits, std::uint64_t max_chars, std::uint64_t top) {
  std::string text;
  std::uint64_t taken = 0;
  for (const Hit& hit : hits) {
    if (hit.text.empty()) continue;
    if (taken > 0) {
      if (text.size() + 2 + hit.text.size() > max_chars) break;
      text += "\n\n";
    }
    text += hit.text;
    ++taken;
    if (top != 0 && taken == top) break;
  }
  return text;
}

json::Value ground_state(const json::Value& state, const std::string& text) {
  // Empty memory text leaves the state as it is, whatever its kind.
  if (text.empty()) return state;
  // An empty array fails this test and falls through to the last case, so it is wrapped under
  // "input".
  if (state.is_array() && !state.as_array().empty()) {
    json::Array out = state.as_array();
    json::Object system{{"role", "system"}, {"content", "memory: " + text}};
    // Inserting before the last element keeps the final message last. For example, [u1, u2]
    // becomes [u1, system, u2], and [u1] becomes [system, u1].
    out.insert(out.end() - 1, json::Value(std::move(system)));
    return out;
  }
  if (state.is_object()) {
    json::Object out = state.as_object();
    out.set("memory", text);
    return out;
  }
  return json::Object{{std::string(kInputKey), state}, {"memory", text}};
}

Status check_grounding(const json::Value& state, const GroundStyle& style) {
  if (state.is_object() || state.is_array() || style.key != kInputKey) return OkStatus();
  return VantError::InvalidInput("grounding key " + unicode::debug_quote(style.key) +
                                 " cannot be used for a state that is not an object or an "
                                 "array: the state itself goes under it");
}

json::Value ground_state_styled(const json::Value& state, const std::string& text,
                                const GroundStyle& style) {
  if (text.empty()) return state;
  // Arrays ignore the style and are grounded the default way, so the key check below only concerns
  // scalars.
  if (state.is_array()) return ground_state(state, text);
  KV_CHECK(check_grounding(state, style).ok());
  json::Object out;
  // With "first", the memory entry is placed before every entry copied from the state.
  if (style.first) out.push_back(style.key, text);
  if (state.is_object()) {
    for (const auto& [k, v] : state.as_object()) {
      // An existing entry under the style's key is dropped, so the memory text appears exactly
      // once.
      if (k != style.key) out.push_back(k, v);
    }
  } else {
    out.set(std::string(kInputKey), state);
  }
  if (!style.first) out.set(style.key, text);
  return out;
}

}  // namespace engine
}  // namespace kelavant
