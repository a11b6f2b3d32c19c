/*
 * Checks how the ruvo model runs rows, reads its head outputs, picks temperatures, answers predict
 * calls and loads its tokenizer. A fake model from ruvo_testing takes a script function that
 * answers each chunk, and it records every batch it is given in a log. The tests inspect that log
 * to see how rows were sorted, chunked, padded and masked, and they compare the returned rows or
 * JSON replies with values worked out by hand. The tokenizer tests write tokenizer files into a
 * fresh temporary directory for each test and load them from there.
 */
#include "core/system1/ruvo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "core/system1/ruvo_testing.h"
#include "core/system1/sequence.h"
#include "core/system1/system1.h"

namespace kelavant {
namespace {

using ruvo_testing::FakeModel;
using ruvo_testing::MakeFakeModel;
using ruvo_testing::MakeOutputs;
using ruvo_testing::WordEncoder;

// Parses a JSON literal written in a test. A failed KV_CHECK raises a Fault rather than returning
// an error, as AFaultPoisonsTheSession shows, so only well-formed literals may be passed.
json::Value parse(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return *v;
}

// A row whose ids are `length` copies of `tag` and whose positions are
// 0..markers-1.
Encoded RowOf(std::size_t length, std::uint32_t tag, std::size_t markers = 1,
              QuestionKind kind = QuestionKind::kChoice) {
  Encoded e;
  e.ids.assign(length, tag);
  // With markers 0 the row has no positions and no order entries; the padding cases use this to
  // get a marker width of 1 that is all false.
  for (std::size_t j = 0; j < markers; ++j) {
    e.positions.push_back(j);
    e.order.push_back(j);
  }
  e.kind = kind;
  return e;
}

// Echoes each row's first id into its logits (tag * 100 + marker) and its
// act logits (tag, 0), so every Row names the input it came from.
Result<HeadOutputs> EchoTags(const RuvoBatch& b, std::size_t /*call*/) {
  // input_ids is flat [rows, length], so row r's first id sits at index r * length; a batch of
  // empty rows has no ids, and the guard yields tag 0 instead of reading past the end.
  auto tag = [&b](std::size_t r) {
    return b.length == 0 ? 0.0f : static_cast<float>(b.input_ids[r * b.length]);
  };
  // With tag 7, marker 0 gets logit 700 and marker 1 gets 701, and the act logits are (7, 0).
  return MakeOutputs(
      b, [&](std::size_t r, std::size_t j) { return tag(r) * 100 + static_cast<float>(j); },
      [&](std::size_t r) {
        return std::pair<float, float>{tag(r), 0.0f};
      });
}

// Gives the logits EchoTags produces for a row with k markers: tag 8 with k 1 gives {800}.
std::vector<float> Logits(std::uint32_t tag, std::size_t k) {
  std::vector<float> v;
  for (std::size_t j = 0; j < k; ++j) v.push_back(static_cast<float>(tag) * 100 + j);
  return v;
}

// Softmax at temperature 1 of the two act logits, first entry: Act(7, 0) is e^7 / (e^7 + 1), about
// 0.99909.
double Act(float a0, float a1) {
  const float logits[2] = {a0, a1};
  return system1::softmax_t(logits, 1.0)[0];
}

// ---- run ---------------------------------------------------------------------

TEST(RuvoRun, RowsRunInLengthSortedChunksAndReturnInInputOrder) {
  // The third argument is the rows per pass, so chunks hold at most 2 rows. Lengths 30, 10 and 20
  // sort to 10, 20, 30, which gives the chunk {10, 20}, padded to length 20, and then the chunk
  // {30}.
  FakeModel f = MakeFakeModel(EchoTags, RawCfg(), 2);
  const std::vector<Encoded> rows = {RowOf(30, 7), RowOf(10, 8), RowOf(20, 9)};
  Result<std::vector<Row>> got = f.model->run(std::span<const Encoded>(rows));
  ASSERT_TRUE(got.ok()) << got.error().text();

  ASSERT_EQ(f.log->batches.size(), 2u);
  EXPECT_EQ(f.log->batches[0].rows, 2u);
  EXPECT_EQ(f.log->batches[0].length, 20u);
  // Row 1 of the chunk starts at index 1 * 20 in the flat ids.
  EXPECT_EQ(f.log->batches[0].input_ids[0], 8);   // the 10-id row first
  EXPECT_EQ(f.log->batches[0].input_ids[20], 9);  // then the 20-id row
  EXPECT_EQ(f.log->batches[1].rows, 1u);
  EXPECT_EQ(f.log->batches[1].length, 30u);

  // The results are mapped back to input order: index 0 holds tag 7 even though that row ran in
  // the last chunk.
  ASSERT_EQ(got->size(), 3u);
  const std::uint32_t tags[] = {7, 8, 9};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].logits, Logits(tags[i], 1));
    EXPECT_DOUBLE_EQ((*got)[i].act_probability, Act(static_cast<float>(tags[i]), 0.0f));
    // EchoTags gives MakeOutputs no pooled width, so no pooled output exists.
    EXPECT_FALSE((*got)[i].pooled.has_value());
  }
}

