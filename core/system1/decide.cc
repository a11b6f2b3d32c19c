#include "core/system1/decide.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/memory.h"
#include "core/par.h"
#include "core/system1/answer.h"
#include "core/system1/ruvo.h"
#include "core/system1/script.h"
#include "core/system1/system1.h"
#include "core/unicode.h"

namespace kelavant {
namespace {

template <class T>
struct Field {
  std::string_view key;
  T DecideOptions::*member;
};

// Keys and their order are the external format of the record: reading,
// writing and the fingerprint all walk this one table.
const auto kFields = std::make_tuple(
    Field<bool>{"permute", &DecideOptions::permute},
    Field<double>{"permute_below_confidence", &DecideOptions::permute_below_confidence},
    Field<bool>{"permute_groups", &DecideOptions::permute_groups},
    Field<bool>{"permute_shortlisted_final", &DecideOptions::permute_shortlisted_final},
    Field<std::uint64_t>{"experience_k", &DecideOptions::experience_k},
    Field<double>{"experience_weight", &DecideOptions::experience_weight},
    Field<double>{"experience_temperature", &DecideOptions::experience_temperature},
    Field<std::uint64_t>{"experience_candidates", &DecideOptions::experience_candidates},
    Field<bool>{"experience_auto_trust", &DecideOptions::experience_auto_trust},
    Field<double>{"experience_below_margin", &DecideOptions::experience_below_margin},
    Field<std::uint64_t>{"experience_override_agree", &DecideOptions::experience_override_agree},
    Field<double>{"experience_override_min_trust", &DecideOptions::experience_override_min_trust},
    Field<double>{"experience_memory_first_margin", &DecideOptions::experience_memory_first_margin},
    Field<std::uint64_t>{"embed_shortlist", &DecideOptions::embed_shortlist},
    Field<bool>{"embed_shortlist_union", &DecideOptions::embed_shortlist_union},
    Field<std::uint64_t>{"max_options_per_pass", &DecideOptions::max_options_per_pass},
    Field<std::uint64_t>{"finalists_per_group", &DecideOptions::finalists_per_group},
    Field<double>{"min_confidence", &DecideOptions::min_confidence},
    Field<std::optional<double>>{"oos_min_similarity", &DecideOptions::oos_min_similarity},
    Field<std::optional<double>>{"oos_below_probability", &DecideOptions::oos_below_probability},
    Field<bool>{"script_gate", &DecideOptions::script_gate},
    Field<bool>{"cache", &DecideOptions::cache},
    Field<bool>{"round_probabilities", &DecideOptions::round_probabilities});

static_assert(std::tuple_size_v<decltype(kFields)> == 23);

// The value rules of the options, with the expectation texts of their
// messages ("a boolean", "f64", "usize").
Result<bool> read_field(const json::Value& v, const json::ReadContext& ctx, bool*) {
  if (!v.is_bool()) return json::invalid_type(ctx, v, "a boolean");
  return v.as_bool();
}

Result<double> read_field(const json::Value& v, const json::ReadContext& ctx, double*) {
  if (!v.is_number()) return json::invalid_type(ctx, v, "f64");
  return v.number();
}

Result<std::uint64_t> read_field(const json::Value& v, const json::ReadContext& ctx,
                                 std::uint64_t*) {
  if (v.is_u64()) return v.as_u64();
  if (v.is_i64()) return ctx.error(v, "invalid value: " + json::describe(v) + ", expected usize");
  return json::invalid_type(ctx, v, "usize");
}

Result<std::optional<double>> read_field(const json::Value& v, const json::ReadContext& ctx,
                                         std::optional<double>*) {
  if (v.is_null()) return std::optional<double>();
  if (!v.is_number()) return json::invalid_type(ctx, v, "f64");
  return std::optional<double>(v.number());
}

json::Value write_field(bool b) { return json::Value(b); }
json::Value write_field(double d) { return json::Value(d); }
json::Value write_field(std::uint64_t u) { return json::Value(u); }
json::Value write_field(const std::optional<double>& d) {
  return d ? json::Value(*d) : json::Value();
}

using OptionsReader = json::StructReader<DecideOptions>;

template <class T>
OptionsReader with_field(OptionsReader reader, const Field<T>& field) {
  auto member = field.member;
  return std::move(reader).custom(
      field.key, false,
      [member](const json::Value& v, const json::ReadContext& ctx, DecideOptions& out) -> Status {
        ASSIGN_OR_RETURN(out.*member, read_field(v, ctx, static_cast<T*>(nullptr)));
        return OkStatus();
      });
}

const OptionsReader& options_reader() {
  static const OptionsReader* const kReader = [] {
    OptionsReader reader("struct DecideOptions");
    std::apply(
        [&](const auto&... field) { ((reader = with_field(std::move(reader), field)), ...); },
        kFields);
    return new OptionsReader(std::move(reader));
  }();
  return *kReader;
}

}  // namespace

json::Value to_json(const DecideOptions& options) {
  json::Object out;
  out.reserve(std::tuple_size_v<decltype(kFields)>);
  std::apply(
      [&](const auto&... field) {
        (out.push_back(std::string(field.key), write_field(options.*(field.member))), ...);
      },
      kFields);
  return json::Value(std::move(out));
}

std::string fingerprint_text(const DecideOptions& options) {
  DecideOptions keyed = options;
  keyed.cache = true;
  return json::write(to_json(keyed));
}

}  // namespace kelavant

namespace kelavant::decide {
namespace {

// Held-out cases of the leave-one-out figures.
constexpr std::size_t kLooSample = 2000;
// The neighbour count and temperature of memory_trust's vote.
constexpr std::size_t kTrustK = 8;
constexpr double kTrustTemperature = 0.2;
// The search grid of best_knn_by_loo, k-major.
constexpr std::array<std::uint64_t, 6> kGridK = {1, 2, 4, 8, 16, 32};
constexpr std::array<double, 5> kGridTemperature = {0.02, 0.05, 0.1, 0.2, 1.0};
constexpr std::size_t kGridCells = kGridK.size() * kGridTemperature.size();

struct Neighbour {
  float similarity;
  std::size_t label;
};

// The selection order: larger similarity first. A NaN similarity ranks below
// every number, so that the order stays a strict weak ordering (unit vectors
// never produce one).
float rank_key(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }
bool nearer(const Neighbour& a, const Neighbour& b) {
  return rank_key(a.similarity) > rank_key(b.similarity);
}

// Moves the k nearest neighbours to the front (in no particular order).
// REQUIRES: k <= list.size().
void select_top(std::vector<Neighbour>& list, std::size_t k) {
  if (k == 0 || k >= list.size()) return;
  std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k - 1), list.end(),
                   nearer);
}

std::vector<float> unit(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::fmax(std::sqrt(sum), 1e-12f);
  std::vector<float> out(v.begin(), v.end());
  for (float& x : out) x /= norm;
  return out;
}

// Similarities of `query` to every case but `skip`.
std::vector<Neighbour> neighbours(std::span<const float> query,
                                  std::span<const ExperienceCase> cases,
                                  std::optional<std::size_t> skip) {
  std::vector<Neighbour> list;
  list.reserve(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (skip && *skip == i) continue;
    list.push_back({similarity(query, cases[i].embedding), cases[i].label});
  }
  return list;
}

// Largest similarity of the first k, or minus infinity.
double best_of(const std::vector<Neighbour>& list, std::size_t k) {
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < k; ++i) best = std::fmax(best, list[i].similarity);
  return best;
}

// Index of the first largest entry (the lowest class wins a tie).
template <class T>
std::size_t first_argmax(const std::vector<T>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

std::size_t count_hits(const std::vector<char>& hits) {
  return static_cast<std::size_t>(std::count(hits.begin(), hits.end(), 1));
}

}  // namespace

