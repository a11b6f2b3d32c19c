#include "core/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/graph_testing.h"
#include "core/json/json.h"
#include "core/lumenweave/cluster.h"
#include "core/par.h"
#include "core/passage_ids_testing.h"
#include "core/text.h"

namespace kelavant {
namespace {

using testing_support::ExpectGraphOf;
using testing_support::ExpectSameGraph;

// Counts calls, remembers the texts of each call, and fails or returns fewer
// vectors on demand. Each vector is derived from its text, so a test can tell
// which text a vector came from.
class FakeEmbedder : public TextEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed_texts(std::span<const std::string> texts) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.emplace_back(texts.begin(), texts.end());
    if (fail) return VantError::Model("embedder down");
    if (out_of_memory) throw std::bad_alloc();
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) out.push_back(VectorOf(t));
    if (return_at_most && out.size() > *return_at_most) out.resize(*return_at_most);
    return out;
  }

  static std::vector<float> VectorOf(const std::string& text) {
    return {static_cast<float>(text.size()), static_cast<float>(text::fnv1a64(text) % 1000)};
  }

  std::vector<std::vector<std::string>> calls;
  bool fail = false;
  bool out_of_memory = false;
  std::optional<std::size_t> return_at_most;

 private:
  std::mutex mu_;
};

// One ATF markdown section.
std::string Section(const std::string& id, const std::string& action, const std::string& data = "",
                    const std::string& links = "", const std::string& free = "") {
  std::string s = "## " + id + " [ID: " + id + "]\n- **Action:** " + action + "\n";
  if (!data.empty()) s += "- **Data:** " + data + "\n";
  if (!links.empty()) s += "- **Links:** " + links + "\n";
  if (!free.empty()) s += free + "\n";
  return s;
}

IngestReport Ingest(Memory& m, const std::vector<std::string>& atf_docs) {
  std::vector<IngestDocument> docs;
  for (const std::string& d : atf_docs) docs.push_back({d, Format::Atf, "test"});
  return m.ingest_many(docs);
}

std::vector<std::string> AtfIds(const Memory& m) {
  std::vector<std::string> ids;
  for (const Atf& a : m.atfs) ids.push_back(a.id);
  return ids;
}

// Every derived part must describe the current records.
void ExpectCurrent(const Memory& m) {
  ExpectGraphOf(m.graph, m.graph_input());
  EXPECT_EQ(m.index.n_docs, m.graph.nodes.size());
  // A rebuild builds the index on the earlier one; it equals the index built
  // from scratch.
  const Index scratch = Index::build(m.graph);
  EXPECT_EQ(m.index.doc_len, scratch.doc_len);
  EXPECT_EQ(m.index.vocabulary, scratch.vocabulary);
  EXPECT_EQ(m.index.words, scratch.words);
  EXPECT_EQ(m.index.stems, scratch.stems);
  EXPECT_EQ(m.index.trigrams, scratch.trigrams);
  EXPECT_EQ(m.index.trigram_counts, scratch.trigram_counts);
  EXPECT_EQ(m.index.avgdl, scratch.avgdl);
  std::vector<NodeIndex> dense_nodes;
  for (const DenseVector& d : m.dense) {
    ASSERT_LT(d.node, m.graph.nodes.size());
    EXPECT_EQ(m.graph.nodes[d.node].level, Level::Function);
    auto it = m.embed_cache.find(m.graph.nodes[d.node].id);
    ASSERT_TRUE(it != m.embed_cache.end());
    EXPECT_EQ(d.vector, it->second.vector);
    dense_nodes.push_back(d.node);
  }
  EXPECT_TRUE(std::is_sorted(dense_nodes.begin(), dense_nodes.end()));
}

std::vector<NodeIndex> DenseNodes(const Memory& m) {
  std::vector<NodeIndex> out;
  for (const DenseVector& d : m.dense) out.push_back(d.node);
  return out;
}

// Records, pairs, texts, derived parts and cache of two memories agree.
void ExpectSameMemory(const Memory& a, const Memory& b) {
  EXPECT_EQ(a.atfs, b.atfs);
  EXPECT_EQ(a.links, b.links);
  EXPECT_EQ(a.concepts, b.concepts);
  EXPECT_EQ(a.texts, b.texts);
  ExpectSameGraph(a.graph, b.graph);
  EXPECT_EQ(a.index.words, b.index.words);
  EXPECT_EQ(a.index.vocabulary, b.index.vocabulary);
  EXPECT_EQ(a.index.n_docs, b.index.n_docs);
  EXPECT_EQ(a.dense, b.dense);
  EXPECT_EQ(a.embed_cache, b.embed_cache);
}

