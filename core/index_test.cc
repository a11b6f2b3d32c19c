/*
 * Tests the index against brute force recomputed from the node texts: ExpectIndexOf rebuilds every
 * posting, length, vocabulary position and trigram list with std::map, and BuildChecked runs it on
 * each index a test builds. BM25 and fuzzy scores are checked against a float expression in the
 * index's own order and against a 64-bit textbook form, over random corpora from RandomCorpus.
 * NodeScores and KeyedLists are tested on their own, including their pooled scratch arrays coming
 * back zeroed. ExpectSameIndex compares two indexes field by field, so the build on one thread,
 * the build on an earlier index and the build from scratch can be shown equal.
 */
#include "core/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/graph_testing.h"
#include "core/index_testing.h"
#include "core/par.h"
#include "core/text.h"

namespace kelavant {
namespace {

// Copies a span of postings into a Postings vector so EXPECT_EQ can compare it with a braced list.
Postings ListOf(std::span<const Posting> postings) { return {postings.begin(), postings.end()}; }

using testing_support::FuzzyResult;
using testing_support::GraphFixture;
using testing_support::ScoreMap;
using testing_support::SearchExact;
using testing_support::SearchFuzzy;
using testing_support::SearchStem;

using Terms = std::vector<std::string>;

// Field-by-field checks that hold for every index, recomputed from the graph
// by brute force.
void ExpectIndexOf(const Index& index, const Graph& g) {
  const std::size_t n = g.nodes.size();
  ASSERT_EQ(index.n_docs, n);
  ASSERT_EQ(index.doc_len.size(), n);
  std::map<std::string, std::map<NodeIndex, float>> words;
  std::map<std::string, std::map<NodeIndex, float>> stems;
  float total = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    std::map<std::string, float> w;
    // Label occurrences weigh 3 each and text occurrences 1 each, summed per word, so "alpha" once
    // in the label and twice in the text gives 5.
    for (const std::string& t : text::terms(g.nodes[i].label)) w[t] += 3.0f;
    for (const std::string& t : text::terms(g.nodes[i].text)) w[t] += 1.0f;
    // The length is the sum of the node's merged word weights, so stop words, which text::terms
    // drops, add nothing.
    float len = 0.0f;
    for (const auto& [word, weight] : w) {
      len += weight;
      words[word][static_cast<NodeIndex>(i)] = weight;
      // Adds rather than assigns, since several words of one node can share a stem: "jumped
      // jumping" in a label gives stem "jump" 3 + 3 = 6.
      stems[text::stem(word)][static_cast<NodeIndex>(i)] += weight;
    }
    EXPECT_EQ(index.doc_len[i], len) << g.nodes[i].id;
    total += len;
  }
  // An empty graph must give avgdl 0 and not 0 / 0.
  EXPECT_EQ(index.avgdl, n == 0 ? 0.0f : total / static_cast<float>(n));

  auto expect_postings = [](const KeyedLists<Posting>& got,
                            const std::map<std::string, std::map<NodeIndex, float>>& want) {
    // The size check first makes sure the index holds no key beyond those the brute force found.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, nodes] : want) {
      auto it = got.find(key);
      ASSERT_TRUE(it != got.end()) << key;
      Postings expected;
      // std::map walks nodes in ascending order, so each expected list is ascending by node, as
      // the index's lists must be.
      for (const auto& [node, weight] : nodes) expected.push_back({node, weight});
      EXPECT_EQ(Postings(it->second.begin(), it->second.end()), expected) << key;
    }
  };
  expect_postings(index.words, words);
  expect_postings(index.stems, stems);

  std::vector<std::string> vocabulary;
  // The vocabulary is the word keys in byte order, because std::map orders its keys that way.
  for (const auto& [word, nodes] : words) vocabulary.push_back(word);
  EXPECT_EQ(index.vocabulary, vocabulary);
  if (n > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint32_t> of_node;
      // Node i's words as ascending vocabulary positions, which words_of must return in the same
      // order.
      for (std::size_t p = 0; p < vocabulary.size(); ++p) {
        if (words[vocabulary[p]].count(static_cast<NodeIndex>(i))) {
          of_node.push_back(static_cast<std::uint32_t>(p));
        }
      }
      const std::span<const std::uint32_t> got = index.words_of(static_cast<NodeIndex>(i));
      EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), of_node) << g.nodes[i].id;
    }
  }

  std::map<std::string, std::vector<std::uint32_t>> trigrams;
  for (std::size_t p = 0; p < vocabulary.size(); ++p) {
    for (const std::string& t : text::trigrams(vocabulary[p])) {
      // Positions are pushed as p rises, so every expected trigram list is ascending by vocabulary
      // position.
      trigrams[t].push_back(static_cast<std::uint32_t>(p));
    }
  }
  ASSERT_EQ(index.trigrams.size(), trigrams.size());
  for (const auto& [t, positions] : trigrams) {
    auto it = index.trigrams.find(t);
    ASSERT_TRUE(it != index.trigrams.end()) << t;
    EXPECT_EQ(std::vector<std::uint32_t>(it->second.begin(), it->second.end()), positions) << t;
  }
}