// The sort keeps equal lengths in input order: the 3-id rows (tags 2, 4) come before the 5-id rows
// (tags 1, 3).
TEST(RuvoRun, EqualLengthsKeepInputOrder) {
  FakeModel f = MakeFakeModel(EchoTags, RawCfg(), 8);
  const std::vector<Encoded> rows = {RowOf(5, 1), RowOf(3, 2), RowOf(5, 3), RowOf(3, 4)};
  ASSERT_TRUE(f.model->run(std::span<const Encoded>(rows)).ok());
  ASSERT_EQ(f.log->batches.size(), 1u);
  const RuvoBatch& b = f.log->batches[0];
  std::vector<std::int64_t> firsts;
  for (std::size_t r = 0; r < b.rows; ++r) firsts.push_back(b.input_ids[r * b.length]);
  EXPECT_EQ(firsts, (std::vector<std::int64_t>{2, 4, 1, 3}));
}

TEST(RuvoRun, TensorsArePaddedAndMasked) {
  // Expected tensors are flat and row-major: ids and attention are rows x length, and the marker
  // fields are rows x markers.
  struct Case {
    const char* name;
    std::uint32_t pad;
    std::vector<Encoded> rows;
    std::size_t length, markers;
    std::vector<std::int64_t> ids, attention, marker_pos;
    std::vector<std::uint8_t> marker_mask;
    std::vector<std::int64_t> qtype;
  };
  // Positions may repeat. "three" has 2 ids and 3 markers, and "five" has 3 ids and 5 markers, so
  // the batch is 3 long and 5 markers wide.
  Encoded three = RowOf(2, 5, 3, QuestionKind::kScore);
  three.positions = {0, 1, 1};
  Encoded five = RowOf(3, 6, 5, QuestionKind::kNoul);
  five.positions = {2, 1, 0, 2, 1};
  // In the first case row "three" gets pad id 0 and attention 0 at column 2, and its marker
  // positions and mask are padded with zeros after 3 entries. The qtype column reads 1 for score
  // and 2 for noul; the choice rows of the other cases read 0.
  const std::vector<Case> cases = {
      {"markers 3 and 5 give width 5, pad id 0",
       0,
       {three, five},
       3,
       5,
       {5, 5, 0, 6, 6, 6},
       {1, 1, 0, 1, 1, 1},
       {0, 1, 1, 0, 0, 2, 1, 0, 2, 1},
       {1, 1, 1, 0, 0, 1, 1, 1, 1, 1},
       {1, 2}},
      {"a nonzero pad id fills the padding",
       7,
       {RowOf(1, 4, 0), RowOf(3, 5, 0)},
       3,
       1,
       {4, 7, 7, 5, 5, 5},
       {1, 0, 0, 1, 1, 1},
       {0, 0},
       {0, 0},
       {0, 0}},
      {"rows without markers give width 1, all false",
       0,
       {RowOf(2, 4, 0), RowOf(2, 5, 0)},
       2,
       1,
       {4, 4, 5, 5},
       {1, 1, 1, 1},
       {0, 0},
       {0, 0},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fourth argument is the pad id; it fills only ids past a row's length, and attention is
    // still 0 there.
    FakeModel f = MakeFakeModel(EchoTags, RawCfg(), 8, c.pad);
    Result<std::vector<Row>> got = f.model->run(std::span<const Encoded>(c.rows));
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(f.log->batches.size(), 1u);
    const RuvoBatch& b = f.log->batches[0];
    EXPECT_EQ(b.rows, c.rows.size());
    EXPECT_EQ(b.length, c.length);
    EXPECT_EQ(b.markers, c.markers);
    EXPECT_EQ(b.input_ids, c.ids);
    EXPECT_EQ(b.attention_mask, c.attention);
    EXPECT_EQ(b.marker_pos, c.marker_pos);
    EXPECT_EQ(b.marker_mask, c.marker_mask);
    EXPECT_EQ(b.qtype, c.qtype);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // Each Row's logits are cut to that row's own marker count, not to the padded width of 5.
      EXPECT_EQ((*got)[i].logits.size(), c.rows[i].positions.size()) << "row " << i;
    }
  }
}