Result<std::size_t> label_index(const Question& question, const json::Value& label) {
  switch (question.kind) {
    case QuestionKind::kChoice: {
      const std::string text = label.is_string() ? label.as_string() : json::write(label);
      const auto& options = std::get<Criteria::Choice>(question.criteria.value).options;
      for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].label == text) return i;
      }
      break;
    }
    case QuestionKind::kScore:
      if (label.is_u64() && label.as_u64() < question.option_count()) {
        return static_cast<std::size_t>(label.as_u64());
      }
      break;
    case QuestionKind::kNoul: {
      if (label.is_bool()) return label.as_bool() ? std::size_t{1} : std::size_t{0};
      if (label.is_u64() && label.as_u64() <= 1) return static_cast<std::size_t>(label.as_u64());
      if (label.is_string()) {
        std::string lower = label.as_string();
        for (char& c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower == "true") return std::size_t{1};
        if (lower == "false") return std::size_t{0};
      }
      break;
    }
  }
  return VantError::InvalidInput("question " + unicode::debug_quote(question.id) + ": bad label " +
                                 json::write(label));
}

float similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

std::vector<float> unit_vector(std::span<const float> v) { return unit(v); }

std::vector<std::size_t> loo_sample(std::size_t n) {
  std::vector<std::size_t> out;
  if (n <= kLooSample) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }
  out.resize(kLooSample);
  for (std::size_t i = 0; i < kLooSample; ++i) {
    out[i] = static_cast<std::size_t>(static_cast<unsigned __int128>(i) * n / kLooSample);
  }
  return out;
}

Knn knn(std::span<const float> query, std::span<const ExperienceCase> cases,
        std::size_t class_count, double temperature, std::uint64_t k) {
  std::vector<Neighbour> list = neighbours(unit(query), cases, std::nullopt);
  const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(k, list.size()));
  select_top(list, used);
  const double best = best_of(list, used);
  const double t = std::fmax(temperature, 1e-6);
  Knn out;
  out.neighbours = used;
  out.probabilities.assign(class_count, 0.0);
  for (std::size_t i = 0; i < used; ++i) {
    if (list[i].label < class_count) {
      out.probabilities[list[i].label] += std::exp((list[i].similarity - best) / t);
    }
  }
  double s = 0.0;
  for (double p : out.probabilities) s += p;
  s = std::fmax(s, 1e-12);
  for (double& p : out.probabilities) p /= s;
  return out;
}

std::vector<std::uint64_t> votes_excluding(std::span<const float> query,
                                           std::span<const ExperienceCase> cases,
                                           std::size_t class_count, std::uint64_t k,
                                           std::optional<std::size_t> left_out) {
  std::vector<Neighbour> list = neighbours(unit(query), cases, left_out);
  const std::size_t classes = std::max<std::size_t>(class_count, 1);
  std::vector<std::uint64_t> votes(classes, 0);
  const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(k, list.size()));
  select_top(list, used);
  for (std::size_t i = 0; i < used; ++i) {
    if (list[i].label < classes) ++votes[list[i].label];
  }
  return votes;
}

double loo_vote_accuracy(std::span<const ExperienceCase> cases, std::size_t class_count,
                         std::uint64_t k) {
  if (cases.size() < 2 || k == 0) return 0.0;
  const std::vector<std::size_t> sample = loo_sample(cases.size());
  const std::vector<char> hits = par::map(sample, [&](std::size_t s) -> char {
    const std::vector<std::uint64_t> votes =
        votes_excluding(cases[s].embedding, cases, class_count, k, s);
    return first_argmax(votes) == cases[s].label ? 1 : 0;
  });
  return static_cast<double>(count_hits(hits)) / static_cast<double>(sample.size());
}

double memory_trust(std::span<const ExperienceCase> cases, std::size_t class_count) {
  const std::size_t n = cases.size();
  if (n < 4) return 0.0;
  const std::size_t classes = std::max<std::size_t>(class_count, 1);
  std::vector<std::size_t> per_label(classes, 0);
  for (const ExperienceCase& c : cases) {
    if (c.label < classes) ++per_label[c.label];
  }
  const double base = static_cast<double>(*std::max_element(per_label.begin(), per_label.end())) /
                      static_cast<double>(n);
  if (base >= 1.0) return 0.0;

  const std::vector<std::size_t> sample = loo_sample(n);
  const std::size_t k = std::min(kTrustK, n - 1);
  const std::vector<char> hits = par::map(sample, [&](std::size_t s) -> char {
    std::vector<Neighbour> list = neighbours(cases[s].embedding, cases, s);
    select_top(list, k);
    const double best = best_of(list, k);
    std::vector<double> votes(classes, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
      if (list[i].label < classes) {
        votes[list[i].label] += std::exp((list[i].similarity - best) / kTrustTemperature);
      }
    }
    // Here the higher class wins a tie.
    std::size_t predicted = 0;
    for (std::size_t c = 1; c < classes; ++c) {
      if (votes[c] >= votes[predicted]) predicted = c;
    }
    return predicted == cases[s].label ? 1 : 0;
  });
  const double accuracy =
      static_cast<double>(count_hits(hits)) / static_cast<double>(sample.size());
  return std::clamp((accuracy - base) / (1.0 - base), 0.0, 1.0);
}

KnnChoice best_knn_by_loo(std::span<const ExperienceCase> cases, std::size_t class_count) {
  const std::size_t n = cases.size();
  if (n < 2) return KnnChoice{};
  const std::size_t classes = std::max<std::size_t>(class_count, 1);
  const std::size_t top = std::min<std::size_t>(n - 1, kGridK.back());
  const std::vector<std::size_t> sample = loo_sample(n);

  using CellHits = std::array<char, kGridCells>;
  const std::vector<CellHits> per_case = par::map(sample, [&](std::size_t s) {
    std::vector<Neighbour> list = neighbours(cases[s].embedding, cases, s);
    select_top(list, top);
    list.resize(top);
    std::stable_sort(list.begin(), list.end(), nearer);
    const double best = list.empty() ? 0.0 : list.front().similarity;
    CellHits hits{};
    std::vector<double> votes(classes);
    for (std::size_t ki = 0; ki < kGridK.size(); ++ki) {
      const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(kGridK[ki], top));
      for (std::size_t ti = 0; ti < kGridTemperature.size(); ++ti) {
        std::fill(votes.begin(), votes.end(), 0.0);
        for (std::size_t i = 0; i < used; ++i) {
          if (list[i].label < classes) {
            votes[list[i].label] += std::exp((list[i].similarity - best) / kGridTemperature[ti]);
          }
        }
        hits[ki * kGridTemperature.size() + ti] = first_argmax(votes) == cases[s].label ? 1 : 0;
      }
    }
    return hits;
  });

  std::array<std::size_t, kGridCells> totals{};
  for (const CellHits& hits : per_case) {
    for (std::size_t c = 0; c < kGridCells; ++c) totals[c] += static_cast<std::size_t>(hits[c]);
  }
  const std::size_t cell =
      static_cast<std::size_t>(std::max_element(totals.begin(), totals.end()) - totals.begin());
  return KnnChoice{static_cast<double>(totals[cell]) / static_cast<double>(sample.size()),
                   kGridK[cell / kGridTemperature.size()],
                   kGridTemperature[cell % kGridTemperature.size()]};
}

}  // namespace kelavant::decide

