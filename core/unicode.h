// Unicode character data through ICU: the character properties the text
// helpers test, full case mappings and the normalization forms.
//
// All functions are pure and thread-safe. Text is UTF-8; a byte sequence
// that is not valid UTF-8 decodes as U+FFFD, one byte at a time, so no input
// can make these functions fail.
#ifndef KELAVANT_CORE_UNICODE_H_
#define KELAVANT_CORE_UNICODE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelavant::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point starting at s[i] and advances i past it.
// REQUIRES: i < s.size().
char32_t decode(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
// Number of bytes of the UTF-8 encoding of c.
std::size_t utf8_length(char32_t c);
// Whether `s` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF): whether decode reads no byte of it as U+FFFD.
bool is_valid_utf8(std::string_view s);
// `s` as decode reads it: each byte that starts no valid sequence replaced by
// U+FFFD, the rest as it is.
std::string sanitize_utf8(std::string_view s);

bool is_alphabetic(char32_t c);    // Alphabetic property
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // is_alphabetic || is_numeric
bool is_uppercase(char32_t c);     // Uppercase property
bool is_lowercase(char32_t c);     // Lowercase property
bool is_white_space(char32_t c);   // White_Space property
bool is_mark(char32_t c);          // general category Mn, Mc or Me
bool is_control(char32_t c);       // general category Cc
bool is_punctuation(char32_t c);   // general category P*

// Full lower-case mapping of a whole text, with the final-sigma rule.
std::string to_lower(std::string_view s);
// Full upper-case mapping.
std::string to_upper(std::string_view s);
// Full mappings of one character taken alone (no context rules).
std::string lower_char(char32_t c);
std::string upper_char(char32_t c);

// `s` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view s);

// Debug quoting of a text for messages: between double quotes, with a
// backslash before backslashes and double quotes; tab, carriage return, line
// feed and NUL as \t, \r, \n, \0; other non-printable characters and
// combining (grapheme-extending) marks as \u{hex}; everything else as it is.
std::string debug_quote(std::string_view s);

enum class Form : std::uint8_t { kNfc, kNfd, kNfkc, kNfkd };
std::string normalize(std::string_view s, Form form);

}  // namespace kelavant::unicode

#endif  // KELAVANT_CORE_UNICODE_H_
