// The sentence embedder: texts to unit-length vectors of 32-bit floats with
// a sentence-encoder ONNX model (token states averaged under the attention
// mask, then normalised).
#ifndef KELAVANT_CORE_SYSTEM1_EMBEDDER_H_
#define KELAVANT_CORE_SYSTEM1_EMBEDDER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/system1/runtime.h"
#include "core/text_embedder.h"
#include "core/tokenizer/tokenizer.h"

namespace kelavant {

// The files of an embedder directory and the model's tensor names (external
// format).
inline constexpr const char* kEmbedderConfigFile = "embedder_config.json";
inline constexpr const char* kEmbedderTokenizerFile = "tokenizer.json";
inline constexpr const char* kEmbedderModelFile = "model.onnx";
inline constexpr const char* kInputIdsName = "input_ids";
inline constexpr const char* kAttentionMaskName = "attention_mask";
inline constexpr const char* kTokenTypeIdsName = "token_type_ids";
inline constexpr const char* kLastHiddenStateName = "last_hidden_state";

// The content of "embedder_config.json": {"max_seq_length": n} (required)
// or [n]; read with repeated keys rejected.
struct EmbedderCfg {
  std::uint64_t max_seq_length = 0;
  bool operator==(const EmbedderCfg&) const = default;
};

// One padded batch of the sentence encoder: three [batch, length] tensors in
// row-major order, 0 after the end of each text.
struct EncoderBatch {
  std::size_t batch = 0;
  std::size_t length = 0;
  std::vector<std::int64_t> input_ids;
  std::vector<std::int64_t> attention_mask;
  std::vector<std::int64_t> token_type_ids;
};

// The model's "last_hidden_state" output as it came back: its dimensions,
// element count and data, kept alive by `owner`.
struct HiddenStates {
  std::vector<std::int64_t> dims;
  std::size_t element_count = 0;
  const float* data = nullptr;
  std::shared_ptr<const void> owner;
};

// The sentence-encoder model behind an Embedder: one forward pass over a
// padded batch. Not synchronised: the Embedder calls run() under its session
// mutex. Errors are VantError::Model.
class SentenceModel {
 public:
  virtual ~SentenceModel() = default;
  virtual Result<HiddenStates> run(const EncoderBatch& batch) = 0;
};

// The ONNX Runtime sentence encoder: feeds "input_ids", "attention_mask" and
// "token_type_ids" (in this order) and reads "last_hidden_state" as 32-bit
// floats.
class OrtSentenceModel final : public SentenceModel {
 public:
  explicit OrtSentenceModel(runtime::Session session) : session_(std::move(session)) {}
  Result<HiddenStates> run(const EncoderBatch& batch) override;

 private:
  runtime::Session session_;
};

// Embedder: the tokenizer (padding off, truncation to max_seq_length tokens),
// the sentence-encoder model behind the session mutex, the directory it was
// loaded from and max_seq_length.
//
// Immutable after loading and shared through std::shared_ptr by the engine's
// slot, the memory and the decision model; a replaced embedder lives until
// its last running call ends. embed() may be called from any number of
// threads: tokenisation runs unlocked on the calling thread, the model runs one batch at a time
// under the session mutex, which is held from the run through the pooling of
// that batch. Callers must hold no engine lock that other embedding callers
// need for longer than they are willing to wait.
//
// Failure: a failed call changes nothing. A fault (a thrown Fault or any
// exception) while the session mutex is held marks the embedder broken:
// every later call fails with "embedder lock poisoned"; loading the
// directory again gives a fresh one.
class Embedder final : public TextEmbedder {
 public:
  // Most texts run through the model at once.
  static constexpr std::size_t kMaxBatch = 64;

  // Loads `dir`: a directory or ort_dylib holding a NUL fails first
  // (VantError::InvalidInput); then ONNX Runtime (runtime::ensure_ort with
  // options.ort_dylib), "embedder_config.json" (VantError::Io, then
  // VantError::Json), "tokenizer.json" (VantError::Model "tokenizer: {}"),
  // the limit (VantError::Model when max_seq_length leaves no room for a
  // token of text beside the special tokens the tokenizer adds to one text)
  // and the session over "model.onnx" with options.intra_threads
  // (VantError::Model with ONNX Runtime's message). Only regular files are
  // read, each within its size cap (core/file.h; VantError::Io otherwise).
  // `model_file` and `max_rows_per_pass` are not used.
  static Result<std::shared_ptr<Embedder>> load(const std::filesystem::path& dir,
                                                const LoadOptions& options);

  // An embedder over any model (tests use a fake one). Switches the
  // tokenizer's padding off and sets its truncation to `max_seq_length`
  // (stride 0, longest first, from the right); VantError::Model when the
  // limit leaves no room for text (as load()), or "tokenizer: {}" when the
  // tokenizer refuses that truncation.
  static Result<std::shared_ptr<Embedder>> with_model(std::unique_ptr<SentenceModel> model,
                                                      tokenizer::Tokenizer tokenizer,
                                                      std::filesystem::path dir,
                                                      std::uint64_t max_seq_length);

  // One vector per text, in input order. No texts: an empty list, the model
  // does not run and the mutex is not taken. Errors (VantError::Model):
  // "tokenize: {}" (before the model runs), ONNX Runtime's message, an
  // output that cannot be pooled, "embedder lock poisoned". An error in any
  // batch fails the whole call.
  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) const;

  // TextEmbedder: forwards to embed().
  Result<std::vector<std::vector<float>>> embed_texts(std::span<const std::string> texts) override {
    return embed(texts);
  }

  // A loaded embedder is named by the contents of the three files it was
  // built from (not by its directory), so reloading the same files, also
  // from another directory, gives the same identity. One built by
  // with_model() is unique to itself.
  std::string identity() const override;

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t max_seq_length() const { return max_seq_length_; }

  // Private state; use load() or with_model().
  struct Private {};
  Embedder(Private, std::unique_ptr<SentenceModel> model, tokenizer::Tokenizer tokenizer,
           std::filesystem::path dir, std::uint64_t max_seq_length);

 private:
  mutable std::mutex session_mu_;
  mutable bool poisoned_ = false;         // guarded by session_mu_
  std::unique_ptr<SentenceModel> model_;  // run only under session_mu_
  tokenizer::Tokenizer tokenizer_;
  std::filesystem::path dir_;
  std::uint64_t max_seq_length_;
  std::string identity_;  // set once by load(), before the embedder is shared
};

namespace embedder {

// Text positions ordered by token count ascending; equal counts keep their
// input order.
std::vector<std::size_t> length_order(std::span<const std::size_t> token_counts);

// Mean of each row's hidden states over the positions whose mask is 1
// (divided by max(count, 1e-9)), scaled to unit length (norm floored at
// 1e-12), all in 32-bit floats summed in token order. VantError::Model when
// the output has fewer than three dimensions or fewer elements than
// batch x length x hidden.
Result<std::vector<std::vector<float>>> pool(const HiddenStates& states, const EncoderBatch& batch);

}  // namespace embedder
}  // namespace kelavant

namespace kelavant::json {
template <>
struct Reader<EmbedderCfg> {
  static Result<EmbedderCfg> read(const Value& v, const ReadContext& ctx);
};
}  // namespace kelavant::json

#endif  // KELAVANT_CORE_SYSTEM1_EMBEDDER_H_