namespace kelavant {
namespace {

// Keys and texts of the decision result, the "vant" object, the learning
// reply, the counters and the selections (external format).
constexpr std::string_view kModeKey = "mode";
constexpr std::string_view kDecisionMode = "vant";
constexpr std::string_view kAnswersKey = "answers";
constexpr std::string_view kUsageKey = "usage";
constexpr std::string_view kInputTokensKey = "input_tokens";
constexpr std::string_view kOutputTokensKey = "output_tokens";
constexpr std::string_view kConfidenceKey = "confidence";
constexpr std::string_view kChoiceKey = "choice";
constexpr std::string_view kProbabilitiesKey = "probabilities";
constexpr std::string_view kNoulKey = "noul";

constexpr std::string_view kVantKey = "vant";
constexpr std::string_view kStrategyKey = "strategy";
constexpr std::string_view kPermutedKey = "permuted";
constexpr std::string_view kRoundsKey = "rounds";
constexpr std::string_view kHandoffKey = "handoff";
constexpr std::string_view kOutOfDistributionKey = "out_of_distribution";
constexpr std::string_view kCachedKey = "cached";
constexpr std::string_view kOutOfScopeKey = "out_of_scope";
constexpr std::string_view kMaxSimilarityKey = "max_similarity";
constexpr std::string_view kExperienceKey = "experience";
constexpr std::string_view kShortlistKey = "shortlist";
constexpr std::string_view kReasonKey = "reason";
constexpr std::string_view kDirect = "direct";
constexpr std::string_view kTournament = "tournament";
constexpr std::string_view kScriptGate = "script_gate";

constexpr std::string_view kNeighborsKey = "neighbors";
constexpr std::string_view kMemoryTopKey = "memory_top";
constexpr std::string_view kMemoryTopPKey = "memory_top_p";
constexpr std::string_view kEffectiveWeightKey = "effective_weight";
constexpr std::string_view kOverrideKey = "override";
constexpr std::string_view kMemoryFirstKey = "memory_first";

constexpr std::string_view kStoredKey = "stored";
constexpr std::string_view kTrustKey = "trust";

// Experience-key modes and the separator of cache keys.
constexpr std::string_view kTextMode = "text";
constexpr std::string_view kPooledMode = "pooled";
constexpr char kKeySeparator = '\x01';
// Prefix of the embedding-cache key of a question's choice-label vectors.
constexpr std::string_view kLabelsKeyPrefix = "labels\x01";

// Neighbours of the stored leave-one-out vote accuracy.
constexpr std::uint64_t kLooK = 8;
// Share of non-Latin characters from which the script gate answers.
constexpr double kGateShare = 0.2;

constexpr const char* kNoPooledLearn =
    "this model export has no `pooled` output; re-run research/export_onnx or load an embedder";
constexpr const char* kNoPooledEmbed =
    "this model export has no `pooled` output; re-run research/export_onnx";

using VectorList = std::vector<std::vector<float>>;

// NaN ranks below every number, so that sorts stay strict weak orderings.
double rank_key(double x) { return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x; }

// Option indices sorted by `score` of each, highest first, equal scores
// keeping the order of `indices`.
std::vector<std::size_t> by_score_desc(std::vector<std::size_t> indices,
                                       const std::function<double(std::size_t)>& score) {
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
    return rank_key(score(a)) > rank_key(score(b));
  });
  return indices;
}

