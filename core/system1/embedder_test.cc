/*
 * Tests the sentence embedder from the outside: reading embedder_config.json, the length order of
 * texts, mean pooling under the attention mask, and Embedder::embed over a fake model. The fake
 * model computes its hidden states from the ids, token types and positions it is given, and it
 * logs every batch it receives, so tests can check batch sizes, padding and row order. Expected()
 * rebuilds each text's vector on its own, so the pooled results can be compared with it. Make()
 * joins a small word-level tokenizer, described in JSON, to the fake model through with_model().
 */
#include "core/system1/embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "core/json/record.h"

namespace kelavant {
namespace {

using Vectors = std::vector<std::vector<float>>;

// ---- configuration -------------------------------------------------------------

TEST(EmbedderCfgRead, RequiresMaxSeqLength) {
  struct Row {
    const char* json;
    const char* want;  // the max_seq_length, or a part of the error message
  } rows[] = {
      {"{\"max_seq_length\": 256}", "256"},
      {"{\"max_seq_length\": 0, \"do_lower_case\": false}", "0"},
      {"[128]", "128"},
      {"{}", "missing field `max_seq_length`"},
      {"{\"other\": 1}", "missing field `max_seq_length`"},
      {"{\"max_seq_length\": 256, \"max_seq_length\": 256}", "duplicate field `max_seq_length`"},
      {"{\"max_seq_length\": -1}", "invalid value"},
      {"{\"max_seq_length\": 1.5}", "invalid type"},
      {"{\"max_seq_length\": \"256\"}", "invalid type"},
      {"{\"max_seq_length\": null}", "invalid type"},
      {"[]", "invalid length 0"},
      {"[1, 2]", "invalid length 2"},
      {"256", "expected struct Cfg"},
      {"\"cfg\"", "expected struct Cfg"},
      {"{\"max_seq_length\": 3} {}", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    Result<EmbedderCfg> got = json::read_text<EmbedderCfg>(r.json);
    const std::string want = r.want;
    // A want made only of digits marks a row that must parse to that value. Any other want is a
    // piece of the error message that must appear. The trailing-content row has an empty want, so
    // it expects an error, and find("") matches any message.
    const bool want_ok = !want.empty() && want.find_first_not_of("0123456789") == std::string::npos;
    if (want_ok) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(std::to_string(got->max_seq_length), want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), VantError::Kind::kJson);
      EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
    }
  }
}

// ---- ordering and pooling ----------------------------------------------------------

TEST(LengthOrder, AscendingAndStable) {
  // Worked case {2, 2, 1, 2, 0}: position 4 (count 0) comes first, then 2 (count 1), then 0, 1 and
  // 3, whose equal count of 2 keeps their input order.
  struct Row {
    std::vector<std::size_t> counts;
    std::vector<std::size_t> want;
  } rows[] = {
      {{}, {}},
      {{5}, {0}},
      {{3, 1, 2}, {1, 2, 0}},
      {{2, 2, 1, 2, 0}, {4, 2, 0, 1, 3}},
      {{0, 0, 0}, {0, 1, 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.counts));
    EXPECT_EQ(embedder::length_order(r.counts), r.want);
  }
}

// A batch of `batch` x `length` with the given per-row token counts.
EncoderBatch MaskBatch(std::size_t length, const std::vector<std::size_t>& counts) {
  EncoderBatch b;
  b.batch = counts.size();
  b.length = length;
  b.input_ids.assign(b.batch * length, 0);
  b.token_type_ids.assign(b.batch * length, 0);
  b.attention_mask.assign(b.batch * length, 0);
  // Row k covers flat positions k*length up to k*length+length-1, so each count must not exceed
  // `length`. All ids and type ids stay 0, because only the mask matters to pool().
  for (std::size_t k = 0; k < counts.size(); ++k) {
    for (std::size_t j = 0; j < counts[k]; ++j) b.attention_mask[k * length + j] = 1;
  }
  return b;
}

HiddenStates States(std::vector<std::int64_t> dims, std::vector<float> data) {
  // The vector converts to the shared_ptr<const void> owner, and `data` points into its buffer, so
  // the pointer stays valid as long as any copy of the HiddenStates holds the owner.
  auto owner = std::make_shared<std::vector<float>>(std::move(data));
  HiddenStates s;
  s.dims = std::move(dims);
  s.element_count = owner->size();
  s.data = owner->data();
  s.owner = owner;
  return s;
}

TEST(Pool, MeanUnderTheMaskThenUnitLength) {
  // Two rows of length 3, hidden 2. Row 0 has two tokens, row 1 none; the
  // padded positions hold large values that must not count.
  const EncoderBatch batch = MaskBatch(3, {2, 0});
  const HiddenStates states = States({2, 3, 2}, {
                                                    3, 0,                          // row 0, token 0
                                                    1, 4,                          // row 0, token 1
                                                    100, 100,                      // row 0, padding
                                                    100, 100, 100, 100, 100, 100,  // row 1
                                                });
  // Row 1 has no masked token. Its sum is divided by max(0, 1e-9) and its zero norm is floored at
  // 1e-12, so it comes back as zeros rather than NaN.
  Result<Vectors> got = embedder::pool(states, batch);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  // Mean (2, 2) scaled to unit length.
  const float c = 1.0f / std::sqrt(2.0f);
  EXPECT_FLOAT_EQ((*got)[0][0], c);
  EXPECT_FLOAT_EQ((*got)[0][1], c);
  // No token: the zero vector.
  EXPECT_EQ((*got)[1], (std::vector<float>{0.0f, 0.0f}));
}

TEST(Pool, ZeroStatesStayZeroAndExtraOutputIsIgnored) {
  const EncoderBatch batch = MaskBatch(2, {2});
  // More elements than batch x length x hidden (an output with a longer
  // second dimension): rows are still read as length x hidden.
  const HiddenStates states = States({1, 3, 2}, {0, 0, 0, 0, 9, 9});
  // The batch gives length 2, so row 0 reads only the first 2 x 2 elements, which are all zero.
  // The trailing 9, 9 are never read, and the 1e-12 floor keeps the zero mean at zero.
  Result<Vectors> got = embedder::pool(states, batch);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)[0], (std::vector<float>{0.0f, 0.0f}));
}

