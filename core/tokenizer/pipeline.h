// The loaded components of a tokenizer and the stages of encoding one
// sequence. Internal to core/tokenizer, its tools and its tests; callers use
// Tokenizer.
//
// Immutable once loaded; shared by every copy of a Tokenizer.
#ifndef KELAVANT_CORE_TOKENIZER_PIPELINE_H_
#define KELAVANT_CORE_TOKENIZER_PIPELINE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/tokenizer/added_vocabulary.h"
#include "core/tokenizer/component.h"
#include "core/tokenizer/model.h"
#include "core/tokenizer/normalizer.h"
#include "core/tokenizer/post_processor.h"
#include "core/tokenizer/pre_tokenizer.h"
#include "core/tokenizer/tokenizer.h"

namespace kelavant::tokenizer {

struct Pipeline {
  std::unique_ptr<const Normalizer> normalizer;         // may be null
  std::unique_ptr<const PreTokenizer> pre_tokenizer;    // may be null
  std::unique_ptr<const Model> model;                   // never null
  std::unique_ptr<const PostProcessor> post_processor;  // may be null
  AddedVocabulary added;
  // The settings written in the file.
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  // The splits of `text` (valid UTF-8) after the added tokens, the
  // normalizer and the pre-tokenizer.
  Status pre_tokenized(std::string_view text, std::vector<Split>& out) const;
  // One sequence through the model, before truncation and post-processing;
  // every token gets `type_id`.
  Result<Encoding> encode_sequence(std::string_view text, std::uint32_t type_id) const;
  // Tokens that the post-processor adds (0 without one).
  std::size_t added_tokens(bool pair) const {
    return post_processor ? post_processor->added_tokens(pair) : 0;
  }
};

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_PIPELINE_H_
