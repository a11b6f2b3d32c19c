/*
 * Tests for the loops in core/par.h, comparing each loop's output with a sequential computation
 * over input sizes around the chunking and sort cutoffs and over one thread, three threads and the
 * default arena. Each ScopedThreadsForTesting swaps the process-wide arena and puts the default
 * back when its scope ends, so it is only created while no loop runs. The remaining tests check
 * that a Fault thrown in a body reaches the caller, that nested loops and concurrent callers each
 * keep their own order, and that invoke runs both sides.
 */
#include "core/par.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace kelavant::par {
namespace {

// Sizes around the chunking and sort cutoffs.
constexpr std::size_t kSizes[] = {0,    1,    2,    7,    63,   64,    65,    1000,
                                  2047, 2048, 2049, 4096, 4097, 10000, 100003};

// Thread counts compared against each other: one thread, a few, the default.
constexpr int kThreadCounts[] = {1, 3, 0};

// The fixed seed gives every run the same input, and the modulus bounds the values, so a small
// modulus gives many equal values (modulus 5 gives only 0 to 4).
std::vector<std::uint64_t> random_values(std::size_t n, std::uint64_t modulus, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> v(n);
  for (auto& x : v) x = rng() % modulus;
  return v;
}

TEST(ParTest, MapKeepsInputOrder) {
  for (int threads : kThreadCounts) {
    // Created inside the loop, so its destructor restores the default arena before the next thread
    // count is set.
    ScopedThreadsForTesting scoped(threads);
    for (std::size_t n : kSizes) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " n " + std::to_string(n));
      std::vector<std::uint64_t> in = random_values(n, 1000, 1);
      // std::string is default constructible and move assignable, so map_index fills a
      // preallocated vector by index here rather than going through gather.
      std::vector<std::string> got = map(in, [](std::uint64_t x) { return std::to_string(x * 3); });
      ASSERT_EQ(got.size(), n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], std::to_string(in[i] * 3)) << i;
      std::vector<std::size_t> idx = map_index(n, [](std::size_t i) { return i * i; });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(idx[i], i * i);
    }
  }
}

// A result type without a default constructor takes the chunked path.
struct NoDefault {
  // With no default constructor, map_index's is_default_constructible check fails and the results
  // go through detail::gather and join instead.
  explicit NoDefault(std::size_t v) : value(v) {}
  std::size_t value;
};

TEST(ParTest, MapOfTypeWithoutDefaultConstructor) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::vector<NoDefault> got = map_index(n, [](std::size_t i) { return NoDefault(i + 1); });
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i].value, i + 1);
  }
}

TEST(ParTest, FilterKeepsInputOrder) {
  for (int threads : kThreadCounts) {
    ScopedThreadsForTesting scoped(threads);
    for (std::size_t n : kSizes) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " n " + std::to_string(n));
      std::vector<std::uint64_t> in = random_values(n, 100, 2);
      auto keep = [](std::uint64_t x) { return x % 3 == 0; };
      std::vector<std::uint64_t> expected;
      std::vector<std::size_t> expected_idx;
      for (std::size_t i = 0; i < n; ++i) {
        if (keep(in[i])) {
          expected.push_back(in[i]);
          expected_idx.push_back(i);
        }
      }
      EXPECT_EQ(filter(in, keep), expected);
      // The same predicate applied by index must give the ascending positions of the kept values.
      EXPECT_EQ(filter_index(n, [&](std::size_t i) { return keep(in[i]); }), expected_idx);
    }
  }
}

TEST(ParTest, CollectFlattensInInputOrder) {
  for (int threads : kThreadCounts) {
    ScopedThreadsForTesting scoped(threads);
    for (std::size_t n : kSizes) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " n " + std::to_string(n));
      // Item i yields i % 4 copies of itself: empty vectors in between.
      std::vector<std::size_t> expected;
      for (std::size_t i = 0; i < n; ++i) expected.insert(expected.end(), i % 4, i);
      // For n = 7 both sides are {1, 2, 2, 3, 3, 3, 5, 6, 6}; items 0 and 4 yield empty vectors,
      // so chunks may start with or contain nothing.
      auto got = collect_index(n, [](std::size_t i) { return std::vector<std::size_t>(i % 4, i); });
      EXPECT_EQ(got, expected);
      std::vector<std::size_t> in(n);
      std::iota(in.begin(), in.end(), 0);
      EXPECT_EQ(collect(in, [](std::size_t i) { return std::vector<std::size_t>(i % 4, i); }),
                expected);
    }
  }
}

