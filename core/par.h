// The process-wide data-parallel pool and its order-keeping loops.
//
// Every loop here runs on one oneTBB arena shared by the whole process,
// created on first use with one slot per hardware thread, whose threads all
// start then. Results come back
// in input order whatever the schedule, and nothing a loop returns depends on
// the number of threads: work is cut into chunks, each chunk writes only its
// own output, and chunks are joined in input order.
//
// Every loop body runs inside tbb::this_task_arena::isolate. Most callers run
// these loops while holding an engine lock; isolation keeps a thread that
// waits for its own loop from picking up an unrelated task (another command's
// loop) that could need the same lock or deepen its stack without bound.
// `isolate` is also offered for callers that run TBB algorithms of their own.
//
// Loop bodies may run on any worker at the same time, so they must only read
// shared state. Nothing they run keeps `thread_local` state: a thread's
// dynamic TLS is allocated on its first use, and when memory has run short
// glibc ends the process there instead of failing the allocation. Scratch
// lives in an object that the call or its owner holds. A Fault (or any exception) thrown by a body
// is rethrown on the calling thread after the loop has stopped.
//
// Thread safety: all functions may be called from any number of threads at
// once, and loops may nest. set_threads_for_testing is the exception: tests
// call it while no loop runs.
#ifndef KELAVANT_CORE_PAR_H_
#define KELAVANT_CORE_PAR_H_

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iterator>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

// GCC's macro, and clang's feature test.
#if defined(__SANITIZE_THREAD__)
#define KELAVANT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELAVANT_TSAN 1
#endif
#endif
#if defined(KELAVANT_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace kelavant::par {

// The process-wide arena, created on first use with all of its threads
// started at once (the engine's construction makes that first use, so no
// command starts a thread). If the threads cannot be started, loops run on
// the calling thread.
tbb::task_arena& arena();

// Number of threads the arena runs loops on (at least 1).
int concurrency();

// Replaces the process-wide arena by one of `threads` threads, or by the
// default one when `threads` <= 0. For tests that check that one thread and
// all threads give the same results. REQUIRES: no loop is running.
void set_threads_for_testing(int threads);

// Sets the thread count for the lifetime of the object, then restores the
// default arena.
class ScopedThreadsForTesting {
 public:
  explicit ScopedThreadsForTesting(int threads) { set_threads_for_testing(threads); }
  ~ScopedThreadsForTesting() { set_threads_for_testing(0); }
  ScopedThreadsForTesting(const ScopedThreadsForTesting&) = delete;
  ScopedThreadsForTesting& operator=(const ScopedThreadsForTesting&) = delete;
};

// Runs f() so that a thread waiting inside it only takes tasks spawned within
// it. Use it around TBB algorithms that run while an engine lock is held.
template <class F>
decltype(auto) isolate(F&& f) {
  return tbb::this_task_arena::isolate(std::forward<F>(f));
}

namespace detail {

// ThreadSanitizer does not see how oneTBB hands a task to a worker and waits
// for its end (Debian's libtbb is not built with it), and would take the
// caller's use of a loop's results for races. A task body starts with acquire
// and ends with release on a token of its loop, which the loop's caller
// releases before and acquires after. (What runs inside the pool it is told
// to leave alone: .ci/tsan.supp.) Nothing in other builds.
#if defined(KELAVANT_TSAN)
inline void acquire(const void* token) { __tsan_acquire(const_cast<void*>(token)); }
inline void release(const void* token) { __tsan_release(const_cast<void*>(token)); }
#else
inline void acquire(const void*) {}
inline void release(const void*) {}
#endif

// tbb::parallel_invoke(f, g), its hand-offs seen by ThreadSanitizer.
template <class F, class G>
void parallel_invoke(F&& f, G&& g) {
  const char token = 0;
  release(&token);
  tbb::parallel_invoke(
      [&] {
        acquire(&token);
        f();
        release(&token);
      },
      [&] {
        acquire(&token);
        g();
        release(&token);
      });
  acquire(&token);
}

}  // namespace detail

// Runs f() and g(), on the arena and isolated, at the same time when a
// thread is free for one of them. Either may run loops of its own. An
// exception from either is rethrown here once neither is running (the other
// may then have been skipped).
template <class F, class G>
void invoke(F&& f, G&& g) {
  arena().execute([&] { tbb::this_task_arena::isolate([&] { detail::parallel_invoke(f, g); }); });
}

