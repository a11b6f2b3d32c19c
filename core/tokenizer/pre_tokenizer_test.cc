/*
 * Checks the pre-tokenizers against expected pieces in five ways: split_by_matches alone under
 * each behaviour, every pre-tokenizer type built from its JSON by make_pre_tokenizer, the
 * Metaspace "first" scheme's dependence on a split's origin, some entries of the byte-level
 * alphabet, and the rejection of malformed descriptions. Most cases go through run, which parses
 * the JSON, builds the pre-tokenizer, wraps the text in one split, runs it and returns only the
 * texts of the resulting splits.
 */
#include "core/tokenizer/pre_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"

namespace kelavant::tokenizer {
namespace {

// `origin` is passed into the split unchanged; the Metaspace "first" test shows that 1 lets a
// prefix be prepended and 0 does not.
std::vector<std::string> run(const std::string& json_text, const std::string& text,
                             std::size_t origin = 1) {
  Result<json::Value> v = json::parse(json_text);
  EXPECT_TRUE(v.ok()) << json_text;
  Result<std::unique_ptr<const PreTokenizer>> p = make_pre_tokenizer(*v);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
  // A description that fails to build has already recorded a test failure, so an empty result is
  // returned instead of dereferencing the error.
  if (!p.ok()) return {};
  std::vector<Split> splits;
  // An empty text yields no split at all, so pre_tokenize then sees an empty vector.
  if (!text.empty()) splits.push_back({text, origin, -1});
  EXPECT_TRUE((*p)->pre_tokenize(splits).ok());
  std::vector<std::string> out;
  for (const Split& s : splits) out.push_back(s.text);
  return out;
}

using Pieces = std::vector<std::string>;

// For MergedWithPrevious the matches at 0, 1, 3, 5 and 6 give "x", "x", then "a" joined to the "x"
// after it as "ax", "bx", and the last "x". With invert the "a" and "b" become the matched parts,
// so Removed keeps only the five "x".
TEST(TokenizerSplitTest, EveryBehaviour) {
  // "xxaxbxx" cut at each "x", with the pieces the reference gives.
  struct Case {
    SplitBehavior behavior;
    bool invert;
    Pieces pieces;
  } cases[] = {
      {SplitBehavior::kRemoved, false, {"a", "b"}},
      {SplitBehavior::kIsolated, false, {"x", "x", "a", "x", "b", "x", "x"}},
      {SplitBehavior::kMergedWithPrevious, false, {"x", "x", "ax", "bx", "x"}},
      {SplitBehavior::kMergedWithNext, false, {"x", "xa", "xb", "x", "x"}},
      {SplitBehavior::kContiguous, false, {"xx", "a", "x", "b", "xx"}},
      {SplitBehavior::kRemoved, true, {"x", "x", "x", "x", "x"}},
      {SplitBehavior::kMergedWithPrevious, true, {"x", "xa", "xb", "x", "x"}},
      {SplitBehavior::kMergedWithNext, true, {"x", "x", "ax", "bx", "x"}},
  };
  const Split s{"xxaxbxx", 1, -1};
  std::vector<Match> matches;
  // One single-byte match per 'x', at bytes 0, 1, 3, 5 and 6: sorted and not overlapping, as
  // split_by_matches requires.
  for (std::size_t i = 0; i < s.text.size(); ++i) {
    if (s.text[i] == 'x') matches.push_back({i, i + 1});
  }
  for (const Case& c : cases) {
    // behaviour times two plus invert gives each case its own number, e.g. inverted
    // kMergedWithNext (3) traces as 7.
    SCOPED_TRACE(static_cast<int>(c.behavior) * 2 + c.invert);
    std::vector<Split> out;
    split_by_matches(s, matches, c.behavior, c.invert, out);
    Pieces got;
    for (const Split& p : out) got.push_back(p.text);
    EXPECT_EQ(got, c.pieces);
  }
}

// Each row runs one description on one text; for the "^a" row the anchor matches after each
// newline as well, because Regex::compile turns on multiline mode.
TEST(TokenizerPreTokenizerTest, MatchesTheReference) {
  struct Case {
    const char* json;
    const char* text;
    Pieces pieces;
  } cases[] = {
      {R"({"type":"BertPreTokenizer"})",
       "Hello, world!  a_b",
       {"Hello", ",", "world", "!", "a", "_", "b"}},
      {R"({"type":"Whitespace"})", "it's 3.5%  ok", {"it", "'", "s", "3", ".", "5", "%", "ok"}},
      {R"({"type":"WhitespaceSplit"})", " a\u00a0b\u3000 c ", {"a", "b", "c"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})",
       "hello  world",
       {"\u2581hello", "\u2581", "\u2581world"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never","split":false})",
       "a b",
       {"a\u2581b"}},
      {R"({"type":"Metaspace","add_prefix_space":true})", "a", {"\u2581a"}},
      {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})",
       "I'm  here\n\n!! 42x",
       {"I", "'m", "\xC4\xA0", "\xC4\xA0here", "\xC4\x8A", "\xC4\x8A", "!!",
        "\xC4\xA0"
        "42",
        "x"}},
      {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})",
       "a 's",
       {"\xC4\xA0"
        "a",
        "\xC4\xA0'", "s"}},
      {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":false})",
       "\xC3\xA9 x",
       {"\xC4\xA0\xC3\x83\xC2\xA9\xC4\xA0x"}},
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"Contiguous","invert":false})",
       "abcabab",
       {"ab", "c", "abab"}},
      {R"({"type":"Split","pattern":{"Regex":"a*"},"behavior":"MergedWithNext","invert":false})",
       "baacab",
       {"b", "aac", "ab"}},
      {R"({"type":"Split","pattern":{"Regex":"^a"},"behavior":"Isolated","invert":false})",
       "aa\naa",
       {"a", "a\n", "a", "a"}},
      {R"({"type":"Punctuation","behavior":"Contiguous"})", "a?!b", {"a", "?!", "b"}},
      {R"({"type":"Digits","individual_digits":true})", "a12b", {"a", "1", "2", "b"}},
      {R"({"type":"Digits","individual_digits":false})", "a12b\u00b2", {"a", "12", "b", "\u00b2"}},
      {R"({"type":"CharDelimiterSplit","delimiter":"-"})", "a-b--c", {"a", "b", "c"}},
  };
  // The trace names both the description and the text, so a failure shows which row broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " on " + c.text);
    EXPECT_EQ(run(c.json, c.text), c.pieces);
  }
}

