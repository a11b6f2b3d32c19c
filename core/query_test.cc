/*
 * Tests query_with, the staged search over a graph and its index, and the JSON writers of its
 * result. A query tries the exact stage (term scores plus a substring share), then substring, stem
 * and fuzzy, and falls back to hub. The stage reached fixes coverage, confidence and handoff, and
 * scores of non-function nodes are spread to their function neighbours before ranking. The tests
 * pin these numbers on the shared Fixture and compare the exact ranking with a plain reference on
 * random graphs. They also check block member lists, check that append_json writes the bytes of
 * to_json plus json::write, and check that results are the same on any number of threads.
 */
#include "core/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/graph_testing.h"
#include "core/index_testing.h"
#include "core/lookup_testing.h"
#include "core/memory_testing.h"
#include "core/par.h"
#include "core/query_testing.h"
#include "core/text.h"
#include "core/unicode.h"

namespace kelavant {
namespace {

using testing_support::Fixture;
using testing_support::HandGraph;
using testing_support::HandNode;
using testing_support::HitIds;
using testing_support::kMax;
using testing_support::MemoryOf;
using testing_support::NodeOf;
using testing_support::PlainSubstringHits;
using testing_support::ScoreMap;
using testing_support::SearchExact;

// One row: the query text and hit limit, then the wanted stage, matched and handoff flags, term
// coverage, confidence and hit ids in rank order.
struct StageCase {
  std::string name;
  std::string query;
  std::uint64_t limit;
  Stage stage;
  bool matched;
  bool handoff;
  double coverage;
  double confidence;
  std::vector<std::string> hits;
};

TEST(QueryWith, StagesOnTheFixture) {
  const Memory m = Fixture();
  const std::vector<std::string> all_hubs = {"F_parse_input", "F_render_page", "F_cache_store",
                                             "F_send_mail"};
  const std::vector<std::string> exact_hits = {"F_render_page", "F_parse_input"};
  // Confidence is (coverage * 0.5 + 0.5) times a stage weight: 1.0 exact, 0.8 substring, 0.75
  // stem, 0.5 fuzzy. For example, coverage 0.5 gives 0.75 for exact. Hub rows have coverage 0 and
  // confidence 0.025. Handoff is set at coverage 1/3 but not at 1/2 or 2/3, and on every hub row.
  // Two-character queries skip the substring scan, so "ca" ends at hub.
  const StageCase cases[] = {
      {"indexed word: exact, data score spread to both functions", "tokens", 5, Stage::Exact, true,
       false, 1.0, 1.0, exact_hits},
      {"limit 0 is 1", "tokens", 0, Stage::Exact, true, false, 1.0, 1.0, {"F_render_page"}},
      {"largest limit", "tokens", kMax, Stage::Exact, true, false, 1.0, 1.0, exact_hits},
      {"half the terms indexed: no handoff", "tokens zzqqx", 5, Stage::Exact, true, false, 0.5,
       0.75, exact_hits},
      {"a third indexed: handoff", "tokens zzqqx yyppw", 5, Stage::Exact, true, true, 1.0 / 3.0,
       (1.0 / 3.0 * 0.5 + 0.5) * 1.0, exact_hits},
      {"repeated term counts twice in coverage", "tokens tokens zzqqx", 5, Stage::Exact, true,
       false, 2.0 / 3.0, (2.0 / 3.0 * 0.5 + 0.5), exact_hits},
      {"white space, capitals", "  Tokens \n", 5, Stage::Exact, true, false, 1.0, 1.0, exact_hits},
      {"control characters and an unpaired quote", "\x01\"tokens\x7f", 5, Stage::Exact, true, false,
       1.0, 1.0, exact_hits},
      {"substring of an id: the event spreads to its function",
       "arse",
       5,
       Stage::Substring,
       true,
       false,
       1.0,
       0.8,
       {"F_parse_input"}},
      {"three characters run the scan",
       "cac",
       5,
       Stage::Substring,
       true,
       false,
       1.0,
       0.8,
       {"F_cache_store"}},
      {"two characters never run the scan", "ca", 5, Stage::Hub, false, true, 0.0, 0.025, all_hubs},
      {"stem of an unindexed word",
       "cached",
       5,
       Stage::Stem,
       true,
       false,
       1.0,
       0.75,
       {"F_cache_store"}},
      {"misspelled word", "tokenz", 5, Stage::Fuzzy, true, false, 1.0, 0.5, exact_hits},
      {"stop words only",
       "the of and",
       2,
       Stage::Hub,
       false,
       true,
       0.0,
       0.025,
       {"F_parse_input", "F_render_page"}},
      {"empty query, all hubs", "", kMax, Stage::Hub, false, true, 0.0, 0.025, all_hubs},
      {"hub limit 0", "", 0, Stage::Hub, false, true, 0.0, 0.025, {"F_parse_input"}},
      {"no stage matches", "zzqqx", 5, Stage::Hub, false, true, 0.0, 0.025, all_hubs},
      {"emoji only", "\xF0\x9F\x99\x82\xF0\x9F\x99\x82\xF0\x9F\x99\x82", 5, Stage::Hub, false, true,
       0.0, 0.025, all_hubs},
      {"white space only", " \t\n ", 5, Stage::Hub, false, true, 0.0, 0.025, all_hubs},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryResult r = query_with(m.graph, m.index, c.query, c.limit);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.matched, c.matched);
    EXPECT_EQ(r.handoff, c.handoff);
    EXPECT_DOUBLE_EQ(r.term_coverage, c.coverage);
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence);
    EXPECT_EQ(HitIds(r), c.hits);
    // No dense query is passed, so dense_similarity stays unset in every row.
    EXPECT_FALSE(r.dense_similarity.has_value());
    if (c.stage == Stage::Fuzzy) {
      EXPECT_FALSE(r.corrections.empty());
    } else {
      EXPECT_TRUE(r.corrections.empty());
    }
    // Hub hits all score 0.0. In every other stage scores are divided by the top score, so the
    // first hit is exactly 1.0.
    for (const Hit& h : r.hits) {
      if (c.stage == Stage::Hub) {
        EXPECT_EQ(h.score, 0.0) << h.id;
      }
    }
    if (c.stage != Stage::Hub) {
      EXPECT_EQ(r.hits.front().score, 1.0);
    }
  }
}

