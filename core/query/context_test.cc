/*
 * Checks that context_with writes hit lines, then block lines, each only while the text stays
 * within a byte budget. The first line that does not fit ends its own section but not the next
 * one. Labels count in bytes, a handoff gives an empty context, and a block line shows at most
 * eight labels. The budget never changes the query result itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory_testing.h"
#include "core/query.h"
#include "core/query_testing.h"

namespace kelavant {
namespace {

using testing_support::Fixture;
using testing_support::HitIds;
using testing_support::kMax;
using testing_support::MemoryOf;

TEST(ContextWith, HitLinesThenBlockLines) {
  const Memory m = Fixture();
  const std::string hit1 = "- render_page render page: tokens write html\n";
  const std::string hit2 = "- parse_input parse the input: raw text split into tokens\n";
  const std::string block1 = "[C - render_page] related: render_page render page, html, rendered\n";
  const std::string block2 =
      "[C - parse_input] related: parse_input parse the input, tokens, parsed, cli\n";
  const std::string full = hit1 + hit2 + block1 + block2;
  struct Case {
    std::string name;
    std::uint64_t max_chars;
    std::string want;
  };
  // With the first block line one byte too long, the block section ends there, so the second block
  // line is not tried.
  const Case cases[] = {
      {"everything fits", 2000, full},
      {"largest budget", kMax, full},
      {"zero budget", 0, ""},
      {"exactly the first line", hit1.size(), hit1},
      {"one byte short of the first line", hit1.size() - 1, ""},
      {"first block line one byte short", hit1.size() + hit2.size() + block1.size() - 1,
       hit1 + hit2},
      {"exactly all", full.size(), full},
      {"one short of all", full.size() - 1, hit1 + hit2 + block1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ContextResult r = context_with(m.graph, m.index, "tokens", 5, c.max_chars);
    EXPECT_EQ(r.context, c.want);
    // The budget only trims the text; both hits stay in the result at every size.
    EXPECT_EQ(r.result.hits.size(), 2u);
  }
}

TEST(ContextWith, ShortLinesAndBudgetInBytes) {
  // An empty text gives the label-only line; labels count in bytes.
  const Memory m = MemoryOf({MakeAtf("émigré")}, {}, {}, {});
  const ContextResult r = context_with(m.graph, m.index, "émigré", 5, 1000);
  EXPECT_EQ(r.context, "- émigré\n[C - émigré] related: émigré\n");
  const std::string line = "- émigré\n";
  ASSERT_EQ(line.size(), 11u);  // 9 characters
  // At 10 bytes the hit line fails, and the block line is longer still, so nothing is written; at
  // 11 only the hit line fits.
  EXPECT_EQ(context_with(m.graph, m.index, "émigré", 5, 10).context, "");
  EXPECT_EQ(context_with(m.graph, m.index, "émigré", 5, 11).context, line);
}

TEST(ContextWith, LongFirstHitStopsHitLinesOnly) {
  TextMap texts;
  texts["long"] = std::string(500, 'x') + " marker";
  const Memory m = MemoryOf({MakeAtf("long", "marker"), MakeAtf("short", "", {}, "", "", "marker")},
                            {}, {}, texts);
  // The first hit's line is over 500 bytes, more than the 100-byte budget.
  const ContextResult r = context_with(m.graph, m.index, "marker", 5, 100);
  ASSERT_EQ(HitIds(r.result), (std::vector<std::string>{"F_long", "F_short"}));
  // The long first line ends the hit lines, so the short hit is not tried;
  // the block lines still fit.
  EXPECT_EQ(r.context, "[C - long] related: long marker\n[C - short] related: short\n");
}

TEST(ContextWith, HandoffGivesAnEmptyContext) {
  const Memory m = Fixture();
  // Stop words only, an unknown word, and one known word out of three all hand off, yet hits are
  // still returned.
  for (const char* q : {"the of and", "zzqqx", "tokens zzqqx yyppw"}) {
    SCOPED_TRACE(q);
    const ContextResult r = context_with(m.graph, m.index, q, 5, 2000);
    EXPECT_TRUE(r.result.handoff);
    EXPECT_FALSE(r.result.hits.empty());
    EXPECT_EQ(r.context, "");
  }
  // A default Memory has no nodes, so the query stops at the empty-memory answer.
  const Memory empty;
  const ContextResult e = context_with(empty.graph, empty.index, "tokens", 5, 2000);
  EXPECT_EQ(e.result.stage, Stage::EmptyMemory);
  EXPECT_EQ(e.context, "");
}

TEST(ContextWith, BlockLineListsEightLabels) {
  std::vector<std::string> data;
  // 29 data members, far more than the eight labels the block line can show; the function node
  // itself is the first label listed.
  for (int i = 0; i < 29; ++i) data.push_back("d" + std::to_string(100 + i));
  const Memory m = MemoryOf({MakeAtf("big", "", data)});
  const ContextResult r = context_with(m.graph, m.index, "big", 5, 2000);
  EXPECT_EQ(r.context, "- big\n[C - big] related: big, d100, d101, d102, d103, d104, d105, d106\n");
}

}  // namespace
}  // namespace kelavant
