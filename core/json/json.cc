#include "core/json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace kelavant::json {

// ---- Value -----------------------------------------------------------------

Value::Value(std::int64_t i) {
  if (i < 0) {
    type_ = Type::kI64;
    u_.i = i;
  } else {
    type_ = Type::kU64;
    u_.u = static_cast<std::uint64_t>(i);
  }
}

Value::Value(std::string s) : type_(Type::kString) { u_.s = new std::string(std::move(s)); }
Value::Value(Array a) : type_(Type::kArray) { u_.a = new Array(std::move(a)); }
Value::Value(Object o) : type_(Type::kObject) { u_.o = new Object(std::move(o)); }

Value::Value(const Value& other) : type_(Type::kNull) { copy_from(other); }

Value::Value(Value&& other) noexcept : type_(other.type_), offset_(other.offset_), u_(other.u_) {
  other.type_ = Type::kNull;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    type_ = other.type_;
    offset_ = other.offset_;
    u_ = other.u_;
    other.type_ = Type::kNull;
  }
  return *this;
}

Value::~Value() { destroy(); }

void Value::destroy() {
  switch (type_) {
    case Type::kString:
      delete u_.s;
      break;
    case Type::kArray:
      delete u_.a;
      break;
    case Type::kObject:
      delete u_.o;
      break;
    default:
      break;
  }
  type_ = Type::kNull;
}

void Value::copy_from(const Value& other) {
  offset_ = other.offset_;
  switch (other.type_) {
    case Type::kString:
      u_.s = new std::string(*other.u_.s);
      break;
    case Type::kArray:
      u_.a = new Array(*other.u_.a);
      break;
    case Type::kObject:
      u_.o = new Object(*other.u_.o);
      break;
    default:
      u_ = other.u_;
      break;
  }
  type_ = other.type_;
}

bool Value::as_bool() const {
  KV_CHECK(type_ == Type::kBool);
  return u_.b;
}
std::uint64_t Value::as_u64() const {
  KV_CHECK(type_ == Type::kU64);
  return u_.u;
}
std::int64_t Value::as_i64() const {
  KV_CHECK(type_ == Type::kI64);
  return u_.i;
}
double Value::as_f64() const {
  KV_CHECK(type_ == Type::kF64);
  return u_.d;
}
const std::string& Value::as_string() const {
  KV_CHECK(type_ == Type::kString);
  return *u_.s;
}
std::string& Value::as_string() {
  KV_CHECK(type_ == Type::kString);
  return *u_.s;
}
const Array& Value::as_array() const {
  KV_CHECK(type_ == Type::kArray);
  return *u_.a;
}
Array& Value::as_array() {
  KV_CHECK(type_ == Type::kArray);
  return *u_.a;
}
const Object& Value::as_object() const {
  KV_CHECK(type_ == Type::kObject);
  return *u_.o;
}
Object& Value::as_object() {
  KV_CHECK(type_ == Type::kObject);
  return *u_.o;
}

double Value::number() const {
  switch (type_) {
    case Type::kU64:
      return static_cast<double>(u_.u);
    case Type::kI64:
      return static_cast<double>(u_.i);
    case Type::kF64:
      return u_.d;
    default:
      KV_CHECK(is_number());
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  return type_ == Type::kObject ? u_.o->find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return u_.b == other.u_.b;
    case Type::kU64:
      return u_.u == other.u_.u;
    case Type::kI64:
      return u_.i == other.u_.i;
    case Type::kF64:
      return u_.d == other.u_.d;
    case Type::kString:
      return *u_.s == *other.u_.s;
    case Type::kArray:
      return *u_.a == *other.u_.a;
    case Type::kObject:
      return *u_.o == *other.u_.o;
  }
  return false;
}

// ---- Object ----------------------------------------------------------------

// Objects at or below this size are searched linearly; larger ones get a hash
// index on first lookup, kept up to date by later appends.
constexpr std::size_t kIndexThreshold = 12;

struct Object::Index {
  std::unordered_map<std::string_view, std::size_t> positions;
};

Object::Object() = default;
Object::Object(std::initializer_list<Member> members) : members_(members) {}
Object::Object(const Object& other) : members_(other.members_) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    index_.reset();
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

long Object::find_index(std::string_view key) const {
  if (members_.size() <= kIndexThreshold) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return static_cast<long>(i);
    }
    return -1;
  }
  if (!index_) {
    index_ = std::make_unique<Index>();
    index_->positions.reserve(members_.size() * 2);
    // emplace keeps the first member of a repeated key (keep-all objects).
    for (std::size_t i = 0; i < members_.size(); ++i) {
      index_->positions.emplace(members_[i].first, i);
    }
  }
  auto it = index_->positions.find(key);
  return it == index_->positions.end() ? -1 : static_cast<long>(it->second);
}

