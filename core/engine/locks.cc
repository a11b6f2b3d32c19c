#include "core/engine/locks.h"

namespace kelavant::engine {

// The bodies take `mu_` and `state_`, not the capability they are marked
// with, which is the object as a whole: the analysis has nothing to check in
// them.
//
// Order: a reader takes the lock with an acquire operation on `state_` and
// lets it go with a release one, so a writer that sees no reader left (an
// acquire load) sees their reads done, and a reader sees what the last writer
// wrote, whether it came in by the fast path (the writer's release store of
// `state_`) or was let in (through `mu_`).

KV_THREAD_ANNOTATION(no_thread_safety_analysis) void SharedMutex::lock() {
  std::unique_lock<std::mutex> guard(mu_);
  ++writers_waiting_;
  state_.fetch_or(kClosed, std::memory_order_relaxed);
  writers_cv_.wait(guard, [this] {
    return !writing_ && (state_.load(std::memory_order_acquire) & kReaders) == 0;
  });
  --writers_waiting_;
  writing_ = true;
}

KV_THREAD_ANNOTATION(no_thread_safety_analysis) void SharedMutex::unlock() {
  std::lock_guard<std::mutex> guard(mu_);
  writing_ = false;
  // No reader holds the lock now and none can come in by the fast path, so
  // `state_` is kClosed alone.
  const std::uint64_t closed = writers_waiting_ > 0 ? kClosed : 0;
  if (readers_waiting_ > 0) {
    // Every reader that asked while this writer waited or wrote goes next,
    // all of them together; a writer waiting behind them is woken by the last
    // of them to let go.
    state_.store(closed | static_cast<std::uint64_t>(readers_waiting_), std::memory_order_release);
    readers_waiting_ = 0;
    ++grants_;
    readers_cv_.notify_all();
  } else {
    state_.store(closed, std::memory_order_release);
    if (closed != 0) writers_cv_.notify_one();
  }
}

KV_THREAD_ANNOTATION(no_thread_safety_analysis) void SharedMutex::lock_shared() {
  std::uint64_t seen = state_.load(std::memory_order_relaxed);
  while ((seen & kClosed) == 0) {
    if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  lock_shared_slowly();
}

void SharedMutex::lock_shared_slowly() {
  std::unique_lock<std::mutex> guard(mu_);
  if ((state_.load(std::memory_order_relaxed) & kClosed) == 0) {
    // The writer let go meanwhile; no other can close it while `mu_` is held.
    state_.fetch_add(1, std::memory_order_acquire);
    return;
  }
  ++readers_waiting_;
  const std::uint64_t asked = grants_;
  // The writer that lets this reader in counts it among the readers.
  readers_cv_.wait(guard, [this, asked] { return grants_ != asked; });
}

KV_THREAD_ANNOTATION(no_thread_safety_analysis) void SharedMutex::unlock_shared() {
  const std::uint64_t left = state_.fetch_sub(1, std::memory_order_release) - 1;
  if (left == kClosed) {
    // The last reader out, and a writer waits: it is woken under `mu_`, so
    // that it is either waiting already or yet to look at `state_`.
    std::lock_guard<std::mutex> guard(mu_);
    writers_cv_.notify_one();
  }
}

int SharedMutex::writers_waiting_for_testing() const {
  std::lock_guard<std::mutex> guard(mu_);
  return writers_waiting_;
}

int SharedMutex::readers_waiting_for_testing() const {
  std::lock_guard<std::mutex> guard(mu_);
  return readers_waiting_;
}

}  // namespace kelavant::engine
