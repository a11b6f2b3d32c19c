/*
 * Exercises the Tokenizer end to end through JSON configurations. bert_json builds a small
 * BERT-like setup: WordPiece over single letters and their "##" forms, a lowercasing normalizer
 * and a [CLS]/[SEP] template. load turns that JSON into a Tokenizer. The tests check the Encoding
 * fields for texts and pairs, id lookups, truncation and padding set by call or read from the
 * file, and loading failures returned as error values. They also check invalid UTF-8, random
 * bytes, and that one const Tokenizer gives the same ids on several threads.
 */
#include "core/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kelavant::tokenizer {
namespace {

using Ids = std::vector<std::uint32_t>;

// A small BERT-like tokenizer: ids 0..4 are [PAD] [UNK] [CLS] [SEP] [MASK],
// then one id per letter a..z, then "##" + letter.
std::string bert_json(const std::string& extra_added = "", const std::string& truncation = "null",
                      const std::string& padding = "null") {
  // Ids are fixed by position: letter c gets 5 + (c - 'a') and "##c" gets 31 + (c - 'a'), so 'a'
  // is 5, 'z' is 30, "##a" is 31 and "##z" is 56. For example 'h' is 12 and "##e" is 35, as the
  // expectations below rely on.
  std::string vocab = R"("[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4)";
  for (char c = 'a'; c <= 'z'; ++c) {
    vocab += ",\"" + std::string(1, c) + "\":" + std::to_string(5 + (c - 'a'));
    vocab += ",\"##" + std::string(1, c) + "\":" + std::to_string(31 + (c - 'a'));
  }
  // The truncation and padding arguments are pasted in as raw JSON, so the default "null" means no
  // setting. extra_added must begin with a comma because it follows the [MASK] entry inside the
  // added_tokens array.
  return R"({"version":"1.0","truncation":)" + truncation + R"(,"padding":)" + padding +
         R"(,"added_tokens":[
    {"id":0,"content":"[PAD]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":1,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":4,"content":"[MASK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true})" +
         extra_added + R"(],
  "normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true},
  "pre_tokenizer":{"type":"BertPreTokenizer"},
  "post_processor":{"type":"TemplateProcessing",
    "single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],
    "pair":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}},
            {"Sequence":{"id":"B","type_id":1}},{"SpecialToken":{"id":"[SEP]","type_id":1}}],
    "special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},"[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}},
  "decoder":null,
  "model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":100,
           "vocab":{)" +
         vocab + "}}}";
}

// EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros only work in functions
// returning void; the error text is streamed into the failure message.
Tokenizer load(const std::string& json) {
  Result<Tokenizer> t = Tokenizer::from_json(json);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().text());
  return std::move(t).value();
}

