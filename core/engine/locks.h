// The engine's reader-writer locks, marked for clang's thread-safety analysis
// (-Wthread-safety, on in every clang build): a member declared
// KV_GUARDED_BY(mu) is read only while `mu` is held by a ReadLock or a
// WriteLock and written only under a WriteLock, and a function declared
// KV_REQUIRES(mu) is called only with `mu` write-locked. libstdc++'s
// std::shared_mutex carries no such marks, hence this wrapper; other
// compilers read the marks as nothing.
#ifndef KELAVANT_CORE_ENGINE_LOCKS_H_
#define KELAVANT_CORE_ENGINE_LOCKS_H_

#include <shared_mutex>

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif
#define KV_GUARDED_BY(mu) KV_THREAD_ANNOTATION(guarded_by(mu))
#define KV_REQUIRES(mu) KV_THREAD_ANNOTATION(requires_capability(mu))

namespace kelavant::engine {

class KV_THREAD_ANNOTATION(capability("mutex")) SharedMutex {
 public:
  void lock() KV_THREAD_ANNOTATION(acquire_capability()) { mu_.lock(); }
  void unlock() KV_THREAD_ANNOTATION(release_capability()) { mu_.unlock(); }
  void lock_shared() KV_THREAD_ANNOTATION(acquire_shared_capability()) { mu_.lock_shared(); }
  void unlock_shared() KV_THREAD_ANNOTATION(release_shared_capability()) { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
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