TEST(Pool, UnusableOutputsAreErrors) {
  const EncoderBatch batch = MaskBatch(2, {2, 1});
  struct Row {
    const char* name;
    std::vector<std::int64_t> dims;
    std::vector<float> data;
    const char* needle;
  } rows[] = {
      {"two dimensions", {2, 4}, std::vector<float>(8, 1.0f), "has 2 dimensions"},
      {"one dimension", {8}, std::vector<float>(8, 1.0f), "has 1 dimensions"},
      {"too few elements", {2, 1, 4}, std::vector<float>(8, 1.0f), "fewer than 2 x 2 x 4"},
      {"negative hidden", {2, 2, -1}, {}, "negative"},
  };
  // Batch and length come from the EncoderBatch (2 and 2), and hidden comes from the third
  // dimension. So dims {2, 1, 4} need 2 x 2 x 4 = 16 elements and have 8, even though their own
  // second dimension is 1.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<Vectors> got = embedder::pool(States(r.dims, r.data), batch);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), VantError::Kind::kModel);
    EXPECT_NE(got.error().message().find(r.needle), std::string::npos) << got.error().message();
  }
  // Hidden size 0 pools to empty vectors.
  Result<Vectors> empty = embedder::pool(States({2, 2, 0}, {}), batch);
  // With 2 x 2 x 0 = 0 elements needed, empty data is enough, and each row pools to an empty
  // vector.
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(*empty, (Vectors{{}, {}}));
}

// ---- the embedder over a fake model -------------------------------------------------

