// Retrieval over the memory: the staged query, context assembly, traversal
// and the search of the lumenweave view, with the JSON forms of their results.
//
// Everything here only reads the Graph and Index it is given (and the dense
// vectors a DenseQuery borrows) and keeps no state between calls. Callers hold
// the engine's memory lock (read lock for the commands, the write lock during
// densification) for the whole call, so the graph, index and dense vectors
// cannot change underneath. Nothing here fails: bad or odd input (empty text,
// stop words only, an unknown start) has a specified answer. Queries, contexts
// and traversals run wholly on the calling thread (the substring stage reads
// the key index of Index::lookup), so concurrent queries never wait on the
// data-parallel pool; no result depends on hash-map order.
#ifndef KELAVANT_CORE_QUERY_H_
#define KELAVANT_CORE_QUERY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/index.h"
#include "core/json/json.h"

namespace kelavant {

// The stage that produced the hits of a query. Written as its name (part of
// the external format).
enum class Stage : std::uint8_t {
  Exact = 0,       // BM25 over exact words
  Substring = 1,   // the query is a substring of node ids or labels
  Stem = 2,        // BM25 over stems
  Fuzzy = 3,       // BM25 over trigram-similar vocabulary words
  Dense = 4,       // dense similarities replaced the hub fallback
  Hub = 5,         // nothing matched: the best-connected function nodes
  EmptyMemory = 6  // the graph has no nodes
};

// "exact", "substring", "stem", "fuzzy", "dense", "hub", "empty_memory".
std::string_view stage_name(Stage stage);
json::Value to_json(Stage stage);

// The dense part of one query, built by the engine only when the query text
// has an embedding. `vectors` borrows Memory::dense, so a DenseQuery lives
// only inside the memory read lock it was built under.
struct DenseQuery {
  std::vector<float> vector;             // the query's embedding (unit length)
  std::span<const DenseVector> vectors;  // the function nodes that have one
  float min_similarity = 0.35f;          // "dense_min_similarity"
  bool fuzzy_requires_dense = false;     // "fuzzy_requires_dense"
};

// The dot product of `a` and `b` over the shorter length, summed in index
// order in 32-bit floats from negative zero.
float dense_similarity(std::span<const float> a, std::span<const float> b);

// One ranked node.
struct Hit {
  std::string id;
  std::string label;
  Level level = Level::Concept;
  std::string block;   // the name of the node's block
  double score = 0.0;  // final score / top score; 0 in the hub stage
  std::string text;    // left out of the JSON form when empty
};

// One block touched by the hits.
struct BlockContext {
  std::string name;
  std::vector<std::string> members;  // at most 24 ids: level priority, then degree
  std::uint64_t size = 0;            // number of all members
};

struct QueryResult {
  std::string query;  // as given, not trimmed
  bool matched = false;
  bool handoff = true;
  Stage stage = Stage::EmptyMemory;
  double confidence = 0.0;
  double term_coverage = 0.0;
  std::vector<Hit> hits;  // best first, at most the limit
  std::vector<BlockContext> blocks;
  // Present only when a DenseQuery with vectors was given.
  std::optional<double> dense_similarity;
  // The fuzzy stage's corrections; empty in every other stage.
  std::vector<Correction> corrections;
};

// Answers `query` against `graph` and `index` by staged retrieval (exact,
// substring, stem, fuzzy, with the hub fallback), spreading scores of matched
// non-function nodes to their function neighbours, and, with `dense`, fusing
// the dense ranking in (or replacing the hub fallback by it). `limit` 0 is
// taken as 1. `dense` may be null. REQUIRES: `index` was built from `graph`,
// and the node indices of `dense->vectors` are nodes of `graph`.
QueryResult query_with(const Graph& graph, const Index& index, std::string_view query,
                       std::uint64_t limit, const DenseQuery* dense = nullptr);

// A query's answer by node: the result of query_with without the strings of
// its hits and blocks, which are read from the graph it was answered on.
struct QueryAnswer {
  struct RankedHit {
    NodeIndex node;
    double score;
  };
  QueryResult result;  // hits and blocks left empty
  std::vector<RankedHit> hits;
  std::vector<NodeIndex> blocks;  // the hits' blocks, in order of their first hit
};

// query_with is to_result(graph, index, answer_query(...)).
QueryAnswer answer_query(const Graph& graph, const Index& index, std::string_view query,
                         std::uint64_t limit, const DenseQuery* dense = nullptr);
QueryResult to_result(const Graph& graph, const Index& index, QueryAnswer&& answer);

// The text of a query's hits and blocks cut to a byte budget, and the query
// result it was made from.
struct ContextResult {
  std::string context;
  QueryResult result;
};

// query_with, then one line per hit ("- label: text" or "- label") and one
// per block ("[name] related: labels of its first 8 listed members"), each
// appended only while the text stays within `max_chars` bytes; the first hit
// line that does not fit ends the hit lines, the first block line that does
// not fit ends the block lines. Empty when the result hands off.
ContextResult context_with(const Graph& graph, const Index& index, std::string_view query,
                           std::uint64_t limit, std::uint64_t max_chars,
                           const DenseQuery* dense = nullptr);

struct TraversalNode {
  std::string id;
  std::string label;
  Level level = Level::Concept;
  std::uint64_t depth = 0;  // edges from the start
};

struct Traversal {
  std::optional<std::string> start;  // none when no start node was found
  // "id" when the start text named a node, else the fallback query's stage
  // name, or "empty_memory".
  std::string resolved_by;
  std::vector<TraversalNode> nodes;  // in the order they were reached
  // Distinct edges between listed nodes, the smaller node index first, in
  // order of discovery.
  std::vector<std::pair<std::string, std::string>> edges;
};

// Keys of the query record that other replies repeat ("context", the
// "memory" member of "decide_with_memory"); part of the external format.
namespace query {
inline constexpr std::string_view kMatched = "matched";
inline constexpr std::string_view kHandoff = "handoff";
inline constexpr std::string_view kStage = "stage";
inline constexpr std::string_view kConfidence = "confidence";
inline constexpr std::string_view kHits = "hits";
}  // namespace query

// JSON forms, keys in field order (part of the external format): a
// QueryResult leaves out "dense_similarity" when there is none and
// "corrections" when empty, a Hit leaves out an empty "text"; a
// ContextResult is {"context", "matched", "handoff", "stage", "confidence"}.
// The overloads taking an rvalue move the strings into the JSON value.
json::Value to_json(const Hit& hit);
json::Value to_json(Hit&& hit);
json::Value to_json(const BlockContext& block);
json::Value to_json(BlockContext&& block);
json::Value to_json(const QueryResult& result);
json::Value to_json(QueryResult&& result);
json::Value to_json(ContextResult&& context);
// Appends the compact JSON text of `result` to `out`: the same bytes as
// json::write(to_json(result)), written without a value tree.
void append_json(std::string& out, const QueryResult& result);
// The same text for the result to_result(graph, index, answer) would give,
// written from the graph. REQUIRES: `answer` was answered on `graph` and
// `index`.
void append_json(std::string& out, const Graph& graph, const Index& index,
                 const QueryAnswer& answer);
json::Value to_json(const TraversalNode& node);
json::Value to_json(const Traversal& traversal);

namespace query {

// Breadth-first walk from the node that `start` names (its id, or its id
// without the level prefix, tried as F_, D_, K_, A_, E_), else from the top
// hit of a lexical query for `start`. Neighbours are taken in level priority,
// degree descending, node index order; nodes deeper than `hops` are not
// reached and the walk ends once `limit` nodes are listed (0 is taken as 1).
Traversal traverse(const Graph& graph, const Index& index, std::string_view start,
                   std::uint64_t hops, std::uint64_t limit);

// The blocks of the lumenweave view `view_text` that match `q`, lower-cased,
// in a block's name or id or in the name, action or id of any of its nodes
// (nested blocks included), each pruned to its deepest matching sub-blocks,
// in the view's order. A block kept for its own name, id or nodes gets an
// empty "sub_blocks"; a block's own "action" does not keep it. Always an
// array: text that is not a JSON array gives [].
json::Value lumenweave_search(std::string_view view_text, std::string_view q);

}  // namespace query
}  // namespace kelavant

#endif  // KELAVANT_CORE_QUERY_H_
