// The decision side of the decision model: the options record, the
// experience arithmetic (nearest-neighbour votes over labelled examples), and
// System1, which holds a loaded RuvoModel together with what a sequence of
// decisions accumulates (answer cache, counters, experience memory, trust,
// calibration, embedded option texts) and runs the decision pipeline,
// learning, calibration and pooled-vector embedding over it.
//
// This header is the front of the decision pipeline; its stages are defined
// beside it in core/system1/decide/, one file per stage (options,
// experience, keys, script_gate, rounds, tournament, mixing, job_answer,
// shortlist, records, learning), System1's decisions in decide.cc.
#ifndef KELAVANT_CORE_SYSTEM1_DECIDE_H_
#define KELAVANT_CORE_SYSTEM1_DECIDE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/system1/lru.h"
#include "core/system1/sequence.h"

namespace kelavant {

class RuvoModel;
class TextEmbedder;

// DecideOptions: the settings that steer one decision call ("options" of
// "decide", "decide_batch" and "decide_with_memory"). A plain value: copied
// into each call, never shared or changed while a call runs. Values are not
// range-checked; the pipeline copes with whatever it is given.
//
// The JSON keys are the field names and the field order is the order of the
// array form and of writing (external format). Counts are unsigned 64-bit
// ("usize" in reading messages), floats 64-bit ("f64").
struct DecideOptions {
  bool permute = false;
  double permute_below_confidence = 0.0;
  bool permute_groups = false;
  bool permute_shortlisted_final = true;
  std::uint64_t experience_k = 8;
  double experience_weight = 2.0;
  double experience_temperature = 0.2;
  std::uint64_t experience_candidates = 3;
  bool experience_auto_trust = false;
  double experience_below_margin = 0.5;
  std::uint64_t experience_override_agree = 6;
  double experience_override_min_trust = 0.6;
  double experience_memory_first_margin = 0.2;
  std::uint64_t embed_shortlist = 0;
  bool embed_shortlist_union = false;
  std::uint64_t max_options_per_pass = 16;
  std::uint64_t finalists_per_group = 3;
  double min_confidence = 0.0;
  std::optional<double> oos_min_similarity;
  std::optional<double> oos_below_probability;
  bool script_gate = true;
  bool cache = true;
  bool round_probabilities = true;

  bool operator==(const DecideOptions&) const = default;
};

// The record as a JSON object: all 23 keys in declaration order, the optional
// floats as a number or null. json::write of the defaults is the
// "decide_defaults" reply.
json::Value to_json(const DecideOptions& options);

// The options part of an answer-cache key: the compact text of to_json with
// "cache" always true, so that records differing only in `cache` share keys.
std::string fingerprint_text(const DecideOptions& options);

// ExperienceCase: one labelled example of a question: a unit vector standing
// for a state and the class index of its right answer. Lists of cases are
// shared and immutable once stored (replaced whole, never changed in place).
struct ExperienceCase {
  std::vector<float> embedding;
  // A label at or above the class count takes part in similarity lists but
  // never receives a vote.
  std::size_t label = 0;

