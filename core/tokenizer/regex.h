// Regular expressions of tokenizer.json (the Split pre-tokenizer, the Replace
// normalizer) on PCRE2.
//
// tokenizer.json patterns are written for Oniguruma with Ruby syntax. They
// are translated before PCRE2 compiles them: the property and shorthand
// classes (\p{L}, \s, \w, \d, \h, ...) become explicit code point ranges from
// the reference's own tables, \h is a hex digit, \v a vertical tab, \uHHHH a
// code point, and ^ and $ match at line breaks. A compiled Regex is immutable
// and shared by its copies; matching is thread-safe.
#ifndef KELAVANT_CORE_TOKENIZER_REGEX_H_
#define KELAVANT_CORE_TOKENIZER_REGEX_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/tokenizer/component.h"

namespace kelavant::tokenizer {

struct Match {
  std::size_t start;
  std::size_t end;
};

class Regex {
 public:
  // VantError::Model with PCRE2's message when the pattern does not compile.
  static Result<Regex> compile(std::string_view pattern);
  // Matches the exact text `s` (an empty `s` matches at every character
  // boundary, as an empty pattern does).
  static Regex literal(std::string_view s);

  // The matches in `text` (valid UTF-8), left to right and not overlapping.
  // An empty match is not taken where the previous match ended. Fails only
  // when PCRE2 gives up (its backtracking limits).
  Status find_all(std::string_view text, std::vector<Match>& out) const;

  // The PCRE2 pattern that an Oniguruma pattern becomes (for tests).
  static std::string translate(std::string_view pattern);

  struct Code;

 private:
  std::shared_ptr<const Code> code_;
  std::string literal_;
};

// Reads the "pattern" member of a component: {"String": s} (a literal) or
// {"Regex": r}.
Result<Regex> read_pattern(const Fields& f);

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_REGEX_H_
