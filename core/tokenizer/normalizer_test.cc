/*
 * Checks normalizers built from JSON against expected text and origin. Each table row is parsed
 * and built with make_normalizer, then run on a NormStr seeded with the row's input and origin,
 * and both fields are compared. A second test builds a Precompiled normalizer from a one-rule
 * character map assembled by hand and base64-encoded. A third feeds well-formed JSON that is not a
 * usable description and expects a model error.
 */
#include "core/tokenizer/normalizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace kelavant::tokenizer {
namespace {

// Returns null after recording a non-fatal failure when parsing or building fails, so callers stop
// the case with ASSERT_NE instead of dereferencing.
std::unique_ptr<const Normalizer> make(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  Result<std::unique_ptr<const Normalizer>> n = make_normalizer(*v);
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().text());
  return n.ok() ? std::move(n).value() : nullptr;
}

// One row: `json` is the normalizer description, and `in` and `out` are the text before and after
// normalize().
struct Case {
  const char* name;
  const char* json;
  const char* in;
  const char* out;
  // Bytes of the input, and of the output, that line up with the start of
  // the original text (what Metaspace's "first" scheme looks at).
  std::size_t origin_in;
  std::size_t origin_out;
};

// Expected texts and origins are the reference implementation's (the origin
// as seen through whether Metaspace "first" prepends).
const Case kCases[] = {
    {"bert lowercases and strips", R"({"type":"BertNormalizer"})", "H\xC3\xA9llo", "hello", 1, 1},
    {"bert spaces out CJK", R"({"type":"BertNormalizer","lowercase":false})",
     "\xE4\xB8\xAD"
     "a",
     " \xE4\xB8\xAD a", 3, 5},
    {"bert cleans controls", R"({"type":"BertNormalizer"})",
     "\x07"
     "a\tb\xE2\x80\x8B",
     "a b", 1, 0},
    {"bert keeps final sigma out", R"({"type":"BertNormalizer","strip_accents":false})",
     "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83", 2, 2},
    {"strip", R"({"type":"Strip","strip_left":true,"strip_right":true})", "  hello ", "hello", 1,
     0},
    {"strip right only", R"({"type":"Strip","strip_left":false,"strip_right":true})", " a ", " a",
     1, 1},
    {"prepend then delete keeps the origin",
     R"({"type":"Sequence","normalizers":[{"type":"Prepend","prepend":"x"},
         {"type":"Replace","pattern":{"String":"x"},"content":""}]})",
     "hello", "hello", 1, 1},
    {"deleting the first character loses it",
     R"({"type":"Replace","pattern":{"String":"h"},"content":""})", "hello", "ello", 1, 0},
    {"a replacement lines up with the last replaced character",
     R"({"type":"Replace","pattern":{"String":"he"},"content":"HE"})", "hello", "HEllo", 1, 0},
    {"a growing replacement of the first character",
     R"({"type":"Replace","pattern":{"String":"a"},"content":"HIx"})", "ab", "HIxb", 1, 3},
    {"regex replace", R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "})", "a \t\n b",
     "a b", 1, 1},
    {"empty matches, none after a match",
     R"({"type":"Replace","pattern":{"Regex":"a*"},"content":"-"})", "baacab", "-b-c-b-", 1, 2},
    {"nothing matches in an empty text",
     R"({"type":"Replace","pattern":{"String":""},"content":"-"})", "", "", 0, 0},
    {"nfd grows the origin", R"({"type":"NFD"})",
     "\xC3\xA9"
     "a",
     "e\xCC\x81"
     "a",
     2, 3},
    {"nfc", R"({"type":"NFC"})", "e\xCC\x81", "\xC3\xA9", 1, 2},
    {"nfkc", R"({"type":"NFKC"})", "\xEF\xAC\x81", "fi", 3, 2},
    {"normalization data of Unicode 9: U+1F16C stays", R"({"type":"NFKD"})", "\xF0\x9F\x85\xAC",
     "\xF0\x9F\x85\xAC", 4, 4},
    {"strip accents without decomposing", R"({"type":"StripAccents"})",
     "\xCC\x81"
     "e\xCC\x81",
     "e", 2, 0},
    {"lowercase", R"({"type":"Lowercase"})",
     "\xC4\xB0"
     "A",
     "i\xCC\x87"
     "a",
     2, 3},
    {"prepend", R"({"type":"Prepend","prepend":"\u2581"})", "a",
     "\xE2\x96\x81"
     "a",
     1, 4},
    {"prepend leaves empty text", R"({"type":"Prepend","prepend":"\u2581"})", "", "", 0, 0},
};