  bool operator==(const ExperienceCase&) const = default;
};

// Experience arithmetic: pure functions over one list of cases. They keep no
// state, take no lock and run on the calling thread (learning runs the
// leave-one-out functions while it holds the experience write lock).
namespace decide {

// The class index of a "learn" label: a choice label by its text (a string
// as it is, anything else as compact JSON), a score level as a non-negative
// integer below the level count, a noul side as true/false, 0/1 or "true" /
// "false" in any ASCII case. Otherwise VantError::InvalidInput
// "question {id}: bad label {label}".
Result<std::size_t> label_index(const Question& question, const json::Value& label);

// Dot product over the shorter length, summed in 32-bit floats in index order.
float similarity(std::span<const float> a, std::span<const float> b);

// `v` scaled to unit length: the square root of the 32-bit sum of squares,
// floored at 1e-12, divides every component.
std::vector<float> unit_vector(std::span<const float> v);

// The held-out indices of a list of n cases: all of them up to 2000, else
// the 2000 indices floor(i * n / 2000).
std::vector<std::size_t> loo_sample(std::size_t n);

struct Knn {
  // One per class; empty for a class count of 0; all zero when no chosen
  // neighbour has a label below the class count.
  std::vector<double> probabilities;
  // Neighbours used: min(k, number of cases).
  std::size_t neighbours = 0;
};

// The temperature-weighted vote of the k nearest cases to `query` (scaled to
// unit length first): each neighbour adds exp((sim - best) / max(t, 1e-6))
// to its class, and the votes are normalised.
Knn knn(std::span<const float> query, std::span<const ExperienceCase> cases,
        std::size_t class_count, double temperature, std::uint64_t k);

// Plain vote counts of the k nearest cases, leaving out the case at
// `left_out` when given; max(class_count, 1) entries.
std::vector<std::uint64_t> votes_excluding(std::span<const float> query,
                                           std::span<const ExperienceCase> cases,
                                           std::size_t class_count, std::uint64_t k,
                                           std::optional<std::size_t> left_out);

// Share of held-out cases whose plain k-neighbour vote (lowest class on
// ties) names their label; 0.0 for fewer than 2 cases or k = 0.
double loo_vote_accuracy(std::span<const ExperienceCase> cases, std::size_t class_count,
                         std::uint64_t k);

// The share of the leave-one-out sample's cases (loo_sample) whose label is
// the most frequent one among them (labels below max(class_count, 1) only):
// what always answering that label scores where loo_vote_accuracy measures
// the vote. 0.0 without cases.
double label_share(std::span<const ExperienceCase> cases, std::size_t class_count);

// How much better than always answering the most frequent label the
// 8-neighbour vote at temperature 0.2 does, in [0, 1]; 0.0 for fewer than 4
// cases or a single label.
double memory_trust(std::span<const ExperienceCase> cases, std::size_t class_count);

struct KnnChoice {
  double accuracy = 0.0;
  std::uint64_t k = 8;
  double temperature = 0.2;

  bool operator==(const KnnChoice&) const = default;
};

// The grid cell (k in 1, 2, 4, 8, 16, 32; temperature in 0.02, 0.05, 0.1,
// 0.2, 1.0) of best leave-one-out accuracy, ties to the smaller k, then the
// smaller temperature. (0.0, 8, 0.2) for fewer than 2 cases.
KnnChoice best_knn_by_loo(std::span<const ExperienceCase> cases, std::size_t class_count);

}  // namespace decide

// Stats: the decision pipeline's counters, added once per successful call.
// Written with the keys in field order (external format).
struct Stats {
  std::uint64_t decisions = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t rows_scored = 0;
  std::uint64_t forward_rounds = 0;
  std::uint64_t script_gated = 0;

  json::Value to_json() const;
  Stats& operator+=(const Stats& other);
  bool operator==(const Stats&) const = default;
};

// Selection: the calibration result of one question: the model's accuracy
// on `ruvo_cases` labelled states and the experience memory's best
// leave-one-out accuracy with its neighbour count and temperature. Written
// with the keys in field order, numbers unrounded (external format).
struct Selection {
  double ruvo_accuracy = 0.0;
  std::uint64_t ruvo_cases = 0;
  double memory_loo_accuracy = 0.0;
  std::uint64_t memory_k = 8;
  double memory_temperature = 0.2;

