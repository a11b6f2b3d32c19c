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

#include "core/par.h"
#include "core/query_testing.h"
#include "core/text.h"
#include "core/unicode.h"

namespace kelavant {
namespace {

using testing_support::HandGraph;
using testing_support::HandNode;
using testing_support::MemoryOf;
using testing_support::Record;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Four records: two share the data "tokens", one has only an access point,
// one has an empty text. Node indices: 0 F_parse_input, 1 F_render_page,
// 2 F_send_mail, 3 F_cache_store, 4 D_tokens, 5 A_cli, 6 E_parsed, 7 D_html,
// 8 E_rendered, 9 A_smtp, 10 D_caches.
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

std::vector<std::string> HitIds(const QueryResult& r) {
  std::vector<std::string> ids;
  for (const Hit& h : r.hits) ids.push_back(h.id);
  return ids;
}

NodeIndex NodeOf(const Memory& m, std::string_view id) {
  std::optional<NodeIndex> i = m.graph.find(id);
  KV_CHECK(i.has_value());
  return *i;
}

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
    EXPECT_FALSE(r.dense_similarity.has_value());
    if (c.stage == Stage::Fuzzy) {
      EXPECT_FALSE(r.corrections.empty());
    } else {
      EXPECT_TRUE(r.corrections.empty());
    }
    for (const Hit& h : r.hits) {
      if (c.stage == Stage::Hub) EXPECT_EQ(h.score, 0.0) << h.id;
    }
    if (c.stage != Stage::Hub) EXPECT_EQ(r.hits.front().score, 1.0);
  }
}

TEST(QueryWith, ExactScoresAddTheSubstringShareAndSpread) {
  const Memory m = Fixture();
  const NodeIndex parse = NodeOf(m, "F_parse_input");
  const NodeIndex render = NodeOf(m, "F_render_page");
  const NodeIndex tokens = NodeOf(m, "D_tokens");
  const std::vector<std::string> t = {"tokens"};
  ScoreMap e = m.index.search_exact(t);
  ASSERT_EQ(e.size(), 3u);
  // "tokens" is a substring of the id d_tokens only: it gets a quarter of the
  // best exact score, and then passes half of its score, divided by sqrt(2),
  // to each of its two function neighbours.
  const float best = std::max({e[parse], e[render], e[tokens]});
  const float data = e[tokens] + 0.25f * best;
  const float share = (data * 0.5f) / std::sqrt(2.0f);
  const float want_render = e[render] + share;
  const float want_parse = e[parse] + share;
  ASSERT_GT(want_render, want_parse);

  const QueryResult r = query_with(m.graph, m.index, "tokens", 5);
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].score, 1.0);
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
  EXPECT_DOUBLE_EQ(r.confidence, (0.5 * 0.5 + 0.5) * 0.5);
  EXPECT_EQ(json::write(to_json(r).as_object().find("corrections")[0]),
            R"([["tokenz","tokens",0.5]])");
}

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

TEST(QueryWith, JsonFormOfAResult) {
  const Memory m = MemoryOf({Record("solo", "solo", "", "", {"cache"})});
  // "cache" is the label of D_cache: an exact hit spread to F_solo.
  const QueryResult r = query_with(m.graph, m.index, "cache", 5);
  EXPECT_EQ(json::write(to_json(r)),
            R"({"query":"cache","matched":true,"handoff":false,"stage":"exact",)"
            R"("confidence":1.0,"term_coverage":1.0,"hits":[{"id":"F_solo","label":"solo",)"
            R"("level":"function","block":"C - solo","score":1.0}],"blocks":[{"name":"C - solo",)"
            R"("members":["F_solo","D_cache"],"size":2}]})");
  const Hit with_text{"F_x", "x", Level::Data, "C - x", 0.5, "some text"};
  EXPECT_EQ(json::write(to_json(with_text)),
            R"({"id":"F_x","label":"x","level":"data","block":"C - x","score":0.5,)"
            R"("text":"some text"})");
}

