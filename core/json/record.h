// Typed-record reading: turning a json::Value into a C++ value with the
// reading rules every record of the engine shares.
//
//   - a record accepts an object (unknown keys skipped with their values) or
//     an array of its fields in declaration order; missing fields take the
//     record's defaults, or fail with "missing field `{}`" when required;
//   - a record read directly from text rejects a repeated known key with
//     "duplicate field `{}`" (ReadContext::from_text);
//   - type errors read "invalid type: {}, expected {}", enum names
//     "unknown variant `{}`, expected {}", short arrays of records without
//     defaults "invalid length {}, expected {}".
// When the value was parsed from text that the context carries, messages end
// with " at line {} column {}".
//
// To read a type T, specialise json::Reader<T> with
//   static Result<T> read(const Value&, const ReadContext&);
// Records do this with StructReader, enums with read_variant.
#ifndef KELAVANT_CORE_JSON_RECORD_H_
#define KELAVANT_CORE_JSON_RECORD_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"

namespace kelavant::json {

class ReadContext {
 public:
  // Values built in code or read from command arguments: no positions, and a
  // repeated key cannot occur.
  ReadContext() = default;
  // Values parsed from `text` with DuplicateKeys::kKeepAll.
  static ReadContext from_text(std::string_view text) {
    ReadContext c;
    c.text_ = text;
    c.has_text_ = true;
    return c;
  }

  bool reject_duplicates() const { return has_text_; }
  // VantError::Json with `message`, plus the position of `at` when known.
  VantError error(const Value& at, std::string message) const;

 private:
  std::string_view text_;
  bool has_text_ = false;
};

// How serde-style messages name an unexpected value: null, boolean `true`,
// integer `5`, floating point `1.5`, string "abc", sequence, map.
std::string describe(const Value& v);

VantError invalid_type(const ReadContext& ctx, const Value& v, std::string_view expected);

template <class T>
struct Reader;

template <class T>
Result<T> read(const Value& v, const ReadContext& ctx = {}) {
  return Reader<T>::read(v, ctx);
}

// Parses `text` (keep-all duplicates) and reads a T from it, with positions in
// messages and repeated known keys rejected.
template <class T>
Result<T> read_text(std::string_view text) {
  ASSIGN_OR_RETURN(Value v, parse(text, DuplicateKeys::kKeepAll));
  return Reader<T>::read(v, ReadContext::from_text(text));
}

// ---- scalars ---------------------------------------------------------------

template <>
struct Reader<bool> {
  static Result<bool> read(const Value& v, const ReadContext& ctx);
};
template <>
struct Reader<std::string> {
  static Result<std::string> read(const Value& v, const ReadContext& ctx);
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(const Value& v, const ReadContext& ctx);
};
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(const Value& v, const ReadContext& ctx);
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const Value& v, const ReadContext& ctx);
};
template <>
struct Reader<double> {
  static Result<double> read(const Value& v, const ReadContext& ctx);
};
// Any JSON number, converted to the nearest 32-bit float.
template <>
struct Reader<float> {
  static Result<float> read(const Value& v, const ReadContext& ctx);
};
// Any value, as it is.
template <>
struct Reader<Value> {
  static Result<Value> read(const Value& v, const ReadContext&) { return v; }
};

// null is none; anything else is read as T.
template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v, const ReadContext& ctx) {
    if (v.is_null()) return std::optional<T>();
    ASSIGN_OR_RETURN(T t, Reader<T>::read(v, ctx));
    return std::optional<T>(std::move(t));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v, const ReadContext& ctx) {
    if (!v.is_array()) return invalid_type(ctx, v, "a sequence");
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      ASSIGN_OR_RETURN(T t, Reader<T>::read(e, ctx));
      out.push_back(std::move(t));
    }
    return out;
  }
};

// ---- enums -----------------------------------------------------------------

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_variants(std::span<const std::string_view> names);

