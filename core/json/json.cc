#include "core/json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <unordered_map>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    index->positions.emplace(members_.back().first, members_.size() - 1);
  }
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

// Bytes that end a plain ASCII run inside a string literal: the closing
// quote, the escape character, control characters (never allowed raw) and
// non-ASCII bytes.
constexpr std::array<bool, 256> kEndsRun = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return t;
}();

// Hex digit values, 0xFF for anything else.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : 0xFF;
  }
  return t;
}();

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Length of the well-formed UTF-8 sequence at p (whose first byte is not
// ASCII), or 0 when it is malformed: a stray continuation byte, an overlong
// form, a UTF-16 surrogate, a code point above U+10FFFF or a sequence cut
// short by `end` or by a byte that is not a continuation.
inline std::size_t utf8_length(const char* p, const char* end) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const auto avail = static_cast<std::size_t>(end - p);
  const unsigned c = u[0];
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(u[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return u[1] >= lo && u[1] <= hi && cont(u[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return u[1] >= lo && u[1] <= hi && cont(u[2]) && cont(u[3]) ? 4 : 0;
  }
  return 0;
}

// The first byte in [p, end) that ends a plain ASCII run (kEndsRun), or end:
// 16 bytes per step with SSE2, 8 with 64-bit arithmetic elsewhere.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__) && !defined(KELAVANT_JSON_NO_SSE2)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison flags the control characters and, as negative
    // bytes, every non-ASCII byte.
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(b, space),
                     _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // High bit set in each byte of x that is zero. A borrow only flags bytes
    // above a truly zero one, so the lowest flag is exact.
    auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      const std::uint64_t stop = (((w - kOnes * 0x20) & ~w) | w | zero_bytes(w ^ (kOnes * '"')) |
                                  zero_bytes(w ^ (kOnes * '\\'))) &
                                 kHigh;
      if (stop != 0) return p + (__builtin_ctzll(stop) >> 3);
      p += 8;
    }
  }
#endif
  while (p < end && !kEndsRun[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(KELAVANT_JSON_NO_SSE2)
// Whole-text UTF-8 validation, 32 bytes per step, after the nibble-lookup
// method of Keiser and Lemire ("Validating UTF-8 in less than one instruction
// per byte", 2021). Each byte is classified together with the byte before it
// through three 16-entry tables (high nibble of the previous byte, its low
// nibble, high nibble of this byte); each bit of the result is one way a
// two-byte window can be malformed, and a bit survives the AND only when all
// three nibbles fit that way. Third and fourth bytes of longer sequences are
// the two-continuations case expected where the byte two (three) back is a
// three- (four-) byte lead.
namespace utf8_avx2 {

constexpr std::uint8_t kTooShort = 1 << 0;    // lead not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;     // continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;   // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;    // F4 90..BF, F5..FF 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;   // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;   // C0, C1
constexpr std::uint8_t kF0OrF5Up80 = 1 << 6;  // F0 80..8F (overlong), F5..FF 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;    // continuation after continuation

// The cases that hold for every low nibble of the previous byte.
constexpr std::uint8_t kAnyLow = kTooShort | kTooLong | kTwoConts;

// Indexed by the previous byte's high nibble.
constexpr std::uint8_t kPrevHigh[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kF0OrF5Up80,
};
// Indexed by the previous byte's low nibble.
constexpr std::uint8_t kPrevLow[16] = {
    kAnyLow | kOverlong2 | kOverlong3 | kF0OrF5Up80,
    kAnyLow | kOverlong2,
    kAnyLow,
    kAnyLow,
    kAnyLow | kTooLarge,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80 | kSurrogate,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
};
// Indexed by this byte's high nibble.
constexpr std::uint8_t kCont = kTooLong | kTwoConts | kOverlong2;
constexpr std::uint8_t kThisHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kCont | kOverlong3 | kF0OrF5Up80,
    kCont | kOverlong3 | kTooLarge,
    kCont | kSurrogate | kTooLarge,
    kCont | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};

__attribute__((target("avx2"))) inline __m256i table(const std::uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// `input` shifted N bytes later, the gap filled from the end of `prev`.
template <int N>
__attribute__((target("avx2"))) inline __m256i before(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

struct Tables {
  __m256i prev_high, prev_low, this_high, nibble;
};

// The error bits of the windows ending in `input`.
__attribute__((target("avx2"))) inline __m256i block_errors(const Tables& t, __m256i input,
                                                            __m256i prev) {
  const __m256i prev1 = before<1>(input, prev);
  const __m256i classes = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(t.prev_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), t.nibble)),
          _mm256_shuffle_epi8(t.prev_low, _mm256_and_si256(prev1, t.nibble))),
      _mm256_shuffle_epi8(t.this_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), t.nibble)));
  // 0x80 where the byte two back is at least E0 or the byte three back at
  // least F0: a continuation after a continuation is expected there.
  const __m256i third = _mm256_subs_epu8(before<2>(input, prev), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(before<3>(input, prev), _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i expected =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(classes, expected);
}

__attribute__((target("avx2"))) bool valid(const char* p, std::size_t n) {
  const Tables t{table(kPrevHigh), table(kPrevLow), table(kThisHigh), _mm256_set1_epi8(0x0F)};
  __m256i prev = _mm256_setzero_si256();
  __m256i errors = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    // An ASCII block after one that ends in ASCII has nothing to check.
    if ((_mm256_movemask_epi8(input) | (_mm256_movemask_epi8(prev) & 0xE0000000)) != 0) {
      errors = _mm256_or_si256(errors, block_errors(t, input, prev));
    }
    prev = input;
  }
  // The tail, padded with NULs: a sequence cut short by the end of the text
  // meets a NUL and counts as too short.
  alignas(32) char tail[32] = {};
  std::memcpy(tail, p + i, n - i);
  const __m256i input = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
  errors = _mm256_or_si256(errors, block_errors(t, input, prev));
  return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace utf8_avx2

// Whether `text` is known to be well-formed UTF-8; false when it is not, or
// when this machine cannot check it quickly.
bool fast_valid_utf8(std::string_view text) {
  static const bool kHasAvx2 = [] {
    __builtin_cpu_init();  // in case this runs from another file's static initializer
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return kHasAvx2 && utf8_avx2::valid(text.data(), text.size());
}

// The first quote, backslash or control character in [p, end), or end. Only
// the reader of validated text uses it, which runs on AVX2 machines only.
__attribute__((target("avx2"))) const char* skip_unescaped(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  while (end - p >= 32) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i stop = _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_min_epu8(b, control_max), b),
        _mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(stop));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return p;
    ++p;
  }
  return p;
}
#else
bool fast_valid_utf8(std::string_view) { return false; }
const char* skip_unescaped(const char* p, const char* end) {
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return p;
    ++p;
  }
  return p;
}
#endif

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (cp >> 12)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// The four hex digits at p (the caller checked they are in the text), or -1.
inline long hex4(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const unsigned a = kHexValue[u[0]], b = kHexValue[u[1]], c = kHexValue[u[2]], d = kHexValue[u[3]];
  if ((a | b | c | d) > 0xF) return -1;
  return static_cast<long>((a << 12) | (b << 8) | (c << 4) | d);
}

