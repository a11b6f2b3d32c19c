/*
 * Implements Tokenizer by loading tokenizer.json into a shared, immutable Pipeline and encoding
 * text through it. Each sequence goes through encode_sequence: invalid UTF-8 is sanitized, added
 * tokens are extracted with normalization, the text is pre-tokenized, and the model splits every
 * non-added piece. finish then truncates one or two sequences together, leaving room for special
 * tokens, runs the post-processor, concatenates the results, and pads a lone encoding. Batch calls
 * skip that per-item padding and use pad_batch, so each item gets the batch-wide length.
 * Truncation and padding are read at load and then held per Tokenizer copy.
 */
#include "core/tokenizer/tokenizer.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/file.h"
#include "core/json/json.h"
#include "core/par.h"
#include "core/tokenizer/chars.h"
#include "core/tokenizer/pipeline.h"
#include "core/unicode.h"

namespace kelavant::tokenizer {

// ---- the stages -------------------------------------------------------------

Status Pipeline::pre_tokenized(std::string_view text, std::vector<Split>& out) const {
  // The pre-tokenizer runs on the splits produced by the added-token pass, not on the raw text.
  RETURN_IF_ERROR(added.extract_and_normalize(text, normalizer.get(), out));
  if (pre_tokenizer) RETURN_IF_ERROR(pre_tokenizer->pre_tokenize(out));
  return OkStatus();
}

Result<Encoding> Pipeline::encode_sequence(std::string_view text, std::uint32_t type_id) const {
  std::string clean;
  // clean lives outside the branch because text is repointed at it and must stay valid for the
  // rest of the function.
  if (!unicode::is_valid_utf8(text)) {
    clean = unicode::sanitize_utf8(text);
    text = clean;
  }
  std::vector<Split> splits;
  RETURN_IF_ERROR(pre_tokenized(text, splits));
  Encoding e;
  std::vector<Token> tokens;
  for (Split& s : splits) {
    // An added-token split goes into the encoding whole, with its own id, and never reaches the
    // model.
    if (s.is_added()) {
      e.ids.push_back(static_cast<std::uint32_t>(s.added));
      e.tokens.push_back(std::move(s.text));
      continue;
    }
    // One tokens vector is reused for every split to keep its capacity.
    tokens.clear();
    RETURN_IF_ERROR(model->tokenize(s.text, tokens));
    for (Token& t : tokens) {
      e.ids.push_back(t.id);
      e.tokens.push_back(std::move(t.value));
    }
  }
  // All tokens so far are real and non-special; the post-processor later sets the marks for the
  // tokens it adds.
  e.type_ids.assign(e.ids.size(), type_id);
  e.attention_mask.assign(e.ids.size(), 1);
  e.special_tokens_mask.assign(e.ids.size(), 0);
  return e;
}

namespace {

// ---- truncation and padding -------------------------------------------------

void truncate_to(Encoding& e, std::size_t n, Direction d) {
  // The same cut is applied to all five vectors so they stay aligned. Left truncation keeps the
  // last n: with size 5 and n 2, the first 3 are erased.
  if (e.size() <= n) return;
  auto cut = [&](auto& v) {
    if (d == Direction::kRight) {
      v.resize(n);
    } else {
      v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
    }
  };
  cut(e.ids);
  cut(e.type_ids);
  cut(e.tokens);
  cut(e.attention_mask);
  cut(e.special_tokens_mask);
}

// Cuts e to n tokens. The overflowing windows that a stride describes are
// not produced, but a stride that could not make one is refused as the
// reference refuses it (there it is a crash).
Status cut(Encoding& e, std::size_t n, const Truncation& t) {
  // The stride is checked only when a cut really happens and keeps at least one token: keeping 4
  // with stride 4 is refused, while cutting to 0 is not checked.
  if (e.size() > n && n > 0 && t.stride >= n) {
    return VantError::Model("Truncation error: stride " + std::to_string(t.stride) +
                            " must be strictly less than the length kept, " + std::to_string(n));
  }
  truncate_to(e, n, t.direction);
  return OkStatus();
}

VantError too_short() {
  return VantError::Model(
      "Truncation error: Sequence to truncate too short to respect the provided max_length");
}

Status truncate(Encoding& a, Encoding* b, const Truncation& t, std::size_t max_length) {
  const std::size_t n1 = a.size();
  const std::size_t n2 = b != nullptr ? b->size() : 0;
  // A zero length empties both sequences whatever the strategy, and never fails.
  if (max_length == 0) {
    truncate_to(a, 0, t.direction);
    if (b != nullptr) truncate_to(*b, 0, t.direction);
    return OkStatus();
  }
  if (n1 + n2 <= max_length) return OkStatus();
  const std::size_t excess = n1 + n2 - max_length;
  switch (t.strategy) {
    // With a single sequence it is simply cut to the length.
    case TruncationStrategy::kLongestFirst: {
      if (b == nullptr) {
        return cut(a, max_length, t);
      }
      // Keep as much of the shorter sequence as fits beside half the room.
      std::size_t s = std::min(n1, n2);
      std::size_t l = std::max(n1, n2);
      l = s > max_length ? s : std::max(s, max_length - s);
      if (s + l > max_length) {
        s = max_length / 2;
        l = s + max_length % 2;
      }
      // The shorter sequence, or the first on a tie, receives s.
      const bool first_shorter = n1 <= n2;
      RETURN_IF_ERROR(cut(a, first_shorter ? s : l, t));
      return cut(*b, first_shorter ? l : s, t);
    }
    case TruncationStrategy::kOnlyFirst:
      // At least one token must remain: with n1=3 and excess 5 this fails instead of emptying the
      // first sequence.
      if (n1 <= excess) return too_short();
      return cut(a, n1 - excess, t);
    case TruncationStrategy::kOnlySecond:
      if (b == nullptr) return VantError::Model("Truncation error: Second sequence not provided");
      if (n2 <= excess) return too_short();
      return cut(*b, n2 - excess, t);
  }
  // Reached only for a strategy value outside the enum.
  return OkStatus();
}

std::size_t pad_target(const Padding& p, std::size_t longest) {
  // Worked values: longest 13 with multiple 8 gives 16; fixed 10 with multiple 4 gives 12;
  // multiple 0 is ignored.
  std::size_t n = p.fixed_length ? *p.fixed_length : longest;
  if (p.pad_to_multiple_of && *p.pad_to_multiple_of > 0 && n % *p.pad_to_multiple_of != 0) {
    n += *p.pad_to_multiple_of - n % *p.pad_to_multiple_of;
  }
  return n;
}

void pad_to(Encoding& e, std::size_t n, const Padding& p) {
  // Padding never shortens: an encoding already at or past n is left as it is.
  if (e.size() >= n) return;
  const std::size_t k = n - e.size();
  auto pad = [&](auto& v, const auto& value) {
    if (p.direction == Direction::kRight) {
      v.insert(v.end(), k, value);
    } else {
      v.insert(v.begin(), k, value);
    }
  };
  pad(e.ids, p.pad_id);
  pad(e.type_ids, p.pad_type_id);
  pad(e.tokens, p.pad_token);
  // Pad positions are masked out of attention and counted as special.
  pad(e.attention_mask, 0u);
  pad(e.special_tokens_mask, 1u);
}

// ---- reading tokenizer.json -------------------------------------------------

Result<Direction> read_direction(const Fields& f) {
  // An absent direction means Right; any other string than Right or Left is an error.
  ASSIGN_OR_RETURN(std::string d, f.string("direction", "Right"));
  if (d == "Right") return Direction::kRight;
  if (d == "Left") return Direction::kLeft;
  return f.error("unknown direction \"" + d + "\"");
}

Result<std::optional<Truncation>> read_truncation(const json::Value* v) {
  // An absent or null member means no truncation; missing fields take the defaults shown.
  if (v == nullptr || v->is_null()) return std::optional<Truncation>();
  const Fields f(*v, "truncation");
  if (!v->is_object()) return f.error("must be an object, not " + describe_value(*v));
  Truncation t;
  ASSIGN_OR_RETURN(t.max_length, f.u64("max_length", 512));
  ASSIGN_OR_RETURN(t.stride, f.u64("stride", 0));
  ASSIGN_OR_RETURN(t.direction, read_direction(f));
  ASSIGN_OR_RETURN(std::string s, f.string("strategy", "LongestFirst"));
  if (s == "LongestFirst") {
    t.strategy = TruncationStrategy::kLongestFirst;
  } else if (s == "OnlyFirst") {
    t.strategy = TruncationStrategy::kOnlyFirst;
  } else if (s == "OnlySecond") {
    t.strategy = TruncationStrategy::kOnlySecond;
  } else {
    return f.error("unknown strategy \"" + s + "\"");
  }
  return std::optional<Truncation>(t);
}

Result<std::optional<Padding>> read_padding(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<Padding>();
  const Fields f(*v, "padding");
  if (!v->is_object()) return f.error("must be an object, not " + describe_value(*v));
  Padding p;
  // The strategy is either an object holding a u64 "Fixed" or the string "BatchLongest"; absent or
  // null also means batch-longest, and anything else is an error.
  if (const json::Value* s = f.get("strategy"); s != nullptr && !s->is_null()) {
    const json::Value* fixed = s->find("Fixed");
    if (fixed != nullptr && fixed->is_u64()) {
      p.fixed_length = fixed->as_u64();
    } else if (!(s->is_string() && s->as_string() == "BatchLongest")) {
      return f.error("unknown strategy " + describe_value(*s));
    }
  }
  ASSIGN_OR_RETURN(p.direction, read_direction(f));
  ASSIGN_OR_RETURN(p.pad_to_multiple_of, f.optional_u64("pad_to_multiple_of"));
  ASSIGN_OR_RETURN(std::uint64_t id, f.u64("pad_id", 0));
  ASSIGN_OR_RETURN(std::uint64_t type_id, f.u64("pad_type_id", 0));
  // Range is checked before narrowing, so an oversized id is refused rather than wrapped.
  if (id > std::numeric_limits<std::uint32_t>::max() ||
      type_id > std::numeric_limits<std::uint32_t>::max()) {
    return f.error("pad ids must be 32-bit unsigned integers");
  }
  p.pad_id = static_cast<std::uint32_t>(id);
  p.pad_type_id = static_cast<std::uint32_t>(type_id);
  ASSIGN_OR_RETURN(p.pad_token, f.string("pad_token", "[PAD]"));
  return std::optional<Padding>(p);
}

}  // namespace

// ---- Tokenizer --------------------------------------------------------------

Tokenizer::Tokenizer(std::shared_ptr<const Pipeline> pipeline)
    : pipeline_(std::move(pipeline)),
      truncation_(pipeline_->truncation),
      padding_(pipeline_->padding) {}

Result<std::string> Tokenizer::read_file(const std::filesystem::path& path) {
  Result<std::string> text = file::read_regular(path, file::kMaxJsonBytes);
  if (!text.ok()) {
    // Every message names the file once.
    const std::string& message = text.error().message();
    const std::string prefix = path.string() + ": ";
    if (message.starts_with(prefix)) return text.error();
    return VantError::Io(prefix + message);
  }
  return text;
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(const std::string text, read_file(path));
  return from_json(text);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value root, json::parse(text));
  if (!root.is_object()) {
    return VantError::Model("tokenizer.json must hold an object, not " + describe_value(root));
  }
  auto p = std::make_shared<Pipeline>();
  // A null member counts as absent throughout loading.
  auto present = [&](std::string_view key) -> const json::Value* {
    const json::Value* v = root.find(key);
    return v != nullptr && !v->is_null() ? v : nullptr;
  };
  const json::Value* model = present("model");
  if (model == nullptr) return VantError::Model("tokenizer.json has no model");
  ASSIGN_OR_RETURN(p->model, make_model(*model));
  if (const json::Value* v = present("normalizer")) {
    ASSIGN_OR_RETURN(p->normalizer, make_normalizer(*v));
  }
  if (const json::Value* v = present("pre_tokenizer")) {
    ASSIGN_OR_RETURN(p->pre_tokenizer, make_pre_tokenizer(*v));
  }
  if (const json::Value* v = present("post_processor")) {
    ASSIGN_OR_RETURN(p->post_processor, make_post_processor(*v));
  }
  // Built after the model and normalizer because it takes both.
  ASSIGN_OR_RETURN(p->added,
                   AddedVocabulary::make(present("added_tokens"), *p->model, p->normalizer.get()));
  ASSIGN_OR_RETURN(p->truncation, read_truncation(present("truncation")));
  ASSIGN_OR_RETURN(p->padding, read_padding(present("padding")));
  return Tokenizer(std::move(p));
}

