// KeyedLists: string keys to lists of values in one array, the read-only form
// the index keeps its postings and trigram lists in.
//
// Built whole, from maps of lists or from lists already laid out in key
// order, and never changed afterwards, so any number of threads may read one
// at once. Copies share the arena of the keys.
#ifndef KELAVANT_CORE_INDEX_KEYED_LISTS_H_
#define KELAVANT_CORE_INDEX_KEYED_LISTS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/par.h"

namespace kelavant {

// String keys to lists of values, all lists in one array: the read side of a
// StringMap<std::vector<V>> (find, contains, at, iteration) at a fraction of
// its memory. The keys are views into an arena shared by every copy, ordered
// by byte order (also the iteration order); found through an id table over
// key positions. Built whole, never changed.
template <class V>
class KeyedLists {
 public:
  using value_type = std::pair<std::string_view, std::span<const V>>;

  class const_iterator {
   public:
    const value_type& operator*() const { return value_; }
    const value_type* operator->() const { return &value_; }
    const_iterator& operator++() {
      ++at_;
      load();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class KeyedLists;
    const_iterator(const KeyedLists* lists, std::size_t at) : lists_(lists), at_(at) { load(); }
    void load() {
      if (at_ < lists_->keys_.size()) value_ = {lists_->keys_[at_], lists_->list(at_)};
    }
    const KeyedLists* lists_;
    std::size_t at_;
    value_type value_;
  };

  KeyedLists() = default;
  // Takes the lists of `map` (empty lists included).
  explicit KeyedLists(StringMap<std::vector<V>> map) : KeyedLists(one_part(std::move(map))) {}
  // Takes the lists of all of `parts`, maps no two of which share a key.
  explicit KeyedLists(std::vector<StringMap<std::vector<V>>> parts) {
    std::vector<std::pair<std::string_view, std::vector<V>*>> order;
    std::size_t keys = 0;
    std::size_t total = 0;
    for (const StringMap<std::vector<V>>& part : parts) {
      keys += part.size();
      for (const auto& [key, list] : part) total += list.size();
    }
    KV_CHECK(total <= std::numeric_limits<std::uint32_t>::max());
    order.reserve(keys);
    for (StringMap<std::vector<V>>& part : parts) {
      for (auto& [key, list] : part) order.emplace_back(key, &list);
    }
    // The keys are distinct, so any sort gives their one byte order.
    par::stable_sort(std::span<std::pair<std::string_view, std::vector<V>*>>(order),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto strings = std::make_shared<StringArena>();
    keys_.reserve(order.size());
    offsets_.reserve(order.size() + 1);
    offsets_.push_back(0);
    values_.reserve(total);
    for (const auto& [key, list] : order) {
      values_.insert(values_.end(), list->begin(), list->end());
      std::vector<V>().swap(*list);
      offsets_.push_back(static_cast<std::uint32_t>(values_.size()));
      keys_.push_back(strings->add(key));
      table_.insert(keys_.back(), static_cast<NodeIndex>(keys_.size() - 1));
    }
    strings_ = std::move(strings);
  }

  // Takes lists already laid out: `keys` strictly ascending by byte order,
  // list k being values[offsets[k], offsets[k + 1]). REQUIRES: offsets has
  // keys.size() + 1 ascending entries, the first 0 and the last
  // values.size().
  KeyedLists(std::span<const std::string_view> keys, std::vector<std::uint32_t> offsets,
             std::vector<V> values)
      : offsets_(std::move(offsets)), values_(std::move(values)) {
    KV_CHECK(offsets_.size() == keys.size() + 1 && offsets_.front() == 0 &&
             offsets_.back() == values_.size());
    auto strings = std::make_shared<StringArena>();
    keys_.reserve(keys.size());
    for (std::string_view key : keys) {
      keys_.push_back(strings->add(key));
      table_.insert(keys_.back(), static_cast<NodeIndex>(keys_.size() - 1));
    }
    strings_ = std::move(strings);
  }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, keys_.size()); }
  const_iterator find(std::string_view key) const {
    const std::optional<NodeIndex> at = table_.find(key, [this](NodeIndex k) { return keys_[k]; });
    return at ? const_iterator(this, *at) : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // REQUIRES: contains(key).
  std::span<const V> at(std::string_view key) const {
    const const_iterator it = find(key);
    KV_CHECK(it != end());
    return it->second;
  }
  // The position of `key` in key order, if it is a key.
  std::optional<std::size_t> position(std::string_view key) const {
    const std::optional<NodeIndex> at = table_.find(key, [this](NodeIndex k) { return keys_[k]; });
    if (!at) return std::nullopt;
    return *at;
  }
  // The key and the list at position `k` of key order. REQUIRES: k < size().
  std::string_view key(std::size_t k) const { return keys_[k]; }
  std::span<const V> list(std::size_t k) const {
    return {values_.data() + offsets_[k], values_.data() + offsets_[k + 1]};
  }
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  // The lists as a map again (tests and tools).
  StringMap<std::vector<V>> to_map() const {
    StringMap<std::vector<V>> out;
    for (const auto& [key, list] : *this)
      out.emplace(key, std::vector<V>(list.begin(), list.end()));
    return out;
  }
  bool operator==(const KeyedLists& other) const {
    if (size() != other.size()) return false;
    for (std::size_t k = 0; k < size(); ++k) {
      const std::span<const V> a = list(k);
      const std::span<const V> b = other.list(k);
      if (keys_[k] != other.keys_[k] || !std::equal(a.begin(), a.end(), b.begin(), b.end())) {
        return false;
      }
    }
    return true;
  }

 private:
  static std::vector<StringMap<std::vector<V>>> one_part(StringMap<std::vector<V>> map) {
    std::vector<StringMap<std::vector<V>>> parts;
    parts.push_back(std::move(map));
    return parts;
  }

  std::shared_ptr<const StringArena> strings_;
  std::vector<std::string_view> keys_;
  std::vector<std::uint32_t> offsets_;  // one per key and one past the end
  std::vector<V> values_;
  NodeIdTable table_;
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_INDEX_KEYED_LISTS_H_