// The reply writer gives the bytes of the value-tree writer, for every
// optional part, string escape and double spelling.
TEST(QueryWith, DirectJsonTextEqualsTheValueTreeText) {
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
    std::string direct = "prefix";
    append_json(direct, r);
    ASSERT_EQ(direct, "prefix" + json::write(to_json(r))) << "trial " << trial;
  }
  // And on real answers of every stage, also written straight from the graph.
  Memory odd;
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
    const bool functions_first = trial % 2 == 0;
    // Some graphs large enough that the ranking cuts at the kept score, by
    // selection (up to 8 entries per kept one) and by heap (beyond).
    const std::size_t n = trial % 6 < 2 ? 300 + rng() % 900 : 2 + rng() % 40;
    std::vector<HandNode> nodes;
    for (std::size_t i = 0; i < n; ++i) {
      std::string label = words[rng() % words.size()];
      if (rng() % 2 == 0) label += " " + words[rng() % words.size()];
      const std::string prefix = prefixes[rng() % std::size(prefixes)];
      const std::string text = prefix == "F_" && rng() % 2 == 0 ? words[rng() % words.size()] : "";
      nodes.push_back({prefix + "n" + std::to_string(i), label, text});
    }
    if (functions_first) {
      std::stable_partition(nodes.begin(), nodes.end(),
                            [](const HandNode& x) { return x.id.starts_with("F_"); });
    }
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
      const ScoreMap exact = index.search_exact(terms);
      if (exact.empty()) continue;
      std::map<NodeIndex, float> scores(exact.begin(), exact.end());
      if (query.size() >= 3) {
        float best = 0.0f;
        for (const auto& [node, score] : scores) best = std::max(best, score);
        for (NodeIndex hit : query::substring_hits(g, unicode::to_lower(query))) {
          scores[hit] += 0.25f * best;
        }
      }
      std::map<NodeIndex, float> sums;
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
      std::vector<std::pair<NodeIndex, float>> ranked(sums.empty() ? scores.begin() : sums.begin(),
                                                      sums.empty() ? scores.end() : sums.end());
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
        const float top = std::fmax(ranked.front().second, 1e-9f);
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_EQ(r.hits[i].id, g.nodes[ranked[i].first].id) << k << " " << i;
          EXPECT_EQ(r.hits[i].score, static_cast<double>(ranked[i].second / top)) << k << " " << i;
        }
      }
      ++compared;
    }
  }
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
  const QueryResult r = query_with(g, index, "word zzq", kMax);
  EXPECT_EQ(HitIds(r),
            (std::vector<std::string>{"D_word", "D_aword", "K_word", "E_word", "A_word"}));
  for (const Hit& h : r.hits) EXPECT_EQ(h.score, 1.0) << h.id;
}

TEST(QueryWith, HubWithoutFunctionNodesRanksAllNodes) {
  const Graph g = HandGraph({{"A_a", "a", ""}, {"D_b", "b", ""}, {"K_c", "c", ""}}, {{0, 2}});
  const Index index = Index::build(g);
  const QueryResult r = query_with(g, index, "", 5);
  EXPECT_EQ(r.stage, Stage::Hub);
  // Level priority first: data, concept, access.
  EXPECT_EQ(HitIds(r), (std::vector<std::string>{"D_b", "K_c", "A_a"}));
}

TEST(QueryWith, BlockContextCapsMembersAt24) {
  std::vector<std::string> data;
  for (int i = 0; i < 29; ++i) data.push_back("d" + std::to_string(100 + i));
  const Memory m = MemoryOf({Record("big", "", "", "", data)});
  const QueryResult r = query_with(m.graph, m.index, "big", 5);
  ASSERT_EQ(r.blocks.size(), 1u);
  const BlockContext& b = r.blocks[0];
  EXPECT_EQ(b.name, "C - big");
  EXPECT_EQ(b.size, 30u);
  std::vector<std::string> want = {"F_big"};
  for (int i = 0; i < 23; ++i) want.push_back("D_d" + std::to_string(100 + i));
  EXPECT_EQ(b.members, want);
}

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
  const QueryResult r = query_with(m.graph, m.index, big, 5);
  EXPECT_EQ(r.query, big);
  EXPECT_EQ(r.stage, Stage::Exact);
  EXPECT_DOUBLE_EQ(r.term_coverage, 0.5);
  std::string noise;
  while (noise.size() < 100 * 1024) noise += "qzx\x01\"\xF0\x9F\x99\x82 ";
  EXPECT_EQ(query_with(m.graph, m.index, noise, 5).stage, Stage::Hub);
}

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
  EXPECT_EQ(r.hits[0].text, "Caching layers speed up repeated reads.");
  EXPECT_EQ(r.hits[0].level, Level::Function);
  // The passage's capitalised words are data nodes: "Tokens" reaches the
  // second passage through D_Tokens as well as through its text.
  const QueryResult t = query_with(m.graph, m.index, "tokens", 5);
  ASSERT_FALSE(t.hits.empty());
  EXPECT_EQ(t.hits[0].text, "The parser splits tokens.");
}