TEST(QueryWith, ExactScoresAddTheSubstringShareAndSpread) {
  const Memory m = Fixture();
  const NodeIndex parse = NodeOf(m, "F_parse_input");
  const NodeIndex render = NodeOf(m, "F_render_page");
  const NodeIndex tokens = NodeOf(m, "D_tokens");
  const std::vector<std::string> t = {"tokens"};
  ScoreMap e = SearchExact(m.index, t);
  ASSERT_EQ(e.size(), 3u);
  // "tokens" is a substring of the id d_tokens only: it gets a quarter of the
  // best exact score, and then passes half of its score, divided by sqrt(2),
  // to each of its two function neighbours.
  const float best = std::max({e[parse], e[render], e[tokens]});
  // The substring scan adds to D_tokens a quarter of the best exact score on top of its own.
  const float data = e[tokens] + 0.25f * best;
  // Half of the data score is shared, divided by sqrt(2) because D_tokens has two function
  // neighbours. Each function adds the same share to its own exact score.
  const float share = (data * 0.5f) / std::sqrt(2.0f);
  const float want_render = e[render] + share;
  const float want_parse = e[parse] + share;
  ASSERT_GT(want_render, want_parse);

  const QueryResult r = query_with(m.graph, m.index, "tokens", 5);
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].score, 1.0);
  // Dividing by the top score leaves the second hit at want_parse / want_render, computed in float
  // and compared exactly after widening to double.
  EXPECT_EQ(r.hits[1].score, static_cast<double>(want_parse / want_render));

  // Without the substring scan (two words) the data node enters unboosted.
  const QueryResult r2 = query_with(m.graph, m.index, "tokens zzqqx", 5);
  const float share2 = (e[tokens] * 0.5f) / std::sqrt(2.0f);
  EXPECT_EQ(r2.hits[1].score, static_cast<double>((e[parse] + share2) / (e[render] + share2)));
}

