#include "core/query.h"

// The JSON forms of query, context and traversal results: the value trees of
// to_json and the text that append_json writes straight from a result or an
// answer. Both writers of a query reply are here, so that a field is added to
// both at once.

#include <string>
#include <utility>

#include "core/lookup.h"

namespace kelavant {
namespace {

// Keys of the query, context and traversal records (part of the external
// format).
using query::kConfidence;
using query::kHandoff;
using query::kHits;
using query::kMatched;
using query::kStage;
constexpr std::string_view kQuery = "query";
constexpr std::string_view kContext = "context";
constexpr std::string_view kTermCoverage = "term_coverage";
constexpr std::string_view kBlocks = "blocks";
constexpr std::string_view kDenseSimilarity = "dense_similarity";
constexpr std::string_view kCorrections = "corrections";
constexpr std::string_view kId = "id";
constexpr std::string_view kLabel = "label";
constexpr std::string_view kLevel = "level";
constexpr std::string_view kBlock = "block";
constexpr std::string_view kScore = "score";
constexpr std::string_view kText = "text";
constexpr std::string_view kName = "name";
constexpr std::string_view kMembers = "members";
constexpr std::string_view kSize = "size";
constexpr std::string_view kStart = "start";
constexpr std::string_view kResolvedBy = "resolved_by";
constexpr std::string_view kNodes = "nodes";
constexpr std::string_view kEdges = "edges";
constexpr std::string_view kDepth = "depth";

}  // namespace

json::Value to_json(Stage stage) { return json::Value(stage_name(stage)); }

json::Value to_json(Hit&& hit) {
  json::Object o;
  o.push_back(std::string(kId), std::move(hit.id));
  o.push_back(std::string(kLabel), std::move(hit.label));
  o.push_back(std::string(kLevel), serialize(hit.level));
  o.push_back(std::string(kBlock), std::move(hit.block));
  o.push_back(std::string(kScore), hit.score);
  if (!hit.text.empty()) o.push_back(std::string(kText), std::move(hit.text));
  return json::Value(std::move(o));
}

json::Value to_json(const Hit& hit) { return to_json(Hit(hit)); }

json::Value to_json(BlockContext&& block) {
  json::Object o;
  o.push_back(std::string(kName), std::move(block.name));
  json::Array members;
  members.reserve(block.members.size());
  for (std::string& id : block.members) members.emplace_back(std::move(id));
  o.push_back(std::string(kMembers), json::Value(std::move(members)));
  o.push_back(std::string(kSize), block.size);
  return json::Value(std::move(o));
}

json::Value to_json(const BlockContext& block) { return to_json(BlockContext(block)); }

json::Value to_json(QueryResult&& result) {
  json::Object o;
  o.push_back(std::string(kQuery), std::move(result.query));
  o.push_back(std::string(kMatched), result.matched);
  o.push_back(std::string(kHandoff), result.handoff);
  o.push_back(std::string(kStage), to_json(result.stage));
  o.push_back(std::string(kConfidence), result.confidence);
  o.push_back(std::string(kTermCoverage), result.term_coverage);
  json::Array hits;
  hits.reserve(result.hits.size());
  for (Hit& hit : result.hits) hits.push_back(to_json(std::move(hit)));
  o.push_back(std::string(kHits), json::Value(std::move(hits)));
  json::Array blocks;
  blocks.reserve(result.blocks.size());
  for (BlockContext& block : result.blocks) blocks.push_back(to_json(std::move(block)));
  o.push_back(std::string(kBlocks), json::Value(std::move(blocks)));
  if (result.dense_similarity.has_value()) {
    o.push_back(std::string(kDenseSimilarity), *result.dense_similarity);
  }
  if (!result.corrections.empty()) {
    json::Array corrections;
    corrections.reserve(result.corrections.size());
    for (Correction& c : result.corrections) {
      corrections.emplace_back(json::Array{json::Value(std::move(c.term)),
                                           json::Value(std::move(c.word)),
                                           json::Value(c.similarity)});
    }
    o.push_back(std::string(kCorrections), json::Value(std::move(corrections)));
  }
  return json::Value(std::move(o));
}

json::Value to_json(const QueryResult& result) { return to_json(QueryResult(result)); }

json::Value to_json(ContextResult&& context) {
  json::Object o;
  o.push_back(std::string(kContext), std::move(context.context));
  o.push_back(std::string(kMatched), context.result.matched);
  o.push_back(std::string(kHandoff), context.result.handoff);
  o.push_back(std::string(kStage), to_json(context.result.stage));
  o.push_back(std::string(kConfidence), context.result.confidence);
  return json::Value(std::move(o));
}

namespace {

// The members of one JSON object written in order, with the value-tree
// writer's spelling.
class ObjectText {
 public:
  explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
  ObjectText(const ObjectText&) = delete;
  ObjectText& operator=(const ObjectText&) = delete;