TEST(RuvoRun, PooledVectorsComeWithThePooledOutputOnly) {
  const std::vector<Encoded> rows = {RowOf(4, 1), RowOf(2, 2)};
  // Pooled width 3. The expected values show that chunk row r gets r + j/10, so the 4-id row,
  // which runs second, reads 1.0, 1.1, 1.2.
  FakeModel with = MakeFakeModel([](const RuvoBatch& b, std::size_t) -> Result<HeadOutputs> {
    return MakeOutputs(
        b, [](std::size_t, std::size_t) { return 0.0f; }, nullptr, 3);
  });
  Result<std::vector<Row>> got = with.model->run(std::span<const Encoded>(rows));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The 2-id row runs first (chunk row 0), the 4-id row second.
  EXPECT_EQ((*got)[0].pooled, (std::vector<float>{1.0f, 1.1f, 1.2f}));
  EXPECT_EQ((*got)[1].pooled, (std::vector<float>{0.0f, 0.1f, 0.2f}));

  // The default fake gives no pooled output, so no row carries a pooled vector.
  FakeModel without = MakeFakeModel();
  got = without.model->run(std::span<const Encoded>(rows));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE((*got)[0].pooled.has_value());
  EXPECT_FALSE((*got)[1].pooled.has_value());
}

TEST(RuvoRun, NoRowsRunNothingAndZeroRowsPerPassActsAsOne) {
  // A rows-per-pass of 0 is treated as 1, so below three rows take three model calls.
  FakeModel f = MakeFakeModel(EchoTags, RawCfg(), 0);
  EXPECT_EQ(f.model->max_rows_per_pass(), 1u);
  // An empty span returns an empty, successful result without calling the model.
  Result<std::vector<Row>> none = f.model->run(std::span<const Encoded>());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.log->calls(), 0u);

  const std::vector<Encoded> rows = {RowOf(3, 1), RowOf(2, 2), RowOf(1, 3)};
  Result<std::vector<Row>> got = f.model->run(std::span<const Encoded>(rows));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(f.log->calls(), 3u);
  // The 1-id row ran first, yet its result comes back at input index 2.
  EXPECT_EQ((*got)[2].logits, Logits(3, 1));
}

TEST(RuvoRun, EmptyRowsStillRun) {
  // max_len 0 gives rows without ids: the tensors are [B, 0].
  FakeModel f = MakeFakeModel(EchoTags);
  // Rows with neither ids nor markers; EchoTags' length-0 guard keeps its reads in range.
  const std::vector<Encoded> rows = {RowOf(0, 1, 0), RowOf(0, 1, 0)};
  Result<std::vector<Row>> got = f.model->run(std::span<const Encoded>(rows));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(f.log->batches[0].length, 0u);
  EXPECT_TRUE(f.log->batches[0].input_ids.empty());
  EXPECT_TRUE((*got)[0].logits.empty());
}

TEST(RuvoRun, AFailingChunkFailsTheWholeCall) {
  // Chunks of one row: call 1 fails, call 2 never happens, and the whole run reports the error
  // with no partial rows.
  FakeModel f = MakeFakeModel(
      [](const RuvoBatch& b, std::size_t call) -> Result<HeadOutputs> {
        if (call == 1) return VantError::Model("second chunk failed");
        return EchoTags(b, call);
      },
      RawCfg(), 1);
  const std::vector<Encoded> rows = {RowOf(1, 1), RowOf(2, 2), RowOf(3, 3)};
  Result<std::vector<Row>> got = f.model->run(std::span<const Encoded>(rows));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), VantError::Model("second chunk failed"));
  EXPECT_EQ(f.log->calls(), 2u);
  // The model stays usable.
  EXPECT_TRUE(f.model->run(std::span<const Encoded>(rows.data(), 1)).ok());
}

TEST(RuvoRun, AFaultPoisonsTheSession) {
  // A failed KV_CHECK on the first call throws a Fault out of run. Unlike a returned error, this
  // leaves the session lock poisoned, so later runs fail without calling the script again and the
  // call count stays at 1.
  FakeModel f = MakeFakeModel([](const RuvoBatch& b, std::size_t call) -> Result<HeadOutputs> {
    KV_CHECK(call != 0);
    return EchoTags(b, call);
  });
  const std::vector<Encoded> rows = {RowOf(1, 1)};
  EXPECT_THROW((void)f.model->run(std::span<const Encoded>(rows)), Fault);
  Result<std::vector<Row>> again = f.model->run(std::span<const Encoded>(rows));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "model error: session lock poisoned");
  EXPECT_EQ(f.log->calls(), 1u);
}

