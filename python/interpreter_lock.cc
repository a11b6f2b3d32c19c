// Taking the interpreter lock back after the engine's work.
//
// A thread that asks for a held interpreter lock sleeps until it is woken,
// and a wake costs about as much as a short query (tens of microseconds on a
// virtual machine); a woken thread that finds the lock taken again sleeps
// anew, for up to the interpreter's switch interval. When threads make short
// calls back to back the lock changes hands at every call, and with every
// caller going through that, eight threads answered about as many queries as
// one. So a caller on its way back spins here, yielding its core after a few
// microseconds, while another caller has just taken the lock back: that one
// is running the few microseconds of Python between two calls and lets the
// lock go at its next call, after which the waiter finds it free.
//
// `g_claim` names that caller: a fingerprint of its thread state in the low
// kHolderBits (0: let go since), a bit saying it is still on its way to the
// lock, and the time it claimed the lock or got it, above them. A waiter
// spins only while the claim is fresh: its holder got the lock less than
// kFresh ago, or has been on its way for less than kOnItsWay. A holder that
// keeps the lock longer, or that let it go through something else
// (time.sleep, another extension, the end of its thread), leaves a stale
// claim, which the next caller takes over at once before it asks for the
// lock as usual. A caller whose peers call now and then waits only when it
// comes back within kFresh of another's call, and pays two clock reads and a
// few atomic operations per call.
// Once it holds the lock, a caller claims it afresh: fresh from then, and its
// own again if another caller took the claim over while it slept on the lock.
// The claim is only a hint: the lock itself is always taken through the
// interpreter, so a wrong guess costs a wait, never a reply. No thread-local
// state: the thread state identifies the caller.
//
// `python bench/bench_query.py --threads --sizes 2000,10000,100000 --repeat 3
// --against <the other build's python>`, in one run on a quiet 8-core virtual
// machine (sha256 from 8 threads x2.8 to x4.0 of one thread), gives for this
// build; with KELAVANT_BENCH_NO_HANDOFF; and for the earlier hand-off that
// waited up to 50 µs for any holder:
//   - every ~2 ms from 2, 4 and 8 threads, median latency against one
//     thread's: x0.95 to x1.58; x1.00 to x1.30; x1.77 to x3.72. CPU per call:
//     x0.93 to x1.43; x0.98 to x1.19; x1.50 to x2.82.
//   - 8 threads back to back against one: x4.3, x0.57, x3.9 at 2 000
//     passages; x5.2, x0.92, x5.5 at 10 000; x7.3, x5.5, x7.6 at 100 000.
#include "python/interpreter_lock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <sched.h>

namespace kelavant::binding {
namespace {

constexpr unsigned kHolderBits = 24;
constexpr std::uint64_t kHolderMask = (std::uint64_t{1} << kHolderBits) - 1;
constexpr std::uint64_t kWayBit = std::uint64_t{1} << kHolderBits;
constexpr unsigned kTimeShift = kHolderBits + 1;
constexpr std::uint64_t kTimeMask = ~std::uint64_t{0} >> kTimeShift;
constexpr unsigned kTickShift = 8;  // the claim's clock ticks every 256 ns

// Between two calls of bench_query's tight loop a caller holds the lock for
// 1 to 4 µs, rarely over 8.
constexpr std::uint64_t kFresh = std::chrono::nanoseconds(10'000).count() >> kTickShift;
// Longer on the way: a waiter gives up on a caller that is waking up for the
// lock only after a wake's time, or they would all end up asleep on it.
constexpr std::uint64_t kOnItsWay = std::chrono::nanoseconds(50'000).count() >> kTickShift;
constexpr unsigned kSpinsBeforeYield = 128;  // about 7 µs of pauses

std::atomic<std::uint64_t> g_claim{0};

// A bench knob, read once when the module is loaded: with
// KELAVANT_BENCH_NO_HANDOFF set (to anything but "" or "0"), the lock is
// taken back with a plain PyEval_RestoreThread. bench/bench_query.py runs
// its thread patterns with and without it.
const bool g_handoff = [] {
  const char* off = std::getenv("KELAVANT_BENCH_NO_HANDOFF");
  return off == nullptr || *off == '\0' || std::strcmp(off, "0") == 0;
}();

std::uint64_t holder_of(PyThreadState* state) {
  // Thread states are heap blocks: the bits above the alignment tell them
  // apart. Two threads that share a fingerprint only make a guess wrong.
  const std::uint64_t id = (reinterpret_cast<std::uintptr_t>(state) >> 4) & kHolderMask;
  return id != 0 ? id : 1;
}

std::uint64_t ticks_now() {
  const auto ns = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count()) >>
         kTickShift;
}

std::uint64_t claim_of(std::uint64_t holder, std::uint64_t ticks, std::uint64_t way) {
  return (ticks << kTimeShift) | way | holder;
}

// Whether `claim` is still worth waiting for at `ticks`. The time wraps after
// 39 hours; a wrapped stale claim may pass for fresh once.
bool fresh(std::uint64_t claim, std::uint64_t ticks) {
  const std::uint64_t age = (ticks - (claim >> kTimeShift)) & kTimeMask;
  return age < ((claim & kWayBit) != 0 ? kOnItsWay : kFresh);
}

void pause_once(unsigned spins) {
  if (spins < kSpinsBeforeYield) {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  } else {
    sched_yield();  // more callers than cores: let the holder run
  }
}

// Claims the lock for `holder`, on its way, once nobody else holds a fresh
// claim. Relaxed order throughout: the claim guards nothing, the interpreter
// lock does.
void claim_lock(std::uint64_t holder) {
  std::uint64_t seen = g_claim.load(std::memory_order_relaxed);
  for (unsigned spins = 0;;) {
    const std::uint64_t now = ticks_now();
    const std::uint64_t by = seen & kHolderMask;
    if (by == 0 || by == holder || !fresh(seen, now)) {
      if (g_claim.compare_exchange_weak(seen, claim_of(holder, now, kWayBit),
                                        std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    pause_once(spins++);
    seen = g_claim.load(std::memory_order_relaxed);
  }
}

}  // namespace

PyThreadState* release_lock() {
  PyThreadState* state = PyEval_SaveThread();
  if (g_handoff) {
    // Let go of the claim only now that the lock is free, so that the waiter
    // that takes it over finds the lock free too.
    std::uint64_t seen = g_claim.load(std::memory_order_relaxed);
    if ((seen & kHolderMask) == holder_of(state)) {
      g_claim.compare_exchange_strong(seen, seen & ~(kHolderMask | kWayBit),
                                      std::memory_order_relaxed);
    }
  }
  return state;
}

void take_lock_back(PyThreadState* state) {
  if (!g_handoff) {
    PyEval_RestoreThread(state);
    return;
  }
  const std::uint64_t holder = holder_of(state);
  claim_lock(holder);
  PyEval_RestoreThread(state);
  // Fresh from now, whoever claimed the lock while this caller slept on it.
  g_claim.store(claim_of(holder, ticks_now(), 0), std::memory_order_relaxed);
}

}  // namespace kelavant::binding