TEST(TokenizerTest, EncodesWithAndWithoutSpecialTokens) {
  const Tokenizer t = load(bert_json());
  // Normalization turns "Hé" into h (12) followed by ##e (35), so the accent is gone as well as
  // the capital, while "[MASK]" matches the special added token whole and becomes 4.
  Result<Encoding> e = t.encode("Hé [MASK] ab!", true);
  ASSERT_TRUE(e.ok());
  // [CLS] h ##e [MASK] a ##b [UNK]("!" is not in the vocabulary) [SEP]
  EXPECT_EQ(e->ids, (Ids{2, 12, 35, 4, 5, 32, 1, 3}));
  EXPECT_EQ(e->type_ids, Ids(8, 0));
  EXPECT_EQ(e->attention_mask, Ids(8, 1));
  EXPECT_EQ(e->special_tokens_mask, (Ids{1, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(e->tokens.front(), "[CLS]");
  Result<Encoding> bare = t.encode("Hé [MASK] ab!", false);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->ids, (Ids{12, 35, 4, 5, 32, 1}));
  // The pair template gives [CLS] A [SEP] B [SEP]: 2, a=5, 3, b=6, c=7, 3, with type id 1 from B
  // onward, including its closing [SEP].
  Result<Encoding> pair = t.encode_pair("a", "b c", true);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->ids, (Ids{2, 5, 3, 6, 7, 3}));
  EXPECT_EQ(pair->type_ids, (Ids{0, 0, 0, 1, 1, 1}));
  // An empty text still receives the two special tokens.
  Result<Encoding> empty = t.encode("", true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ids, (Ids{2, 3}));
}

TEST(TokenizerTest, TokenToIdLooksAtAddedTokensFirst) {
  // "normalized":true makes the token match after lowercasing, which is why "ZZ Top" encodes to it
  // at the end.
  const Tokenizer t = load(bert_json(
      R"(,{"id":99,"content":"zz top","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false})"));
  EXPECT_EQ(t.token_to_id("[MASK]"), 4u);
  EXPECT_EQ(t.token_to_id("##q"), 47u);
  // Ids of added tokens not in the vocabulary follow it (the file's id is
  // not used, as in the reference).
  EXPECT_EQ(t.token_to_id("zz top"), 57u);
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
  EXPECT_EQ(t.id_to_token(57), "zz top");
  EXPECT_EQ(t.id_to_token(31), "##a");
  EXPECT_EQ(t.id_to_token(58), std::nullopt);
  // Without added tokens the size is the 57 vocabulary entries (0..56); with them it is 58. A
  // single sequence adds [CLS] and [SEP], which is 2 tokens, and a pair adds one more [SEP], which
  // is 3.
  EXPECT_EQ(t.vocab_size(false), 57u);
  EXPECT_EQ(t.vocab_size(true), 58u);
  EXPECT_EQ(t.num_special_tokens_to_add(false), 2u);
  EXPECT_EQ(t.num_special_tokens_to_add(true), 3u);
  Result<Encoding> e = t.encode("ZZ Top", false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, Ids{57});
}

// Builds n words "a ", each encoding to id 5, so counting 5s in an encoding counts the kept tokens
// of that text.
std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "a ";
  return s;
}

TEST(TokenizerTest, TruncationOfPairs) {
  Tokenizer t = load(bert_json());
  // Worked numbers: with three special tokens, {10, 2, 8} leaves 5 content slots, so the 2 "b"s
  // stay and the "a"s keep 3. {10, 10, 10} leaves 7, split 3 and 4. kOnlyFirst {3, 5, 7} would
  // have to remove more than the whole first text, so encoding fails.
  struct Case {
    std::size_t n1, n2, max_length;
    TruncationStrategy strategy;
    std::size_t k1, k2;  // tokens kept of each sequence; k1 = -1: an error
  } cases[] = {
      // max_length counts the three special tokens of a pair.
      // The reference's longest-first rule: the shorter sequence keeps what
      // it can beside the longer one; when both are long, halves.
      {4, 2, 6, TruncationStrategy::kLongestFirst, 2, 1},
      {10, 2, 8, TruncationStrategy::kLongestFirst, 3, 2},
      {2, 10, 8, TruncationStrategy::kLongestFirst, 2, 3},
      {10, 10, 9, TruncationStrategy::kLongestFirst, 3, 3},
      {10, 10, 10, TruncationStrategy::kLongestFirst, 3, 4},
      {5, 3, 7, TruncationStrategy::kOnlyFirst, 1, 3},
      {3, 5, 7, TruncationStrategy::kOnlyFirst, std::size_t(-1), 0},
      {3, 5, 7, TruncationStrategy::kOnlySecond, 3, 1},
      // The special tokens alone exceed the length: both sequences are cut
      // to nothing (the reference leaves them whole).
      {4, 4, 2, TruncationStrategy::kLongestFirst, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n1) + "+" + std::to_string(c.n2) + " into " +
                 std::to_string(c.max_length));
    // Each case replaces the previous truncation setting on the same tokenizer.
    ASSERT_TRUE(t.set_truncation({c.max_length, 0, c.strategy, Direction::kRight}).ok());
    // A second sequence of "b"s so that the two can be told apart.
    std::string second;
    for (std::size_t i = 0; i < c.n2; ++i) second += "b ";
    Result<Encoding> e = t.encode_pair(letters(c.n1), second, true);
    if (c.k1 == std::size_t(-1)) {
      EXPECT_FALSE(e.ok());
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().text();
    // Ids 5 and 6 are "a" and "b", distinct from the special ids 2 and 3, so each count is the
    // kept length of one sequence.
    EXPECT_EQ(std::count(e->ids.begin(), e->ids.end(), 5u), static_cast<long>(c.k1));
    EXPECT_EQ(std::count(e->ids.begin(), e->ids.end(), 6u), static_cast<long>(c.k2));
  }
}