TEST(SubstringHits, MatchesLowerCasedIdsAndLabels) {
  const Graph g = HandGraph(
      {{"F_ΣOΦIA", "Wisdom Store", ""}, {"D_wisdom", "x", ""}, {"K_other", "nothing", ""}}, {});
  EXPECT_EQ(query::substring_hits(g, "wisdom"), (std::vector<NodeIndex>{0, 1}));
  EXPECT_EQ(query::substring_hits(g, "σoφia"), (std::vector<NodeIndex>{0}));
  EXPECT_EQ(query::substring_hits(g, "_"), (std::vector<NodeIndex>{0, 1, 2}));
  EXPECT_EQ(query::substring_hits(g, "missing"), std::vector<NodeIndex>{});
}

// ---- dense step ------------------------------------------------------------

// Unit vectors for the four function nodes of the fixture.
std::vector<DenseVector> FixtureVectors(const Memory& m) {
  return {{NodeOf(m, "F_parse_input"), {1.0f, 0.0f, 0.0f}},
          {NodeOf(m, "F_render_page"), {0.0f, 1.0f, 0.0f}},
          {NodeOf(m, "F_send_mail"), {0.0f, 0.0f, 1.0f}},
          {NodeOf(m, "F_cache_store"), {0.6f, 0.8f, 0.0f}}};
}

TEST(QueryWithDense, ReplacesTheHubFallbackWhenCloseEnough) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  const DenseQuery dense{{0.0f, 1.0f, 0.0f}, vectors, 0.35f, false};
  const QueryResult r = query_with(m.graph, m.index, "zzqqx", 3, &dense);
  EXPECT_EQ(r.stage, Stage::Dense);
  EXPECT_TRUE(r.matched);
  EXPECT_FALSE(r.handoff);
  EXPECT_EQ(r.term_coverage, 0.0);
  EXPECT_EQ(r.confidence, 0.5);
  EXPECT_EQ(r.dense_similarity, 1.0);
  // Similarity descending, ties by node index.
  EXPECT_EQ(HitIds(r),
            (std::vector<std::string>{"F_render_page", "F_cache_store", "F_parse_input"}));
  EXPECT_EQ(r.hits[1].score, static_cast<double>(0.8f * 1.0f));
  EXPECT_EQ(r.hits[2].score, 0.0);
}

TEST(QueryWithDense, BelowTheMinimumTheHubStays) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  const DenseQuery dense{{0.0f, 0.3f, 0.0f}, vectors, 0.35f, false};
  const QueryResult r = query_with(m.graph, m.index, "zzqqx", 5, &dense);
  EXPECT_EQ(r.stage, Stage::Hub);
  EXPECT_TRUE(r.handoff);
  EXPECT_EQ(r.confidence, 0.025);
  EXPECT_EQ(r.dense_similarity, static_cast<double>(0.3f));
  EXPECT_EQ(HitIds(r), (std::vector<std::string>{"F_parse_input", "F_render_page", "F_cache_store",
                                                 "F_send_mail"}));
  const std::string json = json::write(to_json(r));
  EXPECT_NE(json.find(R"("dense_similarity":0.30000001192092896)"), std::string::npos) << json;
}

