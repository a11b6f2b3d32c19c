#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/system1/decide.h"
#include "core/system1/decide_testing.h"

namespace kelavant {
namespace {

using decide_testing::iota;
using decide_testing::knn_of;

std::vector<std::size_t> sizes_of(const std::vector<std::vector<std::size_t>>& groups) {
  std::vector<std::size_t> out;
  for (const auto& g : groups) out.push_back(g.size());
  return out;
}

TEST(TournamentGroupsTest, SplitsIntoEvenPieces) {
  struct Case {
    std::size_t candidates;
    bool oversized;
    std::uint64_t max_options;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {40, true, 16, {14, 14, 12}},  {17, true, 16, {9, 8}}, {33, true, 16, {11, 11, 11}},
      {16, true, 16, {16}},          {40, false, 16, {40}},  {40, true, 0, {40}},
      {5, true, 1, {1, 1, 1, 1, 1}}, {6, true, 4, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.candidates << " by " << c.max_options);
    const auto groups = decide::tournament_groups(iota(c.candidates), c.oversized, c.max_options);
    EXPECT_EQ(sizes_of(groups), c.sizes);
    std::vector<std::size_t> joined;
    for (const auto& g : groups) joined.insert(joined.end(), g.begin(), g.end());
    EXPECT_EQ(joined, iota(c.candidates));
  }
}

TEST(TournamentGroupsTest, NeverBuildsAnEmptyGroup) {
  for (std::size_t l = 1; l <= 80; ++l) {
    for (std::uint64_t m = 1; m <= 20; ++m) {
      for (const auto& g : decide::tournament_groups(iota(l), true, m)) {
        ASSERT_FALSE(g.empty()) << l << " by " << m;
        ASSERT_LE(g.size(), m) << l << " by " << m;
      }
    }
  }
}

TEST(NarrowTest, KeepsFinalistsShortlistAndExperienceCandidates) {
  const std::vector<std::vector<std::size_t>> groups = {{0, 1, 2, 3}, {4, 5, 6, 7}};
  const std::vector<std::vector<double>> probs = {{0.1, 0.4, 0.4, 0.1}, {0.7, 0.1, 0.1, 0.1}};
  struct Case {
    std::string name;
    std::uint64_t finalists;
    std::vector<std::size_t> union_options;
    std::optional<std::vector<double>> knn;
    double weight;
    std::vector<std::size_t> want;
  } cases[] = {
      {"best of each group, ties in position order", 3, {}, {}, 2.0, {0, 1, 2, 4, 5, 6}},
      {"zero finalists keeps one", 0, {}, {}, 2.0, {1, 4}},
      {"the kept-apart shortlist joins", 1, {3, 7}, {}, 2.0, {1, 3, 4, 7}},
      {"experience candidates above zero join",
       1,
       {},
       std::vector<double>{0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.5},
       2.0,
       {1, 3, 4, 7}},
      {"no experience candidates without weight",
       1,
       {},
       std::vector<double>{0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.5},
       0.0,
       {1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decide::Job job;
    job.candidates = iota(8);
    job.union_options = c.union_options;
    if (c.knn) job.knn = knn_of(*c.knn);
    DecideOptions o;
    o.max_options_per_pass = 4;
    o.finalists_per_group = c.finalists;
    EXPECT_EQ(decide::narrow(job, groups, probs, o, c.weight), c.want);
  }
}

TEST(NarrowTest, ARoundThatCannotShrinkIsAKnockout) {
  // Each group of m >= 2 options keeps at most m - 1, measured only by its
  // own row; a one-option group keeps its option; nothing is added back.
  struct Case {
    std::string name;
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::vector<double>> probs;
    std::uint64_t finalists;
    std::vector<std::size_t> union_options;
    std::vector<std::size_t> want;
  } cases[] = {
      {"groups no larger than the finalists",
       {{0, 1}, {2, 3}, {4}},
       {{0.2, 0.8}, {0.9, 0.1}, {1.0}},
       3,
       {},
       {1, 2, 4}},
      {"a kept-apart shortlist that brings back what the groups let go",
       {{0, 1, 2}, {3, 4, 5}},
       {{0.5, 0.3, 0.2}, {0.1, 0.2, 0.7}},
       2,
       {2, 3},
       {0, 1, 4, 5}},
      {"ties keep the lower position",
       {{0, 1, 2}, {3, 4}},
       {{0.4, 0.4, 0.2}, {0.5, 0.5}},
       5,
       {},
       {0, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decide::Job job;
    for (const auto& g : c.groups) job.candidates.insert(job.candidates.end(), g.begin(), g.end());
    job.union_options = c.union_options;
    DecideOptions o;
    o.max_options_per_pass = 3;
    o.finalists_per_group = c.finalists;
    EXPECT_EQ(decide::narrow(job, c.groups, c.probs, o, 2.0), c.want);
  }
}

}  // namespace
}  // namespace kelavant
