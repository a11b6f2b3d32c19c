/*
 * Tests the graph module from the outside: how ids map to levels, how the cluster engine setting
 * is read, the edge lists, and what Graph::build gives for node order, labels, texts, block names
 * and order, and lower-cased keys. Random memories from RandomFixture are checked against the
 * invariant checker, against a plain build for the beside callback, and against a build from
 * scratch for build_with_concepts. The last tests cover the storage types: NodeIdTable, Adjacency
 * and StringArena. A Fixture holds records, links, concepts, texts and an engine, and turns them
 * into a GraphInput or a graph.
 */
#include "core/graph.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph_testing.h"
#include "core/json/json.h"
#include "core/louvain.h"
#include "core/par.h"

namespace kelavant {
namespace {

using testing_support::ExpectGraphInvariants;
using testing_support::ExpectGraphOf;
using testing_support::ExpectSameGraph;
using Fixture = testing_support::GraphFixture;

// Copies each id into a std::string, in node order, so whole node orders can be compared with
// string vectors.
std::vector<std::string> Ids(const Graph& g) {
  std::vector<std::string> ids;
  for (const Node& n : g.nodes) ids.emplace_back(n.id);
  return ids;
}

// Block names in block order, which is sorted by smallest member id, so one comparison checks both
// the names and their order.
std::vector<std::string> BlockNames(const Graph& g) {
  std::vector<std::string> names;
  for (const Block& b : g.blocks) names.push_back(b.name);
  return names;
}

// Looks the node up through the id table; an id with no node stops at KV_CHECK before the empty
// optional is dereferenced.
const Node& NodeOf(const Graph& g, std::string_view id) {
  auto i = g.find(id);
  KV_CHECK(i.has_value());
  return g.nodes[*i];
}

// Only the exact upper-case prefixes "F_", "D_", "A_" and "E_" give their levels; "K_", "Q_", a
// bare "F", the empty id and lower-case "f_x" all fall to Concept. The priorities (access 4, event
// 3) do not follow the enum order (Access 2, Event 3).
TEST(Level, NamesPrefixesAndPriorities) {
  struct Row {
    const char* id;
    Level level;
    const char* name;
    int priority;
  };
  const Row rows[] = {
      {"F_x", Level::Function, "function", 0}, {"D_x", Level::Data, "data", 1},
      {"A_x", Level::Access, "access", 4},     {"E_x", Level::Event, "event", 3},
      {"K_x", Level::Concept, "concept", 2},   {"Q_x", Level::Concept, "concept", 2},
      {"F", Level::Concept, "concept", 2},     {"", Level::Concept, "concept", 2},
      {"f_x", Level::Concept, "concept", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(level_of_id(row.id), row.level);
    EXPECT_EQ(level_name(row.level), row.name);
    // serialize gives a JSON string, so the written form is the level name in quotes.
    EXPECT_EQ(json::write(serialize(row.level)), "\"" + std::string(row.name) + "\"");
    EXPECT_EQ(level_priority(row.level), row.priority);
  }
}

// Accepts the exact spellings, and the map form whose single key is a spelling. A capitalised
// spelling and a number are rejected.
TEST(ClusterEngine, ReadsBothSpellings) {
  struct Row {
    const char* json;
    bool ok;
    ClusterEngine want;
  };
  const Row rows[] = {
      {"\"deterministic\"", true, ClusterEngine::Deterministic},
      {"\"lumen_weave\"", true, ClusterEngine::LumenWeave},
      {"{\"lumen_weave\":null}", true, ClusterEngine::LumenWeave},
      {"\"Deterministic\"", false, {}},
      {"1", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    Result<ClusterEngine> r = json::read_text<ClusterEngine>(row.json);
    // ASSERT_EQ leaves the whole test on a mismatch, so *r is only read when the row expects
    // success and the read succeeded.
    ASSERT_EQ(r.ok(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*r, row.want);
    }
  }
}

// Data connections are kept as given: " d" stays padded and "" gives "D_". Access " a, ,b," splits
// into " a", " ", "b" and "", which leaves A_a and A_b once trimmed and emptied. The ideographic
// space U+3000 before e2 is also trimmed. Record y adds no edges.
TEST(LumenweaveEdges, DataUntrimmedPiecesTrimmed) {
  const std::vector<Atf> atfs = {
      MakeAtf("x", "", {" d", "", "d"}, " a, ,b,", "e1 ,\u3000e2"),
      MakeAtf("y", "", {}, "", ""),
  };
  const std::vector<Edge> want = {
      {"F_x", "D_ d"}, {"F_x", "D_"},   {"F_x", "D_d"},  {"F_x", "A_a"},
      {"F_x", "A_b"},  {"F_x", "E_e1"}, {"F_x", "E_e2"},
  };
  EXPECT_EQ(lumenweave_edges(atfs), want);
}

// A link is kept only when its second id is a record and differs from the first: "nowhere" and the
// self link x→x drop out. A first id without a record ("ghost") still gives F_ghost, and the
// repeated x→y pair is kept twice. Concept pairs are never checked against the records.
TEST(AllEdges, LinksOnlyToRecordsAndConceptsUnchecked) {
  Fixture f;
  f.atfs = {MakeAtf("x", "", {"d"}), MakeAtf("y")};
  f.links = {{"x", "y"}, {"x", "x"}, {"x", "nowhere"}, {"ghost", "y"}, {"y", "x"}, {"x", "y"}};
  f.concepts = {{"x", "term"}, {"ghost", "t2"}};
  const std::vector<Edge> want = {
      {"F_x", "D_d"}, {"F_x", "F_y"},    {"F_ghost", "F_y"},  {"F_y", "F_x"},
      {"F_x", "F_y"}, {"F_x", "K_term"}, {"F_ghost", "K_t2"},
  };
  EXPECT_EQ(all_edges(f.input()), want);

  Fixture none;
  none.links = {{"x", "y"}};
  none.concepts = {{"x", "t"}};
  // With no records, every link is dropped while the concept pair still gives an edge.
  EXPECT_EQ(all_edges(none.input()), (std::vector<Edge>{{"F_x", "K_t"}}));
}

// Both engines must give an empty graph and no blocks for an empty memory.
TEST(GraphBuild, EmptyInput) {
  for (ClusterEngine engine : {ClusterEngine::Deterministic, ClusterEngine::LumenWeave}) {
    Fixture f;
    f.engine = engine;
    Graph g = f.build();
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_TRUE(g.blocks.empty());
    EXPECT_TRUE(g.node_index.empty());
    EXPECT_EQ(g.edge_count, 0u);
    EXPECT_TRUE(g.function_nodes().empty());
  }
}

// A record with no edges still becomes a node, alone in a block named "C - " plus the record id.
TEST(GraphBuild, OneRecordWithoutEdges) {
  for (ClusterEngine engine : {ClusterEngine::Deterministic, ClusterEngine::LumenWeave}) {
    Fixture f;
    f.engine = engine;
    f.atfs = {MakeAtf("x")};
    Graph g = f.build();
    EXPECT_EQ(Ids(g), std::vector<std::string>{"F_x"});
    EXPECT_EQ(g.edge_count, 0u);
    ASSERT_EQ(g.blocks.size(), 1u);
    EXPECT_EQ(g.blocks[0].name, "C - x");
    EXPECT_EQ(g.blocks[0].members, std::vector<NodeIndex>{0});
  }
}

// The label is the id alone when the action is empty or equal to the id, else id, space, action.
// The text joins the sixth and seventh MakeAtf fields with a space and trims white space,
// including the no-break space U+00A0. A texts entry replaces that text even when the entry is
// empty.
TEST(GraphBuild, FunctionLabelsAndTexts) {
  struct Row {
    const char* name;
    Atf atf;
    std::optional<std::string> text_entry;
    const char* label;
    const char* text;
  };
  const Row rows[] = {
      {"action equals id", MakeAtf("x", "x", {}, "", "", "a", "b"), {}, "x", "a b"},
      {"empty action", MakeAtf("x", "", {}, "", "", "a", "b"), {}, "x", "a b"},
      {"own action", MakeAtf("x", "run job", {}, "", "", "", "b"), {}, "x run job", "b"},
      {"empty input", MakeAtf("x", "", {}, "", "", "", "b"), {}, "x", "b"},
      {"empty input and logic", MakeAtf("x"), {}, "x", ""},
      {"white space trimmed", MakeAtf("x", "", {}, "", "", " a\t", "\u00a0"), {}, "x", "a"},
      {"texts entry wins", MakeAtf("x", "", {}, "", "", "a", "b"), "stored", "x", "stored"},
      {"empty texts entry", MakeAtf("x", "", {}, "", "", "a", "b"), "", "x", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.atfs = {row.atf};
    if (row.text_entry) f.texts["x"] = *row.text_entry;
    Graph g = f.build();
    EXPECT_EQ(g.nodes[0].label, row.label);
    EXPECT_EQ(g.nodes[0].text, row.text);
    EXPECT_EQ(g.nodes[0].level, Level::Function);
  }
}

TEST(GraphBuild, NodesOfPairsAndFields) {
  Fixture f;
  f.atfs = {MakeAtf("x", "", {"", "d", "d"}, "a, ,b"), MakeAtf("y")};
  f.links = {{"x", "nowhere"}, {"x", "x"}, {"ghost", "y"}};
  f.concepts = {{"x", "term"}};
  f.texts["ghost"] = "ghost text";
  Graph g = f.build();
  // Records come first (F_x, F_y). The other nodes follow in the order their edges are met: x's
  // data and access pieces, then F_ghost from the link, then K_term from the concept.
  EXPECT_EQ(Ids(g), (std::vector<std::string>{"F_x", "F_y", "D_", "D_d", "A_a", "A_b", "F_ghost",
                                              "K_term"}));
  EXPECT_EQ(NodeOf(g, "D_").label, "");
  EXPECT_EQ(NodeOf(g, "D_d").level, Level::Data);
  EXPECT_EQ(NodeOf(g, "A_a").level, Level::Access);
  // A node for an id without a record still takes its text from the texts.
  EXPECT_EQ(NodeOf(g, "F_ghost").label, "ghost");
  EXPECT_EQ(NodeOf(g, "F_ghost").text, "ghost text");
  const Node& concept_node = NodeOf(g, "K_term");
  EXPECT_EQ(concept_node.label, "term");
  EXPECT_EQ(concept_node.level, Level::Concept);
  EXPECT_EQ(concept_node.text, "");
  // Data "d" twice gives one edge; the link to a non-record and the self
  // link give none.
  EXPECT_EQ(g.edge_count, 6u);
  // F_ghost at index 6 counts as a function node by its prefix alone, though it has no record.
  EXPECT_EQ(g.function_nodes(), (std::vector<NodeIndex>{0, 1, 6}));
}

// x→y and y→x collapse into one undirected edge. A block holding two function nodes is named "C -
// Community_" plus a number, here 0.
TEST(GraphBuild, LinksBothWaysGiveOneEdge) {
  Fixture f;
  f.atfs = {MakeAtf("x"), MakeAtf("y")};
  f.links = {{"x", "y"}, {"y", "x"}};
  Graph g = f.build();
  EXPECT_EQ(g.edge_count, 1u);
  EXPECT_EQ(g.degree(0), 1u);
  EXPECT_EQ(g.degree(1), 1u);
  ASSERT_EQ(g.blocks.size(), 1u);
  EXPECT_EQ(g.blocks[0].name, "C - Community_0");
}

// The first row puts a function with its data, access and event nodes in one block named after the
// function.
TEST(GraphBuild, BlockNames) {
  struct Row {
    const char* name;
    Fixture f;
    std::vector<std::string> blocks;
  };
  Row rows[] = {
      {"one function with its data", {}, {"C - x"}},
      {"three functions, one leading each block", {}, {"C - b", "C - c", "C - a"}},
  };
  rows[0].f.atfs = {MakeAtf("x", "", {"d1", "d2"}, "a", "e")};
  // Louvain groups F_a with D_s, F_b with D_p, F_c with D_q and D_r (moves
  // whose exact gain is 0 are none).
  rows[1].f.atfs = {MakeAtf("a", "", {"q", "s", "p"}), MakeAtf("b", "", {"p", "r", "s"}),
                    MakeAtf("c", "", {"q", "r"})};
  // The smallest member ids are D_s for a's block, D_p for b's and D_q for c's. Byte order D_p <
  // D_q < D_s gives the expected order b, c, a.
  rows[1].f.links = {{"b", "c"}, {"a", "b"}, {"c", "c"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Graph g = row.f.build();
    EXPECT_EQ(BlockNames(g), row.blocks);
  }
}

TEST(GraphBuild, DataOnlyAndManyFunctionBlockNames) {
  // A converged local moving leaves no community without a function (a data
  // node alone always gains by joining a neighbour), so a data-only block
  // takes a run that the pass cap ends: records f0 .. with one to three data
  // connections among d0 .. and some links, drawn from a fixed seed.
  std::mt19937_64 rng(64485);
  // Draws between 2 and 81 records and between 1 and 80 data names from the fixed seed.
  const std::uint64_t functions = 2 + rng() % 80;
  const std::uint64_t data = 1 + rng() % 80;
  Fixture f;
  for (std::uint64_t i = 0; i < functions; ++i) {
    std::vector<std::string> connections;
    for (std::uint64_t j = 0, n = 1 + rng() % 3; j < n; ++j) {
      connections.push_back("d" + std::to_string(rng() % data));
    }
    f.atfs.push_back(MakeAtf("f" + std::to_string(i), "", connections));
  }
  for (std::uint64_t l = 0, n = rng() % functions; l < n; ++l) {
    const std::uint64_t a = rng() % functions;
    const std::uint64_t b = rng() % functions;
    if (a != b) f.links.emplace_back("f" + std::to_string(a), "f" + std::to_string(b));
  }
  const std::vector<Edge> edges = all_edges(f.input());
  // Checks that local moving on these edges really stops at the pass cap, so a data-only block can
  // occur at all.
  EXPECT_EQ(louvain::local_moving(louvain::build_network(edges).network,
                                  louvain::CandidateOrder::kAscending)
                .passes,
            louvain::kMaxPasses);
  const Graph g = f.build();
  std::set<std::string> kinds;
  for (const Block& b : g.blocks) {
    std::size_t function_members = 0;
    for (NodeIndex i : b.members) function_members += g.nodes[i].level == Level::Function;
    // Blocks with no function member are expected to be "C - Data_" blocks, blocks with one member
    // named after the record (every record id starts with "f"), and blocks with several "C -
    // Community_" blocks.
    const std::string kind = function_members == 0   ? "C - Data_"
                             : function_members == 1 ? "C - f"
                                                     : "C - Community_";
    EXPECT_TRUE(b.name.starts_with(kind)) << b.name;
    kinds.insert(kind);
  }
  // All three kinds must appear in this one graph, so the seed covers every naming case.
  EXPECT_EQ(kinds, (std::set<std::string>{"C - Data_", "C - f", "C - Community_"}));
}

TEST(GraphBuild, BlocksOrderedBySmallestMemberId) {
  Fixture f;
  f.atfs = {MakeAtf("a"), MakeAtf("p", "", {"a"}), MakeAtf("q", "", {}, "z")};
  // Nodes are F_a 0, F_p 1, F_q 2, D_a 3 and A_z 4. The blocks {2, 4}, {1, 3} and {0} sort by A_z
  // < D_a < F_a, which is the reverse of record order.
  Graph g = f.build();
  // Smallest ids A_z, D_a and F_a; the names play no part.
  EXPECT_EQ(BlockNames(g), (std::vector<std::string>{"C - q", "C - p", "C - a"}));
  EXPECT_EQ(g.blocks[0].members, (std::vector<NodeIndex>{2, 4}));
  EXPECT_EQ(g.blocks[1].members, (std::vector<NodeIndex>{1, 3}));
  EXPECT_EQ(g.blocks[2].members, (std::vector<NodeIndex>{0}));
}

TEST(GraphBuild, BlockOrderIsByteOrderOfUtf8) {
  Fixture f;
  // "é" (0xC3 0xA9) sorts after every ASCII letter, "東" (0xE6 ...) after it.
  f.atfs = {MakeAtf("東"), MakeAtf("é"), MakeAtf("z"), MakeAtf("Z")};
  Graph g = f.build();
  // "Z" (0x5A) sorts before "z" (0x7A), so this is plain byte order, not a case-folded order.
  EXPECT_EQ(BlockNames(g), (std::vector<std::string>{"C - Z", "C - z", "C - é", "C - 東"}));
}

// The blocks must form the same partition as louvain::communities over all_edges: two named nodes
// share a block exactly when they share a community id. F_lonely has no edges and must sit alone.
TEST(GraphBuild, DeterministicBlocksAreTheLouvainCommunities) {
  Fixture f;
  f.atfs = {MakeAtf("a", "", {"q", "s", "p"}), MakeAtf("b", "", {"p", "r", "s"}),
            MakeAtf("c", "", {"q", "r"}), MakeAtf("lonely")};
  f.links = {{"b", "c"}, {"a", "b"}};
  f.concepts = {{"lonely2", "t"}};
  Graph g = f.build();
  const std::vector<Edge> edges = all_edges(f.input());
  const louvain::Communities found = louvain::communities(edges);
  for (std::size_t i = 0; i < found.names.size(); ++i) {
    for (std::size_t j = 0; j < found.names.size(); ++j) {
      EXPECT_EQ(found.ids[i] == found.ids[j],
                NodeOf(g, found.names[i]).block == NodeOf(g, found.names[j]).block)
          << found.names[i] << " " << found.names[j];
    }
  }
  EXPECT_EQ(g.blocks[NodeOf(g, "F_lonely").block].members.size(), 1u);
}

// Full mapping can lengthen a string: "İ" lowers to "i" followed by U+0307, two code points. The
// label key lowers "id action" as one string.
TEST(GraphBuild, LowercaseKeysUseFullUnicodeMapping) {
  Fixture f;
  f.atfs = {MakeAtf("ΟΔΟΣ", "ΣΟΦΟΣ Run"), MakeAtf("İx")};
  Graph g = f.build();
  EXPECT_EQ(g.lowercase_keys[0].first, "f_οδος");
  EXPECT_EQ(g.lowercase_keys[0].second, "οδος σοφος run");
  EXPECT_EQ(g.lowercase_keys[1].first, "f_i\u0307x");
}

// With no ties, LumenWeave pairs F_a (0) with D_x (3) and F_b (1) with D_y (4), and leaves F_c (2)
// alone.
TEST(GraphBuild, LumenWeaveGroupsWithoutTies) {
  Fixture f;
  f.engine = ClusterEngine::LumenWeave;
  f.atfs = {MakeAtf("a", "", {"x"}), MakeAtf("b", "", {"y"}), MakeAtf("c")};
  Graph g = f.build();
  EXPECT_EQ(BlockNames(g), (std::vector<std::string>{"C - a", "C - b", "C - c"}));
  EXPECT_EQ(g.blocks[0].members, (std::vector<NodeIndex>{0, 3}));
  EXPECT_EQ(g.blocks[1].members, (std::vector<NodeIndex>{1, 4}));
  EXPECT_EQ(g.blocks[2].members, (std::vector<NodeIndex>{2}));
}

TEST(GraphBuild, DuplicateRecordIdsShareOneNode) {
  // Only a restored snapshot can repeat an id; the later record describes it.
  Fixture f;
  f.atfs = {MakeAtf("x", "first", {"a"}), MakeAtf("x", "second", {"b"})};
  Graph g = f.build();
  // One F_x node at index 0 takes the data nodes of both records; its label comes from the later
  // action.
  EXPECT_EQ(Ids(g), (std::vector<std::string>{"F_x", "D_a", "D_b"}));
  EXPECT_EQ(g.nodes[0].label, "x second");
}

TEST(GraphBuild, RepeatedIdsRepeatEdgesAcrossOtherRecords) {
  // The second x repeats x's edges after y's: each distinct edge once, in
  // first-met order.
  Fixture f;
  f.atfs = {MakeAtf("x", "", {"a", "b"}), MakeAtf("y", "", {"a", "b"}),
            MakeAtf("x", "", {"b", "a", "c", "b"})};
  Graph g = f.build();
  EXPECT_EQ(Ids(g), (std::vector<std::string>{"F_x", "F_y", "D_a", "D_b", "D_c"}));
  // Distinct edges are x–a, x–b, y–a, y–b and x–c. The second x's b, a and repeated b add nothing
  // new.
  EXPECT_EQ(g.edge_count, 5u);
}

// A random memory over small pools of names, so that names repeat, links
// cross and fields need trimming.
Fixture RandomFixture(std::mt19937& rng, std::size_t records, ClusterEngine engine) {
  // pick(9) can return the empty name and is used only for data connections; pick(8) never returns
  // it.
  static const char* const kNames[] = {"a", "b", "c", "d", "É", "東京", "x_y", "Σ", ""};
  auto pick = [&](std::size_t pool) { return std::string(kNames[rng() % pool]); };
  Fixture f;
  f.engine = engine;
  for (std::size_t r = 0; r < records; ++r) {
    // Record ids come from records + 3 values, so ids repeat before the deduplication below, and
    // links and concepts can name ids that have no record.
    Atf a = MakeAtf("r" + std::to_string(rng() % (records + 3)), rng() % 2 ? "act" : "");
    for (std::size_t k = rng() % 4; k > 0; --k) a.data_connections.push_back(pick(9));
    // Separators with and without a following space, and a trailing comma, exercise the trimming
    // and the skipping of empty pieces.
    for (std::size_t k = rng() % 3; k > 0; --k) a.access += pick(8) + (rng() % 2 ? ", " : ",");
    for (std::size_t k = rng() % 3; k > 0; --k) a.events += " " + pick(8) + ",";
    a.input = rng() % 2 ? "in" : "";
    f.atfs.push_back(std::move(a));
  }
  // Record ids unique, as in the memory.
  std::set<std::string> seen;
  // Keeps the first record of each id and erases later ones.
  std::erase_if(f.atfs, [&](const Atf& a) { return !seen.insert(a.id).second; });
  for (std::size_t k = rng() % (records + 1); k > 0; --k) {
    f.links.push_back(
        {"r" + std::to_string(rng() % (records + 3)), "r" + std::to_string(rng() % (records + 3))});
  }
  for (std::size_t k = rng() % (records + 1); k > 0; --k) {
    f.concepts.push_back({"r" + std::to_string(rng() % (records + 3)), pick(8)});
  }
  for (const Atf& a : f.atfs) {
    if (rng() % 3 == 0) f.texts[a.id] = "text of " + a.id;
  }
  return f;
}

// Trials alternate engines over 1 to 17 records. A Deterministic build is repeated and must match;
// the first failing trial ends the loop so the output stays short.
TEST(GraphBuild, RandomInputsKeepEveryInvariant) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const ClusterEngine engine =
        trial % 2 ? ClusterEngine::LumenWeave : ClusterEngine::Deterministic;
    Fixture f = RandomFixture(rng, 1 + trial % 17, engine);
    Graph g = f.build();
    if (engine == ClusterEngine::Deterministic) ExpectSameGraph(g, Graph::build(f.input()));
    if (HasFailure()) break;
  }
}

// What runs beside the community finder sees the graph as built but for its
// blocks; the graph that comes out is the one the plain build gives.
TEST(GraphBuild, BesideTheCommunityFinderTheGraphLacksOnlyItsBlocks) {
  // beside must be called exactly once and see the plain build's nodes, keys, adjacency and edge
  // count, with no blocks and every block kUnassignedBlock.
  std::mt19937 rng(13);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const ClusterEngine engine =
        trial % 2 ? ClusterEngine::LumenWeave : ClusterEngine::Deterministic;
    Fixture f = RandomFixture(rng, 1 + trial % 17, engine);
    const Graph plain = Graph::build(f.input());
    int calls = 0;
    const Graph built = Graph::build(f.input(), [&](const Graph& g) {
      ++calls;
      EXPECT_TRUE(g.blocks.empty());
      ASSERT_EQ(g.nodes.size(), plain.nodes.size());
      for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        EXPECT_EQ(g.nodes[i].id, plain.nodes[i].id);
        EXPECT_EQ(g.nodes[i].block, kUnassignedBlock);
        EXPECT_EQ(g.lowercase_keys[i], plain.lowercase_keys[i]);
        EXPECT_TRUE(std::ranges::equal(g.adjacency[i], plain.adjacency[i]));
      }
      EXPECT_EQ(g.edge_count, plain.edge_count);
    });
    EXPECT_EQ(calls, 1);
    ExpectGraphInvariants(built);
    if (engine == ClusterEngine::Deterministic) ExpectSameGraph(built, plain);
    if (HasFailure()) break;
  }
}

// Concept pairs added to a graph built with its community edges (as each
// density round adds them), once or twice: the graph a build from scratch
// gives, community edges included.
TEST(GraphBuild, ConceptsAddedToAnEarlierGraphGiveTheGraphOfTheWhole) {
  // Picks cut1 ≤ cut2 ≤ n. For example, n = 5, cut1 = 2 and cut2 = 4 build with two concepts, then
  // add up to 4, then up to 5, passing the previous count as earlier_concepts.
  std::mt19937 rng(17);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const Fixture whole = RandomFixture(rng, 1 + trial % 19, ClusterEngine::Deterministic);
    const std::size_t n = whole.concepts.size();
    const std::size_t cut1 = rng() % (n + 1);
    const std::size_t cut2 = cut1 + rng() % (n - cut1 + 1);
    Fixture part = whole;
    part.concepts.resize(cut1);
    // Keeps the community edges, which build_with_concepts requires of its earlier graph.
    Graph g = Graph::build(part.input(), nullptr, true);
    for (const std::size_t cut : {cut2, n}) {
      const std::size_t before = part.concepts.size();
      part.concepts.assign(whole.concepts.begin(), whole.concepts.begin() + cut);
      g = Graph::build_with_concepts(g, part.input(), before, nullptr);
      const Graph want = Graph::build(part.input(), nullptr, true);
      ExpectGraphInvariants(g);
      ExpectSameGraph(g, want);
      ASSERT_NE(g.community_edges, nullptr);
      EXPECT_EQ(*g.community_edges, *want.community_edges);
    }
    if (HasFailure()) break;
  }
}

// 3000 records on the pool's default threads and again under one thread must give the same graph,
// so the result does not depend on how the work is split.
TEST(GraphBuild, SameGraphOnOneThreadAndOnAll) {
  std::mt19937 rng(11);
  Fixture f = RandomFixture(rng, 3000, ClusterEngine::Deterministic);
  Graph all = f.build();
  Graph one;
  {
    par::ScopedThreadsForTesting threads(1);
    one = Graph::build(f.input());
  }
  ExpectSameGraph(all, one);
}

// The invariant checker itself must notice each kind of damage.
int InvariantFailures(const Graph& g) {
  // Collects the failures ExpectGraphInvariants reports on this thread, so damaged graphs can be
  // counted without failing this test.
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    ExpectGraphInvariants(g);
  }
  return results.size();
}

