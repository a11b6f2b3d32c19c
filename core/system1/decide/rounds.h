// Rounds: planning the rows of every open job, running them through the
// model together and reading the probabilities back, until every job is
// closed. Internal to the decision pipeline.
#ifndef KELAVANT_CORE_SYSTEM1_DECIDE_ROUNDS_H_
#define KELAVANT_CORE_SYSTEM1_DECIDE_ROUNDS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/system1/decide.h"
#include "core/system1/sequence.h"

namespace kelavant::decide::internal {

// Everything the rounds read; fixed for the call.
struct RoundInputs {
  const RuvoModel& model;
  std::span<const json::Value> states;
  std::span<const Question> questions;
  std::span<const decide::QuestionContext> contexts;
  const DecideOptions& options;
  bool pooled_mode;
};

// Runs rounds until every job is closed. Adds rows scored and forward rounds
// to `added` and each job's row lengths to its state's token count.
Status run_rounds(const RoundInputs& in, std::vector<decide::Job>& jobs,
                  std::vector<std::uint64_t>& tokens, Stats& added);

}  // namespace kelavant::decide::internal

#endif  // KELAVANT_CORE_SYSTEM1_DECIDE_ROUNDS_H_