TEST(QueryWith, FuzzyCorrectionsAndCoverage) {
  const Memory m = Fixture();
  const QueryResult r = query_with(m.graph, m.index, "tokenz zzqqx", 5);
  EXPECT_EQ(r.stage, Stage::Fuzzy);
  ASSERT_EQ(r.corrections.size(), 1u);
  EXPECT_EQ(r.corrections[0], (Correction{"tokenz", "tokens", 0.5}));
  // One of the two terms has a correction.
  EXPECT_DOUBLE_EQ(r.term_coverage, 0.5);
  EXPECT_FALSE(r.handoff);
  // Coverage 0.5 and the fuzzy weight 0.5 give (0.5 * 0.5 + 0.5) * 0.5 = 0.375.
  EXPECT_DOUBLE_EQ(r.confidence, (0.5 * 0.5 + 0.5) * 0.5);
  // Each correction is written as a [from, to, weight] array.
  EXPECT_EQ(json::write(to_json(r).as_object().find("corrections")[0]),
            R"([["tokenz","tokens",0.5]])");
}

// An empty graph answers with stage "empty_memory" for any text, with or without a dense query.
// The written JSON then has no dense_similarity or corrections key.
TEST(QueryWith, EmptyMemoryAnswersAtOnce) {
  const Memory m;
  const std::vector<float> v = {1.0f};
  const std::vector<DenseVector> vectors = {{0, {1.0f}}};
  const DenseQuery dense{v, vectors, 0.35f, false};
  for (const DenseQuery* d : {static_cast<const DenseQuery*>(nullptr), &dense}) {
    for (const char* q : {"", "tokens", "the"}) {
      SCOPED_TRACE(q);
      const QueryResult r = query_with(m.graph, m.index, q, 5, d);
      EXPECT_EQ(json::write(to_json(r)),
                std::string(R"({"query":")") + q +
                    R"(","matched":false,"handoff":true,"stage":"empty_memory",)"
                    R"("confidence":0.0,"term_coverage":0.0,"hits":[],"blocks":[]})");
    }
  }
}

// D_cache has no function neighbour other than F_solo, so the whole spread lands there. The block
// lists F_solo before D_cache and counts both in size.
TEST(QueryWith, JsonFormOfAResult) {
  const Memory m = MemoryOf({MakeAtf("solo", "solo", {"cache"})});
  // "cache" is the label of D_cache: an exact hit spread to F_solo.
  const QueryResult r = query_with(m.graph, m.index, "cache", 5);
  EXPECT_EQ(json::write(to_json(r)),
            R"({"query":"cache","matched":true,"handoff":false,"stage":"exact",)"
            R"("confidence":1.0,"term_coverage":1.0,"hits":[{"id":"F_solo","label":"solo",)"
            R"("level":"function","block":"C - solo","score":1.0}],"blocks":[{"name":"C - solo",)"
            R"("members":["F_solo","D_cache"],"size":2}]})");
  // A hit with text gets a trailing "text" key; the hit above, without text, has none.
  const Hit with_text{"F_x", "x", Level::Data, "C - x", 0.5, "some text"};
  EXPECT_EQ(json::write(to_json(with_text)),
            R"({"id":"F_x","label":"x","level":"data","block":"C - x","score":0.5,)"
            R"("text":"some text"})");
}