void sort_unique(std::vector<std::size_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::vector<std::size_t> iota_indices(std::size_t n) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

// The definition text of every entry of a parsed questions object, in order.
std::vector<std::string> definition_texts(const json::Value& questions) {
  std::vector<std::string> out;
  for (const auto& member : questions.as_object()) out.push_back(sequence::write_py(member.second));
  return out;
}

// One vector per text; an embedder that answers with another count breaks
// its contract and is reported rather than trusted.
Result<VectorList> embed_all(TextEmbedder& embedder, std::span<const std::string> texts) {
  ASSIGN_OR_RETURN(VectorList vectors, embedder.embed_texts(texts));
  if (vectors.size() != texts.size()) {
    return VantError::Model("embedder returned " + std::to_string(vectors.size()) +
                            " vectors for " + std::to_string(texts.size()) + " texts");
  }
  return vectors;
}

// Dot product over the shorter length in 64-bit arithmetic.
double similarity64(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

// The experience values of a job from its query vector.
void set_experience(decide::Job& job, std::span<const float> query,
                    const decide::QuestionContext& context, std::size_t n,
                    const DecideOptions& options) {
  const ExperienceList& cases = *context.experience;
  job.knn = decide::knn(query, cases, n, options.experience_temperature, options.experience_k);
  job.votes = decide::votes_excluding(query, cases, n, options.experience_k, std::nullopt);
  if (context.selection) {
    job.memory = decide::knn(query, cases, n, context.selection->memory_temperature,
                             context.selection->memory_k)
                     .probabilities;
  }
}

// ---- rounds ------------------------------------------------------------------

struct PlannedGroup {
  std::vector<std::size_t> options;
  // The question cut to the group's options, when it is not the whole one.
  std::optional<Question> subset;
  std::size_t first_row = 0;
  std::size_t rows = 0;
};

struct PlannedJob {
  std::size_t job = 0;
  // The pooled-mode query row of an oversized job's first round.
  std::optional<std::size_t> extra_row;
  std::size_t first_row = 0;
  std::size_t end_row = 0;
  std::vector<PlannedGroup> groups;
  // Whether any group got a reversed-order row.
  bool reversed = false;
};

// Everything the rounds read; fixed for the call.
struct RoundInputs {
  const RuvoModel& model;
  std::span<const json::Value> states;
  std::span<const Question> questions;
  std::span<const decide::QuestionContext> contexts;
  const DecideOptions& options;
  bool pooled_mode;
};

std::vector<std::size_t> reversed_order(std::size_t m) {
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = m - 1 - i;
  return order;
}

// Whether a group gets a reversed row next to its forward row.
bool reversed_in_same_round(const decide::Job& job, std::size_t m, bool one_group,
                            const DecideOptions& o) {
  const bool deferred = o.permute_below_confidence > 0.0;
  if (o.permute) return m >= 2 && (one_group || o.permute_groups) && !deferred;
  return job.oversized && o.permute_shortlisted_final && m >= 2 && one_group && !deferred;
}

PlannedJob plan_job(const RoundInputs& in, std::size_t index, const decide::Job& job,
                    std::vector<Encoded>& rows) {
  const RuvoModel& model = in.model;
  const Question& question = in.questions[job.question];
  const json::Value& state = in.states[job.state];
  const bool keep_tail = state.is_array();
  const auto build = [&](const Question& q, std::optional<std::span<const std::size_t>> order) {
    rows.push_back(sequence::build_sequence(model.tok(), state, q, model.max_len(),
                                            model.head_max_len(), order, keep_tail));
  };

  PlannedJob plan;
  plan.job = index;
  plan.first_row = rows.size();
  if (in.pooled_mode && job.rounds == 0 && job.oversized && in.contexts[job.question].experience) {
    plan.extra_row = rows.size();
    build(question, std::nullopt);
  }
  std::vector<std::vector<std::size_t>> groups =
      decide::tournament_groups(job.candidates, job.oversized, in.options.max_options_per_pass);
  const bool one_group = groups.size() == 1;
  const std::size_t n = question.option_count();
  for (std::vector<std::size_t>& options : groups) {
    PlannedGroup group;
    const std::size_t m = options.size();
    if (question.kind == QuestionKind::kChoice && m != n) {
      group.subset = question.with_choice_subset(options);
    }
    group.options = std::move(options);
    const Question& group_question = group.subset ? *group.subset : question;
    const std::vector<std::size_t> reversed = reversed_order(m);
    group.first_row = rows.size();
    if (job.pending) {
      build(group_question, reversed);
      plan.reversed = true;
    } else {
      build(group_question, std::nullopt);
      if (reversed_in_same_round(job, m, one_group, in.options)) {
        build(group_question, reversed);
        plan.reversed = true;
      }
    }
    group.rows = rows.size() - group.first_row;
    plan.groups.push_back(std::move(group));
  }
  plan.end_row = rows.size();
  return plan;
}

// The average over a group's rows of each row's softmax, mapped back to the
// group's option positions.
std::vector<double> group_probabilities(const RoundInputs& in, QuestionKind kind,
                                        const PlannedGroup& group, std::span<const Encoded> rows,
                                        std::span<const Row> outputs) {
  const std::size_t m = group.options.size();
  std::vector<double> probs(m, 0.0);
  const double temperature = in.model.temperature(kind, m);
  const auto r = static_cast<double>(group.rows);
  for (std::size_t i = group.first_row; i < group.first_row + group.rows; ++i) {
    const std::vector<double> p = system1::softmax_t(outputs[i].logits, temperature);
    const Encoded& row = rows[i];
    for (std::size_t j = 0; j < p.size() && j < row.order.size(); ++j) {
      if (row.order[j] < m) probs[row.order[j]] += p[j] / r;
    }
  }
  return probs;
}

// Confidence of a single group's probabilities for the deferred reversed
// pass.
double deferral_confidence(QuestionKind kind, std::span<const double> p) {
  if (kind == QuestionKind::kNoul && p.size() >= 2) return std::fmax(p[0], p[1]);
  return system1::confidence_from_probs(p);
}

// Runs rounds until every job is closed. Adds rows scored and forward rounds
// to `added` and each job's row lengths to its state's token count.
Status run_rounds(const RoundInputs& in, std::vector<decide::Job>& jobs,
                  std::vector<std::uint64_t>& tokens, Stats& added) {
  const DecideOptions& o = in.options;
  while (true) {
    std::vector<Encoded> rows;
    std::vector<PlannedJob> plans;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (!jobs[j].final_probs) plans.push_back(plan_job(in, j, jobs[j], rows));
    }
    if (rows.empty()) return OkStatus();

    for (const PlannedJob& plan : plans) {
      const Question& question = in.questions[jobs[plan.job].question];
      for (const PlannedGroup& group : plan.groups) {
        const std::size_t markers = rows[group.first_row].positions.size();
        if (markers != group.options.size()) {
          return VantError::InvalidInput(
              "question " + unicode::debug_quote(question.id) + ": only " +
              std::to_string(markers) + " of " + std::to_string(group.options.size()) +
              " option markers fit in max_len=" + std::to_string(in.model.max_len()) +
              " (set max_options_per_pass to shortlist)");
        }
      }
    }

    ASSIGN_OR_RETURN(std::vector<Row> outputs, in.model.run(std::span<const Encoded>(rows)));
    KV_CHECK(outputs.size() == rows.size());
    added.rows_scored += rows.size();

    for (const PlannedJob& plan : plans) {
      decide::Job& job = jobs[plan.job];
      const Question& question = in.questions[job.question];
      const decide::QuestionContext& context = in.contexts[job.question];
      const std::size_t n = question.option_count();
      for (std::size_t r = plan.first_row; r < plan.end_row; ++r) {
        tokens[job.state] += rows[r].ids.size();
      }
      if (in.pooled_mode && job.rounds == 0 && context.experience) {
        const std::size_t query_row = plan.extra_row ? *plan.extra_row : plan.groups[0].first_row;
        if (outputs[query_row].pooled) {
          set_experience(job, *outputs[query_row].pooled, context, n, o);
        }
      }
      ++job.rounds;
      if (plan.reversed) job.permuted = true;
      std::vector<std::vector<double>> probs;
      for (const PlannedGroup& group : plan.groups) {
        probs.push_back(group_probabilities(in, question.kind, group, rows, outputs));
      }
      job.act_probability = outputs[plan.end_row - 1].act_probability;

      if (plan.groups.size() == 1) {
        std::vector<double>& p = probs[0];
        const std::size_t m = plan.groups[0].options.size();
        if (job.pending) {
          const std::vector<double>& forward = *job.pending;
          p.resize(std::min(p.size(), forward.size()));
          for (std::size_t i = 0; i < p.size(); ++i) p[i] = (forward[i] + p[i]) * 0.5;
          job.pending.reset();
        } else if (o.permute && o.permute_below_confidence > 0.0 && m >= 2 &&
                   o.permute_below_confidence > deferral_confidence(question.kind, p)) {
          job.pending = std::move(p);
          continue;
        }
        decide::close_job(job, p, plan.groups[0].options, n, context, o);
      } else {
        std::vector<std::vector<std::size_t>> groups;
        for (const PlannedGroup& group : plan.groups) groups.push_back(group.options);
        job.candidates = decide::narrow(job, groups, probs, o, context.weight);
      }
    }
    ++added.forward_rounds;
  }
}

// The finished record of a model-decided job.
json::Value job_answer(const decide::Job& job, const Question& question,
                       const decide::QuestionContext& context, const DecideOptions& o) {
  const std::vector<double>& final_probs = *job.final_probs;
  json::Value record =
      runtime::answer_json_with(question, final_probs, job.act_probability, o.round_probabilities);
  json::Object& out = record.as_object();
  if (job.oversized) {
    std::vector<double> finalists;
    for (std::size_t c : job.candidates) finalists.push_back(final_probs[c]);
    double confidence = system1::confidence_from_probs(finalists);
    if (o.round_probabilities) confidence = system1::round4(confidence);
    out.set(std::string(kConfidenceKey), confidence);
  }
  const json::Value* confidence_value = out.find(kConfidenceKey);
  const double confidence =
      confidence_value && confidence_value->is_number() ? confidence_value->number() : 0.0;

  bool handoff = o.min_confidence > 0.0 && o.min_confidence > confidence;
  std::optional<bool> out_of_scope;
  if (question.kind == QuestionKind::kChoice && (o.oos_min_similarity || o.oos_below_probability)) {
    double top = 0.0;
    for (double p : final_probs) top = p > top ? p : top;
    out_of_scope = (o.oos_min_similarity && job.max_similarity &&
                    *o.oos_min_similarity > *job.max_similarity) ||
                   (o.oos_below_probability && top < *o.oos_below_probability);
    if (*out_of_scope) handoff = true;
  }

  json::Object vant;
  vant.push_back(std::string(kStrategyKey), job.oversized ? kTournament : kDirect);
  vant.push_back(std::string(kPermutedKey), job.permuted);
  vant.push_back(std::string(kRoundsKey), job.rounds);
  vant.push_back(std::string(kHandoffKey), handoff);
  vant.push_back(std::string(kOutOfDistributionKey), false);
  vant.push_back(std::string(kCachedKey), false);
  if (out_of_scope) {
    vant.push_back(std::string(kOutOfScopeKey), *out_of_scope);
    vant.push_back(std::string(kMaxSimilarityKey),
                   job.max_similarity ? json::Value(*job.max_similarity) : json::Value());
  }
  if (job.knn) {
    const std::vector<double>& p = job.knn->probabilities;
    std::size_t top = 0;
    for (std::size_t i = 1; i < p.size(); ++i) {
      if (p[i] >= p[top]) top = i;
    }
    json::Object experience;
    experience.push_back(std::string(kNeighborsKey),
                         static_cast<std::uint64_t>(job.knn->neighbours));
    experience.push_back(std::string(kMemoryTopKey), static_cast<std::uint64_t>(top));
    experience.push_back(std::string(kMemoryTopPKey), p.empty() ? 0.0 : system1::round4(p[top]));
    experience.push_back(std::string(kEffectiveWeightKey), system1::round4(context.weight));
    experience.push_back(std::string(kOverrideKey), job.overridden);
    experience.push_back(std::string(kMemoryFirstKey), job.memory_first);
    vant.push_back(std::string(kExperienceKey), std::move(experience));
  }
  if (job.oversized) {
    const std::vector<std::string> labels = question.choice_labels();
    json::Array shortlist;
    for (std::size_t c : job.candidates) shortlist.emplace_back(labels[c]);
    vant.push_back(std::string(kShortlistKey), std::move(shortlist));
  }
  out.push_back(std::string(kVantKey), std::move(vant));
  return record;
}

// Whether a choice question has more options than one pass takes, so that
// it is answered by a tournament of passes.
bool is_oversized(const Question& question, const DecideOptions& options) {
  return options.max_options_per_pass != 0 && question.kind == QuestionKind::kChoice &&
         question.option_count() > options.max_options_per_pass;
}

}  // namespace

// ---- records -------------------------------------------------------------------

