#include "core/engine.h"

#include <functional>
#include <mutex>
#include <utility>

#include "core/ingest.h"
#include "core/system1/decide.h"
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

Vant::Vant(VantConfig config) : config_(std::move(config)) {}
Vant::~Vant() = default;

Result<std::unique_ptr<Vant>> Vant::from_json(std::string_view text) {
  if (unicode::trim_white_space(text).empty()) return create(VantConfig());
  ASSIGN_OR_RETURN(VantConfig config, json::read_text<VantConfig>(text));
  return create(std::move(config));
}

Result<std::unique_ptr<Vant>> Vant::create(VantConfig config) {
  std::unique_ptr<Vant> vant(new Vant(std::move(config)));
  if (vant->config_.ruvo_dir || vant->config_.embedder_dir) {
    return VantError::Model("model loading is not available in this build");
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

struct IngestDoc {
  Format format;
  std::string text;
  std::string source;
};

Result<IngestDoc> ingest_doc(const Value& args) {
  ASSIGN_OR_RETURN(Format format, format_arg(args));
  ASSIGN_OR_RETURN(std::string text, engine::arg_str(args, "text"));
  return IngestDoc{format, std::move(text), opt_str(args, "source").value_or("doc")};
}

VantError not_available(std::string_view method) {
  return VantError::InvalidInput("'" + std::string(method) + "' is not available in this build");
}

}  // namespace

// ---- dispatch --------------------------------------------------------------

Result<json::Value> Vant::call(std::string_view method, const json::Value& args) {
  // Argument checks of each command, in the order the protocol fixes. An
  // operation that this build does not carry fails after its checks pass.
  if (method == "query" || method == "lumenweave_search") {
    RETURN_IF_ERROR(engine::arg_str(args, "q"));
    return not_available(method);
  }
  if (method == "context") {
    RETURN_IF_ERROR(engine::arg_str(args, "q"));
    return not_available(method);
  }
  if (method == "traverse") {
    RETURN_IF_ERROR(engine::arg_str(args, "start"));
    return not_available(method);
  }
  if (method == "ingest") {
    RETURN_IF_ERROR(ingest_doc(args));
    return not_available(method);
  }
  if (method == "ingest_batch") {
    ASSIGN_OR_RETURN(const Value* docs, arg_array(args, "docs", "'docs' must be an array"));
    std::vector<IngestDoc> batch;
    batch.reserve(docs->as_array().size());
    for (const Value& d : docs->as_array()) {
      ASSIGN_OR_RETURN(IngestDoc doc, ingest_doc(d));
      batch.push_back(std::move(doc));
    }
    return not_available(method);
  }
  if (method == "clear" || method == "density" || method == "ensure_density" || method == "stats" ||
      method == "snapshot") {
    return not_available(method);
  }
  if (method == "restore") {
    RETURN_IF_ERROR(engine::arg(args, "snapshot"));
    return not_available(method);
  }
  if (method == "decide") {
    RETURN_IF_ERROR(engine::arg(args, "state"));
    RETURN_IF_ERROR(engine::arg(args, "questions"));
    RETURN_IF_ERROR(decide_opts(args));
    RETURN_IF_ERROR(system1());
    return not_available(method);
  }
  if (method == "decide_batch") {
    RETURN_IF_ERROR(arg_array(args, "states", "'states' must be an array"));
    RETURN_IF_ERROR(system1());
    RETURN_IF_ERROR(engine::arg(args, "questions"));
    RETURN_IF_ERROR(decide_opts(args));
    return not_available(method);
  }
  if (method == "decide_with_memory") {
    RETURN_IF_ERROR(engine::arg(args, "state"));
    RETURN_IF_ERROR(engine::arg(args, "questions"));
    RETURN_IF_ERROR(decide_opts(args));
    RETURN_IF_ERROR(style_arg(args));
    return not_available(method);
  }
  if (method == "decide_defaults") return to_json(DecideOptions());
  if (method == "learn") {
    RETURN_IF_ERROR(arg_array(args, "states", "'states' must be an array"));
    RETURN_IF_ERROR(arg_array(args, "labels", "'labels' must be an array"));
    RETURN_IF_ERROR(system1());
    RETURN_IF_ERROR(engine::arg(args, "questions"));
    return not_available(method);
  }
  if (method == "embed") {
    RETURN_IF_ERROR(arg_array(args, "states", "'states' must be an array"));
    RETURN_IF_ERROR(system1());
    RETURN_IF_ERROR(engine::arg(args, "questions"));
    return not_available(method);
  }
  if (method == "predict") {
    RETURN_IF_ERROR(system1());
    RETURN_IF_ERROR(engine::arg(args, "state"));
    RETURN_IF_ERROR(engine::arg(args, "questions"));
    return not_available(method);
  }
  if (method == "forget") {
    RETURN_IF_ERROR(system1());
    return not_available(method);
  }
  if (method == "embed_text") {
    ASSIGN_OR_RETURN(const Value* texts, engine::arg(args, "texts"));
    RETURN_IF_ERROR(read_arg<std::vector<std::string>>(*texts));
    std::shared_ptr<Embedder> embedder;
    {
      std::shared_lock lock(embedder_mu_);
      embedder = embedder_slot_;
    }
    if (!embedder) return VantError::Model("no embedder loaded: call load_embedder");
    return not_available(method);
  }
  if (method == "load_ruvo" || method == "load_embedder") {
    RETURN_IF_ERROR(load_opts(args));
    RETURN_IF_ERROR(engine::arg_str(args, "dir"));
    return not_available(method);
  }
  return VantError::InvalidInput("unknown method '" + std::string(method) + "'");
}

// ---- grounding -------------------------------------------------------------

namespace engine {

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
