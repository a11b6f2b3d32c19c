#include "core/engine.h"

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/engine/snapshot.h"
#include "core/ingest.h"
#include "core/json/py_layout.h"
#include "core/lumenweave/parser.h"
#include "core/par.h"
#include "core/query.h"
#include "core/system1/decide.h"
#include "core/system1/embedder.h"
#include "core/system1/ruvo.h"
#include "core/timing.h"
#include "core/unicode.h"

// ---- configuration records -------------------------------------------------

namespace kelavant::json {

Result<VantConfig> Reader<VantConfig>::read(const Value& v, const ReadContext& ctx) {
  static const auto* const kReader = new StructReader<VantConfig>(
      std::move(StructReader<VantConfig>("struct VantConfig")
                    .field("density", &VantConfig::density)
                    .field("cluster_engine", &VantConfig::cluster_engine)
                    .field("auto_density", &VantConfig::auto_density)
                    .field("ruvo_dir", &VantConfig::ruvo_dir)
                    .field("embedder_dir", &VantConfig::embedder_dir)
                    .field("dense_min_similarity", &VantConfig::dense_min_similarity)
                    .field("fuzzy_requires_dense", &VantConfig::fuzzy_requires_dense)
                    .field("ruvo", &VantConfig::ruvo)));
  return kReader->read(v, ctx);
}

}  // namespace kelavant::json

namespace kelavant {

namespace {

// Keys of the replies written here, by reply (part of the external format); a
// key two replies share is defined once.
//
// {"ok": true}, the reply of a command with nothing else to say.
constexpr std::string_view kOk = "ok";
// "learn" with "calibrate": the learned members, then this one.
constexpr std::string_view kCalibration = "calibration";
// "ingest" and "ingest_batch": {"ingest": report, "density": summary} (the
// report's keys are beside IngestReport, the summary's in density.cc).
constexpr std::string_view kIngest = "ingest";
constexpr std::string_view kDensity = "density";
// "stats"; "restore" replies with its first two keys. The members for the
// decision model and the embedder are there only when they are loaded.
constexpr std::string_view kAtfs = "atfs";
constexpr std::string_view kNodes = "nodes";
constexpr std::string_view kEdges = "edges";
constexpr std::string_view kBlocks = "blocks";
constexpr std::string_view kVocabulary = "vocabulary";
constexpr std::string_view kRuvoLoaded = "ruvo_loaded";
constexpr std::string_view kSystem1 = "system1";
constexpr std::string_view kExperienceCases = "experience_cases";
constexpr std::string_view kRuvo = "ruvo";
constexpr std::string_view kEmbedder = "embedder";
// The "ruvo" and "embedder" members of "stats" (both have "dir").
constexpr std::string_view kDir = "dir";
constexpr std::string_view kEncoder = "encoder";
constexpr std::string_view kEnglishOnly = "english_only";
constexpr std::string_view kMaxLen = "max_len";
// "decide_with_memory": the decision with a "memory" member of "used", the
// query's "stage", "matched", "handoff" and "confidence" (as in "context"),
// and the ids of its "hits" (the query record's keys, query.h).
constexpr std::string_view kMemory = "memory";
constexpr std::string_view kUsed = "used";

}  // namespace

// ---- construction ----------------------------------------------------------

Vant::Vant(VantConfig config) : config_(std::move(config)) {
  memory_.cluster_engine = config_.cluster_engine;
  // The pool's threads start here rather than inside a command, where memory
  // may be short (see par::arena).
  par::arena();
}
Vant::~Vant() = default;

Result<std::unique_ptr<Vant>> Vant::from_json(std::string_view text) {
  if (unicode::trim_white_space(text).empty()) return create(VantConfig());
  ASSIGN_OR_RETURN(VantConfig config, json::read_text<VantConfig>(text));
  return create(std::move(config));
}

Result<std::unique_ptr<Vant>> Vant::create(VantConfig config) {
  std::unique_ptr<Vant> vant(new Vant(std::move(config)));
  const LoadOptions options = vant->config_.ruvo.value_or(LoadOptions());
  if (vant->config_.ruvo_dir) RETURN_IF_ERROR(vant->load_ruvo(*vant->config_.ruvo_dir, options));
  if (vant->config_.embedder_dir) {
    RETURN_IF_ERROR(vant->load_embedder(*vant->config_.embedder_dir, options));
  }
  return vant;
}

Result<std::shared_ptr<System1>> Vant::system1() const {
  engine::ReadLock lock(system1_mu_);
  if (!system1_slot_) return VantError::ModelNotLoaded();
  return system1_slot_;
}

// ---- argument helpers ------------------------------------------------------

namespace engine {

Result<json::Value> parse_args(std::string_view args_json) {
  if (unicode::trim_white_space(args_json).empty()) return json::Value(json::Object());
  return json::parse(args_json, json::DuplicateKeys::kLastValueFirstPosition);
}

Result<const json::Value*> arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr) {
    return VantError::InvalidInput("missing argument '" + std::string(key) + "'");
  }
  return v;
}

