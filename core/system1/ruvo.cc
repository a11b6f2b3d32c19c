/*
 * Loads and runs the decision model. Tok::from_dir resolves the four special-token ids from the
 * tokenizer files, and OrtRuvoSession feeds five input tensors to ONNX Runtime and copies its
 * float outputs back. RuvoModel::run sorts rows by id length and cuts them into chunks of at most
 * max_rows_per_pass. It turns each chunk into padded tensors with ruvo::build_batch, runs the
 * session under session_mu_, and puts the ruvo::read_rows results back in input order. predict
 * builds one row per parsed question, refuses a question whose option markers did not all fit, and
 * softmaxes each row's logits with the temperature chosen for its kind and option count. Once
 * poisoned_ is set, every later run fails with kPoisoned.
 */
#include "core/system1/ruvo.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "core/system1/answer.h"
#include "core/system1/poison.h"
#include "core/system1/system1.h"
#include "core/unicode.h"

namespace kelavant {
namespace {

// The error every run returns once poisoned_ has been set under the session mutex.
constexpr const char* kPoisoned = "session lock poisoned";

// The special tokens: the key of "tokenizer_config.json" naming each, and
// the text used when the file does not give it as a string.
struct SpecialToken {
  const char* key;
  const char* fallback;
};
constexpr SpecialToken kCls = {"cls_token", "[CLS]"};
constexpr SpecialToken kSep = {"sep_token", "[SEP]"};
constexpr SpecialToken kMask = {"mask_token", "[MASK]"};
constexpr SpecialToken kPad = {"pad_token", "[PAD]"};

// a * b, or none when it does not fit.
std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  // Dividing avoids the overflow it tests for: a * b exceeds the maximum exactly when b > max / a.
  // With a == 0 the product is 0 and always fits.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::nullopt;
  return a * b;
}

// The values per row of an output [B, ...]: the product of every dimension
// after the first. VantError::Model when the output has fewer than two
// dimensions, a negative dimension, or fewer values than `rows` rows need.
Result<std::size_t> row_width(std::string_view name, const HeadOutput& out, std::size_t rows) {
  // Example: dims [4, 3, 2] with rows 4 give width 3 * 2 = 6, and the check needs at least 24
  // values. Dims [4] alone is refused, because there is no per-row width.
  if (out.dims.size() < 2) {
    return VantError::Model("output \"" + std::string(name) + "\" has " +
                            std::to_string(out.dims.size()) +
                            " dimensions; it needs [batch, values]");
  }
  std::size_t width = 1;
  for (std::size_t d = 1; d < out.dims.size(); ++d) {
    // Dims are signed 64-bit, so a negative one is refused before the cast to size_t would turn it
    // into a huge width.
    if (out.dims[d] < 0) {
      return VantError::Model("output \"" + std::string(name) + "\" has a negative dimension");
    }
    std::optional<std::size_t> w = checked_mul(width, static_cast<std::size_t>(out.dims[d]));
    if (!w) return VantError::Model("output \"" + std::string(name) + "\" is too large");
    width = *w;
  }
  // A zero width passes with any number of values. An overflowing rows * width is refused like a
  // short buffer.
  std::optional<std::size_t> needed = checked_mul(rows, width);
  if (!needed || out.values.size() < *needed) {
    return VantError::Model("output \"" + std::string(name) + "\" holds " +
                            std::to_string(out.values.size()) + " values, fewer than " +
                            std::to_string(rows) + " rows x " + std::to_string(width));
  }
  return width;
}

// A text value of "tokenizer_config.json", or the fallback.
std::string special_token_text(const json::Value& config, const SpecialToken& token) {
  const json::Value* v = config.find(token.key);
  // A key that is present with a non-string value also falls back.
  if (v != nullptr && v->is_string()) return v->as_string();
  return token.fallback;
}

// A host buffer for a tensor: never null, so that an empty tensor ([B, 0])
// is still accepted.
void* buffer(const void* data) {
  // Static, so the address stays valid after return. Callers pass a byte size of 0 with it, so its
  // value is never read as data.
  static std::int64_t empty = 0;
  // ONNX Runtime only reads input buffers; the API takes them as void*.
  return data != nullptr ? const_cast<void*>(data) : &empty;
}

}  // namespace

