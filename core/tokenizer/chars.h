// Character data of the tokenizer: UTF-8 stepping over text known to be
// valid, and the character classes and lower-case mapping of the reference
// tokenizer.
//
// The classes come from core/tokenizer/char_tables.inc, measured on the
// reference implementation code point by code point (scripts/
// gen_tokenizer_tables.py): its components take their character data from
// several Unicode versions, which no single ICU property matches. The tables
// are built once, on first use, and are read-only afterwards (thread-safe).
#ifndef KELAVANT_CORE_TOKENIZER_CHARS_H_
#define KELAVANT_CORE_TOKENIZER_CHARS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelavant::tokenizer::chars {

// ---- UTF-8 over valid text --------------------------------------------------

// Length of the sequence that starts with lead byte b. REQUIRES: valid UTF-8.
inline std::size_t seq_len(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Decodes the character at s[i] and moves i past it. REQUIRES: valid UTF-8.
inline char32_t next(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const unsigned char b = p[0];
  if (b < 0x80) {
    i += 1;
    return b;
  }
  if (b < 0xE0) {
    i += 2;
    return (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b < 0xF0) {
    i += 3;
    return (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  i += 4;
  return (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
}

// Start of the character that ends at s[i-1]. REQUIRES: 0 < i, valid UTF-8.
inline std::size_t prev_start(std::string_view s, std::size_t i) {
  do {
    --i;
  } while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return i;
}

inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  char buf[4];
  std::size_t n;
  if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}
inline std::size_t utf8_len(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// ---- classes ------------------------------------------------------------------

enum Class : std::uint16_t {
  kWhiteSpace = 1 << 0,        // white space (splitting, stripping)
  kWordChar = 1 << 1,          // \w of the Whitespace pattern; single_word bounds
  kBertPunct = 1 << 2,         // punctuation of BertPreTokenizer and Punctuation
  kStripAccentsMark = 1 << 3,  // deleted by StripAccents
  kBertMark = 1 << 4,          // deleted by BertNormalizer's accent stripping
  kCleanRemoved = 1 << 5,      // deleted by BertNormalizer's clean_text
  kCleanSpace = 1 << 6,        // turned into a space by clean_text
  kChinese = 1 << 7,           // CJK ideographs spaced out by BertNormalizer
  kNumeric = 1 << 8,           // digits of the Digits pre-tokenizer
  kLetter = 1 << 9,            // \p{L} of the regex engine
  kNumber = 1 << 10,           // \p{N} of the regex engine
  kHasLower = 1 << 11,         // has a lower-case mapping other than itself
};

// The classes of the ASCII characters (constant data, usable at any time).
extern const std::array<std::uint16_t, 128> kAsciiClasses;
std::uint16_t non_ascii_classes(char32_t c);

inline std::uint16_t classes(char32_t c) {
  return c < 0x80 ? kAsciiClasses[c] : non_ascii_classes(c);
}
inline bool is(char32_t c, Class k) { return (classes(c) & k) != 0; }

// Appends the lower-case mapping of c taken alone (full mapping, no context
// rule: a final capital sigma becomes σ).
void append_lower(std::string& out, char32_t c);

// A code point range of a regex class, both ends included.
struct CharRange {
  char32_t first;
  char32_t last;
};
// The regex engine's class for a general category ("L", "Lu", "Nd", ...) or a
// shorthand escape ("s", "w", "d", "h"); empty when unknown.
std::span<const CharRange> regex_class(std::string_view name);

}  // namespace kelavant::tokenizer::chars

#endif  // KELAVANT_CORE_TOKENIZER_CHARS_H_