Result<std::string> arg_str(const json::Value& args, std::string_view key) {
  ASSIGN_OR_RETURN(const json::Value* v, arg(args, key));
  if (!v->is_string()) {
    return VantError::InvalidInput("argument '" + std::string(key) + "' must be a string");
  }
  return v->as_string();
}

}  // namespace engine

namespace {

using json::Value;

// An optional integer: taken only when it is a non-negative JSON integer.
std::uint64_t opt_u64(const Value& args, std::string_view key, std::uint64_t d) {
  const Value* v = args.find(key);
  return v != nullptr && v->is_u64() ? v->as_u64() : d;
}

std::optional<std::string> opt_str(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  if (v != nullptr && v->is_string()) return v->as_string();
  return std::nullopt;
}

Result<const Value*> arg_array(const Value& args, std::string_view key, std::string_view message) {
  ASSIGN_OR_RETURN(const Value* v, engine::arg(args, key));
  if (!v->is_array()) return VantError::InvalidInput(std::string(message));
  return v;
}

// A typed argument: reading failures are VantError::Json.
template <class T>
Result<T> read_arg(const Value& v) {
  return json::read<T>(v);
}

Result<DecideOptions> decide_opts(const Value& args) {
  const Value* v = args.find("options");
  if (v == nullptr || v->is_null()) return DecideOptions();
  return read_arg<DecideOptions>(*v);
}

Result<LoadOptions> load_opts(const Value& args) {
  const Value* v = args.find("options");
  if (v == nullptr) return LoadOptions();
  return read_arg<LoadOptions>(*v);
}

Result<Format> format_arg(const Value& args) {
  const Value* v = args.find("format");
  if (v == nullptr) return Format::Auto;
  return read_arg<Format>(*v);
}

// "style" of "decide_with_memory".
Result<GroundStyle> style_arg(const Value& args) {
  const Value* v = args.find("style");
  if (v == nullptr || v->is_null()) return GroundStyle::defaults();
  if (v->is_string()) {
    const std::string& s = v->as_string();
    if (s == "passages") return GroundStyle::passages();
    if (s == "labelled") return GroundStyle::defaults();
    return VantError::InvalidInput("unknown grounding style " + unicode::debug_quote(s) +
                                   " (passages | labelled | object)");
  }
  return read_arg<GroundStyle>(*v);
}

// The reply's text when the caller wants it (see Vant::ReplyText); called
// before the command changes anything.
void write_reply(const Value& reply, std::optional<std::string>* text) {
  if (text != nullptr) *text = json::write(reply);
}

// The {"ok": true} reply, built (and written) before the command acts.
Value ok_reply(std::optional<std::string>* text) {
  Value reply = json::Object{{std::string(kOk), true}};
  write_reply(reply, text);
  return reply;
}

// At least the length of the text of a "learn" reply for `questions`: each
// question id as a string literal (at most 6 bytes for each of its bytes, and
// the quotes) under "stored" and "trust" with a number (at most 24 bytes), and
// under "calibration" with a calibration record (its 89 bytes of keys and
// punctuation, 3 doubles and 2 integers).
std::size_t learn_reply_size(const Value& questions, bool calibration) {
  constexpr std::size_t kNumber = 32;
  constexpr std::size_t kCalibration = 256;
  std::size_t size = 64;
  if (!questions.is_object()) return size;
  for (const auto& [id, definition] : questions.as_object()) {
    const std::size_t literal = 6 * id.size() + 4;
    size += 2 * (literal + kNumber);
    if (calibration) size += literal + kCalibration;
  }
  return size;
}

// One document of "ingest" or "ingest_batch", borrowing its texts from the
// arguments value.
Result<IngestDocument> ingest_doc(const Value& args) {
  ASSIGN_OR_RETURN(Format format, format_arg(args));
  ASSIGN_OR_RETURN(const Value* text, engine::arg(args, "text"));
  if (!text->is_string()) return VantError::InvalidInput("argument 'text' must be a string");
  const Value* source = args.find("source");
  const std::string_view source_text =
      source != nullptr && source->is_string() ? std::string_view(source->as_string()) : "doc";
  return IngestDocument{text->as_string(), format, source_text};
}

}  // namespace

