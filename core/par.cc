#include "core/par.h"

#include <oneapi/tbb/info.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace kelavant::par {
namespace {

std::mutex& arena_mutex() {
  static std::mutex mu;
  return mu;
}

// Arenas replaced by set_threads_for_testing stay alive until the process
// ends: a thread may still hold a reference returned by arena().
std::vector<std::unique_ptr<tbb::task_arena>>& arenas() {
  static std::vector<std::unique_ptr<tbb::task_arena>> all;
  return all;
}

std::atomic<tbb::task_arena*> current{nullptr};
tbb::task_arena* default_arena = nullptr;  // guarded by arena_mutex()

// REQUIRES: arena_mutex() held.
tbb::task_arena* install(int threads) {
  tbb::task_arena* raw = threads <= 0 ? default_arena : nullptr;
  if (raw == nullptr) {
    auto a = threads > 0 ? std::make_unique<tbb::task_arena>(threads)
                         : std::make_unique<tbb::task_arena>();
    a->initialize();
    raw = a.get();
    arenas().push_back(std::move(a));
    if (threads <= 0) default_arena = raw;
  }
  current.store(raw, std::memory_order_release);
  return raw;
}

}  // namespace

tbb::task_arena& arena() {
  if (tbb::task_arena* a = current.load(std::memory_order_acquire)) return *a;
  std::lock_guard<std::mutex> lock(arena_mutex());
  if (tbb::task_arena* a = current.load(std::memory_order_acquire)) return *a;
  return *install(0);
}

int concurrency() { return std::max(1, arena().max_concurrency()); }

void set_threads_for_testing(int threads) {
  std::lock_guard<std::mutex> lock(arena_mutex());
  install(threads);
}

namespace detail {

std::size_t chunk_size(std::size_t n) {
  const std::size_t target = static_cast<std::size_t>(concurrency()) * 8;
  return std::max<std::size_t>(1, n / target);
}

}  // namespace detail
}  // namespace kelavant::par
