/*
 * Tests the LRU cache from lru.h only through its public calls: insert, get, size, tick,
 * history_size and keys_by_use. The first tests pin down behaviour at the default capacity and at
 * small capacities. A randomised test then feeds the cache and LazyHistoryLru, a small
 * map-plus-deque model, the same stream of operations. After every step it requires the same hits,
 * the same values and the same order of use. Each test builds its own cache, so no test depends on
 * another's state.
 */
#include "core/system1/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kelavant {
namespace {

// Maps each loop index to its own key ("k0", "k1", ...), so the index and the key can be used
// interchangeably.
std::string Key(int i) { return "k" + std::to_string(i); }

// A default-built cache is expected to hold 16384 entries. Filling exactly that many evicts
// nothing, while one insert more drops only k0, the entry used least recently.
TEST(LruTest, FullCacheEvictsOnlyPastCapacity) {
  Lru lru;
  for (int i = 0; i < 16384; ++i) lru.insert(Key(i), json::Value(i));
  EXPECT_EQ(lru.size(), 16384u);
  EXPECT_TRUE(lru.get(Key(0)).has_value());
  EXPECT_TRUE(lru.get(Key(1)).has_value());

  Lru fresh;
  for (int i = 0; i < 16385; ++i) fresh.insert(Key(i), json::Value(i));
  EXPECT_EQ(fresh.size(), 16384u);
  EXPECT_FALSE(fresh.get(Key(0)).has_value());
  EXPECT_TRUE(fresh.get(Key(1)).has_value());
  EXPECT_TRUE(fresh.get(Key(16384)).has_value());
}

// Reading k0 after the fill makes it the most recent entry, so the insert past capacity must evict
// k1 instead.
TEST(LruTest, LookupRefreshesSoTheNextOldestIsEvicted) {
  Lru lru;
  for (int i = 0; i < 16384; ++i) lru.insert(Key(i), json::Value(i));
  ASSERT_EQ(lru.get(Key(0)), json::Value(0));
  lru.insert(Key(16384), json::Value(16384));
  EXPECT_TRUE(lru.get(Key(0)).has_value());
  EXPECT_FALSE(lru.get(Key(1)).has_value());
  EXPECT_EQ(lru.size(), 16384u);
}

// Inserting an existing key replaces its value and adds no second entry.
TEST(LruTest, ReinsertReplacesInPlace) {
  Lru lru(4);
  lru.insert("a", json::Value("first"));
  lru.insert("a", json::Value("second"));
  EXPECT_EQ(lru.size(), 1u);
  EXPECT_EQ(lru.get("a"), json::Value("second"));
}

// A lookup that misses still uses up a tick but records no use, so the following insert takes tick
// 2.
TEST(LruTest, MissAdvancesTickWithoutHistory) {
  Lru lru(4);
  EXPECT_FALSE(lru.get("nothing").has_value());
  EXPECT_EQ(lru.tick(), 1u);
  EXPECT_EQ(lru.history_size(), 0u);
  lru.insert("a", json::Value(1));
  EXPECT_EQ(lru.tick(), 2u);
}

// A million hits on one key must not grow the recorded history, which stays at one use per live
// entry. keys_by_use lists the oldest first, so b comes before a.
TEST(LruTest, BookkeepingStaysBoundedUnderHits) {
  Lru lru(2);
  lru.insert("a", json::Value(1));
  lru.insert("b", json::Value(2));
  for (int i = 0; i < 1000000; ++i) ASSERT_TRUE(lru.get("a").has_value());
  EXPECT_EQ(lru.history_size(), 2u);
  EXPECT_EQ(lru.keys_by_use(), (std::vector<std::string>{"b", "a"}));
  lru.insert("b", json::Value(3));
  EXPECT_EQ(lru.history_size(), 2u);
  EXPECT_EQ(lru.get("a"), json::Value(1));
  EXPECT_EQ(lru.get("b"), json::Value(3));
}

// The cache as a history of (tick, key) uses with lazy deletion: every use
// appends, eviction pops from the oldest end and skips pairs that are no
// longer an entry's latest use, and an insertion compacts a history longer
// than four times the capacity.
class LazyHistoryLru {
 public:
  explicit LazyHistoryLru(std::size_t capacity) : capacity_(capacity) {}

  // Every call advances the tick, on a hit or a miss, as the cache does in
  // MissAdvancesTickWithoutHistory. A hit stamps the entry with the new tick and appends a pair,
  // which leaves that key's earlier pairs stale.
  std::optional<int> get(const std::string& key) {
    ++tick_;
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    it->second.second = tick_;
    history_.emplace_back(tick_, key);
    return it->second.first;
  }