// ---- dispatch --------------------------------------------------------------
//
// Every command is one row of a table: its name, the reader of its arguments
// and its operation. The reader checks the arguments in the order the
// protocol fixes and gives them as one record; the operation runs only when
// the reader succeeds, so a command failing on an argument changes nothing.
// Most decision-model commands check that a model is loaded among their
// arguments; "decide_with_memory" looks the model up after its retrieval, in
// its operation, and "decide_defaults" needs none.

namespace {

struct NoArgs {};

Result<NoArgs> no_args(const Vant&, const Value&) { return NoArgs(); }

// "query" and "context" ("max_chars" for "context" only).
struct QueryArgs {
  std::string q;
  std::uint64_t k;
  std::uint64_t max_chars = 0;
};

Result<QueryArgs> query_args(const Vant&, const Value& args) {
  ASSIGN_OR_RETURN(std::string q, engine::arg_str(args, "q"));
  return QueryArgs{std::move(q), opt_u64(args, "k", 5)};
}

Result<QueryArgs> context_args(const Vant&, const Value& args) {
  ASSIGN_OR_RETURN(std::string q, engine::arg_str(args, "q"));
  return QueryArgs{std::move(q), opt_u64(args, "k", 5), opt_u64(args, "max_chars", 2000)};
}

Result<std::string> q_arg(const Vant&, const Value& args) { return engine::arg_str(args, "q"); }

struct TraverseArgs {
  std::string start;
  std::uint64_t hops;
  std::uint64_t limit;
};

Result<TraverseArgs> traverse_args(const Vant&, const Value& args) {
  ASSIGN_OR_RETURN(std::string start, engine::arg_str(args, "start"));
  return TraverseArgs{std::move(start), opt_u64(args, "hops", 2), opt_u64(args, "limit", 50)};
}

Result<IngestDocument> ingest_args(const Vant&, const Value& args) { return ingest_doc(args); }

Result<std::vector<IngestDocument>> ingest_batch_args(const Vant&, const Value& args) {
  ASSIGN_OR_RETURN(const Value* docs, arg_array(args, "docs", "'docs' must be an array"));
  std::vector<IngestDocument> batch;
  batch.reserve(docs->as_array().size());
  for (const Value& d : docs->as_array()) {
    ASSIGN_OR_RETURN(IngestDocument doc, ingest_doc(d));
    batch.push_back(doc);
  }
  return batch;
}

Result<const Value*> restore_args(const Vant&, const Value& args) {
  return engine::arg(args, "snapshot");
}

// The arguments of the commands of the decision model, each reading those it
// takes; `state` is "state", or "states" as an array.
struct ModelArgs {
  std::shared_ptr<System1> system1;
  const Value* state = nullptr;
  const Value* questions = nullptr;
  DecideOptions options;
  const Value* labels = nullptr;  // "learn"
  std::uint64_t calibrate = 0;    // "learn"
};

Result<ModelArgs> decide_args(const Vant& vant, const Value& args) {
  ModelArgs a;
  ASSIGN_OR_RETURN(a.state, engine::arg(args, "state"));
  ASSIGN_OR_RETURN(a.questions, engine::arg(args, "questions"));
  ASSIGN_OR_RETURN(a.options, decide_opts(args));
  ASSIGN_OR_RETURN(a.system1, vant.system1());
  return a;
}

Result<ModelArgs> embed_args(const Vant& vant, const Value& args) {
  ModelArgs a;
  ASSIGN_OR_RETURN(a.state, arg_array(args, "states", "'states' must be an array"));
  ASSIGN_OR_RETURN(a.system1, vant.system1());
  ASSIGN_OR_RETURN(a.questions, engine::arg(args, "questions"));
  return a;
}

// Those of "embed", then "options".
Result<ModelArgs> decide_batch_args(const Vant& vant, const Value& args) {
  ASSIGN_OR_RETURN(ModelArgs a, embed_args(vant, args));
  ASSIGN_OR_RETURN(a.options, decide_opts(args));
  return a;
}

Result<ModelArgs> predict_args(const Vant& vant, const Value& args) {
  ModelArgs a;
  ASSIGN_OR_RETURN(a.system1, vant.system1());
  ASSIGN_OR_RETURN(a.state, engine::arg(args, "state"));
  ASSIGN_OR_RETURN(a.questions, engine::arg(args, "questions"));
  return a;
}

Result<std::shared_ptr<System1>> model_arg(const Vant& vant, const Value&) {
  return vant.system1();
}

struct GroundedArgs {
  const Value* state;
  const Value* questions;
  DecideOptions options;
  std::optional<std::string> query;
  std::uint64_t k;
  std::uint64_t max_chars;
  GroundStyle style;
};

Result<GroundedArgs> decide_with_memory_args(const Vant&, const Value& args) {
  ASSIGN_OR_RETURN(const Value* state, engine::arg(args, "state"));
  ASSIGN_OR_RETURN(const Value* questions, engine::arg(args, "questions"));
  ASSIGN_OR_RETURN(DecideOptions options, decide_opts(args));
  std::optional<std::string> query = opt_str(args, "query");
  const std::uint64_t k = opt_u64(args, "k", 3);
  const std::uint64_t max_chars = opt_u64(args, "max_chars", 1200);
  ASSIGN_OR_RETURN(GroundStyle style, style_arg(args));
  RETURN_IF_ERROR(engine::check_grounding(*state, style));
  return GroundedArgs{state, questions, std::move(options), std::move(query),
                      k,     max_chars, std::move(style)};
}

Result<ModelArgs> learn_args(const Vant& vant, const Value& args) {
  ModelArgs a;
  ASSIGN_OR_RETURN(a.state, arg_array(args, "states", "'states' must be an array"));
  ASSIGN_OR_RETURN(a.labels, arg_array(args, "labels", "'labels' must be an array"));
  ASSIGN_OR_RETURN(a.system1, vant.system1());
  ASSIGN_OR_RETURN(a.questions, engine::arg(args, "questions"));
  a.calibrate = opt_u64(args, "calibrate", 0);
  return a;
}

Result<std::vector<std::string>> embed_text_args(const Vant&, const Value& args) {
  ASSIGN_OR_RETURN(const Value* texts_arg, engine::arg(args, "texts"));
  return read_arg<std::vector<std::string>>(*texts_arg);
}

struct LoadArgs {
  LoadOptions options;
  std::string dir;
};

Result<LoadArgs> load_args(const Vant&, const Value& args) {
  ASSIGN_OR_RETURN(LoadOptions options, load_opts(args));
  ASSIGN_OR_RETURN(std::string dir, engine::arg_str(args, "dir"));
  return LoadArgs{std::move(options), std::move(dir)};
}

// A row of the table: the command's name, and its reader and operation
// joined by read_then_operate.
struct Command {
  std::string_view name;
  Result<Value> (*run)(Vant& vant, const Value& args, std::optional<std::string>* text);
};

template <auto kRead, auto kOperate>
Result<Value> read_then_operate(Vant& vant, const Value& args, std::optional<std::string>* text) {
  ASSIGN_OR_RETURN(const auto read, kRead(vant, args));
  return kOperate(vant, read, text);
}

}  // namespace