// A word-level tokenizer: "[CLS]" 1, "[SEP]" 2, then the words w0..w9 as
// 3..12, with an optional post-processor adding [CLS] and [SEP].
std::string TokenizerJson(bool with_specials, bool with_unk = true) {
  // The ids are [UNK] 0, [CLS] 1 and [SEP] 2, and word wi is i + 3, so w0 is 3 and w9 is 12.
  std::string vocab = "\"[UNK]\": 0, \"[CLS]\": 1, \"[SEP]\": 2";
  for (int i = 0; i < 10; ++i)
    vocab += ", \"w" + std::to_string(i) + "\": " + std::to_string(i + 3);
  // Cuts the text up to the first ", ", which drops the [UNK] entry while unk_token still names
  // it. The tokenizer-error test relies on an unknown word failing to tokenize under this
  // vocabulary.
  if (!with_unk) vocab = vocab.substr(vocab.find(',') + 2);
  std::string post = "null";
  if (with_specials) {
    post = "{\"type\": \"BertProcessing\", \"sep\": [\"[SEP]\", 2], \"cls\": [\"[CLS]\", 1]}";
  }
  // The fixed padding to 32 is here on purpose: the embedder must switch it off and pad each batch
  // only to its longest row.
  return "{\"version\": \"1.0\", \"truncation\": null, "
         "\"padding\": {\"strategy\": {\"Fixed\": 32}, \"direction\": \"Right\", "
         "\"pad_to_multiple_of\": null, \"pad_id\": 0, \"pad_type_id\": 0, \"pad_token\": "
         "\"[UNK]\"}, \"added_tokens\": [], \"normalizer\": null, "
         "\"pre_tokenizer\": {\"type\": \"WhitespaceSplit\"}, \"post_processor\": " +
         post + ", \"decoder\": null, \"model\": {\"type\": \"WordLevel\", \"vocab\": {" + vocab +
         "}, \"unk_token\": \"[UNK]\"}}";
}

// What the fake model saw in one run.
struct SeenBatch {
  std::size_t batch;
  std::size_t length;
  std::vector<std::int64_t> input_ids;
};

// A deterministic stand-in for the sentence encoder: the state of token j is
// (id, type + 0.5, j + 1). It can fail or throw on a chosen call.
class FakeModel final : public SentenceModel {
 public:
  struct Log {
    std::mutex mu;
    std::vector<SeenBatch> batches;
  };
  explicit FakeModel(std::shared_ptr<Log> log, int fail_on_call = -1, int throw_on_call = -1)
      : log_(std::move(log)), fail_on_call_(fail_on_call), throw_on_call_(throw_on_call) {}

  Result<HiddenStates> run(const EncoderBatch& b) override {
    // The call is counted and logged before the failure checks, so a failing or throwing run still
    // shows up in the log. The poisoning test counts on that.
    const int call = calls_++;
    {
      std::lock_guard<std::mutex> lock(log_->mu);
      log_->batches.push_back({b.batch, b.length, b.input_ids});
    }
    if (call == fail_on_call_) return VantError::Model("fake run failed");
    // A failing KV_CHECK is what the tests catch as a Fault. It escapes while the embedder holds
    // its session mutex.
    KV_CHECK(call != throw_on_call_);
    // There are three values per position: the id, the type id plus 0.5, and the 1-based position.
    // Padded positions get values too, and pool() must mask them out.
    std::vector<float> data;
    data.reserve(b.batch * b.length * 3);
    for (std::size_t k = 0; k < b.batch; ++k) {
      for (std::size_t j = 0; j < b.length; ++j) {
        data.push_back(static_cast<float>(b.input_ids[k * b.length + j]));
        data.push_back(static_cast<float>(b.token_type_ids[k * b.length + j]) + 0.5f);
        data.push_back(static_cast<float>(j + 1));
      }
    }
    return States({static_cast<std::int64_t>(b.batch), static_cast<std::int64_t>(b.length), 3},
                  std::move(data));
  }

 private:
  std::shared_ptr<Log> log_;
  int calls_ = 0;  // runs under the embedder's session mutex
  int fail_on_call_;
  int throw_on_call_;
};

// The vector the fake model gives a text of these token ids alone.
std::vector<float> Expected(const std::vector<std::int64_t>& ids) {
  std::vector<float> v(3, 0.0f);
  for (std::size_t j = 0; j < ids.size(); ++j) {
    v[0] += static_cast<float>(ids[j]);
    v[1] += 0.5f;
    v[2] += static_cast<float>(j + 1);
  }
  // A text with no tokens stays the zero vector, as pool() gives for a row with no masked
  // positions.
  if (ids.empty()) return v;
  float sq = 0.0f;
  for (float& x : v) {
    x /= static_cast<float>(ids.size());
    sq += x * x;
  }
  for (float& x : v) x /= std::sqrt(sq);
  return v;
}

struct Fixture {
  std::shared_ptr<FakeModel::Log> log = std::make_shared<FakeModel::Log>();
  std::shared_ptr<Embedder> embedder;
};

