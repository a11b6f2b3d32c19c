#include "core/par.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelavant::par {
namespace {

std::mutex& arena_mutex() {
  static std::mutex mu;
  return mu;
}

// Every arena made stays alive for the life of the process, the list too,
// which is never destroyed: a thread may still hold a reference returned by
// arena() after set_threads_for_testing replaced it, or be running a loop in
// it while the process exits and runs static destructors.
std::vector<std::unique_ptr<tbb::task_arena>>& arenas() {
  static auto& all = *new std::vector<std::unique_ptr<tbb::task_arena>>();
  return all;
}

std::atomic<tbb::task_arena*> current{nullptr};
tbb::task_arena* default_arena = nullptr;  // guarded by arena_mutex()

// Whether `count` threads with the stack size of the pool's workers can run
// at once. oneTBB ends the process when a worker fails to start the next one,
// so the pool is asked for its threads only once they are known to start.
bool can_start_threads(int count) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const std::size_t stack =
      tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  bool ok = stack == 0 || pthread_attr_setstacksize(&attr, stack) == 0;
  std::vector<pthread_t> started;
  started.reserve(static_cast<std::size_t>(count));
  for (int i = 0; ok && i < count; ++i) {
    pthread_t t;
    ok = pthread_create(
             &t, &attr, [](void*) -> void* { return nullptr; }, nullptr) == 0;
    if (ok) started.push_back(t);
  }
  for (pthread_t t : started) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return ok;
}

// Starts every worker thread of `a` now: one task per slot, each held until
// all slots are taken (or a few seconds have passed, on a starved machine),
// and each thread touches the C++ runtime's per-thread state (the exception
// globals, allocated on a thread's first use). Commands later find their
// threads and that state in place. Otherwise the first command would start
// the threads, and once memory runs short a thread that cannot be started
// ends the process in oneTBB, and per-thread state that cannot be allocated
// ends it in glibc, in the middle of the command.
// False when the threads cannot be started.
bool start_threads(tbb::task_arena& a) {
  const int slots = a.max_concurrency();
  if (slots > 1 && !can_start_threads(slots - 1)) return false;
  std::atomic<int> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  a.execute([&] {
    tbb::parallel_for(
        0, slots,
        [&](int) {
          // Kept: the declaration is pure, and an unused call would go.
          volatile int touched = std::uncaught_exceptions();
          (void)touched;
          arrived.fetch_add(1, std::memory_order_acq_rel);
          while (arrived.load(std::memory_order_acquire) < slots &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
        },
        tbb::simple_partitioner());
  });
  return true;
}

// REQUIRES: arena_mutex() held.
tbb::task_arena* install(int threads) {
  tbb::task_arena* raw = threads <= 0 ? default_arena : nullptr;
  if (raw == nullptr) {
    auto a = threads > 0 ? std::make_unique<tbb::task_arena>(threads)
                         : std::make_unique<tbb::task_arena>();
    a->initialize();
    bool started = false;
    try {
      started = start_threads(*a);
    } catch (...) {
    }
    if (!started) {
      // Loops run on the calling thread instead, with the same results.
      a = std::make_unique<tbb::task_arena>(1);
      a->initialize();
    }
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