TEST(RuvoRun, ConcurrentCallsGiveTheSerialResults) {
  FakeModel f = MakeFakeModel(EchoTags, RawCfg(), 3);
  std::vector<Encoded> rows;
  // Twenty rows with lengths 1 + 7i mod 11 (1..11), tags i + 1 and 0..3 markers, run in chunks of
  // 3, so sorting and mapping back are both exercised.
  for (std::uint32_t i = 0; i < 20; ++i) rows.push_back(RowOf(1 + (i * 7) % 11, i + 1, i % 4));
  Result<std::vector<Row>> serial = f.model->run(std::span<const Encoded>(rows));
  ASSERT_TRUE(serial.ok());
  // Eight threads increment this counter at once, so it must be atomic.
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        Result<std::vector<Row>> got = f.model->run(std::span<const Encoded>(rows));
        // Any failed or different result counts; the serial run is the reference.
        if (!got.ok() || *got != *serial) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- reading the head outputs --------------------------------------------------

TEST(RuvoReadRows, UnusableOutputsAreModelErrors) {
  // Two rows of one id with two markers each. The chunk holds pointers, and the same row may
  // appear twice.
  const Encoded two = RowOf(1, 1, 2);
  const Encoded* chunk[] = {&two, &two};
  auto good = [] {
    HeadOutputs o;
    // A HeadOutput is {dims, values}: logits [2, 2] give row 0 {1, 2} and row 1 {3, 4}; the zero
    // act logits give probability 0.5.
    o.logits = {{2, 2}, {1, 2, 3, 4}};
    o.act_logits = {{2, 2}, {0, 0, 0, 0}};
    return o;
  };
  struct Case {
    const char* name;
    std::function<void(HeadOutputs&)> spoil;
    const char* needle;
  };
  // Each case spoils one field of a valid output and expects a kModel error whose message contains
  // the needle.
  const std::vector<Case> cases = {
      {"logits of rank 1", [](HeadOutputs& o) { o.logits.dims = {4}; }, "\"logits\" has 1"},
      {"too few logits", [](HeadOutputs& o) { o.logits.values.pop_back(); }, "fewer than"},
      {"logits narrower than the markers",
       [](HeadOutputs& o) {
         o.logits.dims = {2, 1};
         o.logits.values = {1, 2};
       },
       "fewer than the 2 markers"},
      {"act_logits of rank 1", [](HeadOutputs& o) { o.act_logits.dims = {2}; }, "\"act_logits\""},
      {"act_logits without columns",
       [](HeadOutputs& o) {
         o.act_logits.dims = {2, 0};
         o.act_logits.values.clear();
       },
       "no columns"},
      {"a negative dimension",
       [](HeadOutputs& o) {
         // The value count stays at 4, so only the negative dimension can make this case fail.
         o.logits.dims = {2, -1};
       },
       "negative"},
      {"pooled of rank 1",
       [](HeadOutputs& o) {
         o.pooled = HeadOutput{{2}, {1, 2}};
       },
       "pooled"},
      {"too few pooled values",
       [](HeadOutputs& o) {
         o.pooled = HeadOutput{{2, 3}, {1, 2}};
       },
       "pooled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadOutputs o = good();
    c.spoil(o);
    Result<std::vector<Row>> got = ruvo::read_rows(chunk, o);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), VantError::Kind::kModel);
    EXPECT_NE(got.error().message().find(c.needle), std::string::npos) << got.error().message();
  }
  Result<std::vector<Row>> ok = ruvo::read_rows(chunk, good());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // Row 1 reads the second slice {3, 4}; softmax(0, 0)[0] is 0.5.
  EXPECT_EQ((*ok)[1].logits, (std::vector<float>{3, 4}));
  EXPECT_DOUBLE_EQ((*ok)[1].act_probability, 0.5);
  // Extra trailing dimensions are part of each row; wider outputs are cut.
  HeadOutputs wide = good();
  // Dims [2, 1, 3] give each row 1 * 3 = 3 logits; row 1's slice {4, 5, 6} is cut to its 2
  // markers, giving {4, 5}, and its three zero act logits give 1/3.
  wide.logits = {{2, 1, 3}, {1, 2, 3, 4, 5, 6}};
  wide.act_logits = {{2, 1, 3}, {0, 0, 0, 0, 0, 0}};
  Result<std::vector<Row>> cut = ruvo::read_rows(chunk, wide);
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  EXPECT_EQ((*cut)[1].logits, (std::vector<float>{4, 5}));
  EXPECT_NEAR((*cut)[1].act_probability, 1.0 / 3.0, 1e-12);
}

// ---- temperatures and configuration ----------------------------------------------