TEST(TokenizerNormalizerTest, MatchesTheReference) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto n = make(c.json);
    ASSERT_NE(n, nullptr);
    // The origin is set from the row rather than defaulted, so every row also checks how the
    // normalizer moves it; rows with empty input start from 0.
    NormStr s{c.in, c.origin_in};
    ASSERT_TRUE(n->normalize(s).ok());
    EXPECT_EQ(s.text, c.out);
    EXPECT_EQ(s.origin, c.origin_out);
  }
}

// Standard base64 with '=' padding. Bits collect most significant first in acc and leave six at a
// time; acc may wrap past its top bits, but only its low 13 bits are ever read.
std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Leftover bits are moved to the top of a final sextet. For the single byte 0x62 ('b'): 0x62 >>
  // 2 = 24 gives 'Y', the last 2 bits shifted left by 4 give 32, 'g', and padding makes "Yg==".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// A sentencepiece character map with one rule, "a" -> "b": the root unit
// points at offset 1, the unit for 'a' (at 1 ^ 0x61) has a leaf whose value
// is offset 0 of the replacement strings.
std::string one_rule_charsmap() {
  // 98 units, so that index 0x61 exists.
  std::vector<std::uint32_t> units(98, 0);
  units[0] = 1u << 10;
  units[0x60] = 0x61u | (1u << 8) | (1u << 10);
  units[0x61] = (1u << 31) | 0u;
  // Blob layout: a 4-byte little-endian byte count of the units (98 × 4 = 392), the units
  // themselves, then the replacement strings, each ending in NUL.
  std::string blob;
  auto put = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) blob += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (std::uint32_t u : units) put(u);
  blob += std::string("b\0", 2);
  return base64(blob);
}

TEST(TokenizerNormalizerTest, PrecompiledReplacesWholeShortGraphemes) {
  auto n = make(R"({"type":"Precompiled","precompiled_charsmap":")" + one_rule_charsmap() + "\"}");
  ASSERT_NE(n, nullptr);
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"xay", "xby"},
      // A grapheme shorter than six bytes is replaced whole by the rule of
      // its first character: the accent goes too, as in the reference.
      {"a\xCC\x81", "b"},
      // A longer grapheme is looked up character by character.
      {"a\xCC\x81\xCC\x81\xCC\x81", "b\xCC\x81\xCC\x81\xCC\x81"},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    // Only the text is compared here; the origin passed in is not checked afterwards.
    NormStr s{r.in, 1};
    ASSERT_TRUE(n->normalize(s).ok());
    EXPECT_EQ(s.text, r.out);
  }
}

TEST(TokenizerNormalizerTest, MalformedDescriptionsAreModelErrors) {
  const char* bad[] = {
      R"({"type":"Shout"})",
      R"({"normalizers":[]})",
      R"({"type":"Sequence","normalizers":[{"type":"Nope"}]})",
      R"({"type":"Replace","pattern":{"Regex":"("},"content":""})",
      R"({"type":"Replace","pattern":"a","content":""})",
      R"({"type":"Strip","strip_left":"yes"})",
      R"({"type":"Precompiled","precompiled_charsmap":"!!!"})",
      R"("NFC")",
  };
  // Every entry is valid JSON, so a failure can only come from make_normalizer. The unbalanced
  // regex fails when the normalizer is built, not later in normalize(), and the bare string fails
  // because a description must be an object.
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Result<json::Value> v = json::parse(text);
    ASSERT_TRUE(v.ok());
    Result<std::unique_ptr<const Normalizer>> n = make_normalizer(*v);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind(), VantError::Kind::kModel);
  }
}

}  // namespace
}  // namespace kelavant::tokenizer