// The operations, on what their readers gave. Each takes the reply's text
// (see ReplyText), which only some of them write.
struct Vant::Operations {
  using R = Result<Value>;

  // Queries are the most frequent call, and the snapshot is the one large
  // reply: given a text, both write it straight from the memory instead of
  // through a value tree.
  static R query(Vant& v, const QueryArgs& a, ReplyText text) {
    if (text == nullptr) return v.query(a.q, a.k);
    *text = v.query_text(a.q, a.k);
    return Value();
  }
  static R snapshot(Vant& v, NoArgs, ReplyText text) {
    if (text == nullptr) return v.snapshot();
    *text = v.snapshot_text();
    return Value();
  }
  static R lumenweave_search(Vant& v, const std::string& q, ReplyText) {
    return v.lumenweave_search(q);
  }
  static R context(Vant& v, const QueryArgs& a, ReplyText) {
    return v.context(a.q, a.k, a.max_chars);
  }
  static R traverse(Vant& v, const TraverseArgs& a, ReplyText) {
    return v.traverse(a.start, a.hops, a.limit);
  }
  static R ingest(Vant& v, const IngestDocument& doc, ReplyText text) {
    return v.ingest(std::span(&doc, 1), /*timed=*/false, text);
  }
  static R ingest_batch(Vant& v, const std::vector<IngestDocument>& batch, ReplyText text) {
    return v.ingest(batch, /*timed=*/true, text);
  }
  static R clear(Vant& v, NoArgs, ReplyText text) { return v.clear(text); }
  static R stats(Vant& v, NoArgs, ReplyText) { return v.stats(); }
  static R density(Vant& v, NoArgs, ReplyText) { return v.density(); }
  static R ensure_density(Vant& v, NoArgs, ReplyText text) { return v.ensure_density(text); }
  static R restore(Vant& v, const Value* snapshot, ReplyText text) {
    return v.restore(*snapshot, text);
  }
  static R decide(Vant&, const ModelArgs& a, ReplyText) {
    return a.system1->decide(*a.state, *a.questions, a.options);
  }
  static R decide_batch(Vant&, const ModelArgs& a, ReplyText) {
    return a.system1->decide_batch(a.state->as_array(), *a.questions, a.options);
  }
  static R decide_with_memory(Vant& v, const GroundedArgs& a, ReplyText) {
    return v.decide_with_memory(*a.state, *a.questions, a.options, a.query, a.k, a.max_chars,
                                a.style);
  }
  static R decide_defaults(Vant&, NoArgs, ReplyText) { return to_json(DecideOptions()); }
  static R learn(Vant&, const ModelArgs& a, ReplyText text) {
    // Learning stores before it replies, so the room for the reply and its
    // text is taken first: nothing after the store allocates.
    Value reply = json::Object();
    reply.as_object().reserve(3);
    if (text != nullptr) text->emplace().reserve(learn_reply_size(*a.questions, a.calibrate > 0));
    ASSIGN_OR_RETURN(Value learned,
                     a.system1->learn(a.state->as_array(), *a.questions, a.labels->as_array()));
    if (a.calibrate > 0) {
      ASSIGN_OR_RETURN(Value calibration, a.system1->calibrate(a.state->as_array(), *a.questions,
                                                               a.labels->as_array(), a.calibrate));
      if (learned.is_object()) {
        for (auto& [key, value] : learned.as_object()) {
          reply.as_object().push_back(std::move(key), std::move(value));
        }
        reply.as_object().push_back(std::string(kCalibration), std::move(calibration));
        learned = std::move(reply);
      }
    }
    if (text != nullptr) json::write_to(**text, learned);
    return learned;
  }
  static R embed(Vant&, const ModelArgs& a, ReplyText) {
    return a.system1->embed(a.state->as_array(), *a.questions);
  }
  static R predict(Vant&, const ModelArgs& a, ReplyText) {
    return a.system1->model()->predict(*a.state, *a.questions);
  }
  static R forget(Vant&, const std::shared_ptr<System1>& system1, ReplyText text) {
    Value reply = ok_reply(text);
    system1->forget();
    return reply;
  }
  static R embed_text(Vant& v, const std::vector<std::string>& texts, ReplyText) {
    return v.embed_text(texts);
  }
  static R load_ruvo(Vant& v, const LoadArgs& a, ReplyText text) {
    Value reply = ok_reply(text);
    RETURN_IF_ERROR(v.load_ruvo(a.dir, a.options));
    return reply;
  }
  static R load_embedder(Vant& v, const LoadArgs& a, ReplyText text) {
    Value reply = ok_reply(text);
    RETURN_IF_ERROR(v.load_embedder(a.dir, a.options));
    return reply;
  }
};

