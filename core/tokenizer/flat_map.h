// An open-addressing hash map from 64-bit keys to 64-bit values, for the hot
// lookups of the models (merge pairs, single characters). Filled once while
// loading, then read-only and safe to read from many threads. It grows as
// it is filled and any key may be stored, so each slot says whether it is
// used; the graph's two tables (EdgeSet, NodeIdTable in core/graph.h) know
// their size up front and keep smaller slots with an empty mark instead.
#ifndef KELAVANT_CORE_TOKENIZER_FLAT_MAP_H_
#define KELAVANT_CORE_TOKENIZER_FLAT_MAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelavant::tokenizer {

class FlatMap {
 public:
  void insert_or_assign(std::uint64_t key, std::uint64_t value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& s = slots_[locate(key)];
    if (!s.used) {
      s.used = true;
      s.key = key;
      ++size_;
    }
    s.value = value;
  }
  const std::uint64_t* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const Slot& s = slots_[locate(key)];
    return s.used ? &s.value : nullptr;
  }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint64_t value = 0;
    bool used = false;
  };
  // The slot holding key, or the empty slot where it would go.
  std::size_t locate(std::uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    // The high bits of the product depend on every bit of the key.
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    shift_ = 64;
    for (std::size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
    for (const Slot& s : old) {
      if (s.used) slots_[locate(s.key)] = s;
    }
  }

  std::vector<Slot> slots_;  // a power of two of them
  unsigned shift_ = 64;      // 64 - log2(slots_.size())
  std::size_t size_ = 0;
};

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_FLAT_MAP_H_
