/*
 * Tests density::measure, density::probes, density::probe_terms and density::ensure on small
 * memories built by MemoryOf from MakeAtf records, plus reading DensityPolicy from JSON. A test
 * usually builds a memory, sometimes edits its concepts, texts or index by hand and rebuilds it,
 * then compares a whole report, a probe or the concept list exactly. The measure tests trace probe
 * choice, the sampling step, recall formatting and link violations. The ensure tests trace round
 * counts, the per-record budget, term order, stemming, the document-frequency ratio, and whether
 * one thread and many give the same result.
 */
#include "core/density.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/json/record.h"
#include "core/memory.h"
#include "core/memory_testing.h"
#include "core/par.h"

namespace kelavant {
namespace {

using testing_support::Fixture;
using testing_support::MemoryOf;

// KV_CHECK stops the test when the id has no node, so later lines never read an empty optional.
NodeIndex NodeOf(const Memory& m, std::string_view id) {
  std::optional<NodeIndex> i = m.graph.find(id);
  KV_CHECK(i.has_value());
  return *i;
}

// Ids without digits whose words are distinct and no stop words: "zaa", "zab", ...
std::string WordId(int i) {
  // The second letter is i / 26 and the third i % 26: WordId(3) is "zad" and WordId(27) is "zbb".
  return std::string{'z', static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
}

// A policy that checks probe recall only.
DensityPolicy RecallOnly() {
  // A minimum of 0 links is never violated (no degree is below 0), and up to 1000 isolated
  // functions are allowed. The default recall threshold of 0.95 stays, and an empty memory still
  // fails.
  DensityPolicy p;
  p.min_links_per_function = 0;
  p.max_isolated_functions = 1000;
  return p;
}

// An object sets only the fields it names and ignores unknown keys. An array fills fields by
// position in declaration order ([1, 2, 0.5] gives min_links_per_function, max_isolated_functions,
// min_probe_recall) and leaves the rest at their defaults. A repeated key or a negative unsigned
// value is an error.
TEST(DensityPolicyReader, ObjectArrayAndRepeatedKeys) {
  Result<DensityPolicy> o = json::read_text<DensityPolicy>(R"({"probe_k": 7, "unknown": [1]})");
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->probe_k, 7u);
  EXPECT_EQ(o->max_probes, 400u);
  EXPECT_EQ(o->min_probe_recall, 0.95);
  Result<DensityPolicy> a = json::read_text<DensityPolicy>("[1, 2, 0.5]");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->min_links_per_function, 1u);
  EXPECT_EQ(a->max_isolated_functions, 2u);
  EXPECT_EQ(a->min_probe_recall, 0.5);
  EXPECT_EQ(a->max_concept_df_ratio, 0.5);
  Result<DensityPolicy> d = json::read_text<DensityPolicy>(R"({"probe_k": 1, "probe_k": 2})");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().text().find("duplicate field `probe_k`"), std::string::npos);
  EXPECT_FALSE(json::read_text<DensityPolicy>(R"({"probe_k": -1})").ok());
}

// Without functions min_links_per_function stays 0 and the link check is skipped. No probe is
// checked, so recall is 1.0. The only violation is the missing ATFs, because 0 isolated functions
// does not exceed the maximum of 0.
TEST(DensityMeasure, EmptyMemory) {
  const Memory m;
  const DensityReport r = density::measure(m, DensityPolicy{});
  EXPECT_EQ(json::write(to_json(r)),
            R"({"functions":0,"nodes":0,"edges":0,"blocks":0,"concept_nodes":0,)"
            R"("isolated_functions":0,"min_links_per_function":0,"mean_links_per_function":0.0,)"
            R"("avg_degree":0.0,"singleton_block_ratio":0.0,"vocabulary":0,"probes":0,)"
            R"("probe_recall":1.0,"probe_failures":[],"passes":false,)"
            R"("violations":["memory has no ATFs"]})");
}