Result<json::Value> Vant::call(std::string_view method, const json::Value& args) {
  return dispatch(method, args, nullptr);
}

Result<json::Value> Vant::dispatch(std::string_view method, const json::Value& args,
                                   ReplyText text) {
  using O = Operations;
  // The commands, the most frequent first: the one list of them, whose names
  // the tests and the reply digest read from these rows (tests/
  // engine_commands.py, which says how each place is checked). A command is
  // its operation in `Operations`, its argument reader and its row here; a
  // row added here fails the tests until every other place knows the command:
  // the README's command tables and its "Threads" lists (or the commands
  // tests/test_readme.py says those leave out), the lock table of
  // doc/architecture.md, the `Literal` of python/kelavant/_kelavant.pyi, the
  // digest's fixtures (scripts/reply_digest.py), the dispatch test's table in
  // engine_test.cc, and the steps, reading calls or left-out commands of
  // tests/test_rebuild_differential.py. A command that changes the memory or
  // a model also wants its cases in tests/test_out_of_memory.py, which no
  // test checks.
  static constexpr Command kCommands[] = {
      {"query", read_then_operate<query_args, O::query>},
      {"lumenweave_search", read_then_operate<q_arg, O::lumenweave_search>},
      {"context", read_then_operate<context_args, O::context>},
      {"traverse", read_then_operate<traverse_args, O::traverse>},
      {"ingest", read_then_operate<ingest_args, O::ingest>},
      {"ingest_batch", read_then_operate<ingest_batch_args, O::ingest_batch>},
      {"clear", read_then_operate<no_args, O::clear>},
      {"stats", read_then_operate<no_args, O::stats>},
      {"snapshot", read_then_operate<no_args, O::snapshot>},
      {"density", read_then_operate<no_args, O::density>},
      {"ensure_density", read_then_operate<no_args, O::ensure_density>},
      {"restore", read_then_operate<restore_args, O::restore>},
      {"decide", read_then_operate<decide_args, O::decide>},
      {"decide_batch", read_then_operate<decide_batch_args, O::decide_batch>},
      {"decide_with_memory", read_then_operate<decide_with_memory_args, O::decide_with_memory>},
      {"decide_defaults", read_then_operate<no_args, O::decide_defaults>},
      {"learn", read_then_operate<learn_args, O::learn>},
      {"embed", read_then_operate<embed_args, O::embed>},
      {"predict", read_then_operate<predict_args, O::predict>},
      {"forget", read_then_operate<model_arg, O::forget>},
      {"embed_text", read_then_operate<embed_text_args, O::embed_text>},
      {"load_ruvo", read_then_operate<load_args, O::load_ruvo>},
      {"load_embedder", read_then_operate<load_args, O::load_embedder>},
  };
  for (const Command& command : kCommands) {
    if (command.name == method) return command.run(*this, args, text);
  }
  return VantError::InvalidInput("unknown method '" + std::string(method) + "'");
}

