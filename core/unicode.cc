/*
 * Implements the UTF-8 and character helpers. decode reads one code point with a strict
 * replacement rule, and validation, sanitizing, trimming and quoting are built on it. Every
 * conversion to ICU goes through to_icu, so invalid bytes become U+FFFD the same way before ICU
 * sees them. The character tests answer ASCII directly and ask ICU otherwise; case mapping and
 * normalization run in ICU on UTF-16 and are converted back.
 */
#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/error.h"

namespace kelavant::unicode {

// Lead bytes C2..DF, E0..EF and F0..F4 start 2-, 3- and 4-byte sequences; anything else starts
// nothing. Every failure advances i by one byte only, so decoding resumes at the next byte.
// Example: C3 A9 gives c = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  const std::uint8_t b0 = p[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text counts as one replacement for its lead byte.
  if (i + len > n) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const std::uint8_t b = p[i + k];
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below min 0x800), values above U+10FFFF
  // reachable from F4, and UTF-16 surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return c;
}

// Writes 1 to 4 bytes by range, the inverse of decode: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // A byte that starts no valid sequence decodes alone as U+FFFD, whose own
    // encoding is three bytes long.
    const std::size_t at = i;
    if (decode(s, i) == kReplacement && i - at == 1) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // Each invalid byte becomes three bytes, so the result can be up to three times longer than s.
  for (std::size_t i = 0; i < s.size();) append_utf8(out, decode(s, i));
  return out;
}

bool is_alphabetic(char32_t c) {
  // OR-ing 0x20 folds ASCII upper case onto lower: 'A' (0x41) becomes 0x61 'a', while '@' (0x40)
  // becomes 0x60, outside a..z.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_white_space(char32_t c) {
  // ASCII white space is the space and 0x09..0x0D: tab, line feed, vertical tab, form feed and
  // carriage return.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_mark(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

bool is_punctuation(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

namespace {

// Decodes with our own replacement rule so that invalid input maps the same
// way everywhere, then hands ICU a UTF-16 string.
icu::UnicodeString to_icu(std::string_view s) {
  // Each decoded code point, replacement included, is appended as one value; ICU stores it as
  // UTF-16.
  icu::UnicodeString u;
  std::size_t i = 0;
  while (i < s.size()) u.append(static_cast<UChar32>(decode(s, i)));
  return u;
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Pure ASCII maps byte by byte. Anything else goes through ICU with the root locale, so no
// language-specific rules apply, but whole-string mapping still gives ICU context such as final
// sigma.
std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return out;
  }
  icu::UnicodeString u = to_icu(s);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    return out;
  }
  icu::UnicodeString u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

// A single character has no context, so final sigma never applies; the result can still be several
// characters.
std::string lower_char(char32_t c) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string upper_char(char32_t c) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string_view trim_white_space(std::string_view s) {
  // Reads only the white space at the two ends.
  std::size_t begin = 0;
  // An invalid byte decodes as U+FFFD, which is not white space, so the loop stops there.
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last code point starts at most three continuation bytes back; a
    // byte that does not decode to a sequence ending at `end` stands alone.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    char32_t c = decode(s, next);
    // If the guessed start does not decode to a sequence ending exactly at end, the last byte
    // alone counts as U+FFFD and trimming stops.
    if (next != end) {
      start = end - 1;
      c = kReplacement;
    }
    if (!is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {
// The space is allowed explicitly although it is a space separator; other separators, controls,
// format, private-use, surrogate and unassigned code points are escaped.
bool is_printable(char32_t c) {
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}
}  // namespace

std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = decode(s, i);
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    // Grapheme-extending marks are escaped even when printable, since shown raw they would attach
    // to the preceding character or quote. Invalid bytes arrive here as U+FFFD and are printed as
    // that character.
    if (is_printable(c) && !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
      append_utf8(out, c);
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned nibble = (c >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    out += "}";
  }
  out += "\"";
  return out;
}

std::string normalize(std::string_view s, Form form) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU's Normalizer2 getters return shared instances owned by ICU, so n is never deleted here.
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::kNfc:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case Form::kNfd:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case Form::kNfkc:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case Form::kNfkd:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  KV_CHECK(U_SUCCESS(status) && n != nullptr);
  icu::UnicodeString out = n->normalize(to_icu(s), status);
  KV_CHECK(U_SUCCESS(status));
  return from_icu(out);
}

}  // namespace kelavant::unicode
