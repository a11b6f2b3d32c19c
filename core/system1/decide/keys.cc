#include "core/system1/decide.h"

// The experience and answer-cache keys: what a stored list or a cached
// answer is filed under.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/py_layout.h"
#include "core/system1/decide/internal.h"
#include "core/text_embedder.h"

namespace kelavant::decide {

using internal::is_oversized;
using internal::kKeySeparator;

namespace {

// Experience-key modes.
constexpr std::string_view kTextMode = "text";
constexpr std::string_view kPooledMode = "pooled";

}  // namespace

std::string state_text(const json::Value& state) { return json::text_or_py(state); }

std::string experience_mode(const TextEmbedder* embedder) {
  if (embedder == nullptr) return std::string(kPooledMode);
  return std::string(kTextMode) + "@" + embedder->identity();
}

std::string experience_key(std::string_view mode, std::string_view definition) {
  std::string key(mode);
  key += '|';
  key += definition;
  return key;
}

std::string options_fingerprint(const DecideOptions& options, std::uint64_t cases) {
  return fingerprint_text(options) + "|exp=" + std::to_string(cases);
}

std::string cache_key(std::string_view state_text, std::string_view definition,
                      std::string_view fingerprint) {
  std::string key;
  key.reserve(state_text.size() + definition.size() + fingerprint.size() + 2);
  key += state_text;
  key += kKeySeparator;
  key += definition;
  key += kKeySeparator;
  key += fingerprint;
  return key;
}

std::string cache_context(const Question& question, const QuestionContext& context,
                          const DecideOptions& options, const TextEmbedder* embedder) {
  // Doubles by their bits, so that any change shows.
  const auto bits = [](double d) { return std::to_string(std::bit_cast<std::uint64_t>(d)); };
  std::string out;
  if (context.experience) {
    // Appended piece by piece: GCC 12 takes `"," + std::string` chains for
    // overlapping copies (-Wrestrict) at -O3.
    const auto field = [&out](std::string_view lead, const std::string& value) {
      out += lead;
      out += value;
    };
    field("|mem=", std::to_string(context.experience_serial));
    field(",", bits(context.weight));
    field(",", bits(context.loo.accuracy));
    field(",", bits(context.loo.base_rate));
    if (const std::optional<Selection>& sel = context.selection) {
      field(",", bits(sel->ruvo_accuracy));
      field(",", std::to_string(sel->ruvo_cases));
      field(",", bits(sel->memory_loo_accuracy));
      field(",", std::to_string(sel->memory_k));
      field(",", bits(sel->memory_temperature));
    }
  }
  // Text-mode experience names its embedder through the list already; the
  // label similarity and the shortlist embed on their own.
  const bool oversized = is_oversized(question, options);
  const bool embeds = (options.oos_min_similarity && question.kind == QuestionKind::kChoice) ||
                      (oversized && options.embed_shortlist > 0);
  if (embeds && embedder != nullptr) out += "|emb=" + embedder->identity();
  return out;
}

}  // namespace kelavant::decide
