// The keys and fixed texts of the decision replies, shared by the stages
// that write or read them. Internal to the decision pipeline.
#ifndef KELAVANT_CORE_SYSTEM1_DECIDE_REPLY_KEYS_H_
#define KELAVANT_CORE_SYSTEM1_DECIDE_REPLY_KEYS_H_

#include <string_view>

#include "core/system1/answer.h"

namespace kelavant::decide::internal {

// The keys of the answer record that the stages read back or set
// (system1/answer.h); the record's value is under the question kind's name.
using runtime::kConfidenceKey;
using runtime::kProbabilitiesKey;

// Keys and texts of the decision result, the "vant" object, the learning
// reply, the counters and the selections (external format).
inline constexpr std::string_view kDecisionMode = "vant";

inline constexpr std::string_view kVantKey = "vant";
inline constexpr std::string_view kStrategyKey = "strategy";
inline constexpr std::string_view kPermutedKey = "permuted";
inline constexpr std::string_view kRoundsKey = "rounds";
inline constexpr std::string_view kHandoffKey = "handoff";
inline constexpr std::string_view kOutOfDistributionKey = "out_of_distribution";
inline constexpr std::string_view kCachedKey = "cached";
inline constexpr std::string_view kOutOfScopeKey = "out_of_scope";
inline constexpr std::string_view kMaxSimilarityKey = "max_similarity";
inline constexpr std::string_view kExperienceKey = "experience";
inline constexpr std::string_view kShortlistKey = "shortlist";
inline constexpr std::string_view kReasonKey = "reason";
inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kTournament = "tournament";
inline constexpr std::string_view kScriptGate = "script_gate";

inline constexpr std::string_view kNeighborsKey = "neighbors";
inline constexpr std::string_view kMemoryTopKey = "memory_top";
inline constexpr std::string_view kMemoryTopPKey = "memory_top_p";
inline constexpr std::string_view kEffectiveWeightKey = "effective_weight";
inline constexpr std::string_view kOverrideKey = "override";
inline constexpr std::string_view kMemoryFirstKey = "memory_first";

inline constexpr std::string_view kStoredKey = "stored";
inline constexpr std::string_view kTrustKey = "trust";

}  // namespace kelavant::decide::internal

#endif  // KELAVANT_CORE_SYSTEM1_DECIDE_REPLY_KEYS_H_
