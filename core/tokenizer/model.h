// Models of tokenizer.json: WordPiece, BPE, Unigram and WordLevel. A model
// turns one pre-tokenized word into tokens.
//
// A Model is immutable once built and safe to use from many threads.
// tokenize() fails (VantError::Model) only when the word needs the unknown
// token and the vocabulary has none.
#ifndef KELAVANT_CORE_TOKENIZER_MODEL_H_
#define KELAVANT_CORE_TOKENIZER_MODEL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/tokenizer/component.h"

namespace kelavant::tokenizer {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the tokens of `word` (non-empty valid UTF-8).
  virtual Status tokenize(std::string_view word, std::vector<Token>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string_view> id_to_token(std::uint32_t id) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

Result<std::unique_ptr<const Model>> make_model(const json::Value& v);

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_MODEL_H_
