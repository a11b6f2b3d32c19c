/*
 * Checks the tokenizer-layer Regex against expected lists of matched substrings. It covers
 * Oniguruma syntax as PCRE2 receives it after translation, literal patterns, the empty-match and
 * empty-text iteration rules, a long backtracking match, and the error kind a bad pattern gives.
 */
#include "core/tokenizer/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelavant::tokenizer {
namespace {

// Turns each match span into its substring, so cases compare plain strings; a failing find_all is
// recorded as a test failure rather than aborting the test.
std::vector<std::string> matches(const Regex& r, const std::string& text) {
  std::vector<Match> found;
  EXPECT_TRUE(r.find_all(text, found).ok());
  std::vector<std::string> out;
  for (const Match& m : found) out.push_back(text.substr(m.start, m.end - m.start));
  return out;
}

using Texts = std::vector<std::string>;

TEST(TokenizerRegexTest, OnigurumaPatternsMeanWhatTheReferenceMeans) {
  struct Case {
    const char* pattern;
    const char* text;
    Texts found;
  } cases[] = {
      {"\\p{L}+", "ab1\xF0\x90\xB5\x90x", {"ab", "\xF0\x90\xB5\x90x"}},  // Unicode 16 letter
      {"[^\\s\\p{L}\\p{N}]+", "a!? b", {"!?"}},
      {"\\h+", "zz0aF9g", {"0aF9"}},  // \h is a hex digit
      {"\\v",
       "a\x0B"
       "b\n",
       {"\x0B"}},
      {"\\u00e9", "caf\xC3\xA9", {"\xC3\xA9"}},
      {"^a|b$", "ab\nab", {"a", "b", "a", "b"}},  // ^ and $ at line breaks
      {"(?i:'s|'t)", "IT'S it't", {"'S", "'t"}},
      {"a*", "baacab", {"", "aa", "a", ""}},
      {"", "ab", {"", "", ""}},
      {"[]a]", "]a", {"]", "a"}},
      {"\\P{L}", "a1", {"1"}},
      {"[\\P{L}]", "a1", {"1"}},
      {"\\p{^N}", "a1", {"a"}},
  };
  // The "a*" case on "baacab" shows the empty-match rule: it yields "" at 0, "aa" at 1..3, no
  // empty match at 3 where "aa" ended, "a" at 4..5, nothing at 5, then "" at the end, 6.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    Result<Regex> r = Regex::compile(c.pattern);
    // On a compile failure, the translated pattern is printed so the PCRE2 form can be inspected.
    ASSERT_TRUE(r.ok()) << r.error().text() << " for " << Regex::translate(c.pattern);
    EXPECT_EQ(matches(*r, c.text), c.found);
  }
}

TEST(TokenizerRegexTest, LiteralsAndEmptyText) {
  EXPECT_EQ(matches(Regex::literal("ab"), "abcabab"), (Texts{"ab", "ab", "ab"}));
  // An empty literal matches at offsets 0, 1 and 2 of "ab", but an empty text yields no match at
  // all.
  EXPECT_EQ(matches(Regex::literal(""), "ab"), (Texts{"", "", ""}));
  EXPECT_EQ(matches(Regex::literal(""), ""), Texts{});
  Result<Regex> r = Regex::compile("a*");
  ASSERT_TRUE(r.ok());
  // Even a pattern that can match empty finds nothing in an empty text.
  EXPECT_EQ(matches(*r, ""), Texts{});
}

// Each repetition of a group with alternatives takes JIT stack: more than
// PCRE2's default for a long text.
TEST(TokenizerRegexTest, ALongBacktrackingMatchFits) {
  Result<Regex> r = Regex::compile("(a|b)*$");
  ASSERT_TRUE(r.ok());
  const std::string text(10000, 'a');
  // The whole text must come back as the one match.
  EXPECT_EQ(matches(*r, text), Texts{text});
}

TEST(TokenizerRegexTest, BadPatternIsAModelError) {
  Result<Regex> r = Regex::compile("(unclosed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VantError::Kind::kModel);
  // The error message must quote the offending pattern.
  EXPECT_NE(r.error().message().find("(unclosed"), std::string::npos);
}

}  // namespace
}  // namespace kelavant::tokenizer