json::Value Stats::to_json() const {
  json::Object out;
  out.push_back("decisions", decisions);
  out.push_back("cache_hits", cache_hits);
  out.push_back("rows_scored", rows_scored);
  out.push_back("forward_rounds", forward_rounds);
  out.push_back("script_gated", script_gated);
  return json::Value(std::move(out));
}

Stats& Stats::operator+=(const Stats& other) {
  decisions += other.decisions;
  cache_hits += other.cache_hits;
  rows_scored += other.rows_scored;
  forward_rounds += other.forward_rounds;
  script_gated += other.script_gated;
  return *this;
}

json::Value Selection::to_json() const {
  json::Object out;
  out.push_back("ruvo_accuracy", ruvo_accuracy);
  out.push_back("ruvo_cases", ruvo_cases);
  out.push_back("memory_loo_accuracy", memory_loo_accuracy);
  out.push_back("memory_k", memory_k);
  out.push_back("memory_temperature", memory_temperature);
  return json::Value(std::move(out));
}

// ---- pure pieces of the pipeline ---------------------------------------------

namespace decide {

std::string state_text(const json::Value& state) {
  return state.is_string() ? state.as_string() : sequence::write_py(state);
}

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
    out += "|mem=" + std::to_string(context.experience_serial) + "," + bits(context.weight) + "," +
           bits(context.loo_accuracy);
    if (const std::optional<Selection>& sel = context.selection) {
      out += "," + bits(sel->ruvo_accuracy) + "," + std::to_string(sel->ruvo_cases) + "," +
             bits(sel->memory_loo_accuracy) + "," + std::to_string(sel->memory_k) + "," +
             bits(sel->memory_temperature);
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

bool script_gated(std::string_view state_text, std::span<const Question> questions) {
  std::string text(state_text);
  text += ' ';
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (i > 0) text += ' ';
    text += questions[i].instructions;
  }
  return script::profile(text).non_latin >= kGateShare;
}

json::Value gated_answer(const Question& question, std::string_view state_text, bool round) {
  const std::size_t n = question.option_count();
  const std::vector<double> uniform(n, 1.0 / static_cast<double>(n));
  json::Value record = runtime::answer_json_with(question, uniform, 0.0, round);
  json::Object& out = record.as_object();
  out.set(std::string(kind_name(question.kind)), json::Value());
  out.set(std::string(kConfidenceKey), 0.0);
  json::Object vant;
  vant.push_back(std::string(kHandoffKey), true);
  vant.push_back(std::string(kOutOfDistributionKey), true);
  vant.push_back(std::string(kStrategyKey), kScriptGate);
  vant.push_back(std::string(kReasonKey),
                 std::string(script::profile(state_text).script) +
                     " script: this checkpoint reads English/Latin text only");
  out.push_back(std::string(kVantKey), std::move(vant));
  return record;
}

std::vector<std::vector<std::size_t>> tournament_groups(std::span<const std::size_t> candidates,
                                                        bool oversized, std::uint64_t max_options) {
  const std::size_t l = candidates.size();
  if (!oversized || max_options == 0 || l <= max_options) {
    return {std::vector<std::size_t>(candidates.begin(), candidates.end())};
  }
  const std::size_t g = static_cast<std::size_t>((l + max_options - 1) / max_options);
  const std::size_t c = (l + g - 1) / g;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t start = 0; start < l; start += c) {
    const std::size_t end = std::min(l, start + c);
    groups.emplace_back(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                        candidates.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return groups;
}

std::vector<std::size_t> narrow(const Job& job, std::span<const std::vector<std::size_t>> groups,
                                std::span<const std::vector<double>> group_probs,
                                const DecideOptions& options, double weight) {
  KV_CHECK(groups.size() == group_probs.size());
  const std::size_t finalists = std::max<std::uint64_t>(options.finalists_per_group, 1);
  std::vector<std::size_t> next;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<double>& p = group_probs[g];
    KV_CHECK(p.size() == groups[g].size());
    const std::vector<std::size_t> ranked =
        by_score_desc(iota_indices(p.size()), [&](std::size_t i) { return p[i]; });
    for (std::size_t i = 0; i < std::min(finalists, ranked.size()); ++i) {
      next.push_back(groups[g][ranked[i]]);
    }
  }
  next.insert(next.end(), job.union_options.begin(), job.union_options.end());
  if (job.knn && weight > 0.0) {
    const std::vector<double>& p = job.knn->probabilities;
    const std::vector<std::size_t> ranked =
        by_score_desc(iota_indices(p.size()), [&](std::size_t i) { return p[i]; });
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(options.experience_candidates, ranked.size()));
    for (std::size_t i = 0; i < take; ++i) {
      if (p[ranked[i]] > 0.0) next.push_back(ranked[i]);
    }
  }
  sort_unique(next);

  // A round that does not shrink the candidates (every group at most
  // finalists_per_group options, or a kept-apart shortlist larger than a
  // group) would repeat forever; keep the best max_options_per_pass instead,
  // so that the next round is the final single group.
  const std::uint64_t max_options = std::max<std::uint64_t>(options.max_options_per_pass, 1);
  if (next.size() >= job.candidates.size() && next.size() > max_options) {
    std::unordered_map<std::size_t, double> score;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t i = 0; i < groups[g].size(); ++i) score[groups[g][i]] = group_probs[g][i];
    }
    std::vector<std::size_t> ranked = by_score_desc(next, [&](std::size_t c) {
      auto it = score.find(c);
      return it == score.end() ? -std::numeric_limits<double>::infinity() : it->second;
    });
    ranked.resize(static_cast<std::size_t>(max_options));
    std::sort(ranked.begin(), ranked.end());
    next = std::move(ranked);
  }
  return next;
}

void close_job(Job& job, std::span<const double> p, std::span<const std::size_t> g,
               std::size_t option_count, const QuestionContext& context,
               const DecideOptions& options) {
  std::vector<double> full(option_count, 0.0);
  const std::size_t m = std::min(p.size(), g.size());
  for (std::size_t i = 0; i < m; ++i) full[g[i]] = p[i];

  std::vector<double> values;
  for (std::size_t i = 0; i < g.size(); ++i) values.push_back(full[g[i]]);
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return rank_key(a) > rank_key(b); });
  const double top1 = values.empty() ? 0.0 : values[0];
  const double top2 = values.size() < 2 ? 0.0 : values[1];
  const double margin = top1 - top2;

  if (!g.empty() && options.experience_below_margin > margin && job.knn) {
    const std::vector<double>& knn = job.knn->probabilities;
    const double w = context.weight;
    double s = 0.0;
    for (std::size_t c : g) {
      full[c] = std::exp(std::log(knn[c] + 0.001) * w + std::log(std::max(full[c], 1e-12)));
      s += full[c];
    }
    s = std::max(s, 1e-300);
    for (std::size_t c : g) full[c] /= s;
  }

  std::vector<std::size_t> candidates(g.begin(), g.end());
  const auto join = [&](std::size_t c) {
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) {
      candidates.push_back(c);
    }
  };
  if (job.memory) {
    full = *job.memory;
    for (std::size_t c = 0; c < full.size(); ++c) {
      if (full[c] > 0.0) join(c);
    }
    std::sort(candidates.begin(), candidates.end());
    job.memory_first = true;
  } else if (options.experience_override_agree != 0 &&
             context.loo_accuracy >= options.experience_override_min_trust && job.votes &&
             !job.votes->empty() &&
             *std::max_element(job.votes->begin(), job.votes->end()) >=
                 options.experience_override_agree) {
    const std::vector<std::uint64_t>& votes = *job.votes;
    std::uint64_t sum = 0;
    for (std::uint64_t v : votes) sum += v;
    const double s = sum == 0 ? 1.0 : static_cast<double>(sum);
    for (std::size_t i = 0; i < std::min(full.size(), votes.size()); ++i) {
      full[i] = static_cast<double>(votes[i]) / s;
    }
    for (std::size_t c = 0; c < votes.size(); ++c) {
      if (votes[c] > 0) join(c);
    }
    std::sort(candidates.begin(), candidates.end());
    job.overridden = true;
  }
  job.candidates = std::move(candidates);
  job.final_probs = std::move(full);
}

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
      const json::Value* choice = answer.find(kChoiceKey);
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
      const json::Value* noul = answer.find(kNoulKey);
      if (noul == nullptr || !noul->is_number()) return std::nullopt;
      return noul->number() >= 0.5 ? std::size_t{1} : std::size_t{0};
    }
  }
  return std::nullopt;
}

}  // namespace decide

