/*
 * Implements the least-recently-used answer cache: a list keeps entries from least to most
 * recently used, and a hash map keyed by views of each node's key points at its node. Splicing a
 * node to the end keeps every iterator valid, so the map never needs updating on a hit.
 */
#include "core/system1/lru.h"

#include <utility>

namespace kelavant {

std::optional<json::Value> Lru::get(std::string_view key) {
  ++tick_;
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  const Order::iterator node = it->second;
  order_.splice(order_.end(), order_, node);
  return node->answer;
}

void Lru::insert(std::string_view key, json::Value answer) {
  ++tick_;
  auto it = map_.find(key);
  if (it == map_.end()) {
    order_.push_back(Use{std::string(key), std::move(answer)});
    const Order::iterator node = std::prev(order_.end());
    // The map key views the string inside the list node, not the caller's `key`, so it stays valid
    // after that buffer goes away.
    map_.emplace(std::string_view(node->key), node);
  } else {
    const Order::iterator node = it->second;
    node->answer = std::move(answer);
    order_.splice(order_.end(), order_, node);
  }
  evict_beyond_capacity();
}

void Lru::evict_beyond_capacity() {
  while (map_.size() > capacity_) {
    // The map entry is erased before the node is popped, while its key view still points at live
    // memory.
    map_.erase(std::string_view(order_.front().key));
    order_.pop_front();
  }
}

std::vector<std::string> Lru::keys_by_use() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const Use& use : order_) out.push_back(use.key);
  return out;
}

}  // namespace kelavant
