/*
 * Numbers each TextEmbedder from one process-wide atomic counter, so the default identity() is
 * distinct per object.
 */
#include "core/text_embedder.h"

#include <atomic>

namespace kelavant {

TextEmbedder::TextEmbedder() {
  static std::atomic<std::uint64_t> instances{0};
  instance_ = instances.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string TextEmbedder::identity() const { return "instance " + std::to_string(instance_); }

}  // namespace kelavant