TEST(DensityMeasure, FiguresOfASmallMemory) {
  // The query tests' fixture with one concept pair.
  Memory m = Fixture();
  // Rebuilding after setting the pair is what turns it into the one concept node counted below.
  m.concepts = {{"send_mail", "relay"}};
  m.rebuild();
  const DensityReport r = density::measure(m, DensityPolicy{});
  EXPECT_EQ(r.functions, 4u);
  EXPECT_EQ(r.nodes, 12u);
  EXPECT_EQ(r.edges, 9u);
  EXPECT_EQ(r.blocks, m.graph.blocks.size());
  EXPECT_EQ(r.concept_nodes, 1u);
  EXPECT_EQ(r.isolated_functions, 0u);
  // Degrees 3, 3, 2, 1.
  EXPECT_EQ(r.min_links_per_function, 1u);
  // The degrees add up to 9 over 4 functions. The average degree counts each of the 9 edges at
  // both ends: 18 / 12 nodes.
  EXPECT_EQ(r.mean_links_per_function, 9.0 / 4.0);
  EXPECT_EQ(r.avg_degree, 18.0 / 12.0);
  EXPECT_EQ(r.vocabulary, m.index.vocabulary.size());
  EXPECT_EQ(r.probes, 4u);
  EXPECT_EQ(r.probe_recall, 1.0);
  EXPECT_TRUE(r.probe_failures.empty());
  // Only the function of degree 1 is below the default minimum of 2. Nothing is isolated and
  // recall 1.0 meets 0.95, so this is the only violation.
  EXPECT_EQ(r.violations, std::vector<std::string>{"1 ATFs have < 2 links"});
  EXPECT_FALSE(r.passes);

  // The rarest word of each record, ties to the smaller word.
  struct Case {
    std::string id;
    std::optional<density::Probe> want;
  };
  const Case cases[] = {
      {"parse_input", density::Probe{"parse_input", "input", 1}},
      {"render_page", density::Probe{"render_page", "page", 1}},
      {"send_mail", density::Probe{"send_mail", "address", 1}},
      {"cache_store", density::Probe{"cache_store", "cache", 1}},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // "missing" has no function node, so probe_terms gives none before reading any word.
    EXPECT_EQ(density::probe_terms(m.graph, m.index, c.id), c.want);
  }
}

