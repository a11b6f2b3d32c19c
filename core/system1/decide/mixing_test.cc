/*
 * Table-driven checks of decide::close_job. Each case fills a Job's knn, votes and memory, sets
 * the context's weight and loo pair, then closes the job over the probabilities p of the options
 * listed in g. It compares the final probabilities, the candidates and the override and
 * memory-first flags. A second test pins the mixing formula to full precision.
 */
#include <gtest/gtest.h>

#include <cmath>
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

TEST(CloseJobTest, MixesOverridesAndLetsTheMemoryDecide) {
  // One close_job call: p[i] is the probability of option g[i] out of n options, and want has one
  // entry per option, n in all. Where nothing changes, want repeats p; loo and base_rate together
  // form the context's loo pair.
  struct Case {
    std::string name;
    std::vector<double> p;
    std::vector<std::size_t> g;
    std::size_t n;
    std::optional<std::vector<double>> knn;
    std::optional<std::vector<std::uint64_t>> votes;
    std::optional<std::vector<double>> memory;
    // Default mixing weight of 2. The expected values of the knn cases follow p times (knn +
    // 0.001) to this power, renormalised: for p {0.6, 0.4} and knn {0, 1}, 6e-7 against 0.4008
    // gives 1.497e-6 and 0.9999985, and a weight of 0 leaves p as it is.
    double weight = 2.0;
    double loo = 0.0;
    std::vector<double> want;
    std::vector<std::size_t> candidates;
    bool overridden = false;
    bool memory_first = false;
    // With loo 0.875 and votes {1, 7}, a base_rate of 0.75 lets the votes override, giving 1/8 and
    // 7/8, while a base_rate of 0.875 does not.
    double base_rate = 0.0;
  } cases[] = {
      {"mixed below the margin",
       {0.6, 0.4},
       {0, 1},
       2,
       std::vector<double>{0.0, 1.0},
       {},
       {},
       2.0,
       0.0,
       {1.4970e-6, 0.9999985},
       {0, 1}},
      {"three options mixed",
       {0.5, 0.3, 0.2},
       {0, 1, 2},
       3,
       std::vector<double>{0.2, 0.7, 0.1},
       {},
       {},
       2.0,
       0.0,
       {0.1191, 0.8689, 0.0120},
       {0, 1, 2}},
      {"margin too wide",
       {0.9, 0.05, 0.05},
       {0, 1, 2},
       3,
       std::vector<double>{0.0, 1.0, 0.0},
       {},
       {},
       2.0,
       0.0,
       {0.9, 0.05, 0.05},
       {0, 1, 2}},
      {"no weight floors and renormalises",
       {0.6, 0.4},
       {0, 1},
       2,
       std::vector<double>{0.0, 1.0},
       {},
       {},
       0.0,
       0.0,
       {0.6, 0.4},
       {0, 1}},
      {"a group spread over all options",
       {0.25, 0.75},
       {1, 3},
       4,
       {},
       {},
       {},
       2.0,
       0.0,
       {0.0, 0.25, 0.0, 0.75},
       {1, 3}},
      {"vote override",
       {0.6, 0.4},
       {0, 1},
       2,
       {},
       std::vector<std::uint64_t>{1, 7},
       {},
       2.0,
       0.8,
       {0.125, 0.875},
       {0, 1},
       true},
      {"override needs the leave-one-out accuracy",
       {0.6, 0.4},
       {0, 1},
       2,
       {},
       std::vector<std::uint64_t>{1, 7},
       {},
       2.0,
       0.5,
       {0.6, 0.4},
       {0, 1}},
      {"override needs a vote better than the most frequent label",
       {0.6, 0.4},
       {0, 1},
       2,
       {},
       std::vector<std::uint64_t>{1, 7},
       {},
       2.0,
       0.875,
       {0.6, 0.4},
       {0, 1},
       false,
       false,
       0.875},
      {"override by a vote just better than the most frequent label",
       {0.6, 0.4},
       {0, 1},
       2,
       {},
       std::vector<std::uint64_t>{1, 7},
       {},
       2.0,
       0.875,
       {0.125, 0.875},
       {0, 1},
       true,
       false,
       0.75},
      {"override needs agreeing votes",
       {0.6, 0.4},
       {0, 1},
       2,
       {},
       std::vector<std::uint64_t>{3, 5},
       {},
       2.0,
       0.9,
       {0.6, 0.4},
       {0, 1}},
      {"override adds voted options",
       {1.0},
       {2},
       3,
       {},
       std::vector<std::uint64_t>{6, 0, 2},
       {},
       2.0,
       1.0,
       {0.75, 0.0, 0.25},
       {0, 2},
       true},
      {"memory first wins over the override",
       {0.6, 0.4, 0.0},
       {0, 1},
       3,
       {},
       std::vector<std::uint64_t>{0, 0, 8},
       std::vector<double>{0.1, 0.0, 0.9},
       2.0,
       1.0,
       {0.1, 0.0, 0.9},
       {0, 1, 2},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decide::Job job;
    // Unset optionals in a case leave the matching Job fields unset, so each case exercises only
    // the sources it names.
    if (c.knn) job.knn = knn_of(*c.knn);
    job.votes = c.votes;
    job.memory = c.memory;
    decide::QuestionContext context;
    context.weight = c.weight;
    context.loo = {c.loo, c.base_rate};
    decide::close_job(job, c.p, c.g, c.n, context, DecideOptions{});
    ASSERT_TRUE(job.final_probs.has_value());
    ASSERT_EQ(job.final_probs->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      // A tolerance of 5e-5 covers the four-digit rounding of the three-option expectations, such
      // as 0.1191 for 0.11906.
      EXPECT_NEAR((*job.final_probs)[i], c.want[i], 5e-5) << i;
    }
    // When the votes add an option, as in the {6, 0, 2} case, it joins the candidates, giving {0,
    // 2} from a group of {2}.
    EXPECT_EQ(job.candidates, c.candidates);
    EXPECT_EQ(job.overridden, c.overridden);
    EXPECT_EQ(job.memory_first, c.memory_first);
  }
}

// Recomputes the two-option mix directly, 0.6 * 0.001^2 against 0.4 * 1.001^2, each divided by
// their sum, so a change to the offset or to the exponent fails here at 1e-12.
TEST(CloseJobTest, MixedValuesMatchTheFormula) {
  decide::Job job;
  job.knn = knn_of({0.0, 1.0});
  decide::QuestionContext context;
  context.weight = 2.0;
  decide::close_job(job, std::vector<double>{0.6, 0.4}, iota(2), 2, context, DecideOptions{});
  const double a = 0.6 * 0.001 * 0.001;
  const double b = 0.4 * 1.001 * 1.001;
  EXPECT_NEAR((*job.final_probs)[0], a / (a + b), 1e-12);
  EXPECT_NEAR((*job.final_probs)[1], b / (a + b), 1e-12);
}

}  // namespace
}  // namespace kelavant