TEST(IngestReport, JsonKeysInOrder) {
  IngestReport r{5, 4, 3, 2, 1};
  EXPECT_EQ(json::write(r.to_json()),
            R"({"atfs_added":5,"atfs_total":4,"nodes":3,"edges":2,"blocks":1})");
}

TEST(EmbeddingText, LabelUnderscoresBecomeSpaces) {
  Node n{"F_load_user", "load_user Loads a_user", "text_here", 0, Level::Function};
  EXPECT_EQ(embedding_text(n), "load user Loads a user\ntext_here");
}

TEST(Memory, DefaultIsEmpty) {
  Memory m;
  EXPECT_TRUE(m.atfs.empty());
  EXPECT_TRUE(m.graph.nodes.empty());
  EXPECT_EQ(m.index.n_docs, 0u);
  EXPECT_EQ(m.index.avgdl, 0.0f);
  EXPECT_TRUE(m.dense.empty());
  EXPECT_TRUE(m.embed_cache.empty());
  EXPECT_EQ(m.embedder, nullptr);
  EXPECT_EQ(m.cluster_engine, ClusterEngine::Deterministic);
}

TEST(IngestMany, EmptyBatchStillRebuilds) {
  Memory empty;
  EXPECT_EQ(empty.ingest_many({}), IngestReport{});
  ExpectCurrent(empty);

  Memory m;
  Ingest(m, {Section("x", "do", "d")});
  m.graph = Graph();  // stale derived data must be replaced
  IngestReport r = m.ingest_many({});
  EXPECT_EQ(r, (IngestReport{0, 1, 2, 1, 1}));
  ExpectCurrent(m);
}

TEST(IngestMany, OneRecordWithoutEdges) {
  Memory m;
  IngestReport r = Ingest(m, {Section("x", "do")});
  EXPECT_EQ(r, (IngestReport{1, 1, 1, 0, 1}));
  EXPECT_EQ(m.graph.blocks[0].name, "C - x");
  ExpectCurrent(m);
}