TEST(QueryWithDense, ReciprocalRankFusionWithALexicalStage) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  // Dense ranking: send_mail (1), then the zeros by node index: parse_input,
  // render_page, cache_store. Lexical ranking: render_page, parse_input.
  const DenseQuery dense{{0.0f, 0.0f, 1.0f}, vectors, 0.35f, false};
  const QueryResult r = query_with(m.graph, m.index, "tokens", 5, &dense);
  EXPECT_EQ(r.stage, Stage::Exact);
  const auto rrf = [](int rank) { return 1.0f / ((static_cast<float>(rank) + 60.0f) + 1.0f); };
  const float render = rrf(0) + rrf(2);
  const float parse = rrf(1) + rrf(1);
  const float send = rrf(0);
  const float cache = rrf(3);
  ASSERT_GT(render, parse);
  EXPECT_EQ(HitIds(r), (std::vector<std::string>{"F_render_page", "F_parse_input", "F_send_mail",
                                                 "F_cache_store"}));
  EXPECT_EQ(r.hits[1].score, static_cast<double>(parse / render));
  EXPECT_EQ(r.hits[2].score, static_cast<double>(send / render));
  EXPECT_EQ(r.hits[3].score, static_cast<double>(cache / render));
  EXPECT_EQ(r.dense_similarity, 1.0);
  EXPECT_FALSE(r.handoff);
  EXPECT_EQ(r.confidence, 1.0);
}

TEST(QueryWithDense, DenseHitLiftsLowCoverage) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  const DenseQuery hit{{0.0f, 1.0f, 0.0f}, vectors, 0.35f, false};
  const QueryResult r = query_with(m.graph, m.index, "tokens zzqqx yyppw", 5, &hit);
  EXPECT_EQ(r.stage, Stage::Exact);
  EXPECT_FALSE(r.handoff);
  EXPECT_DOUBLE_EQ(r.confidence, 0.75);
  const DenseQuery miss{{0.0f, 0.1f, 0.0f}, vectors, 0.35f, false};
  const QueryResult r2 = query_with(m.graph, m.index, "tokens zzqqx yyppw", 5, &miss);
  EXPECT_TRUE(r2.handoff);
  EXPECT_DOUBLE_EQ(r2.confidence, 1.0 / 3.0 * 0.5 + 0.5);
}

TEST(QueryWithDense, NoSimilarityOfZeroOrBelowIsADenseHit) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  struct Case {
    std::string name;
    std::string query;
    std::vector<float> vector;
    float minimum;
    Stage stage;
    bool handoff;
    double confidence;
  };
  const Case cases[] = {
      {"negative best, minimum 0", "zzqqx", {-1.0f, -1.0f, -1.0f}, 0.0f, Stage::Hub, true, 0.025},
      {"negative best, minimum -1", "zzqqx", {-1.0f, -1.0f, -1.0f}, -1.0f, Stage::Hub, true, 0.025},
      {"best of exactly 0, minimum -1",
       "zzqqx",
       {-1.0f, 0.0f, -1.0f},
       -1.0f,
       Stage::Hub,
       true,
       0.025},
      {"small positive best, minimum -1",
       "zzqqx",
       {0.0f, 0.0f, 0.25f},
       -1.0f,
       Stage::Dense,
       false,
       0.125},
      {"lexical stage, negative best: coverage alone",
       "tokens zzqqx yyppw",
       {-1.0f, -1.0f, -1.0f},
       -1.0f,
       Stage::Exact,
       true,
       1.0 / 3.0 * 0.5 + 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseQuery dense{c.vector, vectors, c.minimum, false};
    const QueryResult r = query_with(m.graph, m.index, c.query, 5, &dense);
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.matched, c.stage != Stage::Hub);
    EXPECT_EQ(r.handoff, c.handoff);
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence);
    EXPECT_GE(r.confidence, 0.0);
    EXPECT_LE(r.confidence, 1.0);
    ASSERT_TRUE(r.dense_similarity.has_value());
    for (const Hit& h : r.hits) EXPECT_GE(h.score, -1.0) << h.id;
  }
}