// Appends `j` to node i's neighbour list, and nothing else.
void AddNeighbour(Graph& g, NodeIndex i, NodeIndex j) {
  // Adjacency has no mutator, so the lists are copied out, extended and rebuilt. Only i's list
  // grows, which breaks symmetry.
  std::vector<std::vector<NodeIndex>> lists = g.adjacency.lists();
  lists[i].push_back(j);
  g.adjacency = Adjacency(lists);
}

TEST(GraphInvariants, CheckerFlagsBrokenGraphs) {
  Fixture f;
  // The good graph has F_a 0, F_b 1, F_c 2, D_x 3 and D_y 4, with c alone in block 2.
  f.atfs = {MakeAtf("a", "", {"x"}), MakeAtf("b", "", {"y"}), MakeAtf("c")};
  const Graph good = f.build();
  EXPECT_EQ(InvariantFailures(good), 0);
  struct Row {
    const char* name;
    std::function<void(Graph&)> damage;
  };
  // Each row breaks one invariant. The upper-case "F_a" is not the lower-cased id, node 3 is D_x
  // so Event contradicts its prefix, and block 2 must be named "C - c".
  const Row rows[] = {
      {"asymmetric edge", [](Graph& g) { AddNeighbour(g, 0, 1); }},
      {"edge count", [](Graph& g) { g.edge_count = 7; }},
      {"self edge",
       [](Graph& g) {
         AddNeighbour(g, 2, 2);
         // Raises edge_count with the self entry so the row targets the self-entry rule.
         ++g.edge_count;
       }},
      {"wrong block", [](Graph& g) { g.nodes[0].block = 1; }},
      {"unsorted blocks", [](Graph& g) { std::swap(g.blocks[0], g.blocks[1]); }},
      {"stale lower-case key", [](Graph& g) { g.lowercase_keys[0].first = "F_a"; }},
      {"wrong level", [](Graph& g) { g.nodes[3].level = Level::Event; }},
      {"block name", [](Graph& g) { g.blocks[2].name = "C - d"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Graph g = good;
    row.damage(g);
    EXPECT_GT(InvariantFailures(g), 0);
  }
}

// The shared data name "データ" gives one node. The Greek and accented Latin ids lower-case with
// their accents kept.
TEST(GraphBuild, NonAsciiAndCjkIds) {
  Fixture f;
  f.atfs = {MakeAtf("東京タワー", "見る", {"データ", "Ünïcode"}, "アクセス, ü", "イベント"),
            MakeAtf("Ελληνικά", "", {"データ"})};
  f.links = {{"Ελληνικά", "東京タワー"}};
  f.concepts = {{"東京タワー", "概念"}};
  Graph g = f.build();
  EXPECT_EQ(Ids(g), (std::vector<std::string>{"F_東京タワー", "F_Ελληνικά", "D_データ", "D_Ünïcode",
                                              "A_アクセス", "A_ü", "E_イベント", "K_概念"}));
  EXPECT_EQ(g.nodes[0].label, "東京タワー 見る");
  EXPECT_EQ(g.lowercase_keys[1].first, "f_ελληνικά");
  EXPECT_EQ(g.lowercase_keys[3].first, "d_ünïcode");
}

// ---- storage ----------------------------------------------------------------

TEST(GraphStorage, IdTableFindsExactlyTheInsertedIds) {
  std::mt19937 rng(3);
  std::vector<std::string> ids;
  std::map<std::string, NodeIndex> want;
  NodeIdTable table;
  auto id_of = [&](NodeIndex i) { return std::string_view(ids[i]); };
  for (int step = 0; step < 5000; ++step) {
    // Short ids from a small alphabet, so that misses and near misses abound.
    std::string id = "F_";
    for (std::size_t k = rng() % 4; k > 0; --k) id += static_cast<char>('a' + rng() % 3);
    if (want.count(id) == 0) {
      const NodeIndex index = static_cast<NodeIndex>(ids.size());
      ids.push_back(id);
      want[id] = index;
      table.insert(ids.back(), index);
    }
    std::string probe = "F_";
    for (std::size_t k = rng() % 5; k > 0; --k) probe += static_cast<char>('a' + rng() % 3);
    auto it = want.find(probe);
    const std::optional<NodeIndex> expected =
        it == want.end() ? std::nullopt : std::optional<NodeIndex>(it->second);
    ASSERT_EQ(table.find(probe, id_of), expected) << probe;
  }
  EXPECT_EQ(table.size(), want.size());
  for (const auto& [id, index] : want) EXPECT_EQ(table.find(id, id_of), index) << id;
}

// Random edges include self loops, which add the node to its own list twice, and repeated pairs.
// The lists must match hand-built ones element for element, and the list constructor must produce
// an equal Adjacency.
TEST(GraphStorage, AdjacencyOfEdgesKeepsEdgeOrderPerNode) {
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    const std::size_t n = 1 + rng() % 30;
    std::vector<std::pair<NodeIndex, NodeIndex>> edges;
    std::vector<std::vector<NodeIndex>> lists(n);
    for (std::size_t e = rng() % 80; e > 0; --e) {
      const NodeIndex u = static_cast<NodeIndex>(rng() % n);
      const NodeIndex v = static_cast<NodeIndex>(rng() % n);
      edges.emplace_back(u, v);
      lists[u].push_back(v);
      lists[v].push_back(u);
    }
    const Adjacency a = Adjacency::of_edges(n, edges);
    ASSERT_EQ(a.size(), n);
    EXPECT_EQ(a.lists(), lists);
    EXPECT_EQ(Adjacency(lists), a);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(std::vector<NodeIndex>(a[i].begin(), a[i].end()), lists[i]);
    }
  }
}

// Every 500th string is 200 000 bytes, above a quarter of the 256 KiB block. Views taken earlier
// must still read their full contents after later adds, and adding an empty string gives an empty
// view.
TEST(GraphStorage, ArenaViewsStayIntactAsItGrows) {
  StringArena arena;
  std::vector<std::pair<std::string, std::string_view>> kept;
  std::mt19937 rng(9);
  for (int i = 0; i < 3000; ++i) {
    // Mostly small strings, now and then one larger than a block's quarter.
    const std::size_t len = i % 500 == 7 ? 200'000 : rng() % 300;
    std::string a(len / 2, static_cast<char>('a' + i % 26));
    std::string b(len - len / 2, static_cast<char>('A' + i % 26));
    kept.emplace_back(a + b, arena.add({a, b}));
  }
  EXPECT_EQ(arena.add("").size(), 0u);
  for (const auto& [want, view] : kept) ASSERT_EQ(view, want);
}

}  // namespace
}  // namespace kelavant
