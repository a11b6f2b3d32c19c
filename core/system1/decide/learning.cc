#include "core/system1/decide.h"

// System1's learning, calibration and pooled-vector embedding: what the
// decisions accumulate, and the model's own vectors.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/system1/answer.h"
#include "core/system1/decide/internal.h"
#include "core/system1/decide/reply_keys.h"
#include "core/system1/ruvo.h"
#include "core/system1/system1.h"
#include "core/text_embedder.h"

namespace kelavant {

using decide::internal::definition_texts;
using decide::internal::embed_all;
using decide::internal::kStoredKey;
using decide::internal::kTrustKey;
using runtime::kAnswersKey;

namespace {

// Neighbours of the stored leave-one-out vote accuracy.
constexpr std::uint64_t kLooK = 8;

// The start of both texts stays as it is: callers match it.
constexpr const char* kNoPooledLearn =
    "this model export has no `pooled` output; add a `pooled` output (float32, [rows, size]) "
    "to the ONNX graph, as the README's decision-model table describes, or load an embedder";
constexpr const char* kNoPooledEmbed =
    "this model export has no `pooled` output; add a `pooled` output (float32, [rows, size]) "
    "to the ONNX graph, as the README's decision-model table describes";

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

namespace {

// A (state, question) pair of a "learn" call whose labels name the question,
// with the label's class.
struct LabelledPair {
  std::size_t state;
  std::size_t question;
  std::size_t label;
};

// The labelled pairs, state by state and, within a state, in question order;
// a label that names no class fails the call.
Result<std::vector<LabelledPair>> labelled_pairs(std::span<const json::Value> states,
                                                 std::span<const json::Value> labels,
                                                 std::span<const Question> questions) {
  std::vector<LabelledPair> pairs;
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (!labels[s].is_object()) continue;
    for (std::size_t q = 0; q < questions.size(); ++q) {
      const json::Value* label = labels[s].find(questions[q].id);
      if (label == nullptr) continue;
      ASSIGN_OR_RETURN(const std::size_t c, decide::label_index(questions[q], *label));
      pairs.push_back({s, q, c});
    }
  }
  return pairs;
}

// One vector per pair: the embedder's of the state's plain text when there is
// one, else the model's pooled output of the pair's row.
Result<std::vector<std::vector<float>>> pair_vectors(const RuvoModel& model, TextEmbedder* embedder,
                                                     std::span<const json::Value> states,
                                                     std::span<const Question> questions,
                                                     std::span<const LabelledPair> pairs) {
  std::vector<std::vector<float>> vectors;
  if (pairs.empty()) return vectors;
  if (embedder != nullptr) {
    std::vector<std::string> texts;
    for (const LabelledPair& p : pairs) texts.push_back(sequence::plain_text(states[p.state]));
    return embed_all(*embedder, texts);
  }
  std::vector<Encoded> rows;
  for (const LabelledPair& p : pairs) {
    const json::Value& state = states[p.state];
    rows.push_back(sequence::build_sequence(model.tok(), state, questions[p.question],
                                            model.max_len(), model.head_max_len(), std::nullopt,
                                            state.is_array()));
  }
  ASSIGN_OR_RETURN(std::vector<Row> outputs, model.run(std::span<const Encoded>(rows)));
  KV_CHECK(outputs.size() == rows.size());
  for (Row& row : outputs) {
    if (!row.pooled) return VantError::Model(kNoPooledLearn);
    vectors.push_back(std::move(*row.pooled));
  }
  return vectors;
}

// The new cases of each question (unit vectors), in pair order.
std::vector<ExperienceList> new_cases(std::span<const LabelledPair> pairs,
                                      std::span<const std::vector<float>> vectors,
                                      std::size_t question_count) {
  std::vector<ExperienceList> fresh(question_count);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    fresh[pairs[i].question].push_back({decide::unit_vector(vectors[i]), pairs[i].label});
  }
  return fresh;
}

}  // namespace

// Everything one "learn" call stores, by key, and its reply.
struct System1::LearnedLists {
  std::unordered_map<std::string, StoredExperience> lists;
  std::unordered_map<std::string, double> trusts;
  std::unordered_map<std::string, LooVote> loos;
  std::uint64_t serial = 0;
  json::Value reply;
};

