#include "core/engine.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/ingest.h"
#include "core/lumenweave/parser.h"
#include "core/par.h"
#include "core/query.h"
#include "core/system1/decide.h"
#include "core/system1/embedder.h"
#include "core/system1/ruvo.h"
#include "core/system1/sequence.h"
#include "core/timing.h"
#include "core/unicode.h"

namespace kelavant {

// ---- configuration records -------------------------------------------------

}  // namespace kelavant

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

Result<GroundStyle> Reader<GroundStyle>::read(const Value& v, const ReadContext& ctx) {
  static const auto* const kReader = new StructReader<GroundStyle>(
      std::move(StructReader<GroundStyle>("struct GroundStyle")
                    .field("passages_only", &GroundStyle::passages_only)
                    .field("top", &GroundStyle::top)
                    .field("key", &GroundStyle::key)
                    .field("first", &GroundStyle::first)));
  return kReader->read(v, ctx);
}

}  // namespace kelavant::json

namespace kelavant {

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
  std::shared_lock lock(system1_mu_);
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
  Value reply = json::Object{{"ok", true}};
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

Result<json::Value> Vant::call(std::string_view method, const json::Value& args) {
  return dispatch(method, args, nullptr);
}

Result<json::Value> Vant::dispatch(std::string_view method, const json::Value& args,
                                   ReplyText text) {
  // Argument checks of each command, in the order the protocol fixes.
  if (method == "query") {
    ASSIGN_OR_RETURN(std::string q, engine::arg_str(args, "q"));
    return query(q, opt_u64(args, "k", 5));
  }
  if (method == "lumenweave_search") {
    ASSIGN_OR_RETURN(std::string q, engine::arg_str(args, "q"));
    return lumenweave_search(q);
  }
  if (method == "context") {
    ASSIGN_OR_RETURN(std::string q, engine::arg_str(args, "q"));
    return context(q, opt_u64(args, "k", 5), opt_u64(args, "max_chars", 2000));
  }
  if (method == "traverse") {
    ASSIGN_OR_RETURN(std::string start, engine::arg_str(args, "start"));
    return traverse(start, opt_u64(args, "hops", 2), opt_u64(args, "limit", 50));
  }
  if (method == "ingest") {
    ASSIGN_OR_RETURN(const IngestDocument doc, ingest_doc(args));
    return ingest(std::span(&doc, 1), /*timed=*/false, text);
  }
  if (method == "ingest_batch") {
    ASSIGN_OR_RETURN(const Value* docs, arg_array(args, "docs", "'docs' must be an array"));
    std::vector<IngestDocument> batch;
    batch.reserve(docs->as_array().size());
    for (const Value& d : docs->as_array()) {
      ASSIGN_OR_RETURN(IngestDocument doc, ingest_doc(d));
      batch.push_back(doc);
    }
    return ingest(batch, /*timed=*/true, text);
  }
  if (method == "clear") return clear(text);
  if (method == "stats") return stats();
  if (method == "snapshot") return snapshot();
  if (method == "density") return density();
  if (method == "ensure_density") return ensure_density(text);
  if (method == "restore") {
    ASSIGN_OR_RETURN(const Value* snap, engine::arg(args, "snapshot"));
    return restore(*snap, text);
  }
  if (method == "decide") {
    ASSIGN_OR_RETURN(const Value* state, engine::arg(args, "state"));
    ASSIGN_OR_RETURN(const Value* questions, engine::arg(args, "questions"));
    ASSIGN_OR_RETURN(DecideOptions options, decide_opts(args));
    ASSIGN_OR_RETURN(std::shared_ptr<System1> system1, this->system1());
    return system1->decide(*state, *questions, options);
  }
  if (method == "decide_batch") {
    ASSIGN_OR_RETURN(const Value* states, arg_array(args, "states", "'states' must be an array"));
    ASSIGN_OR_RETURN(std::shared_ptr<System1> system1, this->system1());
    ASSIGN_OR_RETURN(const Value* questions, engine::arg(args, "questions"));
    ASSIGN_OR_RETURN(DecideOptions options, decide_opts(args));
    return system1->decide_batch(states->as_array(), *questions, options);
  }
  if (method == "decide_with_memory") {
    ASSIGN_OR_RETURN(const Value* state, engine::arg(args, "state"));
    ASSIGN_OR_RETURN(const Value* questions, engine::arg(args, "questions"));
    ASSIGN_OR_RETURN(DecideOptions options, decide_opts(args));
    const std::optional<std::string> query = opt_str(args, "query");
    const std::uint64_t k = opt_u64(args, "k", 3);
    const std::uint64_t max_chars = opt_u64(args, "max_chars", 1200);
    ASSIGN_OR_RETURN(GroundStyle style, style_arg(args));
    return decide_with_memory(*state, *questions, options, query, k, max_chars, style);
  }
  if (method == "decide_defaults") return to_json(DecideOptions());
  if (method == "learn") {
    ASSIGN_OR_RETURN(const Value* states, arg_array(args, "states", "'states' must be an array"));
    ASSIGN_OR_RETURN(const Value* labels, arg_array(args, "labels", "'labels' must be an array"));
    ASSIGN_OR_RETURN(std::shared_ptr<System1> system1, this->system1());
    ASSIGN_OR_RETURN(const Value* questions, engine::arg(args, "questions"));
    const std::uint64_t calibrate = opt_u64(args, "calibrate", 0);
    // Learning stores before it replies, so the room for the reply and its
    // text is taken first: nothing after the store allocates.
    Value reply = json::Object();
    reply.as_object().reserve(3);
    if (text != nullptr) text->emplace().reserve(learn_reply_size(*questions, calibrate > 0));
    ASSIGN_OR_RETURN(Value learned,
                     system1->learn(states->as_array(), *questions, labels->as_array()));
    if (calibrate > 0) {
      ASSIGN_OR_RETURN(Value calibration, system1->calibrate(states->as_array(), *questions,
                                                             labels->as_array(), calibrate));
      if (learned.is_object()) {
        for (auto& [key, value] : learned.as_object()) {
          reply.as_object().push_back(std::move(key), std::move(value));
        }
        reply.as_object().push_back("calibration", std::move(calibration));
        learned = std::move(reply);
      }
    }
    if (text != nullptr) json::write_to(**text, learned);
    return learned;
  }
  if (method == "embed") {
    ASSIGN_OR_RETURN(const Value* states, arg_array(args, "states", "'states' must be an array"));
    ASSIGN_OR_RETURN(std::shared_ptr<System1> system1, this->system1());
    ASSIGN_OR_RETURN(const Value* questions, engine::arg(args, "questions"));
    return system1->embed(states->as_array(), *questions);
  }
  if (method == "predict") {
    ASSIGN_OR_RETURN(std::shared_ptr<System1> system1, this->system1());
    ASSIGN_OR_RETURN(const Value* state, engine::arg(args, "state"));
    ASSIGN_OR_RETURN(const Value* questions, engine::arg(args, "questions"));
    return system1->model()->predict(*state, *questions);
  }
  if (method == "forget") {
    ASSIGN_OR_RETURN(std::shared_ptr<System1> system1, this->system1());
    Value reply = ok_reply(text);
    system1->forget();
    return reply;
  }
  if (method == "embed_text") {
    ASSIGN_OR_RETURN(const Value* texts_arg, engine::arg(args, "texts"));
    ASSIGN_OR_RETURN(std::vector<std::string> texts,
                     read_arg<std::vector<std::string>>(*texts_arg));
    return embed_text(texts);
  }
  if (method == "load_ruvo") {
    ASSIGN_OR_RETURN(LoadOptions options, load_opts(args));
    ASSIGN_OR_RETURN(std::string dir, engine::arg_str(args, "dir"));
    Value reply = ok_reply(text);
    RETURN_IF_ERROR(load_ruvo(dir, options));
    return reply;
  }
  if (method == "load_embedder") {
    ASSIGN_OR_RETURN(LoadOptions options, load_opts(args));
    ASSIGN_OR_RETURN(std::string dir, engine::arg_str(args, "dir"));
    Value reply = ok_reply(text);
    RETURN_IF_ERROR(load_embedder(dir, options));
    return reply;
  }
  return VantError::InvalidInput("unknown method '" + std::string(method) + "'");
}

Result<std::string> Vant::call_text(std::string_view method, const json::Value& args) {
  // The snapshot is the one large reply: it is written straight from the
  // memory instead of through a value tree.
  if (method == "snapshot") return snapshot_text();
  // Queries are the most frequent call: their reply is written straight
  // from the result, with the argument checks of call().
  if (method == "query") {
    ASSIGN_OR_RETURN(std::string q, engine::arg_str(args, "q"));
    return query_text(q, opt_u64(args, "k", 5));
  }
  std::optional<std::string> text;
  ASSIGN_OR_RETURN(const json::Value reply, dispatch(method, args, &text));
  if (text) return std::move(*text);
  return json::write(reply);
}

// ---- memory operations -----------------------------------------------------

namespace {

// Keys of the snapshot record, in their order (part of the external format).
constexpr std::string_view kSnapshotVersion = "version";
constexpr std::string_view kSnapshotAtfs = "atfs";
constexpr std::string_view kSnapshotLinks = "links";
constexpr std::string_view kSnapshotTexts = "texts";
constexpr std::string_view kSnapshotConcepts = "concepts";

// A list of [string, string] pairs ("links", "concepts" of a snapshot).
Result<std::vector<IdPair>> read_pairs(const Value& v) {
  json::ReadContext ctx;
  if (!v.is_array()) return json::invalid_type(ctx, v, "a sequence");
  std::vector<IdPair> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    if (!e.is_array()) return json::invalid_type(ctx, e, "a tuple of size 2");
    const json::Array& a = e.as_array();
    if (a.size() != 2) {
      return ctx.error(
          e, "invalid length " + std::to_string(a.size()) + ", expected a tuple of size 2");
    }
    ASSIGN_OR_RETURN(std::string first, json::read<std::string>(a[0]));
    ASSIGN_OR_RETURN(std::string second, json::read<std::string>(a[1]));
    out.emplace_back(std::move(first), std::move(second));
  }
  return out;
}

Result<TextMap> read_texts(const Value& v) {
  json::ReadContext ctx;
  if (!v.is_object()) return json::invalid_type(ctx, v, "a map");
  TextMap out;
  out.reserve(v.as_object().size());
  for (const auto& [k, text] : v.as_object()) {
    ASSIGN_OR_RETURN(std::string t, json::read<std::string>(text));
    out.insert_or_assign(k, std::move(t));
  }
  return out;
}

// ---- "restore" arguments read straight from their text ----------------------
//
// The arguments of a "restore" whose snapshot has the writer's layout are
// read from the text into the records directly: no value tree, no copies.
// Each scan_ function takes one construct and returns false when the text
// holds anything else; the caller then reads the text the general way, which
// reports any error. So what these accept, they read exactly as the general
// way does.

bool scan_string_list(json::Scanner& in, std::vector<std::string>& out) {
  if (!in.consume('[')) return false;
  if (in.consume(']')) return true;
  do {
    if (!in.string(out.emplace_back())) return false;
  } while (in.consume(','));
  return in.consume(']');
}

// [[string, string], ...]
bool scan_pairs(json::Scanner& in, std::vector<IdPair>& out) {
  if (!in.consume('[')) return false;
  if (in.consume(']')) return true;
  do {
    IdPair& pair = out.emplace_back();
    if (!in.consume('[') || !in.string(pair.first) || !in.consume(',') || !in.string(pair.second) ||
        !in.consume(']')) {
      return false;
    }
  } while (in.consume(','));
  out.shrink_to_fit();
  return in.consume(']');
}

// A record as the object of its seven keys in field order.
bool scan_atf(json::Scanner& in, Atf& atf) {
  return in.consume('{') && in.key(kAtfId) && in.string(atf.id) && in.consume(',') &&
         in.key(kAtfAction) && in.string(atf.action) && in.consume(',') && in.key(kAtfInput) &&
         in.string(atf.input) && in.consume(',') && in.key(kAtfLogic) && in.string(atf.logic) &&
         in.consume(',') && in.key(kAtfDataConnections) &&
         scan_string_list(in, atf.data_connections) && in.consume(',') && in.key(kAtfAccess) &&
         in.string(atf.access) && in.consume(',') && in.key(kAtfEvents) && in.string(atf.events) &&
         in.consume('}');
}

bool scan_atfs(json::Scanner& in, std::vector<Atf>& out) {
  if (!in.consume('[')) return false;
  if (!in.consume(']')) {
    do {
      if (!scan_atf(in, out.emplace_back())) return false;
    } while (in.consume(','));
    if (!in.consume(']')) return false;
  }
  out.shrink_to_fit();
  return true;
}

// The texts object. A repeated id is left to the general way.
bool scan_texts(json::Scanner& in, TextMap& out) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (!in.consume('{')) return false;
  if (!in.consume('}')) {
    do {
      auto& [id, text] = entries.emplace_back();
      if (!in.string(id) || !in.consume(':') || !in.string(text)) return false;
    } while (in.consume(','));
    if (!in.consume('}')) return false;
  }
  // The map is filled as read_texts fills it (same reserve, same order), so
  // its iteration order is the same too.
  out.reserve(entries.size());
  for (auto& [id, text] : entries) out.insert_or_assign(std::move(id), std::move(text));
  return out.size() == entries.size();
}