// ---- System1 ---------------------------------------------------------------------

namespace {

// Stores every entry of `entries` in `map`: the nodes of keys new to `map` are
// moved across, the other values assigned. Allocates nothing when `map` has
// room for all of them (reserve_for), so a store made of several maps can
// take all its room first and then change them all without failing.
template <class Map>
void store_all(Map& map, Map& entries) {
  map.merge(entries);
  for (auto& [key, value] : entries) map.find(key)->second = std::move(value);
}

template <class Map>
void reserve_for(Map& map, const Map& entries) {
  map.reserve(map.size() + entries.size());
}

}  // namespace

std::shared_ptr<System1> System1::create(std::shared_ptr<RuvoModel> model) {
  return std::make_shared<System1>(std::move(model));
}

System1::System1(std::shared_ptr<RuvoModel> model)
    : model_(std::move(model)), answer_cache_(kAnswerCacheCapacity) {
  KV_CHECK(model_ != nullptr);
}

void System1::forget() {
  {
    std::unique_lock lock(experience_mu_);
    experience_.clear();
  }
  {
    std::unique_lock lock(trust_mu_);
    trust_.clear();
  }
  {
    std::unique_lock lock(loo_mu_);
    loo_accuracy_.clear();
  }
  {
    std::unique_lock lock(selections_mu_);
    selections_.clear();
  }
}

Stats System1::counters() const {
  std::lock_guard lock(counters_mu_);
  return counters_;
}

std::uint64_t System1::experience_size() const {
  std::shared_lock lock(experience_mu_);
  std::uint64_t n = 0;
  for (const auto& entry : experience_) n += entry.second.cases->size();
  return n;
}

void System1::set_embedder(std::shared_ptr<TextEmbedder> embedder) {
  std::shared_ptr<TextEmbedder> previous;
  {
    std::unique_lock lock(embedder_mu_);
    previous = std::exchange(text_embedder_, std::move(embedder));
  }
  // `previous` is released here, after the lock.
}

std::shared_ptr<TextEmbedder> System1::embedder() const {
  std::shared_lock lock(embedder_mu_);
  return text_embedder_;
}

std::shared_ptr<const ExperienceList> System1::experience_of(const std::string& key) const {
  std::shared_lock lock(experience_mu_);
  auto it = experience_.find(key);
  return it == experience_.end() ? nullptr : it->second.cases;
}

std::optional<double> System1::trust_of(const std::string& key) const {
  std::shared_lock lock(trust_mu_);
  auto it = trust_.find(key);
  return it == trust_.end() ? std::nullopt : std::optional<double>(it->second);
}

std::optional<double> System1::loo_accuracy_of(const std::string& key) const {
  std::shared_lock lock(loo_mu_);
  auto it = loo_accuracy_.find(key);
  return it == loo_accuracy_.end() ? std::nullopt : std::optional<double>(it->second);
}

std::optional<Selection> System1::selection_of(const std::string& key) const {
  std::shared_lock lock(selections_mu_);
  auto it = selections_.find(key);
  return it == selections_.end() ? std::nullopt : std::optional<Selection>(it->second);
}

void System1::set_selection(const std::string& key, const Selection& selection) {
  std::unique_lock lock(selections_mu_);
  selections_[key] = selection;
}

std::vector<decide::QuestionContext> System1::question_contexts(
    std::span<const std::string> definitions, const DecideOptions& options,
    std::string_view mode) const {
  std::vector<decide::QuestionContext> out(definitions.size());
  const auto keys = [&] {
    std::vector<std::string> k;
    for (const std::string& d : definitions) k.push_back(decide::experience_key(mode, d));
    return k;
  };
  if (options.experience_k != 0) {
    const std::vector<std::string> k = keys();
    std::shared_lock lock(experience_mu_);
    for (std::size_t i = 0; i < k.size(); ++i) {
      auto it = experience_.find(k[i]);
      if (it != experience_.end() && !it->second.cases->empty()) {
        out[i].experience = it->second.cases;
        out[i].experience_serial = it->second.serial;
      }
    }
  }
  if (options.experience_auto_trust) {
    const std::vector<std::string> k = keys();
    std::shared_lock lock(trust_mu_);
    for (std::size_t i = 0; i < k.size(); ++i) {
      auto it = trust_.find(k[i]);
      out[i].weight = options.experience_weight * (it == trust_.end() ? 0.0 : it->second);
    }
  } else {
    for (decide::QuestionContext& c : out) c.weight = options.experience_weight;
  }
  {
    const std::vector<std::string> k = keys();
    const double margin = options.experience_memory_first_margin;
    std::shared_lock lock(selections_mu_);
    for (std::size_t i = 0; i < k.size(); ++i) {
      auto it = selections_.find(k[i]);
      if (it != selections_.end() && margin >= 0.0 &&
          it->second.memory_loo_accuracy - it->second.ruvo_accuracy >= margin) {
        out[i].selection = it->second;
      }
    }
  }
  {
    const std::vector<std::string> k = keys();
    std::shared_lock lock(loo_mu_);
    for (std::size_t i = 0; i < k.size(); ++i) {
      auto it = loo_accuracy_.find(k[i]);
      out[i].loo_accuracy = it == loo_accuracy_.end() ? 0.0 : it->second;
    }
  }
  return out;
}

template <class TextsFn>
Result<std::shared_ptr<const System1::VectorList>> System1::cached_vectors(TextEmbedder& embedder,
                                                                           const std::string& key,
                                                                           TextsFn texts) {
  const std::string full_key = embedder.identity() + kKeySeparator + key;
  {
    std::shared_lock lock(embedding_cache_mu_);
    auto it = embedding_cache_.find(full_key);
    if (it != embedding_cache_.end()) return it->second;
  }
  const std::vector<std::string> to_embed = texts();
  ASSIGN_OR_RETURN(VectorList vectors, embed_all(embedder, to_embed));
  auto shared = std::make_shared<const VectorList>(std::move(vectors));
  {
    std::unique_lock lock(embedding_cache_mu_);
    embedding_cache_[full_key] = shared;
  }
  return std::shared_ptr<const VectorList>(std::move(shared));
}

