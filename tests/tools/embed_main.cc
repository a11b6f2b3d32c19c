// embed: drives ONNX Runtime loading and the sentence embedder from a JSON
// script, so that pytest can check them process by process (the ONNX
// Runtime outcome is kept once per process).
//
// Usage: embed SCRIPT_JSON (or the script on standard input when absent).
// The script is an array of steps; each step prints one line of compact JSON:
// {"ok": true}, {"error": "<error text>"} or a step-specific reply.
//
//   {"op": "ensure", "ort_dylib": null | "path"}       runtime::ensure_ort
//   {"op": "library_path", "ort_dylib": null | "path"} runtime::library_path
//   {"op": "open", "path": "..."}                      runtime::open_library
//                                                      -> {"version": "..."}
//   {"op": "load", "dir": "...", "options": {...}, "slot": "name"}
//                                                      Embedder::load
//   {"op": "embed", "slot": "name", "texts": [...]}    -> {"vectors": [[...]]}
//   {"op": "stress", "slot": "name", "texts": [...], "threads": 8,
//    "rounds": 4, "reload": {"dir": ..., "options": ...}}
//       `threads` threads embed `texts` `rounds` times each, copying the
//       embedder out of the slot for every call, while one more thread loads
//       `reload` into the slot in the middle; replies
//       {"calls": n, "mismatches": n, "errors": [...], "reloaded": true|error}
//       where a mismatch is a call whose vectors differ from the first call's.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/system1/embedder.h"
#include "core/system1/runtime.h"
#include "tests/tools/script_tool.h"

namespace kv = kelavant;
namespace json = kelavant::json;

namespace {

using kelavant::tools::error_reply;

using Vectors = std::vector<std::vector<float>>;

json::Value ok_reply() {
  json::Object o;
  o.push_back("ok", true);
  return o;
}

std::optional<std::string> optional_string(const json::Value& step, const char* key) {
  const json::Value* v = step.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return v->as_string();
}

std::vector<std::string> strings(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const json::Value& e : v->as_array()) out.push_back(e.as_string());
  return out;
}

kv::Result<kv::LoadOptions> options_of(const json::Value& step) {
  const json::Value* v = step.find("options");
  if (v == nullptr || v->is_null()) return kv::LoadOptions{};
  return json::read<kv::LoadOptions>(*v);
}

json::Value vectors_json(const Vectors& vectors) {
  json::Array rows;
  rows.reserve(vectors.size());
  for (const auto& v : vectors) {
    json::Array row;
    row.reserve(v.size());
    for (float x : v) row.emplace_back(x);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

using Slots = kelavant::tools::NamedSlots<kv::Embedder>;

json::Value stress(const json::Value& step, Slots& slots) {
  const std::string slot = optional_string(step, "slot").value_or("default");
  const std::vector<std::string> texts = strings(step.find("texts"));
  const json::Value* threads_v = step.find("threads");
  const json::Value* rounds_v = step.find("rounds");
  const int threads = threads_v ? static_cast<int>(threads_v->as_u64()) : 8;
  const int rounds = rounds_v ? static_cast<int>(rounds_v->as_u64()) : 4;
  const json::Value* reload = step.find("reload");

  std::mutex mu;
  std::optional<Vectors> first;  // guarded by mu
  std::vector<std::string> errors;
  std::atomic<int> calls{0};
  std::atomic<int> mismatches{0};
  std::atomic<int> started{0};
  json::Value reloaded = nullptr;

  auto worker = [&] {
    for (int r = 0; r < rounds; ++r) {
      std::shared_ptr<kv::Embedder> e = slots.get(slot);
      started.fetch_add(1);
      kv::Result<Vectors> got =
          e ? e->embed(texts) : kv::Result<Vectors>(kv::VantError::Model("empty slot"));
      calls.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu);
      if (!got.ok()) {
        errors.push_back(got.error().text());
      } else if (!first) {
        first = *got;
      } else if (*first != *got) {
        mismatches.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  if (reload != nullptr) {
    // Load while the workers are running: wait until some calls have begun.
    while (started.load() < threads) std::this_thread::yield();
    kv::Result<kv::LoadOptions> options = options_of(*reload);
    kv::Result<std::shared_ptr<kv::Embedder>> loaded =
        options.ok() ? kv::Embedder::load(reload->find("dir")->as_string(), *options)
                     : kv::Result<std::shared_ptr<kv::Embedder>>(options.error());
    if (loaded.ok()) {
      slots.set(slot, *loaded);
      reloaded = true;
    } else {
      reloaded = loaded.error().text();
    }
  }
  for (std::thread& t : pool) t.join();

  json::Object o;
  o.push_back("calls", static_cast<std::uint64_t>(calls.load()));
  o.push_back("mismatches", static_cast<std::uint64_t>(mismatches.load()));
  json::Array errs;
  for (auto& e : errors) errs.emplace_back(e);
  o.push_back("errors", std::move(errs));
  o.push_back("reloaded", std::move(reloaded));
  return o;
}

json::Value run_step(const json::Value& step, Slots& slots) {
  const std::string op = step.find("op")->as_string();
  if (op == "ensure") {
    kv::Status st = kv::runtime::ensure_ort(optional_string(step, "ort_dylib"));
    return st.ok() ? ok_reply() : error_reply(st.error());
  }
  if (op == "library_path") {
    kv::Result<std::string> p = kv::runtime::library_path(optional_string(step, "ort_dylib"));
    if (!p.ok()) return error_reply(p.error());
    json::Object o;
    o.push_back("path", *p);
    return o;
  }
  if (op == "open") {
    kv::Result<kv::runtime::OpenedLibrary> lib =
        kv::runtime::open_library(step.find("path")->as_string());
    if (!lib.ok()) return error_reply(lib.error());
    json::Object o;
    o.push_back("version", lib->version);
    return o;
  }
  if (op == "load") {
    kv::Result<kv::LoadOptions> options = options_of(step);
    if (!options.ok()) return error_reply(options.error());
    kv::Result<std::shared_ptr<kv::Embedder>> e =
        kv::Embedder::load(step.find("dir")->as_string(), *options);
    if (!e.ok()) return error_reply(e.error());
    json::Object o;
    o.push_back("ok", true);
    o.push_back("max_seq_length", (*e)->max_seq_length());
    slots.set(optional_string(step, "slot").value_or("default"), *e);
    return o;
  }
  if (op == "embed") {
    std::shared_ptr<kv::Embedder> e = slots.get(optional_string(step, "slot").value_or("default"));
    if (!e) return error_reply(kv::VantError::Model("empty slot"));
    const std::vector<std::string> texts = strings(step.find("texts"));
    kv::Result<Vectors> got = e->embed(texts);
    if (!got.ok()) return error_reply(got.error());
    json::Object o;
    o.push_back("vectors", vectors_json(*got));
    return o;
  }
  if (op == "stress") return stress(step, slots);
  return error_reply(kv::VantError::InvalidInput("unknown op " + op));
}

}  // namespace

int main(int argc, char** argv) {
  Slots slots;
  return kelavant::tools::run_script(
      argc, argv, "embed", [&](const json::Value& step) { return run_step(step, slots); });
}