Result<std::string> Vant::call_text(std::string_view method, const json::Value& args) {
  std::optional<std::string> text;
  ASSIGN_OR_RETURN(const json::Value reply, dispatch(method, args, &text));
  if (text) return std::move(*text);
  return json::write(reply);
}

// ---- memory operations -----------------------------------------------------

namespace {

// The snapshot record and its readers and writer (engine/snapshot.h).
using engine::kSnapshotAtfs;
using engine::kSnapshotConcepts;
using engine::kSnapshotLinks;
using engine::kSnapshotTexts;
using engine::kSnapshotVersion;
using engine::read_pairs;
using engine::read_texts;
using engine::scan_restore_args;
using engine::write_snapshot;

}  // namespace

std::optional<std::vector<float>> Vant::dense_query(std::string_view q) const {
  std::shared_ptr<TextEmbedder> embedder;
  {
    engine::ReadLock lock(memory_mu_);
    embedder = memory_.embedder;
  }
  if (!embedder) return std::nullopt;
  const std::string text(q);
  Result<std::vector<std::vector<float>>> vectors = embedder->embed_texts(std::span(&text, 1));
  if (!vectors.ok() || vectors->empty()) return std::nullopt;
  return std::move(vectors->back());
}

namespace {
// The dense part of a query over `memory`, when the query has a vector.
// REQUIRES: the memory lock is held for as long as the result is used.
std::optional<DenseQuery> make_dense(const Memory& memory, const VantConfig& config,
                                     std::optional<std::vector<float>> vector) {
  if (!vector) return std::nullopt;
  return DenseQuery{std::move(*vector), memory.dense, config.dense_min_similarity,
                    config.fuzzy_requires_dense};
}
}  // namespace

template <class Answer>
auto Vant::with_query(std::string_view q, Answer&& answer) const {
  std::optional<std::vector<float>> vector = dense_query(q);
  engine::ReadLock lock(memory_mu_);
  const std::optional<DenseQuery> dense = make_dense(memory_, config_, std::move(vector));
  return answer(memory_, dense ? &*dense : nullptr);
}

json::Value Vant::query(std::string_view q, std::uint64_t k) const {
  return with_query(q, [&](const Memory& memory, const DenseQuery* dense) {
    return to_json(query_with(memory.graph, memory.index, q, k, dense));
  });
}

std::string Vant::query_text(std::string_view q, std::uint64_t k) const {
  return with_query(q, [&](const Memory& memory, const DenseQuery* dense) {
    std::string out;
    append_json(out, memory.graph, memory.index,
                answer_query(memory.graph, memory.index, q, k, dense));
    return out;
  });
}

json::Value Vant::context(std::string_view q, std::uint64_t k, std::uint64_t max_chars) const {
  ContextResult c = with_query(q, [&](const Memory& memory, const DenseQuery* dense) {
    return context_with(memory.graph, memory.index, q, k, max_chars, dense);
  });
  return to_json(std::move(c));
}

json::Value Vant::traverse(std::string_view start, std::uint64_t hops, std::uint64_t limit) const {
  engine::ReadLock lock(memory_mu_);
  return to_json(query::traverse(memory_.graph, memory_.index, start, hops, limit));
}

json::Value Vant::lumenweave_search(std::string_view q) const {
  engine::ReadLock lock(memory_mu_);
  return query::lumenweave_search(memory_.lumenweave_json(), q);
}

json::Value Vant::density() const {
  engine::ReadLock lock(memory_mu_);
  return to_json(density::measure(memory_, config_.density));
}

// The memory writers stage their work in a MemoryChange and build the reply
// before they commit, so a failure anywhere leaves the memory as it was. After
// the commit the lock is let go before the change is dropped, so that what the
// memory held before is freed with no lock held.

json::Value Vant::ensure_density(ReplyText text) {
  engine::WriteLock lock(memory_mu_);
  MemoryChange change(memory_);
  json::Value reply = to_json(density::ensure(change, config_.density));
  write_reply(reply, text);
  change.commit();
  lock.unlock();
  return reply;
}

