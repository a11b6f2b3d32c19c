// The embedder seam: what the memory (and the engine's dense query) and the
// decision part see of a sentence embedder. It sits below both, so neither
// needs the other's headers to reach it.
#ifndef KELAVANT_CORE_TEXT_EMBEDDER_H_
#define KELAVANT_CORE_TEXT_EMBEDDER_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace kelavant {

// Implementations are shared across threads and must allow concurrent calls
// (the sentence embedder serialises its own inference).
class TextEmbedder {
 public:
  TextEmbedder();
  virtual ~TextEmbedder() = default;
  // One vector per text, in input order, or an error.
  virtual Result<std::vector<std::vector<float>>> embed_texts(
      std::span<const std::string> texts) = 0;
  // Names the vectors this embedder makes: two embedders with the same
  // identity give the same vector for the same text, so vectors (and what
  // was learned from them) may be kept across a reload only when the
  // identities match. The default is unique to this object.
  virtual std::string identity() const;

 private:
  std::uint64_t instance_;
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_TEXT_EMBEDDER_H_
