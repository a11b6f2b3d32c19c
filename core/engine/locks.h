// The engine's reader-writer locks, marked for clang's thread-safety analysis
// (-Wthread-safety, on in every clang build): a member declared
// KV_GUARDED_BY(mu) is read only while `mu` is held by a ReadLock or a
// WriteLock and written only under a WriteLock, and a function declared
// KV_REQUIRES(mu) is called only with `mu` write-locked. Other compilers read
// the marks as nothing.
#ifndef KELAVANT_CORE_ENGINE_LOCKS_H_
#define KELAVANT_CORE_ENGINE_LOCKS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif
#define KV_GUARDED_BY(mu) KV_THREAD_ANNOTATION(guarded_by(mu))
#define KV_REQUIRES(mu) KV_THREAD_ANNOTATION(requires_capability(mu))

namespace kelavant::engine {

// A reader-writer lock in which a writer that asks waits only for the readers
// already holding the lock: readers that ask after it wait behind it, and it
// lets them all in together when it is done, before the next writer. Readers
// hold it together; writers one at a time. glibc's std::shared_mutex lets new
// readers pass a waiting writer, so readers that overlap without a gap (a
// few threads making long reads back to back) held a change off for as long
// as they kept on.
//
// A reader that finds no writer waiting or writing takes and lets go of the
// lock with a compare-and-swap on `state_`, as glibc's does; the rest goes
// through `mu_`. `python bench/bench_query.py --threads`, 8 threads querying
// 100 000 passages back to back, in one run: 165 000 queries/s so, 105 000
// with every reader going through `mu_`, 157 000 with std::shared_mutex.
//
// Not recursive: a thread that holds it for reading and asks again while a
// writer waits waits for that writer, which waits for the thread. No engine
// path takes a lock it holds. A forked child must not find it held by a
// thread it does not have, as with any lock. Lifetime: the functions touch
// the object after they let the lock go (to wake a waiter), so it is
// destroyed only once no thread is inside one of them, as the engine's are:
// with their engine, which no call holds any more.
class KV_THREAD_ANNOTATION(capability("mutex")) SharedMutex {
 public:
  void lock() KV_THREAD_ANNOTATION(acquire_capability());
  void unlock() KV_THREAD_ANNOTATION(release_capability());
  void lock_shared() KV_THREAD_ANNOTATION(acquire_shared_capability());
  void unlock_shared() KV_THREAD_ANNOTATION(release_shared_capability());

  // How many threads wait in lock() and in lock_shared() now: for tests, which
  // wait for a thread to have asked before they go on.
  int writers_waiting_for_testing() const;
  int readers_waiting_for_testing() const;

 private:
  // `state_`: the readers holding the lock (or let in and on their way) in
  // the low bits, and kClosed while a writer waits or writes, when readers
  // must ask through `mu_`. kClosed is set and cleared under `mu_` only.
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kReaders = kClosed - 1;

  void lock_shared_slowly();

  std::atomic<std::uint64_t> state_{0};
  mutable std::mutex mu_;
  std::condition_variable readers_cv_;  // readers waiting for a writer to let them in
  std::condition_variable writers_cv_;  // writers waiting for the lock to be free
  bool writing_ = false;                // guarded by mu_, as the three below
  int writers_waiting_ = 0;
  int readers_waiting_ = 0;
  std::uint64_t grants_ = 0;  // how many times a writer let the waiting readers in
};

// Holds `mu` for reading from construction to destruction.
class KV_THREAD_ANNOTATION(scoped_lockable) ReadLock {
 public:
  explicit ReadLock(SharedMutex& mu) KV_THREAD_ANNOTATION(acquire_shared_capability(mu)) : mu_(mu) {
    mu_.lock_shared();
  }
  ~ReadLock() KV_THREAD_ANNOTATION(release_capability()) { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` for writing from construction to destruction, or until unlock().
class KV_THREAD_ANNOTATION(scoped_lockable) WriteLock {
 public:
  explicit WriteLock(SharedMutex& mu) KV_THREAD_ANNOTATION(acquire_capability(mu)) : mu_(mu) {
    mu_.lock();
  }
  ~WriteLock() KV_THREAD_ANNOTATION(release_capability()) {
    if (held_) mu_.unlock();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Lets `mu` go before the end of the scope, so that what is destroyed after
  // this point (an old memory) is freed with no lock held.
  void unlock() KV_THREAD_ANNOTATION(release_capability()) {
    held_ = false;
    mu_.unlock();
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

}  // namespace kelavant::engine

#endif  // KELAVANT_CORE_ENGINE_LOCKS_H_
