/*
 * Tests make_model and Model::tokenize against small tokenizer.json model objects of each type.
 * Each model is built from literal JSON, and every word is turned into a list of "text:id"
 * strings, or "error" when tokenize fails. The check() helper builds one model and compares each
 * case. The last test runs the malformed inputs through make_model directly and expects a kModel
 * error from each.
 */
#include "core/tokenizer/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"

namespace kelavant::tokenizer {
namespace {

// A parse or build failure is reported through EXPECT so the error text shows up, while the
// nullptr return lets check() stop at its ASSERT instead of dereferencing.
std::unique_ptr<const Model> make(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  Result<std::unique_ptr<const Model>> m = make_model(*v);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text());
  return m.ok() ? std::move(m).value() : nullptr;
}

// "text:id" for each token, or "error" when the model refuses.
std::vector<std::string> tokens(const Model& m, const std::string& word) {
  std::vector<Token> out;
  if (!m.tokenize(word, out).ok()) return {"error"};
  std::vector<std::string> r;
  for (const Token& t : out) r.push_back(t.value + ":" + std::to_string(t.id));
  return r;
}

using Tokens = std::vector<std::string>;

// One input word and the exact token list expected for it, in order.
struct Case {
  const char* word;
  Tokens tokens;
};

void check(const char* model_json, std::initializer_list<Case> cases) {
  auto m = make(model_json);
  ASSERT_NE(m, nullptr);
  for (const Case& c : cases) {
    // Each case is traced by its word, so a failure names the input that produced it.
    SCOPED_TRACE(c.word);
    EXPECT_EQ(tokens(*m, c.word), c.tokens);
  }
}

TEST(TokenizerModelTest, WordPieceGreedyLongestMatch) {
  // In "unab", the greedy longest prefix in the vocab is "un"; "##ab" is absent, so it takes "##a"
  // then "##b". "unaffable" has 9 characters, which is over the limit of 5.
  check(R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",
            "max_input_chars_per_word":5,
            "vocab":{"[UNK]":0,"un":1,"unaff":2,"##aff":3,"##able":4,"##a":5,"##b":6,"a":7}})",
        {{"unaffable", {"[UNK]:0"}},  // more than 5 characters
         {"unab", {"un:1", "##a:5", "##b:6"}},
         {"unaff", {"unaff:2"}},
         {"unx", {"[UNK]:0"}},  // one unknown piece makes the whole word unknown
         {"a", {"a:7"}}});
  // The unknown token is configured but missing from the vocab, so a word that needs it must fail.
  check(R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",
            "max_input_chars_per_word":100,"vocab":{"a":0}})",
        {{"a", {"a:0"}}, {"b", {"error"}}});
}

TEST(TokenizerModelTest, BpeMergesByRankLeftmostFirst) {
  // Merge ranks follow list order: a+a is 0, a+b is 1, b+a is 2, aa+a is 3 and a+ab is 4.
  const char* bpe = R"({"type":"BPE","dropout":null,"unk_token":null,
      "continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,
      "byte_fallback":false,"ignore_merges":false,
      "vocab":{"a":0,"b":1,"aa":2,"ab":3,"ba":4,"aaa":5,"aab":6},
      "merges":[["a","a"],["a","b"],["b","a"],["aa","a"],["a","ab"]]})";
  // Trace for "aaaa": the leftmost a+a (rank 0) gives aa a a. The pairs are now aa+a (3) and a+a
  // (0), so a+a merges to aa aa. For "bab", a+b (1) beats b+a (2), giving b ab.
  check(bpe, {{"aaa", {"aaa:5"}},
              {"aaaa", {"aa:2", "aa:2"}},
              {"aab", {"aa:2", "b:1"}},
              {"bab", {"b:1", "ab:3"}},
              {"xa", {"a:0"}}});  // unknown characters vanish without an unknown token
}

