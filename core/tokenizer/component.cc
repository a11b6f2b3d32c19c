/*
 * Implements the hash behind StringMap and the JSON field readers of Fields. Each reader finds its
 * key with get and treats absent or null as the default (or as none). Any other type produces a
 * type_error. type_error builds on field_error, which builds on error, so every failure ends as
 * one VantError::Model message prefixed with the component's name.
 */
#include "core/tokenizer/component.h"

#include <cstring>

namespace kelavant::tokenizer {

// Whole 8-byte words are folded first, each followed by a shift-xor, then the remaining bytes one
// at a time; a 13-byte key takes one word step and five byte steps.
std::size_t StringHash::operator()(std::string_view s) const {
  // FNV-1a over 8-byte words: vocabulary keys are short.
  std::uint64_t h = 0xcbf29ce484222325ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // memcpy reads a word from any alignment without breaking aliasing rules; the word's value
    // follows the host's byte order.
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ull;
  // Folds the high half into the low half so that a 32-bit size_t still receives bits from the
  // whole 64-bit state.
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

// Strings are quoted and escaped through json::append_string, so the message shows the exact
// value; the final return covers a type outside the listed cases.
std::string describe_value(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return v.as_bool() ? "true" : "false";
    case json::Type::kU64:
    case json::Type::kI64:
    case json::Type::kF64:
      return "a number";
    case json::Type::kString: {
      std::string out;
      json::append_string(out, v.as_string());
      return out;
    }
    case json::Type::kArray:
      return "an array";
    case json::Type::kObject:
      return "an object";
  }
  return "a value";
}

VantError Fields::error(std::string_view message) const {
  return VantError::Model(what_ + ": " + std::string(message));
}

// Appended piece by piece: g++ 12 takes `"`" + std::string(key)` (an insert at
// the front of a temporary) for an overlapping copy and warns (-Wrestrict).
VantError Fields::field_error(std::string_view key, std::string_view requirement) const {
  std::string message;
  message.append("`").append(key).append("` must be ").append(requirement);
  return error(message);
}

// Example: key "lowercase" holding 3 with expected "a boolean" gives "`lowercase` must be a
// boolean, not a number", prefixed with the component name.
VantError Fields::type_error(std::string_view key, std::string_view expected,
                             const json::Value& got) const {
  std::string requirement(expected);
  requirement.append(", not ").append(describe_value(got));
  return field_error(key, requirement);
}

Result<bool> Fields::boolean(std::string_view key, bool def) const {
  const json::Value* m = get(key);
  // An absent member and an explicit null both give the default, so a file may write null for any
  // optional field.
  if (m == nullptr || m->is_null()) return def;
  if (!m->is_bool()) {
    return type_error(key, "a boolean", *m);
  }
  return m->as_bool();
}

Result<std::string> Fields::string(std::string_view key, std::string_view def) const {
  const json::Value* m = get(key);
  if (m == nullptr || m->is_null()) return std::string(def);
  if (!m->is_string()) {
    return type_error(key, "a string", *m);
  }
  return m->as_string();
}

Result<std::optional<std::string>> Fields::optional_string(std::string_view key) const {
  const json::Value* m = get(key);
  if (m == nullptr || m->is_null()) return std::optional<std::string>();
  if (!m->is_string()) {
    return type_error(key, "a string", *m);
  }
  return std::optional<std::string>(m->as_string());
}

// Delegates to optional_u64 so the type check lives in one place; any value not stored as an
// unsigned integer is rejected there.
Result<std::uint64_t> Fields::u64(std::string_view key, std::uint64_t def) const {
  ASSIGN_OR_RETURN(std::optional<std::uint64_t> v, optional_u64(key));
  return v.value_or(def);
}

Result<std::optional<std::uint64_t>> Fields::optional_u64(std::string_view key) const {
  const json::Value* m = get(key);
  if (m == nullptr || m->is_null()) return std::optional<std::uint64_t>();
  if (!m->is_u64()) {
    return type_error(key, "a non-negative integer", *m);
  }
  return std::optional<std::uint64_t>(m->as_u64());
}

Result<std::optional<double>> Fields::optional_f64(std::string_view key) const {
  const json::Value* m = get(key);
  if (m == nullptr || m->is_null()) return std::optional<double>();
  // Any of the three number kinds is accepted and read through number() as a double.
  if (!m->is_number()) {
    return type_error(key, "a number", *m);
  }
  return std::optional<double>(m->number());
}

Result<const json::Value*> Fields::required(std::string_view key) const {
  const json::Value* m = get(key);
  // Unlike the other readers, an explicit null counts as present and is returned to the caller.
  if (m == nullptr) return error("missing field `" + std::string(key) + "`");
  return m;
}

}  // namespace kelavant::tokenizer
