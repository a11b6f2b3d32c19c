// Test doubles for code that runs the decision model: a word encoder and a
// scripted session, and a RuvoModel built over them. For unit tests only.
#ifndef KELAVANT_CORE_SYSTEM1_RUVO_TESTING_H_
#define KELAVANT_CORE_SYSTEM1_RUVO_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/system1/ruvo.h"
#include "core/system1/sequence.h"

namespace kelavant::ruvo_testing {

// One id per word (words are split at ASCII blanks): a word "w" followed by
// digits N is 100 + N, the mask token text is the mask id, any other word
// 10000 + its FNV-1a hash modulo 100000. So a text's token count is its word
// count, and ids below 100 are the special tokens only.
class WordEncoder final : public Encoder {
 public:
  static constexpr std::uint32_t kCls = 1;
  static constexpr std::uint32_t kSep = 2;
  static constexpr std::uint32_t kMask = 3;

  explicit WordEncoder(std::uint32_t pad = 0) : pad_(pad) {}

  std::vector<std::uint32_t> encode(std::string_view text) const override {
    std::vector<std::uint32_t> ids;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_blank(text[i])) ++i;
      std::size_t j = i;
      while (j < text.size() && !is_blank(text[j])) ++j;
      if (j > i) ids.push_back(word_id(text.substr(i, j - i)));
      i = j;
    }
    return ids;
  }
  std::uint32_t cls() const override { return kCls; }
  std::uint32_t sep() const override { return kSep; }
  std::uint32_t mask() const override { return kMask; }
  std::uint32_t pad() const override { return pad_; }
  std::string_view mask_token() const override { return "[MASK]"; }

  static std::uint32_t word_id(std::string_view w) {
    if (w == "[MASK]") return kMask;
    if (w.size() > 1 && w[0] == 'w' && w.size() <= 6 &&
        w.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      return 100 + static_cast<std::uint32_t>(std::stoul(std::string(w.substr(1))));
    }
    std::uint32_t h = 2166136261u;
    for (char c : w) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return 10000 + h % 100000;
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  std::uint32_t pad_;
};

// Everything a ScriptedSession was asked to run, in call order.
struct SessionLog {
  std::mutex mu;
  std::vector<RuvoBatch> batches;  // guarded by mu
  std::size_t calls() {
    std::lock_guard<std::mutex> lock(mu);
    return batches.size();
  }
};

// What the session answers for a batch; `call` counts runs from 0.
using Script = std::function<Result<HeadOutputs>(const RuvoBatch& batch, std::size_t call)>;

// Head outputs for `batch`: logits [B, M] from `logit(row, marker)` (every
// column, markers past a row's positions included), act_logits [B, 2] from
// `act(row)`, and pooled [B, pooled_width] with value row + column / 10 when
// a width is given.
inline HeadOutputs MakeOutputs(
    const RuvoBatch& batch, const std::function<float(std::size_t, std::size_t)>& logit,
    const std::function<std::pair<float, float>(std::size_t)>& act = nullptr,
    std::optional<std::size_t> pooled_width = std::nullopt) {
  HeadOutputs out;
  const auto b = static_cast<std::int64_t>(batch.rows);
  out.logits.dims = {b, static_cast<std::int64_t>(batch.markers)};
  out.act_logits.dims = {b, 2};
  for (std::size_t r = 0; r < batch.rows; ++r) {
    for (std::size_t j = 0; j < batch.markers; ++j) out.logits.values.push_back(logit(r, j));
    const std::pair<float, float> a = act ? act(r) : std::pair<float, float>{0.0f, 0.0f};
    out.act_logits.values.push_back(a.first);
    out.act_logits.values.push_back(a.second);
  }
  if (pooled_width) {
    HeadOutput& p = out.pooled.emplace();
    p.dims = {b, static_cast<std::int64_t>(*pooled_width)};
    for (std::size_t r = 0; r < batch.rows; ++r) {
      for (std::size_t c = 0; c < *pooled_width; ++c) {
        p.values.push_back(static_cast<float>(r) + static_cast<float>(c) / 10.0f);
      }
    }
  }
  return out;
}

// The default script: each marker's logit is its marker index (so the last
// option of a row scores highest), act logits (0, 0).
inline Result<HeadOutputs> MarkerIndexLogits(const RuvoBatch& batch, std::size_t /*call*/) {
  return MakeOutputs(batch, [](std::size_t, std::size_t j) { return static_cast<float>(j); });
}

// A session that records every batch and answers with `script`.
class ScriptedSession final : public RuvoSession {
 public:
  explicit ScriptedSession(std::shared_ptr<SessionLog> log, Script script = MarkerIndexLogits)
      : log_(std::move(log)), script_(std::move(script)) {}

  Result<HeadOutputs> run(const RuvoBatch& batch) override {
    std::size_t call;
    {
      std::lock_guard<std::mutex> lock(log_->mu);
      call = log_->batches.size();
      log_->batches.push_back(batch);
    }
    return script_(batch, call);
  }

 private:
  std::shared_ptr<SessionLog> log_;
  Script script_;
};

// A model over a ScriptedSession and a WordEncoder.
struct FakeModel {
  std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
  std::shared_ptr<RuvoModel> model;
};

inline FakeModel MakeFakeModel(Script script = MarkerIndexLogits, const RawCfg& cfg = RawCfg(),
                               std::uint64_t max_rows_per_pass = 8, std::uint32_t pad = 0) {
  FakeModel f;
  f.model = RuvoModel::with_session(std::make_unique<ScriptedSession>(f.log, std::move(script)),
                                    std::make_unique<WordEncoder>(pad), cfg, "fake-model",
                                    max_rows_per_pass);
  return f;
}

}  // namespace kelavant::ruvo_testing

#endif  // KELAVANT_CORE_SYSTEM1_RUVO_TESTING_H_