TEST(QueryWithDense, FuzzyRequiresDense) {
  const Memory m = Fixture();
  const std::vector<DenseVector> vectors = FixtureVectors(m);
  struct Case {
    std::string name;
    std::vector<float> vector;
    std::vector<DenseVector> vectors;
    bool requires_dense;
    bool handoff;
  };
  // The fused top is render_page in every row.
  const Case cases[] = {
      {"top hit below the minimum", {0.0f, 0.3f, 0.0f}, vectors, true, true},
      {"flag off", {0.0f, 0.3f, 0.0f}, vectors, false, false},
      {"top hit close enough", {0.0f, 0.9f, 0.0f}, vectors, true, false},
      {"top hit has no embedding", {0.0f, 0.0f, 0.3f}, {vectors[2]}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseQuery dense{c.vector, c.vectors, 0.35f, c.requires_dense};
    const QueryResult r = query_with(m.graph, m.index, "tokenz", 5, &dense);
    EXPECT_EQ(r.stage, Stage::Fuzzy);
    EXPECT_EQ(r.hits.front().id, "F_render_page");
    EXPECT_EQ(r.handoff, c.handoff);
  }
}

TEST(QueryWithDense, OddVectors) {
  const Memory m = Fixture();
  const NodeIndex send = NodeOf(m, "F_send_mail");
  struct Case {
    std::string name;
    std::vector<float> query;
    std::vector<DenseVector> vectors;
    Stage stage;
    std::optional<double> similarity;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"no vectors: lexical only, no similarity key", {1.0f}, {}, Stage::Hub, std::nullopt},
      {"shorter query vector", {0.5f}, {{send, {1.0f, 1.0f}}}, Stage::Dense, 0.5},
      {"longer query vector", {0.5f, 7.0f}, {{send, {1.0f}}}, Stage::Dense, 0.5},
      {"empty query vector", {}, {{send, {1.0f}}}, Stage::Hub, -0.0},
      {"NaN is no dense hit", {nan}, {{send, {1.0f}}}, Stage::Hub, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseQuery dense{c.query, c.vectors, 0.35f, false};
    const QueryResult r = query_with(m.graph, m.index, "zzqqx", 5, &dense);
    EXPECT_EQ(r.stage, c.stage);
    if (c.name.starts_with("NaN")) {
      ASSERT_TRUE(r.dense_similarity.has_value());
      EXPECT_TRUE(std::isnan(*r.dense_similarity));
      EXPECT_NE(json::write(to_json(r)).find(R"("dense_similarity":null)"), std::string::npos);
    } else {
      EXPECT_EQ(r.dense_similarity, c.similarity);
    }
  }
}

TEST(QueryWithDense, FusionKeepsFiftyPerSide) {
  // 60 function nodes all matching "common"; the dense side favours the
  // highest indices. The fused list holds exactly the union of both tops.
  std::vector<Atf> atfs;
  for (int i = 0; i < 60; ++i) atfs.push_back(Record("n" + std::to_string(100 + i), "common"));
  const Memory m = MemoryOf(atfs);
  std::vector<DenseVector> vectors;
  for (int i = 0; i < 60; ++i) {
    vectors.push_back(
        {NodeOf(m, "F_n" + std::to_string(100 + i)), {static_cast<float>(i) / 60.0f}});
  }
  const DenseQuery dense{{1.0f}, vectors, 0.35f, false};
  const QueryResult r = query_with(m.graph, m.index, "common", kMax, &dense);
  // Lexical top 50: n100..n149 (equal scores, id order); dense top 50:
  // n159 down to n110. Union: all 60.
  EXPECT_EQ(r.hits.size(), 60u);
  const QueryResult lexical = query_with(m.graph, m.index, "common", kMax);
  EXPECT_EQ(lexical.hits.size(), 60u);
  // n110..n149 are on both sides; n100 is lexical rank 0 only, n159 dense
  // rank 0 only.
  EXPECT_EQ(r.hits.front().id, "F_n110");
}

// ---- context ---------------------------------------------------------------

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
    EXPECT_EQ(r.result.hits.size(), 2u);
  }
}

TEST(ContextWith, ShortLinesAndBudgetInBytes) {
  // An empty text gives the label-only line; labels count in bytes.
  const Memory m = MemoryOf({Record("émigré", "")}, {}, {}, {});
  const ContextResult r = context_with(m.graph, m.index, "émigré", 5, 1000);
  EXPECT_EQ(r.context, "- émigré\n[C - émigré] related: émigré\n");
  const std::string line = "- émigré\n";
  ASSERT_EQ(line.size(), 11u);  // 9 characters
  EXPECT_EQ(context_with(m.graph, m.index, "émigré", 5, 10).context, "");
  EXPECT_EQ(context_with(m.graph, m.index, "émigré", 5, 11).context, line);
}

TEST(ContextWith, LongFirstHitStopsHitLinesOnly) {
  TextMap texts;
  texts["long"] = std::string(500, 'x') + " marker";
  const Memory m =
      MemoryOf({Record("long", "marker"), Record("short", "", "marker")}, {}, {}, texts);
  const ContextResult r = context_with(m.graph, m.index, "marker", 5, 100);
  ASSERT_EQ(HitIds(r.result), (std::vector<std::string>{"F_long", "F_short"}));
  // The long first line ends the hit lines, so the short hit is not tried;
  // the block lines still fit.
  EXPECT_EQ(r.context, "[C - long] related: long marker\n[C - short] related: short\n");
}

