/*
 * Table tests that pin the exact outputs of the shared text helpers, down to order and duplicates.
 * Each row carries a name given to SCOPED_TRACE, so a failing row is reported by name while the
 * loop goes on checking the rest. The last test feeds a scramble of every byte value and checks
 * that no empty word or sentence comes out.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kelavant::text {
namespace {

using Words = std::vector<std::string>;

// One row of the word tables: a label for failure reports, the input, and the expected words in
// order.
struct WordsCase {
  std::string name;
  std::string text;
  Words want;
};

// Rows trace the cutting rules: in "2²" the superscript two is not an ASCII digit, so it stays
// joined to letters in "ab²cd" but is cut from the ASCII "2"; e followed by U+0301 splits because
// the combining mark is not alphanumeric; CJK pairing stops at any non-CJK-like character, so "東
// 京" gives two lone words.
TEST(SplitWords, Table) {
  const WordsCase cases[] = {
      {"camel case and digits", "parseJSONValue2x", {"parse", "json", "value", "2", "x"}},
      {"underscore", "user_id", {"user", "id"}},
      {"kana and ideographs pair up", "東京タワー", {"東京", "京タ", "タワ", "ワー"}},
      {"lone ideograph", "東", {"東"}},
      {"empty", "", {}},
      {"punctuation only", "!?., -- ()", {}},
      {"upper run before a hump", "XMLParser", {"xml", "parser"}},
      {"letters then digit", "abc9", {"abc", "9"}},
      {"digit then letters", "9abc", {"9", "abc"}},
      {"version tag", "v2beta", {"v", "2", "beta"}},
      {"cjk between latin", "abc東京def", {"abc", "東京", "def"}},
      {"full lower-casing", "ÉCOLE", {"école"}},
      {"final sigma", "ΟΔΟΣ ΣΑ", {"οδος", "σα"}},
      {"upper run at the end", "getHTTP", {"get", "http"}},
      {"upper run then hump", "HTTPServer", {"http", "server"}},
      {"single humps", "aB", {"a", "b"}},
      {"superscript digit joins letters", "x² ab²cd", {"x²", "ab²cd"}},
      {"superscript beside an ascii digit", "2²", {"2", "²"}},
      {"letter number", "ⅫⅢ", {"ⅻⅲ"}},
      {"hangul is not cjk-like", "한국어 text", {"한국어", "text"}},
      {"thai pairs", "ไทย", {"ไท", "ทย"}},
      {"cjk run cut by punctuation", "東京、大阪", {"東京", "大阪"}},
      {"cjk run cut by a space", "東 京", {"東", "京"}},
      {"duplicates kept", "go go", {"go", "go"}},
      {"invalid bytes separate words",
       "ab\xff"
       "cd\xc3",
       {"ab", "cd"}},
      {"emoji separates words",
       "a\xF0\x9F\x98\x80"
       "b",
       {"a", "b"}},
      {"nbsp and ideographic space", "a\u00A0b\u3000c", {"a", "b", "c"}},
      {"rtl letters", "שלום עולם", {"שלום", "עולם"}},
      {"combining mark cuts", "e\u0301t", {"e", "t"}},
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_words(c.text), c.want);
  }
}

// Terms filter after splitting: "getTheValue" splits into get, the, value and only "the" is
// dropped; "it's Bob's" gives it, s, bob, s, where "it" and "s" are stop words; a lone "x", "é" or
// "²" is dropped, while "7" and "東" pass as an ASCII digit and a CJK-like character.
TEST(Terms, Table) {
  const WordsCase cases[] = {
      {"stop words dropped", "The cat and a dog", {"cat", "dog"}},
      {"one-char rule", "x 7 東", {"7", "東"}},
      {"one-char non-ascii letter dropped", "é ok", {"ok"}},
      {"empty", "", {}},
      {"punctuation only", "...", {}},
      {"camel parts are tested one by one", "getTheValue", {"get", "value"}},
      {"duplicates kept", "Cat cat", {"cat", "cat"}},
      {"stop word s from a contraction", "it's Bob's", {"bob"}},
      {"superscript digit alone dropped", "² 22", {"22"}},
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terms(c.text), c.want);
  }
}

// Pins the list text, its order and its size, so any edit to the stop words fails here.
TEST(Stopwords, TableIsTheHundredDistinctWords) {
  std::string joined;
  for (std::string_view w : STOPWORDS)
    joined += std::string(joined.empty() ? "" : ", ") + std::string(w);
  EXPECT_EQ(joined,
            "a, an, and, are, as, at, be, been, but, by, can, could, did, do, does, for, from, "
            "had, has, have, he, her, his, how, i, if, in, into, is, it, its, me, my, no, not, "
            "of, on, or, our, she, so, such, than, that, the, their, them, then, there, these, "
            "they, this, those, to, too, us, was, we, were, what, when, where, which, while, "
            "who, whom, why, will, with, would, you, your, all, any, each, also, just, only, "
            "own, same, very, s, t, about, after, before, over, under, up, down, out, off, "
            "again, more, most, other, some, should, must, may");
  std::set<std::string_view> distinct(STOPWORDS.begin(), STOPWORDS.end());
  EXPECT_EQ(distinct.size(), 100u);
  EXPECT_EQ(distinct.count(""), 0u);
  EXPECT_EQ(STOPWORDS.front(), "a");
  EXPECT_EQ(STOPWORDS[80], "very");
  EXPECT_EQ(STOPWORDS.back(), "may");
  for (std::string_view w : STOPWORDS) EXPECT_TRUE(is_stopword(w)) << w;
  for (std::string_view w : {"The", "mayo", "", "am", "should've"}) {
    EXPECT_FALSE(is_stopword(w)) << w;
  }
}

// Expected stems are exact, partial strips such as "running" -> "runn" and "nation" -> "nate"
// included, so any change to a rule shows up as a failing row.
TEST(Stem, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Organization", "organiz"},
      {"relational", "relat"},
      {"creations", "creat"},
      {"nation", "nate"},
      {"agreement", "agre"},
      {"statement", "stat"},
      {"studies", "study"},
      {"classes", "class"},
      {"boxes", "box"},
      {"houses", "hous"},
      {"cases", "cas"},
      {"makes", "make"},
      {"argues", "argu"},
      {"running", "runn"},
      {"jumped", "jump"},
      {"create", "creat"},
      {"cried", "cried"},
      {"cats", "cats"},
      {"ties", "ties"},
      {"uses", "uses"},
      {"glass", "glass"},
      {"Species", "species"},
      {"bus", "bus"},
      // Exceptions and short or non-ASCII words skip the final-'e' step too.
      {"Lens", "lens"},
      {"perhaps", "perhaps"},
      {"series", "series"},
      {"always", "always"},
      {"news", "news"},
      {"thus", "thus"},
      {"Ate", "ate"},
      {"Cafés", "cafés"},
      {"agréée", "agréée"},
      // Too-short stems fall through to later rules.
      {"payments", "payment"},
      {"ments", "ment"},
      {"axes", "axes"},
      {"genius", "genius"},
      {"analysis", "analysis"},
      {"cares", "care"},
      {"wishes", "wish"},
      {"buzzes", "buzz"},
      {"dresses", "dress"},
      {"realizations", "realizat"},
      {"", ""},
  };
  for (const auto& [word, want] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(stem(word), want);
  }
}

// The word is wrapped in '#', so "aaaa" gives the windows #aa, aaa, aaa, aa#; the repeated aaa
// appears once, and '#' (0x23) sorts before 'a', putting "aa#" before "aaa".
TEST(Trigrams, Table) {
  const WordsCase cases[] = {
      {"empty word", "", {"##"}},
      {"one letter", "a", {"#a#"}},
      {"two letters", "ab", {"#ab", "ab#"}},
      {"repeated window once", "aaaa", {"#aa", "aa#", "aaa"}},
      {"case kept", "Ab", {"#Ab", "Ab#"}},
      {"windows count characters", "東京", {"#東京", "東京#"}},
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trigrams(c.text), c.want);
  }
}

// A cut needs white space after the terminator: in "e.g. this" only the second '.' cuts, and in
// "one\r\ntwo\r\n" the first line feed is followed by 't', so the only cut is at the end and the
// inner carriage return stays inside.
TEST(Sentences, Table) {
  const WordsCase cases[] = {
      {"cut after space only", "Hello world. This is it!Next", {"Hello world.", "This is it!Next"}},
      {"no alphanumeric", "...", {}},
      {"ideographic full stop", "東京。大阪", {"東京。", "大阪"}},
      {"line feed before a letter", "a\nb", {"a\nb"}},
      {"line feed before space", "a\n b", {"a", "b"}},
      {"decimal number", "Pi is 3.14 today", {"Pi is 3.14 today"}},
      {"abbreviation", "e.g. this", {"e.g.", "this"}},
      {"abbreviation at the end", "see e.g", {"see e.g"}},
      {"empty", "", {}},
      {"trimmed", "  Hi!  ", {"Hi!"}},
      {"run of terminators", "Really?! Yes", {"Really?!", "Yes"}},
      {"fullwidth marks cut unconditionally", "ＡＢ！ＣＤ？ｅ", {"ＡＢ！", "ＣＤ？", "ｅ"}},
      {"blank lines", "one\n\n\ntwo\n", {"one", "two"}},
      {"line feed after a carriage return", "one\r\ntwo\r\n", {"one\r\ntwo"}},
      {"unicode white space after a stop", "a.\u3000b", {"a.", "b"}},
      {"nbsp after a stop", "a.\u00A0b", {"a.", "b"}},
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sentences(c.text), c.want);
  }
}

TEST(Fnv1a64, KnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  // The low 32 bits follow from 32-bit arithmetic on the low half of the state.
  for (std::string_view s : {"", "a", "Hello world.", "abc", "東京"}) {
    // The low 32 bits of the offset basis and prime are 0x84222325 and 0x1b3, and the low half of
    // a 64-bit product depends only on the low halves of its factors, so this 32-bit loop must
    // match.
    std::uint32_t h = 0x84222325u;
    for (char ch : s) {
      h ^= static_cast<unsigned char>(ch);
      h *= 0x1b3u;
    }
    EXPECT_EQ(static_cast<std::uint32_t>(fnv1a64(s)), h) << s;
  }
}

TEST(TextHelpers, NeverEmptyWordsOnArbitraryBytes) {
  std::string bytes;
  // 37 is odd, so each run of 256 steps visits every byte value once; the 4096 bytes hold each
  // value 16 times, mixing ASCII with stray and truncated UTF-8 sequences.
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) % 256));
  for (const std::string& w : split_words(bytes)) EXPECT_FALSE(w.empty());
  for (const std::string& s : sentences(bytes)) EXPECT_FALSE(s.empty());
}

}  // namespace
}  // namespace kelavant::text