Result<json::Value> System1::learn(std::span<const json::Value> states,
                                   const json::Value& questions,
                                   std::span<const json::Value> labels) {
  if (states.size() != labels.size()) {
    return VantError::InvalidInput("states and labels differ in length");
  }
  ASSIGN_OR_RETURN(const std::vector<Question> parsed, sequence::parse_questions(questions));
  const std::vector<std::string> definitions = definition_texts(questions);
  KV_CHECK(definitions.size() == parsed.size());
  ASSIGN_OR_RETURN(const std::vector<LabelledPair> pairs, labelled_pairs(states, labels, parsed));
  // The vectors' source fixes the mode of the keys they are stored under,
  // even if another embedder is attached meanwhile.
  const std::shared_ptr<TextEmbedder> embedder = this->embedder();
  ASSIGN_OR_RETURN(const VectorList vectors,
                   pair_vectors(*model_, embedder.get(), states, parsed, pairs));
  const std::vector<ExperienceList> fresh = new_cases(pairs, vectors, parsed.size());

  // Everything the call stores, and its reply, is made first, with the
  // experience write lock held from reading the lists to storing them; then
  // the room for it in every map is taken, and only then are the maps
  // changed, by steps that cannot fail. A call that runs out of memory
  // therefore stores nothing.
  std::unique_lock experience_lock(experience_mu_);
  LearnedLists learned =
      grown_lists(parsed, definitions, fresh, decide::experience_mode(embedder.get()));
  store_learned(learned);
  return std::move(learned.reply);
}

System1::LearnedLists System1::grown_lists(std::span<const Question> questions,
                                           std::span<const std::string> definitions,
                                           std::span<const ExperienceList> fresh,
                                           std::string_view mode) const {
  LearnedLists out;
  json::Object stored;
  json::Object trust_reply;
  out.serial = next_serial_;
  for (std::size_t q = 0; q < questions.size(); ++q) {
    if (fresh[q].empty()) continue;
    const std::string key = decide::experience_key(mode, definitions[q]);
    // A question of the same definition as an earlier one of this call
    // appends to the list as that one left it.
    auto list = std::make_shared<ExperienceList>();
    if (auto it = out.lists.find(key); it != out.lists.end()) {
      *list = *it->second.cases;
    } else if (auto stored_it = experience_.find(key); stored_it != experience_.end()) {
      *list = *stored_it->second.cases;
    }
    list->insert(list->end(), fresh[q].begin(), fresh[q].end());
    const std::size_t classes = questions[q].option_count();
    const double trust = decide::memory_trust(*list, classes);
    const LooVote loo{decide::loo_vote_accuracy(*list, classes, kLooK),
                      decide::label_share(*list, classes)};
    stored.set(questions[q].id, static_cast<std::uint64_t>(list->size()));
    trust_reply.set(questions[q].id, system1::round4(trust));
    out.lists.insert_or_assign(key, StoredExperience{std::move(list), ++out.serial});
    out.trusts.insert_or_assign(key, trust);
    out.loos.insert_or_assign(key, loo);
  }
  json::Object reply;
  reply.push_back(std::string(kStoredKey), std::move(stored));
  reply.push_back(std::string(kTrustKey), std::move(trust_reply));
  out.reply = json::Value(std::move(reply));
  return out;
}

void System1::store_learned(LearnedLists& learned) {
  reserve_for(experience_, learned.lists);
  {
    std::unique_lock loo_lock(loo_mu_);
    reserve_for(loo_accuracy_, learned.loos);
  }
  {
    std::unique_lock trust_lock(trust_mu_);
    reserve_for(trust_, learned.trusts);
  }
  {
    std::unique_lock loo_lock(loo_mu_);
    store_all(loo_accuracy_, learned.loos);
  }
  {
    std::unique_lock trust_lock(trust_mu_);
    store_all(trust_, learned.trusts);
  }
  store_all(experience_, learned.lists);
  next_serial_ = learned.serial;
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