TEST(TokenizerTest, TruncationOfSingleSequences) {
  Tokenizer t = load(bert_json());
  // max_length 5 leaves 3 slots after [CLS] and [SEP]; without special tokens the five letters fit
  // exactly, so nothing is cut.
  ASSERT_TRUE(t.set_truncation({5, 0, TruncationStrategy::kLongestFirst, Direction::kLeft}).ok());
  Result<Encoding> e = t.encode("a b c d e", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{2, 7, 8, 9, 3}));  // the last three letters kept
  e = t.encode("a b c d e", false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{5, 6, 7, 8, 9}));
  ASSERT_TRUE(t.set_truncation({5, 0, TruncationStrategy::kOnlySecond, Direction::kRight}).ok());
  EXPECT_FALSE(t.encode("a b c d e", true).ok());  // no second sequence to cut
  // "a b" with special tokens is 4 tokens, under 5, so nothing needs cutting and kOnlySecond
  // raises no error.
  EXPECT_TRUE(t.encode("a b", true).ok());
  // A stride needs room for a window.
  EXPECT_EQ(
      t.set_truncation({4, 2, TruncationStrategy::kLongestFirst, Direction::kRight}).error().kind(),
      VantError::Kind::kInvalidInput);
  EXPECT_EQ(t.truncation()->strategy, TruncationStrategy::kOnlySecond);  // unchanged
  t.no_truncation();
  e = t.encode(letters(600), true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), 602u);
}