// {"snapshot": {...}} with the snapshot's keys each at most once, in any
// order, into `memory`.
bool scan_restore_args(std::string_view args_json, Memory& memory) {
  json::Scanner in(args_json);
  if (!in.consume('{') || !in.key("snapshot") || !in.consume('{')) return false;
  bool seen[5] = {false, false, false, false, false};
  if (!in.consume('}')) {
    do {
      std::string key;
      if (!in.string(key) || !in.consume(':')) return false;
      const std::string_view keys[] = {kSnapshotVersion, kSnapshotAtfs, kSnapshotLinks,
                                       kSnapshotTexts, kSnapshotConcepts};
      const std::size_t k = std::find(std::begin(keys), std::end(keys), key) - std::begin(keys);
      if (k == 5 || seen[k]) return false;
      seen[k] = true;
      json::Value version;
      const bool read = k == 0   ? in.value(version, 2)
                        : k == 1 ? scan_atfs(in, memory.atfs)
                        : k == 2 ? scan_pairs(in, memory.links)
                        : k == 3 ? scan_texts(in, memory.texts)
                                 : scan_pairs(in, memory.concepts);
      // Anything but version 1 goes the general way, which reports it.
      if (!read || (k == 0 && !(version.is_u64() && version.as_u64() == 1))) return false;
    } while (in.consume(','));
    if (!in.consume('}')) return false;
  }
  return in.consume('}') && in.at_end();
}

