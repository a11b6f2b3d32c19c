#include "core/query.h"

#include <gtest/gtest.h>
#include <cstdio>

#include "core/query_testing.h"

namespace kelavant {
namespace {
using testing_support::MemoryOf;
using testing_support::Record;

Memory Fixture() {
  return MemoryOf({
      Record("parse_input", "parse the input", "raw text", "split into tokens", {"tokens"}, "cli",
             "parsed"),
      Record("render_page", "render page", "tokens", "write html", {"tokens", "html"}, "",
             "rendered"),
      Record("send_mail", "send mail", "address", "smtp relay", {}, "smtp", ""),
      Record("cache_store", "store caches", "", "", {"caches"}, "", ""),
  });
}

TEST(Explore, Dump) {
  Memory m = Fixture();
  for (const Node& n : m.graph.nodes) printf("%s | %s | %s | block %u\n", n.id.c_str(), n.label.c_str(), n.text.c_str(), n.block);
  for (const Block& b : m.graph.blocks) { printf("%s:", b.name.c_str()); for (auto i : b.members) printf(" %u", i); printf("\n"); }
  for (const char* q : {"tokens", "cached", "arse", "tokenz", "the of and", "", "zzqqx", "tokens zzqqx", "ca", "cac"}) {
    printf("%s\n", json::write(to_json(query_with(m.graph, m.index, q, 5))).c_str());
  }
  auto c = context_with(m.graph, m.index, "tokens", 5, 2000);
  printf("%s", c.context.c_str());
}
}  // namespace
}  // namespace kelavant