// Uses KV_CHECK rather than ASSERT because the function returns a value. "fake" is only the
// directory the embedder reports.
Fixture Make(std::uint64_t max_seq_length, bool with_specials = true, int fail_on_call = -1,
             int throw_on_call = -1, bool with_unk = true) {
  Fixture f;
  Result<tokenizer::Tokenizer> tok =
      tokenizer::Tokenizer::from_json(TokenizerJson(with_specials, with_unk));
  KV_CHECK(tok.ok());
  Result<std::shared_ptr<Embedder>> e =
      Embedder::with_model(std::make_unique<FakeModel>(f.log, fail_on_call, throw_on_call),
                           *std::move(tok), "fake", max_seq_length);
  KV_CHECK(e.ok());
  f.embedder = *e;
  return f;
}

// "w0 w1 ... w{n-1}"
std::string Words(std::size_t n, std::size_t first = 0) {
  std::string s;
  // Words wrap modulo 10, so any count uses only w0..w9 and never an unknown word.
  for (std::size_t i = 0; i < n; ++i) {
    if (!s.empty()) s += ' ';
    s += "w" + std::to_string((first + i) % 10);
  }
  return s;
}

// Mirrors the tokenizer: [CLS] 1, the words as 3 + index modulo 10, then [SEP] 2.
std::vector<std::int64_t> WordIds(std::size_t n, std::size_t first = 0, bool specials = true) {
  std::vector<std::int64_t> ids;
  if (specials) ids.push_back(1);
  for (std::size_t i = 0; i < n; ++i)
    ids.push_back(static_cast<std::int64_t>(3 + (first + i) % 10));
  if (specials) ids.push_back(2);
  return ids;
}

class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only checks that the tokenizer description parses. Each test builds its own fixture through
    // Make().
    Result<tokenizer::Tokenizer> tok = tokenizer::Tokenizer::from_json(TokenizerJson(true));
    ASSERT_TRUE(tok.ok()) << tok.error().text();
  }
};

TEST_F(EmbedderTest, SixtyFiveTextsRunAsTwoBatchesAndComeBackInInputOrder) {
  Fixture f = Make(64);
  std::vector<std::string> texts;
  std::vector<std::vector<std::int64_t>> ids;
  for (std::size_t i = 0; i < 65; ++i) {
    // Lengths 1..13, not sorted in input order.
    const std::size_t n = 1 + (i * 7) % 13;
    texts.push_back(Words(n, i));
    ids.push_back(WordIds(n, i));
  }
  Result<Vectors> got = f.embedder->embed(texts);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 65u);
  for (std::size_t i = 0; i < 65; ++i) {
    SCOPED_TRACE(i);
    const std::vector<float> want = Expected(ids[i]);
    ASSERT_EQ((*got)[i].size(), 3u);
    for (int d = 0; d < 3; ++d) EXPECT_NEAR((*got)[i][d], want[d], 1e-6);
  }
  // 65 texts split into 64 and 1. Texts of 13 words come at i = 11, 24, 37, 50 and 63, five in
  // all. The 64 shortest include four of them, so both batches are 15 tokens long.
  ASSERT_EQ(f.log->batches.size(), 2u);
  EXPECT_EQ(f.log->batches[0].batch, 64u);
  EXPECT_EQ(f.log->batches[1].batch, 1u);
  // Sorted by length: the first batch is padded to the longest of the 64
  // shortest texts, the second holds the single longest text.
  EXPECT_EQ(f.log->batches[0].length, 15u);
  EXPECT_EQ(f.log->batches[1].length, 15u);
}

TEST_F(EmbedderTest, EqualCountsKeepInputOrderAndEachBatchIsPaddedToItsLongest) {
  Fixture f = Make(64);
  const std::vector<std::string> texts = {"w5 w6", "w1", "w7 w8", "w2"};
  Result<Vectors> got = f.embedder->embed(texts);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The counts are 4, 3, 4 and 3, so the length order is 1, 3, 0, 2. The ids are w1 4, w2 5, w5 8,
  // w6 9, w7 10 and w8 11.
  ASSERT_EQ(f.log->batches.size(), 1u);
  const SeenBatch& b = f.log->batches[0];
  EXPECT_EQ(b.batch, 4u);
  EXPECT_EQ(b.length, 4u);
  // Rows: "w1", "w2" (3 tokens, padded with one 0), then "w5 w6", "w7 w8".
  const std::vector<std::int64_t> want = {1, 4, 2, 0, 1, 5, 2, 0, 1, 8, 9, 2, 1, 10, 11, 2};
  EXPECT_EQ(b.input_ids, want);
}