TEST(RuvoTemperature, BinLookupFallsBackToTheHead) {
  RawCfg cfg;
  // The cases show one head temperature per kind: index 0 for choice, 1 for score and 2 for noul.
  // Each result is clamped to [0.5, 5.0]: 9.0 becomes 5.0 and 0.1 becomes 0.5.
  cfg.temperature = {1.5, 9.0, 0.1};
  cfg.temperature_by_options = {{"choice:2", 2.0},
                                {"choice:3-5", 0.2},
                                {"score:11+", 3.0},
                                {"noul:2", 4.0},
                                {"choice:6-10", NAN}};
  FakeModel f = MakeFakeModel(EchoTags, cfg);
  FakeModel plain = MakeFakeModel();
  struct Case {
    const RuvoModel* model;
    QuestionKind kind;
    std::size_t n;
    double want;
  };
  // Counts below 2 land in the :2 bin (choice 1, noul 0). A non-finite bin gives 1.0, not the head
  // value, and a config without temperatures gives 1.0.
  const std::vector<Case> cases = {
      {plain.model.get(), QuestionKind::kChoice, 2, 1.0},
      {f.model.get(), QuestionKind::kChoice, 2, 2.0},
      {f.model.get(), QuestionKind::kChoice, 1, 2.0},
      {f.model.get(), QuestionKind::kChoice, 4, 0.5},   // clamped up
      {f.model.get(), QuestionKind::kChoice, 7, 1.0},   // not finite
      {f.model.get(), QuestionKind::kChoice, 11, 1.5},  // no choice:11+: the head
      {f.model.get(), QuestionKind::kScore, 11, 3.0},
      {f.model.get(), QuestionKind::kScore, 5, 5.0},
      {f.model.get(), QuestionKind::kNoul, 0, 4.0},
      {f.model.get(), QuestionKind::kNoul, 3, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + std::to_string(c.n));
    EXPECT_DOUBLE_EQ(c.model->temperature(c.kind, c.n), c.want);
  }
}

TEST(RuvoModelConfig, FieldsComeFromTheConfiguration) {
  struct Case {
    std::string encoder;
    bool english_only;
  };
  // The cases expect english_only for modernbert encoder names whatever their case and with a path
  // prefix, and not for other names or an empty one.
  for (const Case& c : std::vector<Case>{{"ModernBERT-large", true},
                                         {"answerdotai/modernbert-base", true},
                                         {"bert-base", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.encoder);
    RawCfg cfg;
    cfg.encoder = c.encoder;
    cfg.max_len = 77;
    cfg.head_max_len = 33;
    FakeModel f = MakeFakeModel(EchoTags, cfg, 5);
    EXPECT_EQ(f.model->english_only(), c.english_only);
    EXPECT_EQ(f.model->encoder(), c.encoder);
    EXPECT_EQ(f.model->max_len(), 77u);
    EXPECT_EQ(f.model->head_max_len(), 33u);
    EXPECT_EQ(f.model->max_rows_per_pass(), 5u);
    EXPECT_EQ(f.model->dir(), std::filesystem::path("fake-model"));
  }
}

// ---- predict -------------------------------------------------------------------

TEST(RuvoPredict, EmptyQuestionsDoNotRunTheModel) {
  // An empty questions object gives empty answers, zero usage and no model call.
  FakeModel f = MakeFakeModel();
  Result<json::Value> got = f.model->predict(parse("\"hello\""), parse("{}"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(
      json::write(*got),
      R"({"mode":"vant-ruvo-onnx","answers":{},"usage":{"input_tokens":0,"output_tokens":0}})");
  EXPECT_EQ(f.log->calls(), 0u);
}

TEST(RuvoPredict, NoulAnswerWorkedExample) {
  FakeModel f = MakeFakeModel();
  Result<json::Value> got =
      f.model->predict(parse("\"hello world\""), parse(R"({"q1": {"type": "noul",
          "instructions": "is it so"}})"));
  // The 25 input tokens are 1 + 5 + 1 + 8 + 6 + 1 + 2 + 1. The confidence equals the noul
  // probability, and act logits (0, 0) give 0.5; probabilities are rounded to 4 places.
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Row: [cls] 5 header ids [sep], markers of 8 and 6 ids, [sep] 2 state ids
  // [sep]; logits (0, 1) give p1 = 0.7311.
  EXPECT_EQ(json::write(*got),
            R"({"mode":"vant-ruvo-onnx","answers":{"q1":{"type":"noul","noul":0.7311,)"
            R"("confidence":0.7311,"action":{"act_probability":0.5}}},)"
            R"("usage":{"input_tokens":25,"output_tokens":0}})");
}

TEST(RuvoPredict, TwoQuestionsRunAsOneCallAndCountEveryRow) {
  FakeModel f = MakeFakeModel();
  const json::Value state = parse("\"w1 w2 w3 w4\"");
  const json::Value questions = parse(R"({
      "b": {"type": "choice", "instructions": "pick", "criteria": ["x", "y", "z"]},
      "a": {"type": "score", "instructions": "rate it", "criteria": ["low", "high"]}})");
  Result<json::Value> got = f.model->predict(state, questions);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Both questions go into one run call, and since the default chunk holds both, they form one
  // batch of 2 rows.
  ASSERT_EQ(f.log->calls(), 1u);
  EXPECT_EQ(f.log->batches[0].rows, 2u);

  Result<std::vector<Question>> qs = sequence::parse_questions(questions);
  ASSERT_TRUE(qs.ok());
  std::uint64_t tokens = 0;
  for (const Question& q : *qs) {
    // The totals match only if predict builds each sequence with max_len 512, head_max_len 192 and
    // head-keeping truncation for a string state.
    tokens += sequence::build_sequence(f.model->tok(), state, q, 512, 192, std::nullopt, false)
                  .ids.size();
  }
  const json::Value* usage = got->find("usage");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->find("input_tokens")->as_u64(), tokens);
  const json::Object& answers = got->find("answers")->as_object();
  ASSERT_EQ(answers.size(), 2u);
  // Answers follow the question order of the parsed definition, so "b" comes first; "z" is its
  // third option, which the fake's logits rising with the marker index favour.
  EXPECT_EQ(answers[0].first, "b");  // question order, not key order
  EXPECT_EQ(answers[1].first, "a");
  EXPECT_EQ(answers[0].second.find("choice")->as_string(), "z");
  EXPECT_EQ(answers[1].second.find("type")->as_string(), "score");
}

