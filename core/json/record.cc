/*
 * Reads scalar and unit-variant values out of a parsed json::Value, for the Reader specialisations
 * and helpers declared in record.h. Each reader checks the value's kind first. On failure it
 * builds a serde-style message from describe plus invalid_type or invalid_value. Both go through
 * ReadContext::error, which adds a position only when the context carries the source text. The
 * integer readers split errors two ways: a value of the wrong kind is an invalid type, and a
 * number of the right kind but outside the target range is an invalid value.
 */
#include "core/json/record.h"

#include <limits>

#include "core/unicode.h"

namespace kelavant::json {

VantError ReadContext::error(const Value& at, std::string message) const {
  if (has_text_) {
    // The offset is the one the parser stores just past the value's text, so the reported column
    // points after the value rather than at its first byte.
    const auto [line, column] = line_column(text_, at.offset());
    message += " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return VantError::Json(std::move(message));
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::kU64:
      return "integer `" + std::to_string(v.as_u64()) + "`";
    case Type::kI64:
      return "integer `" + std::to_string(v.as_i64()) + "`";
    case Type::kF64:
      return "floating point `" + format_double(v.as_f64()) + "`";
    case Type::kString:
      // Strings are shown in debug quoting, as the reader's other messages
      // quote names.
      return "string " + unicode::debug_quote(v.as_string());
    case Type::kArray:
      return "sequence";
    case Type::kObject:
      return "map";
  }
  // Reached only when type() matches none of the cases above.
  return "value";
}

VantError invalid_type(const ReadContext& ctx, const Value& v, std::string_view expected) {
  return ctx.error(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

namespace {
VantError invalid_value(const ReadContext& ctx, const Value& v, std::string_view expected) {
  return ctx.error(v, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}
}  // namespace

Result<bool> Reader<bool>::read(const Value& v, const ReadContext& ctx) {
  if (!v.is_bool()) return invalid_type(ctx, v, "a boolean");
  return v.as_bool();
}

Result<std::string> Reader<std::string>::read(const Value& v, const ReadContext& ctx) {
  if (!v.is_string()) return invalid_type(ctx, v, "a string");
  return v.as_string();
}

Result<std::uint64_t> Reader<std::uint64_t>::read(const Value& v, const ReadContext& ctx) {
  if (v.is_u64()) return v.as_u64();
  // In parsed text only negative integers are stored as i64, so this is a range error, not a type
  // error.
  if (v.is_i64()) return invalid_value(ctx, v, "u64");
  return invalid_type(ctx, v, "u64");
}

Result<std::uint32_t> Reader<std::uint32_t>::read(const Value& v, const ReadContext& ctx) {
  if (v.is_u64()) {
    // For example 4294967296 (2^32) is an unsigned integer but fails here as an invalid value.
    if (v.as_u64() > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_value(ctx, v, "u32");
    }
    return static_cast<std::uint32_t>(v.as_u64());
  }
  if (v.is_i64()) return invalid_value(ctx, v, "u32");
  return invalid_type(ctx, v, "u32");
}

Result<std::int64_t> Reader<std::int64_t>::read(const Value& v, const ReadContext& ctx) {
  if (v.is_i64()) return v.as_i64();
  if (v.is_u64()) {
    // 9223372036854775808 (2^63) and above do not fit, so they are invalid values.
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(ctx, v, "i64");
    }
    return static_cast<std::int64_t>(v.as_u64());
  }
  return invalid_type(ctx, v, "i64");
}

Result<double> Reader<double>::read(const Value& v, const ReadContext& ctx) {
  if (!v.is_number()) return invalid_type(ctx, v, "f64");
  return v.number();
}

Result<float> Reader<float>::read(const Value& v, const ReadContext& ctx) {
  if (!v.is_number()) return invalid_type(ctx, v, "f32");
  // Converting a double outside the float range is undefined, so the
  // rounding to the nearest float is spelt out there: from half an ulp above
  // the largest float on, the nearest float is the infinity of the sign.
  constexpr double kMax = std::numeric_limits<float>::max();
  // The largest float is (2 − 2^-23)·2^127 and its ulp is 2^104, so half an ulp is 2^103. The
  // exact halfway point also goes to infinity, because the largest float's significand is odd.
  constexpr double kOverflow = kMax + 0x1p103;
  const double d = v.number();
  const double magnitude = d < 0 ? -d : d;
  // Magnitudes strictly between kMax and kOverflow round down to the largest float, keeping the
  // sign of d.
  if (magnitude > kMax) {
    const float f = magnitude >= kOverflow ? std::numeric_limits<float>::infinity()
                                           : std::numeric_limits<float>::max();
    return d < 0 ? -f : f;
  }
  return static_cast<float>(d);
}

std::string expected_variants(std::span<const std::string_view> names) {
  // An empty list yields the message "no variants".
  if (names.empty()) return "no variants";
  std::string out;
  // Appended piece by piece: GCC 12 takes `"`" + std::string(...)` chains
  // for overlapping copies (-Wrestrict) at -O3.
  const auto quoted = [&out](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
    return out;
  }
  if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
    return out;
  }
  // With three or more names, e.g. {a, b, c}, the result is "one of `a`, `b`, `c`".
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    quoted(names[i]);
  }
  return out;
}

Result<std::size_t> read_variant_index(const Value& v, const ReadContext& ctx,
                                       std::span<const std::string_view> names,
                                       std::string_view expecting) {
  const Value* tag = &v;
  const Value* payload = nullptr;
  if (v.is_object()) {
    const Object& o = v.as_object();
    // An empty object or one with two or more keys is rejected before any name is looked at.
    if (o.size() != 1) return invalid_value(ctx, v, "map with a single key");
    // The tag is a key, so it carries no position of its own: report at the
    // object.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (o[0].first == names[i]) {
        payload = &o[0].second;
        // Only {"name": null} names a unit variant; any other payload is reported at the payload's
        // own position.
        if (!payload->is_null()) return invalid_type(ctx, *payload, "unit");
        return i;
      }
    }
    return ctx.error(v,
                     "unknown variant `" + o[0].first + "`, expected " + expected_variants(names));
  }
  // Here tag is v itself, so anything that is neither an object nor a string is an invalid type
  // named by `expecting`.
  if (!tag->is_string()) return invalid_type(ctx, v, expecting);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comparison is exact and case-sensitive, and if names repeat, the first match's index
    // wins.
    if (tag->as_string() == names[i]) return i;
  }
  return ctx.error(
      v, "unknown variant `" + tag->as_string() + "`, expected " + expected_variants(names));
}

}  // namespace kelavant::json