TEST(IngestMany, LaterDocumentOfABatchWins) {
  Memory m;
  IngestReport r = Ingest(m, {Section("x", "first", "a", "y") + Section("z", "zz"),
                              Section("y", "why"), Section("x", "second", "b")});
  // Both definitions of x count.
  EXPECT_EQ(r.atfs_added, 4u);
  EXPECT_EQ(r.atfs_total, 3u);
  EXPECT_EQ(AtfIds(m), (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(m.atfs[2].action, "second");
  // The first document's link from x went with its record.
  EXPECT_TRUE(m.links.empty());
  EXPECT_EQ(m.texts.at("x"), "second b");
  ExpectCurrent(m);
}

TEST(IngestMany, RedefiningAStoredRecord) {
  Memory m;
  Ingest(m, {Section("x", "old", "a", "y") + Section("y", "why", "", "x") + Section("w", "w")});
  m.concepts = {{"x", "term"}, {"y", "term"}};
  m.texts["orphan"] = "text without record";
  IngestReport r = Ingest(m, {Section("x", "new", "b")});
  EXPECT_EQ(r.atfs_added, 1u);
  // The stored x moves to the end; its links and concepts go, links to it stay.
  EXPECT_EQ(AtfIds(m), (std::vector<std::string>{"y", "w", "x"}));
  EXPECT_EQ(m.links, (std::vector<IdPair>{{"y", "x"}}));
  EXPECT_EQ(m.concepts, (std::vector<IdPair>{{"y", "term"}}));
  EXPECT_EQ(m.texts.at("x"), "new b");
  EXPECT_EQ(m.texts.at("orphan"), "text without record");
  EXPECT_EQ(m.graph.nodes[m.graph.find("F_x").value()].label, "x new");
  ExpectCurrent(m);
}

TEST(IngestMany, DocumentsOfEveryFormat) {
  Memory m;
  const std::string atf = Section("load_user", "Loads a user", "users", "save_user");
  const std::string tags = "The (Function load_cache) reads (Data cache_table).";
  const std::string plain = "Plain text about caching. It has two sentences.";
  std::vector<IngestDocument> docs = {
      {atf, Format::Auto, "a"}, {tags, Format::EntityTags, "b"}, {plain, Format::Text, "c"}};
  IngestReport r = m.ingest_many(docs);
  EXPECT_GE(r.atfs_total, 3u);
  EXPECT_EQ(r.nodes, m.graph.nodes.size());
  EXPECT_EQ(r.edges, m.graph.edge_count);
  EXPECT_EQ(r.blocks, m.graph.blocks.size());
  ExpectCurrent(m);
}

IngestReport IngestNotes(Memory& m, const std::vector<std::string>& texts) {
  std::vector<IngestDocument> docs;
  for (const std::string& t : texts) docs.push_back({t, Format::Text, "notes"});
  return m.ingest_many(docs);
}

// Each record id with its text.
std::vector<std::pair<std::string, std::string>> IdsAndTexts(const Memory& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Atf& a : m.atfs) out.emplace_back(a.id, m.texts.at(a.id));
  return out;
}

TEST(IngestMany, CollidingPassagesKeepTheirOwnRecords) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const Rows both = {{"notes_bef6fbc9", kSigma}, {"notes_bef6fbc9_2", kRho}};
  {
    SCOPED_TRACE("across two ingests");
    Memory m;
    IngestNotes(m, {kSigma});
    IngestNotes(m, {kRho});
    EXPECT_EQ(IdsAndTexts(m), both);
    // Each record keeps its own data connections.
    EXPECT_EQ(m.atfs[1].data_connections, (std::vector<std::string>{"83249", "Iota", "Rho"}));
    // The same text again replaces its record in place: no third record.
    IngestReport r = IngestNotes(m, {kRho});
    EXPECT_EQ(r.atfs_total, 2u);
    EXPECT_EQ(IdsAndTexts(m), both);
    IngestNotes(m, {kSigma});
    EXPECT_EQ(IdsAndTexts(m), (Rows{both[1], both[0]}));
    EXPECT_TRUE(m.graph.find("F_notes_bef6fbc9_2").has_value());
    ExpectCurrent(m);
  }
  {
    SCOPED_TRACE("across the documents of one batch");
    Memory m;
    IngestNotes(m, {kSigma, kRho});
    EXPECT_EQ(IdsAndTexts(m), both);
    IngestNotes(m, {kSigma, kRho});
    EXPECT_EQ(IdsAndTexts(m), both);
  }
  {
    SCOPED_TRACE("in one document");
    Memory m;
    IngestNotes(m, {std::string(kSigma) + "\n\n" + kRho});
    EXPECT_EQ(IdsAndTexts(m), both);
  }
  {
    SCOPED_TRACE("a document that reads both after the second alone");
    Memory m;
    IngestNotes(m, {kRho});
    IngestNotes(m, {std::string(kSigma) + "\n\n" + kRho});
    EXPECT_EQ(IdsAndTexts(m), (Rows{{"notes_bef6fbc9_2", kSigma}, {"notes_bef6fbc9", kRho}}));
  }
  {
    SCOPED_TRACE("a record of another reader at the id keeps it");
    Memory m;
    Ingest(m, {Section("notes_bef6fbc9", "act")});
    IngestNotes(m, {kRho});
    EXPECT_EQ(IdsAndTexts(m), (Rows{{"notes_bef6fbc9", "act"}, {"notes_bef6fbc9_2", kRho}}));
  }
}

TEST(IngestMany, APassageStaysUnderTheNumberedIdItIsStoredUnder) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  {
    SCOPED_TRACE("a memory that holds only the second passage");
    Memory m;
    IngestNotes(m, {kSigma, kRho});
    std::erase_if(m.atfs, [](const Atf& a) { return a.id == "notes_bef6fbc9"; });
    m.texts.erase("notes_bef6fbc9");
    m.rebuild();
    IngestNotes(m, {kRho});
    EXPECT_EQ(IdsAndTexts(m), (Rows{{"notes_bef6fbc9_2", kRho}}));
    EXPECT_EQ(m.texts.size(), 1u);
  }
  {
    SCOPED_TRACE("after a record of another reader replaced the first passage");
    Memory m;
    IngestNotes(m, {kSigma, kRho});
    Ingest(m, {Section("notes_bef6fbc9", "Mine")});
    IngestNotes(m, {kRho});
    EXPECT_EQ(IdsAndTexts(m), (Rows{{"notes_bef6fbc9", "Mine"}, {"notes_bef6fbc9_2", kRho}}));
    IngestNotes(m, {kSigma});
    EXPECT_EQ(IdsAndTexts(m), (Rows{{"notes_bef6fbc9", "Mine"},
                                    {"notes_bef6fbc9_2", kRho},
                                    {"notes_bef6fbc9_3", kSigma}}));
    ExpectCurrent(m);
  }
}