  void insert(const std::string& key, int value) {
    ++tick_;
    map_[key] = {value, tick_};
    history_.emplace_back(tick_, key);
    // Pops pairs from the oldest end until the map fits, and a stale pair is dropped without
    // touching the map. With capacity 0 the pair just appended is live and is popped, so the new
    // entry is erased at once.
    while (map_.size() > capacity_ && !history_.empty()) {
      auto [t, k] = history_.front();
      history_.pop_front();
      if (live(t, k)) map_.erase(k);
    }
    // Compaction keeps only live pairs. For example, with capacity 2 a tenth pair (10 > 8) shrinks
    // the history to at most 2 pairs. The max with 1 keeps the limit above zero for capacity 0.
    if (history_.size() > 4 * std::max<std::size_t>(capacity_, 1)) {
      std::deque<std::pair<std::uint64_t, std::string>> kept;
      for (auto& use : history_) {
        if (live(use.first, use.second)) kept.push_back(use);
      }
      history_ = std::move(kept);
    }
  }

  // Sorts the keys by the tick of their last use, oldest first. Ticks never repeat because every
  // call increments tick_, so the order is total.
  std::vector<std::string> keys_by_use() const {
    std::vector<std::pair<std::uint64_t, std::string>> uses;
    for (const auto& [k, v] : map_) uses.emplace_back(v.second, k);
    std::sort(uses.begin(), uses.end());
    std::vector<std::string> out;
    for (auto& u : uses) out.push_back(u.second);
    return out;
  }

 private:
  // A pair is live only while its key is present and the tick stored for that key equals the
  // pair's tick.
  bool live(std::uint64_t t, const std::string& k) const {
    auto it = map_.find(k);
    return it != map_.end() && it->second.second == t;
  }

  std::size_t capacity_;
  std::uint64_t tick_ = 0;
  std::deque<std::pair<std::uint64_t, std::string>> history_;
  // Maps each key to its value and the tick of its last use.
  std::map<std::string, std::pair<int, std::uint64_t>> map_;
};

// Covers capacities 0 and 1 as edge cases. The seed depends only on the capacity, so every failure
// replays the same way. The 24 keys exceed every capacity tried, so evictions happen.
TEST(LruTest, EvictsInTheOrderOfTheLazyHistory) {
  for (std::size_t capacity : {0u, 1u, 2u, 5u, 16u}) {
    std::mt19937 rng(static_cast<unsigned>(capacity) + 11);
    Lru lru(capacity);
    LazyHistoryLru reference(capacity);
    for (int step = 0; step < 20000; ++step) {
      const std::string key = Key(static_cast<int>(rng() % 24));
      // About one step in three inserts, and the rest look keys up.
      if (rng() % 3 == 0) {
        lru.insert(key, json::Value(step));
        reference.insert(key, step);
      } else {
        const std::optional<json::Value> got = lru.get(key);
        const std::optional<int> want = reference.get(key);
        ASSERT_EQ(got.has_value(), want.has_value()) << capacity << " " << step;
        if (want) {
          ASSERT_EQ(*got, json::Value(*want));
        }
      }
      ASSERT_EQ(lru.keys_by_use(), reference.keys_by_use()) << capacity << " " << step;
      // The cache's history is held to max(capacity, 1), which is tighter than the model's bound
      // of four times the capacity.
      ASSERT_LE(lru.history_size(), std::max<std::size_t>(capacity, 1));
    }
  }
}

TEST(LruTest, StaleRefreshesDoNotEvictTheRefreshedKey) {
  // "a" is used again and again; its old history pairs are stale when popped
  // and must not remove it.
  Lru lru(2);
  lru.insert("a", json::Value(1));
  lru.insert("b", json::Value(2));
  ASSERT_TRUE(lru.get("a").has_value());
  lru.insert("c", json::Value(3));  // evicts b, the least recent
  EXPECT_TRUE(lru.get("a").has_value());
  // The miss on b takes tick 6 without recording a use, which is why c's lookup lands at 7.
  EXPECT_FALSE(lru.get("b").has_value());
  EXPECT_TRUE(lru.get("c").has_value());
  // Uses so far: a at 5, c at 7 (the lookups above); a is now the oldest.
  lru.insert("d", json::Value(4));
  EXPECT_TRUE(lru.get("c").has_value());
  EXPECT_FALSE(lru.get("a").has_value());
  EXPECT_TRUE(lru.get("d").has_value());
}

// With capacity 0, an insert leaves nothing behind, and a later lookup of that key misses.
TEST(LruTest, ZeroCapacityKeepsNothing) {
  Lru lru(0);
  lru.insert("a", json::Value(1));
  EXPECT_EQ(lru.size(), 0u);
  EXPECT_FALSE(lru.get("a").has_value());
}

}  // namespace
}  // namespace kelavant
