// A read-only byte trie over a set of keys, for the longest-prefix searches
// of WordPiece, Unigram and the added tokens.
//
// Built once with Builder, then immutable and safe to read from many threads.
// Nodes are stored flat: each node's edges are a sorted run of (byte, child)
// pairs, and the root has a direct table of its 256 children.
#ifndef KELAVANT_CORE_TOKENIZER_TRIE_H_
#define KELAVANT_CORE_TOKENIZER_TRIE_H_

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kelavant::tokenizer {

class ByteTrie {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  class Builder {
   public:
    // Adds `key` with `value`; a key added twice keeps its first value
    // unless `replace`.
    void add(std::string_view key, std::uint32_t value, bool replace = false);
    ByteTrie build() const;

   private:
    struct Node {
      std::vector<std::pair<unsigned char, std::uint32_t>> children;
      std::uint32_t value = kNone;
    };
    std::vector<Node> nodes_{1};
  };

  ByteTrie() = default;

  bool empty() const { return root_empty_; }

  // Calls fn(length, value) for every key that is a prefix of s, shortest
  // first; stops early when fn returns false.
  template <class Fn>
  void prefixes(std::string_view s, Fn fn) const {
    if (s.empty() || values_.empty()) return;
    std::uint32_t n = root_[static_cast<unsigned char>(s[0])];
    for (std::size_t i = 0;;) {
      if (n == kNone) return;
      if (values_[n] != kNone && !fn(i + 1, values_[n])) return;
      if (++i == s.size()) return;
      n = child(n, static_cast<unsigned char>(s[i]));
    }
  }

  // The longest key that is a prefix of s: (length, value), or (0, kNone).
  std::pair<std::size_t, std::uint32_t> longest_prefix(std::string_view s) const {
    std::pair<std::size_t, std::uint32_t> best{0, kNone};
    prefixes(s, [&](std::size_t len, std::uint32_t v) {
      best = {len, v};
      return true;
    });
    return best;
  }

  // Whether any key starts with byte b.
  bool starts_with(unsigned char b) const { return !values_.empty() && root_[b] != kNone; }

 private:
  std::uint32_t child(std::uint32_t n, unsigned char c) const {
    std::uint32_t lo = first_[n];
    std::uint32_t hi = first_[n + 1];
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      if (labels_[mid] < c) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < first_[n + 1] && labels_[lo] == c ? targets_[lo] : kNone;
  }

  std::array<std::uint32_t, 256> root_{};  // child of the root for each byte
  bool root_empty_ = true;
  std::vector<std::uint32_t> values_;   // per node (node 0 is the root)
  std::vector<std::uint32_t> first_;    // per node + 1: start of its edges
  std::vector<unsigned char> labels_;   // per edge
  std::vector<std::uint32_t> targets_;  // per edge
};

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_TRIE_H_
