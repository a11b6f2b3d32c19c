// The decision model: a small ONNX classifier with a subword tokenizer, read
// from a model directory. It runs any number of model rows (Encoded) through
// its session in length-sorted chunks and returns one Row of head outputs per
// row, picks the softmax temperature for a question kind and option count,
// and answers a questions object about one state on its own ("predict").
//
// The session is a seam (RuvoSession): RuvoModel::load builds the ONNX
// Runtime one, and tests build a model over a fake session and a fake
// Encoder with RuvoModel::with_session.
#ifndef KELAVANT_CORE_SYSTEM1_RUVO_H_
#define KELAVANT_CORE_SYSTEM1_RUVO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/system1/runtime.h"
#include "core/system1/sequence.h"
#include "core/tokenizer/tokenizer.h"

namespace kelavant {

// The files of a decision-model directory besides "rl_agent_config.json"
// and the ONNX file named by LoadOptions::model_file (external format).
inline constexpr const char* kRuvoTokenizerFile = "tokenizer.json";
inline constexpr const char* kRuvoTokenizerConfigFile = "tokenizer_config.json";

// The decision model's tensor names (external format). Inputs are fed in
// this order.
inline constexpr const char* kRuvoInputIds = "input_ids";
inline constexpr const char* kRuvoAttentionMask = "attention_mask";
inline constexpr const char* kRuvoMarkerPos = "marker_pos";
inline constexpr const char* kRuvoMarkerMask = "marker_mask";
inline constexpr const char* kRuvoQtype = "qtype";
inline constexpr const char* kRuvoLogits = "logits";
inline constexpr const char* kRuvoActLogits = "act_logits";
inline constexpr const char* kRuvoPooled = "pooled";

// Tok: the decision model's tokenizer as the row builder's Encoder. The
// tokenizer is used exactly as loaded (its own truncation and padding
// settings included). Immutable; safe to use from any number of threads.
class Tok final : public Encoder {
 public:
  Tok(tokenizer::Tokenizer tokenizer, std::string mask_token, std::uint32_t cls_id,
      std::uint32_t sep_id, std::uint32_t mask_id, std::uint32_t pad_id);

  // The tokenizer of `dir` ("tokenizer.json") with the special tokens named
  // by "tokenizer_config.json" ("cls_token", "sep_token", "mask_token",
  // "pad_token" when they are JSON strings; "[CLS]", "[SEP]", "[MASK]",
  // "[PAD]" otherwise; a missing or broken file counts as giving none).
  // Errors: VantError::Model "tokenizer: {}" when "tokenizer.json" cannot be
  // loaded, "tokenizer has no {}" for the first token text without an id.
  static Result<Tok> from_dir(const std::filesystem::path& dir);

  // The encoding of `text` without special tokens; empty when the
  // tokenizer fails.
  std::vector<std::uint32_t> encode(std::string_view text) const override;
  std::uint32_t cls() const override { return cls_id_; }
  std::uint32_t sep() const override { return sep_id_; }
  std::uint32_t mask() const override { return mask_id_; }
  std::uint32_t pad() const override { return pad_id_; }
  std::string_view mask_token() const override { return mask_token_; }

  const tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  tokenizer::Tokenizer tokenizer_;
  std::string mask_token_;
  std::uint32_t cls_id_;
  std::uint32_t sep_id_;
  std::uint32_t mask_id_;
  std::uint32_t pad_id_;
};

// Row: the model's outputs for one input row.
struct Row {
  // One logit per entry of the row's Encoded::positions, in marker order.
  std::vector<float> logits;
  // The row's vector of the optional "pooled" output; none when the model
  // has no such output.
  std::optional<std::vector<float>> pooled;
  // Probability of class 0 of the softmax (temperature 1) of the row's
  // "act_logits".
  double act_probability = 0.0;

