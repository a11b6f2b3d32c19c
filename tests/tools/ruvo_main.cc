// ruvo: drives the decision model from a JSON script, so that pytest can
// check loading, runs and plain prediction against the real ONNX Runtime in
// a fresh process per scenario (the ONNX Runtime outcome is kept once per
// process).
//
// Usage: ruvo SCRIPT_JSON (or the script on standard input when absent).
// The script is an array of steps; each step prints one line of compact JSON:
// {"error": "<error text>"} or a step-specific reply.
//
//   {"op": "load", "dir": "...", "options": {...}, "slot": "name"}
//       RuvoModel::load -> {"ok": true, "dir", "encoder", "english_only",
//       "max_len", "head_max_len", "max_rows_per_pass", "head_temperature",
//       "temperature_by_options" (keys sorted), "special": {"cls", "sep",
//       "mask", "pad", "mask_token"}}
//   {"op": "encode", "slot": "name", "text": "..."}   -> {"ids": [...]}
//   {"op": "run", "slot": "name", "rows": [{"ids": [...], "positions": [...],
//    "kind": 0}]}
//       RuvoModel::run -> {"rows": [{"logits": [...], "pooled": [...] | null,
//       "act_probability": p}]}
//   {"op": "predict", "slot": "name", "state": ..., "questions": ...}
//       RuvoModel::predict -> its reply
//   {"op": "temperature", "slot": "name", "kind": 0, "n": 4} -> {"t": x}
//   {"op": "stress", "slot": "name", "threads": 8, "rounds": 4,
//    "state": ..., "questions": ...}
//       `threads` threads predict `rounds` times each on one model;
//       replies {"calls": n, "mismatches": n, "errors": [...]} where a
//       mismatch is a reply that differs from the first one.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/system1/runtime.h"
#include "core/system1/ruvo.h"
#include "tests/tools/script_tool.h"

namespace kv = kelavant;
namespace json = kelavant::json;

