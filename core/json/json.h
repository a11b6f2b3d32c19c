// The engine's JSON value, its strict reader and its compact writer.
//
// Value is an ordered JSON value: objects keep their members in insertion
// order (a vector of key/value pairs) and build a hash index lazily once they
// grow, so that reading and looking up a 100 000-key object stays linear.
// Values are plain data: no locking, safe to read from many threads at once
// (the first lookups of a large object may each build its index; one of them
// is published atomically and the others are dropped).
//
// parse() is strict: one value, only JSON white space (space, tab, line feed,
// carriage return) around it, no byte-order mark, nesting at most 127 deep.
// Errors are VantError::Json whose message (without the "json error: "
// prefix) names the line and column.
//
// Beside this header: value.cc (Value and Object), reader.cc (parse, Scanner)
// with scan.h/.cc (its SIMD byte scanners), writer.cc (the compact writer);
// py_layout.h is the other writer, Python's layout of a value.
#ifndef KELAVANT_CORE_JSON_JSON_H_
#define KELAVANT_CORE_JSON_JSON_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kelavant::json {

enum class Type : std::uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };

class Value;
class Object;
using Array = std::vector<Value>;

class Value {
 public:
  Value() : type_(Type::kNull) { u_.u = 0; }
  Value(std::nullptr_t) : Value() {}                        // NOLINT
  Value(bool b) : type_(Type::kBool) { u_.b = b; }          // NOLINT
  Value(std::uint64_t u) : type_(Type::kU64) { u_.u = u; }  // NOLINT
  // A non-negative signed integer is stored as kU64, a negative one as kI64.
  Value(std::int64_t i);                                       // NOLINT
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}        // NOLINT
  Value(unsigned u) : Value(static_cast<std::uint64_t>(u)) {}  // NOLINT
  Value(double d) : type_(Type::kF64) { u_.d = d; }            // NOLINT
  Value(float f) : Value(static_cast<double>(f)) {}            // NOLINT
  Value(std::string s);                                        // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}         // NOLINT
  Value(const char* s) : Value(std::string(s)) {}              // NOLINT
  Value(Array a);                                              // NOLINT
  Value(Object o);                                             // NOLINT

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_u64() const { return type_ == Type::kU64; }
  bool is_i64() const { return type_ == Type::kI64; }
  bool is_f64() const { return type_ == Type::kF64; }
  bool is_number() const {
    return type_ == Type::kU64 || type_ == Type::kI64 || type_ == Type::kF64;
  }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  // REQUIRES: the matching type (a Fault otherwise).
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_f64() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Any number as a double (integers converted); REQUIRES: is_number().
  double number() const;

  // Member lookup on an object; null when this is not an object or the key is
  // absent.
  const Value* find(std::string_view key) const;

  // Byte offset just past this value in the text it was parsed from (0 for
  // values built in code). Used for the line/column of reading errors.
  std::uint32_t offset() const { return offset_; }
  void set_offset(std::uint32_t offset) { offset_ = offset; }

  bool operator==(const Value& other) const;

 private:
  void destroy();
  void copy_from(const Value& other);

  Type type_;
  std::uint32_t offset_ = 0;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    std::string* s;
    Array* a;
    Object* o;
  } u_;
};

// An insertion-ordered object.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const Member& operator[](std::size_t i) const { return members_[i]; }
  void reserve(std::size_t n) { members_.reserve(n); }

  // The value of the first member named `key`, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Appends a member without looking for an existing one (the reader's
  // keep-all mode and writers that know their keys are distinct).
  void push_back(std::string key, Value value);
  // Replaces the value of an existing member in place (keeping its position),
  // or appends.
  void set(std::string key, Value value);

  bool operator==(const Object& other) const { return members_ == other.members_; }

 private:
  struct Index;
  long find_index(std::string_view key) const;
  // The index of the members, built and published on first use.
  const Index& index() const;
  // Drops the index (REQUIRES: no reader, as for every change).
  void drop_index();

  std::vector<Member> members_;
  // Owned; set once by the first lookup that needs it (by whichever of several
  // concurrent readers publishes first), so reading a const object never
  // writes anything another reader uses.
  mutable std::atomic<Index*> index_{nullptr};
};

// How the reader treats a key that occurs twice in one object.
enum class DuplicateKeys : std::uint8_t {
  // Command arguments: the later value replaces the earlier one at the earlier
  // one's position.
  kLastValueFirstPosition,
  // Records read directly from text: every member is kept, so that the
  // record reader can reject a repeated known key.
  kKeepAll,
};

inline constexpr int kMaxDepth = 127;

Result<Value> parse(std::string_view text,
                    DuplicateKeys duplicates = DuplicateKeys::kLastValueFirstPosition);

// Compact JSON: no white space, insertion order, doubles in the shortest
// round-trip form (".0" on integral values, plain from 1e-5 up to 1e16,
// exponent notation outside: 1e-7, 1.5e+16), non-finite numbers as null.
std::string write(const Value& value);
void write_to(std::string& out, const Value& value);
// One double as the compact writer spells it ("null" for non-finite).
std::string format_double(double d);
void append_double(std::string& out, double d);
// A JSON string literal with the writer's escapes.
void append_string(std::string& out, std::string_view s);

// Walks JSON text step by step with the reader's own rules (string escapes
// and all), for readers that build their records straight from the text
// instead of from a Value. Every step skips JSON white space first and
// returns false when it does not find what it was asked for, and so does
// every step on text that starts with a byte-order mark or is not valid
// UTF-8. A caller whose step fails reads the text with parse() instead, which
// reports what is wrong: the scanner itself has no error messages. Borrows
// `text`.
class Scanner {
 public:
  explicit Scanner(std::string_view text);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Whether the next byte is `c`; consume() also steps past it.
  bool next_is(char c);
  bool consume(char c);
  // A string literal, decoded into `out`.
  bool string(std::string& out);
  // A string literal equal to `expected`, then ':'.
  bool key(std::string_view expected);
  // Any one value, inside `depth` arrays and objects (for the nesting limit).
  bool value(Value& out, int depth);
  // Whether only white space is left.
  bool at_end();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Line and column (1-based) of a byte offset in `text`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

}  // namespace kelavant::json

#endif  // KELAVANT_CORE_JSON_JSON_H_
