// libFuzzer harness over the ingestion driver. The first byte of an input
// picks the format (its value modulo 4: auto, atf, entity_tags, text), the
// rest is the document. Built and run by scripts/fuzz.sh; the inputs worth
// keeping live in tests/fuzz/ingest/ and are replayed by the unit tests.
//
// Besides crashes and sanitizer reports, the harness stops on any result that
// is not well formed: an empty or repeated record id, or a link whose source
// is not a record of the result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "core/ingest.h"

namespace {

constexpr kelavant::Format kFormats[] = {kelavant::Format::Auto, kelavant::Format::Atf,
                                         kelavant::Format::EntityTags, kelavant::Format::Text};

[[noreturn]] void fail(const char* what, std::string_view id) {
  std::fprintf(stderr, "ill-formed ingest result: %s '%.*s'\n", what, static_cast<int>(id.size()),
               id.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const kelavant::Format format = kFormats[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const kelavant::Ingested in = kelavant::ingest::ingest(text, format, "fuzz source");
  std::unordered_set<std::string_view> ids;
  for (const kelavant::Atf& atf : in.atfs) {
    if (atf.id.empty()) fail("empty id", atf.id);
    if (!ids.insert(atf.id).second) fail("repeated id", atf.id);
  }
  for (const auto& [from, to] : in.links) {
    if (!ids.count(from)) fail("link from an unknown record", from);
  }
  return 0;
}