TEST_F(EmbedderTest, LongTextsAreTruncatedSpecialTokensIncluded) {
  Fixture f = Make(4);
  Result<Vectors> got = f.embedder->embed(std::vector<std::string>{Words(10)});
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(f.log->batches.size(), 1u);
  // Truncation counts the special tokens within the limit of 4, keeping [CLS] w0 w1 [SEP].
  EXPECT_EQ(f.log->batches[0].input_ids, (std::vector<std::int64_t>{1, 3, 4, 2}));
  // Sums (10, 2, 10) over 4 tokens give the mean (2.5, 0.5, 2.5), which is then divided by its
  // norm of about 3.571.
  const std::vector<float> want = Expected({1, 3, 4, 2});
  for (int d = 0; d < 3; ++d) EXPECT_NEAR((*got)[0][d], want[d], 1e-6);
}

TEST_F(EmbedderTest, TextsWithoutTokensGiveZeroVectors) {
  // Without special tokens, whitespace-split "" and "   " yield no tokens at all, and "w3" yields
  // one.
  Fixture f = Make(16, /*with_specials=*/false);
  Result<Vectors> got = f.embedder->embed(std::vector<std::string>{"", "   ", "w3"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)[0], (std::vector<float>{0, 0, 0}));
  EXPECT_EQ((*got)[1], (std::vector<float>{0, 0, 0}));
  ASSERT_EQ(f.log->batches.size(), 1u);
  // The batch is as long as its longest row, here 1 for "w3".
  EXPECT_EQ(f.log->batches[0].length, 1u);
  // Only empty texts: the batch is still one position long.
  Fixture g = Make(16, false);
  got = g.embedder->embed(std::vector<std::string>{""});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // With no tokens in any row, the batch still has length 1 rather than 0, and the masked-out
  // position pools to zero.
  EXPECT_EQ(g.log->batches[0].length, 1u);
  EXPECT_EQ((*got)[0], (std::vector<float>{0, 0, 0}));
}

TEST_F(EmbedderTest, VectorsHaveUnitLength) {
  Fixture f = Make(64);
  std::vector<std::string> texts;
  for (std::size_t i = 1; i < 30; ++i) texts.push_back(Words(i, i * 3));
  Result<Vectors> got = f.embedder->embed(texts);
  ASSERT_TRUE(got.ok()) << got.error().text();
  for (const auto& v : *got) {
    float sq = 0;
    for (float x : v) sq += x * x;
    EXPECT_NEAR(std::sqrt(sq), 1.0f, 1e-6);
  }
}

TEST_F(EmbedderTest, EmptyListDoesNotRunTheModelOrTakeTheLock) {
  // The embedder is poisoned first: an empty call must not even look.
  Fixture f = Make(16, true, -1, /*throw_on_call=*/0);
  // The first run throws, which marks the embedder broken. The empty call below succeeds anyway,
  // because it returns before the mutex and the poisoned flag are checked.
  EXPECT_THROW((void)f.embedder->embed(std::vector<std::string>{"w1"}), Fault);
  const std::size_t runs = f.log->batches.size();
  Result<Vectors> got = f.embedder->embed(std::vector<std::string>{});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(f.log->batches.size(), runs);
}