// The reply writer gives the bytes of the value-tree writer, for every
// optional part, string escape and double spelling.
TEST(QueryWith, DirectJsonTextEqualsTheValueTreeText) {
  // The fixed seed 5 makes the 300 random results identical on every run. The strings cover
  // quotes, backslashes, control bytes and multi-byte text, and the numbers include -0, NaN,
  // infinity and large exponents, where double spelling can differ.
  std::mt19937 rng(5);
  const char* const strings[] = {"",     "F_a",  "C - x",   "quote \" and \\ back", "tab\tnl\n",
                                 "\x01", "东京", "é\u0301", "\xF0\x9F\x99\x82",     "\x7f"};
  const double numbers[] = {0.0,
                            -0.0,
                            1.0,
                            0.1,
                            1.0 / 3,
                            1e-7,
                            1e16,
                            1.5e16,
                            -2.5,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  const Stage stages[] = {Stage::Exact, Stage::Substring, Stage::Stem,       Stage::Fuzzy,
                          Stage::Dense, Stage::Hub,       Stage::EmptyMemory};
  const Level levels[] = {Level::Function, Level::Data, Level::Concept};
  auto str = [&] { return std::string(strings[rng() % std::size(strings)]); };
  auto num = [&] { return numbers[rng() % std::size(numbers)]; };
  for (int trial = 0; trial < 300; ++trial) {
    QueryResult r;
    r.query = str();
    r.matched = rng() % 2;
    r.handoff = rng() % 2;
    r.stage = stages[rng() % std::size(stages)];
    r.confidence = num();
    r.term_coverage = num();
    for (std::size_t i = rng() % 4; i > 0; --i) {
      r.hits.push_back({str(), str(), levels[rng() % std::size(levels)], str(), num(), str()});
    }
    for (std::size_t i = rng() % 3; i > 0; --i) {
      BlockContext b{str(), {}, rng() % 100};
      for (std::size_t m = rng() % 4; m > 0; --m) b.members.push_back(str());
      r.blocks.push_back(std::move(b));
    }
    if (rng() % 2) r.dense_similarity = num();
    for (std::size_t i = rng() % 3; i > 0; --i) r.corrections.push_back({str(), str(), num()});
    // append_json must append after existing content, so the "prefix" has to survive in front.
    std::string direct = "prefix";
    append_json(direct, r);
    ASSERT_EQ(direct, "prefix" + json::write(to_json(r))) << "trial " << trial;
  }
  // And on real answers of every stage, also written straight from the graph.
  Memory odd;
  // Ingested text with quotes, a backslash, a tab, a control byte and non-ASCII words, so real
  // hits carry text that needs escaping.
  const std::string text =
      "Quotes \"in\" text\\path, a tab\there and \x01 control.\n\n"
      "Caching Layers speed up 東京 reads.\n\nThe parser splits tokens \u2014 fast.";
  const IngestDocument docs[] = {{text, Format::Text, "odd \"source\""}};
  odd.ingest_many(docs);
  const Memory fixture = Fixture();
  for (const Memory* m : {static_cast<const Memory*>(&odd), &fixture}) {
    for (const char* q : {"tokens", "arse", "cached", "tokenz", "", "zzqqx", "smtp relay", "quotes",
                          "東京", "layers caching", "parsr"}) {
      for (std::uint64_t k : {1u, 5u, 60u}) {
        const QueryResult r = query_with(m->graph, m->index, q, k);
        const std::string want = json::write(to_json(r));
        std::string direct;
        append_json(direct, r);
        EXPECT_EQ(direct, want) << q;
        std::string from_graph;
        // The graph overload writes answer_query's result directly and must produce the same bytes
        // too.
        append_json(from_graph, m->graph, m->index, answer_query(m->graph, m->index, q, k));
        EXPECT_EQ(from_graph, want) << q;
      }
    }
  }
}

TEST(QueryWith, SpreadingFallsBackToUnspreadScores) {
  // A data node without any neighbour: after spreading nothing is left, so it
  // is ranked itself. Graph::build never makes such a node.
  const Graph lone = HandGraph({{"D_word", "word", ""}}, {});
  const Index lone_index = Index::build(lone);
  const QueryResult r = query_with(lone, lone_index, "word", 5);
  EXPECT_EQ(HitIds(r), std::vector<std::string>{"D_word"});
  EXPECT_EQ(r.stage, Stage::Exact);

  // Beside a scored function node, the lone data node's score is lost.
  const Graph mixed = HandGraph({{"F_a", "word", ""}, {"D_word", "word", ""}}, {});
  const Index mixed_index = Index::build(mixed);
  // A sum exists for F_a, so the fallback to unspread scores is not taken, and D_word, having no
  // function neighbour, passes nothing on.
  EXPECT_EQ(HitIds(query_with(mixed, mixed_index, "word", 5)), std::vector<std::string>{"F_a"});
}

// The exact stage's ranking by a plain reference: BM25 sums from the hashed
// search, the substring share added, every node's spread sum added up in
// ascending order of the nodes it comes from, then a full sort by score, level
// priority, degree and id. On random graphs with the function nodes first (as
// Graph::build lays them out, where the shares are added in place) and in
// random order, small and large, with few words so that scores tie.
TEST(QueryWith, ExactRankingAgreesWithAPlainReference) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "alphabet", "be"};
  const std::string prefixes[] = {"F_", "F_", "F_", "D_", "K_", "E_", "A_"};
  int compared = 0;
  for (int trial = 0; trial < 120; ++trial) {
    SCOPED_TRACE(trial);
    // Even trials move the function nodes to the front, where shares are added in place. Odd
    // trials leave the levels shuffled.
    const bool functions_first = trial % 2 == 0;
    // Some graphs large enough that the ranking cuts at the kept score, and
    // small ones, where a ranking may hold no more entries than it keeps.
    const std::size_t n = trial % 6 < 2 ? 300 + rng() % 900 : 2 + rng() % 40;
    std::vector<HandNode> nodes;
    for (std::size_t i = 0; i < n; ++i) {
      std::string label = words[rng() % words.size()];
      if (rng() % 2 == 0) label += " " + words[rng() % words.size()];
      const std::string prefix = prefixes[rng() % std::size(prefixes)];
      // Only function nodes may carry text, and about half of them do.
      const std::string text = prefix == "F_" && rng() % 2 == 0 ? words[rng() % words.size()] : "";
      nodes.push_back({prefix + "n" + std::to_string(i), label, text});
    }
    if (functions_first) {
      std::stable_partition(nodes.begin(), nodes.end(),
                            [](const HandNode& x) { return x.id.starts_with("F_"); });
    }
    // The set keeps each undirected edge once, stored low index first, and self-loops are dropped.
    std::set<std::pair<NodeIndex, NodeIndex>> edge_set;
    for (std::size_t e = rng() % (3 * n); e > 0; --e) {
      const NodeIndex a = static_cast<NodeIndex>(rng() % n);
      const NodeIndex b = static_cast<NodeIndex>(rng() % n);
      if (a != b) edge_set.insert({std::min(a, b), std::max(a, b)});
    }
    const Graph g = HandGraph(nodes, {edge_set.begin(), edge_set.end()});
    const Index index = Index::build(g);
    const auto is_function = [&](NodeIndex i) { return g.nodes[i].level == Level::Function; };
    for (int q = 0; q < 10; ++q) {
      std::string query = words[rng() % words.size()];
      for (std::size_t extra = rng() % 3; extra > 0; --extra)
        query += " " + words[rng() % words.size()];
      SCOPED_TRACE(query);
      const std::vector<std::string> terms = text::terms(query);
      const ScoreMap exact = SearchExact(index, terms);
      // Queries without an exact hit belong to a later stage, so they are skipped and not counted.
      if (exact.empty()) continue;
      std::map<NodeIndex, float> scores(exact.begin(), exact.end());
      // Mirrors the rule that the scan needs a query of at least three bytes. Each node
      // PlainSubstringHits returns gets a quarter of the best exact score.
      if (query.size() >= 3) {
        float best = 0.0f;
        for (const auto& [node, score] : scores) best = std::max(best, score);
        for (NodeIndex hit : PlainSubstringHits(g, unicode::to_lower(query))) {
          scores[hit] += 0.25f * best;
        }
      }
      std::map<NodeIndex, float> sums;
      // std::map iterates in ascending node index, so shares are summed in the order the stated
      // rule requires. Another order could change the last float bits and break the exact score
      // comparison. A node with no function neighbour passes nothing on.
      for (const auto& [node, score] : scores) {
        if (is_function(node)) {
          sums[node] += score;
          continue;
        }
        std::vector<NodeIndex> functions;
        for (NodeIndex x : g.adjacency[node]) {
          if (is_function(x)) functions.push_back(x);
        }
        for (NodeIndex f : functions) {
          sums[f] +=
              (score * 0.5f) / std::max(std::sqrt(static_cast<float>(functions.size())), 1.0f);
        }
      }
      // When no function node received any score, the unspread scores are ranked instead.
      std::vector<std::pair<NodeIndex, float>> ranked(sums.empty() ? scores.begin() : sums.begin(),
                                                      sums.empty() ? scores.end() : sums.end());
      // Higher score first, then the smaller level_degree_key, then the smaller id.
      std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        if (level_degree_key(g, a.first) != level_degree_key(g, b.first)) {
          return level_degree_key(g, a.first) < level_degree_key(g, b.first);
        }
        return g.nodes[a.first].id < g.nodes[b.first].id;
      });
      for (std::uint64_t k : {1, 5, 60}) {
        const QueryResult r = query_with(g, index, query, k);
        ASSERT_EQ(r.stage, Stage::Exact);
        const std::size_t count = std::min<std::size_t>(k, ranked.size());
        ASSERT_EQ(r.hits.size(), count) << k;
        // The top score is clamped at 1e-9 so that an all-zero ranking is not divided by zero.
        const float top = std::fmax(ranked.front().second, 1e-9f);
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_EQ(r.hits[i].id, g.nodes[ranked[i].first].id) << k << " " << i;
          EXPECT_EQ(r.hits[i].score, static_cast<double>(ranked[i].second / top)) << k << " " << i;
        }
      }
      ++compared;
    }
  }
  // 120 trials of 10 queries give 1200 tries. Requiring more than 600 compared keeps the test from
  // passing while most queries find no exact hit.
  EXPECT_GT(compared, 600);
}

