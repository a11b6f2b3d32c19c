// The answer cache of the decision model: a least-recently-used map from key
// texts to finished answer records.
#ifndef KELAVANT_CORE_SYSTEM1_LRU_H_
#define KELAVANT_CORE_SYSTEM1_LRU_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/json.h"

namespace kelavant {

// Lru: a bounded map with least-recently-used eviction. Every get() and
// insert() advances a tick; a hit or an insertion moves its entry to the most
// recent end of the use order, and eviction removes entries from the least
// recent end. The use order is a list with one node per cached entry, so the
// bookkeeping never holds more than the entries themselves, whatever the mix
// of hits and insertions, and both operations cost constant time on average.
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
  // Nodes of the use order: always size().
  std::size_t history_size() const { return order_.size(); }
  // The cached keys from the least to the most recently used.
  std::vector<std::string> keys_by_use() const;

 private:
  struct Use {
    std::string key;
    json::Value answer;
  };
  using Order = std::list<Use>;

  void evict_beyond_capacity();

  std::size_t capacity_;
  std::uint64_t tick_ = 0;
  Order order_;  // least recently used first
  // Views the keys held by the nodes of order_ (list nodes never move).
  std::unordered_map<std::string_view, Order::iterator> map_;
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_SYSTEM1_LRU_H_