TEST(IngestMany, ABatchGivesPassagesTheIdsOfItsDocumentsOneAfterAnother) {
  const std::string x = "notes_bef6fbc9";
  const std::string both = std::string(kSigma) + "\n\n" + kRho;
  // (format, text) of each kind of document, all from the source "notes".
  const std::vector<std::pair<Format, std::string>> texts = {
      {Format::Text, kSigma},
      {Format::Text, kRho},
      {Format::Text, both},
      {Format::Auto, std::string(kRho) + "\n\n" + kSigma},
      {Format::Atf, "# [ID: " + x + "]\n**Action:** Mine"},
      {Format::Atf, "# [ID: " + x + "_2]\n**Action:** Mine"},
      {Format::Auto, both + "\n\n# [ID: " + x + "]\n**Action:** Mine"},
      {Format::EntityTags, "(Function " + x + "_2) reads (Data y)."},
      // An ATF record under the natural id of its own text, with the action
      // "Passage", and that text as a passage.
      {Format::Atf, "# [ID: " + ingest::passage_id("notes", "Passage") + "]\n**Action:** Passage"},
      {Format::Text, "Passage"},
  };
  std::vector<IngestDocument> kinds;
  for (const auto& [format, text] : texts) kinds.push_back({text, format, "notes"});

  // Whether each passage text is stored once, and no passage holds an id that
  // a record of another reader has held (such a record may be replaced only
  // by another reader's record). Every passage here has data connections;
  // the ATF record with the action "Passage" has none.
  auto is_passage = [](const Atf& a) {
    return a.action == "Passage" && !a.data_connections.empty();
  };
  auto check = [&](const Memory& m, const std::set<std::string>& taken) {
    std::set<std::string> passage_texts;
    for (const Atf& a : m.atfs) {
      if (is_passage(a)) {
        EXPECT_TRUE(passage_texts.insert(m.texts.at(a.id)).second) << a.id;
        EXPECT_FALSE(taken.contains(a.id)) << a.id;
      }
    }
  };
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&](std::size_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((state >> 33) % n);
  };
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<IngestDocument> stored;
    std::vector<IngestDocument> batch;
    for (std::size_t i = next(4); i > 0; --i) stored.push_back(kinds[next(kinds.size())]);
    for (std::size_t i = next(4) + 1; i > 0; --i) batch.push_back(kinds[next(kinds.size())]);
    Memory one_by_one;
    Memory batched;
    std::set<std::string> taken;
    auto ingest_one = [&](const IngestDocument& doc) {
      one_by_one.ingest_many(std::span(&doc, 1));
      for (const Atf& a : one_by_one.atfs) {
        if (!is_passage(a)) taken.insert(a.id);
      }
      check(one_by_one, taken);
    };
    for (const IngestDocument& doc : stored) {
      ingest_one(doc);
      batched.ingest_many(std::span(&doc, 1));
    }
    for (const IngestDocument& doc : batch) ingest_one(doc);
    batched.ingest_many(batch);
    SCOPED_TRACE(trial);
    ExpectSameMemory(batched, one_by_one);
  }
}

TEST(IngestMany, NonAsciiAndCjkIds) {
  Memory m;
  IngestReport r = Ingest(m, {Section("東京タワー", "見る", "データ; Ünïcode", "Ελληνικά"),
                              Section("Ελληνικά", "ΣΟΦΟΣ", "データ")});
  EXPECT_EQ(r.atfs_total, 2u);
  EXPECT_EQ(r.edges, 4u);
  EXPECT_TRUE(m.graph.find("F_東京タワー").has_value());
  EXPECT_TRUE(m.graph.find("D_データ").has_value());
  ExpectCurrent(m);
}