  json::Value to_json() const;
  bool operator==(const Selection&) const = default;
};

using ExperienceList = std::vector<ExperienceCase>;

// What learning keeps of a list for the vote override: the leave-one-out
// accuracy of its plain 8-neighbour vote, and the share of its most frequent
// label (decide::label_share), which that accuracy must beat.
struct LooVote {
  double accuracy = 0.0;
  double base_rate = 0.0;
};

namespace decide {

// What a decision call looks up once per question in the stored maps.
struct QuestionContext {
  // The stored cases; none when experience_k is 0 or nothing is stored.
  std::shared_ptr<const ExperienceList> experience;
  // experience_weight, scaled by the stored trust under experience_auto_trust.
  double weight = 0.0;
  // Present only when the calibrated memory beats the model by
  // experience_memory_first_margin.
  std::optional<Selection> selection;
  // What learning stored for the list (zeros when nothing is stored): the
  // vote overrides the model only when its accuracy beats the base rate, for
  // a vote that does no better than always answering the most frequent label
  // (every vote of a list of one label) tells the states nothing.
  LooVote loo;
  // Names the stored list `experience` (0 when there is none): every list
  // stored gets a serial of its own, so a list replaced by other cases,
  // even as many, has another.
  std::uint64_t experience_serial = 0;
};

// Job: one (state, question) pair that the model decides, in rounds.
struct Job {
  // The state's best embedding similarity to the choice labels.
  std::optional<double> max_similarity;
  // Options still in play, ascending.
  std::vector<std::size_t> candidates;
  // The embedding shortlist kept apart (embed_shortlist_union).
  std::vector<std::size_t> union_options;
  // Probabilities over all options; present once the job is closed.
  std::optional<std::vector<double>> final_probs;
  // Forward probabilities of the single group waiting for a reversed pass.
  std::optional<std::vector<double>> pending;
  // Experience values: kNN probabilities, neighbour votes, and the
  // calibrated memory's probabilities.
  std::optional<Knn> knn;
  std::optional<std::vector<std::uint64_t>> votes;
  std::optional<std::vector<double>> memory;
  // The answer cache key the job's answer goes in under (empty when the call
  // does not cache).
  std::string cache_key;
  std::size_t state = 0;
  std::size_t question = 0;
  std::uint64_t rounds = 0;
  double act_probability = 0.0;
  bool oversized = false;
  bool permuted = false;
  bool overridden = false;
  bool memory_first = false;
};

// The text of a state in cache keys and the script gate: a string as it is,
// anything else in the Python layout.
std::string state_text(const json::Value& state);

// The mode of experience keys: "pooled" without an embedder, else "text@"
// followed by the embedder's identity, so that cases learned from one
// embedder's vectors are never compared with another's (reloading the same
// model files keeps them).
std::string experience_mode(const TextEmbedder* embedder);

// "{mode}|{definition}".
std::string experience_key(std::string_view mode, std::string_view definition);

// The options part of every cache key of a call: "{options}|exp={cases}".
std::string options_fingerprint(const DecideOptions& options, std::uint64_t cases);

// State text, definition text and fingerprint joined by U+0001.
std::string cache_key(std::string_view state_text, std::string_view definition,
                      std::string_view fingerprint);

// What an answer to `question` reads beyond the state, the definition and
// the options fingerprint, written as a suffix of its cache key's
// fingerprint: the stored experience (the list's serial, the mixing weight,
// the leave-one-out accuracy and the selection), and the embedder's
// identity when the answer embeds (out-of-scope labels, shortlists). Empty
// when it reads neither, so that such answers keep the plain key. A cached
// answer is therefore only served while computing it afresh would give the
// same reply.
std::string cache_context(const Question& question, const QuestionContext& context,
                          const DecideOptions& options, const TextEmbedder* embedder);

// Whether the script gate answers a state for a Latin-only model: the share
// of non-Latin characters of "{state text} {instructions joined by ' '}" is
// at least 0.2.
bool script_gated(std::string_view state_text, std::span<const Question> questions);

// The neutral answer of a gated state: uniform probabilities, the answer
// value null, confidence 0.0 and a "vant" object naming the state's script.
json::Value gated_answer(const Question& question, std::string_view state_text, bool round);

// The groups of one round: consecutive pieces of ceil(L / g) candidates with
// g = ceil(L / max_options) when the job is oversized and has more than
// max_options candidates, else all candidates in one group.
std::vector<std::vector<std::size_t>> tournament_groups(std::span<const std::size_t> candidates,
                                                        bool oversized, std::uint64_t max_options);

// Candidates after a multi-group round: the best finalists_per_group of each
// group (stable by probability), the kept-apart shortlist and, when kNN
// probabilities are given and the weight is above 0, the top
// experience_candidates options with experience probability above 0; sorted
// ascending without repeats. When that would not shrink the candidates (the
// rounds would never end), a knockout instead: each group of m >= 2 options
// keeps its best min(finalists_per_group, m - 1), a one-option group its
// option, and nothing is added. REQUIRES: a group of two or more options
// (max_options_per_pass >= 2).
std::vector<std::size_t> narrow(const Job& job, std::span<const std::vector<std::size_t>> groups,
                                std::span<const std::vector<double>> group_probs,
                                const DecideOptions& options, double weight);

// Closes a job whose round ended with one group `g` of probabilities `p`:
// spreads p over all options, mixes in the experience below the margin, then
// lets the calibrated memory or the vote override decide when they apply.
void close_job(Job& job, std::span<const double> p, std::span<const std::size_t> g,
               std::size_t option_count, const QuestionContext& context,
               const DecideOptions& options);

// The option indices of the `keep` options closest to `state` (32-bit dot
// products, ties to the lower index), ascending.
std::vector<std::size_t> shortlist(std::span<const std::vector<float>> option_vectors,
                                   std::span<const float> state, std::uint64_t keep);

// The states calibration decides: floor(i * n / limit) for i < limit when
// limit < n, else all n.
std::vector<std::size_t> calibration_picks(std::size_t n, std::uint64_t limit);

// The class an answer record names, as calibration reads it: the first
// choice label equal to "choice", the score level of largest probability
// (lowest on ties), noul 1 when "noul" >= 0.5; none when the record lacks
// the value.
std::optional<std::size_t> predicted_class(const Question& question, const json::Value& answer);

}  // namespace decide

// System1: the decision model as the engine holds it.
//
// Held through std::shared_ptr by the engine's decision-model slot and by
// every call running with it; all operations may run from any number of
// threads at once. Each piece of mutable state has its own lock, and every
// operation takes them one at a time and holds none while the model or the
// embedder runs. The one nesting is in learn(): the experience write lock,
// and inside it the leave-one-out write lock, then the trust write lock.
//
// Experience, trust, leave-one-out and selection maps are keyed by
// experience_key(): the mode (the attached embedder's identity, else
// "pooled") and the question's definition written in the Python layout, so
// two ids with the same definition share everything stored, and a changed
// definition starts afresh. Nothing is written to disk.
//
// Failure: operations that fail return the error and change no stored map
// (calibration excepted: selections of earlier questions stay). An internal
// fault releases the locks it held; what it had already replaced stays.
class System1 {
 public:
  // Entries of the answer cache.
  static constexpr std::size_t kAnswerCacheCapacity = Lru::kDefaultCapacity;

