/*
 * Builder grows a tree whose nodes keep unsorted child lists. build flattens it into per-node
 * values and edge offsets, with each node's edges sorted by byte, plus a 256-entry table for the
 * root's children; this is the layout ByteTrie's lookups read.
 */
#include "core/tokenizer/trie.h"

#include <algorithm>

namespace kelavant::tokenizer {

void ByteTrie::Builder::add(std::string_view key, std::uint32_t value, bool replace) {
  std::uint32_t n = 0;
  for (unsigned char c : key) {
    std::uint32_t next = kNone;
    for (const auto& [byte, child] : nodes_[n].children) {
      if (byte == c) {
        next = child;
        break;
      }
    }
    if (next == kNone) {
      next = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      nodes_[n].children.push_back({c, next});
    }
    n = next;
  }
  // A repeated key keeps its first value unless replace is set.
  if (nodes_[n].value == kNone || replace) nodes_[n].value = value;
}

ByteTrie ByteTrie::Builder::build() const {
  ByteTrie t;
  t.root_.fill(kNone);
  const std::size_t count = nodes_.size();
  t.values_.resize(count);
  // One extra offset, so that first_[n + 1] bounds the edges of the last node too.
  t.first_.resize(count + 1);
  std::uint32_t edges = 0;
  for (std::size_t n = 0; n < count; ++n) {
    t.values_[n] = nodes_[n].value;
    t.first_[n] = edges;
    edges += static_cast<std::uint32_t>(nodes_[n].children.size());
  }
  t.first_[count] = edges;
  t.labels_.resize(edges);
  t.targets_.resize(edges);
  for (std::size_t n = 0; n < count; ++n) {
    auto children = nodes_[n].children;
    // Sorted so child() can binary-search each node's run of edges.
    std::sort(children.begin(), children.end());
    std::uint32_t e = t.first_[n];
    for (const auto& [byte, child] : children) {
      t.labels_[e] = byte;
      t.targets_[e] = child;
      ++e;
    }
  }
  for (const auto& [byte, child] : nodes_[0].children) {
    t.root_[byte] = child;
    t.root_empty_ = false;
  }
  return t;
}

}  // namespace kelavant::tokenizer
