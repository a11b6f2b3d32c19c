#include "core/engine/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelavant::engine {
namespace {

// What the threads of a test did, in the order they did it.
class Log {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> guard(mu_);
    entries_.push_back(what);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Returns once `ready` holds, yielding meanwhile. The tests wait for a thread
// to have asked for the lock this way, with no clock.
template <class F>
void wait_until(F ready) {
  while (!ready()) std::this_thread::yield();
}

TEST(SharedMutex, ReadersHoldItTogether) {
  SharedMutex mu;
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::thread first([&] {
    ReadLock lock(mu);
    held = true;
    wait_until([&] { return done.load(); });
  });
  wait_until([&] { return held.load(); });
  {
    ReadLock second(mu);  // would wait for ever if readers excluded each other
  }
  done = true;
  first.join();
}

// A change that asks while a read is under way waits for that read only: a
// read that asks after it goes in after it.
TEST(SharedMutex, AReadThatAsksAfterAChangeWaitsForIt) {
  SharedMutex mu;
  Log log;
  std::atomic<bool> first_in{false};
  std::atomic<bool> release_first{false};
  std::thread first([&] {
    ReadLock lock(mu);
    first_in = true;
    wait_until([&] { return release_first.load(); });
    log.add("first read ends");
  });
  wait_until([&] { return first_in.load(); });
  std::thread change([&] {
    WriteLock lock(mu);
    log.add("change");
  });
  wait_until([&] { return mu.writers_waiting_for_testing() == 1; });
  std::thread second([&] {
    ReadLock lock(mu);
    log.add("second read");
  });
  wait_until([&] { return mu.readers_waiting_for_testing() == 1; });
  EXPECT_TRUE(log.entries().empty());
  release_first = true;
  first.join();
  change.join();
  second.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"first read ends", "change", "second read"}));
}

// Readers that ask while a change writes go in when it ends, all of them
// together, before a change that asked after them.
TEST(SharedMutex, ReadsThatAskedDuringAChangeGoBeforeTheNextChange) {
  SharedMutex mu;
  Log log;
  std::atomic<int> inside{0};
  std::atomic<bool> release_readers{false};
  mu.lock();
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      ReadLock lock(mu);
      ++inside;
      // Each stays until all three are in: they hold the lock together.
      wait_until([&] { return release_readers.load(); });
      log.add("read");
    });
  }
  wait_until([&] { return mu.readers_waiting_for_testing() == 3; });
  std::thread next_change([&] {
    WriteLock lock(mu);
    log.add("next change");
  });
  wait_until([&] { return mu.writers_waiting_for_testing() == 1; });
  mu.unlock();
  wait_until([&] { return inside.load() == 3; });
  EXPECT_EQ(mu.writers_waiting_for_testing(), 1);
  release_readers = true;
  for (std::thread& t : readers) t.join();
  next_change.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"read", "read", "read", "next change"}));
}

// Changes queued behind each other and behind reads each get their turn.
TEST(SharedMutex, ChangesWaitingBehindEachOtherAllGetIn) {
  SharedMutex mu;
  std::atomic<int> changes{0};
  mu.lock_shared();
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      WriteLock lock(mu);
      ++changes;
    });
  }
  wait_until([&] { return mu.writers_waiting_for_testing() == 4; });
  mu.unlock_shared();
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(changes.load(), 4);
  ReadLock after(mu);
}

// Many threads reading and writing: a writer is always alone, readers only
// with readers, and every thread gets all its turns.
TEST(SharedMutex, WritersAreAloneUnderLoad) {
  SharedMutex mu;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  int guarded = 0;  // written under the write lock, read under either
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 5 == 0) {
          WriteLock lock(mu);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
          ++guarded;
          writers.fetch_sub(1);
        } else {
          ReadLock lock(mu);
          readers.fetch_add(1);
          if (writers.load() != 0) broken = true;
          volatile int seen = guarded;
          (void)seen;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(guarded, 6 * kRounds / 5);
}

}  // namespace
}  // namespace kelavant::engine