TEST(IngestMany, SameMemoryOnOneThreadAndOnAll) {
  std::vector<std::string> texts;
  for (int d = 0; d < 40; ++d) {
    std::string doc;
    for (int s = 0; s < 5; ++s) {
      const int id = (d * 7 + s * 13) % 60;  // ids repeat across documents
      doc += Section("f" + std::to_string(id), "act " + std::to_string(d),
                     "d" + std::to_string(id % 9) + "; d" + std::to_string(s),
                     "f" + std::to_string((id + 1) % 60));
    }
    texts.push_back(doc);
  }
  Memory all;
  IngestReport r_all = Ingest(all, texts);
  Memory one;
  IngestReport r_one;
  {
    par::ScopedThreadsForTesting threads(1);
    r_one = Ingest(one, texts);
  }
  EXPECT_EQ(r_all, r_one);
  ExpectSameMemory(all, one);
  ExpectCurrent(all);
}

TEST(RefreshDense, EmbedsOnlyWhatChanged) {
  Memory m;
  auto fake = std::make_shared<FakeEmbedder>();
  Ingest(m, {Section("a", "alpha", "d") + Section("b", "beta", "d")});
  EXPECT_TRUE(m.dense.empty());  // no embedder yet

  m.set_embedder(fake);
  ASSERT_EQ(fake->calls.size(), 1u);
  const std::string a_text = embedding_text(m.graph.nodes[0]);
  EXPECT_EQ(a_text, "a alpha\nalpha d");
  EXPECT_EQ(fake->calls[0], (std::vector<std::string>{a_text, embedding_text(m.graph.nodes[1])}));
  EXPECT_EQ(DenseNodes(m), (std::vector<NodeIndex>{0, 1}));
  EXPECT_EQ(m.dense[0].vector, FakeEmbedder::VectorOf(a_text));
  EXPECT_EQ(m.embed_cache.at("F_a").hash, text::fnv1a64(a_text));

  // Nothing changed: no call, same vectors.
  const std::vector<DenseVector> before = m.dense;
  m.rebuild();
  EXPECT_EQ(fake->calls.size(), 1u);
  EXPECT_EQ(m.dense, before);

  // Only the redefined b and the new c are embedded, in node order.
  Ingest(m, {Section("b", "beta two", "d") + Section("c", "gamma")});
  ASSERT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(fake->calls[1].size(), 2u);
  EXPECT_EQ(fake->calls[1][0].rfind("b beta two\n", 0), 0u);
  EXPECT_EQ(fake->calls[1][1].rfind("c gamma\n", 0), 0u);
  EXPECT_EQ(DenseNodes(m), (std::vector<NodeIndex>{0, 1, 2}));
  ExpectCurrent(m);
}

TEST(RefreshDense, FailingEmbedderKeepsEarlierVectors) {
  Memory m;
  auto fake = std::make_shared<FakeEmbedder>();
  m.set_embedder(fake);
  Ingest(m, {Section("a", "alpha") + Section("b", "beta")});
  const auto cache_before = m.embed_cache;
  const std::vector<float> a_vector = m.dense[0].vector;

  fake->fail = true;
  Ingest(m, {Section("a", "alpha changed") + Section("n", "new")});
  // The call was made and failed: a keeps its old vector although its text
  // changed, n has none, the cache is unchanged.
  EXPECT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(m.embed_cache, cache_before);
  EXPECT_EQ(AtfIds(m), (std::vector<std::string>{"b", "a", "n"}));
  EXPECT_EQ(DenseNodes(m), (std::vector<NodeIndex>{0, 1}));
  EXPECT_EQ(m.dense[1].vector, a_vector);

  // The next refresh tries the stale nodes again.
  fake->fail = false;
  m.rebuild();
  ASSERT_EQ(fake->calls.size(), 3u);
  EXPECT_EQ(fake->calls[2].size(), 2u);
  EXPECT_EQ(DenseNodes(m), (std::vector<NodeIndex>{0, 1, 2}));
  ExpectCurrent(m);
}

