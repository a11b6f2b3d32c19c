#include "core/index/node_scores.h"

#include <memory>

namespace kelavant {

NodeScores::NodeScores(ScratchPool<ScoreScratch>& pool, std::size_t node_count)
    : scratch_(pool.acquire([] { return std::make_unique<ScoreScratch>(); })) {
  // A scratch made for a graph of another size (or fresh, or left half
  // resized by a failed allocation) is all zero, so resizing keeps it so.
  const std::size_t words = (node_count + 63) / 64;
  if (scratch_->values.size() != node_count || scratch_->held.size() != words ||
      scratch_->order_room != node_count) {
    scratch_->values.resize(node_count, 0.0f);
    scratch_->held.resize(words, 0);
    scratch_->order_room = 0;
    scratch_->order = std::make_unique_for_overwrite<NodeIndex[]>(node_count);
    scratch_->order_room = node_count;
  }
}

NodeScores::~NodeScores() {
  for (NodeIndex node : first_touch()) {
    scratch_->values[node] = 0.0f;
    scratch_->held[node / 64] = 0;
  }
  scratch_->touched = 0;
}

}  // namespace kelavant
