#include "core/json/json.h"

// The strict reader: parse(), the step-by-step Scanner over the same rules,
// and line_column().

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/json/scan.h"

namespace kelavant::json {

namespace {

using internal::fast_valid_utf8;
using internal::skip_plain;
using internal::skip_unescaped;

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

}  // namespace kelavant::json
