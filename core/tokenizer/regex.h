// Regular expressions of tokenizer.json (the Split pre-tokenizer, the Replace
// normalizer): the reference's dialect and match rules over the engine's one
// PCRE2 wrapper (core/regex.h).
//
// tokenizer.json patterns are written for Oniguruma with Ruby syntax. They
// are translated before PCRE2 compiles them: the property and shorthand
// classes (\p{L}, \s, \w, \d, \h, ...) become explicit code point ranges from
// the reference's own tables, \h is a hex digit, \v a vertical tab, \uHHHH a
// code point, and ^ and $ match at line breaks. What this layer adds to the
// wrapper is that dialect, the literal {"String": ...} patterns, which never
// reach PCRE2, and the reference's iteration rules (an empty match is not
// taken where the previous one ended; an empty text has no match at all). A
// Regex is immutable once built; matching is thread-safe.
#ifndef KELAVANT_CORE_TOKENIZER_REGEX_H_
#define KELAVANT_CORE_TOKENIZER_REGEX_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/regex.h"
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

 private:
  std::optional<kelavant::Regex> compiled_;  // none for a literal
  std::string literal_;
};

// Reads the "pattern" member of a component: {"String": s} (a literal) or
// {"Regex": r}.
Result<Regex> read_pattern(const Fields& f);

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_REGEX_H_