TEST(RefreshDense, FewerVectorsThanTextsFillTheFirstCandidates) {
  struct Row {
    std::size_t returned;
    std::vector<NodeIndex> dense;
  };
  const Row rows[] = {{0, {}}, {1, {0}}, {2, {0, 1}}, {3, {0, 1, 2}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.returned);
    Memory m;
    Ingest(m, {Section("a", "alpha") + Section("b", "beta") + Section("c", "gamma")});
    auto fake = std::make_shared<FakeEmbedder>();
    fake->return_at_most = row.returned;
    m.set_embedder(fake);
    EXPECT_EQ(DenseNodes(m), row.dense);
    EXPECT_EQ(m.embed_cache.size(), row.dense.size());
    ExpectCurrent(m);
  }
}

TEST(RefreshDense, WithoutEmbedderDenseIsEmptyAndCacheKept) {
  Memory m;
  auto fake = std::make_shared<FakeEmbedder>();
  Ingest(m, {Section("a", "alpha")});
  m.set_embedder(fake);
  ASSERT_EQ(m.dense.size(), 1u);
  m.embedder = nullptr;
  m.rebuild();
  EXPECT_TRUE(m.dense.empty());
  EXPECT_EQ(m.embed_cache.size(), 1u);
  // set_embedder(none) drops the cache too.
  m.set_embedder(nullptr);
  EXPECT_TRUE(m.embed_cache.empty());
  EXPECT_TRUE(m.dense.empty());
}

TEST(MemoryChange, CommittedDraftEqualsTheChangeMadeInPlace) {
  const std::string first = Section("a", "alpha", "d") + Section("b", "beta", "d", "a");
  const std::string second = Section("b", "beta two", "d") + Section("c", "gamma", "e", "a");
  auto in_place_embedder = std::make_shared<FakeEmbedder>();
  auto staged_embedder = std::make_shared<FakeEmbedder>();
  Memory in_place;
  Memory staged;
  in_place.set_embedder(in_place_embedder);
  staged.set_embedder(staged_embedder);
  Ingest(in_place, {first});
  Ingest(staged, {first});
  in_place.concepts.push_back({"a", "alpha"});
  staged.concepts.push_back({"a", "alpha"});

  Ingest(in_place, {second});
  MemoryChange change(staged);
  EXPECT_EQ(&change.current(), &staged);
  Ingest(change.draft(), {second});
  EXPECT_EQ(&change.current(), &change.draft());
  // The draft finds the vectors of unchanged nodes in the memory's cache.
  EXPECT_EQ(staged_embedder->calls, in_place_embedder->calls);
  EXPECT_EQ(staged.atfs.size(), 2u);  // untouched until the commit
  // The draft keeps its community edges for a further rebuild; the memory
  // never does.
  EXPECT_NE(change.draft().graph.community_edges, nullptr);
  EXPECT_EQ(in_place.graph.community_edges, nullptr);
  change.commit();
  EXPECT_EQ(staged.graph.community_edges, nullptr);
  EXPECT_EQ(&change.current(), &staged);  // the draft now holds what the memory held
  ExpectSameMemory(staged, in_place);
  ExpectCurrent(staged);
  ExpectCurrent(in_place);
}