TEST(RuvoPredict, ChoiceTemperatureComesFromItsOptionBin) {
  RawCfg cfg;
  cfg.temperature = {1.0};
  // Four options fall in the choice:3-5 bin, so temperature 2.0 applies: softmax of 0..3 at 2.0
  // gives p[0] about 0.1015 and p[3] about 0.4550.
  cfg.temperature_by_options = {{"choice:3-5", 2.0}};
  FakeModel f = MakeFakeModel(ruvo_testing::MarkerIndexLogits, cfg);
  Result<json::Value> got = f.model->predict(
      parse("\"s\""),
      parse(R"({"q": {"type": "choice", "instructions": "i", "criteria": ["a","b","c","d"]}})"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  const float logits[] = {0, 1, 2, 3};
  const std::vector<double> p = system1::softmax_t(logits, 2.0);
  const json::Value* probs = got->find("answers")->find("q")->find("probabilities");
  ASSERT_NE(probs, nullptr);
  EXPECT_EQ(probs->find("a")->as_f64(), system1::round4(p[0]));
  EXPECT_EQ(probs->find("d")->as_f64(), system1::round4(p[3]));
}

TEST(RuvoPredict, StateShapeChoosesWhichEndIsKept) {
  RawCfg cfg;
  // A max_len of 24 with 60 words forces truncation. A plain string keeps its head and a chat
  // array keeps its tail.
  cfg.max_len = 24;
  struct Case {
    const char* name;
    const char* state;
    bool keep_tail;
  };
  std::string long_text = "\"";
  for (int i = 0; i < 60; ++i) long_text += (i ? " w" : "w") + std::to_string(i);
  long_text += "\"";
  std::string chat = "[";
  for (int i = 0; i < 60; ++i) chat += (i ? ", \"w" : "\"w") + std::to_string(i) + "\"";
  chat += "]";
  for (const Case& c : std::vector<Case>{{"string", long_text.c_str(), false},
                                         {"chat array", chat.c_str(), true}}) {
    SCOPED_TRACE(c.name);
    FakeModel f = MakeFakeModel(ruvo_testing::MarkerIndexLogits, cfg);
    const json::Value state = parse(c.state);
    const json::Value questions =
        parse(R"({"q": {"type": "noul", "instructions": "ok", "labels": {"false": "n", "true": "y"},
                  "criteria": {"false": "0", "true": "1"}}})");
    ASSERT_TRUE(f.model->predict(state, questions).ok());
    const Question q = (*sequence::parse_questions(questions))[0];
    const Encoded want =
        sequence::build_sequence(f.model->tok(), state, q, 24, 192, std::nullopt, c.keep_tail);
    const Encoded other =
        sequence::build_sequence(f.model->tok(), state, q, 24, 192, std::nullopt, !c.keep_tail);
    // Both truncations must differ, or the comparison below could pass for either end.
    ASSERT_NE(want.ids, other.ids);
    const RuvoBatch& b = f.log->batches.at(0);
    EXPECT_EQ(std::vector<std::int64_t>(want.ids.begin(), want.ids.end()), b.input_ids);
  }
}

