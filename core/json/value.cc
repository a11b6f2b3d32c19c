#include "core/json/json.h"

// Value and Object: the ordered JSON value and its lazily indexed objects.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kelavant::json {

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
// The index points into the member keys, which stay where they are when the
// vector's buffer changes hands. Moves, changes and the destructor have the
// object to themselves, so plain (relaxed) loads and stores serve them.
Object::Object(Object&& other) noexcept
    : members_(std::move(other.members_)), index_(other.index_.load(std::memory_order_relaxed)) {
  other.index_.store(nullptr, std::memory_order_relaxed);
}
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    drop_index();
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    members_ = std::move(other.members_);
    drop_index();
    index_.store(other.index_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.index_.store(nullptr, std::memory_order_relaxed);
  }
  return *this;
}
Object::~Object() { delete index_.load(std::memory_order_relaxed); }

void Object::drop_index() {
  if (Index* index = index_.load(std::memory_order_relaxed)) {
    delete index;
    index_.store(nullptr, std::memory_order_relaxed);
  }
}

const Object::Index& Object::index() const {
  if (const Index* published = index_.load(std::memory_order_acquire)) return *published;
  auto built = std::make_unique<Index>();
  built->positions.reserve(members_.size() * 2);
  // emplace keeps the first member of a repeated key (keep-all objects).
  for (std::size_t i = 0; i < members_.size(); ++i) built->positions.emplace(members_[i].first, i);
  Index* expected = nullptr;
  if (index_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return *built.release();
  }
  return *expected;  // another reader's, equal to ours
}

long Object::find_index(std::string_view key) const {
  if (members_.size() <= kIndexThreshold) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return static_cast<long>(i);
    }
    return -1;
  }
  const Index& index = this->index();
  auto it = index.positions.find(key);
  return it == index.positions.end() ? -1 : static_cast<long>(it->second);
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
  if (members_.size() == members_.capacity()) drop_index();
  members_.emplace_back(std::move(key), std::move(value));
  if (Index* index = index_.load(std::memory_order_relaxed)) {
    // A member the index does not hold would never be found again: when the
    // index cannot take it (out of memory), the member goes too and the
    // object is as it was.
    try {
      index->positions.emplace(members_.back().first, members_.size() - 1);
    } catch (...) {
      members_.pop_back();
      throw;
    }
  }
}

void Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  push_back(std::move(key), std::move(value));
}

}  // namespace kelavant::json