// Room for `size` bytes of a large text that is then written once from start
// to end. Where transparent huge pages are given on request, its pages are
// asked to be huge: writing it then takes a few page faults, not one per
// 4 KiB, which is most of the cost of joining the snapshot's pieces.
void reserve_text(std::string& out, std::size_t size) {
  out.reserve(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  // Only a hint: without huge pages the text is written all the same.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// Items per piece of a snapshot that is written on the pool.
constexpr std::size_t kSnapshotChunk = 1024;
// Texts from which the walk of the text map runs beside the other parts.
constexpr std::size_t kSnapshotWalkAside = 8 * kSnapshotChunk;

// A part of the snapshot (the items of one list or map) in compact JSON,
// items separated by ",", as pieces of kSnapshotChunk items written on the
// pool; write_one(out, i) writes item i and size_hint(i) guesses its length.
template <class WriteOne, class SizeHint>
std::vector<std::string> write_items(std::size_t n, WriteOne&& write_one, SizeHint&& size_hint) {
  auto piece = [&](std::size_t c) {
    const std::size_t begin = c * kSnapshotChunk;
    const std::size_t end = std::min(n, begin + kSnapshotChunk);
    std::size_t hint = 0;
    for (std::size_t i = begin; i < end; ++i) hint += size_hint(i) + 1;
    std::string text;
    text.reserve(hint + hint / 8);
    for (std::size_t i = begin; i < end; ++i) {
      if (i > 0) text += ',';
      write_one(text, i);
    }
    return text;
  };
  const std::size_t chunks = (n + kSnapshotChunk - 1) / kSnapshotChunk;
  if (chunks <= 1) return std::vector<std::string>(chunks, piece(0));
  return par::map_index(chunks, piece);
}

std::vector<std::string> write_pairs(std::span<const IdPair> pairs) {
  return write_items(
      pairs.size(),
      [&](std::string& out, std::size_t i) {
        out += '[';
        json::append_string(out, pairs[i].first);
        out += ',';
        json::append_string(out, pairs[i].second);
        out += ']';
      },
      [&](std::size_t i) { return pairs[i].first.size() + pairs[i].second.size() + 7; });
}

// The snapshot record in compact JSON, written straight from the memory's
// fields: {"version": 1, "atfs", "links", "texts", "concepts"}, the texts in
// the map's own iteration order. The parts are written in pieces on the pool
// and then joined into one text allocated once. Walking the text map is one
// cache miss after another and cannot be shared out, so it runs while the
// pool writes the other parts.
std::string write_snapshot(const Memory& memory) {
  std::vector<const TextMap::value_type*> texts;
  std::vector<std::string> atfs;
  std::vector<std::string> links;
  std::vector<std::string> concepts;
  auto walk_texts = [&] {
    texts.reserve(memory.texts.size());
    for (const TextMap::value_type& entry : memory.texts) texts.push_back(&entry);
  };
  auto write_others = [&] {
    atfs = write_items(
        memory.atfs.size(),
        [&](std::string& out, std::size_t i) { append_json(out, memory.atfs[i]); },
        [&](std::size_t i) {
          const Atf& atf = memory.atfs[i];
          std::size_t n = 100 + atf.id.size() + atf.action.size() + atf.input.size() +
                          atf.logic.size() + atf.access.size() + atf.events.size();
          for (const std::string& d : atf.data_connections) n += d.size() + 3;
          return n;
        });
    links = write_pairs(memory.links);
    concepts = write_pairs(memory.concepts);
  };
  if (memory.texts.size() >= kSnapshotWalkAside) {
    par::invoke(walk_texts, write_others);
  } else {
    walk_texts();
    write_others();
  }
  const std::vector<std::string> text_items = write_items(
      texts.size(),
      [&](std::string& out, std::size_t i) {
        json::append_string(out, texts[i]->first);
        out += ':';
        json::append_string(out, texts[i]->second);
      },
      [&](std::size_t i) { return texts[i]->first.size() + texts[i]->second.size() + 5; });

  struct Part {
    std::string_view key;
    const std::vector<std::string>* pieces;
    char open;
    char close;
  };
  const Part parts[] = {{kSnapshotAtfs, &atfs, '[', ']'},
                        {kSnapshotLinks, &links, '[', ']'},
                        {kSnapshotTexts, &text_items, '{', '}'},
                        {kSnapshotConcepts, &concepts, '[', ']'}};
  std::size_t size = 128;
  for (const Part& part : parts) {
    for (const std::string& piece : *part.pieces) size += piece.size();
  }
  std::string out;
  reserve_text(out, size);
  out += '{';
  json::append_string(out, kSnapshotVersion);
  out += ":1";
  for (const Part& part : parts) {
    out += ',';
    json::append_string(out, part.key);
    out += ':';
    out += part.open;
    for (const std::string& piece : *part.pieces) out += piece;
    out += part.close;
  }
  out += '}';
  return out;
}

// The "density" member of an ingest reply.
json::Value density_summary(const DensityOutcome& outcome) {
  json::Array violations;
  for (const std::string& v : outcome.after.violations) violations.push_back(v);
  return json::Object{{"passes", outcome.after.passes},
                      {"rounds", outcome.rounds},
                      {"concepts_added", outcome.concepts_added},
                      {"violations", std::move(violations)}};
}

}  // namespace

std::optional<std::vector<float>> Vant::dense_query(std::string_view q) const {
  std::shared_ptr<TextEmbedder> embedder;
  {
    std::shared_lock lock(memory_mu_);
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
  std::shared_lock lock(memory_mu_);
  const std::optional<DenseQuery> dense = make_dense(memory_, config_, std::move(vector));
  return answer(dense ? &*dense : nullptr);
}

json::Value Vant::query(std::string_view q, std::uint64_t k) const {
  return with_query(q, [&](const DenseQuery* dense) {
    return to_json(query_with(memory_.graph, memory_.index, q, k, dense));
  });
}

std::string Vant::query_text(std::string_view q, std::uint64_t k) const {
  return with_query(q, [&](const DenseQuery* dense) {
    std::string out;
    append_json(out, memory_.graph, memory_.index,
                answer_query(memory_.graph, memory_.index, q, k, dense));
    return out;
  });
}

json::Value Vant::context(std::string_view q, std::uint64_t k, std::uint64_t max_chars) const {
  ContextResult c = with_query(q, [&](const DenseQuery* dense) {
    return context_with(memory_.graph, memory_.index, q, k, max_chars, dense);
  });
  return json::Object{{"context", std::move(c.context)},
                      {"matched", c.result.matched},
                      {"handoff", c.result.handoff},
                      {"stage", to_json(c.result.stage)},
                      {"confidence", c.result.confidence}};
}

json::Value Vant::traverse(std::string_view start, std::uint64_t hops, std::uint64_t limit) const {
  std::shared_lock lock(memory_mu_);
  return to_json(query::traverse(memory_.graph, memory_.index, start, hops, limit));
}

json::Value Vant::lumenweave_search(std::string_view q) const {
  std::shared_lock lock(memory_mu_);
  return query::lumenweave_search(memory_.lumenweave_json(), q);
}

json::Value Vant::density() const {
  std::shared_lock lock(memory_mu_);
  return to_json(density::measure(memory_, config_.density));
}

// The memory writers stage their work in a MemoryChange and build the reply
// before they commit, so a failure anywhere leaves the memory as it was.

json::Value Vant::ensure_density(ReplyText text) {
  std::unique_lock lock(memory_mu_);
  MemoryChange change(memory_);
  json::Value reply = to_json(density::ensure(change, config_.density));
  write_reply(reply, text);
  change.commit();
  return reply;
}

json::Value Vant::ingest(std::span<const IngestDocument> docs, bool timed, ReplyText text) {
  std::unique_lock lock(memory_mu_);
  MemoryChange change(memory_);
  const IngestReport report = change.draft().ingest_many(docs);
  const auto start = timing::Clock::now();
  json::Value density;
  if (config_.auto_density) {
    density = density_summary(density::ensure(change, config_.density));
  }
  if (timed && timing::enabled()) {
    timing::line("[kelavant] ingest_batch density " + timing::since(start));
  }
  json::Value reply = json::Object{{"ingest", report.to_json()}, {"density", std::move(density)}};
  write_reply(reply, text);
  change.commit();
  return reply;
}

json::Value Vant::stats() const {
  std::shared_lock lock(memory_mu_);
  json::Object out{{"atfs", memory_.atfs.size()},
                   {"nodes", memory_.graph.nodes.size()},
                   {"edges", memory_.graph.edge_count},
                   {"blocks", memory_.graph.blocks.size()},
                   {"vocabulary", memory_.index.vocabulary.size()},
                   {"ruvo_loaded", false}};
  {
    std::shared_lock slot(system1_mu_);
    if (system1_slot_) {
      out.set("ruvo_loaded", true);
      const RuvoModel& model = *system1_slot_->model();
      out.push_back("system1", system1_slot_->stats());
      out.push_back("experience_cases", system1_slot_->experience_size());
      out.push_back("ruvo", json::Object{{"dir", model.dir().string()},
                                         {"encoder", model.encoder()},
                                         {"english_only", model.english_only()}});
    }
  }
  {
    std::shared_lock slot(embedder_mu_);
    if (embedder_slot_) {
      out.push_back("embedder", json::Object{{"dir", embedder_slot_->dir().string()},
                                             {"max_len", embedder_slot_->max_seq_length()}});
    }
  }
  return out;
}

std::string Vant::snapshot_text() const {
  std::shared_lock lock(memory_mu_);
  return write_snapshot(memory_);
}

json::Value Vant::snapshot() const {
  // The value of the one writer's text: it cannot fail to parse.
  Result<json::Value> parsed = json::parse(snapshot_text());
  KV_CHECK(parsed.ok());
  return std::move(parsed).value();
}

Result<json::Value> Vant::restore(const json::Value& snapshot, ReplyText text) {
  static const Value kEmptyArray{json::Array()};
  static const Value kEmptyObject{json::Object()};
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
  std::unique_lock lock(memory_mu_);
  return install_restored(*fresh, text);
}

json::Value Vant::install_restored(Memory& fresh, ReplyText text) {
  fresh.set_embedder(memory_.embedder);
  fresh.rebuild();
  // The reply is built before the swap, so nothing after it can fail.
  json::Value reply =
      json::Object{{"atfs", fresh.atfs.size()}, {"nodes", fresh.graph.nodes.size()}};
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
  std::unique_lock lock(memory_mu_);
  install_restored(*fresh, &text);
  return text;
}

Result<json::Value> Vant::decide_with_memory(const json::Value& state, const json::Value& questions,
                                             const DecideOptions& options,
                                             const std::optional<std::string>& query,
                                             std::uint64_t k, std::uint64_t max_chars,
                                             const GroundStyle& style) {
  const std::string q = query               ? *query
                        : state.is_string() ? state.as_string()
                                            : sequence::write_py(state);
  std::string text;
  QueryResult result;
  with_query(q, [&](const DenseQuery* dense) {
    ContextResult c = context_with(memory_.graph, memory_.index, q, k, max_chars, dense);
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
  json::Object memory{{"used", !text.empty()},           {"stage", to_json(result.stage)},
                      {"matched", result.matched},       {"handoff", result.handoff},
                      {"confidence", result.confidence}, {"hits", std::move(hits)}};
  if (decision.is_object()) decision.as_object().set("memory", std::move(memory));
  return decision;
}

Status Vant::load_embedder(const std::string& dir, const LoadOptions& options) {
  ASSIGN_OR_RETURN(std::shared_ptr<Embedder> embedder, Embedder::load(dir, options));
  // Re-embedding the memory allocates, and leaves the memory as it was when
  // that fails; it goes first, so that nothing can fail once the decision
  // model has the new embedder.
  {
    std::unique_lock lock(memory_mu_);
    memory_.set_embedder(embedder);
  }
  {
    std::shared_lock lock(system1_mu_);
    if (system1_slot_) system1_slot_->set_embedder(embedder);
  }
  std::unique_lock lock(embedder_mu_);
  embedder_slot_ = std::move(embedder);
  return OkStatus();
}

Status Vant::load_ruvo(const std::string& dir, const LoadOptions& options) {
  ASSIGN_OR_RETURN(std::shared_ptr<RuvoModel> model, RuvoModel::load(dir, options));
  std::shared_ptr<System1> fresh = System1::create(std::move(model));
  {
    std::shared_lock lock(embedder_mu_);
    fresh->set_embedder(embedder_slot_);
  }
  std::unique_lock lock(system1_mu_);
  system1_slot_ = std::move(fresh);
  return OkStatus();
}

Result<json::Value> Vant::embed_text(const std::vector<std::string>& texts) const {
  std::shared_ptr<Embedder> embedder;
  {
    std::shared_lock lock(embedder_mu_);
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
  std::unique_lock lock(memory_mu_);
  emptied->embedder = memory_.embedder;
  emptied->cluster_engine = memory_.cluster_engine;
  std::swap(memory_, *emptied);
  return reply;
}

// ---- grounding -------------------------------------------------------------

namespace engine {

std::string join_passages(std::span<const Hit> hits, std::uint64_t max_chars, std::uint64_t top) {
  std::string text;
  std::uint64_t taken = 0;
  for (const Hit& hit : hits) {
    if (hit.text.empty()) continue;
    if (taken > 0) {
      if (text.size() + 2 + hit.text.size() > max_chars) break;
      text += "\n\n";
    }
    text += hit.text;
    ++taken;
    if (top != 0 && taken == top) break;
  }
  return text;
}

json::Value ground_state(const json::Value& state, const std::string& text) {
  if (text.empty()) return state;
  if (state.is_array() && !state.as_array().empty()) {
    json::Array out = state.as_array();
    json::Object system{{"role", "system"}, {"content", "memory: " + text}};
    out.insert(out.end() - 1, json::Value(std::move(system)));
    return out;
  }
  if (state.is_object()) {
    json::Object out = state.as_object();
    out.set("memory", text);
    return out;
  }
  return json::Object{{"input", state}, {"memory", text}};
}

json::Value ground_state_styled(const json::Value& state, const std::string& text,
                                const GroundStyle& style) {
  if (text.empty()) return state;
  if (state.is_array()) return ground_state(state, text);
  json::Object out;
  if (style.first) out.push_back(style.key, text);
  if (state.is_object()) {
    for (const auto& [k, v] : state.as_object()) {
      if (k != style.key) out.push_back(k, v);
    }
  } else {
    out.set("input", state);
  }
  if (!style.first) out.set(style.key, text);
  return out;
}

}  // namespace engine
}  // namespace kelavant