// ---- Tok -----------------------------------------------------------------

Tok::Tok(tokenizer::Tokenizer tokenizer, std::string mask_token, std::uint32_t cls_id,
         std::uint32_t sep_id, std::uint32_t mask_id, std::uint32_t pad_id)
    : tokenizer_(std::move(tokenizer)),
      mask_token_(std::move(mask_token)),
      cls_id_(cls_id),
      sep_id_(sep_id),
      mask_id_(mask_id),
      pad_id_(pad_id) {}

Result<Tok> Tok::from_dir(const std::filesystem::path& dir) {
  Result<tokenizer::Tokenizer> loaded = tokenizer::Tokenizer::from_file(dir / kRuvoTokenizerFile);
  if (!loaded.ok()) return VantError::Model("tokenizer: " + loaded.error().message());
  tokenizer::Tokenizer tok = *std::move(loaded);

  // The token configuration is optional: whatever cannot be read or parsed
  // counts as giving no token texts.
  json::Value config;
  // Read and parse errors are dropped here rather than returned. Only the tokenizer file itself is
  // required.
  if (Result<std::string> text = runtime::read_text_file(dir / kRuvoTokenizerConfigFile);
      text.ok()) {
    if (Result<json::Value> parsed = json::parse(*text); parsed.ok()) config = *std::move(parsed);
  }

  // Index order is cls, sep, mask, pad, matching the constructor arguments below. texts[2] is kept
  // as the mask text. The loop stops at the first text the vocabulary lacks.
  std::uint32_t ids[4] = {};
  std::string texts[4];
  const SpecialToken* tokens[4] = {&kCls, &kSep, &kMask, &kPad};
  for (int i = 0; i < 4; ++i) {
    texts[i] = special_token_text(config, *tokens[i]);
    std::optional<std::uint32_t> id = tok.token_to_id(texts[i]);
    if (!id) return VantError::Model("tokenizer has no " + texts[i]);
    ids[i] = *id;
  }
  return Tok(std::move(tok), std::move(texts[2]), ids[0], ids[1], ids[2], ids[3]);
}

std::vector<std::uint32_t> Tok::encode(std::string_view text) const {
  // A failed encoding is not reported. It gives an empty vector, which callers cannot tell from
  // the encoding of empty text.
  Result<tokenizer::Encoding> e = tokenizer_.encode(text, false);
  if (!e.ok()) return {};
  return std::move(e->ids);
}

// ---- the ONNX Runtime session ---------------------------------------------

Result<std::unique_ptr<OrtRuvoSession>> OrtRuvoSession::create(
    const std::filesystem::path& model_path, std::uint64_t intra_threads) {
  ASSIGN_OR_RETURN(runtime::Session session, runtime::Session::create(model_path, intra_threads));
  // The output names decide whether "pooled" is read, and a graph without
  // the two heads every caller needs is refused here rather than at its
  // first run.
  ASSIGN_OR_RETURN(std::vector<std::string> names, session.output_names());
  // Exact string match against the graph's output names. Both heads are checked once here, so
  // run() can request them unconditionally.
  auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (!has(kRuvoLogits)) return VantError::Model("the model has no output \"logits\"");
  if (!has(kRuvoActLogits)) return VantError::Model("the model has no output \"act_logits\"");
  return std::make_unique<OrtRuvoSession>(Private{}, std::move(session), has(kRuvoPooled));
}

OrtRuvoSession::~OrtRuvoSession() = default;