TEST(TokenizerTest, PaddingSingleAndBatch) {
  Tokenizer t = load(bert_json());
  // Fixed padding to 6 on the left: "a b" encodes to 4 tokens, so two pads go in front with type
  // id 1, attention 0 and special-token mask 1.
  Padding p;
  p.fixed_length = 6;
  p.pad_id = 0;
  p.pad_type_id = 1;
  p.direction = Direction::kLeft;
  t.set_padding(p);
  Result<Encoding> e = t.encode("a b", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{0, 0, 2, 5, 6, 3}));
  EXPECT_EQ(e->type_ids, (Ids{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(e->attention_mask, (Ids{0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(e->special_tokens_mask, (Ids{1, 1, 1, 0, 0, 1}));
  EXPECT_EQ(e->tokens.front(), "[PAD]");

  // Padding to the longest in the batch, rounded up to a multiple of 4: "a b c d" gives 6 tokens,
  // rounded to 8, and every encoding is padded to that. The empty text gets [CLS] [SEP] and six
  // pad ids on the right.
  Padding longest;
  longest.pad_to_multiple_of = 4;
  t.set_padding(longest);
  const std::vector<std::string> batch = {"a", "a b c d", ""};
  Result<std::vector<Encoding>> b = t.encode_batch(batch, true);
  ASSERT_TRUE(b.ok());
  for (const Encoding& x : *b) EXPECT_EQ(x.size(), 8u);
  EXPECT_EQ((*b)[2].ids, (Ids{2, 3, 0, 0, 0, 0, 0, 0}));
  // A single encoding pads to its own length, rounded up.
  e = t.encode("a b c", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), 8u);
}

TEST(TokenizerTest, SettingsFromTheFileAndPerCopy) {
  // The file's truncation (4) and fixed padding (6) apply without any call: "a b c d" is cut to
  // [CLS] a b [SEP] and padded with two 0s.
  const Tokenizer t = load(bert_json(
      "", R"({"max_length":4,"strategy":"LongestFirst","stride":0})",
      R"({"strategy":{"Fixed":6},"direction":"Right","pad_to_multiple_of":null,"pad_id":0,"pad_type_id":0,"pad_token":"[PAD]"})"));
  ASSERT_TRUE(t.truncation().has_value());
  EXPECT_EQ(t.truncation()->direction, Direction::kRight);  // absent: right
  Result<Encoding> e = t.encode("a b c d", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{2, 5, 6, 3, 0, 0}));
  // The copy's settings change without touching the original's, while both share one pipeline
  // object, checked by address at the end.
  Tokenizer copy = t;
  copy.no_padding();
  copy.no_truncation();
  e = copy.encode("a b c d", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), 6u);
  EXPECT_EQ(t.encode("a", true)->size(), 6u);  // the original keeps its settings
  EXPECT_EQ(&copy.pipeline(), &t.pipeline());
}

TEST(TokenizerTest, LoadingErrorsAreValues) {
  const std::filesystem::path missing =
      std::filesystem::temp_directory_path() / "kelavant-no-such-tokenizer.json";
  // A file that does not exist gives an I/O error value.
  Result<Tokenizer> r = Tokenizer::from_file(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VantError::Kind::kIo);

  // Each bad configuration must fail with the given kind, and its message must contain `mentions`,
  // usually the unknown type or field named in the input.
  struct Case {
    std::string json;
    VantError::Kind kind;
    const char* mentions;
  } cases[] = {
      {"{\"model\": ", VantError::Kind::kJson, ""},
      {"[]", VantError::Kind::kModel, "object"},
      {R"({"model":null})", VantError::Kind::kModel, "model"},
      {R"({"model":{"type":"Magic"}})", VantError::Kind::kModel, "Magic"},
      {R"({"model":{"type":"WordLevel","vocab":{}},"normalizer":{"type":"Shout"}})",
       VantError::Kind::kModel, "Shout"},
      {R"({"model":{"type":"WordLevel","vocab":{}},"pre_tokenizer":{"type":"Chop"}})",
       VantError::Kind::kModel, "Chop"},
      {R"({"model":{"type":"WordLevel","vocab":{}},"post_processor":{"type":"Wrap"}})",
       VantError::Kind::kModel, "Wrap"},
      {R"({"model":{"type":"WordLevel","vocab":{}},"truncation":{"strategy":"Sometimes"}})",
       VantError::Kind::kModel, "Sometimes"},
      {R"({"model":{"type":"WordLevel","vocab":{}},"padding":{"strategy":"Wide"}})",
       VantError::Kind::kModel, "Wide"},
      {R"({"model":{"type":"WordLevel","vocab":{}},"added_tokens":[{"id":0}]})",
       VantError::Kind::kModel, "content"},
      {R"({"model":{"type":"WordLevel","vocab":{}},"post_processor":{"type":"TemplateProcessing",
          "single":[{"SpecialToken":{"id":"[X]","type_id":0}}],"pair":[],"special_tokens":{}}})",
       VantError::Kind::kModel, "[X]"},
      {R"({"model":{"type":"WordLevel","vocab":{}},"post_processor":{"type":"TemplateProcessing",
          "single":[],"pair":[],"special_tokens":{"[CLS]":{"id":"[CLS]","ids":[1,2],
          "tokens":["[CLS]"]}}}})",
       VantError::Kind::kModel, "special token `[CLS]` must have as many ids as tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Tokenizer> t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind(), c.kind);
    // An empty `mentions` matches any message, since find("") returns 0.
    EXPECT_NE(t.error().message().find(c.mentions), std::string::npos) << t.error().message();
  }
}