namespace {

// Truncation, post-processing and the padding of a lone encoding.
Result<Encoding> finish(const Pipeline& p, Encoding a, std::optional<Encoding> b,
                        bool add_special_tokens, const std::optional<Truncation>& truncation,
                        const std::optional<Padding>& padding, bool pad_alone) {
  if (truncation) {
    // Worked example: max_length 8 for a pair whose post-processor adds 3 tokens leaves room 5;
    // with max_length 2, room is 0 and truncate's zero-length branch empties both sequences.
    const std::size_t added = add_special_tokens ? p.added_tokens(b.has_value()) : 0;
    // The special tokens come out of the length; when they alone exceed it
    // the sequences are cut to nothing rather than left whole.
    const std::size_t room = truncation->max_length > added ? truncation->max_length - added : 0;
    RETURN_IF_ERROR(truncate(a, b ? &*b : nullptr, *truncation, room));
  }
  std::vector<Encoding> seqs;
  seqs.push_back(std::move(a));
  if (b) seqs.push_back(std::move(*b));
  // The post-processor edits the sequences in place; they are then concatenated in order, first
  // sequence first.
  if (p.post_processor) p.post_processor->process(seqs, add_special_tokens);
  Encoding out = std::move(seqs[0]);
  for (std::size_t k = 1; k < seqs.size(); ++k) append_encoding(out, std::move(seqs[k]));
  // Batch items pass pad_alone false and are padded later against the whole batch.
  if (padding && pad_alone) pad_to(out, pad_target(*padding, out.size()), *padding);
  return out;
}

void pad_batch(std::vector<Encoding>& batch, const Padding& padding) {
  std::size_t longest = 0;
  for (const Encoding& e : batch) longest = std::max(longest, e.size());
  const std::size_t n = pad_target(padding, longest);
  for (Encoding& e : batch) pad_to(e, n, padding);
}

}  // namespace

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  ASSIGN_OR_RETURN(Encoding a, pipeline_->encode_sequence(text, 0));
  return finish(*pipeline_, std::move(a), std::nullopt, add_special_tokens, truncation_, padding_,
                true);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                        bool add_special_tokens) const {
  ASSIGN_OR_RETURN(Encoding a, pipeline_->encode_sequence(first, 0));
  ASSIGN_OR_RETURN(Encoding b, pipeline_->encode_sequence(second, 1));
  return finish(*pipeline_, std::move(a), std::move(b), add_special_tokens, truncation_, padding_,
                true);
}

