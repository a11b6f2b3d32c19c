/*
 * Turns texts into unit-length sentence vectors with an ONNX Runtime encoder. load reads the
 * config, tokenizer and model from a directory, limits tokenization by truncation, builds the
 * session and fingerprints all three files as the identity. embed tokenizes every text first,
 * orders them by token count, packs them into zero-padded batches of at most kMaxBatch, and runs
 * each batch under session_mu_. Hidden states are mean-pooled over real tokens and L2-normalised,
 * and each vector goes back to the position of its text. Once poisoned_ is set, every later batch
 * fails with kPoisoned.
 */
#include "core/system1/embedder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "core/file.h"
#include "core/system1/poison.h"

namespace kelavant::json {

Result<EmbedderCfg> Reader<EmbedderCfg>::read(const Value& v, const ReadContext& ctx) {
  // Built on first use and never freed, so the reader lasts for the whole process; max_seq_length
  // is the one required field.
  static const auto* const kReader = new StructReader<EmbedderCfg>(
      std::move(StructReader<EmbedderCfg>("struct Cfg")
                    .required("max_seq_length", &EmbedderCfg::max_seq_length)));
  return kReader->read(v, ctx);
}

}  // namespace kelavant::json

namespace kelavant {
namespace {

constexpr const char* kPoisoned = "embedder lock poisoned";

// Padding off and truncation to `max_seq_length` tokens (stride 0, longest
// first, from the right). A limit that leaves no room for one token of text
// beside the special tokens of a single sequence is refused: every text
// would be cut to nothing and get the same vector.
Status configure_tokenizer(tokenizer::Tokenizer& tokenizer, std::uint64_t max_seq_length) {
  // Counts the special tokens of a single sequence: if the tokenizer adds 2, a limit of 2 is
  // refused and 3 is the smallest accepted.
  const std::size_t specials = tokenizer.num_special_tokens_to_add(/*pair=*/false);
  if (max_seq_length <= specials) {
    return VantError::Model(
        "max_seq_length " + std::to_string(max_seq_length) + " in " + kEmbedderConfigFile +
        " leaves no room for text: the tokenizer adds " + std::to_string(specials) +
        (specials == 1 ? " special token" : " special tokens") +
        " to each text, so the smallest that works is " + std::to_string(specials + 1));
  }
  // Padding is off because embed pads each batch itself, to that batch's longest text.
  tokenizer.no_padding();
  tokenizer::Truncation truncation;
  truncation.max_length = max_seq_length;
  truncation.stride = 0;
  truncation.strategy = tokenizer::TruncationStrategy::kLongestFirst;
  truncation.direction = tokenizer::Direction::kRight;
  if (Status st = tokenizer.set_truncation(truncation); !st.ok()) {
    return VantError::Model("tokenizer: " + st.error().message());
  }
  return OkStatus();
}

}  // namespace

// ---- the ONNX Runtime model ------------------------------------------------

Result<HiddenStates> OrtSentenceModel::run(const EncoderBatch& batch) {
  // All three inputs share this [batch, length] shape and byte size.
  const std::int64_t shape[2] = {static_cast<std::int64_t>(batch.batch),
                                 static_cast<std::int64_t>(batch.length)};
  const std::size_t bytes = batch.batch * batch.length * sizeof(std::int64_t);
  // ONNX Runtime only reads input buffers; the API takes them as void*.
  auto over = [&](const std::vector<std::int64_t>& data) {
    return runtime::tensor_over(const_cast<std::int64_t*>(data.data()), bytes, shape,
                                ort::kElementInt64);
  };
  ASSIGN_OR_RETURN(runtime::OwnedValue ids, over(batch.input_ids));
  ASSIGN_OR_RETURN(runtime::OwnedValue mask, over(batch.attention_mask));
  ASSIGN_OR_RETURN(runtime::OwnedValue types, over(batch.token_type_ids));
  std::vector<runtime::OwnedValue> inputs;
  inputs.reserve(3);
  inputs.push_back(std::move(ids));
  inputs.push_back(std::move(mask));
  inputs.push_back(std::move(types));
  static constexpr const char* kInputNames[] = {kInputIdsName, kAttentionMaskName,
                                                kTokenTypeIdsName};
  static constexpr const char* kOutputNames[] = {kLastHiddenStateName};
  ASSIGN_OR_RETURN(std::vector<runtime::OwnedValue> outputs,
                   session_.run(kInputNames, inputs, kOutputNames));
  // The output value moves into a shared_ptr that the result keeps as owner, so states.data, read
  // from that value, lives as long as the HiddenStates and its copies.
  auto owner = std::make_shared<runtime::OwnedValue>(std::move(outputs[0]));
  ASSIGN_OR_RETURN(runtime::FloatTensor tensor, runtime::read_float_tensor(*owner));
  HiddenStates states;
  states.dims = std::move(tensor.dims);
  states.element_count = tensor.element_count;
  states.data = tensor.data;
  states.owner = std::move(owner);
  return states;
}

// ---- pooling -----------------------------------------------------------------

namespace embedder {

std::vector<std::size_t> length_order(std::span<const std::size_t> token_counts) {
  std::vector<std::size_t> order(token_counts.size());
  // The sort is stable, so texts of equal length keep input order: counts {5, 3, 5, 2} give {3, 1,
  // 0, 2}.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return token_counts[a] < token_counts[b]; });
  return order;
}

Result<std::vector<std::vector<float>>> pool(const HiddenStates& states,
                                             const EncoderBatch& batch) {
  if (states.dims.size() < 3) {
    return VantError::Model("output \"last_hidden_state\" has " +
                            std::to_string(states.dims.size()) +
                            " dimensions; it needs [batch, length, hidden]");
  }
  if (states.dims[2] < 0) {
    return VantError::Model("output \"last_hidden_state\" has a negative hidden size");
  }
  const auto hidden = static_cast<std::size_t>(states.dims[2]);
  const std::size_t rows = batch.batch * batch.length;
  // The division check keeps rows * hidden from overflowing before it is compared; a hidden size
  // of 0 skips both checks, as the loops below then read nothing.
  if (hidden != 0 && (rows > std::numeric_limits<std::size_t>::max() / hidden ||
                      states.element_count < rows * hidden)) {
    return VantError::Model("output \"last_hidden_state\" holds " +
                            std::to_string(states.element_count) + " values, fewer than " +
                            std::to_string(batch.batch) + " x " + std::to_string(batch.length) +
                            " x " + std::to_string(hidden));
  }
  if (hidden != 0) KV_CHECK(states.data != nullptr);

  std::vector<std::vector<float>> out(batch.batch);
  for (std::size_t k = 0; k < batch.batch; ++k) {
    std::vector<float> sum(hidden, 0.0f);
    float count = 0.0f;
    for (std::size_t j = 0; j < batch.length; ++j) {
      // Only cells with mask 1 are averaged, so padding never moves a vector.
      if (batch.attention_mask[k * batch.length + j] != 1) continue;
      const float* h = states.data + (k * batch.length + j) * hidden;
      for (std::size_t d = 0; d < hidden; ++d) sum[d] += h[d];
      count += 1.0f;
    }
    // A row with no real tokens divides by 1e-9 instead of 0, and the 1e-12 norm floor keeps a
    // zero sum at zero instead of NaN. Worked: one token (3, 4) gives mean (3, 4), norm 5 and
    // vector (0.6, 0.8).
    const float denominator = std::max(count, 1e-9f);
    for (float& x : sum) x /= denominator;
    float squares = 0.0f;
    for (float x : sum) squares += x * x;
    const float norm = std::max(std::sqrt(squares), 1e-12f);
    for (float& x : sum) x /= norm;
    out[k] = std::move(sum);
  }
  return out;
}

}  // namespace embedder

// ---- the embedder ------------------------------------------------------------

Embedder::Embedder(Private, std::unique_ptr<SentenceModel> model, tokenizer::Tokenizer tokenizer,
                   std::filesystem::path dir, std::uint64_t max_seq_length)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      dir_(std::move(dir)),
      max_seq_length_(max_seq_length) {}

Result<std::shared_ptr<Embedder>> Embedder::with_model(std::unique_ptr<SentenceModel> model,
                                                       tokenizer::Tokenizer tokenizer,
                                                       std::filesystem::path dir,
                                                       std::uint64_t max_seq_length) {
  KV_CHECK(model != nullptr);
  // The limit is checked before construction, so an Embedder never holds a tokenizer that
  // truncates text to nothing.
  RETURN_IF_ERROR(configure_tokenizer(tokenizer, max_seq_length));
  return std::make_shared<Embedder>(Private{}, std::move(model), std::move(tokenizer),
                                    std::move(dir), max_seq_length);
}

Result<std::shared_ptr<Embedder>> Embedder::load(const std::filesystem::path& dir,
                                                 const LoadOptions& options) {
  RETURN_IF_ERROR(runtime::check_load_paths(dir, options, /*model_file_used=*/false));
  RETURN_IF_ERROR(runtime::ensure_ort(options.ort_dylib));
  ASSIGN_OR_RETURN(std::string cfg_text, runtime::read_text_file(dir / kEmbedderConfigFile));
  ASSIGN_OR_RETURN(EmbedderCfg cfg, json::read_text<EmbedderCfg>(cfg_text));
  // The identity covers exactly the bytes the embedder is built from.
  file::Fingerprint identity;
  // The config, tokenizer and model file bytes go into the fingerprint in that order.
  identity.add(cfg_text);
  Result<std::string> tok_text = tokenizer::Tokenizer::read_file(dir / kEmbedderTokenizerFile);
  if (!tok_text.ok()) return VantError::Model("tokenizer: " + tok_text.error().message());
  identity.add(*tok_text);
  Result<tokenizer::Tokenizer> tok = tokenizer::Tokenizer::from_json(*tok_text);
  if (!tok.ok()) return VantError::Model("tokenizer: " + tok.error().message());
  // The tokenizer is configured before the session is built, so that a
  // refused limit or truncation costs no session.
  tokenizer::Tokenizer configured = *std::move(tok);
  RETURN_IF_ERROR(configure_tokenizer(configured, cfg.max_seq_length));
  ASSIGN_OR_RETURN(runtime::Session session,
                   runtime::Session::create(dir / kEmbedderModelFile, options.intra_threads));
  if (Status st = identity.add_file(dir / kEmbedderModelFile, file::kMaxModelBytes); !st.ok()) {
    // The session has just read the file; it was replaced or made unreadable since.
    return st.error();
  }
  ASSIGN_OR_RETURN(std::shared_ptr<Embedder> embedder,
                   with_model(std::make_unique<OrtSentenceModel>(std::move(session)),
                              std::move(configured), dir, cfg.max_seq_length));
  // Only load sets identity_; an embedder made by with_model alone keeps it empty and falls back
  // to the base identity.
  embedder->identity_ = "files " + identity.hex();
  return embedder;
}

std::string Embedder::identity() const {
  return identity_.empty() ? TextEmbedder::identity() : identity_;
}

Result<std::vector<std::vector<float>>> Embedder::embed(std::span<const std::string> texts) const {
  std::vector<std::vector<float>> result;
  // Empty input returns at once, without taking the lock or running the model.
  if (texts.empty()) return result;

  // Everything is tokenised on the calling thread, without any lock, before
  // the model runs, so a tokenizer error never leaves a half-done call; the
  // first error in input order is the one reported.
  std::vector<tokenizer::Encoding> encodings;
  encodings.reserve(texts.size());
  for (const std::string& text : texts) {
    Result<tokenizer::Encoding> e = tokenizer_.encode(text, true);
    if (!e.ok()) return VantError::Model("tokenize: " + e.error().message());
    encodings.push_back(*std::move(e));
  }

  std::vector<std::size_t> counts(encodings.size());
  for (std::size_t i = 0; i < encodings.size(); ++i) counts[i] = encodings[i].size();
  // Batching texts in order of length keeps texts of like length together, which cuts the padding
  // in each batch.
  const std::vector<std::size_t> order = embedder::length_order(counts);

  result.resize(texts.size());
  EncoderBatch batch;
  for (std::size_t start = 0; start < order.size(); start += kMaxBatch) {
    const std::size_t end = std::min(order.size(), start + kMaxBatch);
    batch.batch = end - start;
    // Starts at 1, so a batch of empty encodings still has one cell per row.
    batch.length = 1;
    for (std::size_t i = start; i < end; ++i)
      batch.length = std::max(batch.length, counts[order[i]]);
    const std::size_t cells = batch.batch * batch.length;
    // The batch is reused, so every cell is zeroed again; cells past a text's end stay padding
    // with mask 0.
    batch.input_ids.assign(cells, 0);
    batch.attention_mask.assign(cells, 0);
    batch.token_type_ids.assign(cells, 0);
    for (std::size_t k = 0; k < batch.batch; ++k) {
      const tokenizer::Encoding& e = encodings[order[start + k]];
      for (std::size_t j = 0; j < e.size(); ++j) {
        const std::size_t cell = k * batch.length + j;
        batch.input_ids[cell] = static_cast<std::int64_t>(e.ids[j]);
        batch.token_type_ids[cell] = static_cast<std::int64_t>(e.type_ids[j]);
        batch.attention_mask[cell] = 1;
      }
    }

    // The lock is taken per batch, so tokenization and padding run outside it.
    std::lock_guard<std::mutex> lock(session_mu_);
    if (poisoned_) return VantError::Model(kPoisoned);
    PoisonOnUnwind poison_guard(poisoned_);
    ASSIGN_OR_RETURN(HiddenStates states, model_->run(batch));
    ASSIGN_OR_RETURN(std::vector<std::vector<float>> vectors, embedder::pool(states, batch));
    KV_CHECK(vectors.size() == batch.batch);
    // order maps a batch row back to the input position of its text.
    for (std::size_t k = 0; k < batch.batch; ++k) result[order[start + k]] = std::move(vectors[k]);
  }
  return result;
}

}  // namespace kelavant
