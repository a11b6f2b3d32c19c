// The loaded components of a tokenizer (internal to core/tokenizer and its
// tools and tests).
#ifndef KELAVANT_CORE_TOKENIZER_PIPELINE_H_
#define KELAVANT_CORE_TOKENIZER_PIPELINE_H_

namespace kelavant::tokenizer {

struct Pipeline {};

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_PIPELINE_H_