Status System1::embedding_phase(TextEmbedder& embedder, std::span<const json::Value> states,
                                std::span<const Question> questions,
                                std::span<const std::string> definitions,
                                std::span<const decide::QuestionContext> contexts,
                                const DecideOptions& options, std::vector<decide::Job>& jobs) {
  const auto needs_vector = [&](const decide::Job& job) {
    const Question& q = questions[job.question];
    return contexts[job.question].experience != nullptr ||
           (job.oversized && options.embed_shortlist > 0) ||
           (options.oos_min_similarity && q.kind == QuestionKind::kChoice);
  };
  std::vector<std::size_t> state_indices;
  for (const decide::Job& job : jobs) {
    if (needs_vector(job)) state_indices.push_back(job.state);
  }
  if (state_indices.empty()) return OkStatus();
  sort_unique(state_indices);
  std::vector<std::string> texts;
  std::vector<std::size_t> slot(states.size(), 0);
  for (std::size_t s : state_indices) {
    slot[s] = texts.size();
    texts.push_back(sequence::plain_text(states[s]));
  }
  ASSIGN_OR_RETURN(VectorList vectors, embed_all(embedder, texts));

  for (decide::Job& job : jobs) {
    if (!needs_vector(job)) continue;
    const std::vector<float>& v = vectors[slot[job.state]];
    const Question& question = questions[job.question];
    const decide::QuestionContext& context = contexts[job.question];
    const std::string& definition = definitions[job.question];
    if (context.experience) {
      set_experience(job, v, context, question.option_count(), options);
    }
    if (options.oos_min_similarity && question.kind == QuestionKind::kChoice) {
      ASSIGN_OR_RETURN(std::shared_ptr<const VectorList> labels,
                       cached_vectors(embedder, std::string(kLabelsKeyPrefix) + definition,
                                      [&] { return question.choice_labels(); }));
      std::optional<double> best;
      for (const std::vector<float>& label : *labels) {
        const double s = similarity64(label, v);
        if (!best || rank_key(s) > rank_key(*best)) best = s;
      }
      job.max_similarity = best;
    }
    if (job.oversized && options.embed_shortlist > 0) {
      ASSIGN_OR_RETURN(
          std::shared_ptr<const VectorList> option_vectors,
          cached_vectors(embedder, definition, [&] { return sequence::render_options(question); }));
      std::vector<std::size_t> kept =
          decide::shortlist(*option_vectors, v, options.embed_shortlist);
      if (options.embed_shortlist_union) {
        job.union_options = std::move(kept);
      } else {
        job.candidates = std::move(kept);
      }
    }
  }
  return OkStatus();
}

Result<json::Value> System1::decide(const json::Value& state, const json::Value& questions,
                                    const DecideOptions& options) {
  ASSIGN_OR_RETURN(json::Value results,
                   decide_batch(std::span<const json::Value>(&state, 1), questions, options));
  KV_CHECK(results.as_array().size() == 1);
  return std::move(results.as_array()[0]);
}

Result<json::Value> System1::decide_batch(std::span<const json::Value> states,
                                          const json::Value& questions,
                                          const DecideOptions& options) {
  ASSIGN_OR_RETURN(const std::vector<Question> parsed, sequence::parse_questions(questions));
  const std::vector<std::string> definitions = definition_texts(questions);
  KV_CHECK(definitions.size() == parsed.size());
  // One embedder for the whole call: the keys of the stored maps, the cache
  // keys and every vector of the call come from the same one.
  const std::shared_ptr<TextEmbedder> embedder = this->embedder();
  const std::vector<decide::QuestionContext> contexts =
      question_contexts(definitions, options, decide::experience_mode(embedder.get()));
  std::uint64_t cases = 0;
  for (const decide::QuestionContext& c : contexts) {
    if (c.experience) cases += c.experience->size();
  }
  const std::string fingerprint = decide::options_fingerprint(options, cases);
  std::vector<std::string> fingerprints;
  if (options.cache) {
    fingerprints.reserve(parsed.size());
    for (std::size_t q = 0; q < parsed.size(); ++q) {
      fingerprints.push_back(
          fingerprint + decide::cache_context(parsed[q], contexts[q], options, embedder.get()));
    }
  }
  const RuvoModel& model = *model_;

  Stats added;
  std::vector<std::vector<std::optional<json::Value>>> answers(
      states.size(), std::vector<std::optional<json::Value>>(parsed.size()));
  std::vector<std::uint64_t> tokens(states.size(), 0);
  std::vector<std::string> state_texts;
  state_texts.reserve(states.size());
  std::vector<decide::Job> jobs;
  for (std::size_t s = 0; s < states.size(); ++s) {
    state_texts.push_back(decide::state_text(states[s]));
    const std::string& text = state_texts.back();
    if (options.script_gate && model.english_only() && decide::script_gated(text, parsed)) {
      for (std::size_t q = 0; q < parsed.size(); ++q) {
        ++added.decisions;
        ++added.script_gated;
        answers[s][q] = decide::gated_answer(parsed[q], text, options.round_probabilities);
      }
      continue;
    }
    for (std::size_t q = 0; q < parsed.size(); ++q) {
      ++added.decisions;
      std::string key;
      if (options.cache) {
        key = decide::cache_key(text, definitions[q], fingerprints[q]);
        std::optional<json::Value> hit;
        {
          std::lock_guard lock(cache_mu_);
          hit = answer_cache_.get(key);
        }
        if (hit) {
          if (json::Value* vant = hit->as_object().find(kVantKey); vant && vant->is_object()) {
            vant->as_object().set(std::string(kCachedKey), true);
          }
          answers[s][q] = std::move(*hit);
          ++added.cache_hits;
          continue;
        }
      }
      decide::Job job;
      job.state = s;
      job.question = q;
      job.cache_key = std::move(key);
      const std::size_t n = parsed[q].option_count();
      job.candidates = iota_indices(n);
      job.oversized = is_oversized(parsed[q], options);
      jobs.push_back(std::move(job));
    }
  }

  if (options.oos_min_similarity && !embedder) {
    return VantError::InvalidInput("oos_min_similarity requires load_embedder");
  }
  if (embedder) {
    RETURN_IF_ERROR(
        embedding_phase(*embedder, states, parsed, definitions, contexts, options, jobs));
  }

  const RoundInputs inputs{model, states, parsed, contexts, options, embedder == nullptr};
  RETURN_IF_ERROR(run_rounds(inputs, jobs, tokens, added));

  for (const decide::Job& job : jobs) {
    json::Value record = job_answer(job, parsed[job.question], contexts[job.question], options);
    if (options.cache) {
      std::lock_guard lock(cache_mu_);
      answer_cache_.insert(job.cache_key, record);
    }
    answers[job.state][job.question] = std::move(record);
  }

  {
    std::lock_guard lock(counters_mu_);
    counters_ += added;
  }

  json::Array results;
  results.reserve(states.size());
  for (std::size_t s = 0; s < states.size(); ++s) {
    json::Object state_answers;
    for (std::size_t q = 0; q < parsed.size(); ++q) {
      KV_CHECK(answers[s][q].has_value());
      state_answers.set(parsed[q].id, std::move(*answers[s][q]));
    }
    json::Object usage;
    usage.push_back(std::string(kInputTokensKey), tokens[s]);
    usage.push_back(std::string(kOutputTokensKey), std::uint64_t{0});
    json::Object result;
    result.push_back(std::string(kModeKey), kDecisionMode);
    result.push_back(std::string(kAnswersKey), std::move(state_answers));
    result.push_back(std::string(kUsageKey), std::move(usage));
    results.emplace_back(std::move(result));
  }
  return json::Value(std::move(results));
}

