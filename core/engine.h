// The engine: configuration, the locked memory, the model slots and the JSON
// command protocol.
#ifndef KELAVANT_CORE_ENGINE_H_
#define KELAVANT_CORE_ENGINE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/density.h"
#include "core/engine/locks.h"
#include "core/error.h"
#include "core/graph.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/memory.h"
#include "core/query.h"
#include "core/system1/decide.h"
#include "core/system1/runtime.h"

namespace kelavant {

class System1;
class Embedder;

// The engine configuration. JSON keys are the field names, in this order
// (also the order of the positional array form). Fixed once the engine is
// built.
struct VantConfig {
  DensityPolicy density;
  ClusterEngine cluster_engine = ClusterEngine::Deterministic;
  bool auto_density = true;
  std::optional<std::string> ruvo_dir;
  std::optional<std::string> embedder_dir;
  float dense_min_similarity = 0.35f;
  bool fuzzy_requires_dense = false;
  std::optional<LoadOptions> ruvo;
};

// How "decide_with_memory" attaches memory text to a state. JSON keys are the
// field names (external format).
struct GroundStyle {
  bool passages_only = false;
  std::uint64_t top = 0;
  std::string key = "memory";
  bool first = false;

  static GroundStyle defaults() { return {}; }
  static GroundStyle passages() { return {true, 3, "passage", true}; }
  bool operator==(const GroundStyle&) const = default;
};

// Vant: one engine, shared by every call on one Python Engine object, from
// any number of threads. It synchronises itself with three reader-writer
// locks, the memory lock and the two model-slot locks; which command takes
// which, and in what order, is the lock table of doc/architecture.md
// ("Locks"), kept there alone.
class Vant {
 public:
  // Reads the configuration: blank text (Unicode white space) gives all
  // defaults; anything else must be one JSON object or array read as a
  // VantConfig (VantError::Json on failure). Then builds the engine.
  static Result<std::unique_ptr<Vant>> from_json(std::string_view text);
  // Builds the engine and runs the start-up model loads of the configuration;
  // the first failing load is the error and no engine exists.
  static Result<std::unique_ptr<Vant>> create(VantConfig config);

  Vant(const Vant&) = delete;
  Vant& operator=(const Vant&) = delete;
  ~Vant();

  const VantConfig& config() const { return config_; }

  // Runs one command. `method` is matched exactly against the names of the
  // table of commands (engine.cc); `args` is any JSON value. Arguments are read
  // and checked in each command's fixed order before the operation runs, so a
  // command failing on an argument changes nothing. A command that changes
  // state builds its reply before it changes anything, so one that fails (an
  // allocation failure included) changes nothing either, with one exception:
  // "learn" with "calibrate" stores its cases before it calibrates, and keeps
  // them when the calibration fails. Takes no lock itself; each operation
  // takes the locks it needs.
  Result<json::Value> call(std::string_view method, const json::Value& args);
  // The reply of call() as compact JSON text, the same bytes json::write gives
  // for it; "query" and "snapshot" are written directly from the memory. The
  // text of a command that changes state is written before the change too.
  Result<std::string> call_text(std::string_view method, const json::Value& args);
  // The reply text of a call answered straight from its argument text, or
  // none when the call goes the general way (parse_args, then call_text).
  // Today that is "restore" of a snapshot in the snapshot writer's layout,
  // read into the new memory without a value tree; its reply and its effect
  // are those of the general way, which also handles (and reports) every
  // other text. Reads with no lock held, then takes the memory write lock
  // for the rebuild and the swap.
  std::optional<std::string> call_from_text(std::string_view method, std::string_view args_json);

  // The loaded decision model (a copy of the shared reference, taken under
  // the slot's read lock), or VantError::ModelNotLoaded.
  Result<std::shared_ptr<System1>> system1() const;

 private:
  explicit Vant(VantConfig config);

  // A reply's text, for call_text, or null for call(). A command that
  // changes state and is given a text writes its reply there (or takes the
  // room the reply needs) before the change, so that nothing after the change
  // allocates; "query" and "snapshot" write theirs there straight from the
  // memory; the other commands leave it empty.
  using ReplyText = std::optional<std::string>*;
  // call() and call_text() both: finds the command in the table of commands
  // (engine.cc), whose reader checks the arguments before its operation runs.
  Result<json::Value> dispatch(std::string_view method, const json::Value& args, ReplyText text);
  // The commands' operations (engine.cc), a member for the private
  // operations below.
  struct Operations;

