/*
 * Tests the UTF-8 and character helpers of the unicode module: validation and sanitizing of bad
 * bytes, white-space trimming, case mapping, character properties, debug quoting and
 * normalization. Trimming is checked twice: against a fixed table, and against TrimByFullScan on
 * random strings built from whole and broken sequences.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>

namespace kelavant::unicode {
namespace {

// Trimming by decoding the whole text from the front.
std::string_view TrimByFullScan(std::string_view s) {
  // begin stays at s.size() until a non-white character is seen, which marks "none found yet"; end
  // is the offset just past the last non-white character.
  std::size_t begin = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  // decode moves i past what it read, and the loop ends only because it does.
  while (i < s.size()) {
    const std::size_t at = i;
    if (!is_white_space(decode(s, i))) {
      // Only the first non-white character sets begin; later ones move end alone.
      if (begin == s.size()) begin = at;
      // For " ab " this gives begin 1 and end 3, so the result is "ab" without the trailing space.
      end = i;
    }
  }
  // Empty or all-white text gives an empty view at the start of s.
  return begin == s.size() ? s.substr(0, 0) : s.substr(begin, end - begin);
}

TEST(Utf8, SanitizeReplacesEachBadByte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xEF\xBF\xBD \xF0\x9F\x98\x80", "\xEF\xBF\xBD \xF0\x9F\x98\x80"},  // U+FFFD itself
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Text counts as valid exactly when sanitizing leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
  }
}

TEST(TrimWhiteSpace, Table) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xe2\x80\xa8 a b \xe2\x80\x89", "a b"},
      {" \xff ", "\xff"},
      {"x\x80", "x\x80"},
      {"\xe3\x80", "\xe3\x80"},
      {"\u3000\u00A0 x y\u2029\u0085", "x y"},
      {" \u3000 ", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(trim_white_space(r.in), r.out);
  }
}

// Pieces of white space, of other characters and of invalid sequences, and
// single bytes that make every kind of broken sequence next to white space.
TEST(TrimWhiteSpace, AgreesWithAFullScanOnRandomBytes) {
  // The fixed seed makes every run draw the same strings, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string pieces[] = {" ",        "\t",   "a",    "\xc2\xa0",         "\xe3\x80\x80",
                                "\xe2\x80", "\x80", "\xff", "\xf0\x9f\x98\x80", "\xe2\x80\xa9"};
  const std::string bytes[] = {" ",    "\t",   "a",    "\xE3", "\x80", "\xC2", "\xA0",
                               "\xE2", "\x81", "\x9F", "\xFF", "\x85", "\xF0"};
  // pieces joins whole sequences, while bytes can split them into broken ones next to white space.
  const std::span<const std::string> alphabets[] = {pieces, bytes};
  for (std::span<const std::string> alphabet : alphabets) {
    for (int n = 0; n < 100000; ++n) {
      std::string s;
      // Each string has 0 to 8 draws.
      const int len = static_cast<int>(rng() % 9);
      for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
      // ASSERT stops at the first mismatch, and PrintToString escapes the bytes in the message.
      ASSERT_EQ(trim_white_space(s), TrimByFullScan(s)) << testing::PrintToString(s);
    }
  }
}

TEST(CaseMapping, FullMappingsWithFinalSigma) {
  EXPECT_EQ(to_lower("ΟΔΟΣ ΣΑΣ"), "οδος σας");
  EXPECT_EQ(to_lower("İ"), "i\xcc\x87");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ABC"), "abc");
  EXPECT_EQ(lower_char(U'Σ'), "σ");
}

TEST(Properties, Table) {
  EXPECT_TRUE(is_numeric(U'٣'));  // Nd
  EXPECT_TRUE(is_numeric(U'Ⅻ'));  // Nl
  EXPECT_TRUE(is_numeric(U'½'));  // No
  EXPECT_FALSE(is_numeric(U'a'));
  EXPECT_TRUE(is_alphabetic(U'東'));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_TRUE(is_uppercase(U'Ⓐ'));
}

TEST(DebugQuote, Table) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {"\x01", "\"\\u{1}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"caf\xc3\xa9 \xe6\x9d\xb1", "\"caf\xc3\xa9 \xe6\x9d\xb1\""},
      {"\xc2\xa0", "\"\\u{a0}\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(debug_quote(r.in), r.out);
  }
  // The explicit length keeps the embedded NUL, which a char pointer would end at.
  EXPECT_EQ(debug_quote(std::string("a\0b", 3)), "\"a\\0b\"");
}

TEST(Normalize, Forms) {
  EXPECT_EQ(normalize("e\xcc\x81", Form::kNfc), "\xc3\xa9");
  EXPECT_EQ(normalize("\xc3\xa9", Form::kNfd), "e\xcc\x81");
  EXPECT_EQ(normalize("\xef\xac\x81", Form::kNfkc), "fi");
}

}  // namespace
}  // namespace kelavant::unicode
