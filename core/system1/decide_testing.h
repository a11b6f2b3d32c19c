// Test helpers of the decision side: JSON and question makers, the
// options' defaults text, and a System1 over a scripted fake session with
// a fake sentence embedder. For unit tests only.
#ifndef KELAVANT_CORE_SYSTEM1_DECIDE_TESTING_H_
#define KELAVANT_CORE_SYSTEM1_DECIDE_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/system1/decide.h"
#include "core/system1/ruvo.h"
#include "core/system1/ruvo_testing.h"
#include "core/system1/sequence.h"
#include "core/text_embedder.h"

namespace kelavant::decide_testing {

// The defaults text of the decision options as one JSON object, written as raw string pieces that
// join into a single literal with nothing between them, so each piece carries its own commas; the
// two oos limits are null.
inline constexpr std::string_view kDefaultsText =
    R"({"permute":false,"permute_below_confidence":0.0,"permute_groups":false,)"
    R"("permute_shortlisted_final":true,"experience_k":8,"experience_weight":2.0,)"
    R"("experience_temperature":0.2,"experience_candidates":3,"experience_auto_trust":false,)"
    R"("experience_below_margin":0.5,"experience_override_agree":6,)"
    R"("experience_override_min_trust":0.6,"experience_memory_first_margin":0.2,)"
    R"("embed_shortlist":0,"embed_shortlist_union":false,"max_options_per_pass":16,)"
    R"("finalists_per_group":3,"min_confidence":0.0,"oos_min_similarity":null,)"
    R"("oos_below_probability":null,"script_gate":true,"cache":true,"round_probabilities":true})";

// Parses JSON text for a test; a parse failure stops at KV_CHECK instead of returning an error, so
// callers can pass literals straight in.
inline json::Value J(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return *v;
}

// Parses a definition as a question with the fixed id "q1"; malformed JSON and a definition
// refused by sequence::parse_question both fail the check.
inline Question question(std::string_view definition) {
  Result<json::Value> v = json::parse(definition);
  KV_CHECK(v.ok());
  Result<Question> q = sequence::parse_question("q1", *v);
  KV_CHECK(q.ok());
  return *q;
}

// A unit vector in the plane at `degrees`.
inline std::vector<float> at(double degrees) {
  // Degrees to radians: at(90) is about (0, 1) and at(60) about (0.5, 0.866), so the cosine of
  // at(a) and at(b) is cos(a - b), which lets a test set a similarity by an angle.
  const double r = degrees * (std::numbers::pi / 180.0);
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

// n consecutive values from `from`: iota(3, 2) is {2, 3, 4} and iota(0) is empty.
inline std::vector<std::size_t> iota(std::size_t n, std::size_t from = 0) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = from + i;
  return out;
}

// Packs probabilities and a neighbour count, 8 unless given, into a decide::Knn.
inline decide::Knn knn_of(std::vector<double> p, std::size_t neighbours = 8) {
  return decide::Knn{std::move(p), neighbours};
}

using ruvo_testing::WordEncoder;
using VectorList = std::vector<std::vector<float>>;

// The WordEncoder id of one word, for comparing token ids against words.
inline std::uint32_t word(std::string_view w) { return WordEncoder::word_id(w); }

// The ids of the option text behind marker j of batch row r: from after its
// mask up to the next mask or separator.
inline std::vector<std::uint32_t> option_ids(const RuvoBatch& b, std::size_t r, std::size_t j) {
  // marker_pos, marker_mask, input_ids and attention_mask are row-major: marker j of row r sits at
  // r*markers+j and token i at r*length+i. The scan starts one past the marker and ends at the
  // row's end, at the first padding cell, or before the next mask or separator id.
  const std::size_t pos = static_cast<std::size_t>(b.marker_pos[r * b.markers + j]);
  std::vector<std::uint32_t> ids;
  for (std::size_t i = pos + 1; i < b.length && b.attention_mask[r * b.length + i] == 1; ++i) {
    const auto id = static_cast<std::uint32_t>(b.input_ids[r * b.length + i]);
    if (id == WordEncoder::kMask || id == WordEncoder::kSep) break;
    ids.push_back(id);
  }
  return ids;
}

inline std::vector<std::uint32_t> row_ids(const RuvoBatch& b, std::size_t r) {
  std::vector<std::uint32_t> ids;
  // Takes the row up to its first cell with mask other than 1, so it treats a row as an unpadded
  // prefix followed by padding.
  for (std::size_t i = 0; i < b.length && b.attention_mask[r * b.length + i] == 1; ++i) {
    ids.push_back(static_cast<std::uint32_t>(b.input_ids[r * b.length + i]));
  }
  return ids;
}

// An option "wN" scores N; any other option 0.
inline float score_by_number(std::span<const std::uint32_t> option) {
  // The score is the first id minus 100, so id 107 scores 7; an empty option, or a first id below
  // 100 or from 10000 up, scores 0.
  if (option.empty() || option[0] < 100 || option[0] >= 10000) return 0.0f;
  return static_cast<float>(option[0] - 100);
}

// Options scored by the first word of their text.
inline std::function<float(std::span<const std::uint32_t>)> score_by_word(
    std::vector<std::pair<std::string, double>> scores) {
  // The pairs are copied into the closure, so the scorer outlives its argument; only the option's
  // first id is compared, the first matching pair wins, and an unmatched or empty option scores 0.
  return [scores](std::span<const std::uint32_t> option) {
    for (const auto& [w, s] : scores) {
      if (!option.empty() && option[0] == word(w)) return static_cast<float>(s);
    }
    return 0.0f;
  };
}

// A pooled vector counting the words "cat" and "dog" in the row, plus a
// small constant.
inline std::vector<float> pooled_by_animal(std::span<const std::uint32_t> row) {
  // The third component is never zero, so a row with neither word still gets a non-zero vector;
  // "cat cat dog" gives (2, 1, 0.01).
  std::vector<float> v = {0.0f, 0.0f, 0.01f};
  for (std::uint32_t id : row) {
    if (id == word("cat")) v[0] += 1.0f;
    if (id == word("dog")) v[1] += 1.0f;
  }
  return v;
}

// Scripts the fake session: how it scores options and pools rows, whether it fails, and the config
// and row limit handed to the model in Build.
struct FakeSpec {
  std::function<float(std::span<const std::uint32_t>)> score = score_by_number;
  // Logits by marker index instead of by option (a position bias).
  bool by_position = false;
  // Maps a row's token ids to its pooled vector; an empty function leaves the pooled output
  // absent.
  std::function<std::vector<float>(std::span<const std::uint32_t>)> pooled = pooled_by_animal;
  // Switches the pooled output off and on while the model is in use.
  std::shared_ptr<std::atomic<bool>> pooled_on = std::make_shared<std::atomic<bool>>(true);
  // When set, every session call returns a Model error before any output is built.
  bool fail = false;
  RawCfg cfg;
  // Passed to RuvoModel::with_session as its rows-per-pass limit.
  std::uint64_t max_rows_per_pass = 64;
};

// Builds outputs shaped as the head's: logits [rows, markers], act_logits [rows, 2] and,
// optionally, pooled [rows, width].
inline Result<HeadOutputs> answer(const FakeSpec& spec, const RuvoBatch& b) {
  if (spec.fail) return VantError::Model("session broke");
  HeadOutputs out;
  const auto rows = static_cast<std::int64_t>(b.rows);
  out.logits.dims = {rows, static_cast<std::int64_t>(b.markers)};
  out.act_logits.dims = {rows, 2};
  for (std::size_t r = 0; r < b.rows; ++r) {
    for (std::size_t j = 0; j < b.markers; ++j) {
      // Masked-off marker slots get 0 so the logits stay dense; with by_position marker j scores j
      // whatever its text, so the last shown option always scores highest.
      float logit = 0.0f;
      if (b.marker_mask[r * b.markers + j]) {
        logit = spec.by_position ? static_cast<float>(j) : spec.score(option_ids(b, r, j));
      }
      out.logits.values.push_back(logit);
    }
    // Every row's act logits are (1, 0).
    out.act_logits.values.push_back(1.0f);
    out.act_logits.values.push_back(0.0f);
  }
  // The flag is read once per call. The dims are set again for each row, so the width recorded is
  // the last row's, and every row's vector must have that same width for the values to match the
  // dims.
  if (spec.pooled && spec.pooled_on->load()) {
    HeadOutput& p = out.pooled.emplace();
    for (std::size_t r = 0; r < b.rows; ++r) {
      const std::vector<float> v = spec.pooled(row_ids(b, r));
      p.dims = {rows, static_cast<std::int64_t>(v.size())};
      p.values.insert(p.values.end(), v.begin(), v.end());
    }
  }
  return out;
}

// A sentence embedder over a function of the text; records every call.
class FakeEmbedder final : public TextEmbedder {
 public:
  using Fn = std::function<std::vector<float>(const std::string&)>;
  // `name`, when given, is the identity (two fakes of one name stand for
  // the same model files).
  explicit FakeEmbedder(Fn fn, std::optional<std::string> name = std::nullopt)
      : fn_(std::move(fn)), name_(std::move(name)) {}