Result<HeadOutputs> OrtRuvoSession::run(const RuvoBatch& batch) {
  // Shapes: ids and attention [B, L], marker position and mask [B, M], qtype [B]. Each vector of
  // the batch holds exactly the product of its shape.
  const auto b = static_cast<std::int64_t>(batch.rows);
  const std::int64_t ids_shape[2] = {b, static_cast<std::int64_t>(batch.length)};
  const std::int64_t marker_shape[2] = {b, static_cast<std::int64_t>(batch.markers)};
  const std::int64_t qtype_shape[1] = {b};
  // Byte size is element count * 8. buffer() swaps a null data pointer for a dummy one, so a
  // zero-element tensor is still built.
  auto int64s = [](const std::vector<std::int64_t>& v, std::span<const std::int64_t> shape) {
    return runtime::tensor_over(buffer(v.empty() ? nullptr : v.data()),
                                v.size() * sizeof(std::int64_t), shape, ort::kElementInt64);
  };
  std::vector<runtime::OwnedValue> inputs;
  inputs.reserve(5);
  ASSIGN_OR_RETURN(runtime::OwnedValue ids, int64s(batch.input_ids, ids_shape));
  inputs.push_back(std::move(ids));
  ASSIGN_OR_RETURN(runtime::OwnedValue attention, int64s(batch.attention_mask, ids_shape));
  inputs.push_back(std::move(attention));
  ASSIGN_OR_RETURN(runtime::OwnedValue positions, int64s(batch.marker_pos, marker_shape));
  inputs.push_back(std::move(positions));
  // marker_mask is stored as uint8 but declared as the bool element type. The byte size passed,
  // marker_mask.size(), equals the element count only because bool is one byte.
  static_assert(sizeof(bool) == sizeof(std::uint8_t));
  ASSIGN_OR_RETURN(
      runtime::OwnedValue marker_mask,
      runtime::tensor_over(buffer(batch.marker_mask.empty() ? nullptr : batch.marker_mask.data()),
                           batch.marker_mask.size(), marker_shape, ort::kElementBool));
  inputs.push_back(std::move(marker_mask));
  ASSIGN_OR_RETURN(runtime::OwnedValue qtype, int64s(batch.qtype, qtype_shape));
  inputs.push_back(std::move(qtype));

  // These names pair by index with the inputs vector, so the push order above must follow this
  // order.
  static constexpr const char* kInputNames[] = {kRuvoInputIds, kRuvoAttentionMask, kRuvoMarkerPos,
                                                kRuvoMarkerMask, kRuvoQtype};
  static constexpr const char* kOutputNames[] = {kRuvoLogits, kRuvoActLogits, kRuvoPooled};
  // "pooled" is requested only when create() found it, so a graph without it never gets a request
  // for a missing output.
  std::span<const char* const> output_names(kOutputNames, has_pooled_ ? 3 : 2);

  ASSIGN_OR_RETURN(std::vector<runtime::OwnedValue> values,
                   session_.run(kInputNames, inputs, output_names));

  HeadOutputs heads;
  // targets[i] pairs with output_names[i] and values[i]. The third slot is filled only with
  // pooled, matching the 2- or 3-name span.
  HeadOutput* targets[3] = {&heads.logits, &heads.act_logits, nullptr};
  if (has_pooled_) targets[2] = &heads.pooled.emplace();
  for (std::size_t i = 0; i < output_names.size(); ++i) {
    Result<runtime::FloatTensor> t = runtime::read_float_tensor(values[i]);
    if (!t.ok()) {
      return VantError::Model("output \"" + std::string(output_names[i]) +
                              "\": " + t.error().message());
    }
    targets[i]->dims = std::move(t->dims);
    // With no elements the values stay empty and t->data is not read.
    if (t->element_count > 0) targets[i]->values.assign(t->data, t->data + t->element_count);
  }
  return heads;
}

// ---- chunks ----------------------------------------------------------------

namespace ruvo {

// Example: id lengths [5, 3, 5, 2] give order [3, 1, 0, 2]. The two 5s keep their input order
// because the sort is stable.
std::vector<std::size_t> length_order(std::span<const Encoded* const> rows) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return rows[a]->ids.size() < rows[b]->ids.size();
  });
  return order;
}