namespace {

using kelavant::tools::error_reply;

std::string slot_of(const json::Value& step) {
  const json::Value* v = step.find("slot");
  return v != nullptr && v->is_string() ? v->as_string() : "default";
}

kv::Result<kv::LoadOptions> options_of(const json::Value& step) {
  const json::Value* v = step.find("options");
  if (v == nullptr || v->is_null()) return kv::LoadOptions{};
  return json::read<kv::LoadOptions>(*v);
}

json::Value floats(const std::vector<float>& v) {
  json::Array a;
  a.reserve(v.size());
  for (float x : v) a.emplace_back(x);
  return a;
}

json::Value loaded_reply(const kv::RuvoModel& m) {
  json::Object o;
  o.push_back("ok", true);
  o.push_back("dir", m.dir().string());
  o.push_back("encoder", m.encoder());
  o.push_back("english_only", m.english_only());
  o.push_back("max_len", m.max_len());
  o.push_back("head_max_len", m.head_max_len());
  o.push_back("max_rows_per_pass", m.max_rows_per_pass());
  json::Array heads;
  for (double t : m.head_temperature()) heads.emplace_back(t);
  o.push_back("head_temperature", std::move(heads));
  std::map<std::string, double> sorted(m.temperature_by_options().begin(),
                                       m.temperature_by_options().end());
  json::Object by;
  for (const auto& [k, t] : sorted) by.push_back(k, t);
  o.push_back("temperature_by_options", std::move(by));
  json::Object special;
  special.push_back("cls", m.tok().cls());
  special.push_back("sep", m.tok().sep());
  special.push_back("mask", m.tok().mask());
  special.push_back("pad", m.tok().pad());
  special.push_back("mask_token", std::string(m.tok().mask_token()));
  o.push_back("special", std::move(special));
  return o;
}

std::vector<kv::Encoded> rows_of(const json::Value& step) {
  std::vector<kv::Encoded> rows;
  const json::Value* v = step.find("rows");
  if (v == nullptr) return rows;
  for (const json::Value& r : v->as_array()) {
    kv::Encoded e;
    for (const json::Value& id : r.find("ids")->as_array()) {
      e.ids.push_back(static_cast<std::uint32_t>(id.as_u64()));
    }
    if (const json::Value* p = r.find("positions")) {
      for (const json::Value& pos : p->as_array()) {
        e.positions.push_back(pos.as_u64());
        e.order.push_back(e.order.size());
      }
    }
    if (const json::Value* k = r.find("kind")) e.kind = static_cast<kv::QuestionKind>(k->as_u64());
    rows.push_back(std::move(e));
  }
  return rows;
}

using Slots = kelavant::tools::NamedSlots<kv::RuvoModel>;

json::Value stress(const json::Value& step, const std::shared_ptr<kv::RuvoModel>& m) {
  const json::Value* threads_v = step.find("threads");
  const json::Value* rounds_v = step.find("rounds");
  const int threads = threads_v ? static_cast<int>(threads_v->as_u64()) : 8;
  const int rounds = rounds_v ? static_cast<int>(rounds_v->as_u64()) : 4;
  const json::Value state = *step.find("state");
  const json::Value questions = *step.find("questions");
  std::mutex mu;
  std::optional<std::string> first;  // guarded by mu
  std::vector<std::string> errors;   // guarded by mu
  std::atomic<int> calls{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        kv::Result<json::Value> got = m->predict(state, questions);
        calls.fetch_add(1);
        std::lock_guard<std::mutex> lock(mu);
        if (!got.ok()) {
          errors.push_back(got.error().text());
        } else if (!first) {
          first = json::write(*got);
        } else if (*first != json::write(*got)) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  json::Object o;
  o.push_back("calls", static_cast<std::uint64_t>(calls.load()));
  o.push_back("mismatches", static_cast<std::uint64_t>(mismatches.load()));
  json::Array errs;
  for (auto& e : errors) errs.emplace_back(e);
  o.push_back("errors", std::move(errs));
  return o;
}

json::Value run_step(const json::Value& step, Slots& slots) {
  const std::string op = step.find("op")->as_string();
  if (op == "load") {
    kv::Result<kv::LoadOptions> options = options_of(step);
    if (!options.ok()) return error_reply(options.error());
    kv::Result<std::shared_ptr<kv::RuvoModel>> m =
        kv::RuvoModel::load(step.find("dir")->as_string(), *options);
    if (!m.ok()) return error_reply(m.error());
    slots.set(slot_of(step), *m);
    return loaded_reply(**m);
  }
  std::shared_ptr<kv::RuvoModel> m = slots.get(slot_of(step));
  if (!m) return error_reply(kv::VantError::ModelNotLoaded());
  if (op == "encode") {
    json::Array ids;
    for (std::uint32_t id : m->tok().encode(step.find("text")->as_string())) ids.emplace_back(id);
    json::Object o;
    o.push_back("ids", std::move(ids));
    return o;
  }
  if (op == "run") {
    const std::vector<kv::Encoded> rows = rows_of(step);
    kv::Result<std::vector<kv::Row>> got = m->run(std::span<const kv::Encoded>(rows));
    if (!got.ok()) return error_reply(got.error());
    json::Array out;
    for (const kv::Row& r : *got) {
      json::Object o;
      o.push_back("logits", floats(r.logits));
      o.push_back("pooled", r.pooled ? floats(*r.pooled) : json::Value());
      o.push_back("act_probability", r.act_probability);
      out.emplace_back(std::move(o));
    }
    json::Object o;
    o.push_back("rows", std::move(out));
    return o;
  }
  if (op == "predict") {
    kv::Result<json::Value> got = m->predict(*step.find("state"), *step.find("questions"));
    if (!got.ok()) return error_reply(got.error());
    return *got;
  }
  if (op == "temperature") {
    json::Object o;
    o.push_back("t", m->temperature(static_cast<kv::QuestionKind>(step.find("kind")->as_u64()),
                                    step.find("n")->as_u64()));
    return o;
  }
  if (op == "stress") return stress(step, m);
  return error_reply(kv::VantError::InvalidInput("unknown op " + op));
}

}  // namespace

int main(int argc, char** argv) {
  Slots slots;
  return kelavant::tools::run_script(
      argc, argv, "ruvo", [&](const json::Value& step) { return run_step(step, slots); });
}