TEST(QueryWith, RankingTiesGoToLevelThenDegreeThenId) {
  // Without function nodes nothing spreads away: the scored nodes are ranked
  // by level priority (data, concept, event, access), then degree, then id.
  const Graph g = HandGraph({{"A_word", "word", ""},
                             {"E_word", "word", ""},
                             {"K_word", "word", ""},
                             {"D_word", "word", ""},
                             {"D_aword", "word", ""},
                             {"D_other", "x", ""}},
                            {{3, 5}});
  const Index index = Index::build(g);
  // "zzq" halves coverage but the stage stays exact. All five nodes tie at 1.0. D_word comes
  // before D_aword only by degree, through its edge to D_other (indices 3 and 5), whose label "x"
  // does not match.
  const QueryResult r = query_with(g, index, "word zzq", kMax);
  EXPECT_EQ(HitIds(r),
            (std::vector<std::string>{"D_word", "D_aword", "K_word", "E_word", "A_word"}));
  for (const Hit& h : r.hits) EXPECT_EQ(h.score, 1.0) << h.id;
}

TEST(QueryWith, HubWithoutFunctionNodesRanksAllNodes) {
  // The only edge is A_a–K_c, yet D_b, with degree 0, comes first, so level outweighs degree.
  const Graph g = HandGraph({{"A_a", "a", ""}, {"D_b", "b", ""}, {"K_c", "c", ""}}, {{0, 2}});
  const Index index = Index::build(g);
  const QueryResult r = query_with(g, index, "", 5);
  EXPECT_EQ(r.stage, Stage::Hub);
  // Level priority first: data, concept, access.
  EXPECT_EQ(HitIds(r), (std::vector<std::string>{"D_b", "K_c", "A_a"}));
}