  bool operator==(const Row&) const = default;
};

// One chunk of rows as the five input tensors, row-major. B = rows,
// L = length (the longest ids of the chunk), M = markers (the most
// positions of a row, at least 1).
struct RuvoBatch {
  std::size_t rows = 0;
  std::size_t length = 0;
  std::size_t markers = 1;
  std::vector<std::int64_t> input_ids;       // [B, L], pad id after each row's ids
  std::vector<std::int64_t> attention_mask;  // [B, L], 1 at real ids
  std::vector<std::int64_t> marker_pos;      // [B, M], 0 after each row's positions
  std::vector<std::uint8_t> marker_mask;     // [B, M] booleans, 1 at real positions
  std::vector<std::int64_t> qtype;           // [B]: 0 choice, 1 score, 2 noul
};

// One 32-bit float output of the model as it came back, copied out of the
// runtime's buffers.
struct HeadOutput {
  std::vector<std::int64_t> dims;
  std::vector<float> values;

  bool operator==(const HeadOutput&) const = default;
};

// The head outputs of one chunk: "logits" [B, M], "act_logits" [B, A] and,
// when the model has it, "pooled" [B, P].
struct HeadOutputs {
  HeadOutput logits;
  HeadOutput act_logits;
  std::optional<HeadOutput> pooled;
};

// The session behind a RuvoModel: one forward pass over a chunk. Not
// synchronised: RuvoModel calls run() only under its session mutex. Errors
// are VantError::Model.
class RuvoSession {
 public:
  virtual ~RuvoSession() = default;
  virtual Result<HeadOutputs> run(const RuvoBatch& batch) = 0;
};

// The ONNX Runtime session of a decision model: feeds the five inputs by
// name and reads "logits", "act_logits" and, when the graph has it,
// "pooled".
class OrtRuvoSession final : public RuvoSession {
 public:
  // New session options (creating the process-wide environment on first
  // use), optimisation level 3, `intra_threads` threads when not 0, the
  // session over `model_path`. VantError::Model with ONNX Runtime's message
  // on failure, and when the graph lacks a "logits" or "act_logits" output.
  // REQUIRES: runtime::ensure_ort succeeded.
  static Result<std::unique_ptr<OrtRuvoSession>> create(const std::filesystem::path& model_path,
                                                        std::uint64_t intra_threads);
  ~OrtRuvoSession() override;
  OrtRuvoSession(const OrtRuvoSession&) = delete;
  OrtRuvoSession& operator=(const OrtRuvoSession&) = delete;

  Result<HeadOutputs> run(const RuvoBatch& batch) override;

  bool has_pooled() const { return has_pooled_; }

  // Private state; use create().
  struct Private {};
  OrtRuvoSession(Private, runtime::Session session, bool has_pooled)
      : session_(std::move(session)), has_pooled_(has_pooled) {}

 private:
  runtime::Session session_;
  bool has_pooled_;
};

// RuvoModel: the loaded decision model.
//
// Immutable after loading apart from the session behind the session mutex;
// held through std::shared_ptr by its System1, so a replaced model lives
// until the last running call that holds it ends. run() and predict() may
// be called from any number of threads: encoding and tensor building take
// no lock, the session runs one chunk at a time under the session mutex
// (held from the run until the chunk's outputs are copied), so concurrent
// callers interleave at chunk boundaries. Callers must hold no engine lock
// while they run the model.
//
// Failure: a failed run returns no rows and changes nothing. A fault (a
// thrown Fault or any exception) while the session mutex is held marks the
// session broken: every later run fails with "session lock poisoned";
// loading the directory again gives a fresh model.
class RuvoModel {
 public:
  // Loads a model directory, stopping at the first failure: a directory,
  // model_file or ort_dylib holding a NUL (VantError::InvalidInput),
  // runtime::ensure_ort (VantError::Model with the stored text),
  // "rl_agent_config.json" (VantError::Io, then VantError::Json), the
  // tokenizer and its special tokens (Tok::from_dir), the session over
  // options.model_file joined to `dir` (VantError::Model; VantError::Io for
  // a file that is not a regular one). The directory is kept as given.
  static Result<std::shared_ptr<RuvoModel>> load(const std::filesystem::path& dir,
                                                 const LoadOptions& options);

  // A model over any session and encoder (tests use fakes). Temperatures are
  // clamped from `cfg`, english_only follows cfg.encoder and
  // max_rows_per_pass 0 is raised to 1.
  static std::shared_ptr<RuvoModel> with_session(std::unique_ptr<RuvoSession> session,
                                                 std::unique_ptr<const Encoder> encoder,
                                                 const RawCfg& cfg, std::filesystem::path dir,
                                                 std::uint64_t max_rows_per_pass);