  // Starts the member `key` (a plain name: nothing in it needs an escape);
  // its value is written next.
  std::string& key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void string(std::string_view key, std::string_view value) {
    json::append_string(this->key(key), value);
  }
  void number(std::string_view key, double value) { json::append_double(this->key(key), value); }
  void boolean(std::string_view key, bool value) { this->key(key) += value ? "true" : "false"; }
  // Closes the object (it may fail to allocate, so no destructor does it).
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// What the reply writer reads of one hit.
struct HitView {
  std::string_view id;
  std::string_view label;
  Level level;
  std::string_view block;
  double score;
  std::string_view text;
};

// The reply of `result` with its hits taken from hit_at(i) and its blocks
// written by write_block(out, i), in the field order of to_json.
template <class HitAt, class WriteBlock>
void write_query(std::string& out, const QueryResult& result, std::size_t hits, HitAt&& hit_at,
                 std::size_t blocks, WriteBlock&& write_block) {
  ObjectText o(out);
  o.string(kQuery, result.query);
  o.boolean(kMatched, result.matched);
  o.boolean(kHandoff, result.handoff);
  o.string(kStage, stage_name(result.stage));
  o.number(kConfidence, result.confidence);
  o.number(kTermCoverage, result.term_coverage);
  o.key(kHits) += '[';
  for (std::size_t i = 0; i < hits; ++i) {
    const HitView hit = hit_at(i);
    if (i > 0) out += ',';
    ObjectText h(out);
    h.string(kId, hit.id);
    h.string(kLabel, hit.label);
    h.string(kLevel, level_name(hit.level));
    h.string(kBlock, hit.block);
    h.number(kScore, hit.score);
    if (!hit.text.empty()) h.string(kText, hit.text);
    h.end();
  }
  out += ']';
  o.key(kBlocks) += '[';
  for (std::size_t i = 0; i < blocks; ++i) {
    if (i > 0) out += ',';
    write_block(out, i);
  }
  out += ']';
  if (result.dense_similarity.has_value()) o.number(kDenseSimilarity, *result.dense_similarity);
  if (!result.corrections.empty()) {
    o.key(kCorrections) += '[';
    for (std::size_t i = 0; i < result.corrections.size(); ++i) {
      const Correction& c = result.corrections[i];
      if (i > 0) out += ',';
      out += '[';
      json::append_string(out, c.term);
      out += ',';
      json::append_string(out, c.word);
      out += ',';
      json::append_double(out, c.similarity);
      out += ']';
    }
    out += ']';
  }
  o.end();
}

}  // namespace

void append_json(std::string& out, const QueryResult& result) {
  write_query(
      out, result, result.hits.size(),
      [&](std::size_t i) {
        const Hit& h = result.hits[i];
        return HitView{h.id, h.label, h.level, h.block, h.score, h.text};
      },
      result.blocks.size(),
      [&](std::string& text, std::size_t i) {
        const BlockContext& block = result.blocks[i];
        append_block_context(text, block.name, block.members, block.size);
      });
}

void append_json(std::string& out, const Graph& graph, const Index& index,
                 const QueryAnswer& answer) {
  const QueryLookup& lookup = index.lookup;
  std::size_t hint = 256 + answer.result.query.size();
  for (const QueryAnswer::RankedHit& h : answer.hits) {
    const Node& node = graph.nodes[h.node];
    hint += 80 + node.id.size() + node.label.size() + node.text.size();
  }
  for (NodeIndex b : answer.blocks) hint += lookup.block_text(b).size();
  out.reserve(out.size() + hint + hint / 8);
  // The nodes and strings written are spread over the memory and mostly out
  // of the cache when a query comes in: they are asked for all at once, the
  // nodes first and then their strings, so that the misses overlap instead of
  // following one another as the text is written. Without it, "query" with k
  // 60 took 1.03x to 1.10x as long in four runs over the three-word queries
  // of bench/bench_query.py at 100 000 passages; at the k 5 of that bench's
  // latency table the difference is within its noise.
  for (const QueryAnswer::RankedHit& h : answer.hits) __builtin_prefetch(&graph.nodes[h.node]);
  for (const QueryAnswer::RankedHit& h : answer.hits) {
    const Node& node = graph.nodes[h.node];
    __builtin_prefetch(node.id.data());
    __builtin_prefetch(node.text.data());
    __builtin_prefetch(graph.blocks[node.block].name.data());
  }
  write_query(
      out, answer.result, answer.hits.size(),
      [&](std::size_t i) {
        const QueryAnswer::RankedHit& h = answer.hits[i];
        const Node& node = graph.nodes[h.node];
        return HitView{node.id, node.label, node.level, graph.blocks[node.block].name,
                       h.score, node.text};
      },
      answer.blocks.size(),
      [&](std::string& text, std::size_t i) { text += lookup.block_text(answer.blocks[i]); });
}

json::Value to_json(const TraversalNode& node) {
  json::Object o;
  o.push_back(std::string(kId), node.id);
  o.push_back(std::string(kLabel), node.label);
  o.push_back(std::string(kLevel), serialize(node.level));
  o.push_back(std::string(kDepth), node.depth);
  return json::Value(std::move(o));
}

json::Value to_json(const Traversal& traversal) {
  json::Object o;
  o.push_back(std::string(kStart),
              traversal.start.has_value() ? json::Value(*traversal.start) : json::Value());
  o.push_back(std::string(kResolvedBy), traversal.resolved_by);
  json::Array nodes;
  nodes.reserve(traversal.nodes.size());
  for (const TraversalNode& node : traversal.nodes) nodes.push_back(to_json(node));
  o.push_back(std::string(kNodes), json::Value(std::move(nodes)));
  json::Array edges;
  edges.reserve(traversal.edges.size());
  for (const auto& [a, b] : traversal.edges) {
    edges.emplace_back(json::Array{json::Value(a), json::Value(b)});
  }
  o.push_back(std::string(kEdges), json::Value(std::move(edges)));
  return json::Value(std::move(o));
}

}  // namespace kelavant