  // Without a name the fake reports the base TextEmbedder identity.
  std::string identity() const override { return name_ ? *name_ : TextEmbedder::identity(); }

  Result<VectorList> embed_texts(std::span<const std::string> texts) override {
    std::lock_guard lock(mu_);
    // The texts are recorded before the failure check, so a failing call still shows up in
    // calls(); the lock serialises concurrent calls, so each recorded entry is one whole call's
    // texts.
    calls_.emplace_back(texts.begin(), texts.end());
    if (fail_) return VantError::Model("embedder broke");
    VectorList out;
    for (const std::string& t : texts) out.push_back(fn_(t));
    return out;
  }

  // Returns a copy taken under the lock, so a test can read it while other calls go on.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  // Computes the vector of each text, one call per text.
  Fn fn_;
  std::optional<std::string> name_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
  bool fail_ = false;                            // guarded by mu_
};

// Text vectors: "cat" and "dog" counts for states, a table for the rest.
inline std::vector<float> animal_vector(const std::string& text) {
  // Marks presence, not counts: "cat cat" gives (1, 0, 0.01); find also matches inside longer
  // words.
  std::vector<float> v = {0.0f, 0.0f, 0.01f};
  if (text.find("cat") != std::string::npos) v[0] = 1.0f;
  if (text.find("dog") != std::string::npos) v[1] = 1.0f;
  return v;
}

// Options are w0 to w(n-1): choice_def(2) gives {"type":"choice","instructions":"pick
// one","criteria":["w0","w1"]}; the instructions are pasted into the JSON string as they are.
inline std::string choice_def(std::size_t n, std::string_view instructions = "pick one") {
  std::string def =
      R"({"type":"choice","instructions":")" + std::string(instructions) + R"(","criteria":[)";
  for (std::size_t i = 0; i < n; ++i) def += (i ? ",\"w" : "\"w") + std::to_string(i) + "\"";
  return def + "]}";
}

// labels_of({2, 0}) gives ["w2","w0"], and an empty list gives [].
inline std::string labels_of(const std::vector<std::size_t>& indices) {
  std::string out = "[";
  for (std::size_t i = 0; i < indices.size(); ++i) {
    out += (i ? ",\"w" : "\"w") + std::to_string(indices[i]) + "\"";
  }
  return out + "]";
}

inline std::vector<json::Value> states_of(std::string_view text) { return J(text).as_array(); }

// Build must run before any helper that uses system1_ or fake_.
class System1Test : public testing::Test {
 protected:
  void Build(FakeSpec spec = FakeSpec()) {
    spec_ = spec;
    // A fresh FakeModel per Build, so the batch log read by RowsPerCall and MarkersOfCall starts
    // empty; the session lambda keeps its own copy of the spec.
    fake_ = ruvo_testing::FakeModel();
    fake_.model = RuvoModel::with_session(
        std::make_unique<ruvo_testing::ScriptedSession>(
            fake_.log, [spec](const RuvoBatch& b, std::size_t) { return answer(spec, b); }),
        std::make_unique<WordEncoder>(), spec.cfg, "fake-model", spec.max_rows_per_pass);
    system1_ = System1::create(fake_.model);
  }