// For a number literal that std::from_chars found out of range: whether it is
// too large (an error) rather than too small (it reads as a signed zero). The
// literal is well-formed and not zero, so the power of ten of its first
// non-zero digit decides.
bool too_large(const char* p, const char* end) {
  if (*p == '-') ++p;
  const char* const int_begin = p;
  while (p < end && is_digit(*p)) ++p;
  const char* first = int_begin;
  while (first < p && *first == '0') ++first;
  long long lead = p - first - 1;  // when the integer part is not zero
  const bool integer_zero = first == p;
  if (p < end && *p == '.') {
    const char* const frac = ++p;
    while (p < end && is_digit(*p)) ++p;
    if (integer_zero) {
      const char* f = frac;
      while (f < p && *f == '0') ++f;
      lead = -(f - frac) - 1;
    }
  }
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < end; ++p) {
      // Saturating: only the sign of lead + exponent matters.
      if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

// The strict recursive-descent reader. Each parse function starts at the
// first byte of its construct, leaves p_ just past it and gives every value
// it builds the offset just past the value's text; on failure it records
// where and why and returns false. With kValidUtf8 the whole text is known to
// be well-formed UTF-8 and strings only look for their quote, escapes and
// control characters; otherwise strings check their UTF-8 as they go.
template <bool kValidUtf8>
class TextParser {
 public:
  TextParser(std::string_view text, DuplicateKeys duplicates)
      : begin_(text.data()),
        end_(text.data() + text.size()),
        p_(text.data()),
        duplicates_(duplicates) {}

  Result<Value> run() {
    Value root;
    skip_space();
    if (!value(root, 0)) return error();
    skip_space();
    if (p_ != end_) {
      fail(p_, "trailing characters");
      return error();
    }
    return root;
  }

  // The parsing steps are public for the Scanner, which takes some of them
  // one at a time.
  bool at_end() const { return p_ == end_; }
  char peek() const { return *p_; }
  void advance() { ++p_; }

  bool fail(const char* at, std::string message) {
    error_at_ = at;
    error_ = std::move(message);
    return false;
  }

  VantError error() const {
    // Line and column of the byte where the error was found (columns count
    // characters); past the end of the text, the column after the last one.
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < error_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    std::size_t column = 1;
    for (const char* q = line_start; q < error_at_; ++q) {
      if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) ++column;
    }
    return VantError::Json(error_ + " at line " + std::to_string(line) + " column " +
                           std::to_string(column));
  }

  std::uint32_t offset() const {
    const auto d = static_cast<std::size_t>(p_ - begin_);
    return d > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(d);
  }

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // `depth` counts the arrays and objects around the value.
  bool value(Value& out, int depth) {
    if (p_ == end_) return fail(p_, "EOF while parsing a value");
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        break;
      }
      case 't':
        if (!literal("true")) return false;
        out = Value(true);
        break;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false);
        break;
      case 'n':
        if (!literal("null")) return false;
        out = Value();
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!number(out)) return false;
        break;
      default:
        return fail(p_, "expected value");
    }
    out.set_offset(offset());
    return true;
  }

  bool enter(int depth) {
    if (depth < kMaxDepth) return true;
    return fail(p_, "recursion limit exceeded (more than " + std::to_string(kMaxDepth) +
                        " nested arrays or objects)");
  }

  bool array(Value& out, int depth) {
    if (!enter(depth)) return false;
    ++p_;
    out = Value(Array());
    Array& items = out.as_array();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        items.emplace_back();
        if (!value(items.back(), depth + 1)) return false;
        skip_space();
        if (p_ == end_) return fail(p_, "EOF while parsing a list");
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail(p_, "expected `,` or `]`");
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == ']') return fail(p_, "trailing comma");
      }
    }
    out.set_offset(offset());
    return true;
  }

  bool object(Value& out, int depth) {
    if (!enter(depth)) return false;
    ++p_;
    out = Value(Object());
    Object& members = out.as_object();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_) return fail(p_, "EOF while parsing an object");
        if (*p_ != '"') return fail(p_, *p_ == '}' ? "trailing comma" : "key must be a string");
        std::string key;
        if (!string(key)) return false;
        skip_space();
        if (p_ == end_) return fail(p_, "EOF while parsing an object");
        if (*p_ != ':') return fail(p_, "expected `:`");
        ++p_;
        skip_space();
        Value member;
        if (!value(member, depth + 1)) return false;
        if (duplicates_ == DuplicateKeys::kKeepAll) {
          members.push_back(std::move(key), std::move(member));
        } else {
          members.set(std::move(key), std::move(member));
        }
        skip_space();
        if (p_ == end_) return fail(p_, "EOF while parsing an object");
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail(p_, "expected `,` or `}`");
        ++p_;
        skip_space();
      }
    }
    out.set_offset(offset());
    return true;
  }

  bool literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (p_ + i == end_) return fail(end_, "EOF while parsing a value");
      if (p_[i] != word[i]) return fail(p_ + i, "expected value");
    }
    p_ += word.size();
    return true;
  }

  // `out` is empty on entry; p_ is at the opening quote.
  bool string(std::string& out) {
    const char* p = p_ + 1;
    const char* run = p;  // start of the plain run not yet in `out`
    bool escaped = false;
    for (;;) {
      p = kValidUtf8 ? skip_unescaped(p, end_) : skip_plain(p, end_);
      if (p == end_) return fail(end_, "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (!kValidUtf8 && c >= 0x80) {
        // Non-ASCII characters come in words: check them all before going
        // back to the fast scan.
        do {
          const std::size_t n = utf8_length(p, end_);
          if (n == 0) return fail(p, "invalid UTF-8 in string");
          p += n;
        } while (p < end_ && static_cast<unsigned char>(*p) >= 0x80);
        continue;
      }
      if (c < 0x20) return fail(p, "control character in string");
      // An escape: the plain run before it goes to `out` first.
      if (!escaped) {
        // Room for a few more escapes without regrowing a long string.
        out.reserve(static_cast<std::size_t>(p - run) + 64);
        escaped = true;
      }
      out.append(run, p);
      if (!escape(out, p)) return false;
      run = p;
    }
    if (escaped) {
      out.append(run, p);
    } else {
      out.assign(run, p);
    }
    p_ = p + 1;
    return true;
  }

  // Decodes the escape at p (a backslash) into `out` and moves p past it.
  bool escape(std::string& out, const char*& p) {
    if (end_ - p < 2) return fail(end_, "EOF while parsing a string");
    char decoded;
    switch (p[1]) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        return unicode_escape(out, p);
      default:
        return fail(p + 1, "invalid escape");
    }
    out.push_back(decoded);
    p += 2;
    return true;
  }

  // \uXXXX, with a UTF-16 surrogate pair spelled as two escapes.
  bool unicode_escape(std::string& out, const char*& p) {
    if (end_ - p < 6) {
      for (const char* q = p + 2; q < end_; ++q) {
        if (kHexValue[static_cast<unsigned char>(*q)] > 0xF) return fail(p, "invalid \\u escape");
      }
      return fail(end_, "EOF while parsing a string");
    }
    const long high = hex4(p + 2);
    if (high < 0) return fail(p, "invalid \\u escape");
    auto cp = static_cast<std::uint32_t>(high);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(p, "invalid unicode code point (lone surrogate)");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p < 12 || p[6] != '\\' || p[7] != 'u') {
        return fail(p, "invalid unicode code point (lone surrogate)");
      }
      const long low = hex4(p + 8);
      if (low < 0) return fail(p + 6, "invalid \\u escape");
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail(p, "invalid unicode code point (lone surrogate)");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      p += 6;
    }
    p += 6;
    append_utf8(out, cp);
    return true;
  }

  bool number(Value& out) {
    const char* const start = p_;
    const char* p = p_;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_) return fail(p, "EOF while parsing a number");
    if (!is_digit(*p)) return fail(p, "invalid number");
    std::uint64_t magnitude = 0;
    bool fits = true;
    if (*p == '0') {
      ++p;
      if (p < end_ && is_digit(*p)) return fail(p, "invalid number (leading zero)");
    } else {
      // Nineteen digits always fit in 64 bits; only longer literals need the
      // overflow checks.
      const char* unchecked_end = p + std::min<std::ptrdiff_t>(end_ - p, 19);
      while (p < unchecked_end && is_digit(*p)) magnitude = magnitude * 10 + (*p++ - '0');
      while (p < end_ && is_digit(*p)) {
        const auto digit = static_cast<std::uint64_t>(*p++ - '0');
        if (fits && (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
                     __builtin_add_overflow(magnitude, digit, &magnitude))) {
          fits = false;
        }
      }
    }
    bool integral = true;
    if (p < end_ && *p == '.') {
      ++p;
      if (p == end_) return fail(p, "EOF while parsing a number");
      if (!is_digit(*p)) return fail(p, "invalid number (expected a digit after `.`)");
      while (p < end_ && is_digit(*p)) ++p;
      integral = false;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_) return fail(p, "EOF while parsing a number");
      if (!is_digit(*p)) return fail(p, "invalid number (expected a digit in the exponent)");
      while (p < end_ && is_digit(*p)) ++p;
      integral = false;
    }
    p_ = p;
    if (integral && fits) {
      if (!negative) {
        out = Value(magnitude);
        return true;
      }
      // "-0" is a signed zero, not the integer 0 written with a sign.
      if (magnitude == 0) {
        out = Value(-0.0);
        return true;
      }
      if (magnitude <= std::uint64_t{1} << 63) {
        out = Value(static_cast<std::int64_t>(0 - magnitude));
        return true;
      }
    }
    double d = 0;
    const auto parsed = std::from_chars(start, p, d);
    if (parsed.ec == std::errc::result_out_of_range) {
      if (too_large(start, p)) return fail(start, "number out of range");
      d = negative ? -0.0 : 0.0;
    } else {
      KV_CHECK(parsed.ec == std::errc() && parsed.ptr == p);
    }
    out = Value(d);
    return true;
  }

 private:
  const char* const begin_;
  const char* const end_;
  const char* p_;
  const DuplicateKeys duplicates_;
  const char* error_at_ = nullptr;
  std::string error_;
};

}  // namespace

