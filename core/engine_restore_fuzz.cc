// libFuzzer harness over "restore". The input is the argument text of a
// call, as the binding hands it over: first to the engine's reader of
// snapshots in the writer's layout (call_from_text), which reads the records
// straight from the text, and, when that declines, the general way (the
// arguments parsed, then call_text). Built by CMake with KELAVANT_FUZZ and
// run by scripts/fuzz.sh; the inputs worth keeping live in
// tests/fuzz/restore/ and are replayed by the unit tests.
//
// The direct reader must read what it accepts exactly as the general way
// does, so every input goes both ways, on two engines, and the harness stops
// (besides crashes, sanitizer reports and faults) when
//  - the direct reader accepts text that the general way rejects, or replies
//    or restores otherwise;
//  - a memory that was restored does not come back from its own snapshot
//    through the direct reader: same reply, same snapshot.
// Snapshots are compared as the memories they hold: the order of "texts"
// follows a hash map and is left open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/json/json.h"

namespace {

using kelavant::Result;
using kelavant::Vant;
using kelavant::json::Value;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "restore: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

Vant& engine(int which) {
  static Vant* const engines[2] = {Vant::from_json("").value().release(),
                                   Vant::from_json("").value().release()};
  return *engines[which];
}

std::string snapshot_of(Vant& vant) {
  Result<std::string> snapshot = vant.call_text("snapshot", Value());
  if (!snapshot.ok()) fail("no snapshot", snapshot.error().text());
  return std::move(snapshot).value();
}

// Whether two snapshot texts hold the same memory: the same parts, "texts"
// as a set of members.
bool same_memory(const std::string& a, const std::string& b) {
  Result<Value> va = kelavant::json::parse(a);
  Result<Value> vb = kelavant::json::parse(b);
  if (!va.ok() || !vb.ok()) fail("a snapshot does not read", va.ok() ? b : a);
  const kelavant::json::Object& oa = va->as_object();
  const kelavant::json::Object& ob = vb->as_object();
  if (oa.size() != ob.size()) return false;
  for (std::size_t i = 0; i < oa.size(); ++i) {
    if (oa[i].first != ob[i].first) return false;
    if (oa[i].first != "texts") {
      if (!(oa[i].second == ob[i].second)) return false;
      continue;
    }
    auto members = [](const Value& texts) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& [id, text] : texts.as_object()) out.emplace_back(id, text.as_string());
      std::sort(out.begin(), out.end());
      return out;
    };
    if (members(oa[i].second) != members(ob[i].second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view args_json(reinterpret_cast<const char*>(data), size);
  Vant& direct = engine(0);
  Vant& general = engine(1);

  // A restore that succeeds replaces the whole memory, so what earlier inputs
  // left in either engine does not matter.
  Result<std::string> general_reply = kelavant::VantError::Json("");
  if (Result<Value> args = kelavant::engine::parse_args(args_json); args.ok()) {
    general_reply = general.call_text("restore", *args);
  }
  const std::optional<std::string> direct_reply = direct.call_from_text("restore", args_json);
  if (direct_reply) {
    if (!general_reply.ok()) fail("read directly, rejected the general way", args_json);
    if (*direct_reply != *general_reply) fail("the two ways reply differently", *direct_reply);
    if (!same_memory(snapshot_of(direct), snapshot_of(general))) {
      fail("the two ways restore differently", args_json);
    }
  }
  if (!general_reply.ok()) return 0;

  const std::string snapshot = snapshot_of(general);
  const std::optional<std::string> again =
      direct.call_from_text("restore", "{\"snapshot\":" + snapshot + "}");
  if (!again) fail("a written snapshot is not read directly", snapshot);
  if (*again != *general_reply) fail("a written snapshot restores with another reply", *again);
  if (!same_memory(snapshot_of(direct), snapshot)) {
    fail("a written snapshot restores another memory", snapshot);
  }
  return 0;
}