json::Value Vant::ingest(std::span<const IngestDocument> docs, bool timed, ReplyText text) {
  engine::WriteLock lock(memory_mu_);
  MemoryChange change(memory_);
  const IngestReport report = change.draft().ingest_many(docs);
  const auto start = timing::Clock::now();
  json::Value density;
  if (config_.auto_density) {
    density = summary_json(density::ensure(change, config_.density));
  }
  if (timed && timing::enabled()) {
    timing::line("[kelavant] ingest_batch density " + timing::since(start));
  }
  json::Value reply = json::Object{{std::string(kIngest), report.to_json()},
                                   {std::string(kDensity), std::move(density)}};
  write_reply(reply, text);
  change.commit();
  lock.unlock();
  return reply;
}

json::Value Vant::stats() const {
  engine::ReadLock lock(memory_mu_);
  json::Object out{{std::string(kAtfs), memory_.atfs.size()},
                   {std::string(kNodes), memory_.graph.nodes.size()},
                   {std::string(kEdges), memory_.graph.edge_count},
                   {std::string(kBlocks), memory_.graph.blocks.size()},
                   {std::string(kVocabulary), memory_.index.vocabulary.size()},
                   {std::string(kRuvoLoaded), false}};
  {
    engine::ReadLock slot(system1_mu_);
    if (system1_slot_) {
      out.set(std::string(kRuvoLoaded), true);
      const RuvoModel& model = *system1_slot_->model();
      out.push_back(std::string(kSystem1), system1_slot_->stats());
      out.push_back(std::string(kExperienceCases), system1_slot_->experience_size());
      out.push_back(std::string(kRuvo),
                    json::Object{{std::string(kDir), model.dir().string()},
                                 {std::string(kEncoder), model.encoder()},
                                 {std::string(kEnglishOnly), model.english_only()}});
    }
  }
  {
    engine::ReadLock slot(embedder_mu_);
    if (embedder_slot_) {
      out.push_back(std::string(kEmbedder),
                    json::Object{{std::string(kDir), embedder_slot_->dir().string()},
                                 {std::string(kMaxLen), embedder_slot_->max_seq_length()}});
    }
  }
  return out;
}

std::string Vant::snapshot_text() const {
  engine::ReadLock lock(memory_mu_);
  return write_snapshot(memory_);
}

json::Value Vant::snapshot() const {
  // The value of the one writer's text: it cannot fail to parse.
  Result<json::Value> parsed = json::parse(snapshot_text());
  KV_CHECK(parsed.ok());
  return std::move(parsed).value();
}

Result<json::Value> Vant::restore(const json::Value& snapshot, ReplyText text) {
  static const Value& kEmptyArray = *new Value(json::Array());  // never destroyed
  static const Value& kEmptyObject = *new Value(json::Object());
  // Checked before anything is read: a snapshot sent as text, or one of a
  // format this engine does not know, must not pass for an empty memory.
  if (!snapshot.is_object()) return VantError::InvalidInput("snapshot must be a JSON object");
  if (const Value* version = snapshot.find(kSnapshotVersion);
      version != nullptr && !(version->is_u64() && version->as_u64() == 1)) {
    return VantError::InvalidInput("unsupported snapshot version " + json::write(*version) +
                                   ", expected 1");
  }
  auto part = [&](std::string_view key, const Value& absent) -> const Value& {
    const Value* v = snapshot.find(key);
    return v != nullptr ? *v : absent;
  };
  // The records are read before the lock, which only the rebuild and the swap
  // need. Declared before the lock: after the swap `fresh` holds the old
  // memory, which is freed once the lock is released.
  auto fresh = std::make_unique<Memory>();
  fresh->cluster_engine = config_.cluster_engine;
  ASSIGN_OR_RETURN(fresh->atfs, json::read<std::vector<Atf>>(part(kSnapshotAtfs, kEmptyArray)));
  ASSIGN_OR_RETURN(fresh->links, read_pairs(part(kSnapshotLinks, kEmptyArray)));
  ASSIGN_OR_RETURN(fresh->texts, read_texts(part(kSnapshotTexts, kEmptyObject)));
  ASSIGN_OR_RETURN(fresh->concepts, read_pairs(part(kSnapshotConcepts, kEmptyArray)));
  engine::WriteLock lock(memory_mu_);
  return install_restored(*fresh, text);
}

json::Value Vant::install_restored(Memory& fresh, ReplyText text) {
  fresh.set_embedder(memory_.embedder);
  // The memory it replaces is still whole: its index is built on.
  fresh.rebuild(&memory_);
  // The reply is built before the swap, so nothing after it can fail.
  json::Value reply = json::Object{{std::string(kAtfs), fresh.atfs.size()},
                                   {std::string(kNodes), fresh.graph.nodes.size()}};
  write_reply(reply, text);
  static_assert(std::is_nothrow_swappable_v<Memory>);
  std::swap(memory_, fresh);
  return reply;
}

