/*
 * Decides whether a state's text, together with the question instructions, has too large a share
 * of non-Latin characters, and builds the neutral answer given in that case. The answer carries
 * uniform probabilities, a null value and zero confidence, with a vant object flagging a handoff
 * and naming the script of the state text.
 */
#include "core/system1/decide.h"

// The script gate: states a Latin-only model must not read get a neutral
// answer naming their script.

#include <string>
#include <vector>

#include "core/system1/answer.h"
#include "core/system1/decide/reply_keys.h"
#include "core/system1/script.h"

namespace kelavant::decide {

using internal::kConfidenceKey;
using internal::kHandoffKey;
using internal::kOutOfDistributionKey;
using internal::kReasonKey;
using internal::kScriptGate;
using internal::kStrategyKey;
using internal::kVantKey;

namespace {

// Share of non-Latin characters from which the script gate answers.
constexpr double kGateShare = 0.2;

}  // namespace

bool script_gated(std::string_view state_text, std::span<const Question> questions) {
  std::string text(state_text);
  // Instructions are appended after the state text, joined by single spaces, so all of them count
  // toward the share.
  text += ' ';
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (i > 0) text += ' ';
    text += questions[i].instructions;
  }
  // The comparison is inclusive: a share of exactly 0.2 is gated.
  return script::profile(text).non_latin >= kGateShare;
}

json::Value gated_answer(const Question& question, std::string_view state_text, bool round) {
  const std::size_t n = question.option_count();
  // Every option gets the same probability, for example 0.25 each for four options.
  const std::vector<double> uniform(n, 1.0 / static_cast<double>(n));
  json::Value record = runtime::answer_json_with(question, uniform, 0.0, round);
  json::Object& out = record.as_object();
  out.set(std::string(kind_name(question.kind)), json::Value());
  out.set(std::string(kConfidenceKey), 0.0);
  json::Object vant;
  vant.push_back(std::string(kHandoffKey), true);
  vant.push_back(std::string(kOutOfDistributionKey), true);
  vant.push_back(std::string(kStrategyKey), kScriptGate);
  // The script named comes from the state text alone, not from the instructions.
  vant.push_back(std::string(kReasonKey),
                 std::string(script::profile(state_text).script) +
                     " script: this checkpoint reads English/Latin text only");
  out.push_back(std::string(kVantKey), std::move(vant));
  return record;
}

}  // namespace kelavant::decide