  // A fresh decision model over `model`: empty cache, zero counters, no
  // experience, no embedder. REQUIRES: model is not null.
  static std::shared_ptr<System1> create(std::shared_ptr<RuvoModel> model);
  explicit System1(std::shared_ptr<RuvoModel> model);
  System1(const System1&) = delete;
  System1& operator=(const System1&) = delete;

  // The decision model ("predict", and "stats" reads its directory, encoder
  // and english_only).
  const std::shared_ptr<RuvoModel>& model() const { return model_; }

  // Decides every question of `questions` for every state: the script gate,
  // then the answer cache, then the model in rounds (tournaments, reversed
  // passes, experience mixing). Returns an array of one {"mode": "vant",
  // "answers", "usage"} per state. Errors: the questions parser's, "question
  // {}: max_options_per_pass 1 ..." (a choice question of two or more
  // options and rows of one option), "oos_min_similarity requires
  // load_embedder", the embedder's, the marker
  // check "question {}: only {} of {} option markers fit in max_len={} (set
  // max_options_per_pass to shortlist)", the model's. A failed call adds no
  // counters and stores no answer (embedded label and option vectors stay
  // cached). Locks, one at a time: the experience, trust, selection and
  // leave-one-out maps read in that order once per call, the answer cache
  // per lookup and per insertion, the embedding cache per lookup and per
  // insertion, the counters once at the end. Each round of all open jobs of
  // the batch is one RuvoModel::run.
  Result<json::Value> decide_batch(std::span<const json::Value> states,
                                   const json::Value& questions, const DecideOptions& options);
  // decide_batch of [state]; its single result.
  Result<json::Value> decide(const json::Value& state, const json::Value& questions,
                             const DecideOptions& options);

