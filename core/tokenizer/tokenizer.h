// The subword tokenizer: a reader of the "tokenizer.json" description (the
// format of the `tokenizers` library) and an encoder that turns text into
// token ids, type ids and an attention mask exactly as that library does.
//
// The pipeline of one sequence: added tokens are cut out of the text (those
// marked "normalized": false before normalization, the others after), the
// rest is normalized, pre-tokenized into words and each word is split by the
// model (WordPiece, BPE, Unigram or WordLevel). The sequences of one input are
// then truncated together, the post-processor adds the special tokens and the
// type ids, and padding is applied.
//
// Components read: the WordPiece, BPE, Unigram and WordLevel models; the
// BertNormalizer, NFC, NFD, NFKC, NFKD, Lowercase, StripAccents, Strip,
// Replace, Prepend, Precompiled and Sequence normalizers; the
// BertPreTokenizer, Whitespace, WhitespaceSplit, Metaspace, ByteLevel, Split,
// Punctuation, Digits, CharDelimiterSplit and Sequence pre-tokenizers; the
// TemplateProcessing, BertProcessing, RobertaProcessing, ByteLevel and
// Sequence post-processors; the added tokens; truncation and padding. The
// decoder is not read. Encodings carry no offsets and no overflowing
// windows, and BPE dropout is not applied (encoding stays deterministic).
//
// A Tokenizer is a cheap-to-copy value: copies share the loaded pipeline,
// which is immutable, and each copy has its own truncation and padding
// settings. Every const member is safe to call from many threads at once;
// the setters need exclusive access to that copy.
#ifndef KELAVANT_CORE_TOKENIZER_TOKENIZER_H_
#define KELAVANT_CORE_TOKENIZER_TOKENIZER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kelavant::tokenizer {

// Which end loses tokens under truncation, or receives them under padding.
enum class Direction : std::uint8_t { kRight, kLeft };

enum class TruncationStrategy : std::uint8_t {
  // Remove tokens one at a time from the longer sequence of a pair.
  kLongestFirst,
  kOnlyFirst,
  kOnlySecond,
};

// Truncation settings ("truncation" of tokenizer.json). max_length counts the
// special tokens that the post-processor adds when they are requested.
struct Truncation {
  std::size_t max_length = 512;
  // Tokens shared by consecutive overflowing windows; only validated here
  // (the overflowing windows themselves are not produced).
  std::size_t stride = 0;
  TruncationStrategy strategy = TruncationStrategy::kLongestFirst;
  Direction direction = Direction::kRight;

  bool operator==(const Truncation&) const = default;
};

// Padding settings ("padding" of tokenizer.json).
struct Padding {
  // Pad every encoding to this length; none pads a batch to its longest
  // encoding (a single encoding is then left as it is, up to the multiple).
  std::optional<std::size_t> fixed_length;
  Direction direction = Direction::kRight;
  // When set (and not 0), the padded length is rounded up to a multiple.
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";

  bool operator==(const Padding&) const = default;
};

// The encoding of one input (a sequence or a pair), after post-processing
// and padding. All vectors have the same length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::string> tokens;
  // 1 for real tokens, 0 for padding.
  std::vector<std::uint32_t> attention_mask;
  // 1 for the tokens that the post-processor added and for padding.
  std::vector<std::uint32_t> special_tokens_mask;

  std::size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
};

struct Pipeline;  // the loaded components (core/tokenizer/pipeline.h)

class Tokenizer {
 public:
  // Reads and loads a tokenizer.json file. Errors: VantError::Io
  // "{path}: {reason}" when the file cannot be read or is not a regular file
  // of at most file::kMaxJsonBytes, VantError::Json when it is not valid JSON,
  // VantError::Model when a component is unknown or malformed (the message
  // names the component and the problem).
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  // The text of a tokenizer.json file, with the reading errors of
  // from_file; from_json of it is from_file.
  static Result<std::string> read_file(const std::filesystem::path& path);
  // The same from the text of a tokenizer.json description.
  static Result<Tokenizer> from_json(std::string_view text);

  // Encodes one sequence. add_special_tokens adds the post-processor's
  // special tokens (its type ids apply either way). Bytes that are not
  // valid UTF-8 are read as U+FFFD. Fails (VantError::Model) only when the
  // model cannot represent the text (a WordPiece vocabulary without its
  // unknown token meets an unknown word, say), when truncation cannot be
  // honoured (only_second on a single sequence, a sequence too short to
  // lose the excess, a stride not below the length kept), or when a regex
  // exceeds PCRE2's limits.
  //
  // Truncation counts the special tokens the post-processor will add; when
  // they alone exceed max_length the sequences are cut to nothing (the
  // reference would leave them whole).
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  // Encodes a pair of sequences (type ids 0 and 1 unless the post-processor
  // says otherwise), truncated together.
  Result<Encoding> encode_pair(std::string_view first, std::string_view second,
                               bool add_special_tokens) const;
  // Encodes every text, in parallel on the process-wide pool (core/par.h,
  // isolated, so it may run under an engine lock); results are in input
  // order. With batch-longest padding every encoding is padded to the
  // longest of the batch. The first error in input order fails the call.
  Result<std::vector<Encoding>> encode_batch(std::span<const std::string> texts,
                                             bool add_special_tokens) const;
  Result<std::vector<Encoding>> encode_batch(std::span<const std::string_view> texts,
                                             bool add_special_tokens) const;
  Result<std::vector<Encoding>> encode_pair_batch(
      std::span<const std::pair<std::string, std::string>> pairs, bool add_special_tokens) const;

  // Truncation from now on. Fails with VantError::InvalidInput (and keeps
  // the previous setting) when the stride is not below the length left once
  // the special tokens of a single sequence are counted.
  Status set_truncation(const Truncation& truncation);
  void no_truncation() { truncation_.reset(); }
  const std::optional<Truncation>& truncation() const { return truncation_; }

  void set_padding(const Padding& padding) { padding_ = padding; }
  void no_padding() { padding_.reset(); }
  const std::optional<Padding>& padding() const { return padding_; }

  // The id of a token text: the added tokens first, then the model's
  // vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The text of an id: the added tokens first, then the vocabulary.
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // Size of the model's vocabulary, with the added tokens not in it when
  // with_added_tokens.
  std::size_t vocab_size(bool with_added_tokens) const;
  // How many tokens the post-processor adds to a single sequence or a pair.
  std::size_t num_special_tokens_to_add(bool pair) const;

  // The loaded components, for the tools and tests that look at one stage.
  const Pipeline& pipeline() const { return *pipeline_; }

 private:
  explicit Tokenizer(std::shared_ptr<const Pipeline> pipeline);

  std::shared_ptr<const Pipeline> pipeline_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_TOKENIZER_H_