std::optional<std::string> Vant::call_from_text(std::string_view method,
                                                std::string_view args_json) {
  if (method != "restore") return std::nullopt;
  auto fresh = std::make_unique<Memory>();  // read and freed outside the lock, as in restore()
  fresh->cluster_engine = config_.cluster_engine;
  if (!scan_restore_args(args_json, *fresh)) return std::nullopt;
  std::optional<std::string> text;
  engine::WriteLock lock(memory_mu_);
  install_restored(*fresh, &text);
  return text;
}

Result<json::Value> Vant::decide_with_memory(const json::Value& state, const json::Value& questions,
                                             const DecideOptions& options,
                                             const std::optional<std::string>& query,
                                             std::uint64_t k, std::uint64_t max_chars,
                                             const GroundStyle& style) {
  const std::string q = query ? *query : json::text_or_py(state);
  std::string text;
  QueryResult result;
  with_query(q, [&](const Memory& memory, const DenseQuery* dense) {
    ContextResult c = context_with(memory.graph, memory.index, q, k, max_chars, dense);
    result = std::move(c.result);
    if (style.passages_only && !result.handoff) {
      text = engine::join_passages(result.hits, max_chars, style.top);
    } else {
      text = std::move(c.context);
    }
  });
  const bool default_style = !style.passages_only && style.key == "memory" && !style.first;
  const json::Value grounded = default_style ? engine::ground_state(state, text)
                                             : engine::ground_state_styled(state, text, style);
  ASSIGN_OR_RETURN(std::shared_ptr<System1> system1, this->system1());
  ASSIGN_OR_RETURN(json::Value decision, system1->decide(grounded, questions, options));
  json::Array hits;
  hits.reserve(result.hits.size());
  for (const Hit& hit : result.hits) hits.push_back(hit.id);
  json::Object memory{{std::string(kUsed), !text.empty()},
                      {std::string(query::kStage), to_json(result.stage)},
                      {std::string(query::kMatched), result.matched},
                      {std::string(query::kHandoff), result.handoff},
                      {std::string(query::kConfidence), result.confidence},
                      {std::string(query::kHits), std::move(hits)}};
  if (decision.is_object()) decision.as_object().set(std::string(kMemory), std::move(memory));
  return decision;
}

Status Vant::load_embedder(const std::string& dir, const LoadOptions& options) {
  ASSIGN_OR_RETURN(std::shared_ptr<Embedder> embedder, Embedder::load(dir, options));
  // Re-embedding the memory allocates, and leaves the memory as it was when
  // that fails; it goes first, so that nothing can fail once the decision
  // model has the new embedder.
  {
    engine::WriteLock lock(memory_mu_);
    memory_.set_embedder(embedder);
  }
  {
    engine::ReadLock lock(system1_mu_);
    if (system1_slot_) system1_slot_->set_embedder(embedder);
  }
  engine::WriteLock lock(embedder_mu_);
  embedder_slot_ = std::move(embedder);
  return OkStatus();
}

Status Vant::load_ruvo(const std::string& dir, const LoadOptions& options) {
  ASSIGN_OR_RETURN(std::shared_ptr<RuvoModel> model, RuvoModel::load(dir, options));
  std::shared_ptr<System1> fresh = System1::create(std::move(model));
  {
    engine::ReadLock lock(embedder_mu_);
    fresh->set_embedder(embedder_slot_);
  }
  engine::WriteLock lock(system1_mu_);
  system1_slot_ = std::move(fresh);
  return OkStatus();
}

Result<json::Value> Vant::embed_text(const std::vector<std::string>& texts) const {
  std::shared_ptr<Embedder> embedder;
  {
    engine::ReadLock lock(embedder_mu_);
    embedder = embedder_slot_;
  }
  if (!embedder) return VantError::Model("no embedder loaded: call load_embedder");
  ASSIGN_OR_RETURN(std::vector<std::vector<float>> vectors, embedder->embed(texts));
  json::Array out;
  out.reserve(vectors.size());
  for (const std::vector<float>& v : vectors) {
    json::Array row;
    row.reserve(v.size());
    for (float f : v) row.push_back(f);
    out.push_back(std::move(row));
  }
  return json::Value(std::move(out));
}

json::Value Vant::clear(ReplyText text) {
  json::Value reply = ok_reply(text);
  // Made before the lock; after the swap it holds the old memory, which is
  // freed once the lock is released.
  auto emptied = std::make_unique<Memory>();
  engine::WriteLock lock(memory_mu_);
  emptied->embedder = memory_.embedder;
  emptied->cluster_engine = memory_.cluster_engine;
  std::swap(memory_, *emptied);
  return reply;
}

}  // namespace kelavant
