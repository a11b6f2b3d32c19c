// Reusable scratch objects owned by the object whose calls use them.
#ifndef KELAVANT_CORE_SCRATCH_POOL_H_
#define KELAVANT_CORE_SCRATCH_POOL_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <thread>

namespace kelavant {

// A pool of scratch objects (PCRE2 match state, an ICU break iterator, the
// score arrays of a query) that their owner keeps for its calls: a call takes
// a free one, or makes one when none is free, and gives it back when it ends.
// It stands in for per-thread scratch, whose storage glibc allocates on a
// thread's first use and cannot fail gracefully (see core/par.h).
//
// Free objects sit in a fixed row of slots, each on its own cache line; a
// thread starts its search at a slot picked from its id, so that threads
// mostly find their own object again and do not contend. An object given
// back when every slot is full is deleted. Safe for any number of concurrent
// calls.
template <class T>
class ScratchPool {
 public:
  // One call's scratch; goes back to the pool when the handle is dropped.
  class Handle {
   public:
    Handle(ScratchPool& pool, T* item, std::size_t start)
        : pool_(&pool), item_(item), start_(start) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { pool_->release(item_, start_); }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_; }

   private:
    ScratchPool* pool_;
    T* item_;
    std::size_t start_;
  };

  ScratchPool() = default;
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;
  ~ScratchPool() {
    for (Slot& s : slots_) delete s.item.load(std::memory_order_relaxed);
  }

  // A free object, or make() (returning std::unique_ptr<T>) when there is
  // none. Throws std::bad_alloc when make() gives nothing.
  template <class Make>
  Handle acquire(Make&& make) {
    const std::size_t start =
        std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9e3779b97f4a7c15ULL >> 58;
    for (std::size_t i = 0; i < kSlots; ++i) {
      Slot& s = slots_[(start + i) % kSlots];
      T* item = s.item.load(std::memory_order_relaxed);
      if (item != nullptr &&
          s.item.compare_exchange_strong(item, nullptr, std::memory_order_acquire)) {
        return Handle(*this, item, start);
      }
    }
    std::unique_ptr<T> item = make();
    if (item == nullptr) throw std::bad_alloc();
    return Handle(*this, item.release(), start);
  }

 private:
  static constexpr std::size_t kSlots = 64;  // the start slot takes 6 bits

  struct alignas(64) Slot {
    std::atomic<T*> item{nullptr};
  };

  void release(T* item, std::size_t start) noexcept {
    for (std::size_t i = 0; i < kSlots; ++i) {
      Slot& s = slots_[(start + i) % kSlots];
      T* expected = nullptr;
      if (s.item.compare_exchange_strong(expected, item, std::memory_order_release)) return;
    }
    delete item;
  }

  Slot slots_[kSlots];
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_SCRATCH_POOL_H_