  // Stores one case per labelled (state, question) pair and recomputes the
  // trust and leave-one-out accuracy of every list that grew. Replies
  // {"stored": {id: cases}, "trust": {id: trust}}. Errors (nothing stored):
  // "states and labels differ in length", the parser's, "question {}: bad
  // label {}", the embedder's or the model's, and without an embedder a
  // model that has no pooled output. Vectors are computed with no lock held;
  // storing holds the experience write lock (trust and leave-one-out are
  // recomputed under it) and takes the leave-one-out, then the trust write
  // lock inside it. The keys take the mode of the embedder that produced the
  // vectors.
  Result<json::Value> learn(std::span<const json::Value> states, const json::Value& questions,
                            std::span<const json::Value> labels);

  // Decides up to `limit` labelled states with the model alone and stores,
  // per question with stored experience and answered labels, the model's
  // accuracy next to the memory's best leave-one-out setting. Replies
  // {id: selection}. Errors: the parser's, the decision's, a bad label
  // (selections of earlier questions stay stored).
  Result<json::Value> calibrate(std::span<const json::Value> states, const json::Value& questions,
                                std::span<const json::Value> labels, std::uint64_t limit);

  // The model's raw pooled vector of every (state, question) pair, as
  // nested arrays [state][question][value]. Takes no System1 lock. Errors:
  // the parser's, the model's, a model without pooled output.
  Result<json::Value> embed(std::span<const json::Value> states, const json::Value& questions);

  // Empties the experience, trust, leave-one-out and selection maps, one
  // after the other. Cache, counters and embedder stay.
  void forget();

  // The counters, and the same written as {"decisions", "cache_hits",
  // "rows_scored", "forward_rounds", "script_gated"}.
  Stats counters() const;
  json::Value stats() const { return counters().to_json(); }

  // Cases stored over all keys ("experience_cases" of "stats").
  std::uint64_t experience_size() const;

  // Attaches (or, with none, detaches) the sentence embedder. Later keys use
  // the mode it implies (its identity); the embedding cache is kept, each
  // embedder's vectors under its own identity, so an embedder with the same
  // identity finds its vectors and its cases again. The embedder must be
  // safe to call from many threads at once (Embedder is).
  void set_embedder(std::shared_ptr<TextEmbedder> embedder);
  std::shared_ptr<TextEmbedder> embedder() const;

  // Inspection of the stored maps by key (experience_key()).
  std::shared_ptr<const ExperienceList> experience_of(const std::string& key) const;
  std::optional<double> trust_of(const std::string& key) const;
  std::optional<double> loo_accuracy_of(const std::string& key) const;
  std::optional<Selection> selection_of(const std::string& key) const;
  // Stores a selection as calibration does (for tests and tools).
  void set_selection(const std::string& key, const Selection& selection);

 private:
  using VectorList = std::vector<std::vector<float>>;
  // The answers of one decide_batch call, [state][question], each filled
  // when it is ready (gate, cache or the model).
  using AnswerGrid = std::vector<std::vector<std::optional<json::Value>>>;
  struct LearnedLists;