// Example: two rows with 3 and 5 ids and pad_id 0 give length 5. Row 0 becomes ids a b c 0 0 with
// attention 1 1 1 0 0. markers starts at 1, so rows without positions still give a [B, 1] tensor
// of zero positions and false mask.
RuvoBatch build_batch(std::span<const Encoded* const> chunk, std::uint32_t pad_id) {
  RuvoBatch batch;
  batch.rows = chunk.size();
  batch.length = 0;
  batch.markers = 1;
  for (const Encoded* row : chunk) {
    batch.length = std::max(batch.length, row->ids.size());
    batch.markers = std::max(batch.markers, row->positions.size());
  }
  batch.input_ids.assign(batch.rows * batch.length, static_cast<std::int64_t>(pad_id));
  batch.attention_mask.assign(batch.rows * batch.length, 0);
  batch.marker_pos.assign(batch.rows * batch.markers, 0);
  batch.marker_mask.assign(batch.rows * batch.markers, 0);
  batch.qtype.resize(batch.rows);
  for (std::size_t r = 0; r < batch.rows; ++r) {
    const Encoded& row = *chunk[r];
    for (std::size_t j = 0; j < row.ids.size(); ++j) {
      batch.input_ids[r * batch.length + j] = static_cast<std::int64_t>(row.ids[j]);
      batch.attention_mask[r * batch.length + j] = 1;
    }
    for (std::size_t j = 0; j < row.positions.size(); ++j) {
      batch.marker_pos[r * batch.markers + j] = static_cast<std::int64_t>(row.positions[j]);
      batch.marker_mask[r * batch.markers + j] = 1;
    }
    batch.qtype[r] = static_cast<std::int64_t>(row.kind);
  }
  return batch;
}

// m, a and p are the per-row widths of logits, act_logits and pooled. row_width has already
// checked that each buffer holds b rows of them, so the pointer arithmetic below stays in range.
Result<std::vector<Row>> read_rows(std::span<const Encoded* const> chunk,
                                   const HeadOutputs& outputs) {
  const std::size_t b = chunk.size();
  ASSIGN_OR_RETURN(std::size_t m, row_width(kRuvoLogits, outputs.logits, b));
  ASSIGN_OR_RETURN(std::size_t a, row_width(kRuvoActLogits, outputs.act_logits, b));
  // The softmax result is read at index 0 below, so an empty act row would have no element to
  // read.
  if (a == 0) return VantError::Model("output \"act_logits\" has no columns");
  std::size_t p = 0;
  if (outputs.pooled) {
    ASSIGN_OR_RETURN(p, row_width(kRuvoPooled, *outputs.pooled, b));
  }
  std::vector<Row> rows(b);
  for (std::size_t r = 0; r < b; ++r) {
    const std::size_t k = chunk[r]->positions.size();
    // A row reads only its own k leading logits. Columns past k belong to padded markers and are
    // dropped.
    if (k > m) {
      return VantError::Model("output \"logits\" has " + std::to_string(m) +
                              " values per row, fewer than the " + std::to_string(k) +
                              " markers of a row");
    }
    const float* logits = outputs.logits.values.data() + r * m;
    rows[r].logits.assign(logits, logits + k);
    const std::span<const float> act(outputs.act_logits.values.data() + r * a, a);
    // Class 0 of the act head at temperature 1. Other act classes only shape the normaliser.
    rows[r].act_probability = system1::softmax_t(act, 1.0)[0];
    if (outputs.pooled) {
      const float* pooled = outputs.pooled->values.data() + r * p;
      rows[r].pooled.emplace(pooled, pooled + p);
    }
  }
  return rows;
}

// Counts 0 and 1 fall in bin "2" too. Example: n = 7 gives "6-10", and n = 12 gives "11+".
std::string_view option_bin(std::size_t n) {
  if (n <= 2) return "2";
  if (n <= 5) return "3-5";
  if (n <= 10) return "6-10";
  return "11+";
}

}  // namespace ruvo