// Items sorted by key only, so that the payload shows whether equal keys kept
// their input order.
struct Keyed {
  std::uint64_t key;
  std::size_t position;
  // The defaulted equality also compares position, so equal keys swapped out of input order fail
  // ASSERT_EQ even though by_key treats them as equal.
  bool operator==(const Keyed&) const = default;
};

TEST(ParTest, StableSortMatchesSequentialStableSort) {
  struct Case {
    const char* name;
    std::uint64_t modulus;  // few distinct keys: long runs of equal items
  };
  // With modulus UINT64_MAX, keys are distinct in practice, so stability is not exercised and only
  // the ordering is checked.
  const Case cases[] = {{"many ties", 5}, {"some ties", 1000}, {"distinct", UINT64_MAX}};
  auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  for (const Case& c : cases) {
    for (std::size_t n : kSizes) {
      std::vector<std::uint64_t> keys = random_values(n, c.modulus, 3);
      std::vector<Keyed> input(n);
      for (std::size_t i = 0; i < n; ++i) input[i] = {keys[i], i};
      // The expected result is computed once, then every thread count must match it exactly; sizes
      // above 2048 and 4096 reach the parallel sort and the split merge.
      std::vector<Keyed> expected = input;
      std::stable_sort(expected.begin(), expected.end(), by_key);
      for (int threads : kThreadCounts) {
        SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads) + " n " +
                     std::to_string(n));
        ScopedThreadsForTesting scoped(threads);
        std::vector<Keyed> got = input;
        stable_sort(got, by_key);
        ASSERT_EQ(got, expected);
      }
    }
  }
}

TEST(ParTest, StableSortOfSortedAndReversedInput) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::vector<std::string> ascending(n);
    // Offsetting by 1000000 keeps every string seven digits long for these sizes, so string order
    // equals numeric order.
    for (std::size_t i = 0; i < n; ++i) ascending[i] = std::to_string(1000000 + i);
    std::vector<std::string> got = ascending;
    stable_sort(got);
    EXPECT_EQ(got, ascending);
    std::reverse(got.begin(), got.end());
    stable_sort(got);
    EXPECT_EQ(got, ascending);
    std::reverse(got.begin(), got.end());
    // The input is already descending here, so this checks that a sort with std::greater leaves it
    // descending.
    stable_sort(got, std::greater<>{});
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), std::greater<>{}));
  }
}

TEST(ParTest, FaultInBodyReachesCaller) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    ScopedThreadsForTesting scoped(threads);
    // Only item 7777 fails; the Fault must be rethrown on this thread after the loop stops,
    // whatever other chunks ran.
    EXPECT_THROW(map_index(10000,
                           [](std::size_t i) {
                             KV_CHECK(i != 7777);
                             return i;
                           }),
                 Fault);
    // The pool keeps working afterwards.
    EXPECT_EQ(map_index(3, [](std::size_t i) { return i; }), (std::vector<std::size_t>{0, 1, 2}));
  }
}

TEST(ParTest, NestedLoopsKeepOrder) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    ScopedThreadsForTesting scoped(threads);
    // Each outer body runs its own isolated inner loop, and every inner result must still come
    // back in index order.
    auto got = map_index(200, [](std::size_t i) {
      return filter_index(300, [i](std::size_t j) { return (i + j) % 7 == 0; });
    });
    ASSERT_EQ(got.size(), 200u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::vector<std::size_t> expected;
      for (std::size_t j = 0; j < 300; ++j) {
        // For i = 3 the expected indices are 4, 11, 18 and so on up to 298.
        if ((i + j) % 7 == 0) expected.push_back(j);
      }
      ASSERT_EQ(got[i], expected) << i;
    }
  }
}