// The 29 data nodes plus F_big make 30 members. The list stops at 24, the function and then the
// first 23 data ids in index order, while size still reports 30.
TEST(QueryWith, BlockContextCapsMembersAt24) {
  std::vector<std::string> data;
  for (int i = 0; i < 29; ++i) data.push_back("d" + std::to_string(100 + i));
  const Memory m = MemoryOf({MakeAtf("big", "", data)});
  const QueryResult r = query_with(m.graph, m.index, "big", 5);
  ASSERT_EQ(r.blocks.size(), 1u);
  const BlockContext& b = r.blocks[0];
  EXPECT_EQ(b.name, "C - big");
  EXPECT_EQ(b.size, 30u);
  std::vector<std::string> want = {"F_big"};
  for (int i = 0; i < 23; ++i) want.push_back("D_d" + std::to_string(100 + i));
  EXPECT_EQ(b.members, want);
}

// The edges give degrees D_high 3, D_mid 1, D_low 0, so the members go function, data by falling
// degree, concept, event. g.blocks and each node's block are set by hand so that all six nodes
// share block 0.
TEST(QueryWith, BlockMembersByLevelThenDegreeThenIndex) {
  Graph g = HandGraph({{"E_e", "e", ""},
                       {"D_low", "low", ""},
                       {"F_f", "fword", ""},
                       {"D_high", "high", ""},
                       {"K_k", "k", ""},
                       {"D_mid", "mid", ""}},
                      {{2, 3}, {3, 4}, {0, 3}, {5, 2}});
  g.blocks = {{"C - f", {0, 1, 2, 3, 4, 5}}};
  for (Node& n : g.nodes) n.block = 0;
  const Index index = Index::build(g);
  const QueryResult r = query_with(g, index, "fword", 5);
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(r.blocks[0].members,
            (std::vector<std::string>{"F_f", "D_high", "D_mid", "D_low", "K_k", "E_e"}));
  EXPECT_EQ(r.blocks[0].size, 6u);
}