// With "first" only a split at origin 1 gets the replacement prepended; inside a Sequence, the
// pieces WhitespaceSplit cuts after the first one get none.
TEST(TokenizerPreTokenizerTest, MetaspaceFirstPrependsOnlyAtTheStartOfTheInput) {
  const char* first =
      R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true})";
  EXPECT_EQ(run(first, "a b", 1), (Pieces{"\u2581a", "\u2581b"}));
  EXPECT_EQ(run(first, "a b", 0), (Pieces{"a", "\u2581b"}));
  const char* seq = R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},
      {"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true}]})";
  EXPECT_EQ(run(seq, "a b c", 1), (Pieces{"\u2581a", "b", "c"}));
}

// Printable ASCII maps to itself, the space to U+0120, and 0xFF to U+00FF, its own code point.
TEST(TokenizerPreTokenizerTest, ByteLevelAlphabet) {
  EXPECT_EQ(byte_char('a'), "a");
  EXPECT_EQ(byte_char(' '), "\xC4\xA0");   // U+0120
  EXPECT_EQ(byte_char(0), "\xC4\x80");     // U+0100
  EXPECT_EQ(byte_char(0xAD), "\xC5\x83");  // U+0143, the last of the remapped bytes
  EXPECT_EQ(byte_char(0xFF), "\xC3\xBF");
}

// The six descriptions fail for an unknown type, a two-character replacement, an unknown prepend
// scheme, an unbalanced regex, an unknown behaviour and a non-array list. ASSERT stops at the
// first that builds, and the failure must be of the model kind.
TEST(TokenizerPreTokenizerTest, MalformedDescriptionsAreModelErrors) {
  const char* bad[] = {
      R"({"type":"Chop"})",
      R"({"type":"Metaspace","replacement":"ab"})",
      R"({"type":"Metaspace","prepend_scheme":"sometimes"})",
      R"({"type":"Split","pattern":{"Regex":"["},"behavior":"Isolated"})",
      R"({"type":"Split","pattern":{"String":"a"},"behavior":"Sideways"})",
      R"({"type":"Sequence","pretokenizers":{}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Result<json::Value> v = json::parse(text);
    ASSERT_TRUE(v.ok());
    Result<std::unique_ptr<const PreTokenizer>> p = make_pre_tokenizer(*v);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), VantError::Kind::kModel);
  }
}

}  // namespace
}  // namespace kelavant::tokenizer