// ---- the model -------------------------------------------------------------

RuvoModel::RuvoModel(Private, std::unique_ptr<RuvoSession> session,
                     std::unique_ptr<const Encoder> encoder, const RawCfg& cfg,
                     std::filesystem::path dir, std::uint64_t max_rows_per_pass)
    : encoder_(std::move(encoder)),
      session_(std::move(session)),
      encoder_name_(cfg.encoder),
      dir_(std::move(dir)),
      max_len_(cfg.max_len),
      head_max_len_(cfg.head_max_len),
      max_rows_per_pass_(std::max<std::uint64_t>(max_rows_per_pass, 1)),
      english_only_(runtime::english_only_encoder(cfg.encoder)) {
  // A null session or encoder stops here, so run() and tok() can dereference them without checks.
  KV_CHECK(encoder_ != nullptr);
  KV_CHECK(session_ != nullptr);
  // The head temperatures and the per-option table are both clamped from cfg here, so
  // temperature() returns a clamped value from either source.
  runtime::Temperatures t = runtime::clamp_temperatures(cfg);
  head_temperature_ = t.heads;
  temperature_by_options_ = std::move(t.by_options);
}

std::shared_ptr<RuvoModel> RuvoModel::with_session(std::unique_ptr<RuvoSession> session,
                                                   std::unique_ptr<const Encoder> encoder,
                                                   const RawCfg& cfg, std::filesystem::path dir,
                                                   std::uint64_t max_rows_per_pass) {
  return std::make_shared<RuvoModel>(Private{}, std::move(session), std::move(encoder), cfg,
                                     std::move(dir), max_rows_per_pass);
}

Result<std::shared_ptr<RuvoModel>> RuvoModel::load(const std::filesystem::path& dir,
                                                   const LoadOptions& options) {
  // Ordered so that the ORT library is ensured before OrtRuvoSession::create needs it, and the
  // config and tokenizer are read before the costlier session build.
  RETURN_IF_ERROR(runtime::check_load_paths(dir, options, /*model_file_used=*/true));
  RETURN_IF_ERROR(runtime::ensure_ort(options.ort_dylib));
  ASSIGN_OR_RETURN(RawCfg cfg, runtime::read_raw_cfg(dir));
  ASSIGN_OR_RETURN(Tok tok, Tok::from_dir(dir));
  // An absolute model_file replaces the directory (path joining does that).
  ASSIGN_OR_RETURN(std::unique_ptr<OrtRuvoSession> session,
                   OrtRuvoSession::create(dir / options.model_file, options.intra_threads));
  return with_session(std::move(session), std::make_unique<const Tok>(std::move(tok)), cfg, dir,
                      options.max_rows_per_pass);
}

Result<std::vector<Row>> RuvoModel::run(std::span<const Encoded> rows) const {
  // The pointers point into `rows`, which outlives this call, so the overload below needs no
  // copies of the Encoded values.
  std::vector<const Encoded*> pointers(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) pointers[i] = &rows[i];
  return run(std::span<const Encoded* const>(pointers));
}

