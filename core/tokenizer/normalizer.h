// Normalizers of tokenizer.json: BertNormalizer, NFC, NFD, NFKC, NFKD,
// Lowercase, StripAccents, Strip, Replace, Prepend, Precompiled, Sequence.
//
// A Normalizer is immutable once built and safe to use from many threads.
// normalize() rewrites the text in place and keeps NormStr::origin up to
// date; it fails only when a Replace pattern exceeds the regex engine's
// limits.
#ifndef KELAVANT_CORE_TOKENIZER_NORMALIZER_H_
#define KELAVANT_CORE_TOKENIZER_NORMALIZER_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/json.h"
#include "core/tokenizer/component.h"
#include "core/unicode.h"

namespace kelavant::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Status normalize(NormStr& s) const = 0;
};

// Builds a normalizer from its JSON description (an object with "type").
// VantError::Model for an unknown type or malformed fields.
Result<std::unique_ptr<const Normalizer>> make_normalizer(const json::Value& v);

// A Unicode normalization form with the reference's character data: only
// characters of Unicode 9.0 and earlier are decomposed, composed or
// reordered, later ones pass through as they are (ICU's own forms,
// unicode::normalize, use its newer data).
std::string normalize_form(std::string_view s, unicode::Form form);

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_NORMALIZER_H_
