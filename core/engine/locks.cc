#include "core/engine/locks.h"

namespace kelavant::engine {

// The bodies take `mu_`, not the capability they are marked with, which is
// the object as a whole: the analysis has nothing to check in them.

KV_THREAD_ANNOTATION(no_thread_safety_analysis) void SharedMutex::lock() {
  std::unique_lock<std::mutex> guard(mu_);
  ++writers_waiting_;
  writers_cv_.wait(guard, [this] { return !writing_ && readers_ == 0; });
  --writers_waiting_;
  writing_ = true;
}

KV_THREAD_ANNOTATION(no_thread_safety_analysis) void SharedMutex::unlock() {
  std::lock_guard<std::mutex> guard(mu_);
  writing_ = false;
  if (readers_waiting_ > 0) {
    // Every reader that asked while this writer waited or wrote goes next,
    // all of them together; a writer waiting behind them is woken by the last
    // of them to let go.
    readers_ += readers_waiting_;
    readers_waiting_ = 0;
    ++grants_;
    readers_cv_.notify_all();
  } else if (writers_waiting_ > 0) {
    writers_cv_.notify_one();
  }
}

KV_THREAD_ANNOTATION(no_thread_safety_analysis) void SharedMutex::lock_shared() {
  std::unique_lock<std::mutex> guard(mu_);
  if (!writing_ && writers_waiting_ == 0) {
    ++readers_;
    return;
  }
  ++readers_waiting_;
  const std::uint64_t asked = grants_;
  // The writer that lets this reader in counts it among the readers.
  readers_cv_.wait(guard, [this, asked] { return grants_ != asked; });
}

KV_THREAD_ANNOTATION(no_thread_safety_analysis) void SharedMutex::unlock_shared() {
  std::lock_guard<std::mutex> guard(mu_);
  if (--readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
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