Index BuildChecked(const Graph& g) {
  Index index = Index::build(g);
  ExpectIndexOf(index, g);
  return index;
}

// One term's BM25 score in the index's 32-bit expression, in its exact order:
// `weight` is the term's idf (times a fuzzy similarity), `avg` the floored mean
// document length.
float Bm25(float weight, float tf, float dl, float avg) {
  // The operations follow the index's float expression step by step, so results can be compared
  // with EXPECT_EQ and not only to a tolerance.
  return ((weight * tf) * Index::kK1Plus1) /
         (((dl * Index::kB) / avg + (1.0f - Index::kB)) * Index::kK1 + tf);
}

// The textbook BM25 term score in 64-bit arithmetic, independent of the
// index's own float expression.
double TextbookBm25(double n_docs, double df, double tf, double dl, double avgdl) {
  // The +1 inside the log keeps idf positive even for a term in every node: with n = 1 and df = 1
  // it is log(0.5 / 1.5 + 1) = log(4/3).
  const double idf = std::log((n_docs - df + 0.5) / (df + 0.5) + 1.0);
  const double k1 = Index::kK1;
  const double b = Index::kB;
  // avgdl is floored at 1e-6 so a graph of empty nodes does not divide by zero.
  return idf * tf * (k1 + 1.0) / (tf + k1 * (1.0 - b + b * dl / std::max(avgdl, 1e-6)));
}

// Per node: word -> weight, straight from the node texts.
std::vector<std::map<std::string, float>> WordWeights(const Graph& g) {
  std::vector<std::map<std::string, float>> out(g.nodes.size());
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    // Uses the index's own weight constants, so this stays in step with ExpectIndexOf's literal 3
    // and 1 only while those constants hold those values.
    for (const std::string& t : text::terms(g.nodes[i].label)) out[i][t] += Index::kLabelWeight;
    for (const std::string& t : text::terms(g.nodes[i].text)) out[i][t] += Index::kTextWeight;
  }
  return out;
}

// Brute-force BM25 of `terms` over per-node weights keyed by `key_of(term)`:
// the 32-bit expression in its exact order, and the textbook 64-bit form.
struct BruteScores {
  std::map<NodeIndex, float> exact;
  std::map<NodeIndex, double> textbook;
};

BruteScores BruteBm25(const std::vector<std::map<std::string, float>>& weights, const Terms& terms,
                      bool stems) {
  const std::size_t n = weights.size();
  std::vector<std::map<std::string, float>> keyed = weights;
  // For stem search each node's weights are rekeyed by stem, with the weights of words sharing a
  // stem summed.
  if (stems) {
    for (std::size_t i = 0; i < n; ++i) {
      std::map<std::string, float> s;
      for (const auto& [w, weight] : weights[i]) s[text::stem(w)] += weight;
      keyed[i] = s;
    }
  }
  std::vector<float> dl(n, 0.0f);
  float total = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // Lengths come from the word weights in both modes; rekeying by stem keeps the same total per
    // node.
    for (const auto& [w, weight] : weights[i]) dl[i] += weight;
    total += dl[i];
  }
  const float avgdl = n == 0 ? 0.0f : total / static_cast<float>(n);
  BruteScores out;
  std::set<std::string> seen;
  for (const std::string& term : terms) {
    // Dedupes by term and not by key, so two distinct terms with one stem both score, which the
    // RepeatedTerms test relies on.
    if (!seen.insert(term).second) continue;
    const std::string key = stems ? text::stem(term) : term;
    std::size_t df = 0;
    for (std::size_t i = 0; i < n; ++i) df += keyed[i].count(key);
    // A term no node holds adds nothing and must not touch the score map.
    if (df == 0) continue;
    // idf in float, like the index: with n = 3 and df = 1 it is log(2.5 / 1.5 + 1) = log(8/3).
    const float idf = std::log((static_cast<float>(n) - static_cast<float>(df) + 0.5f) /
                                   (static_cast<float>(df) + 0.5f) +
                               1.0f);
    // Only the exact form takes the index's kMinAvgdl floor; the textbook form keeps the raw mean
    // and its own 1e-6 floor.
    const float avg = std::max(avgdl, Index::kMinAvgdl);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = keyed[i].find(key);
      if (it == keyed[i].end()) continue;
      const float tf = it->second;
      const NodeIndex node = static_cast<NodeIndex>(i);
      out.exact[node] += Bm25(idf, tf, dl[i], avg);
      out.textbook[node] += TextbookBm25(n, df, tf, dl[i], avgdl);
    }
  }
  return out;
}