TEST_F(EmbedderTest, AFaultPoisonsTheEmbedder) {
  Fixture f = Make(16, true, -1, /*throw_on_call=*/0);
  EXPECT_THROW((void)f.embedder->embed(std::vector<std::string>{"w1"}), Fault);
  for (int i = 0; i < 2; ++i) {
    Result<Vectors> got = f.embedder->embed(std::vector<std::string>{"w1"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "model error: embedder lock poisoned");
  }
  // Only the throwing call reached the model. Later calls fail before running it.
  EXPECT_EQ(f.log->batches.size(), 1u);
}

TEST_F(EmbedderTest, AnErrorInALaterBatchFailsTheWholeCallOnly) {
  Fixture f = Make(64, true, /*fail_on_call=*/1);
  // 100 texts run as 64 and 36. Call index 1 is the second batch, so the first batch succeeds but
  // its vectors are not returned.
  std::vector<std::string> texts(100, "w1 w2");
  Result<Vectors> got = f.embedder->embed(texts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "model error: fake run failed");
  // Not poisoned: the next call runs.
  got = f.embedder->embed(std::vector<std::string>{"w1"});
  ASSERT_TRUE(got.ok()) << got.error().text();
}

TEST_F(EmbedderTest, TokenizerErrorsComeBeforeAnyRun) {
  Fixture f = Make(16, true, -1, -1, /*with_unk=*/false);
  // "w1" would tokenize, but every text is tokenized before any batch runs, so the bad word stops
  // the call with an empty log.
  Result<Vectors> got = f.embedder->embed(std::vector<std::string>{"w1", "unknown-word"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), VantError::Kind::kModel);
  EXPECT_EQ(got.error().message().rfind("tokenize: ", 0), 0u) << got.error().message();
  EXPECT_TRUE(f.log->batches.empty());
}

// A limit that the special tokens fill would cut every text to nothing and
// give all texts one vector: it is refused, and one more token is enough.
TEST_F(EmbedderTest, LimitsWithoutRoomForTextAreRefused) {
  struct Row {
    bool with_specials;
    std::uint64_t limit;
    const char* error;  // null: accepted
  } rows[] = {
      {true, 0,
       "the tokenizer adds 2 special tokens to each text, so the smallest that works is 3"},
      {true, 1,
       "the tokenizer adds 2 special tokens to each text, so the smallest that works is 3"},
      {true, 2,
       "the tokenizer adds 2 special tokens to each text, so the smallest that works is 3"},
      {true, 3, nullptr},
      {false, 0,
       "the tokenizer adds 0 special tokens to each text, so the smallest that works is 1"},
      {false, 1, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.limit) + (r.with_specials ? " with specials" : ""));
    Result<tokenizer::Tokenizer> tok =
        tokenizer::Tokenizer::from_json(TokenizerJson(r.with_specials));
    ASSERT_TRUE(tok.ok()) << tok.error().text();
    auto log = std::make_shared<FakeModel::Log>();
    Result<std::shared_ptr<Embedder>> e =
        Embedder::with_model(std::make_unique<FakeModel>(log), *std::move(tok), "fake", r.limit);
    if (r.error != nullptr) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().text(),
                "model error: max_seq_length " + std::to_string(r.limit) +
                    " in embedder_config.json leaves no room for text: " + r.error);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().text();
    Result<Vectors> got = (*e)->embed(std::vector<std::string>{"w1 w2 w3", "w4"});
    ASSERT_TRUE(got.ok()) << got.error().text();
    // At limit 3 with special tokens, the texts keep [CLS] w1 [SEP] (1, 4, 2) and [CLS] w4 [SEP]
    // (1, 7, 2), so their vectors still differ.
    EXPECT_NE((*got)[0], (*got)[1]);
  }
}

TEST_F(EmbedderTest, ConcurrentCallsGiveTheSerialResults) {
  Fixture f = Make(64);
  std::vector<std::string> texts;
  // The texts are 1..17 words long, 3..19 tokens, which makes three batches of 64, 64 and 22.
  for (std::size_t i = 0; i < 150; ++i) texts.push_back(Words(1 + i % 17, i));
  Result<Vectors> serial = f.embedder->embed(texts);
  ASSERT_TRUE(serial.ok()) << serial.error().text();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread compares bit for bit with the serial result. That works because the fake model
    // is deterministic, and each call forms the same batches in the same order and sums them in
    // the same order.
    threads.emplace_back([&] {
      for (int r = 0; r < 5; ++r) {
        Result<Vectors> got = f.embedder->embed(texts);
        // Failures are counted in an atomic and checked after join, rather than asserted on the
        // worker threads.
        if (!got.ok() || *got != *serial) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(EmbedderTest, TheTokenizerFilesPaddingIsSwitchedOff) {
  // The description pads to 32; the embedder pads each batch itself.
  Fixture f = Make(64);
  Result<Vectors> got = f.embedder->embed(std::vector<std::string>{"w1"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // "w1" with [CLS] and [SEP] is 3 tokens, not the 32 the description asks for.
  EXPECT_EQ(f.log->batches[0].length, 3u);
}

}  // namespace
}  // namespace kelavant
