/*
 * Runs System1's decisions. decide_batch parses the questions and reads each question's stored
 * experience, trust, selection and leave-one-out figures once. It then answers gated and cached
 * pairs directly in open_jobs and turns every other (state, question) pair into a Job. With an
 * embedder attached, embedding_phase fills in state vectors, label similarities and shortlists.
 * The model rounds then close the jobs, and answer_jobs writes and caches their records. The
 * counters are added only after every step has succeeded. Each stored map has its own lock, taken
 * briefly and never while the model or embedder runs.
 */
#include "core/system1/decide.h"

// System1: its stored maps and their accessors, and the decision pipeline
// that runs its stages (core/system1/decide/) over them.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/system1/answer.h"
#include "core/system1/decide/internal.h"
#include "core/system1/decide/reply_keys.h"
#include "core/system1/decide/rounds.h"
#include "core/system1/ruvo.h"
#include "core/text_embedder.h"

namespace kelavant {

using decide::internal::check_comparable;
using decide::internal::definition_texts;
using decide::internal::embed_all;
using decide::internal::iota_indices;
using decide::internal::is_oversized;
using decide::internal::job_answer;
using decide::internal::kCachedKey;
using decide::internal::kDecisionMode;
using decide::internal::kKeySeparator;
using decide::internal::kVantKey;
using decide::internal::rank_key;
using decide::internal::RoundInputs;
using decide::internal::run_rounds;
using decide::internal::set_experience;
using decide::internal::sort_unique;

namespace {

// Prefix of the embedding-cache key of a question's choice-label vectors.
constexpr std::string_view kLabelsKeyPrefix = "labels\x01";

// Dot product over the shorter length in 64-bit arithmetic.
double similarity64(std::span<const float> a, std::span<const float> b) {
  // Example: a = {1, 2, 3}, b = {4, 5} gives 1*4 + 2*5 = 14; the third component of a is ignored.
  const std::size_t n = std::min(a.size(), b.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

}  // namespace

std::shared_ptr<System1> System1::create(std::shared_ptr<RuvoModel> model) {
  return std::make_shared<System1>(std::move(model));
}

// The answer cache starts empty with kAnswerCacheCapacity entries. A null model fails the KV_CHECK
// at construction.
System1::System1(std::shared_ptr<RuvoModel> model)
    : model_(std::move(model)), answer_cache_(kAnswerCacheCapacity) {
  KV_CHECK(model_ != nullptr);
}

// Each map is cleared under its own write lock, released before the next is taken. A concurrent
// reader may therefore see, for example, experience already empty while trust is still present.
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

// Sums the case counts of every stored list under one shared lock, so the total reflects a single
// moment of the experience map.
std::uint64_t System1::experience_size() const {
  std::shared_lock lock(experience_mu_);
  std::uint64_t n = 0;
  for (const auto& entry : experience_) n += entry.second.cases->size();
  return n;
}

void System1::set_embedder(std::shared_ptr<TextEmbedder> embedder) {
  // The old embedder is swapped out under the lock but held in `previous`. Its last reference, and
  // so any destruction, happens after embedder_mu_ is released, so readers of embedder() are not
  // blocked by it.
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

// Returns the shared list itself: the caller keeps it alive even if learning later replaces or
// forget() drops the map entry. Returns null when nothing is stored under `key`.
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
  return it == loo_accuracy_.end() ? std::nullopt : std::optional<double>(it->second.accuracy);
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

// Builds one context per definition, in definition order. The maps are read in the order
// experience, trust, selections, leave-one-out, each under its own shared lock taken after the
// previous one is released. The keys are rebuilt for each block.
std::vector<decide::QuestionContext> System1::question_contexts(
    std::span<const std::string> definitions, const DecideOptions& options,
    std::string_view mode) const {
  std::vector<decide::QuestionContext> out(definitions.size());
  const auto keys = [&] {
    std::vector<std::string> k;
    for (const std::string& d : definitions) k.push_back(decide::experience_key(mode, d));
    return k;
  };
  // With experience_k 0 no experience is read, and an empty stored list counts as none, so such
  // contexts keep a null list and serial 0.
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
  // Under auto trust a key with no stored trust gets weight 0. For example, experience_weight 2.0
  // and trust 0.3 give 0.6. Without auto trust every question gets the plain weight.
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
    // A negative margin turns the memory-first selection off entirely. Otherwise, for example,
    // with margin 0.2, memory accuracy 0.9 and model accuracy 0.65, the difference 0.25 keeps the
    // selection, while 0.8 against 0.65 gives 0.15 and drops it.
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
      if (it != loo_accuracy_.end()) out[i].loo = it->second;
    }
  }
  return out;
}

template <class TextsFn>
Result<std::shared_ptr<const System1::VectorList>> System1::cached_vectors(TextEmbedder& embedder,
                                                                           const std::string& key,
                                                                           TextsFn texts) {
  // The embedder's identity leads the key, so vectors from different embedders never share an
  // entry.
  const std::string full_key = embedder.identity() + kKeySeparator + key;
  {
    std::shared_lock lock(embedding_cache_mu_);
    auto it = embedding_cache_.find(full_key);
    // A hit returns the stored shared list without calling `texts` or the embedder.
    if (it != embedding_cache_.end()) return it->second;
  }
  // The texts are produced and embedded with no lock held. If embedding fails, ASSIGN_OR_RETURN
  // returns the error and nothing is cached.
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
  // A job needs its state's vector when its question has stored experience, when it is oversized
  // and shortlisting is on, or when out-of-scope checking applies to a choice question.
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
  // No job needs a vector: the embedder is never called.
  if (state_indices.empty()) return OkStatus();
  // Each state is embedded once however many questions need it, and all texts go to the embedder
  // in one embed_all call. For example, jobs on states 3, 1, 3 give indices [1, 3], slot[1] = 0,
  // slot[3] = 1.
  sort_unique(state_indices);
  std::vector<std::string> texts;
  // The slot stays 0 for states that no job needs, and those entries are never read, because the
  // loop below skips the same jobs.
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
      // The label vectors are cached under the "labels" prefix plus the definition. This keeps
      // them apart from the option vectors that shortlisting caches under the bare definition.
      ASSIGN_OR_RETURN(std::shared_ptr<const VectorList> labels,
                       cached_vectors(embedder, std::string(kLabelsKeyPrefix) + definition,
                                      [&] { return question.choice_labels(); }));
      std::optional<double> best;
      for (const std::vector<float>& label : *labels) {
        const double s = similarity64(label, v);
        // Keeps the largest similarity as compared by rank_key. The first label always sets
        // `best`, so a question with at least one label yields a value.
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
      // In union mode the shortlist is kept apart for the rounds to add later. Otherwise it
      // replaces the job's candidates, which open_jobs had set to every option.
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
  // Wraps `state` as a one-element span; the batch result then holds exactly one reply.
  ASSIGN_OR_RETURN(json::Value results,
                   decide_batch(std::span<const json::Value>(&state, 1), questions, options));
  KV_CHECK(results.as_array().size() == 1);
  return std::move(results.as_array()[0]);
}

namespace {

// The options part of each question's answer-cache keys (none when `cache`
// is off): the options fingerprint with the stored case count, and what of
// the question's context the answer depends on.
std::vector<std::string> cache_fingerprints(std::span<const Question> questions,
                                            std::span<const decide::QuestionContext> contexts,
                                            const DecideOptions& options,
                                            const TextEmbedder* embedder) {
  std::vector<std::string> fingerprints;
  // With caching off the list stays empty. open_jobs then never indexes it, because it reads
  // fingerprints only when `cache` is set.
  if (!options.cache) return fingerprints;
  // The case count sums the stored lists of all questions of the call, so learning for any one of
  // them changes every question's fingerprint.
  std::uint64_t cases = 0;
  for (const decide::QuestionContext& c : contexts) {
    if (c.experience) cases += c.experience->size();
  }
  const std::string fingerprint = decide::options_fingerprint(options, cases);
  fingerprints.reserve(questions.size());
  for (std::size_t q = 0; q < questions.size(); ++q) {
    fingerprints.push_back(fingerprint +
                           decide::cache_context(questions[q], contexts[q], options, embedder));
  }
  return fingerprints;
}

// One {"mode", "answers", "usage"} per state, the answers (moved out of
// `answers`) in question order.
json::Value decision_results(std::span<const Question> questions,
                             std::vector<std::vector<std::optional<json::Value>>>& answers,
                             std::span<const std::uint64_t> tokens) {
  json::Array results;
  results.reserve(answers.size());
  for (std::size_t s = 0; s < answers.size(); ++s) {
    json::Object state_answers;
    for (std::size_t q = 0; q < questions.size(); ++q) {
      // Every (state, question) cell must have been filled by the gate, the cache or a closed job
      // before the reply is built.
      KV_CHECK(answers[s][q].has_value());
      state_answers.set(questions[q].id, std::move(*answers[s][q]));
    }
    results.emplace_back(
        runtime::decision_reply(kDecisionMode, std::move(state_answers), tokens[s]));
  }
  return json::Value(std::move(results));
}

}  // namespace

Result<json::Value> System1::decide_batch(std::span<const json::Value> states,
                                          const json::Value& questions,
                                          const DecideOptions& options) {
  ASSIGN_OR_RETURN(const std::vector<Question> parsed, sequence::parse_questions(questions));
  RETURN_IF_ERROR(check_comparable(parsed, options));
  const std::vector<std::string> definitions = definition_texts(questions);
  KV_CHECK(definitions.size() == parsed.size());
  // One embedder for the whole call: the keys of the stored maps, the cache
  // keys and every vector of the call come from the same one.
  const std::shared_ptr<TextEmbedder> embedder = this->embedder();
  const std::vector<decide::QuestionContext> contexts =
      question_contexts(definitions, options, decide::experience_mode(embedder.get()));
  const std::vector<std::string> fingerprints =
      cache_fingerprints(parsed, contexts, options, embedder.get());

  Stats added;
  AnswerGrid answers(states.size(), std::vector<std::optional<json::Value>>(parsed.size()));
  // open_jobs runs before the out-of-scope check below. Its counts go only into the local `added`,
  // so an early error return adds nothing to the counters.
  std::vector<decide::Job> jobs =
      open_jobs(states, parsed, definitions, fingerprints, options, answers, added);

  if (options.oos_min_similarity && !embedder) {
    return VantError::InvalidInput("oos_min_similarity requires load_embedder");
  }
  // Without an embedder no vectors are computed, so jobs keep all their options and have no label
  // similarity or text-mode experience values.
  if (embedder) {
    RETURN_IF_ERROR(
        embedding_phase(*embedder, states, parsed, definitions, contexts, options, jobs));
  }
  std::vector<std::uint64_t> tokens(states.size(), 0);
  // The last field tells the rounds whether the call runs without an embedder.
  const RoundInputs inputs{*model_, states, parsed, contexts, options, embedder == nullptr};
  RETURN_IF_ERROR(run_rounds(inputs, jobs, tokens, added));
  answer_jobs(jobs, parsed, contexts, options, answers);
  {
    std::lock_guard lock(counters_mu_);
    counters_ += added;
  }
  return decision_results(parsed, answers, tokens);
}

std::vector<decide::Job> System1::open_jobs(std::span<const json::Value> states,
                                            std::span<const Question> questions,
                                            std::span<const std::string> definitions,
                                            std::span<const std::string> fingerprints,
                                            const DecideOptions& options, AnswerGrid& answers,
                                            Stats& added) {
  // The script gate applies only when it is enabled and the model is english_only.
  const bool gate = options.script_gate && model_->english_only();
  std::vector<decide::Job> jobs;
  for (std::size_t s = 0; s < states.size(); ++s) {
    const std::string text = decide::state_text(states[s]);
    // A gated state answers every question with the neutral record. It skips the cache and the
    // model, and counts as one decision and one gated answer per question.
    if (gate && decide::script_gated(text, questions)) {
      for (std::size_t q = 0; q < questions.size(); ++q) {
        ++added.decisions;
        ++added.script_gated;
        answers[s][q] = decide::gated_answer(questions[q], text, options.round_probabilities);
      }
      continue;
    }
    for (std::size_t q = 0; q < questions.size(); ++q) {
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
          // A cache hit is marked by setting "cached" to true in its "vant" object, when the
          // record has one that is an object.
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
      // `key` stays empty when the call does not cache, and answer_jobs then never stores it.
      job.cache_key = std::move(key);
      // Every option starts as a candidate (0 to option_count - 1); embedding_phase or the rounds
      // narrow the list later.
      job.candidates = iota_indices(questions[q].option_count());
      job.oversized = is_oversized(questions[q], options);
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

void System1::answer_jobs(std::span<const decide::Job> jobs, std::span<const Question> questions,
                          std::span<const decide::QuestionContext> contexts,
                          const DecideOptions& options, AnswerGrid& answers) {
  for (const decide::Job& job : jobs) {
    json::Value record = job_answer(job, questions[job.question], contexts[job.question], options);
    // The record is stored under the job's cache key before it is moved into the grid, so a later
    // call with the same key finds this answer.
    if (options.cache) {
      std::lock_guard lock(cache_mu_);
      answer_cache_.insert(job.cache_key, record);
    }
    answers[job.state][job.question] = std::move(record);
  }
}

}  // namespace kelavant