  std::shared_ptr<FakeEmbedder> AttachEmbedder(FakeEmbedder::Fn fn = animal_vector,
                                               std::optional<std::string> name = std::nullopt) {
    // Returned so the test can read calls() or call set_fail on the embedder now attached to
    // system1_.
    auto embedder = std::make_shared<FakeEmbedder>(std::move(fn), std::move(name));
    system1_->set_embedder(embedder);
    return embedder;
  }

  Result<json::Value> TryDecide(std::string_view states, std::string_view questions,
                                const DecideOptions& options = DecideOptions()) {
    // Returns the result unchecked, for tests that expect an error.
    return system1_->decide_batch(states_of(states), J(questions), options);
  }

  // The decision results of a call that must succeed.
  json::Array Decide(std::string_view states, std::string_view questions,
                     const DecideOptions& options = DecideOptions()) {
    Result<json::Value> got = TryDecide(states, questions, options);
    KV_CHECK(got.ok());
    return got->as_array();
  }

  // The answer to question `id` of the only state.
  json::Value DecideOne(std::string_view state, std::string_view questions, std::string_view id,
                        const DecideOptions& options = DecideOptions()) {
    json::Array results = Decide("[" + std::string(state) + "]", questions, options);
    KV_CHECK(results.size() == 1);
    // The results and the answer under `id` are dereferenced without a check, so both must exist.
    return *results[0].find("answers")->find(id);
  }