TEST(ContextWith, HandoffGivesAnEmptyContext) {
  const Memory m = Fixture();
  for (const char* q : {"the of and", "zzqqx", "tokens zzqqx yyppw"}) {
    SCOPED_TRACE(q);
    const ContextResult r = context_with(m.graph, m.index, q, 5, 2000);
    EXPECT_TRUE(r.result.handoff);
    EXPECT_FALSE(r.result.hits.empty());
    EXPECT_EQ(r.context, "");
  }
  const Memory empty;
  const ContextResult e = context_with(empty.graph, empty.index, "tokens", 5, 2000);
  EXPECT_EQ(e.result.stage, Stage::EmptyMemory);
  EXPECT_EQ(e.context, "");
}

TEST(ContextWith, BlockLineListsEightLabels) {
  std::vector<std::string> data;
  for (int i = 0; i < 29; ++i) data.push_back("d" + std::to_string(100 + i));
  const Memory m = MemoryOf({Record("big", "", "", "", data)});
  const ContextResult r = context_with(m.graph, m.index, "big", 5, 2000);
  EXPECT_EQ(r.context, "- big\n[C - big] related: big, d100, d101, d102, d103, d104, d105, d106\n");
}

// ---- traversal -------------------------------------------------------------

struct WalkCase {
  std::string name;
  std::string start;
  std::uint64_t hops;
  std::uint64_t limit;
  std::optional<std::string> want_start;
  std::string resolved_by;
  std::vector<std::pair<std::string, std::uint64_t>> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
};

void CheckWalks(const Memory& m, std::span<const WalkCase> cases) {
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Traversal t = query::traverse(m.graph, m.index, c.start, c.hops, c.limit);
    EXPECT_EQ(t.start, c.want_start);
    EXPECT_EQ(t.resolved_by, c.resolved_by);
    std::vector<std::pair<std::string, std::uint64_t>> nodes;
    for (const TraversalNode& n : t.nodes) nodes.emplace_back(n.id, n.depth);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(t.edges, c.edges);
  }
}

TEST(Traverse, Triangle) {
  const Memory m =
      MemoryOf({Record("a"), Record("b"), Record("c")}, {{"a", "b"}, {"b", "c"}, {"c", "a"}});
  const WalkCase cases[] = {
      {"hops 1",
       "a",
       1,
       50,
       "F_a",
       "id",
       {{"F_a", 0}, {"F_b", 1}, {"F_c", 1}},
       {{"F_a", "F_b"}, {"F_a", "F_c"}}},
      {"hops 2 adds the edge between the two depth-1 nodes",
       "F_a",
       2,
       50,
       "F_a",
       "id",
       {{"F_a", 0}, {"F_b", 1}, {"F_c", 1}},
       {{"F_a", "F_b"}, {"F_a", "F_c"}, {"F_b", "F_c"}}},
      {"edge pairs in node index order",
       "c",
       1,
       50,
       "F_c",
       "id",
       {{"F_c", 0}, {"F_a", 1}, {"F_b", 1}},
       {{"F_a", "F_c"}, {"F_b", "F_c"}}},
      {"hops 0", "a", 0, 50, "F_a", "id", {{"F_a", 0}}, {}},
      {"limit 1", "a", 2, 1, "F_a", "id", {{"F_a", 0}}, {}},
      {"limit 0 is 1", "a", 2, 0, "F_a", "id", {{"F_a", 0}}, {}},
      {"largest hops and limit",
       "a",
       kMax,
       kMax,
       "F_a",
       "id",
       {{"F_a", 0}, {"F_b", 1}, {"F_c", 1}},
       {{"F_a", "F_b"}, {"F_a", "F_c"}, {"F_b", "F_c"}}},
      {"prefix is case-sensitive: falls back to the query",
       "A",
       1,
       50,
       "F_a",
       "hub",
       {{"F_a", 0}, {"F_b", 1}, {"F_c", 1}},
       {{"F_a", "F_b"}, {"F_a", "F_c"}}},
  };
  CheckWalks(m, cases);
}