TEST(RuvoPredict, FailuresLeaveNoReplyAndRunNothing) {
  RawCfg small;
  small.max_len = 10;
  struct Case {
    const char* name;
    RawCfg cfg;
    const char* questions;
    ruvo_testing::Script script;
    VantError want;
    std::size_t calls;
  };
  // Invalid input is rejected before any model call, even when an earlier question fits; only the
  // failing run makes a call. The error message escapes the quote inside the question id.
  const std::vector<Case> cases = {
      {"not an object", RawCfg(), "[]", ruvo_testing::MarkerIndexLogits,
       VantError::InvalidInput("questions must be an object of id -> definition"), 0},
      {"a malformed definition", RawCfg(), R"({"q": {"type": "choice"}})",
       ruvo_testing::MarkerIndexLogits,
       VantError::InvalidInput(
           "question \"q\": no 'instructions'; add the text the model should answer"),
       0},
      // The first question fits; the second has [cls] 4 header ids [sep] and
      // markers of 2 ids at 6, 8 and 10: the third lies beyond max_len.
      {"markers beyond max_len", small,
       R"({"ok": {"type": "choice", "instructions": "x", "criteria": ["a"]},
           "q\"1": {"type": "choice", "instructions": "pick one", "criteria": ["a", "b", "c"]}})",
       ruvo_testing::MarkerIndexLogits,
       VantError::InvalidInput("question \"q\\\"1\": only 2 of 3 option markers fit in "
                               "max_len=10 (head_max_len=192)"),
       0},
      {"the run fails", RawCfg(), R"({"q": {"type": "noul", "instructions": "x"}})",
       [](const RuvoBatch&, std::size_t) -> Result<HeadOutputs> {
         return VantError::Model("boom");
       },
       VantError::Model("boom"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel f = MakeFakeModel(c.script, c.cfg);
    Result<json::Value> got = f.model->predict(parse("\"w1 w2\""), parse(c.questions));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want) << got.error().text();
    EXPECT_EQ(f.log->calls(), c.calls);
  }
}

TEST(RuvoPredict, ThirtyLongOptionsFitUnderTheSmallBudgetCap) {
  FakeModel f = MakeFakeModel();
  // Thirty options of 42 words each come to far more than the default length, so predict must
  // shorten the option texts for all 30 markers to fit.
  std::string criteria = "[";
  for (int i = 0; i < 30; ++i) {
    if (i) criteria += ", ";
    criteria += "\"option " + std::to_string(i);
    for (int k = 0; k < 40; ++k) criteria += " w" + std::to_string(k);
    criteria += "\"";
  }
  criteria += "]";
  const std::string questions =
      R"({"q": {"type": "choice", "instructions": "pick", "criteria": )" + criteria + "}}";
  Result<json::Value> got = f.model->predict(parse("\"state\""), parse(questions));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(f.log->batches[0].markers, 30u);
  EXPECT_EQ(got->find("answers")->find("q")->find("probabilities")->as_object().size(), 30u);
}

// ---- Tok -------------------------------------------------------------------------

// A word-level tokenizer.json: [UNK] 0 (unless left out), [CLS] 1, [SEP] 2,
// [MASK] 3 (unless left out), [PAD] 4, <s> 5, w0..w9 as 10..19, with a
// post-processor adding [CLS] and [SEP] and an optional truncation.
std::string TokenizerJson(bool with_mask = true, bool with_unk = true,
                          const char* truncation = "null") {
  // [UNK] and [MASK] are optional so that load failures and unknown words can be tested; w0..w9
  // map to ids 10..19.
  std::string vocab = "\"[CLS]\": 1, \"[SEP]\": 2, \"[PAD]\": 4, \"<s>\": 5";
  if (with_unk) vocab += ", \"[UNK]\": 0";
  if (with_mask) vocab += ", \"[MASK]\": 3";
  for (int i = 0; i < 10; ++i)
    vocab += ", \"w" + std::to_string(i) + "\": " + std::to_string(i + 10);
  // The truncation argument is spliced in as raw JSON, so it must be a valid JSON value such as
  // null or an object.
  return std::string("{\"version\": \"1.0\", \"truncation\": ") + truncation +
         ", \"padding\": null, \"added_tokens\": [], \"normalizer\": null, "
         "\"pre_tokenizer\": {\"type\": \"WhitespaceSplit\"}, \"post_processor\": "
         "{\"type\": \"BertProcessing\", \"sep\": [\"[SEP]\", 2], \"cls\": [\"[CLS]\", 1]}, "
         "\"decoder\": null, \"model\": {\"type\": \"WordLevel\", \"vocab\": {" +
         vocab + "}, \"unk_token\": \"[UNK]\"}}";
}

// Gives each test its own directory of tokenizer files and removes it afterwards.
class TokDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the tests where the tokenizer library cannot load a word-level description, instead of
    // failing them.
    if (!tokenizer::Tokenizer::from_json(TokenizerJson()).ok()) {
      GTEST_SKIP() << "the tokenizer cannot load a word-level description";
    }
    // The process id and test name make the path unique, so parallel test processes do not share
    // files; remove_all clears anything left behind by an earlier run.
    dir_ = std::filesystem::temp_directory_path() /
           ("ruvo_tok_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const char* name, const std::string& text) {
    // Binary mode writes the text byte for byte.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
};

