// The answer cache of the decision model: a least-recently-used map from key
// texts to finished answer records.
#ifndef KELAVANT_CORE_SYSTEM1_LRU_H_
#define KELAVANT_CORE_SYSTEM1_LRU_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/json/json.h"

namespace kelavant {

// Lru: a bounded map with least-recently-used eviction and lazy deletion.
// Every get() and insert() advances a tick and appends (tick, key) to a
// history queue instead of moving an entry; eviction pops the history from
// the oldest end and removes an entry only when the popped pair carries the
// entry's latest tick (older pairs of the same key are stale and skipped).
// The history is rebuilt from the live entries when it grows beyond four
// times the capacity, so both operations cost constant time on average.
//
// Not synchronised: System1 keeps it behind its answer-cache mutex and takes
// the mutex for one get() or one insert(). Never fails.
class Lru {
 public:
  static constexpr std::size_t kDefaultCapacity = 16384;

  explicit Lru(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Refreshes and returns a copy of the answer under `key`; none on a miss.
  // The tick advances either way.
  std::optional<json::Value> get(std::string_view key);

  // Stores `answer` under `key` (replacing an earlier answer) as the most
  // recent entry, then evicts the least recently used entries beyond the
  // capacity.
  void insert(std::string_view key, json::Value answer);

  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t tick() const { return tick_; }
  // Pairs in the history, stale ones included.
  std::size_t history_size() const { return history_.size(); }

 private:
  struct Entry {
    // The map's key views this text; history pairs share it.
    std::shared_ptr<const std::string> key;
    json::Value answer;
    std::uint64_t tick = 0;
  };
  using Use = std::pair<std::uint64_t, std::shared_ptr<const std::string>>;

  // Whether (tick, key) is the latest use of a cached entry.
  bool live(const Use& use) const;

  std::size_t capacity_;
  std::uint64_t tick_ = 0;
  std::deque<Use> history_;  // oldest first
  std::unordered_map<std::string_view, Entry> map_;
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_SYSTEM1_LRU_H_