TEST(TokenizerTest, InvalidUtf8IsReadAsReplacementCharacters) {
  const Tokenizer t = load(bert_json());
  // The literal is split after "\xFF" because a hex escape would otherwise absorb the following
  // 'b', which is a hex digit.
  Result<Encoding> bad = t.encode(
      "a\xFF"
      "b",
      false);
  // EF BF BD is U+FFFD in UTF-8, so the invalid byte above must encode exactly like a real
  // replacement character.
  Result<Encoding> replaced = t.encode(
      "a\xEF\xBF\xBD"
      "b",
      false);
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(bad->ids, replaced->ids);
}

// Byte-level BPE, a regex split and a Unigram with byte fallback, fed with
// random bytes: every call returns, with an encoding or an error value.
TEST(TokenizerTest, RandomBytesNeverCrash) {
  // Byte-level BPE with an NFKC, lowercase and space-collapsing normalizer, a regex split before
  // byte-level mapping, and an added token with single_word, lstrip and rstrip set, so that many
  // matching paths are reached.
  const std::string byte_level = R"({"model":{"type":"BPE","vocab":{"a":0,"Ġ":1,"Ġa":2},
      "merges":[["Ġ","a"]]},
    "normalizer":{"type":"Sequence","normalizers":[{"type":"NFKC"},{"type":"Lowercase"},
      {"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "}]},
    "pre_tokenizer":{"type":"Sequence","pretokenizers":[
      {"type":"Split","pattern":{"Regex":"\\p{L}+|\\s+(?!\\S)|."},"behavior":"Isolated","invert":false},
      {"type":"ByteLevel","add_prefix_space":true,"use_regex":true}]},
    "post_processor":{"type":"RobertaProcessing","sep":["a",0],"cls":["a",0]},
    "added_tokens":[{"id":9,"content":"<m>","single_word":true,"lstrip":true,"rstrip":true,"normalized":true,"special":false}]})";
  // Unigram with byte_fallback, so text outside the tiny vocabulary goes through the fallback
  // path.
  const std::string unigram = R"({"model":{"type":"Unigram","unk_id":0,"byte_fallback":true,
      "vocab":[["<unk>",0.0],["▁",-1.0],["a",-2.0],["<0x41>",-3.0]]},
    "normalizer":{"type":"BertNormalizer"},
    "pre_tokenizer":{"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":true}})";
  // A fixed seed makes the 1500 random inputs (3 configurations × 500) the same on every run.
  std::mt19937 rng(7);
  for (const std::string& json : {byte_level, unigram, bert_json()}) {
    const Tokenizer t = load(json);
    for (int round = 0; round < 500; ++round) {
      // Lengths run from 0 to 39 and each byte from 0 to 255, so invalid UTF-8, NULs and control
      // bytes all occur.
      std::string text(rng() % 40, '\0');
      for (char& c : text) c = static_cast<char>(rng() % 256);
      // The second text is the back half of the first, so pairs with an empty second text occur
      // too.
      Result<Encoding> e = t.encode_pair(text, text.substr(text.size() / 2), true);
      // Errors are allowed; a success must keep the per-token arrays the same length.
      if (e.ok()) {
        EXPECT_EQ(e->ids.size(), e->type_ids.size());
        EXPECT_EQ(e->ids.size(), e->tokens.size());
      }
    }
  }
}

TEST(TokenizerTest, ConcurrentEncodingsAgree) {
  const Tokenizer t = load(bert_json());
  const std::vector<std::string> texts = {"Hello [MASK] world", "a b c", "東京 café", ""};
  std::vector<Ids> expected;
  // Expected ids are computed on one thread before any worker starts.
  for (const std::string& s : texts) expected.push_back(t.encode(s, true)->ids);
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          if (t.encode(texts[i], true)->ids != expected[i]) ++mismatches[k];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kelavant::tokenizer