namespace detail {

// Items per chunk for n items: about eight chunks per thread, so that uneven
// items still balance, and chunks of one item for small inputs (one document
// per task when parsing). Only the speed depends on this.
std::size_t chunk_size(std::size_t n);

// Runs body(chunk_index, begin, end) for the consecutive chunks [begin, end)
// of `chunk` items that cover [0, n), on the arena and isolated.
template <class Body>
void for_chunks(std::size_t n, std::size_t chunk, Body&& body) {
  const std::size_t chunks = (n + chunk - 1) / chunk;
  release(&chunks);
  arena().execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          acquire(&chunks);
                          for (std::size_t c = r.begin(); c != r.end(); ++c) {
                            body(c, c * chunk, std::min(n, (c + 1) * chunk));
                          }
                          release(&chunks);
                        });
    });
  });
  acquire(&chunks);
}

// Joins per-chunk outputs in chunk order.
template <class R>
std::vector<R> join(std::vector<std::vector<R>>& parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<R> out;
  out.reserve(total);
  for (auto& p : parts) {
    std::move(p.begin(), p.end(), std::back_inserter(out));
    std::vector<R>().swap(p);
  }
  return out;
}

// The chunked loop behind map, filter and collect: emit(i, out) appends the
// outputs of item i to its chunk's vector.
template <class R, class Emit>
std::vector<R> gather(std::size_t n, Emit&& emit) {
  if (n == 0) return {};
  const std::size_t chunk = chunk_size(n);
  std::vector<std::vector<R>> parts((n + chunk - 1) / chunk);
  for_chunks(n, chunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
    auto& part = parts[c];
    for (std::size_t i = begin; i != end; ++i) emit(i, part);
  });
  return join(parts);
}

template <class T>
concept Indexable = std::ranges::random_access_range<const T> && std::ranges::sized_range<const T>;

template <class T>
struct VectorValue;
template <class R, class A>
struct VectorValue<std::vector<R, A>> {
  using type = R;
};

// Stable parallel merge sort over two buffers of equal length. sort_in_place
// leaves the sorted items in `a`, sort_into moves them sorted into `b`; both
// use the other buffer as scratch. Below the cutoff the sequential
// std::stable_sort runs; a stable sort's result is fixed by the comparison
// alone, so how the work is split never shows in the output.
inline constexpr std::size_t kSortCutoff = 2048;
inline constexpr std::size_t kMergeCutoff = 4096;

// Stable merge of the sorted runs [a1, a1+n1) and [a2, a2+n2) into out (items
// of the first run first among equals), split in parallel for large runs.
template <class T, class Comp>
void merge(T* a1, std::size_t n1, T* a2, std::size_t n2, T* out, const Comp& comp) {
  if (n1 + n2 <= kMergeCutoff) {
    std::merge(std::make_move_iterator(a1), std::make_move_iterator(a1 + n1),
               std::make_move_iterator(a2), std::make_move_iterator(a2 + n2), out, comp);
    return;
  }
  std::size_t m1;
  std::size_t m2;
  if (n1 >= n2) {
    // Items of the second run equal to the pivot must follow it.
    m1 = n1 / 2;
    m2 = static_cast<std::size_t>(std::lower_bound(a2, a2 + n2, a1[m1], comp) - a2);
  } else {
    // Items of the first run equal to the pivot must precede it.
    m2 = n2 / 2;
    m1 = static_cast<std::size_t>(std::upper_bound(a1, a1 + n1, a2[m2], comp) - a1);
  }
  parallel_invoke([&] { merge(a1, m1, a2, m2, out, comp); },
                  [&] { merge(a1 + m1, n1 - m1, a2 + m2, n2 - m2, out + m1 + m2, comp); });
}

template <class T, class Comp>
void sort_into(T* a, T* b, std::size_t n, const Comp& comp);

template <class T, class Comp>
void sort_in_place(T* a, T* b, std::size_t n, const Comp& comp) {
  if (n <= kSortCutoff) {
    std::stable_sort(a, a + n, comp);
    return;
  }
  const std::size_t h = n / 2;
  parallel_invoke([&] { sort_into(a, b, h, comp); }, [&] { sort_into(a + h, b + h, n - h, comp); });
  merge(b, h, b + h, n - h, a, comp);
}