// Reads a unit variant: a string naming it, or the one-key object form
// {"name": null}. Messages: "unknown variant `{}`, expected one of ...",
// "invalid type: {}, expected unit" (a non-null tag value),
// "invalid value: map, expected map with a single key", and for any other
// value "invalid type: {}, expected {expecting}" (callers pass
// "string or map").
Result<std::size_t> read_variant_index(const Value& v, const ReadContext& ctx,
                                       std::span<const std::string_view> names,
                                       std::string_view expecting);

template <class E, std::size_t N>
Result<E> read_variant(const Value& v, const ReadContext& ctx, const Variant<E> (&variants)[N],
                       std::string_view expecting) {
  std::string_view names[N];
  for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].name;
  ASSIGN_OR_RETURN(std::size_t i, read_variant_index(v, ctx, names, expecting));
  return variants[i].value;
}

// ---- records ---------------------------------------------------------------

// Describes the fields of a record T in declaration order.
//
//   static const StructReader<Cfg> kReader = StructReader<Cfg>("struct Cfg", 3)
//       .field("a", &Cfg::a)
//       .required("b", &Cfg::b);
//   Result<Cfg> r = kReader.read(value, ctx);            // defaults from Cfg{}
//
// `expected_len` is the field count, named in "invalid length" messages.
template <class T>
class StructReader {
 public:
  using Fn = std::function<Status(const Value&, const ReadContext&, T&)>;

  explicit StructReader(std::string_view expecting) : expecting_(expecting) {}

  // A field with a default (the value it has in the initial record).
  template <class F>
  StructReader&& field(std::string_view key, F T::*member) && {
    fields_.push_back({key, false, member_fn(member)});
    return std::move(*this);
  }
  // A field without a default: "missing field `{}`" when absent.
  template <class F>
  StructReader&& required(std::string_view key, F T::*member) && {
    fields_.push_back({key, true, member_fn(member)});
    return std::move(*this);
  }
  // A field read by a custom function.
  StructReader&& custom(std::string_view key, bool is_required, Fn fn) && {
    fields_.push_back({key, is_required, std::move(fn)});
    return std::move(*this);
  }

  Result<T> read(const Value& v, const ReadContext& ctx, T initial = T{}) const {
    if (v.is_object()) return read_object(v, ctx, std::move(initial));
    if (v.is_array()) return read_array(v, ctx, std::move(initial));
    return invalid_type(ctx, v, expecting_);
  }

 private:
  struct Field {
    std::string_view key;
    bool required;
    Fn fn;
  };

  template <class F>
  static Fn member_fn(F T::*member) {
    return [member](const Value& v, const ReadContext& ctx, T& out) -> Status {
      ASSIGN_OR_RETURN(out.*member, Reader<F>::read(v, ctx));
      return OkStatus();
    };
  }

  Result<T> read_object(const Value& v, const ReadContext& ctx, T out) const {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, member] : v.as_object()) {
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].key != key) ++i;
      if (i == fields_.size()) continue;  // unknown keys are skipped
      if (seen[i]) {
        if (ctx.reject_duplicates()) {
          return ctx.error(member, "duplicate field `" + std::string(key) + "`");
        }
      }
      seen[i] = true;
      RETURN_IF_ERROR(fields_[i].fn(member, ctx, out));
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].required) {
        return ctx.error(v, "missing field `" + std::string(fields_[i].key) + "`");
      }
    }
    return out;
  }

  Result<T> read_array(const Value& v, const ReadContext& ctx, T out) const {
    const Array& a = v.as_array();
    if (a.size() > fields_.size()) {
      return ctx.error(
          v, "invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < a.size(); ++i) RETURN_IF_ERROR(fields_[i].fn(a[i], ctx, out));
    for (std::size_t i = a.size(); i < fields_.size(); ++i) {
      if (fields_[i].required) {
        return ctx.error(v, "invalid length " + std::to_string(a.size()) + ", expected " +
                                std::string(expecting_) + " with " +
                                std::to_string(fields_.size()) + " elements");
      }
    }
    return out;
  }

  std::string_view expecting_;
  std::vector<Field> fields_;
};

}  // namespace kelavant::json

#endif  // KELAVANT_CORE_JSON_RECORD_H_