TEST_F(TokDir, SpecialTokensFromTheConfigurationOrTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no tokenizer_config.json
    std::uint32_t cls, sep, mask, pad;
    std::string mask_token;
  };
  // Unreadable, non-object or non-string configurations fall back to the defaults 1, 2, 3, 4.
  // String entries are looked up in the vocabulary: <s> gives 5, w3 gives 13 and w0 gives 10,
  // while sep keeps 2. A repeated key takes its last value, w2 (12).
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 1, 2, 3, 4, "[MASK]"},
      {"invalid JSON", "{\"mask_token\": ", 1, 2, 3, 4, "[MASK]"},
      {"not an object", "[\"<s>\"]", 1, 2, 3, 4, "[MASK]"},
      {"an object as mask_token", R"({"mask_token": {"content": "<s>"}})", 1, 2, 3, 4, "[MASK]"},
      {"strings name the tokens", R"({"cls_token": "<s>", "mask_token": "w3", "pad_token": "w0"})",
       5, 2, 13, 10, "w3"},
      {"a repeated key keeps its last value", R"({"pad_token": "w1", "pad_token": "w2"})", 1, 2, 3,
       12, "[MASK]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by all cases of this test, so a configuration left by the previous
    // case must be removed.
    std::filesystem::remove(dir_ / kRuvoTokenizerConfigFile);
    Write(kRuvoTokenizerFile, TokenizerJson());
    if (c.config) Write(kRuvoTokenizerConfigFile, *c.config);
    Result<Tok> tok = Tok::from_dir(dir_);
    ASSERT_TRUE(tok.ok()) << tok.error().text();
    EXPECT_EQ(tok->cls(), c.cls);
    EXPECT_EQ(tok->sep(), c.sep);
    EXPECT_EQ(tok->mask(), c.mask);
    EXPECT_EQ(tok->pad(), c.pad);
    EXPECT_EQ(tok->mask_token(), c.mask_token);
  }
}

TEST_F(TokDir, MissingTokensAndTokenizersFailTheLoad) {
  struct Case {
    const char* name;
    std::optional<std::string> tokenizer;
    std::optional<std::string> config;
    std::string want_prefix;
  };
  // A token the vocabulary lacks, an empty token text, or a missing or broken tokenizer.json each
  // fail the load with a model error; the test checks only the message prefix.
  const std::vector<Case> cases = {
      {"no [MASK] in the vocabulary", TokenizerJson(false), std::nullopt,
       "model error: tokenizer has no [MASK]"},
      {"the configuration names an unknown token", TokenizerJson(),
       R"({"sep_token": "</s>", "mask_token": "<m>"})", "model error: tokenizer has no </s>"},
      {"an empty token text", TokenizerJson(), R"({"cls_token": ""})",
       "model error: tokenizer has no "},
      {"no tokenizer.json", std::nullopt, std::nullopt, "model error: tokenizer: "},
      {"a broken tokenizer.json", "{\"model\": ", std::nullopt, "model error: tokenizer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / kRuvoTokenizerFile);
    std::filesystem::remove(dir_ / kRuvoTokenizerConfigFile);
    if (c.tokenizer) Write(kRuvoTokenizerFile, *c.tokenizer);
    if (c.config) Write(kRuvoTokenizerConfigFile, *c.config);
    Result<Tok> tok = Tok::from_dir(dir_);
    ASSERT_FALSE(tok.ok());
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(tok.error().text().rfind(c.want_prefix, 0), 0u) << tok.error().text();
  }
}

TEST_F(TokDir, EncodeLeavesOutSpecialTokensAndKeepsTheFilesTruncation) {
  Write(kRuvoTokenizerFile, TokenizerJson());
  Result<Tok> tok = Tok::from_dir(dir_);
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  // encode leaves out the [CLS] and [SEP] that the post-processor would add, and an unknown word
  // maps to [UNK], id 0.
  EXPECT_EQ(tok->encode("w1 w2 w9"), (std::vector<std::uint32_t>{11, 12, 19}));
  EXPECT_EQ(tok->encode(""), (std::vector<std::uint32_t>{}));
  EXPECT_EQ(tok->encode("nope w1"), (std::vector<std::uint32_t>{0, 11}));

  Write(kRuvoTokenizerFile,
        TokenizerJson(true, true,
                      R"({"direction": "Right", "max_length": 2, "strategy": "LongestFirst",
                          "stride": 0})"));
  tok = Tok::from_dir(dir_);
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  // The file's truncation to 2 ids still applies to encode.
  EXPECT_EQ(tok->encode("w1 w2 w3 w4"), (std::vector<std::uint32_t>{11, 12}));

  // A word the vocabulary cannot represent makes the tokenizer fail: the
  // encoding is empty.
  Write(kRuvoTokenizerFile, TokenizerJson(true, false));
  tok = Tok::from_dir(dir_);
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  // Without [UNK], one unknown word empties the whole encoding, while known words alone still
  // encode.
  EXPECT_EQ(tok->encode("w1 nope"), (std::vector<std::uint32_t>{}));
  EXPECT_EQ(tok->encode("w1"), (std::vector<std::uint32_t>{11}));
}

}  // namespace
}  // namespace kelavant
