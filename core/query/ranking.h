// The ranking machinery of the staged query: a stage's scores cut down to the
// entries that can be kept, then put in ranking order. A part of the query
// (core/query.h is its front); nothing outside core/query/ includes it.
#ifndef KELAVANT_CORE_QUERY_RANKING_H_
#define KELAVANT_CORE_QUERY_RANKING_H_

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "core/graph.h"
#include "core/index.h"
#include "core/lookup.h"

namespace kelavant::query::detail {

// A node and its score in a stage's ranking.
struct Scored {
  NodeIndex node;
  float score;
};

// The `keep` (> 0) best scores offered so far, the lowest on top.
class KeptHeap {
 public:
  explicit KeptHeap(std::size_t keep) : keep_(keep) { best_.reserve(keep); }

  bool full() const { return best_.size() == keep_; }
  // REQUIRES: full().
  float lowest() const { return best_.front(); }

  void offer(float score) {
    if (!full()) {
      best_.push_back(score);
      if (full()) std::make_heap(best_.begin(), best_.end(), std::greater<float>());
    } else if (score > best_.front()) {
      // The lowest gives way: `score` sinks from the top to its place.
      std::size_t at = 0;
      for (std::size_t child = 1; child < keep_; child = 2 * at + 1) {
        if (child + 1 < keep_ && best_[child + 1] < best_[child]) ++child;
        if (!(best_[child] < score)) break;
        best_[at] = best_[child];
        at = child;
      }
      best_[at] = score;
    }
  }

 private:
  std::size_t keep_;
  std::vector<float> best_;
};

// The entries that for_each_entry gives (by calling its argument with each
// node and score, exactly `count` in all) that can be among the first `keep`:
// those scoring at least the keep-th best score, so that the rest are dropped
// before their tie ranks are read. REQUIRES: no NaN.
template <class ForEachEntry>
std::vector<Scored> kept_entries(std::size_t count, std::size_t keep,
                                 ForEachEntry&& for_each_entry) {
  std::vector<Scored> out;
  if (keep == 0) return out;
  if (count <= keep) {
    out.reserve(count);
    for_each_entry([&](NodeIndex node, float score) { out.push_back({node, score}); });
    return out;
  }
  // One pass finds the cut-off and keeps every entry not below the heap's
  // lowest when it came: the lowest only rises, so these hold every entry
  // scoring at least the final cut-off. The heap turns most entries away with
  // one comparison; finding the cut-off by a selection over a copy of all the
  // scores instead made one-word queries take 1.3x and three-word queries
  // 1.4x as long at 100 000 passages (bench/bench_query.py, query latency,
  // k 5). Keeping that selection for rankings of at most eight entries per
  // kept one showed no gain there, so every ranking longer than `keep` takes
  // the heap.
  KeptHeap heap(keep);
  for_each_entry([&](NodeIndex node, float score) {
    if (heap.full() && score < heap.lowest()) return;
    out.push_back({node, score});
    heap.offer(score);
  });
  const float threshold = heap.lowest();
  std::erase_if(out, [&](const Scored& e) { return e.score < threshold; });
  return out;
}

// Puts the first `keep` entries of `entries` (no NaN) in ranking order and
// drops the rest. Score and tie rank make one number; tie ranks are
// distinct, so the order is total and any selection gives the same prefix.
void sort_first(const QueryLookup& lookup, std::vector<Scored>& entries, std::size_t keep);

// Keeps the first `keep` entries of the ranking, in order: score descending
// with NaN equal to everything, then level priority, degree and id (the
// lookup's tie rank).
void rank(const QueryLookup& lookup, std::vector<Scored>& entries, std::size_t keep);

// The entries of `scores` in ascending node order.
std::vector<Scored> by_node(const NodeScores& scores);

}  // namespace kelavant::query::detail

#endif  // KELAVANT_CORE_QUERY_RANKING_H_
