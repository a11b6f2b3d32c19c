// libFuzzer harness over the JSON reader. The input is the text, read both
// ways the engine reads JSON: as command arguments (a repeated key's later
// value wins) and as records (every member kept). Built by CMake with
// KELAVANT_FUZZ and run by scripts/fuzz.sh; the inputs worth keeping live in
// tests/fuzz/json/ and are replayed by the unit tests.
//
// Besides crashes and sanitizer reports, the harness stops when the readers
// disagree: the two key rules on whether the text is JSON or on the message
// that says why not, the scanner (the same reader taken step by step) with
// parse(), or a value with its own compact text read back (the writer's
// shortest doubles and escapes must read as the same value, and write the
// same text again).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace {

using kelavant::Result;
using kelavant::VantError;
using kelavant::json::DuplicateKeys;
using kelavant::json::Value;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "JSON reader: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void check_round_trip(const Value& value) {
  const std::string written = kelavant::json::write(value);
  Result<Value> again = kelavant::json::parse(written, DuplicateKeys::kKeepAll);
  if (!again.ok()) fail("its own output does not read", again.error().text());
  if (!(*again == value)) fail("its own output reads as another value", written);
  const std::string rewritten = kelavant::json::write(*again);
  if (rewritten != written) fail("its own output writes differently", rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Value> args = kelavant::json::parse(text);
  Result<Value> kept = kelavant::json::parse(text, DuplicateKeys::kKeepAll);

  kelavant::json::Scanner scanner(text);
  Value scanned;
  const bool scanned_ok = scanner.value(scanned, 0) && scanner.at_end();

  if (args.ok() != kept.ok()) fail("the key rules disagree on whether this is JSON", text);
  if (scanned_ok != args.ok())
    fail("the scanner and parse() disagree on whether this is JSON", text);
  if (!args.ok()) {
    const VantError& e = args.error();
    if (e.kind() != VantError::Kind::kJson) fail("not a JSON error", e.text());
    if (e.text() != kept.error().text()) fail("the key rules give different messages", e.text());
    if (e.message().find(" at line ") == std::string::npos) fail("no line and column", e.text());
    return 0;
  }
  if (!(scanned == *args)) fail("the scanner reads another value", text);
  check_round_trip(*args);
  check_round_trip(*kept);
  return 0;
}