const Value* Object::find(std::string_view key) const {
  const long i = find_index(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

Value* Object::find(std::string_view key) {
  const long i = find_index(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

void Object::push_back(std::string key, Value value) {
  // Growing the vector may move the key strings the index points into (short
  // strings live inline), so the index is dropped and rebuilt on demand.
  if (index_ && members_.size() == members_.capacity()) index_.reset();
  members_.emplace_back(std::move(key), std::move(value));
  if (index_) index_->positions.emplace(members_.back().first, members_.size() - 1);
}

void Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  push_back(std::move(key), std::move(value));
}

// ---- reader ----------------------------------------------------------------

namespace {

// An input iterator over the text that publishes how far the lexer has read,
// so that SAX events can record where each value ends.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *mark_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** mark_;
};

class Builder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = std::vector<std::uint8_t>;

  Builder(const char* begin, const char** mark, DuplicateKeys duplicates)
      : begin_(begin), mark_(mark), duplicates_(duplicates) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(std::int64_t i) {
    // The lexer reports only negative literals here, so 0 is "-0": a signed
    // zero, which is not a non-negative integer written without a sign.
    return add(i == 0 ? Value(-0.0) : Value(i));
  }
  bool number_unsigned(std::uint64_t u) { return add(Value(u)); }
  bool number_float(double d, const std::string&) { return add(Value(d)); }
  bool string(std::string& s) { return add(Value(std::move(s))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    stack_.push_back({Value(Object()), {}});
    return true;
  }
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    stack_.push_back({Value(Array()), {}});
    return true;
  }
  bool end_array() { return leave(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Result<Value> finish(bool ok, std::string_view text) {
    if (!ok || !error_.empty()) {
      if (error_.empty()) error_ = "invalid JSON";
      return VantError::Json(error_);
    }
    KV_CHECK(stack_.empty());
    return std::move(root_);
  }

 private:
  struct Frame {
    Value container;
    std::string key;
  };

  std::uint32_t position() const {
    const auto d = static_cast<std::size_t>(*mark_ - begin_);
    return d > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(d);
  }

  bool enter() {
    if (++depth_ > kMaxDepth) {
      const auto [line, column] =
          line_column(std::string_view(begin_, static_cast<std::size_t>(*mark_ - begin_)),
                      static_cast<std::size_t>(*mark_ - begin_));
      error_ = "recursion limit exceeded (more than " + std::to_string(kMaxDepth) +
               " nested arrays or objects) at line " + std::to_string(line) + " column " +
               std::to_string(column);
      return false;
    }
    return true;
  }

  bool leave() {
    --depth_;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(frame.container));
  }

  bool add(Value v) {
    v.set_offset(position());
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.is_array()) {
      top.container.as_array().push_back(std::move(v));
    } else if (duplicates_ == DuplicateKeys::kKeepAll) {
      top.container.as_object().push_back(std::move(top.key), std::move(v));
    } else {
      top.container.as_object().set(std::move(top.key), std::move(v));
    }
    return true;
  }

  const char* begin_;
  const char** mark_;
  DuplicateKeys duplicates_;
  int depth_ = 0;
  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

}  // namespace

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count characters, not bytes.
  std::size_t column = 0;
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return {line, column == 0 ? 1 : column};
}

Result<Value> parse(std::string_view text, DuplicateKeys duplicates) {
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    // nlohmann would skip a byte-order mark silently; JSON text has none.
    return VantError::Json("unexpected byte-order mark at line 1 column 1");
  }
  const char* begin = text.data();
  const char* mark = begin;
  Builder builder(begin, &mark, duplicates);
  TrackingIterator first(begin, &mark);
  TrackingIterator last(begin + text.size(), &mark);
  const bool ok =
      nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
  return builder.finish(ok, text);
}

// ---- writer ----------------------------------------------------------------

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Shortest round-trip digits, in scientific form: d[.ddd]e[+-]xx.
  const auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  const bool exp_negative = exp_text.front() == '-';
  for (char c : exp_text.substr(1)) exponent = exponent * 10 + (c - '0');
  if (exp_negative) exponent = -exponent;

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(d);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_to(std::string& out, const Value& value) {
  switch (value.type()) {
    case Type::kNull:
      out += "null";
      break;
    case Type::kBool:
      out += value.as_bool() ? "true" : "false";
      break;
    case Type::kU64: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof(buf), value.as_u64());
      out.append(buf, r.ptr);
      break;
    }
    case Type::kI64: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof(buf), value.as_i64());
      out.append(buf, r.ptr);
      break;
    }
    case Type::kF64:
      append_double(out, value.as_f64());
      break;
    case Type::kString:
      append_string(out, value.as_string());
      break;
    case Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, e);
      }
      out.push_back(']');
      break;
    }
    case Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        write_to(out, v);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

}  // namespace kelavant::json