  // The pairs of states and questions of a call: gated answers and cached
  // ones go into `answers`, every other pair becomes an open job, in state
  // and question order. Counts decisions, cache hits and gated answers.
  std::vector<decide::Job> open_jobs(std::span<const json::Value> states,
                                     std::span<const Question> questions,
                                     std::span<const std::string> definitions,
                                     std::span<const std::string> fingerprints,
                                     const DecideOptions& options, AnswerGrid& answers,
                                     Stats& added);
  // The answer record of every closed job, stored in the answer cache when
  // `cache` is on, and put in `answers`.
  void answer_jobs(std::span<const decide::Job> jobs, std::span<const Question> questions,
                   std::span<const decide::QuestionContext> contexts, const DecideOptions& options,
                   AnswerGrid& answers);
  // Learning's lists, trust and leave-one-out figures of every key that
  // grows by `fresh` (new cases per question), and the reply.
  // REQUIRES: experience_mu_ held.
  LearnedLists grown_lists(std::span<const Question> questions,
                           std::span<const std::string> definitions,
                           std::span<const ExperienceList> fresh, std::string_view mode) const;
  // Stores them, with room taken in every map first so that the stores
  // themselves cannot fail. REQUIRES: experience_mu_ held for writing.
  void store_learned(LearnedLists& learned);

  // The per-question context of a call under the experience mode `mode`,
  // maps read one after the other.
  std::vector<decide::QuestionContext> question_contexts(std::span<const std::string> definitions,
                                                         const DecideOptions& options,
                                                         std::string_view mode) const;
  // Before the first round, with an embedder: state vectors, text-mode
  // experience values, label similarities and shortlists.
  Status embedding_phase(TextEmbedder& embedder, std::span<const json::Value> states,
                         std::span<const Question> questions,
                         std::span<const std::string> definitions,
                         std::span<const decide::QuestionContext> contexts,
                         const DecideOptions& options, std::vector<decide::Job>& jobs);
  // The vectors stored in the embedding cache under `key` for this
  // embedder (the cache holds each embedder's vectors apart, by identity),
  // embedding the texts of `texts()` on a miss.
  template <class TextsFn>
  Result<std::shared_ptr<const VectorList>> cached_vectors(TextEmbedder& embedder,
                                                           const std::string& key, TextsFn texts);

  std::shared_ptr<RuvoModel> model_;

  mutable std::mutex cache_mu_;
  Lru answer_cache_;  // guarded by cache_mu_

  mutable std::mutex counters_mu_;
  Stats counters_;  // guarded by counters_mu_

  struct StoredExperience {
    std::shared_ptr<const ExperienceList> cases;
    std::uint64_t serial = 0;
  };
  mutable std::shared_mutex experience_mu_;
  std::unordered_map<std::string, StoredExperience> experience_;  // guarded by experience_mu_
  std::uint64_t next_serial_ = 0;  // guarded by experience_mu_ (held for writing)

  mutable std::shared_mutex trust_mu_;
  std::unordered_map<std::string, double> trust_;  // guarded by trust_mu_

  mutable std::shared_mutex loo_mu_;
  std::unordered_map<std::string, LooVote> loo_accuracy_;  // guarded by loo_mu_

  mutable std::shared_mutex selections_mu_;
  std::unordered_map<std::string, Selection> selections_;  // guarded by selections_mu_

  mutable std::shared_mutex embedder_mu_;
  std::shared_ptr<TextEmbedder> text_embedder_;  // guarded by embedder_mu_

  mutable std::shared_mutex embedding_cache_mu_;
  std::unordered_map<std::string, std::shared_ptr<const VectorList>>
      embedding_cache_;  // guarded by embedding_cache_mu_
};

}  // namespace kelavant

namespace kelavant::json {
// An object (unknown keys skipped, missing keys default) or an array of at
// most 23 fields in declaration order. Fails with the JSON reader's messages
// ("invalid type: {}, expected struct DecideOptions", "... expected usize",
// "invalid value: integer `-1`, expected usize", "invalid length 24, expected
// fewer elements in array"); the caller reports them as VantError::Json.
template <>
struct Reader<DecideOptions> {
  static Result<DecideOptions> read(const Value& v, const ReadContext& ctx);
};
}  // namespace kelavant::json

#endif  // KELAVANT_CORE_SYSTEM1_DECIDE_H_
