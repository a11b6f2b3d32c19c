#include "core/json/json.h"

// The compact writer, and the shortest digits of a double it shares with the
// Python-layout writer.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json/internal.h"

namespace kelavant::json {

namespace {

// Plain notation ends below 1e16 in both layouts.
constexpr int kMaxPlainExponent = 15;

// The shortest round-trip digits of a finite non-zero double: its value is
// the digits d0.d1d2... times ten to the power `exponent`.
struct ShortestDigits {
  bool negative;
  // At most 17 significant digits.
  char digits[32];
  std::size_t count;
  int exponent;

  std::string_view view() const { return {digits, count}; }
};

ShortestDigits shortest_digits(double d) {
  char buf[64];
  // Shortest round-trip digits, in scientific form: d[.ddd]e[+-]xx.
  const auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDigits out{};
  out.negative = sci.front() == '-';
  if (out.negative) sci.remove_prefix(1);
  const std::size_t e_pos = sci.find('e');
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') out.digits[out.count++] = c;
  }
  std::string_view exp_text = sci.substr(e_pos + 1);
  const bool exp_negative = exp_text.front() == '-';
  for (char c : exp_text.substr(1)) out.exponent = out.exponent * 10 + (c - '0');
  if (exp_negative) out.exponent = -out.exponent;
  return out;
}

}  // namespace

void internal::append_shortest(std::string& out, double d, DoubleLayout layout) {
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDigits shortest = shortest_digits(d);
  const std::string_view digits = shortest.view();
  const int exponent = shortest.exponent;
  if (shortest.negative) out.push_back('-');
  if (exponent >= layout.min_plain_exponent && exponent <= kMaxPlainExponent) {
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
  char exp_buf[8];
  const auto exp_end =
      std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent < 0 ? -exponent : exponent).ptr;
  const auto exp_digits = static_cast<int>(exp_end - exp_buf);
  if (exp_digits < layout.min_exponent_digits) {
    out.append(static_cast<std::size_t>(layout.min_exponent_digits - exp_digits), '0');
  }
  out.append(exp_buf, exp_end);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  internal::append_shortest(out, d, internal::kCompactLayout);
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