namespace {

// Encodes every item on the process-wide pool (isolated, in input order) and
// pads the batch; the first error in input order fails the whole batch.
template <class Item>
Result<std::vector<Encoding>> encode_all(const Pipeline& p, std::span<const Item> items,
                                         bool add_special_tokens,
                                         const std::optional<Truncation>& truncation,
                                         const std::optional<Padding>& padding) {
  // Results are stored by index, so the error returned below is the first in input order, not the
  // first to occur.
  std::vector<Result<Encoding>> done =
      par::map_index(items.size(), [&](std::size_t i) -> Result<Encoding> {
        const Item& item = items[i];
        // Pair items encode their second text with type id 1; plain texts use only type id 0.
        if constexpr (std::is_same_v<Item, std::pair<std::string, std::string>>) {
          ASSIGN_OR_RETURN(Encoding a, p.encode_sequence(item.first, 0));
          ASSIGN_OR_RETURN(Encoding b, p.encode_sequence(item.second, 1));
          return finish(p, std::move(a), std::move(b), add_special_tokens, truncation, padding,
                        false);
        } else {
          ASSIGN_OR_RETURN(Encoding a, p.encode_sequence(item, 0));
          return finish(p, std::move(a), std::nullopt, add_special_tokens, truncation, padding,
                        false);
        }
      });
  std::vector<Encoding> out;
  out.reserve(done.size());
  for (Result<Encoding>& e : done) {
    if (!e.ok()) return std::move(e).error();
    out.push_back(std::move(e).value());
  }
  // Only now is the longest item known for batch-longest padding.
  if (padding) pad_batch(out, *padding);
  return out;
}

}  // namespace

Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string_view> texts,
                                                      bool add_special_tokens) const {
  return encode_all(*pipeline_, texts, add_special_tokens, truncation_, padding_);
}

Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                      bool add_special_tokens) const {
  return encode_all(*pipeline_, texts, add_special_tokens, truncation_, padding_);
}