TEST(DensityMeasure, ProbeWords) {
  const Memory m = MemoryOf({MakeAtf("123", "the 42 of 7"), MakeAtf("zeta", "beta"),
                             MakeAtf("gamma", "beta 2024"), MakeAtf("omega", "omega")});
  struct Case {
    std::string id;
    std::optional<density::Probe> want;
  };
  const Case cases[] = {
      {"123", std::nullopt},                           // digits and stop words only
      {"zeta", density::Probe{"zeta", "zeta", 1}},     // beta is shared
      {"gamma", density::Probe{"gamma", "gamma", 1}},  // 2024 never is a probe
      {"omega", density::Probe{"omega", "omega", 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(density::probe_terms(m.graph, m.index, c.id), c.want);
  }
  // In a single record "beta" and "zeta" both have frequency 1, so the byte-wise smaller "beta"
  // wins.
  const Memory tie = MemoryOf({MakeAtf("zeta", "beta")});
  EXPECT_EQ(density::probe_terms(tie.graph, tie.index, "zeta"),
            (density::Probe{"zeta", "beta", 1}));
}

// The probes measure reads through the index's word lists are those of
// probe_terms, record for record, over random memories with shared, digit,
// stop, CJK and camel-case words and texts that replace the records' own.
TEST(DensityMeasure, ProbesAreThoseOfProbeTerms) {
  // The words mix shared, digit, stop, non-Latin and camel-case forms, plus two that may share a
  // stem, so both probe paths meet every kind of word.
  static const char* const kWords[] = {"beta",  "2024", "the",   "东京",   "loadUser", "7x",
                                       "omega", "zeta", "Σοφος", "caches", "cached",   "of"};
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    std::mt19937 rng(seed);
    auto words = [&](std::size_t n) {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s += std::string(kWords[rng() % std::size(kWords)]) + " ";
      return s;
    };
    std::vector<Atf> atfs;
    // Every seventh record (i = 0, 7, 14, ...) gets a digits-only id, which can never be its probe
    // word.
    for (int i = 0; i < 30; ++i) {
      atfs.push_back(MakeAtf(i % 7 == 0 ? std::to_string(i) : WordId(i), words(rng() % 3), {}, "",
                             "", words(rng() % 4)));
    }
    Memory m = MemoryOf(atfs);
    // Replacing record 3's text and giving record 4 a concept pair, then rebuilding, makes the
    // index differ from what the records alone would give. The probes must still match probe_terms
    // record for record, in record order.
    m.texts[atfs[3].id] = words(5);
    m.concepts.push_back({atfs[4].id, "beta"});
    m.rebuild();
    std::vector<density::Probe> want;
    for (const Atf& atf : m.atfs) {
      if (auto p = density::probe_terms(m.graph, m.index, atf.id)) want.push_back(*p);
    }
    EXPECT_EQ(density::probes(m), want) << "seed " << seed;
  }
}

TEST(DensityMeasure, Sampling) {
  struct Case {
    std::string name;
    int records;
    std::uint64_t max_probes;
    std::uint64_t probes;
  };
  // The step is probes / max(max_probes, 1), but at least 1. With 7 probes and 4 allowed the step
  // is 1, so all 7 are checked. With 10 or 9 probes the step is 2: indices 0, 2, 4, 6, 8, which is
  // 5 probes. With max_probes 0 and 9 probes the step is 9, so only index 0 is checked.
  const Case cases[] = {
      {"fewer probes than max_probes: all", 7, 400, 7},
      {"step 1 below twice max_probes", 7, 4, 7},
      {"step 2", 10, 4, 5},
      {"step 2, odd count", 9, 4, 5},
      {"max_probes 0 behaves as 1", 9, 0, 1},
      {"max_probes 1", 9, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Atf> atfs;
    // Each record's probe is its own id word, with frequency 1, which is within probe_k 5, so
    // every sampled probe is checked and found.
    for (int i = 0; i < c.records; ++i) atfs.push_back(MakeAtf(WordId(i)));
    const Memory m = MemoryOf(atfs);
    DensityPolicy p = RecallOnly();
    p.max_probes = c.max_probes;
    const DensityReport r = density::measure(m, p);
    EXPECT_EQ(r.probes, c.probes);
    EXPECT_EQ(r.probe_recall, 1.0);
    EXPECT_TRUE(r.passes) << json::write(to_json(r));
  }
}

TEST(DensityMeasure, WidespreadProbeWordsAreNotChecked) {
  std::vector<Atf> atfs;
  // The digit ids never become probes, so each record's probe is "common" with frequency 6. That
  // is above the default probe_k of 5, so nothing is checked until probe_k is 6.
  for (int i = 1; i <= 6; ++i) atfs.push_back(MakeAtf(std::to_string(i), "common"));
  const Memory m = MemoryOf(atfs);
  DensityPolicy p = RecallOnly();
  EXPECT_EQ(density::measure(m, p).probes, 0u);
  p.probe_k = 6;
  EXPECT_EQ(density::measure(m, p).probes, 6u);
}

// Points the postings of the probe words of `victims` at the node `sink`, so
// that their probes find the sink instead (a limit of 1 keeps the substring
// share of the victim below the sink's score).
void RedirectProbes(Memory& m, const std::vector<std::string>& victims, std::string_view sink) {
  const NodeIndex s = NodeOf(m, sink);
  // The posting lists are copied out to a map, edited and wrapped again, because the victim's own
  // posting is removed entirely rather than added to.
  StringMap<Postings> words = m.index.words.to_map();
  // This relies on each victim's probe word being its own id, as it is for WordId records.
  for (const std::string& id : victims) words[id] = {Posting{s, 3.0f}};
  m.index.words = KeyedLists<Posting>(std::move(words));
}

TEST(DensityMeasure, RecallViolationText) {
  std::vector<Atf> atfs;
  for (int i = 0; i < 10; ++i) atfs.push_back(MakeAtf(WordId(i)));
  Memory m = MemoryOf(atfs);
  // With probe_k 1 only the top hit counts. Nine of the ten probes still find their own node, so
  // recall is 9 / 10, written with three decimals as "0.900".
  RedirectProbes(m, {WordId(3)}, "F_" + WordId(0));
  DensityPolicy p = RecallOnly();
  p.probe_k = 1;
  const DensityReport r = density::measure(m, p);
  EXPECT_EQ(r.probes, 10u);
  EXPECT_EQ(r.probe_recall, 0.9);
  EXPECT_EQ(r.probe_failures, std::vector<std::string>{WordId(3)});
  EXPECT_EQ(r.violations, std::vector<std::string>{"probe recall 0.900 < 0.950"});

  // A threshold above 1 can never be met, so even one perfectly recalled record is reported.
  p.min_probe_recall = 1.5;
  const Memory clean = MemoryOf({MakeAtf("alpha")});
  EXPECT_EQ(density::measure(clean, p).violations,
            std::vector<std::string>{"probe recall 1.000 < 1.500"});
}

TEST(DensityMeasure, AtMostTwentyFailuresListed) {
  std::vector<Atf> atfs = {MakeAtf("sink")};
  std::vector<std::string> victims;
  for (int i = 0; i < 25; ++i) {
    atfs.push_back(MakeAtf(WordId(i)));
    victims.push_back(WordId(i));
  }
  Memory m = MemoryOf(atfs);
  RedirectProbes(m, victims, "F_sink");
  DensityPolicy p = RecallOnly();
  p.probe_k = 1;
  const DensityReport r = density::measure(m, p);
  // The sink and the 25 victims give 26 checked probes, of which only the sink's succeeds. 1 / 26
  // is about 0.0385, which prints as "0.038". Failures are listed in check order and capped at 20.
  EXPECT_EQ(r.probes, 26u);
  EXPECT_EQ(r.probe_recall, 1.0 / 26.0);
  EXPECT_EQ(r.probe_failures, std::vector<std::string>(victims.begin(), victims.begin() + 20));
  EXPECT_EQ(r.violations, std::vector<std::string>{"probe recall 0.038 < 0.950"});
}

TEST(DensityMeasure, LinkViolations) {
  struct Case {
    std::string name;
    std::vector<Atf> atfs;
    DensityPolicy policy;
    std::vector<std::string> violations;
  };
  DensityPolicy lenient;
  lenient.max_isolated_functions = 1;
  lenient.min_links_per_function = 0;
  const Case cases[] = {
      {"one function of degree 1", {MakeAtf("alpha", "", {"d"})}, {}, {"1 ATFs have < 2 links"}},
      {"an isolated function",
       {MakeAtf("alpha")},
       {},
       {"1 isolated ATFs (max 0)", "1 ATFs have < 2 links"}},
      {"lenient policy", {MakeAtf("alpha")}, lenient, {}},
      {"two below the minimum of three",
       {MakeAtf("alpha", "", {"a1", "a2", "a3"}), MakeAtf("bravo", "", {"b1"}),
        MakeAtf("delta", "", {"c1", "c2"})},
       DensityPolicy{3, 0, 0.95, 5, 400, 3, 0.5},
       {"2 ATFs have < 3 links"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DensityReport r = density::measure(MemoryOf(c.atfs), c.policy);
    EXPECT_EQ(r.violations, c.violations);
    EXPECT_EQ(r.passes, c.violations.empty());
  }
}

TEST(DensityMeasure, SameReportOnOneThreadAndMany) {
  std::vector<Atf> atfs;
  for (int i = 0; i < 40; ++i) atfs.push_back(MakeAtf(WordId(i), "shared", {"d" + WordId(i % 5)}));
  const Memory m = MemoryOf(atfs);
  DensityReport one;
  {
    // Forcing one thread and then comparing with the default pool checks every report field,
    // including the order of failures, which must not depend on scheduling.
    par::ScopedThreadsForTesting threads(1);
    one = density::measure(m, DensityPolicy{});
  }
  EXPECT_EQ(density::measure(m, DensityPolicy{}), one);
}

// ---- densification ---------------------------------------------------------

TEST(DensityEnsure, PassingMemoryIsLeftAlone) {
  Memory m = MemoryOf({MakeAtf("aa", "", {"x", "y"}), MakeAtf("bb", "", {"x", "y"})});
  // A memory that passes at the first measurement returns before any round, so after is a copy of
  // before and the commit changes nothing.
  const DensityOutcome o = density::ensure(m, DensityPolicy{});
  EXPECT_TRUE(o.before.passes);
  EXPECT_EQ(o.after, o.before);
  EXPECT_EQ(o.rounds, 0u);
  EXPECT_EQ(o.concepts_added, 0u);
  EXPECT_TRUE(m.concepts.empty());
}

TEST(DensityEnsure, EmptyMemoryRunsNoRound) {
  Memory m;
  // The loop needs at least one function, so an empty memory runs no round even though it fails.
  const DensityOutcome o = density::ensure(m, DensityPolicy{});
  EXPECT_EQ(o.before.violations, std::vector<std::string>{"memory has no ATFs"});
  EXPECT_EQ(o.rounds, 0u);
  // The 11 characters cover the opening brace and the "before" key, which confirms that the
  // outcome's JSON starts with the first measurement.
  EXPECT_EQ(json::write(to_json(o)).substr(0, 11), R"({"before":{)");
}

TEST(DensityEnsure, MaxRoundsZero) {
  Memory m = MemoryOf({MakeAtf("alpha")});
  DensityPolicy p;
  p.max_rounds = 0;
  // With max_rounds 0 the loop is never entered, so the change is committed with no pairs.
  const DensityOutcome o = density::ensure(m, p);
  EXPECT_FALSE(o.before.passes);
  EXPECT_EQ(o.rounds, 0u);
  EXPECT_TRUE(m.concepts.empty());
}

TEST(DensityEnsure, NoTargetInTheFirstRound) {
  // Degrees meet the minimum and no probe fails, but the recall threshold
  // cannot be met: round 0 finds nothing.
  Memory m = MemoryOf({MakeAtf("aa", "", {"x", "y"}), MakeAtf("bb", "", {"x", "y"})});
  DensityPolicy p;
  p.min_probe_recall = 1.5;
  // In round 0 a record is a target only for low degree or a failed probe (the budget clause needs
  // r > 0). Here no record is a target, so the round adds nothing, is counted, and ends the loop.
  const DensityOutcome o = density::ensure(m, p);
  EXPECT_EQ(o.rounds, 1u);
  EXPECT_EQ(o.concepts_added, 0u);
  EXPECT_EQ(o.after, o.before);
  EXPECT_TRUE(m.concepts.empty());
}

TEST(DensityEnsure, FirstRoundPairsInOrder) {
  // Fewer than 10 records: every word is eligible. Shared terms first, the
  // least widespread first (omega in 2 records before kappa in 3), then the
  // record's own terms by term frequency and bytes.
  Memory m = MemoryOf({MakeAtf("alpha", "omega kappa"), MakeAtf("bravo", "kappa omega"),
                       MakeAtf("golf", "kappa 2024"), MakeAtf("delta", "sigma sigma")});
  const DensityOutcome o = density::ensure(m, DensityPolicy{});
  EXPECT_FALSE(o.before.passes);
  EXPECT_TRUE(o.after.passes) << json::write(to_json(o.after));
  EXPECT_EQ(o.rounds, 1u);
  // With budget 4: alpha and bravo each get omega, kappa and their own id (3 each), golf gets
  // kappa and golf since 2024 is dropped (2), and delta gets sigma and delta (2), for 10 pairs.
  // The pairs are sorted by (id, term) before being appended, which gives the order below.
  EXPECT_EQ(o.concepts_added, 10u);
  const std::vector<IdPair> want = {{"alpha", "alpha"}, {"alpha", "kappa"}, {"alpha", "omega"},
                                    {"bravo", "bravo"}, {"bravo", "kappa"}, {"bravo", "omega"},
                                    {"delta", "delta"}, {"delta", "sigma"}, {"golf", "golf"},
                                    {"golf", "kappa"}};
  EXPECT_EQ(m.concepts, want);
  // The memory was rebuilt with the new concept nodes.
  EXPECT_TRUE(m.graph.find("K_omega").has_value());
  EXPECT_EQ(o.after, density::measure(m, DensityPolicy{}));
}

TEST(DensityEnsure, BudgetAndOrderOfTerms) {
  // With budget 4 only the first four terms of "echo" are taken: the shared
  // ones (df 2 before df 3), then its own by term frequency ("zulu" twice).
  Memory m =
      MemoryOf({MakeAtf("echo", "lima lima mike mike mike zulu zulu golf"),
                MakeAtf("alpha", "lima mike", {"x", "y"}), MakeAtf("bravo", "mike", {"x", "y"})});
  DensityPolicy p;
  p.max_rounds = 1;
  const DensityOutcome o = density::ensure(m, p);
  EXPECT_EQ(o.rounds, 1u);
  // The sorted pairs put (echo, echo) first, even though the echo term was picked fourth.
  EXPECT_EQ(m.concepts,
            (std::vector<IdPair>{
                {"echo", "echo"}, {"echo", "lima"}, {"echo", "mike"}, {"echo", "zulu"}}));
}

TEST(DensityEnsure, StoredPairUsesItsPlaceInTheBudget) {
  Memory m = MemoryOf(
      {MakeAtf("echo", "lima mike zulu golf hotel"), MakeAtf("alpha", "lima", {"x", "y", "z"})}, {},
      {{"echo", "lima"}});
  DensityPolicy p;
  p.max_rounds = 1;
  p.min_links_per_function = 3;  // echo has degree 1: a target
  const DensityOutcome o = density::ensure(m, p);
  // Order: lima (shared), then echo, golf, hotel, mike, zulu (df 1, tf 1, bytes).
  EXPECT_EQ(o.concepts_added, 3u);
  // The stored (echo, lima) stays first and the three new pairs are appended after it in sorted
  // order. mike and zulu fall outside the budget of 4.
  EXPECT_EQ(m.concepts,
            (std::vector<IdPair>{
                {"echo", "lima"}, {"echo", "echo"}, {"echo", "golf"}, {"echo", "hotel"}}));
}

TEST(DensityEnsure, StemsAndDigits) {
  Memory m = MemoryOf({MakeAtf("echo", "caches cached 2024 42")});
  DensityPolicy p;
  p.max_rounds = 1;
  density::ensure(m, p);
  // "caches" and "cached" collapse into one stem counted twice, and both digit words are dropped,
  // so only two terms remain for the budget of 4.
  EXPECT_EQ(m.concepts, (std::vector<IdPair>{{"echo", "cach"}, {"echo", "echo"}}));
}

TEST(DensityEnsure, DocumentFrequencyRatioFromTenRecords) {
  std::vector<Atf> atfs;
  for (int i = 0; i < 10; ++i) atfs.push_back(MakeAtf(WordId(i), "common"));
  // With 11 records the ratio applies: "common" appears in all 11 (ratio 1.0 > 0.5) and is not
  // eligible. The "123" record has no other term, so it falls back to all its terms. "123" sorts
  // before every "z..." id.
  atfs.push_back(MakeAtf("123", "common"));
  Memory m = MemoryOf(atfs);
  DensityPolicy p;
  p.max_rounds = 1;
  density::ensure(m, p);
  std::vector<IdPair> want = {{"123", "common"}};  // nothing else is eligible for it
  for (int i = 0; i < 10; ++i) want.push_back({WordId(i), WordId(i)});
  EXPECT_EQ(m.concepts, want);
}

TEST(DensityEnsure, LaterRoundsTargetDegreesBelowTheBudget) {
  // Round 0 takes only the isolated alpha; round 1 (budget 8) also takes
  // bravo, of degree 2; round 2 finds nothing new. The recall threshold can
  // never be met, so every round runs.
  Memory m = MemoryOf({MakeAtf("alpha", "omega kappa"), MakeAtf("bravo", "omega", {"x", "y"})});
  DensityPolicy p;
  p.min_probe_recall = 1.5;
  const DensityOutcome o = density::ensure(m, p);
  EXPECT_EQ(o.rounds, 3u);
  EXPECT_EQ(o.concepts_added, 5u);
  EXPECT_EQ(m.concepts, (std::vector<IdPair>{{"alpha", "alpha"},
                                             {"alpha", "kappa"},
                                             {"alpha", "omega"},
                                             {"bravo", "bravo"},
                                             {"bravo", "omega"}}));
  EXPECT_EQ(o.after, density::measure(m, p));

  Memory once = MemoryOf({MakeAtf("alpha", "omega kappa"), MakeAtf("bravo", "omega", {"x", "y"})});
  p.max_rounds = 1;
  const DensityOutcome o1 = density::ensure(once, p);
  // With one round only alpha is a target (bravo's degree 2 meets the minimum), giving alpha,
  // kappa and omega.
  EXPECT_EQ(o1.rounds, 1u);
  EXPECT_EQ(o1.concepts_added, 3u);
}

TEST(DensityEnsure, FinalRoundWithoutPairsCounts) {
  // "solo" has one candidate term: round 0 adds (solo, solo), leaving degree
  // 1 < 2; round 1 only finds the stored pair and stops.
  Memory m = MemoryOf({MakeAtf("solo")});
  const DensityOutcome o = density::ensure(m, DensityPolicy{});
  // Round 1's budget of 8 reaches only the stored pair, which is skipped. The round is counted
  // before the empty result ends the loop, so 2 rounds are reported.
  EXPECT_EQ(o.rounds, 2u);
  EXPECT_EQ(o.concepts_added, 1u);
  EXPECT_EQ(o.after.functions, 1u);
  EXPECT_EQ(o.after.concept_nodes, 1u);
  EXPECT_EQ(o.after.violations, std::vector<std::string>{"1 ATFs have < 2 links"});
  const std::string json = json::write(to_json(o));
  EXPECT_NE(json.find(R"(},"rounds":2,"concepts_added":1})"), std::string::npos) << json;
}

TEST(DensityEnsure, SameOutcomeOnOneThreadAndMany) {
  // More records than one chunk of the frequency count, words of every
  // frequency from one record to all of them.
  std::vector<Atf> atfs;
  // 1500 records span two of the 1024-record chunks of the frequency count and three of the
  // 512-record stem-memo ranges. Ids stay distinct because i % 676 and i / 676 are combined.
  for (int i = 0; i < 1500; ++i) {
    atfs.push_back(MakeAtf("rec" + WordId(i % 676) + WordId(i / 676),
                           "shared " + WordId(i % 7) + " " + WordId(i % 97) + " " + WordId(i % 97) +
                               " " + WordId(i % 500) + " solo" + WordId(i % 676) +
                               WordId(i / 676)));
  }
  DensityPolicy p;
  p.max_rounds = 2;
  Memory one = MemoryOf(atfs);
  DensityOutcome o1;
  {
    par::ScopedThreadsForTesting threads(1);
    o1 = density::ensure(one, p);
  }
  Memory many = MemoryOf(atfs);
  const DensityOutcome o = density::ensure(many, p);
  EXPECT_GT(o.concepts_added, 0u);
  EXPECT_EQ(o, o1);
  EXPECT_EQ(many.concepts, one.concepts);
}

}  // namespace
}  // namespace kelavant
