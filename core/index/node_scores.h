// NodeScores: one call's node scores, in arrays as long as the graph that a
// pool of the index lends out (ScoreScratch).
#ifndef KELAVANT_CORE_INDEX_NODE_SCORES_H_
#define KELAVANT_CORE_INDEX_NODE_SCORES_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/graph.h"
#include "core/scratch_pool.h"

namespace kelavant {

// The arrays behind one call's NodeScores: a value and a bit per node (the
// nodes that hold a value), and those nodes in first-touch order. Kept all
// zero between calls.
struct ScoreScratch {
  std::vector<float> values;
  std::vector<std::uint64_t> held;
  // The nodes holding a score in first-touch order: order[0, touched), room
  // for every node (pages are only taken as they are written).
  std::unique_ptr<NodeIndex[]> order;
  std::size_t order_room = 0;
  std::size_t touched = 0;
};

// Node index to score for one call, in arrays as long as the graph taken from
// a pool that the index keeps: adding to a node's score is one array access,
// and the entries come out in ascending node order without a sort. Every
// score starts at 0. The arrays go back to the pool zeroed. For one thread at
// a time.
class NodeScores {
 public:
  NodeScores(ScratchPool<ScoreScratch>& pool, std::size_t node_count);
  ~NodeScores();
  NodeScores(const NodeScores&) = delete;
  NodeScores& operator=(const NodeScores&) = delete;

  // REQUIRES: node < node_count.
  float& operator[](NodeIndex node) {
    std::uint64_t& word = scratch_->held[node / 64];
    const std::uint64_t bit = std::uint64_t{1} << (node % 64);
    if ((word & bit) == 0) {
      scratch_->order[scratch_->touched++] = node;
      word |= bit;
    }
    return scratch_->values[node];
  }
  float value(NodeIndex node) const { return scratch_->values[node]; }
  std::size_t size() const { return scratch_->touched; }
  bool empty() const { return scratch_->touched == 0; }
  // The nodes holding a score, in the order they first got one.
  std::span<const NodeIndex> first_touch() const {
    return {scratch_->order.get(), scratch_->touched};
  }
  // Calls f(node, score) for every entry, in ascending node order.
  template <class F>
  void for_each_by_node(F&& f) const {
    const std::span<const NodeIndex> order = first_touch();
    if (std::is_sorted(order.begin(), order.end())) {
      for (NodeIndex node : order) f(node, scratch_->values[node]);
      return;
    }
    const std::vector<std::uint64_t>& held = scratch_->held;
    for (std::size_t w = 0; w < held.size(); ++w) {
      for (std::uint64_t word = held[w]; word != 0; word &= word - 1) {
        const NodeIndex node = static_cast<NodeIndex>(w * 64 + std::countr_zero(word));
        f(node, scratch_->values[node]);
      }
    }
  }

 private:
  ScratchPool<ScoreScratch>::Handle scratch_;
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_INDEX_NODE_SCORES_H_