TEST(ParTest, ConcurrentCallersEachGetTheirOwnOrder) {
  // With one thread the arena has a single slot, so callers queue for it.
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    ScopedThreadsForTesting scoped(threads);
    constexpr int kCallers = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([t, &failures] {
        const std::size_t tag = static_cast<std::size_t>(t);
        for (int round = 0; round < 20; ++round) {
          // Each caller uses a different length (5000, 5010, ...) and puts its tag in every value,
          // so results mixed between callers would show.
          const std::size_t n = 5000 + tag * 10;
          // Each item runs a nested loop too: 1 or 2 of {0, 1, 2} have
          // the parity of i.
          auto got = map_index(n, [tag](std::size_t i) {
            const auto same_parity =
                filter_index(3, [i](std::size_t j) { return (i + j) % 2 == 0; });
            // Even i matches j = 0 and 2, odd i matches only j = 1; a wrong nested count adds 1,
            // which the check below counts as a failure.
            return i * 10 + tag + (same_parity.size() == (i % 2 == 0 ? 2u : 1u) ? 0 : 1);
          });
          for (std::size_t i = 0; i < n; ++i) {
            // Counted in an atomic because the callers are separate threads; the total is checked
            // once all have joined.
            if (got[i] != i * 10 + tag) ++failures;
          }
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

TEST(ParTest, ThreadsForTestingSetsConcurrency) {
  {
    ScopedThreadsForTesting one(1);
    EXPECT_EQ(concurrency(), 1);
    // With one thread every body runs on the calling thread.
    const auto caller = std::this_thread::get_id();
    // A one-slot arena has no workers, so every body runs on the thread that called execute.
    auto ids = map_index(1000, [](std::size_t) { return std::this_thread::get_id(); });
    for (const auto& id : ids) ASSERT_EQ(id, caller);
  }
  // Once the scope ends the default arena is back, and it reports at least 1 even if its threads
  // could not start.
  EXPECT_GE(concurrency(), 1);
}

// Both sides run, each with a loop of its own; a fault on either side
// reaches the caller only once neither side is running.
TEST(ParTest, InvokeRunsBothSides) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    ScopedThreadsForTesting scoped(threads);
    std::vector<std::size_t> left;
    std::vector<std::size_t> right;
    invoke([&] { left = map_index(5000, [](std::size_t i) { return i * 2; }); },
           [&] { right = filter_index(5000, [](std::size_t i) { return i % 3 == 0; }); });
    ASSERT_EQ(left.size(), 5000u);
    // The multiples of 3 in 0 to 4999 are 0 to 4998, which is 4998 / 3 + 1 = 1667 of them.
    ASSERT_EQ(right.size(), 1667u);
    EXPECT_EQ(left[4999], 9998u);
    EXPECT_EQ(right[1666], 4998u);
    for (int faulty = 0; faulty < 2; ++faulty) {
      SCOPED_TRACE(faulty);
      std::atomic<int> running{0};
      // Captures which by value and faulty and running by reference, so each side knows whether it
      // is the one that throws.
      auto side = [&](int which) {
        return [&, which] {
          // Counts up when a side starts and down when it ends, including when the Fault unwinds
          // it, so running of 0 after invoke shows that no side was still running when the
          // exception arrived.
          struct Running {
            std::atomic<int>& count;
            explicit Running(std::atomic<int>& c) : count(c) { ++count; }
            ~Running() { --count; }
          } in(running);
          map_index(2000, [&](std::size_t i) {
            // Only the side selected by faulty throws, at item 1500 of 2000.
            KV_CHECK(!(which == faulty && i == 1500));
            return i;
          });
        };
      };
      EXPECT_THROW(invoke(side(0), side(1)), Fault);
      EXPECT_EQ(running.load(), 0);
    }
  }
}

TEST(ParTest, IsolateReturnsTheValue) {
  // isolate returns f's result through decltype(auto).
  EXPECT_EQ(isolate([] { return 42; }), 42);
}

}  // namespace
}  // namespace kelavant::par