  // Memory operations; each takes the memory lock it needs (the lock table).
  // The writers ingest, ensure_density and restore are all or nothing: an
  // error or an exception (std::bad_alloc included) leaves the memory as it
  // was. restore takes only a JSON object whose "version", when present, is
  // 1 (VantError::InvalidInput otherwise).
  //
  // The query's vector from the memory's embedder: the read lock is held only
  // to copy the embedder reference; the embedding runs with no lock held. A
  // missing embedder, an error or an empty reply give none.
  std::optional<std::vector<float>> dense_query(std::string_view q) const;
  // Embeds `q` with no lock held, then gives answer(memory, dense) under the
  // memory read lock, `dense` being the query's dense part or null.
  template <class Answer>
  auto with_query(std::string_view q, Answer&& answer) const;
  json::Value query(std::string_view q, std::uint64_t k) const;
  // The "query" reply as compact JSON text, the bytes json::write(query())
  // gives, written from the memory under the read lock without a value tree.
  std::string query_text(std::string_view q, std::uint64_t k) const;
  json::Value context(std::string_view q, std::uint64_t k, std::uint64_t max_chars) const;
  json::Value traverse(std::string_view start, std::uint64_t hops, std::uint64_t limit) const;
  json::Value lumenweave_search(std::string_view q) const;
  json::Value density() const;
  json::Value ensure_density(ReplyText text);
  json::Value ingest(std::span<const IngestDocument> docs, bool timed, ReplyText text);
  json::Value stats() const;
  // The snapshot record, and the same record as compact JSON text written
  // directly from the memory (under the memory read lock).
  json::Value snapshot() const;
  std::string snapshot_text() const;
  Result<json::Value> restore(const json::Value& snapshot, ReplyText text);
  // Attaches the memory's embedder to `fresh`, rebuilds it, swaps it with the
  // memory (`fresh` then holds the old one, for the caller to free after the
  // lock) and gives the "restore" reply. The memory write lock must be held.
  json::Value install_restored(Memory& fresh, ReplyText text) KV_REQUIRES(memory_mu_);
  // Swaps an empty memory, with the same embedder and cluster engine, for the
  // memory; the old one is freed after the lock.
  json::Value clear(ReplyText text);

  // Retrieves memory text for a state, grounds the state with it and decides
  // the grounded state. The memory read lock covers the retrieval only; the
  // decision runs with no engine lock held.
  Result<json::Value> decide_with_memory(const json::Value& state, const json::Value& questions,
                                         const DecideOptions& options,
                                         const std::optional<std::string>& query, std::uint64_t k,
                                         std::uint64_t max_chars, const GroundStyle& style);

  // Loads the sentence embedder from `dir` with no engine lock held, then
  // attaches it to the memory (write lock: the memory is re-embedded), gives
  // it to the loaded decision model (decision-model slot read lock) and
  // stores it in the slot (write lock), one lock at a time. Only the loading
  // and the re-embedding can fail, and neither changes anything when it does,
  // so a failed load changes nothing.
  Status load_embedder(const std::string& dir, const LoadOptions& options);
  // Loads a decision model from `dir` with no engine lock held, gives it the
  // slot's embedder (under the embedder slot's read lock) and swaps it into
  // the decision-model slot (write lock). A failed load changes nothing.
  Status load_ruvo(const std::string& dir, const LoadOptions& options);
  Result<json::Value> embed_text(const std::vector<std::string>& texts) const;

  const VantConfig config_;
  mutable engine::SharedMutex memory_mu_;
  Memory memory_ KV_GUARDED_BY(memory_mu_);
  mutable engine::SharedMutex system1_mu_;
  std::shared_ptr<System1> system1_slot_ KV_GUARDED_BY(system1_mu_);
  mutable engine::SharedMutex embedder_mu_;
  std::shared_ptr<Embedder> embedder_slot_ KV_GUARDED_BY(embedder_mu_);
};

namespace engine {

// The arguments value of a call: blank `args_json` (Unicode white space) is
// an empty object; anything else is parsed strictly as one JSON value, a
// repeated key keeping its first position and last value. The error is
// VantError::Json whose message is the reader's alone.
Result<json::Value> parse_args(std::string_view args_json);

// The value under `key`, or "missing argument '{}'". A null value counts as
// present; when `args` is not an object every key is absent.
Result<const json::Value*> arg(const json::Value& args, std::string_view key);
// As arg, then the text of a JSON string or "argument '{}' must be a string".
Result<std::string> arg_str(const json::Value& args, std::string_view key);

// The hit texts of a "passages_only" style, joined by "\n\n" in hit order:
// empty texts are skipped and not counted; the first text is taken whatever
// its length, each later one only while the joined length (bytes) stays
// within `max_chars`; the first that does not fit ends the join, and so does
// the `top`-th text taken (0: no limit).
std::string join_passages(std::span<const Hit> hits, std::uint64_t max_chars, std::uint64_t top);

// The key under which a state that is not an object or an array is kept
// when memory text is attached to it.
inline constexpr std::string_view kInputKey = "input";

// A style whose key is "input" cannot ground a state that is not an object
// or an array (that state goes under "input" itself): VantError::InvalidInput
// naming the key. Checked with the arguments, before any retrieval.
Status check_grounding(const json::Value& state, const GroundStyle& style);

// Attaches memory text to a state: the default way and by a style.
// REQUIRES (ground_state_styled): check_grounding(state, style) passes.
json::Value ground_state(const json::Value& state, const std::string& text);
json::Value ground_state_styled(const json::Value& state, const std::string& text,
                                const GroundStyle& style);

}  // namespace engine
}  // namespace kelavant

namespace kelavant::json {
template <>
struct Reader<VantConfig> {
  static Result<VantConfig> read(const Value& v, const ReadContext& ctx);
};
template <>
struct Reader<GroundStyle> {
  static Result<GroundStyle> read(const Value& v, const ReadContext& ctx);
};
}  // namespace kelavant::json

#endif  // KELAVANT_CORE_ENGINE_H_