TEST(TokenizerModelTest, BpeUnknownsFallbackAndAffixes) {
  check(R"({"type":"BPE","unk_token":"[UNK]","fuse_unk":true,"byte_fallback":true,
            "vocab":{"a":0,"[UNK]":1,"<0x62>":2,"<0xC3>":3,"aa":4},"merges":["a a"]})",
        {{"aaxya", {"aa:4", "[UNK]:1", "a:0"}},
         // The pending unknown token follows the byte tokens, as in the reference.
         {"axb", {"a:0", "<0x62>:2", "[UNK]:1"}}});
  // A named unknown token that is absent from the vocab makes the word fail instead of dropping
  // characters.
  check(R"({"type":"BPE","unk_token":"<unk>","vocab":{"a":0},"merges":[]})", {{"ab", {"error"}}});
  // The suffix goes on the word's last piece and the prefix on every piece but the first, so "ab"
  // starts as a + ##b</w> and merges to ab</w>.
  check(R"({"type":"BPE","continuing_subword_prefix":"##","end_of_word_suffix":"</w>",
            "vocab":{"a":0,"##b</w>":1,"ab</w>":2,"b</w>":3},"merges":[["a","##b</w>"]]})",
        {{"ab", {"ab</w>:2"}}, {"b", {"b</w>:3"}}});
  // ignore_merges returns a word found whole in the vocab as is. "ababab" is not in the vocab, so
  // it falls back to merging.
  check(R"({"type":"BPE","ignore_merges":true,"vocab":{"a":0,"b":1,"ab":2,"abab":3},
            "merges":[["a","b"]]})",
        {{"abab", {"abab:3"}}, {"ababab", {"ab:2", "ab:2", "ab:2"}}});
}

TEST(TokenizerModelTest, UnigramViterbiFusesUnknowns) {
  // Scores add along a path. "ab" alone scores -2.5, which beats a+b at -3.0. For "aba", ab+a
  // scores -3.5, which beats a+ba at -4.5.
  check(R"({"type":"Unigram","unk_id":0,"byte_fallback":false,
            "vocab":[["<unk>",0.0],["a",-1.0],["b",-2.0],["ab",-2.5],["ba",-3.0]]})",
        {{"ab", {"ab:3"}},
         {"aba", {"ab:3", "a:1"}},
         {"axxb", {"a:1", "xx:0", "b:2"}},  // unknown runs fuse, keeping their text
         {"<unk>z", {"<unk>z:0"}}});
  check(R"({"type":"Unigram","unk_id":0,"byte_fallback":true,
            "vocab":[["<unk>",0.0],["a",-1.0],["<0x78>",-2.0],["<0x79>",-2.0]]})",
        {{"axy", {"a:1", "<0x78>:2", "<0x79>:3"}}, {"axz", {"a:1", "xz:0"}}});
  // Without unk_id, an unmatched character cannot be covered and tokenize fails.
  check(R"({"type":"Unigram","unk_id":null,"vocab":[["a",-1.0]]})", {{"ab", {"error"}}});
}

TEST(TokenizerModelTest, WordLevelWholeWords) {
  check(R"({"type":"WordLevel","vocab":{"hello":0,"[UNK]":1},"unk_token":"[UNK]"})",
        {{"hello", {"hello:0"}}, {"hell", {"[UNK]:1"}}});
  check(R"({"type":"WordLevel","vocab":{"hello":0},"unk_token":"[UNK]"})", {{"x", {"error"}}});
}

TEST(TokenizerModelTest, TypeIsInferredForOlderFiles) {
  // No "type" field here: a vocab of [piece, score] pairs with unk_id must be read as Unigram.
  auto m = make(R"({"vocab":[["a",0.0]],"unk_id":0})");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(tokens(*m, "a"), (Tokens{"a:0"}));
}

TEST(TokenizerModelTest, MalformedModelsAreModelErrors) {
  const char* bad[] = {
      R"({"type":"Magic"})",
      R"({"type":"WordPiece","vocab":[]})",
      R"({"type":"WordLevel","vocab":{"a":-1}})",
      R"({"type":"BPE","vocab":{"a":0},"merges":[["a","zz"]]})",
      R"({"type":"BPE","vocab":{"a":0,"b":1},"merges":[["a","b"]]})",
      R"({"type":"BPE","vocab":{"a":0},"merges":["a b c"]})",
      R"({"type":"Unigram","vocab":[["a"]]})",
      R"({"type":"Unigram","unk_id":3,"vocab":[["a",0.0]]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Result<json::Value> v = json::parse(text);
    ASSERT_TRUE(v.ok());
    Result<std::unique_ptr<const Model>> m = make_model(*v);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), VantError::Kind::kModel);
  }
}

}  // namespace
}  // namespace kelavant::tokenizer