// ---- scanner ----------------------------------------------------------------

struct Scanner::Impl {
  explicit Impl(std::string_view text) : parser(text, DuplicateKeys::kLastValueFirstPosition) {}
  TextParser<true> parser;
};

Scanner::Scanner(std::string_view text) {
  const bool bom = text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0;
  if (!bom && fast_valid_utf8(text)) impl_ = std::make_unique<Impl>(text);
}

Scanner::~Scanner() = default;

bool Scanner::next_is(char c) {
  if (!impl_) return false;
  impl_->parser.skip_space();
  return !impl_->parser.at_end() && impl_->parser.peek() == c;
}

bool Scanner::consume(char c) {
  if (!next_is(c)) return false;
  impl_->parser.advance();
  return true;
}

bool Scanner::string(std::string& out) {
  out.clear();
  return next_is('"') && impl_->parser.string(out);
}

bool Scanner::key(std::string_view expected) {
  std::string k;
  return string(k) && k == expected && consume(':');
}

bool Scanner::value(Value& out, int depth) {
  if (!impl_) return false;
  impl_->parser.skip_space();
  return impl_->parser.value(out, depth);
}

bool Scanner::at_end() {
  if (!impl_) return false;
  impl_->parser.skip_space();
  return impl_->parser.at_end();
}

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
    return VantError::Json("unexpected byte-order mark at line 1 column 1");
  }
  // Text is nearly always well-formed UTF-8, and checking all of it at once
  // is much faster than checking each string; text that fails the check is
  // read with the checks in the strings, so that the first error is the one
  // reported.
  if (fast_valid_utf8(text)) return TextParser<true>(text, duplicates).run();
  return TextParser<false>(text, duplicates).run();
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
  // At most 17 significant digits.
  char digit_buf[32];
  std::size_t digit_count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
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
        out += digits.substr(0, int_len);
        out.push_back('.');
        out += digits.substr(int_len);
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
    out += digits.substr(1);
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

namespace {

// Whether any of the eight bytes of `x` needs an escape in a string literal
// (a control byte, '"' or '\\'). Exact as a yes/no answer: the borrow of the
// subtractions can only mark a byte above one that is marked already.
bool block_needs_escape(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | is_quote | is_backslash) & kHigh) != 0;
}

// The position of the first byte from `i` on that needs an escape, or the
// size of `s`. Plain text is skipped eight bytes at a time.
std::size_t next_escape(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (block_needs_escape(x)) break;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return i;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = next_escape(s, 0);
  if (i == s.size()) {
    // The common case, no escape: one copy into place.
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (; i < s.size(); i = next_escape(s, i + 1)) {
    const auto c = static_cast<unsigned char>(s[i]);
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
