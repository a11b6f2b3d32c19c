// The added tokens of tokenizer.json ("added_tokens"): texts that are cut out
// of the input before the model sees it and become one token each.
//
// Tokens marked "normalized": false are looked for in the original text,
// the others in the normalized text (their own text normalized the same
// way). The longest token starting leftmost wins; single_word tokens must
// not touch word characters; lstrip/rstrip tokens take the white space
// beside them. Ids are assigned as the reference assigns them on loading:
// a token in the model's vocabulary keeps that id, any other gets the next
// id after the vocabulary and the tokens before it (the "id" members of the
// file are not used).
//
// Immutable once built; safe to use from many threads.
#ifndef KELAVANT_CORE_TOKENIZER_ADDED_VOCABULARY_H_
#define KELAVANT_CORE_TOKENIZER_ADDED_VOCABULARY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/tokenizer/component.h"
#include "core/tokenizer/model.h"
#include "core/tokenizer/normalizer.h"
#include "core/tokenizer/trie.h"

namespace kelavant::tokenizer {

struct AddedToken {
  std::string content;
  // For normalized tokens, the content as the normalizer leaves it: what the
  // reference matches and also what it gives back for the id.
  std::string normalized_content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // `list` is the "added_tokens" array (null or absent: none).
  static Result<AddedVocabulary> make(const json::Value* list, const Model& model,
                                      const Normalizer* normalizer);

  // Cuts the added tokens out of `text`, normalizing what lies between them,
  // and appends the splits (added tokens and normalized text) to `out`.
  Status extract_and_normalize(std::string_view text, const Normalizer* normalizer,
                               std::vector<Split>& out) const;

  std::optional<std::uint32_t> token_to_id(std::string_view content) const;
  const AddedToken* find(std::uint32_t id) const;
  // Added tokens whose text is not in the model's vocabulary.
  std::size_t new_tokens() const { return new_tokens_; }
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  // The patterns of one matching pass.
  class Matcher {
   public:
    void add(std::string_view pattern, std::size_t token) {
      builder_.add(pattern, static_cast<std::uint32_t>(token));
    }
    void build() {
      trie_ = builder_.build();
      builder_ = ByteTrie::Builder();
    }
    bool empty() const { return trie_.empty(); }
    // Non-overlapping leftmost-longest matches: (start, end, token index).
    void find(std::string_view text,
              std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>& out) const;

   private:
    ByteTrie::Builder builder_;
    ByteTrie trie_;
  };

  // Cuts `s` at the matches of `m`, appending to out.
  void split(Split&& s, const Matcher& m, std::vector<Split>& out) const;

  std::vector<AddedToken> tokens_;
  StringMap<std::uint32_t> by_content_;
  std::vector<std::pair<std::uint32_t, std::size_t>> by_id_;  // sorted by id
  Matcher raw_;
  Matcher normalized_;
  std::size_t new_tokens_ = 0;
};

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_ADDED_VOCABULARY_H_