TEST(MemoryChange, DroppedDraftLeavesTheMemoryAsItWas) {
  auto fake = std::make_shared<FakeEmbedder>();
  Memory m;
  m.set_embedder(fake);
  Ingest(m, {Section("a", "alpha", "d") + Section("b", "beta", "d", "a")});
  m.concepts.push_back({"b", "beta"});
  IngestNotes(m, {"a first note"});
  const Memory before = m;
  // Each fails half-way: records merged and the graph rebuilt, then
  // embedding runs out of memory (or, where nothing is embedded, the step
  // after). A change that only adds records, pairs and texts of new ids
  // works on the memory's own lists, lent to the draft; the others on copies.
  const std::vector<std::function<void(MemoryChange&)>> changes = {
      [](MemoryChange& change) {  // redefines b
        Ingest(change.draft(), {Section("b", "beta two", "f") + Section("c", "gamma")});
      },
      [](MemoryChange& change) {  // new ids only: c with a link, and a note
        Ingest(change.draft(), {Section("c", "gamma", "g", "a")});
      },
      [](MemoryChange& change) {
        IngestNotes(change.draft(), {"another note", "and one more"});
      },
      [](MemoryChange& change) {  // the stored note again: its text is replaced
        IngestNotes(change.draft(), {"a first note"});
      },
      [](MemoryChange& change) {  // concept pairs appended to a draft
        Memory& d = change.draft();
        d.concepts.push_back({"a", "extra"});
        d.rebuild();
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    {
      MemoryChange change(m);
      fake->out_of_memory = true;
      EXPECT_THROW(
          {
            changes[i](change);
            throw std::bad_alloc();
          },
          std::bad_alloc);
      fake->out_of_memory = false;
    }
    ExpectSameMemory(m, before);
    ExpectCurrent(m);
  }
  // Attaching an embedder that runs out of memory keeps the earlier one.
  auto failing = std::make_shared<FakeEmbedder>();
  failing->out_of_memory = true;
  EXPECT_THROW(m.set_embedder(failing), std::bad_alloc);
  EXPECT_EQ(m.embedder, fake);
  ExpectSameMemory(m, before);
  {
    // A change that made no draft commits nothing.
    MemoryChange change(m);
    change.commit();
  }
  ExpectSameMemory(m, before);
}

// The keys of the texts in the order the map lists them, as a snapshot's
// "texts" does.
std::vector<std::string> TextKeys(const Memory& m) {
  std::vector<std::string> out;
  for (const auto& [id, text] : m.texts) out.push_back(id);
  return out;
}

std::vector<std::string> Notes(std::size_t from, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < from + count; ++i) {
    out.push_back("Passage number " + std::to_string(i) + " here.");
  }
  return out;
}

// A dropped change gives the texts back listing their keys in the order they
// had, whether or not the new texts would have made the map grow, and also
// when the map has far more room than it needs (a reserve would shrink it).
TEST(MemoryChange, ADroppedDraftGivesTheTextsBackInTheirOrder) {
  for (std::size_t stored : {1, 2, 5, 12, 13, 29, 30, 97, 250}) {
    for (std::size_t added : {1, 2, 3, 8, 40}) {
      for (bool roomy : {false, true}) {
        SCOPED_TRACE(std::to_string(stored) + " stored, " + std::to_string(added) + " added" +
                     (roomy ? ", roomy" : ""));
        Memory m;
        IngestNotes(m, Notes(0, stored));
        if (roomy) m.texts.reserve(8 * stored + 64);
        const std::vector<std::string> keys = TextKeys(m);
        const std::size_t buckets = m.texts.bucket_count();
        {
          MemoryChange change(m);
          IngestNotes(change.draft(), Notes(stored, added));
          ASSERT_EQ(change.current().texts.size(), stored + added);
        }
        EXPECT_EQ(TextKeys(m), keys);
        EXPECT_EQ(m.texts.bucket_count(), buckets);
      }
    }
  }
}

TEST(SetEmbedder, ReembedsEverythingEvenForTheSameEmbedder) {
  Memory m;
  auto fake = std::make_shared<FakeEmbedder>();
  Ingest(m, {Section("a", "alpha") + Section("b", "beta")});
  m.set_embedder(fake);
  m.set_embedder(fake);
  ASSERT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(fake->calls[1].size(), 2u);
}

TEST(Clear, KeepsEmbedderAndClusterEngine) {
  Memory m;
  m.cluster_engine = ClusterEngine::LumenWeave;
  auto fake = std::make_shared<FakeEmbedder>();
  m.set_embedder(fake);
  Ingest(m, {Section("a", "alpha", "d", "b") + Section("b", "beta")});
  m.concepts = {{"a", "t"}};
  m.clear();
  EXPECT_TRUE(m.atfs.empty());
  EXPECT_TRUE(m.links.empty());
  EXPECT_TRUE(m.concepts.empty());
  EXPECT_TRUE(m.texts.empty());
  EXPECT_TRUE(m.graph.nodes.empty());
  EXPECT_EQ(m.graph.edge_count, 0u);
  EXPECT_TRUE(m.graph.blocks.empty());
  EXPECT_TRUE(m.index.vocabulary.empty());
  EXPECT_TRUE(m.dense.empty());
  EXPECT_TRUE(m.embed_cache.empty());
  EXPECT_EQ(m.embedder, fake);
  EXPECT_EQ(m.cluster_engine, ClusterEngine::LumenWeave);
  const std::size_t calls = fake->calls.size();
  // No embedding call on clear; the next ingest uses the embedder again.
  Ingest(m, {Section("c", "gamma")});
  EXPECT_EQ(fake->calls.size(), calls + 1);
  EXPECT_EQ(m.dense.size(), 1u);
}

