// Pre-tokenizers of tokenizer.json: BertPreTokenizer, Whitespace,
// WhitespaceSplit, Metaspace, ByteLevel, Split, Punctuation, Digits,
// CharDelimiterSplit, Sequence.
//
// A PreTokenizer is immutable once built and safe to use from many threads.
// pre_tokenize() replaces every split that is not an added token by the
// pieces it cuts it into (empty pieces are dropped); it fails only when a
// Split pattern exceeds the regex engine's limits.
#ifndef KELAVANT_CORE_TOKENIZER_PRE_TOKENIZER_H_
#define KELAVANT_CORE_TOKENIZER_PRE_TOKENIZER_H_

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/tokenizer/component.h"
#include "core/tokenizer/regex.h"

namespace kelavant::tokenizer {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual Status pre_tokenize(std::vector<Split>& splits) const = 0;
};

Result<std::unique_ptr<const PreTokenizer>> make_pre_tokenizer(const json::Value& v);

// What happens to the pieces that a pattern matches.
enum class SplitBehavior : std::uint8_t {
  kRemoved,             // dropped
  kIsolated,            // pieces of their own
  kMergedWithPrevious,  // appended to the piece before
  kMergedWithNext,      // prepended to the piece after
  kContiguous,          // consecutive matches form one piece
};

// Cuts `s` at `matches` (sorted, not overlapping) as `behavior` says,
// appending the non-empty pieces to `out`. With `invert` the text between
// the matches is what counts as matched.
void split_by_matches(const Split& s, const std::vector<Match>& matches, SplitBehavior behavior,
                      bool invert, std::vector<Split>& out);

// The byte-level alphabet: the printable character standing for each byte.
const std::string& byte_char(unsigned char b);

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_PRE_TOKENIZER_H_
