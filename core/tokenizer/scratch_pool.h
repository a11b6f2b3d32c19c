// Reusable scratch objects owned by the object whose calls use them.
#ifndef KELAVANT_CORE_TOKENIZER_SCRATCH_POOL_H_
#define KELAVANT_CORE_TOKENIZER_SCRATCH_POOL_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kelavant::tokenizer {

// A pool of scratch objects (PCRE2 match state, an ICU break iterator) that a
// compiled component keeps for its calls: a call takes a free one, or makes
// one when none is free, and gives it back when it ends, so the pool holds
// at most as many as calls ever ran at once. It stands in for per-thread
// scratch, whose storage glibc allocates on a thread's first use and cannot
// fail gracefully (see core/par.h). Safe for any number of concurrent calls.
template <class T>
class ScratchPool {
 public:
  // One call's scratch; goes back to the pool when the handle is dropped.
  class Handle {
   public:
    Handle(ScratchPool& pool, std::unique_ptr<T> item) : pool_(&pool), item_(std::move(item)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { pool_->release(std::move(item_)); }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

   private:
    ScratchPool* pool_;
    std::unique_ptr<T> item_;
  };

  // A free object, or make() (returning std::unique_ptr<T>) when there is
  // none. Throws std::bad_alloc when make() gives nothing.
  template <class Make>
  Handle acquire(Make&& make) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return Handle(*this, std::move(item));
      }
      // Room for every object made, so that giving one back never allocates.
      free_.reserve(made_ + 1);
      ++made_;
    }
    std::unique_ptr<T> item = make();
    if (item == nullptr) throw std::bad_alloc();
    return Handle(*this, std::move(item));
  }

 private:
  void release(std::unique_ptr<T> item) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(item));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;  // guarded by mu_
  std::size_t made_ = 0;                  // guarded by mu_
};

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_SCRATCH_POOL_H_
