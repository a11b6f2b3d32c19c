// system1: drives the decision facade over a real decision model from a JSON
// script, so that pytest can check deciding, learning, calibration and pooled
// vectors against the real ONNX Runtime in a fresh process per scenario.
//
// Usage: system1 SCRIPT_JSON, where the script is an array of steps, or
// system1 alone, reading one step per line of standard input (so that a test
// can drive one System1 step by step). Each step prints one line of compact
// JSON: {"error": "<error text>"} or the step's reply.
//
//   {"op": "load", "dir": "...", "options": {...}}
//       RuvoModel::load, then a fresh System1 over it -> {"ok": true}
//   {"op": "decide", "state": ..., "questions": ..., "options": ...}
//   {"op": "decide_batch", "states": [...], "questions": ..., "options": ...}
//       "options" absent or null: the defaults
//   {"op": "learn", "states": [...], "questions": ..., "labels": [...],
//    "calibrate": n}
//       learn's reply; with "calibrate" above 0 calibration's reply added
//       under "calibration"
//   {"op": "embed", "states": [...], "questions": ...}
//   {"op": "forget"} -> {"ok": true}
//   {"op": "stats"} -> {"system1": counters, "experience_cases": n}
//   {"op": "predict", "state": ..., "questions": ...}
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/system1/decide.h"
#include "core/system1/runtime.h"
#include "core/system1/ruvo.h"
#include "tests/tools/script_tool.h"

namespace kv = kelavant;
namespace json = kelavant::json;

namespace {

using kelavant::tools::error_reply;

const json::Value& arg(const json::Value& step, std::string_view key) {
  static const json::Value* const kNull = new json::Value();
  const json::Value* v = step.find(key);
  return v != nullptr ? *v : *kNull;
}

kv::Result<json::Array> array_arg(const json::Value& step, std::string_view key) {
  const json::Value& v = arg(step, key);
  if (!v.is_array()) return kv::VantError::InvalidInput(std::string(key) + " must be an array");
  return v.as_array();
}

kv::Result<kv::DecideOptions> decide_options(const json::Value& step) {
  const json::Value& v = arg(step, "options");
  if (v.is_null()) return kv::DecideOptions{};
  return json::read<kv::DecideOptions>(v);
}

kv::Result<json::Value> run_step(const json::Value& step, std::shared_ptr<kv::System1>& system1) {
  const json::Value& op_value = arg(step, "op");
  const std::string op = op_value.is_string() ? op_value.as_string() : "";
  if (op == "load") {
    kv::LoadOptions options;
    if (!arg(step, "options").is_null()) {
      ASSIGN_OR_RETURN(options, json::read<kv::LoadOptions>(arg(step, "options")));
    }
    const json::Value& dir = arg(step, "dir");
    if (!dir.is_string()) return kv::VantError::InvalidInput("dir must be a string");
    ASSIGN_OR_RETURN(std::shared_ptr<kv::RuvoModel> model,
                     kv::RuvoModel::load(dir.as_string(), options));
    system1 = kv::System1::create(std::move(model));
    return json::Value(json::Object{{"ok", true}});
  }
  if (!system1) return kv::VantError::ModelNotLoaded();
  if (op == "decide") {
    ASSIGN_OR_RETURN(kv::DecideOptions options, decide_options(step));
    return system1->decide(arg(step, "state"), arg(step, "questions"), options);
  }
  if (op == "decide_batch") {
    ASSIGN_OR_RETURN(json::Array states, array_arg(step, "states"));
    ASSIGN_OR_RETURN(kv::DecideOptions options, decide_options(step));
    return system1->decide_batch(states, arg(step, "questions"), options);
  }
  if (op == "learn") {
    ASSIGN_OR_RETURN(json::Array states, array_arg(step, "states"));
    ASSIGN_OR_RETURN(json::Array labels, array_arg(step, "labels"));
    ASSIGN_OR_RETURN(json::Value reply, system1->learn(states, arg(step, "questions"), labels));
    const json::Value& calibrate = arg(step, "calibrate");
    if (calibrate.is_u64() && calibrate.as_u64() > 0) {
      ASSIGN_OR_RETURN(json::Value calibration, system1->calibrate(states, arg(step, "questions"),
                                                                   labels, calibrate.as_u64()));
      reply.as_object().push_back("calibration", std::move(calibration));
    }
    return reply;
  }
  if (op == "embed") {
    ASSIGN_OR_RETURN(json::Array states, array_arg(step, "states"));
    return system1->embed(states, arg(step, "questions"));
  }
  if (op == "forget") {
    system1->forget();
    return json::Value(json::Object{{"ok", true}});
  }
  if (op == "stats") {
    json::Object o;
    o.push_back("system1", system1->stats());
    o.push_back("experience_cases", system1->experience_size());
    return json::Value(std::move(o));
  }
  if (op == "predict") {
    return system1->model()->predict(arg(step, "state"), arg(step, "questions"));
  }
  return kv::VantError::InvalidInput("unknown op '" + op + "'");
}

void reply_to(const json::Value& step, std::shared_ptr<kv::System1>& system1) {
  kv::Result<json::Value> reply = run_step(step, system1);
  std::printf("%s\n", json::write(reply.ok() ? *reply : error_reply(reply.error())).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<kv::System1> system1;
  if (argc > 1) {
    kv::Result<json::Value> steps = json::parse(argv[1]);
    if (!steps.ok() || !steps->is_array()) {
      std::fprintf(stderr, "system1: the script must be a JSON array of steps\n");
      return 2;
    }
    for (const json::Value& step : steps->as_array()) reply_to(step, system1);
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    kv::Result<json::Value> step = json::parse(line);
    if (!step.ok()) {
      reply_to(json::Value(), system1);
      continue;
    }
    reply_to(*step, system1);
  }
  return 0;
}