TEST(Traverse, NeighbourOrderAndStartResolution) {
  // "hub" links to record "zz" and has one neighbour of every level; record
  // "x" and the data node D_x share a name.
  const Memory m = MemoryOf({Record("hub", "", "", "", {"dd"}, "aa", "ee"), Record("zz"),
                             Record("x"), Record("y", "", "", "", {"x"})},
                            {{"hub", "zz"}}, {{"hub", "kk"}});
  const WalkCase cases[] = {
      {"level priority: function, data, concept, event, access",
       "hub",
       1,
       50,
       "F_hub",
       "id",
       {{"F_hub", 0}, {"F_zz", 1}, {"D_dd", 1}, {"K_kk", 1}, {"E_ee", 1}, {"A_aa", 1}},
       {{"F_hub", "F_zz"},
        {"F_hub", "D_dd"},
        {"F_hub", "K_kk"},
        {"F_hub", "E_ee"},
        {"F_hub", "A_aa"}}},
      {"a name of both a function and a data node is the function",
       "x",
       1,
       50,
       "F_x",
       "id",
       {{"F_x", 0}},
       {}},
      {"a full id", "D_x", 1, 50, "D_x", "id", {{"D_x", 0}, {"F_y", 1}}, {{"F_y", "D_x"}}},
      {"the concept prefix", "kk", 0, 50, "K_kk", "id", {{"K_kk", 0}}, {}},
      {"unknown text: the query's top hit (hub)",
       "nothing here",
       0,
       50,
       "F_hub",
       "hub",
       {{"F_hub", 0}},
       {}},
      {"unknown text with an indexed word",
       "the zz thing",
       0,
       50,
       "F_zz",
       "exact",
       {{"F_zz", 0}},
       {}},
      {"empty start", "", 0, 50, "F_hub", "hub", {{"F_hub", 0}}, {}},
      {"emoji start", "\xF0\x9F\x99\x82", 0, 50, "F_hub", "hub", {{"F_hub", 0}}, {}},
      {"control characters around an id are no id",
       "\x01zz",
       0,
       50,
       "F_zz",
       "exact",
       {{"F_zz", 0}},
       {}},
      {"huge start text", std::string(100 * 1024, 'q'), 0, 50, "F_hub", "hub", {{"F_hub", 0}}, {}},
  };
  CheckWalks(m, cases);
}

TEST(Traverse, LimitOnAStarKeepsOnlyEdgesBetweenListedNodes) {
  std::vector<std::string> data;
  for (int i = 0; i < 10; ++i) data.push_back("leaf" + std::to_string(i));
  const Memory m = MemoryOf({Record("c", "", "", "", data)});
  const WalkCase cases[] = {
      {"limit 3",
       "c",
       2,
       3,
       "F_c",
       "id",
       {{"F_c", 0}, {"D_leaf0", 1}, {"D_leaf1", 1}},
       {{"F_c", "D_leaf0"}, {"F_c", "D_leaf1"}}},
  };
  CheckWalks(m, cases);
}

TEST(Traverse, EmptyMemory) {
  const Memory m;
  const Traversal t = query::traverse(m.graph, m.index, "anything", 2, 50);
  EXPECT_EQ(json::write(to_json(t)),
            R"({"start":null,"resolved_by":"empty_memory","nodes":[],"edges":[]})");
}

TEST(Traverse, JsonForm) {
  const Memory m = MemoryOf({Record("a")}, {}, {{"a", "t"}});
  const Traversal t = query::traverse(m.graph, m.index, "a", 2, 50);
  EXPECT_EQ(json::write(to_json(t)),
            R"({"start":"F_a","resolved_by":"id","nodes":[{"id":"F_a","label":"a",)"
            R"("level":"function","depth":0},{"id":"K_t","label":"t","level":"concept",)"
            R"("depth":1}],"edges":[["F_a","K_t"]]})");
}

// ---- lumenweave search -----------------------------------------------------

json::Value Parse(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return *v;
}

constexpr std::string_view kView =
    R"([{"name":"C - parse_input","depth":0,"topology_level":"Component",)"
    R"("block_type":"topology_memory","nodes":[{"id":"F_parse_input","topology_level":"Function",)"
    R"("action":"Read Input","data_connections":["D_cache"],"access":["A_cli"],"events":[]}],)"
    R"("sub_blocks":[]},)"
    R"({"name":"C - Data_1","depth":0,"topology_level":"Component","block_type":"topology_memory",)"
    R"("nodes":[{"id":"D_cache","action":"cache","topology_level":"Data"}],"sub_blocks":[]}])";