Result<std::vector<Row>> RuvoModel::run(std::span<const Encoded* const> rows) const {
  std::vector<Row> result(rows.size());
  // An empty input returns before the mutex or the session is touched.
  if (rows.empty()) return result;
  for (const Encoded* row : rows) KV_CHECK(row != nullptr);
  const std::vector<std::size_t> order = ruvo::length_order(rows);
  const std::uint32_t pad = encoder_->pad();

  std::vector<const Encoded*> chunk;
  for (std::size_t start = 0; start < order.size();) {
    // max_rows_per_pass_ is at least 1, so size is never 0 and the loop always advances. Example:
    // 5 rows with a limit of 2 run chunks of 2, 2 and 1.
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(max_rows_per_pass_, order.size() - start));
    chunk.clear();
    // Chunk r holds the rows at order[start .. start + size), the shortest first.
    for (std::size_t i = start; i < start + size; ++i) chunk.push_back(rows[order[i]]);
    const RuvoBatch batch = ruvo::build_batch(chunk, pad);

    HeadOutputs outputs;
    {
      // The lock covers only the poisoned_ check and the session call. poison_guard is handed
      // poisoned_ while the session runs, and once the flag is set every later call returns
      // kPoisoned here.
      std::lock_guard<std::mutex> lock(session_mu_);
      if (poisoned_) return VantError::Model(kPoisoned);
      PoisonOnUnwind poison_guard(poisoned_);
      ASSIGN_OR_RETURN(outputs, session_->run(batch));
    }
    // The outputs are copies: reading the rows needs no lock.
    ASSIGN_OR_RETURN(std::vector<Row> chunk_rows, ruvo::read_rows(chunk, outputs));
    // read_rows builds exactly one Row per chunk entry, so indexing by i below stays in range.
    KV_CHECK(chunk_rows.size() == size);
    // order[start + i] is the input index of chunk entry i, which puts each Row back in its
    // caller's position.
    for (std::size_t i = 0; i < size; ++i) result[order[start + i]] = std::move(chunk_rows[i]);
    start += size;
  }
  return result;
}

double RuvoModel::temperature(QuestionKind kind, std::size_t n) const {
  // Example: a kind with 4 options looks up kind_name(kind) + ":3-5". A missing key, or an empty
  // table, falls back to the per-kind head value.
  if (!temperature_by_options_.empty()) {
    std::string key(kind_name(kind));
    key += ':';
    key += ruvo::option_bin(n);
    if (auto it = temperature_by_options_.find(key); it != temperature_by_options_.end()) {
      return it->second;
    }
  }
  // The head index is the enum's value, and the check stops on any kind past the three stored
  // temperatures.
  const auto head = static_cast<std::size_t>(kind);
  KV_CHECK(head < head_temperature_.size());
  return head_temperature_[head];
}

Result<json::Value> RuvoModel::predict(const json::Value& state,
                                       const json::Value& questions) const {
  ASSIGN_OR_RETURN(std::vector<Question> parsed, sequence::parse_questions(questions));

  // keep_tail depends only on whether the state is a JSON array, and it is passed unchanged to
  // every row.
  const bool keep_tail = state.is_array();
  std::vector<Encoded> rows;
  rows.reserve(parsed.size());
  std::uint64_t input_tokens = 0;
  for (const Question& q : parsed) {
    rows.push_back(sequence::build_sequence(*encoder_, state, q, max_len_, head_max_len_,
                                            std::nullopt, keep_tail));
    // Counts the ids of every built row, after build_sequence has applied max_len.
    input_tokens += rows.back().ids.size();
  }
  // All questions are checked before any run, so a single unfitted question fails the call without
  // touching the session.
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const std::size_t options = parsed[i].option_count();
    const std::size_t fitted = rows[i].positions.size();
    if (fitted != options) {
      return VantError::InvalidInput("question " + unicode::debug_quote(parsed[i].id) + ": only " +
                                     std::to_string(fitted) + " of " + std::to_string(options) +
                                     " option markers fit in max_len=" + std::to_string(max_len_) +
                                     " (head_max_len=" + std::to_string(head_max_len_) + ")");
    }
  }

  json::Object answers;
  // With no questions the model is not run, and the reply carries empty answers and 0 input
  // tokens.
  if (!rows.empty()) {
    ASSIGN_OR_RETURN(std::vector<Row> outputs, run(std::span<const Encoded>(rows)));
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      const Question& q = parsed[i];
      const Row& row = outputs[i];
      // After the check above, logits.size() equals the option count, so the temperature bin
      // follows the question's options.
      const std::vector<double> probabilities =
          system1::softmax_t(row.logits, temperature(q.kind, row.logits.size()));
      answers.set(q.id, runtime::answer_json_with(q, probabilities, row.act_probability, true));
    }
  }

  return runtime::decision_reply(ruvo::kPredictMode, std::move(answers), input_tokens);
}

}  // namespace kelavant