  // One Row per input row, in input order. The rows are ordered by ids
  // length (stable) and run in chunks of max_rows_per_pass. No rows: an
  // empty list, the session is not run and the mutex is not taken. Errors
  // (VantError::Model): the session's, an output that does not hold what
  // the rows need, "session lock poisoned". An error in any chunk fails the
  // whole call. REQUIRES: no null pointers in `rows`.
  Result<std::vector<Row>> run(std::span<const Encoded* const> rows) const;
  Result<std::vector<Row>> run(std::span<const Encoded> rows) const;

  // The softmax temperature for `kind` with `n` options: the value stored
  // under "{kind}:{bin}" (bins "2", "3-5", "6-10", "11+") when present, else
  // the head temperature of the kind. Always in [0.5, 5.0].
  double temperature(QuestionKind kind, std::size_t n) const;

  // Plain prediction: answers every question of `questions` about `state`
  // with the model alone, one row per question, all in one run() call. The
  // reply is {"mode": "vant-ruvo-onnx", "answers": {id: answer record},
  // "usage": {"input_tokens": n, "output_tokens": 0}}. Errors: the
  // VantError::InvalidInput of parse_questions, InvalidInput "question {}:
  // only {} of {} option markers fit in max_len={} (head_max_len={})" (the
  // model is not run then), and the errors of run(). Takes the session mutex
  // only inside run().
  Result<json::Value> predict(const json::Value& state, const json::Value& questions) const;

  // The encoder rows are built with (the model's Tok after load()).
  const Encoder& tok() const { return *encoder_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& encoder() const { return encoder_name_; }
  std::uint64_t max_len() const { return max_len_; }
  std::uint64_t head_max_len() const { return head_max_len_; }
  const std::array<double, 3>& head_temperature() const { return head_temperature_; }
  const std::unordered_map<std::string, double>& temperature_by_options() const {
    return temperature_by_options_;
  }
  std::uint64_t max_rows_per_pass() const { return max_rows_per_pass_; }
  bool english_only() const { return english_only_; }

  // Private state; use load() or with_session().
  struct Private {};
  RuvoModel(Private, std::unique_ptr<RuvoSession> session, std::unique_ptr<const Encoder> encoder,
            const RawCfg& cfg, std::filesystem::path dir, std::uint64_t max_rows_per_pass);

 private:
  std::unique_ptr<const Encoder> encoder_;
  mutable std::mutex session_mu_;
  mutable bool poisoned_ = false;         // guarded by session_mu_
  std::unique_ptr<RuvoSession> session_;  // run only under session_mu_
  std::unordered_map<std::string, double> temperature_by_options_;
  std::string encoder_name_;
  std::filesystem::path dir_;
  std::uint64_t max_len_;
  std::uint64_t head_max_len_;
  std::array<double, 3> head_temperature_;
  std::uint64_t max_rows_per_pass_;
  bool english_only_;
};

namespace ruvo {

// The "mode" of a "predict" reply (external format).
inline constexpr const char* kPredictMode = "vant-ruvo-onnx";

// Input indices ordered by ids length, shortest first; equal lengths keep
// their input order.
std::vector<std::size_t> length_order(std::span<const Encoded* const> rows);

// The input tensors of one chunk (rows in chunk order) with `pad_id` after
// each row's ids.
RuvoBatch build_batch(std::span<const Encoded* const> chunk, std::uint32_t pad_id);

// The Rows of one chunk from its head outputs, in chunk order. Checks that
// every output has at least two dimensions and holds what the rows need
// (VantError::Model otherwise); "act_logits" must have at least one column.
Result<std::vector<Row>> read_rows(std::span<const Encoded* const> chunk,
                                   const HeadOutputs& outputs);

// The option-count bin of a temperature key: "2", "3-5", "6-10", "11+".
std::string_view option_bin(std::size_t n);

}  // namespace ruvo
}  // namespace kelavant

#endif  // KELAVANT_CORE_SYSTEM1_RUVO_H_