TEST(LumenweaveSearch, OnAView) {
  struct Case {
    std::string name;
    std::string text;
    std::string q;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"empty query returns every block",
       std::string(kView),
       "",
       {"C - parse_input", "C - Data_1"}},
      {"case-insensitive on both sides", std::string(kView), "Parse", {"C - parse_input"}},
      {"a node's action", std::string(kView), "read input", {"C - parse_input"}},
      {"data connections are not searched", std::string(kView), "D_cache", {"C - Data_1"}},
      {"topology levels are not searched", std::string(kView), "component", {}},
      {"access lists are not searched", std::string(kView), "a_cli", {}},
      {"not JSON", "not json", "", {}},
      {"an object", R"({"name":"x"})", "", {}},
      {"empty text", "", "", {}},
      {"non-object elements are skipped", R"([1,"x",null,{"name":"x"}])", "x", {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value r = query::lumenweave_search(c.text, c.q);
    ASSERT_TRUE(r.is_array());
    std::vector<std::string> names;
    for (const json::Value& b : r.as_array()) {
      names.push_back(b.find("name")->as_string());
      EXPECT_EQ(json::write(*b.find("sub_blocks")), "[]");
    }
    EXPECT_EQ(names, c.names);
  }
  // A block found through one node keeps all its nodes, unchanged.
  const json::Value r = query::lumenweave_search(kView, "READ");
  EXPECT_EQ(json::write(r.as_array()[0]), json::write(Parse(kView).as_array()[0]));
}

TEST(LumenweaveSearch, NestedBlocksArePrunedToTheDeepestMatches) {
  const json::Value outer = Parse(
      R"({"name":"outer","extra":1,"sub_blocks":[)"
      R"({"name":"keep me","sub_blocks":[{"name":"deep Keep","sub_blocks":[]},{"name":"no"}]},)"
      R"({"name":"drop","nodes":[{"id":"x"}]},)"
      R"({"name":"child","nodes":[{"id":"F_keep"}]}],"tail":true})");
  const std::optional<json::Value> d = query::lw_deepest(outer, "KEEP");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(json::write(*d),
            R"({"name":"outer","extra":1,"sub_blocks":[)"
            R"({"name":"keep me","sub_blocks":[{"name":"deep Keep","sub_blocks":[]}]},)"
            R"({"name":"child","nodes":[{"id":"F_keep"}],"sub_blocks":[]}],"tail":true})");

  // Children all fail, the block matches on its own name: empty sub_blocks.
  const json::Value own = Parse(R"({"name":"match","sub_blocks":[{"name":"x"}]})");
  EXPECT_EQ(json::write(*query::lw_deepest(own, "match")), R"({"name":"match","sub_blocks":[]})");
  // A block's own action makes lw_has_match true but is no match on its level.
  const json::Value action = Parse(R"({"action":"match","sub_blocks":[{"name":"x"}]})");
  EXPECT_TRUE(query::lw_has_match(action, "match"));
  EXPECT_FALSE(query::lw_deepest(action, "match").has_value());
  // Non-string fields and other keys are ignored.
  EXPECT_FALSE(query::lw_has_match(Parse(R"({"name":5,"id":["match"],"label":"match"})"), "match"));
  EXPECT_FALSE(query::lw_has_match(Parse(R"(["match"])"), "match"));
  EXPECT_TRUE(query::lw_has_match(Parse(R"({"id":"ÉCOLE"})"), "école"));
}

TEST(LumenweaveSearch, ThroughTheMemoryView) {
  const Memory m = Fixture();
  const std::string view = m.lumenweave_json();
  const json::Value all = query::lumenweave_search(view, "");
  EXPECT_EQ(all.as_array().size(), Parse(view).as_array().size());
  const json::Value r = query::lumenweave_search(view, "smtp");
  ASSERT_EQ(r.as_array().size(), 1u);
  EXPECT_EQ(r.as_array()[0].find("name")->as_string(), "C - send_mail");
}

}  // namespace
}  // namespace kelavant