Result<std::vector<Encoding>> Tokenizer::encode_pair_batch(
    std::span<const std::pair<std::string, std::string>> pairs, bool add_special_tokens) const {
  return encode_all(*pipeline_, pairs, add_special_tokens, truncation_, padding_);
}

Status Tokenizer::set_truncation(const Truncation& truncation) {
  // Only a single sequence's special tokens are counted. Example: max 10 with 2 specials leaves
  // room 8, so stride 8 is refused and 7 accepted; stride 0 is always accepted.
  const std::size_t added = pipeline_->added_tokens(false);
  const std::size_t room = truncation.max_length > added ? truncation.max_length - added : 0;
  if (truncation.stride > 0 && truncation.stride >= room) {
    return VantError::InvalidInput(
        "tokenizer stride set to " + std::to_string(truncation.stride) +
        ", which is greater than or equal to its effective max length of " + std::to_string(room));
  }
  truncation_ = truncation;
  return OkStatus();
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // An added token's id wins over a vocabulary entry with the same text.
  if (std::optional<std::uint32_t> id = pipeline_->added.token_to_id(token)) return id;
  return pipeline_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (const AddedToken* t = pipeline_->added.find(id)) {
    // A normalized added token reports its normalized form when one was stored, otherwise its
    // content.
    return t->normalized && !t->normalized_content.empty() ? t->normalized_content : t->content;
  }
  if (std::optional<std::string_view> t = pipeline_->model->id_to_token(id)) {
    return std::string(*t);
  }
  return std::nullopt;
}

std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  // Only added tokens absent from the model's vocabulary are counted.
  return pipeline_->model->vocab_size() + (with_added_tokens ? pipeline_->added.new_tokens() : 0);
}

std::size_t Tokenizer::num_special_tokens_to_add(bool pair) const {
  return pipeline_->added_tokens(pair);
}

}  // namespace kelavant::tokenizer
