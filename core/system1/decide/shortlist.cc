#include "core/system1/decide.h"

// The embedding shortlist of options and the helpers of calibration.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/system1/decide/internal.h"
#include "core/system1/decide/reply_keys.h"

namespace kelavant::decide {

using internal::by_score_desc;
using internal::iota_indices;
using internal::kProbabilitiesKey;

std::vector<std::size_t> shortlist(std::span<const std::vector<float>> option_vectors,
                                   std::span<const float> state, std::uint64_t keep) {
  std::vector<float> sims;
  sims.reserve(option_vectors.size());
  for (const std::vector<float>& v : option_vectors) sims.push_back(similarity(v, state));
  std::vector<std::size_t> ranked =
      by_score_desc(iota_indices(sims.size()), [&](std::size_t i) { return sims[i]; });
  ranked.resize(static_cast<std::size_t>(std::min<std::uint64_t>(keep, ranked.size())));
  std::sort(ranked.begin(), ranked.end());
  return ranked;
}

std::vector<std::size_t> calibration_picks(std::size_t n, std::uint64_t limit) {
  if (limit >= n) return iota_indices(n);
  std::vector<std::size_t> picks(static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < picks.size(); ++i) {
    picks[i] = static_cast<std::size_t>(static_cast<unsigned __int128>(i) * n / limit);
  }
  return picks;
}

std::optional<std::size_t> predicted_class(const Question& question, const json::Value& answer) {
  switch (question.kind) {
    case QuestionKind::kChoice: {
      const json::Value* choice = answer.find(kind_name(question.kind));
      if (choice == nullptr || !choice->is_string()) return std::nullopt;
      const std::vector<std::string> labels = question.choice_labels();
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == choice->as_string()) return i;
      }
      return std::nullopt;
    }
    case QuestionKind::kScore: {
      const json::Value* probs = answer.find(kProbabilitiesKey);
      if (probs == nullptr || !probs->is_object()) return std::nullopt;
      std::optional<std::size_t> best;
      double best_p = 0.0;
      for (std::size_t i = 0; i < question.option_count(); ++i) {
        const json::Value* p = probs->find(std::to_string(i));
        if (p == nullptr || !p->is_number()) continue;
        if (!best || p->number() > best_p) {
          best = i;
          best_p = p->number();
        }
      }
      return best;
    }
    case QuestionKind::kNoul: {
      const json::Value* noul = answer.find(kind_name(question.kind));
      if (noul == nullptr || !noul->is_number()) return std::nullopt;
      return noul->number() >= 0.5 ? std::size_t{1} : std::size_t{0};
    }
  }
  return std::nullopt;
}

}  // namespace kelavant::decide
