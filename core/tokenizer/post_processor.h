// Post-processors of tokenizer.json: TemplateProcessing, BertProcessing,
// RobertaProcessing, ByteLevel and Sequence. They add the special tokens
// around the encoded sequences and set the type ids.
//
// A PostProcessor is immutable once built and safe to use from many threads.
#ifndef KELAVANT_CORE_TOKENIZER_POST_PROCESSOR_H_
#define KELAVANT_CORE_TOKENIZER_POST_PROCESSOR_H_

#include <memory>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/tokenizer/tokenizer.h"

namespace kelavant::tokenizer {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many tokens process() adds with add_special_tokens.
  virtual std::size_t added_tokens(bool pair) const = 0;
  // Rewrites the encodings of the sequences (one, or two for a pair) in
  // place; their concatenation is the final encoding.
  virtual void process(std::vector<Encoding>& sequences, bool add_special_tokens) const = 0;
};

Result<std::unique_ptr<const PostProcessor>> make_post_processor(const json::Value& v);

// Appends `b` to `a`, taking its tokens.
void append_encoding(Encoding& a, Encoding&& b);

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_POST_PROCESSOR_H_