Result<json::Value> System1::learn(std::span<const json::Value> states,
                                   const json::Value& questions,
                                   std::span<const json::Value> labels) {
  if (states.size() != labels.size()) {
    return VantError::InvalidInput("states and labels differ in length");
  }
  ASSIGN_OR_RETURN(const std::vector<Question> parsed, sequence::parse_questions(questions));
  const std::vector<std::string> definitions = definition_texts(questions);
  KV_CHECK(definitions.size() == parsed.size());

  struct Pair {
    std::size_t state;
    std::size_t question;
    std::size_t label;
  };
  std::vector<Pair> pairs;
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (!labels[s].is_object()) continue;
    for (std::size_t q = 0; q < parsed.size(); ++q) {
      const json::Value* label = labels[s].find(parsed[q].id);
      if (label == nullptr) continue;
      ASSIGN_OR_RETURN(const std::size_t c, decide::label_index(parsed[q], *label));
      pairs.push_back({s, q, c});
    }
  }

  // The vectors' source fixes the mode of the keys they are stored under,
  // even if another embedder is attached meanwhile.
  const std::shared_ptr<TextEmbedder> embedder = this->embedder();
  VectorList vectors;
  if (!pairs.empty() && embedder) {
    std::vector<std::string> texts;
    for (const Pair& p : pairs) texts.push_back(sequence::plain_text(states[p.state]));
    ASSIGN_OR_RETURN(vectors, embed_all(*embedder, texts));
  } else if (!pairs.empty()) {
    const RuvoModel& model = *model_;
    std::vector<Encoded> rows;
    for (const Pair& p : pairs) {
      const json::Value& state = states[p.state];
      rows.push_back(sequence::build_sequence(model.tok(), state, parsed[p.question],
                                              model.max_len(), model.head_max_len(), std::nullopt,
                                              state.is_array()));
    }
    ASSIGN_OR_RETURN(std::vector<Row> outputs, model.run(std::span<const Encoded>(rows)));
    KV_CHECK(outputs.size() == rows.size());
    for (Row& row : outputs) {
      if (!row.pooled) return VantError::Model(kNoPooledLearn);
      vectors.push_back(std::move(*row.pooled));
    }
  }

  std::vector<ExperienceList> fresh(parsed.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    fresh[pairs[i].question].push_back({decide::unit_vector(vectors[i]), pairs[i].label});
  }

  // Everything the call stores, and its reply, is made first, with the
  // experience write lock held from reading the lists to storing them; then
  // the room for it in every map is taken, and only then are the maps
  // changed, by steps that cannot fail. A call that runs out of memory
  // therefore stores nothing.
  json::Object stored;
  json::Object trust_reply;
  const std::string mode = decide::experience_mode(embedder.get());
  std::unique_lock experience_lock(experience_mu_);
  std::unordered_map<std::string, StoredExperience> lists;
  std::unordered_map<std::string, double> trusts;
  std::unordered_map<std::string, double> loos;
  std::uint64_t serial = next_serial_;
  for (std::size_t q = 0; q < parsed.size(); ++q) {
    if (fresh[q].empty()) continue;
    const std::string key = decide::experience_key(mode, definitions[q]);
    // A question of the same definition as an earlier one of this call
    // appends to the list as that one left it.
    auto list = std::make_shared<ExperienceList>();
    if (auto it = lists.find(key); it != lists.end()) {
      *list = *it->second.cases;
    } else if (auto stored_it = experience_.find(key); stored_it != experience_.end()) {
      *list = *stored_it->second.cases;
    }
    list->insert(list->end(), fresh[q].begin(), fresh[q].end());
    const std::size_t classes = parsed[q].option_count();
    const double trust = decide::memory_trust(*list, classes);
    const double loo = decide::loo_vote_accuracy(*list, classes, kLooK);
    stored.set(parsed[q].id, static_cast<std::uint64_t>(list->size()));
    trust_reply.set(parsed[q].id, system1::round4(trust));
    lists.insert_or_assign(key, StoredExperience{std::move(list), ++serial});
    trusts.insert_or_assign(key, trust);
    loos.insert_or_assign(key, loo);
  }
  json::Object reply;
  reply.push_back(std::string(kStoredKey), std::move(stored));
  reply.push_back(std::string(kTrustKey), std::move(trust_reply));
  json::Value out(std::move(reply));

  reserve_for(experience_, lists);
  {
    std::unique_lock loo_lock(loo_mu_);
    reserve_for(loo_accuracy_, loos);
  }
  {
    std::unique_lock trust_lock(trust_mu_);
    reserve_for(trust_, trusts);
  }
  {
    std::unique_lock loo_lock(loo_mu_);
    store_all(loo_accuracy_, loos);
  }
  {
    std::unique_lock trust_lock(trust_mu_);
    store_all(trust_, trusts);
  }
  store_all(experience_, lists);
  next_serial_ = serial;
  return out;
}

Result<json::Value> System1::calibrate(std::span<const json::Value> states,
                                       const json::Value& questions,
                                       std::span<const json::Value> labels, std::uint64_t limit) {
  ASSIGN_OR_RETURN(const std::vector<Question> parsed, sequence::parse_questions(questions));
  const std::vector<std::string> definitions = definition_texts(questions);
  KV_CHECK(definitions.size() == parsed.size());
  const std::vector<std::size_t> picks =
      decide::calibration_picks(std::min(states.size(), labels.size()), limit);
  std::vector<json::Value> picked;
  picked.reserve(picks.size());
  for (std::size_t p : picks) picked.push_back(states[p]);
  DecideOptions options;
  options.experience_k = 0;
  options.cache = false;
  ASSIGN_OR_RETURN(const json::Value results, decide_batch(picked, questions, options));
  const json::Array& decided = results.as_array();
  KV_CHECK(decided.size() == picks.size());

  const std::string mode = decide::experience_mode(embedder().get());
  json::Object reply;
  // The selections made, stored together at the end (see learn); a label
  // error stores those of the questions before it.
  std::unordered_map<std::string, Selection> chosen;
  auto store_chosen = [&] {
    std::unique_lock lock(selections_mu_);
    reserve_for(selections_, chosen);
    store_all(selections_, chosen);
  };
  for (std::size_t q = 0; q < parsed.size(); ++q) {
    const Question& question = parsed[q];
    std::uint64_t cases = 0;
    std::uint64_t hits = 0;
    for (std::size_t i = 0; i < picks.size(); ++i) {
      const json::Value& label_set = labels[picks[i]];
      if (!label_set.is_object()) continue;
      const json::Value* label = label_set.find(question.id);
      if (label == nullptr) continue;
      Result<std::size_t> c = decide::label_index(question, *label);
      if (!c.ok()) {
        store_chosen();
        return std::move(c).error();
      }
      const json::Value* state_answers = decided[i].find(kAnswersKey);
      const json::Value* answer = state_answers ? state_answers->find(question.id) : nullptr;
      if (answer == nullptr) continue;
      ++cases;
      if (decide::predicted_class(question, *answer) == *c) ++hits;
    }
    const std::string key = decide::experience_key(mode, definitions[q]);
    const std::shared_ptr<const ExperienceList> list = experience_of(key);
    if (!list || list->empty() || cases == 0) continue;
    const decide::KnnChoice best = decide::best_knn_by_loo(*list, question.option_count());
    const Selection selection{static_cast<double>(hits) / static_cast<double>(cases), cases,
                              best.accuracy, best.k, best.temperature};
    reply.set(question.id, selection.to_json());
    chosen.insert_or_assign(key, selection);
  }
  json::Value out(std::move(reply));
  store_chosen();
  return out;
}

Result<json::Value> System1::embed(std::span<const json::Value> states,
                                   const json::Value& questions) {
  ASSIGN_OR_RETURN(const std::vector<Question> parsed, sequence::parse_questions(questions));
  const RuvoModel& model = *model_;
  std::vector<Encoded> rows;
  rows.reserve(states.size() * parsed.size());
  for (const json::Value& state : states) {
    for (const Question& question : parsed) {
      rows.push_back(sequence::build_sequence(model.tok(), state, question, model.max_len(),
                                              model.head_max_len(), std::nullopt,
                                              state.is_array()));
    }
  }
  ASSIGN_OR_RETURN(const std::vector<Row> outputs, model.run(std::span<const Encoded>(rows)));
  KV_CHECK(outputs.size() == rows.size());
  json::Array out;
  out.reserve(states.size());
  std::size_t r = 0;
  for (std::size_t s = 0; s < states.size(); ++s) {
    json::Array per_question;
    for (std::size_t q = 0; q < parsed.size(); ++q, ++r) {
      if (!outputs[r].pooled) return VantError::Model(kNoPooledEmbed);
      json::Array vector;
      vector.reserve(outputs[r].pooled->size());
      for (float x : *outputs[r].pooled) vector.emplace_back(static_cast<double>(x));
      per_question.emplace_back(std::move(vector));
    }
    out.emplace_back(std::move(per_question));
  }
  return json::Value(std::move(out));
}

}  // namespace kelavant

namespace kelavant::json {

Result<DecideOptions> Reader<DecideOptions>::read(const Value& v, const ReadContext& ctx) {
  return options_reader().read(v, ctx);
}

}  // namespace kelavant::json
