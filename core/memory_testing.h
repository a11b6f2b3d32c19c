// Test support for the retrieval and density tests: small memories built
// through the Memory API, and the four-record memory most query tests share.
// Included by tests only.
#ifndef KELAVANT_CORE_MEMORY_TESTING_H_
#define KELAVANT_CORE_MEMORY_TESTING_H_

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/lumenweave/parser.h"
#include "core/lumenweave/parser_testing.h"
#include "core/memory.h"

namespace kelavant::testing_support {

// A memory holding exactly these records, pairs and texts, rebuilt.
inline Memory MemoryOf(std::vector<Atf> atfs, std::vector<IdPair> links = {},
                       std::vector<IdPair> concepts = {}, TextMap texts = {}) {
  Memory m;
  m.atfs = std::move(atfs);
  m.links = std::move(links);
  m.concepts = std::move(concepts);
  m.texts = std::move(texts);
  m.rebuild();
  return m;
}

// Four records: two share the data "tokens", one has only an access point,
// one has an empty text. Node indices: 0 F_parse_input, 1 F_render_page,
// 2 F_send_mail, 3 F_cache_store, 4 D_tokens, 5 A_cli, 6 E_parsed, 7 D_html,
// 8 E_rendered, 9 A_smtp, 10 D_caches.
inline Memory Fixture() {
  return MemoryOf({
      MakeAtf("parse_input", "parse the input", {"tokens"}, "cli", "parsed", "raw text",
              "split into tokens"),
      MakeAtf("render_page", "render page", {"tokens", "html"}, "", "rendered", "tokens",
              "write html"),
      MakeAtf("send_mail", "send mail", {}, "smtp", "", "address", "smtp relay"),
      MakeAtf("cache_store", "store caches", {"caches"}),
  });
}

// The index of the node `id`. REQUIRES: the memory has it.
inline NodeIndex NodeOf(const Memory& m, std::string_view id) {
  std::optional<NodeIndex> i = m.graph.find(id);
  KV_CHECK(i.has_value());
  return *i;
}

}  // namespace kelavant::testing_support

#endif  // KELAVANT_CORE_MEMORY_TESTING_H_