TEST(QueryWith, HugeQueryText) {
  const Memory m = Fixture();
  std::string big;
  while (big.size() < 100 * 1024) big += "tokens zzqqx ";
  // The query is about 100 KiB of a repeated pair. Each "tokens" is indexed and each "zzqqx" is
  // not, so coverage stays 0.5, and the text is echoed unchanged.
  const QueryResult r = query_with(m.graph, m.index, big, 5);
  EXPECT_EQ(r.query, big);
  EXPECT_EQ(r.stage, Stage::Exact);
  EXPECT_DOUBLE_EQ(r.term_coverage, 0.5);
  std::string noise;
  while (noise.size() < 100 * 1024) noise += "qzx\x01\"\xF0\x9F\x99\x82 ";
  // No term of the noise is matched by any stage, so the answer falls through to hub.
  EXPECT_EQ(query_with(m.graph, m.index, noise, 5).stage, Stage::Hub);
}

// ScopedThreadsForTesting(1) limits par to one thread only inside the braces. The second loop runs
// with the default count, and its output must match byte for byte.
TEST(QueryWith, SameResultOnOneThreadAndMany) {
  const Memory m = Fixture();
  std::vector<std::string> one;
  std::vector<std::string> many;
  const char* queries[] = {"tokens", "arse", "cached", "tokenz", ""};
  {
    par::ScopedThreadsForTesting threads(1);
    for (const char* q : queries)
      one.push_back(json::write(to_json(query_with(m.graph, m.index, q, 5))));
  }
  for (const char* q : queries)
    many.push_back(json::write(to_json(query_with(m.graph, m.index, q, 5))));
  EXPECT_EQ(one, many);
}

// The expected outputs are computed first on this thread. Eight threads then each start at a
// different offset into the queries, so different queries run at the same moment, and each thread
// records mismatches only in its own got[t].
TEST(QueryWith, ConcurrentReadersSeeTheSameResults) {
  const Memory m = Fixture();
  const std::vector<std::string> queries = {"tokens", "arse",  "cached", "tokenz",
                                            "",       "zzqqx", "cac",    "smtp relay"};
  std::vector<std::string> want;
  for (const std::string& q : queries) {
    want.push_back(json::write(to_json(query_with(m.graph, m.index, q, 5))));
  }
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < queries.size(); ++i) {
          const std::size_t q = (i + t) % queries.size();
          std::string r = json::write(to_json(query_with(m.graph, m.index, queries[q], 5)));
          if (r != want[q]) got[t].push_back(queries[q]);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& mismatches : got) EXPECT_TRUE(mismatches.empty());
}

TEST(QueryWith, IngestedDocuments) {
  Memory m;
  const std::string text = "Caching layers speed up repeated reads.\n\nThe parser splits tokens.";
  const IngestDocument docs[] = {{text, Format::Text, "notes"}};
  m.ingest_many(docs);
  const QueryResult r = query_with(m.graph, m.index, "caching", 5);
  EXPECT_EQ(r.stage, Stage::Exact);
  ASSERT_FALSE(r.hits.empty());
  // Each paragraph of the ingested text becomes a function node carrying that paragraph as its
  // text.
  EXPECT_EQ(r.hits[0].text, "Caching layers speed up repeated reads.");
  EXPECT_EQ(r.hits[0].level, Level::Function);
  // The passage's capitalised words are data nodes: "Tokens" reaches the
  // second passage through D_Tokens as well as through its text.
  const QueryResult t = query_with(m.graph, m.index, "tokens", 5);
  ASSERT_FALSE(t.hits.empty());
  EXPECT_EQ(t.hits[0].text, "The parser splits tokens.");
}

}  // namespace
}  // namespace kelavant
