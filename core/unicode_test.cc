#include "core/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kelavant::unicode {
namespace {

// Trimming by decoding the whole text from the front.
std::string_view TrimByFullScan(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (!is_white_space(decode(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin == s.size() ? s.substr(0, 0) : s.substr(begin, end - begin);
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
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(trim_white_space(r.in), r.out);
  }
}

TEST(TrimWhiteSpace, AgreesWithAFullScanOnRandomBytes) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {" ",        "\t",   "a",    "\xc2\xa0",         "\xe3\x80\x80",
                                  "\xe2\x80", "\x80", "\xff", "\xf0\x9f\x98\x80", "\xe2\x80\xa9"};
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) s += alphabet[rng() % std::size(alphabet)];
    ASSERT_EQ(trim_white_space(s), TrimByFullScan(s)) << n;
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
  EXPECT_EQ(debug_quote(std::string("a\0b", 3)), "\"a\\0b\"");
}

TEST(Normalize, Forms) {
  EXPECT_EQ(normalize("e\xcc\x81", Form::kNfc), "\xc3\xa9");
  EXPECT_EQ(normalize("\xc3\xa9", Form::kNfd), "e\xcc\x81");
  EXPECT_EQ(normalize("\xef\xac\x81", Form::kNfkc), "fi");
}

}  // namespace
}  // namespace kelavant::unicode