// Brute-force similar terms: Jaccard of the trigram sets against every
// vocabulary word.
std::vector<SimilarTerm> BruteSimilar(const std::vector<std::string>& vocabulary,
                                      const std::string& term, std::size_t k, double min) {
  const std::vector<std::string> q = text::trigrams(term);
  std::vector<SimilarTerm> out;
  for (const std::string& word : vocabulary) {
    const std::vector<std::string> w = text::trigrams(word);
    std::vector<std::string> common;
    // std::set_intersection needs both trigram lists sorted, which this relies on text::trigrams
    // to give.
    std::set_intersection(q.begin(), q.end(), w.begin(), w.end(), std::back_inserter(common));
    // A word sharing no trigram with the term is never listed, even with min 0, so "qqq" finds
    // nothing.
    if (common.empty()) continue;
    // Jaccard similarity: shared trigrams over the union, so a word against itself scores 1.0.
    const double sim = static_cast<double>(common.size()) /
                       static_cast<double>(q.size() + w.size() - common.size());
    if (sim >= min) out.push_back({word, sim});
  }
  // The stable sort keeps vocabulary order, which is byte order, among equal similarities; the
  // index must break ties the same way.
  std::stable_sort(out.begin(), out.end(), [](const SimilarTerm& a, const SimilarTerm& b) {
    return a.similarity > b.similarity;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

// A random corpus over a small vocabulary with stop words, inflections,
// camel case, digits and CJK text, so that words repeat within and across
// nodes.
GraphFixture RandomCorpus(std::mt19937& rng, std::size_t records) {
  // Stop words, inflections, camel and snake case, a digit, a single letter, CJK and Greek, so
  // that text::terms, stemming and trigrams meet each kind of word.
  static const char* const kWords[] = {
      "cache",   "caches", "caching", "cached", "parseJSON", "user_id",    "the",   "and",
      "东京",    "京都",   "7",       "x",      "relation",  "relational", "jump",  "jumped",
      "jumping", "boxes",  "box",     "Σοφος",  "loadUser",  "api",        "token", "tokens"};
  auto sentence = [&](std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
      s += kWords[rng() % std::size(kWords)];
      // About one separator in four is a comma, so punctuation sits between words.
      s += rng() % 4 ? " " : ", ";
    }
    return s;
  };
  GraphFixture f;
  for (std::size_t r = 0; r < records; ++r) {
    // Ids r0, r1, ... are distinct; the three sentences have 0 to 2, 0 to 4 and 0 to 3 words, so
    // some fields are empty.
    Atf a = MakeAtf("r" + std::to_string(r), sentence(rng() % 3), {}, "", "", sentence(rng() % 5),
                    sentence(rng() % 4));
    // About half the records get a data connection and about a third a text.
    if (rng() % 2) a.data_connections.push_back(kWords[rng() % std::size(kWords)]);
    if (rng() % 3 == 0) f.texts[a.id] = sentence(rng() % 12);
    f.atfs.push_back(std::move(a));
  }
  return f;
}

TEST(NodeScores, OrdersAndStartsEveryCallAtZero) {
  ScratchPool<ScoreScratch> pool;
  {
    NodeScores scores(pool, 200);
    // Node 3 is hit twice, so it holds 3.0 but is listed once, leaving 5 entries.
    for (NodeIndex node : {150u, 3u, 64u, 3u, 199u, 0u}) scores[node] += 1.5f;
    EXPECT_EQ(scores.size(), 5u);
    EXPECT_EQ(std::vector<NodeIndex>(scores.first_touch().begin(), scores.first_touch().end()),
              (std::vector<NodeIndex>{150, 3, 64, 199, 0}));
    std::vector<std::pair<NodeIndex, float>> by_node;
    // The first-touch order is not sorted, so for_each_by_node takes the bit-word walk, which
    // yields 0, 3, 64, 150, 199.
    scores.for_each_by_node([&](NodeIndex n, float s) { by_node.emplace_back(n, s); });
    EXPECT_EQ(by_node, (std::vector<std::pair<NodeIndex, float>>{
                           {0, 1.5f}, {3, 3.0f}, {64, 1.5f}, {150, 1.5f}, {199, 1.5f}}));
    // A node whose score is 0 still holds an entry.
    scores[7] += 0.0f;
    // Adding 0 still sets the node's held bit, so a zero score counts as an entry.
    EXPECT_EQ(scores.size(), 6u);
  }
  // The next call gets the same arrays back, empty and zero, also when the
  // graph has another size.
  for (std::size_t nodes : {200u, 70u, 300u}) {
    NodeScores again(pool, nodes);
    EXPECT_TRUE(again.empty());
    for (NodeIndex node = 0; node < nodes; ++node) ASSERT_EQ(again.value(node), 0.0f) << node;
    // Writing the last node lets the next round check that the destructor zeroed what this round
    // touched.
    again[static_cast<NodeIndex>(nodes - 1)] = 2.0f;
  }
}

TEST(IndexBuild, EmptyGraph) {
  // An empty graph answers every query kind with nothing.
  Index index = BuildChecked(Graph());
  EXPECT_EQ(index.n_docs, 0u);
  EXPECT_EQ(index.avgdl, 0.0f);
  EXPECT_TRUE(index.vocabulary.empty());
  EXPECT_TRUE(index.trigrams.empty());
  const Terms q = {"anything"};
  EXPECT_TRUE(SearchExact(index, q).empty());
  EXPECT_TRUE(SearchStem(index, q).empty());
  FuzzyResult fuzzy = SearchFuzzy(index, q, 0.4);
  EXPECT_TRUE(fuzzy.scores.empty());
  EXPECT_TRUE(fuzzy.corrections.empty());
  EXPECT_TRUE(index.similar_terms("anything", 3, 0.0).empty());
  EXPECT_TRUE(index.lookup.hubs(5).empty());
}

TEST(IndexBuild, WordWeightsAndLengths) {
  GraphFixture f;
  f.atfs = {MakeAtf("alpha"), MakeAtf("the"), MakeAtf("beta", "beta gamma")};
  f.texts["alpha"] = "alpha alpha";
  Graph g = f.build();
  Index index = BuildChecked(g);
  // Once in the label, twice in the text.
  EXPECT_EQ(ListOf(index.words.at("alpha")), (Postings{{0, 5.0f}}));
  // Stop words only: no postings, but the node still counts.
  EXPECT_EQ(index.doc_len[1], 0.0f);
  EXPECT_EQ(index.n_docs, 3u);
  // "beta beta gamma" in the label: 6 + 3.
  EXPECT_EQ(ListOf(index.words.at("beta")), (Postings{{2, 6.0f}}));
  EXPECT_EQ(index.doc_len[2], 9.0f);
  // Lengths 5, 0 and 9 over 3 nodes.
  EXPECT_EQ(index.avgdl, 14.0f / 3.0f);
  EXPECT_EQ(index.vocabulary, (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

TEST(IndexBuild, StemPostingsSumTheWordsOfAStem) {
  GraphFixture f;
  f.atfs = {MakeAtf("n", "jumped jumping"), MakeAtf("m", "", {}, "", "", "jump")};
  Graph g = f.build();
  Index index = BuildChecked(g);
  // Node 0's label gives 3 + 3 for "jumped" and "jumping"; node 1's "jump" weighs 1, the text
  // weight.
  EXPECT_EQ(ListOf(index.stems.at("jump")), (Postings{{0, 6.0f}, {1, 1.0f}}));
}

TEST(Bm25, SingleNodeIdfIsNotZero) {
  GraphFixture f;
  f.atfs = {MakeAtf("alpha")};
  Graph g = f.build();
  Index index = BuildChecked(g);
  // One node holding the word: df = 1 and n = 1 give log(4/3), not 0.
  EXPECT_FLOAT_EQ(index.idf(1), std::log(4.0f / 3.0f));
  ScoreMap scores = SearchExact(index, Terms{"alpha"});
  // tf 3 = dl = avgdl: idf * 3 * (k1 + 1) / (k1 + 3).
  EXPECT_FLOAT_EQ(scores.at(0),
                  std::log(4.0f / 3.0f) * 3.0f * Index::kK1Plus1 / (Index::kK1 + 3.0f));
}

TEST(Bm25, ZeroOrNanMeanLengthIsFloored) {
  for (float avgdl : {0.0f, NAN}) {
    SCOPED_TRACE(avgdl);
    Index index;
    index.n_docs = 2;
    index.doc_len = {0.0f, 2.0f};
    index.avgdl = avgdl;
    // Scores come from the index's own scratch pool, sized by doc_len.
    NodeScores scores(*index.score_scratch, index.doc_len.size());
    index.bm25(Postings{{1, 1.0f}}, scores);
    // With n = 2 and df = 1 the idf is log(1.5 / 1.5 + 1) = log 2.
    const float idf = std::log((2.0f - 1.0f + 0.5f) / 1.5f + 1.0f);
    const float want = Bm25(idf, 1.0f, 2.0f, Index::kMinAvgdl);
    // A mean of 0 or NaN must be replaced by kMinAvgdl, so the score is finite and equals the
    // floored expression exactly.
    EXPECT_EQ(scores.value(1), want);
    EXPECT_TRUE(std::isfinite(scores.value(1)));
  }
}

TEST(Bm25, EmptyPostingsAddNothing) {
  Index index;
  NodeScores scores(*index.score_scratch, index.doc_len.size());
  // No postings leave the scores empty: no node gets an entry, not even at 0.
  index.bm25(Postings{}, scores);
  EXPECT_TRUE(scores.empty());
}

TEST(Search, RepeatedTermsCountOnceStemsOfDistinctTermsTwice) {
  GraphFixture f;
  f.atfs = {MakeAtf("n", "jumped"), MakeAtf("m", "box"), MakeAtf("o", "jumping boxes")};
  Graph g = f.build();
  Index index = BuildChecked(g);
  EXPECT_EQ(SearchExact(index, Terms{"jumped", "jumped"}), SearchExact(index, Terms{"jumped"}));
  const ScoreMap once = SearchStem(index, Terms{"jumped"});
  // "jumped" and "jumping" are distinct terms with one stem, so each node's stem score is doubled,
  // and score + score is exact in float.
  const ScoreMap twice = SearchStem(index, Terms{"jumped", "jumping", "jumped"});
  ASSERT_EQ(once.size(), 2u);
  for (const auto& [node, score] : once) EXPECT_EQ(twice.at(node), score + score);
  EXPECT_TRUE(SearchExact(index, Terms{"missing"}).empty());
  EXPECT_TRUE(SearchStem(index, Terms{"missing"}).empty());
  EXPECT_TRUE(SearchExact(index, Terms{}).empty());
}

TEST(Search, Bm25AgreesWithBruteForceOnRandomCorpora) {
  std::mt19937 rng(3);
  const Terms pool = {"cache", "caches",  "caching", "json",  "parse", "user",
                      "id",    "东京",    "京都",    "7",     "relat", "relational",
                      "jump",  "jumping", "boxes",   "box",   "σοφος", "load",
                      "api",   "tokens",  "nothing", "cached"};
  // Guards against a vacuous comparison: many queries must score something.
  int scored = 0;
  int corrected = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    // Corpora of 1 to 25 records, 8 queries each of 0 to 4 terms, every query in exact and stem
    // mode.
    GraphFixture f = RandomCorpus(rng, 1 + trial % 25);
    Graph g = f.build();
    Index index = BuildChecked(g);
    const auto weights = WordWeights(g);
    for (int q = 0; q < 8; ++q) {
      Terms terms;
      for (std::size_t k = rng() % 5; k > 0; --k) terms.push_back(pool[rng() % pool.size()]);
      SCOPED_TRACE(::testing::PrintToString(terms));
      for (bool stems : {false, true}) {
        const BruteScores want = BruteBm25(weights, terms, stems);
        const ScoreMap got = stems ? SearchStem(index, terms) : SearchExact(index, terms);
        // Exact float equality: the index must sum in the order of the brute force.
        EXPECT_EQ(got, want.exact) << (stems ? "stem" : "exact");
        // Read back in node order, the same sums.
        NodeScores added(*index.score_scratch, g.nodes.size());
        if (stems) {
          index.add_stem(terms, added);
        } else {
          index.add_exact(terms, added);
        }
        std::map<NodeIndex, float> added_sorted;
        added.for_each_by_node([&](NodeIndex node, float score) { added_sorted[node] = score; });
        EXPECT_EQ(added_sorted, got);
        scored += !got.empty();
        for (const auto& [node, score] : want.textbook) {
          // The textbook form is checked to a relative tolerance of 1e-5, since float and double
          // differ.
          EXPECT_NEAR(got.at(node), score, 1e-5 * std::max(1.0, score));
        }
      }
      // Fuzzy: the similar words by brute force, each word's BM25 weighted by
      // its similarity.
      std::map<NodeIndex, float> fuzzy_want;
      std::vector<Correction> corrections_want;
      std::set<std::string> seen;
      for (const std::string& t : terms) {
        if (!seen.insert(t).second) continue;
        const auto similar = BruteSimilar(index.vocabulary, t, 3, 0.4);
        EXPECT_EQ(index.similar_terms(t, 3, 0.4), similar) << t;
        for (const SimilarTerm& s : similar) {
          const std::span<const Posting> postings = index.words.at(s.word);
          // A fuzzy word's BM25 weight is its idf times its similarity to the term; terms are
          // deduped as in exact search.
          const float w = index.idf(postings.size()) * static_cast<float>(s.similarity);
          for (const Posting& p : postings) {
            const float dl = index.doc_len[p.node];
            const float avg = std::max(index.avgdl, Index::kMinAvgdl);
            fuzzy_want[p.node] += Bm25(w, p.weight, dl, avg);
          }
          corrections_want.push_back({t, s.word, s.similarity});
        }
      }
      FuzzyResult fuzzy = SearchFuzzy(index, terms, 0.4);
      EXPECT_EQ(fuzzy.scores, fuzzy_want);
      EXPECT_EQ(fuzzy.corrections, corrections_want);
      {
        NodeScores into(*index.score_scratch, g.nodes.size());
        EXPECT_EQ(index.search_fuzzy(terms, 0.4, into), corrections_want);
        std::map<NodeIndex, float> by_node;
        into.for_each_by_node([&](NodeIndex node, float score) { by_node[node] = score; });
        EXPECT_EQ(by_node, fuzzy_want);
      }
      corrected += !fuzzy.corrections.empty();
    }
    // Stops at the first failing trial so one fault does not flood the output.
    if (HasFailure()) break;
  }
  // Out of 960 searches and 480 fuzzy queries, enough must hit for the comparisons to test
  // anything.
  EXPECT_GT(scored, 300);
  EXPECT_GT(corrected, 200);
}

TEST(SimilarTerms, ThresholdTiesAndLimit) {
  GraphFixture f;
  // Against "abd" ({#ab, abd, bd#}) each of abw, abx, aby, abz shares only #ab:
  // 1 / (3 + 3 - 1) = 0.2.
  f.atfs = {MakeAtf("n", "abz aby abx abw abd")};
  Graph g = f.build();
  Index index = BuildChecked(g);
  struct Row {
    const char* name;
    std::size_t k;
    double min;
    std::vector<SimilarTerm> want;
  };
  const Row rows[] = {
      {"itself first, ties by byte order", 3, 0.2, {{"abd", 1.0}, {"abw", 0.2}, {"abx", 0.2}}},
      {"threshold met exactly is kept",
       10,
       0.2,
       {{"abd", 1.0}, {"abw", 0.2}, {"abx", 0.2}, {"aby", 0.2}, {"abz", 0.2}}},
      {"threshold above", 10, 0.21, {{"abd", 1.0}}},
      {"k zero", 0, 0.0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // min is inclusive: 0.2 keeps the ties, 0.21 keeps only "abd", and k = 0 returns nothing.
    EXPECT_EQ(index.similar_terms("abd", row.k, row.min), row.want);
  }
  EXPECT_TRUE(index.similar_terms("qqq", 3, 0.0).empty());
}

TEST(SimilarTerms, TermsWithMoreThan255TrigramsAgreeWithBruteForce) {
  // Shared counts past one byte: words of 400 letters with as many distinct
  // trigrams, and terms one letter or a few letters away from them.
  std::mt19937 rng(9);
  auto word = [&] {
    std::string w;
    for (int i = 0; i < 400; ++i) w += static_cast<char>('a' + rng() % 26);
    return w;
  };
  const std::string a = word();
  const std::string b = word();
  GraphFixture f;
  // Node m holds a prefix of a, so the vocabulary has three long words sharing many trigrams.
  f.atfs = {MakeAtf("n", a + " " + b), MakeAtf("m", a.substr(0, 300))};
  Graph g = f.build();
  Index index = BuildChecked(g);
  std::string near_a = a;
  // One letter changed in the middle alters only the trigrams that cover it.
  near_a[200] = near_a[200] == 'z' ? 'y' : 'z';
  // The term itself, a near miss, a suffix of b and a splice of a and b, each with at least one
  // similar word.
  for (const std::string& t : {a, near_a, b.substr(50), a.substr(0, 250) + b.substr(0, 150)}) {
    const std::vector<SimilarTerm> got = index.similar_terms(t, 3, 0.1);
    EXPECT_FALSE(got.empty()) << t;
    EXPECT_EQ(got, BruteSimilar(index.vocabulary, t, 3, 0.1)) << t;
  }
}

// The count arrays come back from the pool all 0, whatever vocabulary the
// last call counted over: two indexes of different sizes sharing one pool
// answer as brute force does, call after call.
TEST(SimilarTerms, CountArraysAreSharedAndComeBackClean) {
  GraphFixture small;
  small.atfs = {MakeAtf("n", "caching layer"), MakeAtf("m", "parser cache")};
  GraphFixture large;
  for (int i = 0; i < 60; ++i) {
    large.atfs.push_back(
        MakeAtf("w" + std::to_string(i), "cach" + std::to_string(i) + " layering"));
  }
  Graph gs = small.build();
  Graph gl = large.build();
  Index is = BuildChecked(gs);
  Index il = BuildChecked(gl);
  // The small index takes the large one's count pool, and the order large, small, large makes each
  // size reuse arrays the other just used.
  is.count_scratch = il.count_scratch;
  for (int round = 0; round < 3; ++round) {
    for (const Index* index : {&il, &is, &il}) {
      for (const std::string t : {"cachng", "layer", "parsr", "cach1"}) {
        EXPECT_EQ(index->similar_terms(t, 3, 0.2), BruteSimilar(index->vocabulary, t, 3, 0.2)) << t;
      }
    }
  }
}

TEST(SearchFuzzy, CorrectsMisspellingsAndFindsItself) {
  GraphFixture f;
  f.atfs = {MakeAtf("n", "caching layer"), MakeAtf("m", "parser")};
  Graph g = f.build();
  Index index = BuildChecked(g);
  // A repeated term is corrected once, and a term already in the vocabulary corrects to itself at
  // 1.0.
  FuzzyResult r = SearchFuzzy(index, Terms{"cachng", "parser", "cachng"}, 0.4);
  ASSERT_EQ(r.corrections.size(), 2u);
  EXPECT_EQ(r.corrections[0].term, "cachng");
  EXPECT_EQ(r.corrections[0].word, "caching");
  EXPECT_EQ(r.corrections[1], (Correction{"parser", "parser", 1.0}));
  EXPECT_TRUE(r.scores.count(0));
  EXPECT_TRUE(r.scores.count(1));
}

// Compares every index field, the query lookup arrays included, so a build path that differs
// anywhere fails.
void ExpectSameIndex(const Index& a, const Index& b) {
  EXPECT_EQ(a.doc_len, b.doc_len);
  EXPECT_EQ(a.vocabulary, b.vocabulary);
  EXPECT_EQ(a.words, b.words);
  EXPECT_EQ(a.stems, b.stems);
  EXPECT_EQ(a.trigrams, b.trigrams);
  EXPECT_EQ(a.n_docs, b.n_docs);
  EXPECT_EQ(a.avgdl, b.avgdl);
  EXPECT_EQ(a.trigram_counts, b.trigram_counts);
  EXPECT_EQ(a.node_word_starts, b.node_word_starts);
  EXPECT_EQ(a.node_words, b.node_words);
  EXPECT_EQ(a.lookup.trigram_codes, b.lookup.trigram_codes);
  EXPECT_EQ(a.lookup.trigram_runs, b.lookup.trigram_runs);
  EXPECT_EQ(a.lookup.run_high, b.lookup.run_high);
  EXPECT_EQ(a.lookup.run_starts, b.lookup.run_starts);
  EXPECT_EQ(a.lookup.trigram_lows, b.lookup.trigram_lows);
  EXPECT_EQ(a.lookup.levels, b.lookup.levels);
  EXPECT_EQ(a.lookup.level_degree, b.lookup.level_degree);
  EXPECT_EQ(a.lookup.hub_order, b.lookup.hub_order);
  EXPECT_EQ(a.lookup.tie_rank, b.lookup.tie_rank);
  EXPECT_EQ(a.lookup.functions_end, b.lookup.functions_end);
  EXPECT_EQ(a.lookup.functions_lead, b.lookup.functions_lead);
  EXPECT_EQ(a.lookup.block_text_starts, b.lookup.block_text_starts);
  EXPECT_EQ(a.lookup.block_texts, b.lookup.block_texts);
  EXPECT_EQ(a.lookup.listed_starts, b.lookup.listed_starts);
  EXPECT_EQ(a.lookup.listed, b.lookup.listed);
}

TEST(IndexBuild, SameIndexOnOneThreadAndOnAll) {
  std::mt19937 rng(5);
  GraphFixture f = RandomCorpus(rng, 4000);
  Graph g = f.build();
  Index all = Index::build(g);
  Index one;
  {
    // One thread for the build inside this scope; the equal result shows the parallel split does
    // not change any field.
    par::ScopedThreadsForTesting threads(1);
    one = Index::build(g);
  }
  ExpectSameIndex(all, one);
  // The parallel build is also checked against the brute force, at 4000 records.
  ExpectIndexOf(all, g);
}

// Small random memories changed step by step (texts and actions rewritten,
// records added, dropped and moved to the end, concept and link pairs added):
// the index built on the previous step's index equals the one built from
// scratch, field for field, also when words, stems and trigrams vanish or
// first appear.
TEST(IndexBuild, OnAnEarlierIndexEqualsTheBuildFromScratch) {
  static const char* const kFresh[] = {"zebra",      "quokka",  "東京タワー", "Ωmega",
                                       "frobnicate", "widgets", "registry",   "caches",
                                       "relational", "jumped"};
  // 40 seeds of 6 steps; each step builds on the previous step's reused index, so reuse is
  // chained.
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    // 6 to 45 records, so both branches of the build's fresh-node count are met.
    GraphFixture f = RandomCorpus(rng, 6 + rng() % 40);
    Graph earlier_graph = f.build();
    Index earlier = Index::build(earlier_graph);
    for (int step = 0; step < 6; ++step) {
      auto pick = [&] { return rng() % f.atfs.size(); };
      auto word = [&] { return std::string(kFresh[rng() % std::size(kFresh)]); };
      switch (rng() % 6) {
        case 0:
          f.texts[f.atfs[pick()].id] = word() + " " + word();
          break;
        case 1:
          f.atfs[pick()].action = word();
          break;
        case 2:
          f.atfs.push_back(MakeAtf("n" + std::to_string(seed) + "_" + std::to_string(step), word(),
                                   {word()}, "", "", word()));
          break;
        case 3:
          // Erases only while more than two records remain, so pick() never sees an empty list.
          if (f.atfs.size() > 2) f.atfs.erase(f.atfs.begin() + static_cast<std::ptrdiff_t>(pick()));
          break;
        case 4: {
          const std::size_t i = pick();
          Atf moved = f.atfs[i];
          f.atfs.erase(f.atfs.begin() + static_cast<std::ptrdiff_t>(i));
          // Moving a record to the end shifts the node indexes of every record after it.
          f.atfs.push_back(std::move(moved));
          break;
        }
        default:
          f.concepts.push_back({f.atfs[pick()].id, word()});
          f.links.push_back({f.atfs[pick()].id, f.atfs[pick()].id});
          break;
      }
      Graph g = f.build();
      Index scratch = Index::build(g);
      // Built on the previous step's graph and index; must equal the build from scratch above.
      Index built = Index::build(g, earlier_graph, earlier);
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      ExpectSameIndex(built, scratch);
      // Built while the community finder runs, on the graph without its
      // blocks, and given its block lists after: the same index.
      Index beside;
      // The callback gets the graph before its blocks are set; list_blocks then brings the lookup
      // up to date.
      const Graph g_beside = Graph::build(f.input(), [&](const Graph& unclustered) {
        beside = Index::build(unclustered, earlier_graph, earlier);
      });
      beside.lookup.list_blocks(g_beside);
      ExpectSameIndex(beside, scratch);
      // The next step builds on this step's graph and reused index.
      earlier_graph = std::move(g);
      earlier = std::move(built);
    }
  }
}

TEST(KeyedLists, ReadsAsTheMapItWasBuiltFrom) {
  std::mt19937 rng(21);
  StringMap<std::vector<std::uint32_t>> map;
  for (int k = 0; k < 300; ++k) {
    // Keys of 1 to 4 letters from a to d, so many keys repeat and their lists grow; a key whose
    // count is 0 is not created.
    std::string key(1 + rng() % 4, 'a');
    for (char& c : key) c = static_cast<char>('a' + rng() % 4);
    for (std::size_t n = rng() % 5; n > 0; --n) map[key].push_back(rng() % 100);
  }
  // The empty key must survive as a key with an empty list.
  map[""];  // an empty key with an empty list
  const KeyedLists<std::uint32_t> lists(map);
  EXPECT_EQ(lists.size(), map.size());
  EXPECT_EQ(lists.to_map(), map);
  EXPECT_TRUE(lists == KeyedLists<std::uint32_t>(map));
  std::string previous;
  bool first = true;
  // Iteration is in strictly ascending byte order.
  for (const auto& [key, list] : lists) {
    if (!first) {
      EXPECT_LT(previous, key);
    }
    first = false;
    previous = std::string(key);
  }
  // Probes include the empty key, "e" outside the alphabet and "aaaaa", longer than any key, so
  // misses are tested too.
  for (const char* probe : {"", "a", "abcd", "dddd", "e", "aaaaa"}) {
    auto want = map.find(probe);
    auto got = lists.find(probe);
    ASSERT_EQ(got == lists.end(), want == map.end()) << probe;
    EXPECT_EQ(lists.contains(probe), want != map.end()) << probe;
    if (want != map.end()) {
      EXPECT_EQ(got->first, probe);
      EXPECT_EQ(std::vector<std::uint32_t>(got->second.begin(), got->second.end()), want->second);
    }
  }
  // A copy shares the keys' arena, so its views must still read the same keys.
  const KeyedLists<std::uint32_t> copy = lists;  // copies share the keys' arena
  EXPECT_TRUE(copy == lists);
}

}  // namespace
}  // namespace kelavant