template <class T, class Comp>
void sort_into(T* a, T* b, std::size_t n, const Comp& comp) {
  if (n <= kSortCutoff) {
    std::stable_sort(a, a + n, comp);
    std::move(a, a + n, b);
    return;
  }
  const std::size_t h = n / 2;
  parallel_invoke([&] { sort_in_place(a, b, h, comp); },
                  [&] { sort_in_place(a + h, b + h, n - h, comp); });
  merge(a, h, a + h, n - h, b, comp);
}

}  // namespace detail

// [f(i) for i in 0 .. n-1], in index order.
template <class F>
auto map_index(std::size_t n, F&& f) {
  using R = std::decay_t<std::invoke_result_t<F&, std::size_t>>;
  if constexpr (std::is_default_constructible_v<R> && std::is_move_assignable_v<R>) {
    std::vector<R> out(n);
    if (n == 0) return out;
    detail::for_chunks(n, detail::chunk_size(n),
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin; i != end; ++i) out[i] = f(i);
                       });
    return out;
  } else {
    return detail::gather<R>(n, [&](std::size_t i, std::vector<R>& part) { part.push_back(f(i)); });
  }
}

// [f(x) for x in items], in input order.
template <detail::Indexable Items, class F>
auto map(const Items& items, F&& f) {
  auto first = std::ranges::begin(items);
  return map_index(static_cast<std::size_t>(std::ranges::size(items)),
                   [&](std::size_t i) -> decltype(auto) { return f(first[i]); });
}

// The indices i in 0 .. n-1 with keep(i), ascending.
template <class F>
std::vector<std::size_t> filter_index(std::size_t n, F&& keep) {
  return detail::gather<std::size_t>(n, [&](std::size_t i, std::vector<std::size_t>& part) {
    if (keep(i)) part.push_back(i);
  });
}

// Copies of the items x with keep(x), in input order.
template <detail::Indexable Items, class F>
auto filter(const Items& items, F&& keep) {
  using T = std::ranges::range_value_t<const Items>;
  auto first = std::ranges::begin(items);
  return detail::gather<T>(static_cast<std::size_t>(std::ranges::size(items)),
                           [&](std::size_t i, std::vector<T>& part) {
                             if (keep(first[i])) part.push_back(first[i]);
                           });
}

// f(i) returns a std::vector for each i in 0 .. n-1; the concatenation of
// these vectors in index order.
template <class F>
auto collect_index(std::size_t n, F&& f) {
  using V = std::decay_t<std::invoke_result_t<F&, std::size_t>>;
  using R = typename detail::VectorValue<V>::type;
  return detail::gather<R>(n, [&](std::size_t i, std::vector<R>& part) {
    V items = f(i);
    if (part.empty()) {
      part = std::move(items);
    } else {
      std::move(items.begin(), items.end(), std::back_inserter(part));
    }
  });
}

// f(x) returns a std::vector for each item x; the concatenation of these
// vectors in input order.
template <detail::Indexable Items, class F>
auto collect(const Items& items, F&& f) {
  auto first = std::ranges::begin(items);
  return collect_index(static_cast<std::size_t>(std::ranges::size(items)),
                       [&](std::size_t i) { return f(first[i]); });
}

// Sorts `items` so that comp orders them, keeping equal items in their input
// order (a parallel merge sort). comp must be a strict weak ordering that is
// safe to call from many threads. Needs one scratch copy of the items.
template <class T, class Comp = std::less<>>
void stable_sort(std::span<T> items, Comp comp = {}) {
  const std::size_t n = items.size();
  if (n <= detail::kSortCutoff) {
    std::stable_sort(items.begin(), items.end(), comp);
    return;
  }
  std::vector<T> scratch(std::make_move_iterator(items.begin()),
                         std::make_move_iterator(items.end()));
  arena().execute([&] {
    tbb::this_task_arena::isolate(
        [&] { detail::sort_into(scratch.data(), items.data(), n, comp); });
  });
}

template <class T, class A, class Comp = std::less<>>
void stable_sort(std::vector<T, A>& items, Comp comp = {}) {
  stable_sort(std::span<T>(items), std::move(comp));
}

}  // namespace kelavant::par

#endif  // KELAVANT_CORE_PAR_H_