  json::Value Learn(std::string_view states, std::string_view questions, std::string_view labels) {
    // Learns from states, questions and one label object per state, all given as JSON text;
    // failure stops the test.
    Result<json::Value> got = system1_->learn(states_of(states), J(questions), states_of(labels));
    KV_CHECK(got.ok());
    return *got;
  }

  // Length of the forward row of `state` and question `definition`.
  std::size_t RowLength(std::string_view state, std::string_view definition) {
    const json::Value s = J(state);
    Result<Question> q = sequence::parse_question("q", J(definition));
    KV_CHECK(q.ok());
    // Builds the row as the model would, with a fresh WordEncoder and the spec's cfg lengths; the
    // last argument tells whether the state is an array.
    return sequence::build_sequence(WordEncoder(), s, *q, spec_.cfg.max_len, spec_.cfg.head_max_len,
                                    std::nullopt, s.is_array())
        .ids.size();
  }

  // The row count of every session call so far, in call order, read under the log's mutex.
  std::vector<std::size_t> RowsPerCall() {
    std::lock_guard lock(fake_.log->mu);
    std::vector<std::size_t> out;
    for (const RuvoBatch& b : fake_.log->batches) out.push_back(b.rows);
    return out;
  }

  // Marker counts of the rows of session call `call`, sorted.
  std::vector<std::size_t> MarkersOfCall(std::size_t call) {
    std::lock_guard lock(fake_.log->mu);
    const RuvoBatch& b = fake_.log->batches.at(call);
    std::vector<std::size_t> out;
    for (std::size_t r = 0; r < b.rows; ++r) {
      std::size_t n = 0;
      // Mask entries are summed as counts of the options present in the row.
      for (std::size_t j = 0; j < b.markers; ++j) n += b.marker_mask[r * b.markers + j];
      out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The answer's "vant" field written back to JSON text; the field must exist.
  static std::string Vant(const json::Value& answer) { return json::write(*answer.find("vant")); }

  FakeSpec spec_;
  ruvo_testing::FakeModel fake_;
  std::shared_ptr<System1> system1_;
};

// questions_of({{"a", choice_def(2)}}) gives {"a":{...}}; ids and definitions are pasted as they
// are.
inline std::string questions_of(std::vector<std::pair<std::string, std::string>> entries) {
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += (i ? ",\"" : "\"") + entries[i].first + "\":" + entries[i].second;
  }
  return out + "}";
}

}  // namespace kelavant::decide_testing

#endif  // KELAVANT_CORE_SYSTEM1_DECIDE_TESTING_H_
