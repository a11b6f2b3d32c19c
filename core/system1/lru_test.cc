#include "core/system1/lru.h"

#include <gtest/gtest.h>

#include <string>

namespace kelavant {
namespace {

std::string Key(int i) { return "k" + std::to_string(i); }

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

TEST(LruTest, LookupRefreshesSoTheNextOldestIsEvicted) {
  Lru lru;
  for (int i = 0; i < 16384; ++i) lru.insert(Key(i), json::Value(i));
  ASSERT_EQ(lru.get(Key(0)), json::Value(0));
  lru.insert(Key(16384), json::Value(16384));
  EXPECT_TRUE(lru.get(Key(0)).has_value());
  EXPECT_FALSE(lru.get(Key(1)).has_value());
  EXPECT_EQ(lru.size(), 16384u);
}

TEST(LruTest, ReinsertReplacesInPlace) {
  Lru lru(4);
  lru.insert("a", json::Value("first"));
  lru.insert("a", json::Value("second"));
  EXPECT_EQ(lru.size(), 1u);
  EXPECT_EQ(lru.get("a"), json::Value("second"));
}

TEST(LruTest, MissAdvancesTickWithoutHistory) {
  Lru lru(4);
  EXPECT_FALSE(lru.get("nothing").has_value());
  EXPECT_EQ(lru.tick(), 1u);
  EXPECT_EQ(lru.history_size(), 0u);
  lru.insert("a", json::Value(1));
  EXPECT_EQ(lru.tick(), 2u);
}

TEST(LruTest, HistoryIsCompactedPastFourTimesCapacity) {
  Lru lru(2);
  lru.insert("a", json::Value(1));
  lru.insert("b", json::Value(2));
  // Lookups alone never compact.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(lru.get("a").has_value());
  EXPECT_EQ(lru.history_size(), 22u);
  lru.insert("b", json::Value(3));
  EXPECT_EQ(lru.history_size(), 2u);
  EXPECT_EQ(lru.get("a"), json::Value(1));
  EXPECT_EQ(lru.get("b"), json::Value(3));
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
  EXPECT_FALSE(lru.get("b").has_value());
  EXPECT_TRUE(lru.get("c").has_value());
  // Uses so far: a at 5, c at 7 (the lookups above); a is now the oldest.
  lru.insert("d", json::Value(4));
  EXPECT_TRUE(lru.get("c").has_value());
  EXPECT_FALSE(lru.get("a").has_value());
  EXPECT_TRUE(lru.get("d").has_value());
}

TEST(LruTest, ZeroCapacityKeepsNothing) {
  Lru lru(0);
  lru.insert("a", json::Value(1));
  EXPECT_EQ(lru.size(), 0u);
  EXPECT_FALSE(lru.get("a").has_value());
}

}  // namespace
}  // namespace kelavant