TEST(LumenweaveJson, AlwaysTheLumenweaveView) {
  for (ClusterEngine engine : {ClusterEngine::Deterministic, ClusterEngine::LumenWeave}) {
    Memory m;
    m.cluster_engine = engine;
    EXPECT_EQ(m.lumenweave_json(), "[]");
    m.atfs = {MakeAtf("x", "do it", {"d"})};
    m.rebuild();
    EXPECT_EQ(m.lumenweave_json(),
              R"([{"name":"C - x","depth":0,"topology_level":"Component",)"
              R"("block_type":"topology_memory","nodes":[{"id":"F_x","topology_level":"Function",)"
              R"("action":"do it","data_connections":["D_d"],"access":[],"events":[]},)"
              R"({"id":"D_d","action":"d","topology_level":"Data"}],"sub_blocks":[]}])");
  }
}

TEST(Memory, StarOfOneHundredThousandEdges) {
  Memory m;
  m.atfs.reserve(100'000);
  for (int i = 0; i < 100'000; ++i)
    m.atfs.push_back(MakeAtf("f" + std::to_string(i), "", {"shared"}));
  m.rebuild();
  EXPECT_EQ(m.graph.nodes.size(), 100'001u);
  EXPECT_EQ(m.graph.edge_count, 100'000u);
  ASSERT_EQ(m.graph.blocks.size(), 1u);
  EXPECT_EQ(m.graph.blocks[0].name, "C - Community_0");
  EXPECT_EQ(m.graph.degree(*m.graph.find("D_shared")), 100'000u);
  // Only the data node holds the word: function texts are empty.
  EXPECT_EQ(m.index.words.at("shared").size(), 1u);
  EXPECT_EQ(m.index.n_docs, 100'001u);
  ExpectCurrent(m);
}

TEST(Memory, TwoHundredThousandIsolatedRecords) {
  Memory m;
  m.atfs.reserve(200'000);
  for (int i = 0; i < 200'000; ++i) m.atfs.push_back(MakeAtf("n" + std::to_string(i), "passage"));
  auto fake = std::make_shared<FakeEmbedder>();
  m.embedder = fake;
  m.rebuild();
  EXPECT_EQ(m.graph.nodes.size(), 200'000u);
  EXPECT_EQ(m.graph.edge_count, 0u);
  ASSERT_EQ(m.graph.blocks.size(), 200'000u);
  // Byte order of the ids: n0, n1, n10, n100, ...
  EXPECT_EQ(m.graph.blocks[0].name, "C - n0");
  EXPECT_EQ(m.graph.blocks[1].name, "C - n1");
  EXPECT_EQ(m.graph.blocks[2].name, "C - n10");
  EXPECT_EQ(m.index.words.at("passage").size(), 200'000u);
  ASSERT_EQ(fake->calls.size(), 1u);
  EXPECT_EQ(fake->calls[0].size(), 200'000u);
  EXPECT_EQ(m.dense.size(), 200'000u);
  ExpectCurrent(m);
}

class TimingLines : public testing::Test {
 protected:
  void TearDown() override { unsetenv("KELAVANT_TIMING"); }
};

TEST_F(TimingLines, WrittenOnlyWhileTheVariableIsSet) {
  const std::string d = R"([0-9]+(\.[0-9]+)?(s|ms|\xC2\xB5s|ns))";
  const std::regex want("\\[kelavant\\] ingest_many parse\\+merge " + d +
                        " \\(2 docs\\)\n\\[kelavant\\] rebuild graph " + d + " index " + d +
                        " dense " + d + " \\(3 atfs\\)\n");
  Memory m;
  setenv("KELAVANT_TIMING", "", 1);
  testing::internal::CaptureStderr();
  Ingest(m, {Section("a", "alpha") + Section("b", "beta"), Section("c", "gamma")});
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(lines, want)) << lines;

  testing::internal::CaptureStderr();
  m.ingest_many({});
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("(0 docs)\n") != std::string::npos, true);

  unsetenv("KELAVANT_TIMING");
  testing::internal::CaptureStderr();
  Ingest(m, {Section("d", "delta")});
  m.rebuild();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kelavant
