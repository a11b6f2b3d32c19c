/*
 * Checks ByteTrie prefix enumeration and longest_prefix: a repeated key, a two-byte UTF-8 key and
 * an empty default trie. Also checks FlatMap with many keys that differ only in their upper 32
 * bits.
 */
#include "core/tokenizer/trie.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/tokenizer/flat_map.h"

namespace kelavant::tokenizer {
namespace {

TEST(TokenizerTrieTest, PrefixSearches) {
  ByteTrie::Builder b;
  b.add("a", 1);
  b.add("ab", 2);
  b.add("abcd", 3);
  b.add("b", 4);
  b.add("ab", 9);  // a repeated key keeps its first value
  b.add("\xC3\xA9", 5);
  const ByteTrie t = b.build();
  // Expected callbacks per text: in "abcde" the keys a, ab and abcd match but abc does not, since
  // it is no key. In the UTF-8 text only the two-byte key matches.
  struct Case {
    const char* text;
    std::vector<std::pair<std::size_t, std::uint32_t>> prefixes;
  } cases[] = {
      {"abcde", {{1, 1}, {2, 2}, {4, 3}}},
      {"abc", {{1, 1}, {2, 2}}},
      {"b", {{1, 4}}},
      {"c", {}},
      {"", {}},
      {"\xC3\xA9t\xC3\xA9", {{2, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::size_t, std::uint32_t>> got;
    t.prefixes(c.text, [&](std::size_t len, std::uint32_t v) {
      got.push_back({len, v});
      return true;
    });
    EXPECT_EQ(got, c.prefixes);
    const auto longest = t.longest_prefix(c.text);
    if (c.prefixes.empty()) {
      EXPECT_EQ(longest.second, ByteTrie::kNone);
    } else {
      EXPECT_EQ(longest, c.prefixes.back());
    }
  }
  EXPECT_TRUE(t.starts_with('a'));
  EXPECT_FALSE(t.starts_with('z'));
  EXPECT_TRUE(ByteTrie().empty());
  // A default trie has no values, so prefixes returns before reading root_.
  EXPECT_EQ(ByteTrie().longest_prefix("a").second, ByteTrie::kNone);
}

TEST(TokenizerFlatMapTest, KeysThatShareTheirLowBits) {
  FlatMap m;
  // Merge-pair keys: many left ids with one right id.
  for (std::uint64_t a = 0; a < 5000; ++a) m.insert_or_assign((a << 32) | 7, a * 3);
  // The size stays 5000 since this key already exists.
  m.insert_or_assign((std::uint64_t{12} << 32) | 7, 1);  // replaced in place
  EXPECT_EQ(m.size(), 5000u);
  for (std::uint64_t a = 0; a < 5000; ++a) {
    const std::uint64_t* v = m.find((a << 32) | 7);
    ASSERT_NE(v, nullptr) << a;
    EXPECT_EQ(*v, a == 12 ? 1 : a * 3);
  }
  // Right id 8 was never inserted.
  EXPECT_EQ(m.find((std::uint64_t{1} << 32) | 8), nullptr);
  EXPECT_EQ(FlatMap().find(0), nullptr);
}

}  // namespace
}  // namespace kelavant::tokenizer
