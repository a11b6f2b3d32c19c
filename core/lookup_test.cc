/*
 * Checks QueryLookup against the plain scans of lookup_testing.h and against tables worked by
 * hand: substring hits, hub order, the listed members of each block and the tie ranks. Random
 * graphs come from RandomGraph, built out of the key pieces, and the needles searched in them come
 * from Needles. Every generator has a fixed seed, so a failing trial repeats with the same graph
 * and needles. Each random test builds the lookup once per graph and then compares many queries
 * against it.
 */
#include "core/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/graph_testing.h"
#include "core/lookup_testing.h"
#include "core/unicode.h"

namespace kelavant {
namespace {

using testing_support::GraphFixture;
using testing_support::HandGraph;
using testing_support::PlainHubs;
using testing_support::PlainSubstringHits;

// Pieces of keys: ASCII, CJK, Greek capitals (final sigma when lower-cased at
// a word's end), letters whose lower case changes length (İ, ẞ), a titlecase
// digraph and a combining mark.
const char* const kPieces[] = {
    "a",   "ab",   "cache", "Parse", "_", " ", "x7", "东京", "京", "都",     "検索", "ΣΟΦ", "Σ",
    "σοφ", "ΟΔΟΣ", "İ",     "i̇",     "ẞ", "ß", "ǅ",  "é",    "É",  "\u0301", "aa",   "AAA", "-"};

// Concatenates `n` pieces picked by `rng() % size`; `n == 0` gives the empty string, so callers
// passing `rng() % 5` sometimes get an empty text.
std::string Pieces(std::mt19937& rng, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

// A random memory graph: records with data, access and event nodes, some
// linked, some with concepts, so blocks have many members of every level.
Graph RandomGraph(std::mt19937& rng, std::size_t records) {
  // Records, links and concepts are collected in the fixture and only turned into a graph by
  // `build()` at the end.
  GraphFixture f;
  for (std::size_t r = 0; r < records; ++r) {
    std::vector<std::string> data;
    // Few distinct data names, so that communities grow past the listed count.
    for (std::size_t d = rng() % 4; d > 0; --d) data.push_back(Pieces(rng, 1 + rng() % 2));
    // No piece contains '#', so the "#r" suffix alone keeps every record's id distinct. The later
    // arguments are left empty in about half, two thirds and three quarters of the records.
    f.atfs.push_back(MakeAtf(Pieces(rng, 1 + rng() % 4) + "#" + std::to_string(r),
                             rng() % 2 ? Pieces(rng, rng() % 5) : "", std::move(data),
                             rng() % 3 ? "" : Pieces(rng, 2), rng() % 4 ? "" : Pieces(rng, 2)));
  }
  // A dense group: records sharing one data node and linked in a ring, which
  // the community finder keeps in one block longer than the listed count.
  const std::size_t group = records / 2;
  // The modulo closes the ring from the last group record back to the first; with a single-record
  // group it links record 0 to itself, and with none the loop does not run.
  for (std::size_t r = 0; r < group; ++r) {
    f.atfs[r].data_connections.push_back("shared");
    f.links.emplace_back(f.atfs[r].id, f.atfs[(r + 1) % group].id);
  }
  // A third as many extra links as records, between records drawn at random, so ends may repeat or
  // coincide.
  for (std::size_t l = records / 3; l > 0; --l) {
    f.links.emplace_back(f.atfs[rng() % records].id, f.atfs[rng() % records].id);
  }
  // A quarter as many concepts as records, each on a record drawn at random.
  for (std::size_t c = records / 4; c > 0; --c) {
    f.concepts.emplace_back(f.atfs[rng() % records].id, Pieces(rng, 1 + rng() % 2));
  }
  return f.build();
}

// Needles the substring stage can meet: lower-cased substrings of keys (cut at
// any byte, so also inside a character), lower-cased random texts, and texts
// of one or two bytes.
std::vector<std::string> Needles(std::mt19937& rng, const Graph& g, std::size_t count) {
  // Cases 0 and 1 (half the draws) cut substrings, case 2 lowers random pieces, the rest take
  // prefixes. An empty key yields no needle, so fewer than `count` may come back.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The id or the label of one node's lower-cased key pair, picked at random.
    const auto& [id, label] = g.lowercase_keys[rng() % g.lowercase_keys.size()];
    const std::string key(rng() % 2 ? id : label);
    switch (rng() % 4) {
      case 0:
      case 1: {
        if (key.empty()) break;
        // `from` is below the size, so `substr` is valid; a length running past the end is clamped
        // to the key's tail.
        const std::size_t from = rng() % key.size();
        out.push_back(key.substr(from, 1 + rng() % 12));
        break;
      }
      case 2:
        out.push_back(unicode::to_lower(Pieces(rng, 1 + rng() % 4)));
        break;
      default:
        // Zero, one or two leading bytes; zero gives the empty needle, which matches every node.
        out.push_back(key.substr(0, rng() % 3));
        break;
    }
  }
  return out;
}

// The ids of `nodes`.
std::vector<std::string> IdsOf(const Graph& g, std::span<const NodeIndex> nodes) {
  std::vector<std::string> ids;
  // Hub results are compared as ids so a failure names the nodes.
  for (NodeIndex i : nodes) ids.emplace_back(g.nodes[i].id);
  return ids;
}

// Graphs of 1, 8, …, 274 records, 60 needles each; ASSERT stops at the first differing needle, and
// the message names the trial and the needle.
TEST(QueryLookup, SubstringHitsEqualThePlainScanOnRandomGraphs) {
  std::mt19937 rng(11);
  std::size_t nonempty = 0;
  for (std::size_t trial = 0; trial < 40; ++trial) {
    const Graph g = RandomGraph(rng, 1 + trial * 7);
    const QueryLookup lookup = QueryLookup::build(g);
    for (const std::string& needle : Needles(rng, g, 60)) {
      const std::vector<NodeIndex> want = PlainSubstringHits(g, needle);
      ASSERT_EQ(lookup.substring_hits(g, needle), want)
          << "trial " << trial << " needle \"" << needle << "\"";
      nonempty += !want.empty();
    }
  }
  // Most needles are cut from keys, so most must have hits.
  EXPECT_GT(nonempty, 1000u);
}

// Duplicated ids are dropped, so the graph holds fewer than `n` nodes and the ranges fall where
// the surviving indices put them.
TEST(QueryLookup, SubstringHitsAcrossNodeRanges) {
  // More than two ranges of 65 536 nodes, so that trigram lists hold several
  // runs, some trigrams only in the later ranges.
  std::mt19937 rng(14);
  std::vector<testing_support::HandNode> nodes;
  std::unordered_set<std::string> ids;
  const std::size_t n = 150000;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = Pieces(rng, 1 + rng() % 3);
    // Only every seventh node past the 100 000th draw gets this suffix, so its trigrams occur only
    // late in the node order.
    if (i > 100000 && i % 7 == 0) name += "東京zq";
    // Two nodes in three get "F_", the rest "D_"; the `i % 5000` suffix lets ids repeat, which the
    // next line filters.
    std::string id = (i % 3 ? "F_" : "D_") + name + "#" + std::to_string(i % 5000);
    if (!ids.insert(id).second) continue;  // node ids are distinct
    nodes.push_back({std::move(id), name, ""});
  }
  const Graph g = HandGraph(nodes, {});
  const QueryLookup lookup = QueryLookup::build(g);
  std::vector<std::string> needles = Needles(rng, g, 150);
  // Besides the drawn needles, ones spanning the suffix and the id's '#' and prefixes shared by
  // many nodes.
  for (const char* extra : {"東京zq", "京zq", "zq#", "#4999", "f_a", "d_", "#1"}) {
    needles.push_back(extra);
  }
  for (const std::string& needle : needles) {
    ASSERT_EQ(lookup.substring_hits(g, needle), PlainSubstringHits(g, needle))
        << "needle \"" << needle << "\"";
  }
  // More run entries than trigram codes means at least one trigram's list holds more than one run.
  EXPECT_GT(lookup.run_high.size(), lookup.trigram_codes.size()) << "no trigram spans ranges";
}

TEST(QueryLookup, SubstringHitsOfOddNeedles) {
  // The table is worked out by hand: "wisdom" hits node 0 through its label and node 1 through its
  // id, "m st" spans the space in "wisdom store", "aaaaa" is longer than any run of a's, and the
  // empty needle hits all four nodes.
  const Graph g = HandGraph({{"F_ΣOΦIA", "Wisdom Store", ""},
                             {"D_wisdom", "x", ""},
                             {"K_東京タワー", "東京", ""},
                             {"E_aaa", "aaaa", ""}},
                            {});
  const QueryLookup lookup = QueryLookup::build(g);
  const struct {
    std::string needle;
    std::vector<NodeIndex> want;
  } rows[] = {
      {"wisdom", {0, 1}},
      {"σoφia", {0}},
      {"_", {0, 1, 2, 3}},
      {"東京", {2}},
      {"京タ", {2}},
      {"\xE4\xBA\xAC", {2}},  // the bytes of 京: a needle cut at byte level
                              // still matches
      {"aaa", {3}},
      {"aaaaa", {}},
      {"missing", {}},
      {"", {0, 1, 2, 3}},
      {"ore", {0}},
      {"m st", {0}},
  };
  // The lookup and the plain scan are each held to the hand table, not only to each other.
  for (const auto& row : rows) {
    EXPECT_EQ(lookup.substring_hits(g, row.needle), row.want) << row.needle;
    EXPECT_EQ(PlainSubstringHits(g, row.needle), row.want) << row.needle;
  }
}

TEST(QueryLookup, PlainScanMatchesLowerCasedIdsAndLabels) {
  const Graph g = HandGraph(
      {{"F_ΣOΦIA", "Wisdom Store", ""}, {"D_wisdom", "x", ""}, {"K_other", "nothing", ""}}, {});
  EXPECT_EQ(PlainSubstringHits(g, "wisdom"), (std::vector<NodeIndex>{0, 1}));
  EXPECT_EQ(PlainSubstringHits(g, "σoφia"), (std::vector<NodeIndex>{0}));
  EXPECT_EQ(PlainSubstringHits(g, "_"), (std::vector<NodeIndex>{0, 1, 2}));
  EXPECT_EQ(PlainSubstringHits(g, "missing"), std::vector<NodeIndex>{});
}

// Gamma, with three data connections, comes first; alpha and beta, with one each, follow in id
// order; delta, with none, is last. A `k` of 10 is clamped to the four function nodes.
TEST(QueryLookup, HubsRankFunctionNodesByDegreeThenId) {
  GraphFixture f;
  f.atfs = {MakeAtf("beta", "", {"x"}), MakeAtf("alpha", "", {"y"}),
            MakeAtf("gamma", "", {"x", "y", "z"}), MakeAtf("delta")};
  Graph g = f.build();
  const QueryLookup lookup = QueryLookup::build(g);
  struct Row {
    std::size_t k;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {0, {}},
      {2, {"F_gamma", "F_alpha"}},
      {10, {"F_gamma", "F_alpha", "F_beta", "F_delta"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.k);
    EXPECT_EQ(IdsOf(g, lookup.hubs(row.k)), row.want);
    EXPECT_EQ(IdsOf(g, PlainHubs(g, row.k)), row.want);
  }
}

TEST(QueryLookup, HubsWithoutFunctionNodesRankAllNodes) {
  std::vector<Node> nodes;
  for (std::string_view id : {"K_b", "D_a", "K_a"}) {
    // The label is the id without its two-character prefix.
    nodes.push_back({id, id.substr(2), "", 0, level_of_id(id)});
  }
  // K_a - D_a is the only edge.
  const Graph g = Graph::assemble(nodes, {{}, {2}, {1}}, {});
  const std::vector<std::string> want = {"D_a", "K_a", "K_b"};
  EXPECT_EQ(IdsOf(g, QueryLookup::build(g).hubs(5)), want);
  EXPECT_EQ(IdsOf(g, PlainHubs(g, 5)), want);
}

TEST(QueryLookup, HubsArePrefixesOfTheHubRanking) {
  std::mt19937 rng(12);
  for (std::size_t trial = 0; trial < 20; ++trial) {
    const Graph g = RandomGraph(rng, 1 + trial * 11);
    const QueryLookup lookup = QueryLookup::build(g);
    for (std::size_t k :
         {std::size_t{0}, std::size_t{1}, std::size_t{5}, g.nodes.size(), g.nodes.size() + 3}) {
      const std::span<const NodeIndex> got = lookup.hubs(k);
      EXPECT_EQ(std::vector<NodeIndex>(got.begin(), got.end()), PlainHubs(g, k))
          << "trial " << trial << " k " << k;
    }
  }
  // Without function nodes every node is a candidate.
  const Graph data_only =
      HandGraph({{"D_b", "b", ""}, {"K_a", "a", ""}, {"D_c", "c", ""}}, {{0, 2}});
  const QueryLookup data_lookup = QueryLookup::build(data_only);
  const std::span<const NodeIndex> got = data_lookup.hubs(10);
  EXPECT_EQ(std::vector<NodeIndex>(got.begin(), got.end()), PlainHubs(data_only, 10));
}

TEST(QueryLookup, ListedMembersFollowLevelDegreeAndIndex) {
  std::mt19937 rng(13);
  std::size_t cut = 0;
  for (std::size_t trial = 0; trial < 20; ++trial) {
    const Graph g = RandomGraph(rng, 5 + trial * 13);
    const QueryLookup lookup = QueryLookup::build(g);
    // One start per block plus a closing entry.
    ASSERT_EQ(lookup.listed_starts.size(), g.blocks.size() + 1);
    for (std::size_t b = 0; b < g.blocks.size(); ++b) {
      std::vector<NodeIndex> want = g.blocks[b].members;
      // A stable sort keeps member order among equal keys, so the test also pins ties to the
      // block's own member order.
      std::stable_sort(want.begin(), want.end(), [&](NodeIndex x, NodeIndex y) {
        return level_degree_key(g, x) < level_degree_key(g, y);
      });
      // Counts the blocks longer than the limit; the closing check needs at least one, which the
      // dense ring group is built to give.
      cut += want.size() > kListedMembers;
      want.resize(std::min(want.size(), kListedMembers));
      const std::span<const NodeIndex> got = lookup.listed_members(static_cast<NodeIndex>(b));
      EXPECT_EQ(std::vector<NodeIndex>(got.begin(), got.end()), want) << "block " << b;
    }
  }
  EXPECT_GT(cut, 0u) << "no block was long enough to be cut";
}

TEST(QueryLookup, TieRankOrdersByLevelDegreeThenId) {
  std::mt19937 rng(17);
  for (std::size_t trial = 0; trial < 10; ++trial) {
    const Graph g = RandomGraph(rng, 3 + trial * 9);
    const QueryLookup lookup = QueryLookup::build(g);
    ASSERT_EQ(lookup.tie_rank.size(), g.nodes.size());
    for (NodeIndex a = 0; a < g.nodes.size(); ++a) {
      for (NodeIndex b = 0; b < g.nodes.size(); ++b) {
        const auto ka = std::make_pair(level_degree_key(g, a), g.nodes[a].id);
        const auto kb = std::make_pair(level_degree_key(g, b), g.nodes[b].id);
        // Ranks must agree with the (key, id) order for every ordered pair, including a node
        // against itself, where both sides are false.
        ASSERT_EQ(lookup.tie_rank[a] < lookup.tie_rank[b], ka < kb) << a << " " << b;
      }
    }
  }
}

TEST(QueryLookup, EmptyGraph) {
  const QueryLookup lookup = QueryLookup::build(Graph());
  EXPECT_TRUE(lookup.substring_hits(Graph(), "abc").empty());
  EXPECT_TRUE(lookup.hubs(5).empty());
  // An empty graph leaves `listed_starts` with no entries at all, not a single closing zero.
  EXPECT_TRUE(lookup.listed_starts.empty());
}

}  // namespace
}  // namespace kelavant
