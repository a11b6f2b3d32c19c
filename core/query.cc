#include "core/query.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/lookup.h"
#include "core/lumenweave/cluster.h"
#include "core/par.h"
#include "core/text.h"
#include "core/unicode.h"

namespace kelavant {
namespace {

// Keys of the query, context and traversal records (part of the external
// format).
constexpr std::string_view kQuery = "query";
constexpr std::string_view kMatched = "matched";
constexpr std::string_view kHandoff = "handoff";
constexpr std::string_view kStage = "stage";
constexpr std::string_view kConfidence = "confidence";
constexpr std::string_view kTermCoverage = "term_coverage";
constexpr std::string_view kHits = "hits";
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

// "resolved_by" of a start that named a node.
constexpr std::string_view kResolvedById = "id";

// Tuning of the staged query.
constexpr double kFuzzyMinSimilarity = 0.4;
constexpr float kSubstringShare = 0.25f;  // of the best exact score
constexpr float kSpreadShare = 0.5f;      // passed from a node to its function neighbours
constexpr std::size_t kFusionDepth = 50;  // entries per side of the fusion
constexpr float kRrfOffset = 60.0f;
constexpr float kMinTopScore = 1e-9f;
constexpr std::size_t kMinSubstringChars = 3;
constexpr double kCoverageForHandoff = 0.5;
constexpr double kDenseCoverage = 0.5;  // coverage credited by a dense hit

// Context assembly.
constexpr std::size_t kContextBlockLabels = 8;

// Prefixes tried, in order, when a traversal start is not a node id itself.
constexpr std::string_view kStartPrefixes[] = {"F_", "D_", "K_", "A_", "E_"};

double stage_weight(Stage stage) {
  switch (stage) {
    case Stage::Exact:
      return 1.0;
    case Stage::Substring:
      return 0.8;
    case Stage::Stem:
      return 0.75;
    case Stage::Fuzzy:
      return 0.5;
    case Stage::Hub:
      return 0.05;
    case Stage::Dense:
    case Stage::EmptyMemory:
      break;
  }
  return 0.0;
}

struct Scored {
  NodeIndex node;
  float score;
};

int compare_level_degree(const Graph& graph, NodeIndex a, NodeIndex b) {
  const std::uint64_t ka = level_degree_key(graph, a);
  const std::uint64_t kb = level_degree_key(graph, b);
  return ka == kb ? 0 : (ka < kb ? -1 : 1);
}

// A score as a number whose ascending order is the score's descending
// order, -0 and 0 alike. REQUIRES: not NaN.
std::uint32_t descending_bits(float score) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(score == 0.0f ? 0.0f : score);
  const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  return ~ascending;
}

// Up to this many scores per kept entry, the threshold is found by a
// selection over a copy of the scores; beyond it, by a heap that turns most
// scores away with one comparison.
constexpr std::size_t kSelectionPerKept = 8;

// Whether `count` scores of which `keep` are kept take the heap.
bool heap_pays(std::size_t count, std::size_t keep) {
  return keep > 0 && count > keep && count / keep > kSelectionPerKept;
}

// The `keep` (> 0) best scores offered so far, the lowest on top.
class KeptHeap {
 public:
  explicit KeptHeap(std::size_t keep) : keep_(keep) { best_.reserve(keep); }

  bool full() const { return best_.size() == keep_; }
  // REQUIRES: full().
  float lowest() const { return best_.front(); }

  void offer(float score) {
    if (!full()) {
      best_.push_back(score);
      if (full()) std::make_heap(best_.begin(), best_.end(), std::greater<float>());
    } else if (score > best_.front()) {
      // The lowest gives way: `score` sinks from the top to its place.
      std::size_t at = 0;
      for (std::size_t child = 1; child < keep_; child = 2 * at + 1) {
        if (child + 1 < keep_ && best_[child + 1] < best_[child]) ++child;
        if (!(best_[child] < score)) break;
        best_[at] = best_[child];
        at = child;
      }
      best_[at] = score;
    }
  }

 private:
  std::size_t keep_;
  std::vector<float> best_;
};

// The entries that for_each_entry gives (by calling its argument with each
// node and score, `count` in all) that can be among the first `keep`: those
// scoring at least the keep-th best score, so that the rest are dropped
// before their tie ranks are read. REQUIRES: no NaN.
template <class ForEachEntry>
std::vector<Scored> kept_entries(std::size_t count, std::size_t keep,
                                 ForEachEntry&& for_each_entry) {
  std::vector<Scored> out;
  if (keep == 0) return out;
  if (!heap_pays(count, keep)) {
    out.reserve(count);
    for_each_entry([&](NodeIndex node, float score) { out.push_back({node, score}); });
    if (out.size() <= keep) return out;
    std::vector<float> best;
    best.reserve(out.size());
    for (const Scored& e : out) best.push_back(e.score);
    const auto nth = best.begin() + static_cast<std::ptrdiff_t>(keep - 1);
    std::nth_element(best.begin(), nth, best.end(), std::greater<float>());
    const float threshold = *nth;
    std::erase_if(out, [&](const Scored& e) { return e.score < threshold; });
    return out;
  }
  // One pass finds the cut-off and keeps every entry not below the heap's
  // lowest when it came: the lowest only rises, so these hold every entry
  // scoring at least the final cut-off.
  KeptHeap heap(keep);
  for_each_entry([&](NodeIndex node, float score) {
    if (heap.full() && score < heap.lowest()) return;
    out.push_back({node, score});
    heap.offer(score);
  });
  const float threshold = heap.lowest();
  std::erase_if(out, [&](const Scored& e) { return e.score < threshold; });
  return out;
}

// Puts the first `keep` entries of `entries` (no NaN) in ranking order and
// drops the rest. Score and tie rank make one number; tie ranks are
// distinct, so the order is total and any selection gives the same prefix.
void sort_first(const QueryLookup& lookup, std::vector<Scored>& entries, std::size_t keep) {
  struct Keyed {
    std::uint64_t key;
    Scored entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const Scored& e : entries) {
    keyed.push_back({(std::uint64_t{descending_bits(e.score)} << 32) | lookup.tie_rank[e.node], e});
  }
  const auto before = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  const std::size_t n = std::min(keep, keyed.size());
  const auto cut = keyed.begin() + static_cast<std::ptrdiff_t>(n);
  if (n < keyed.size()) std::nth_element(keyed.begin(), cut, keyed.end(), before);
  std::sort(keyed.begin(), cut, before);
  entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) entries[i] = keyed[i].entry;
}

// Keeps the first `keep` entries of the ranking, in order: score descending
// with NaN equal to everything, then level priority, degree and id (the
// lookup's tie rank).
void rank(const QueryLookup& lookup, std::vector<Scored>& entries, std::size_t keep) {
  const bool has_nan = std::any_of(entries.begin(), entries.end(),
                                   [](const Scored& e) { return std::isnan(e.score); });
  if (has_nan) {
    // NaN makes the comparison no strict weak order: only a merge sort, which
    // stays in bounds whatever the comparison answers, may use it.
    std::stable_sort(entries.begin(), entries.end(), [&](const Scored& a, const Scored& b) {
      if (a.score > b.score) return true;
      if (b.score > a.score) return false;
      return lookup.tie_rank[a.node] < lookup.tie_rank[b.node];
    });
    if (entries.size() > keep) entries.resize(keep);
    return;
  }
  entries = kept_entries(entries.size(), keep, [&](auto&& f) {
    for (const Scored& e : entries) f(e.node, e.score);
  });
  sort_first(lookup, entries, keep);
}

// The entries of `scores` in ascending node order.
std::vector<Scored> by_node(const NodeScores& scores) {
  std::vector<Scored> out;
  out.reserve(scores.size());
  scores.for_each_by_node([&](NodeIndex node, float score) { out.push_back({node, score}); });
  return out;
}

// Passes the scores of non-function nodes (`entries`, in ascending node
// order) on to their function neighbours; function nodes keep their own.
// With nothing left, the scores stay as they were. Every node's sum is added
// up in ascending order of the nodes it comes from; the sums come out in the
// order their nodes were first reached.
std::vector<Scored> spread(const Graph& graph, const Index& index, std::vector<Scored> entries) {
  const QueryLookup& lookup = index.lookup;
  const auto is_function = [&](NodeIndex i) { return lookup.levels[i] == Level::Function; };
  NodeScores sums(*index.score_scratch, graph.nodes.size());
  std::vector<NodeIndex> functions;
  for (const Scored& e : entries) {
    if (is_function(e.node)) {
      sums[e.node] += e.score;
      continue;
    }
    functions.clear();
    for (NodeIndex x : graph.adjacency[e.node]) {
      if (is_function(x)) functions.push_back(x);
    }
    if (functions.empty()) continue;
    const float share =
        (e.score * kSpreadShare) / std::max(std::sqrt(static_cast<float>(functions.size())), 1.0f);
    for (NodeIndex f : functions) sums[f] += share;
  }
  if (sums.empty()) return entries;
  std::vector<Scored> out;
  out.reserve(sums.size());
  for (NodeIndex node : sums.first_touch()) out.push_back({node, sums.value(node)});
  return out;
}

// The first `keep` entries of the ranking of `scores` (a stage's scores)
// after spreading: what rank(spread(by_node(scores))) gives, found without
// copying the entries. With the function nodes first, every node a score is
// passed to comes before every node passing one, so adding the shares to the
// nodes' own scores in place, passing nodes in ascending order, adds every
// sum up in spread's order. The shares stay out of NaN only for scores that
// are not negative (BM25 scores never are); other scores take the copying
// path.
std::vector<Scored> spread_ranking(const Graph& graph, const Index& index, NodeScores& scores,
                                   std::size_t keep) {
  const QueryLookup& lookup = index.lookup;
  const NodeIndex functions_end = lookup.functions_end;
  std::vector<NodeIndex> passing;
  bool any_function = false;
  bool in_place = lookup.functions_lead;
  for (NodeIndex node : scores.first_touch()) {
    const float score = scores.value(node);
    in_place = in_place && score >= 0.0f && !std::signbit(score);
    if (node < functions_end) {
      any_function = true;
    } else {
      passing.push_back(node);
    }
  }
  if (!in_place) {
    std::vector<Scored> ranked = spread(graph, index, by_node(scores));
    rank(lookup, ranked, keep);
    return ranked;
  }
  std::sort(passing.begin(), passing.end());
  for (NodeIndex node : passing) {
    const std::span<const NodeIndex> neighbours = graph.adjacency[node];
    const std::size_t functions = static_cast<std::size_t>(std::count_if(
        neighbours.begin(), neighbours.end(), [&](NodeIndex x) { return x < functions_end; }));
    if (functions == 0) continue;
    any_function = true;
    const float share = (scores.value(node) * kSpreadShare) /
                        std::max(std::sqrt(static_cast<float>(functions)), 1.0f);
    // The neighbours' scores are scattered: asked for a few entries ahead.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
      if (i + kAhead < neighbours.size()) scores.prefetch(neighbours[i + kAhead]);
      const NodeIndex x = neighbours[i];
      if (x < functions_end) scores[x] += share;
    }
  }
  // With nothing spread, the passing nodes keep their scores and are ranked;
  // otherwise only the function nodes are.
  const auto ranked_node = [&](NodeIndex node) { return !any_function || node < functions_end; };

  const std::size_t count = any_function ? scores.size() - passing.size() : scores.size();
  std::vector<Scored> out = kept_entries(count, keep, [&](auto&& f) {
    for (NodeIndex node : scores.first_touch()) {
      if (ranked_node(node)) f(node, scores.value(node));
    }
  });
  sort_first(lookup, out, keep);
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    unicode::decode(s, i);
    ++count;
  }
  return count;
}

double share_of(std::size_t count, std::size_t n) {
  return n == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(n);
}

// The kept dense entries: similarity descending, ties and NaN by node index,
// the first kFusionDepth.
std::vector<Scored> dense_ranking(const Graph& graph, const DenseQuery& dense) {
  std::vector<Scored> sims;
  sims.reserve(dense.vectors.size());
  bool has_nan = false;
  for (const DenseVector& v : dense.vectors) {
    KV_CHECK(v.node < graph.nodes.size());
    const float s = dense_similarity(dense.vector, v.vector);
    has_nan = has_nan || std::isnan(s);
    sims.push_back({v.node, s});
  }
  auto before = [](const Scored& a, const Scored& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.node < b.node;
  };
  if (has_nan) {
    // NaN breaks the strict weak order partial_sort needs.
    std::stable_sort(sims.begin(), sims.end(), before);
    if (sims.size() > kFusionDepth) sims.resize(kFusionDepth);
  } else {
    const std::size_t keep = std::min(sims.size(), kFusionDepth);
    std::partial_sort(sims.begin(), sims.begin() + static_cast<std::ptrdiff_t>(keep), sims.end(),
                      before);
    sims.resize(keep);
  }
  return sims;
}

// Reciprocal-rank fusion of the first kFusionDepth lexical entries and the
// kept dense entries: each rank r adds 1 / (r + 60 + 1).
std::vector<Scored> fuse(const Graph& graph, const Index& index, const std::vector<Scored>& ranked,
                         const std::vector<Scored>& dense) {
  NodeScores fused(*index.score_scratch, graph.nodes.size());
  auto add = [&](const std::vector<Scored>& side) {
    const std::size_t depth = std::min(side.size(), kFusionDepth);
    for (std::size_t r = 0; r < depth; ++r) {
      fused[side[r].node] += 1.0f / ((static_cast<float>(r) + kRrfOffset) + 1.0f);
    }
  };
  add(ranked);
  add(dense);
  std::vector<Scored> out = by_node(fused);
  std::stable_sort(out.begin(), out.end(), [&](const Scored& a, const Scored& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return graph.nodes[a.node].id < graph.nodes[b.node].id;
  });
  return out;
}

// A block's name, size and listed member ids (kept in the lookup).
BlockContext block_context(const Graph& graph, const QueryLookup& lookup, NodeIndex b) {
  const Block& block = graph.blocks[b];
  BlockContext out;
  out.name = block.name;
  out.size = block.members.size();
  const std::span<const NodeIndex> listed = lookup.listed_members(b);
  out.members.reserve(listed.size());
  for (NodeIndex m : listed) out.members.emplace_back(graph.nodes[m].id);
  return out;
}

json::Value level_json(Level level) { return json::Value(level_name(level)); }

// --- lumenweave search, on a query already lower-cased ---

bool field_matches(const json::Value& v, std::string_view key, std::string_view lowered_q) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() && contains(unicode::to_lower(f->as_string()), lowered_q);
}

bool any_element_matches(const json::Value& v, std::string_view key, std::string_view lowered_q);

bool has_match(const json::Value& v, std::string_view lowered_q) {
  if (!v.is_object()) return false;
  return field_matches(v, lumenweave::kName, lowered_q) ||
         field_matches(v, lumenweave::kAction, lowered_q) ||
         field_matches(v, lumenweave::kId, lowered_q) ||
         any_element_matches(v, lumenweave::kNodes, lowered_q) ||
         any_element_matches(v, lumenweave::kSubBlocks, lowered_q);
}

bool any_element_matches(const json::Value& v, std::string_view key, std::string_view lowered_q) {
  const json::Value* a = v.find(key);
  if (a == nullptr || !a->is_array()) return false;
  for (const json::Value& e : a->as_array()) {
    if (has_match(e, lowered_q)) return true;
  }
  return false;
}

// A copy of the object `b` with the value of "sub_blocks" replaced in place,
// or the key appended when `b` has none.
json::Value with_sub_blocks(const json::Value& b, json::Array sub_blocks) {
  json::Object out;
  out.reserve(b.as_object().size() + 1);
  bool placed = false;
  for (const auto& [key, value] : b.as_object()) {
    if (!placed && key == lumenweave::kSubBlocks) {
      out.push_back(key, json::Value(std::move(sub_blocks)));
      placed = true;
    } else {
      out.push_back(key, value);
    }
  }
  if (!placed)
    out.push_back(std::string(lumenweave::kSubBlocks), json::Value(std::move(sub_blocks)));
  return json::Value(std::move(out));
}

std::optional<json::Value> deepest(const json::Value& b, std::string_view lowered_q) {
  if (!has_match(b, lowered_q)) return std::nullopt;
  const json::Value* subs = b.find(lumenweave::kSubBlocks);
  if (subs != nullptr && subs->is_array()) {
    json::Array kept;
    for (const json::Value& child : subs->as_array()) {
      if (std::optional<json::Value> d = deepest(child, lowered_q)) kept.push_back(std::move(*d));
    }
    if (!kept.empty()) return with_sub_blocks(b, std::move(kept));
  }
  // A block's own "action" does not make it match on its own level.
  const bool own = field_matches(b, lumenweave::kName, lowered_q) ||
                   field_matches(b, lumenweave::kId, lowered_q) ||
                   any_element_matches(b, lumenweave::kNodes, lowered_q);
  if (!own) return std::nullopt;
  return with_sub_blocks(b, json::Array());
}

// The lexical stages of a query: the first stage that scores anything (the
// hub fallback when none does), its term coverage and corrections, and the
// first entries of its ranking: `limit` of them, or max(limit, kFusionDepth)
// when the ranking is to be fused with dense similarities.
struct StagedRanking {
  Stage stage = Stage::Hub;
  double coverage = 0.0;
  std::vector<Correction> corrections;
  std::vector<Scored> ranked;
};

StagedRanking staged_ranking(const Graph& graph, const Index& index, std::string_view query,
                             std::uint64_t limit, bool fused) {
  const std::vector<std::string> terms = text::terms(query);
  const std::size_t n = terms.size();
  StagedRanking out;

  NodeScores scores(*index.score_scratch, graph.nodes.size());
  index.add_exact(terms, scores);

  std::vector<NodeIndex> substring;
  const std::string_view trimmed = unicode::trim_white_space(query);
  if (n > 0 && scalar_count(trimmed) >= kMinSubstringChars) {
    const std::string lowered = unicode::to_lower(trimmed);
    if (!lowered.empty()) substring = index.lookup.substring_hits(graph, lowered);
  }

  // The stage's scores; each stage after the first starts from none.
  if (!scores.empty()) {
    out.stage = Stage::Exact;
    if (!substring.empty()) {
      float best = 0.0f;
      for (NodeIndex node : scores.first_touch()) best = std::max(best, scores.value(node));
      const float bonus = kSubstringShare * best;
      for (NodeIndex node : substring) scores[node] += bonus;
    }
    std::size_t known = 0;
    for (const std::string& t : terms) known += index.words.contains(t) ? 1 : 0;
    out.coverage = share_of(known, n);
  } else if (!substring.empty()) {
    out.stage = Stage::Substring;
    for (NodeIndex node : substring) scores[node] += 1.0f;
    std::size_t found = 0;
    for (const std::string& t : terms) {
      const bool any = std::any_of(substring.begin(), substring.end(),
                                   [&](NodeIndex node) { return key_contains(graph, node, t); });
      found += any ? 1 : 0;
    }
    out.coverage = share_of(found, n);
  } else if (index.add_stem(terms, scores); !scores.empty()) {
    out.stage = Stage::Stem;
    // The stem stage scores the one term exactly when its stem is indexed.
    std::size_t found = 0;
    for (const std::string& t : terms) found += index.stems.contains(text::stem(t)) ? 1 : 0;
    out.coverage = share_of(found, n);
  } else if (std::vector<Correction> corrections =
                 index.search_fuzzy(terms, kFuzzyMinSimilarity, scores);
             !scores.empty()) {
    out.stage = Stage::Fuzzy;
    out.corrections = std::move(corrections);
    std::size_t corrected = 0;
    for (const std::string& t : terms) {
      corrected += std::any_of(out.corrections.begin(), out.corrections.end(),
                               [&](const Correction& c) { return c.term == t; })
                       ? 1
                       : 0;
    }
    out.coverage = share_of(corrected, n);
  } else {
    out.stage = Stage::Hub;
  }

  // Nothing reads the ranking beyond the hits and, when fused, the fusion
  // depth. The ranking is a total order, so its first `limit` entries are the
  // same whatever is kept beyond them.
  const std::size_t keep =
      static_cast<std::size_t>(fused ? std::max<std::uint64_t>(limit, kFusionDepth) : limit);
  std::vector<Scored>& ranked = out.ranked;
  if (out.stage == Stage::Hub) {
    const std::span<const NodeIndex> hubs =
        index.lookup.hubs(static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
    ranked.reserve(hubs.size());
    for (NodeIndex node : hubs) ranked.push_back({node, 0.0f});
    rank(index.lookup, ranked, keep);
  } else {
    ranked = spread_ranking(graph, index, scores, keep);
  }
  return out;
}

}  // namespace

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::Exact:
      return "exact";
    case Stage::Substring:
      return "substring";
    case Stage::Stem:
      return "stem";
    case Stage::Fuzzy:
      return "fuzzy";
    case Stage::Dense:
      return "dense";
    case Stage::Hub:
      return "hub";
    case Stage::EmptyMemory:
      return "empty_memory";
  }
  KV_CHECK(false && "unknown stage");
  return {};
}

json::Value to_json(Stage stage) { return json::Value(stage_name(stage)); }

float dense_similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

QueryAnswer answer_query(const Graph& graph, const Index& index, std::string_view query,
                         std::uint64_t limit, const DenseQuery* dense) {
  limit = std::max<std::uint64_t>(limit, 1);
  QueryAnswer answer;
  QueryResult& result = answer.result;
  result.query = std::string(query);
  if (graph.nodes.empty()) return answer;  // the "empty_memory" answer

  const bool has_dense = dense != nullptr && !dense->vectors.empty();
  StagedRanking staged = staged_ranking(graph, index, query, limit, has_dense);
  Stage stage = staged.stage;
  const double coverage = staged.coverage;
  result.corrections = std::move(staged.corrections);
  std::vector<Scored> ranked = std::move(staged.ranked);

  // Dense step.
  bool dense_hit = false;
  float best_similarity = 0.0f;
  if (has_dense) {
    std::vector<Scored> sims = dense_ranking(graph, *dense);
    best_similarity = sims.front().score;
    result.dense_similarity = static_cast<double>(best_similarity);
    // A similarity of 0 or below never relates the query to a node, whatever
    // the configured minimum; so a dense hit has a confidence within (0, 1].
    dense_hit = best_similarity >= dense->min_similarity && best_similarity > 0.0f;
    if (stage != Stage::Hub) {
      ranked = fuse(graph, index, ranked, sims);
    } else if (dense_hit) {
      ranked = std::move(sims);
      stage = Stage::Dense;
    }
  }

  // The similarity of the top entry, when it has an embedding.
  std::optional<float> top_similarity;
  if (has_dense && !ranked.empty()) {
    for (const DenseVector& v : dense->vectors) {
      if (v.node == ranked.front().node) {
        top_similarity = dense_similarity(dense->vector, v.vector);
        break;
      }
    }
  }

  // Hits.
  const std::size_t hit_count =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, ranked.size()));
  const float top = ranked.empty() ? kMinTopScore : std::fmax(ranked.front().score, kMinTopScore);
  answer.hits.reserve(hit_count);
  for (std::size_t i = 0; i < hit_count; ++i) {
    const NodeIndex node = ranked[i].node;
    answer.hits.push_back(
        {node, stage == Stage::Hub ? 0.0 : static_cast<double>(ranked[i].score / top)});
    const NodeIndex block = graph.nodes[node].block;
    if (std::find(answer.blocks.begin(), answer.blocks.end(), block) == answer.blocks.end()) {
      answer.blocks.push_back(block);
    }
  }

  result.stage = stage;
  result.matched = stage == Stage::Exact || stage == Stage::Substring || stage == Stage::Stem ||
                   stage == Stage::Fuzzy || stage == Stage::Dense;
  result.term_coverage = coverage;
  if (stage == Stage::Hub) {
    result.handoff = true;
  } else {
    result.handoff = coverage < kCoverageForHandoff && !dense_hit;
    if (stage == Stage::Fuzzy && has_dense && top_similarity.has_value() &&
        dense->fuzzy_requires_dense && dense->min_similarity > *top_similarity) {
      result.handoff = true;
    }
  }
  if (stage == Stage::Dense) {
    result.confidence = std::min(static_cast<double>(best_similarity) * 0.5, 1.0);
  } else {
    const double h = dense_hit ? kDenseCoverage : 0.0;
    result.confidence = std::min((std::max(coverage, h) * 0.5 + 0.5) * stage_weight(stage), 1.0);
  }
  return answer;
}

QueryResult to_result(const Graph& graph, const Index& index, QueryAnswer&& answer) {
  QueryResult result = std::move(answer.result);
  result.hits.reserve(answer.hits.size());
  for (const QueryAnswer::RankedHit& h : answer.hits) {
    const Node& node = graph.nodes[h.node];
    result.hits.push_back({std::string(node.id), std::string(node.label), node.level,
                           graph.blocks[node.block].name, h.score, std::string(node.text)});
  }
  result.blocks.reserve(answer.blocks.size());
  for (NodeIndex b : answer.blocks) result.blocks.push_back(block_context(graph, index.lookup, b));
  return result;
}

QueryResult query_with(const Graph& graph, const Index& index, std::string_view query,
                       std::uint64_t limit, const DenseQuery* dense) {
  return to_result(graph, index, answer_query(graph, index, query, limit, dense));
}

ContextResult context_with(const Graph& graph, const Index& index, std::string_view query,
                           std::uint64_t limit, std::uint64_t max_chars, const DenseQuery* dense) {
  ContextResult out;
  out.result = query_with(graph, index, query, limit, dense);
  if (out.result.handoff) return out;

  std::string& context = out.context;
  // Appends `line` when it fits the byte budget; says whether it did.
  auto append = [&](const std::string& line) {
    if (context.size() + line.size() > max_chars) return false;
    context += line;
    return true;
  };
  std::string line;
  for (const Hit& hit : out.result.hits) {
    line = "- " + hit.label;
    if (!hit.text.empty()) {
      line += ": ";
      line += hit.text;
    }
    line += '\n';
    if (!append(line)) break;
  }
  for (const BlockContext& block : out.result.blocks) {
    line = "[" + block.name + "] related: ";
    const std::size_t shown = std::min(block.members.size(), kContextBlockLabels);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) line += ", ";
      if (std::optional<NodeIndex> node = graph.find(block.members[i])) {
        line += graph.nodes[*node].label;
      }
    }
    line += '\n';
    if (!append(line)) break;
  }
  return out;
}

json::Value to_json(Hit&& hit) {
  json::Object o;
  o.push_back(std::string(kId), std::move(hit.id));
  o.push_back(std::string(kLabel), std::move(hit.label));
  o.push_back(std::string(kLevel), level_json(hit.level));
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
  // following one another as the text is written.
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
  o.push_back(std::string(kLevel), level_json(node.level));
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

namespace query {

std::vector<NodeIndex> substring_hits(const Graph& graph, std::string_view lowered) {
  const std::vector<std::size_t> found = par::filter_index(
      graph.lowercase_keys.size(),
      [&](std::size_t i) { return key_contains(graph, static_cast<NodeIndex>(i), lowered); });
  return std::vector<NodeIndex>(found.begin(), found.end());
}

Traversal traverse(const Graph& graph, const Index& index, std::string_view start,
                   std::uint64_t hops, std::uint64_t limit) {
  Traversal out;
  if (graph.nodes.empty()) {
    out.resolved_by = stage_name(Stage::EmptyMemory);
    return out;
  }

  std::optional<NodeIndex> s = graph.find(start);
  if (!s.has_value()) {
    std::string key;
    for (std::string_view prefix : kStartPrefixes) {
      key.assign(prefix);
      key.append(start);
      s = graph.find(key);
      if (s.has_value()) break;
    }
  }
  if (s.has_value()) {
    out.resolved_by = kResolvedById;
  } else {
    const QueryResult r = query_with(graph, index, start, 1, nullptr);
    out.resolved_by = stage_name(r.stage);
    // A graph with nodes always gives a hit (the hub stage at worst).
    if (r.hits.empty()) return out;
    s = graph.find(r.hits.front().id);
    KV_CHECK(s.has_value());
  }
  out.start = graph.nodes[*s].id;

  limit = std::max<std::uint64_t>(limit, 1);
  const std::size_t node_count = graph.nodes.size();
  // A node is reached once it has a depth. The queue is first in, first out
  // and the walk stops at `limit` listed nodes, so a node reached after the
  // first `limit` could never be listed: such nodes are not reached at all,
  // and their edges (which the final filter would drop) are not recorded.
  std::vector<bool> reached(node_count, false);
  std::vector<bool> listed(node_count, false);
  std::unordered_map<NodeIndex, std::uint64_t> depth;
  std::uint64_t reached_count = 1;
  std::unordered_set<std::uint64_t> seen_edges;
  std::vector<std::pair<NodeIndex, NodeIndex>> edges;
  std::deque<NodeIndex> queue;
  reached[*s] = true;
  depth.emplace(*s, 0);
  queue.push_back(*s);
  const auto neighbour_order = [&](NodeIndex a, NodeIndex b) {
    const int c = compare_level_degree(graph, a, b);
    return c != 0 ? c < 0 : a < b;
  };
  std::vector<NodeIndex> known;
  std::vector<NodeIndex> fresh;
  std::uint64_t listed_count = 0;
  while (!queue.empty()) {
    const NodeIndex w = queue.front();
    queue.pop_front();
    const std::uint64_t dw = depth.find(w)->second;
    const Node& node = graph.nodes[w];
    out.nodes.push_back({std::string(node.id), std::string(node.label), node.level, dw});
    listed[w] = true;
    if (++listed_count >= limit) break;
    if (dw >= hops) continue;

    known.clear();
    fresh.clear();
    for (NodeIndex x : graph.adjacency[w]) (reached[x] ? known : fresh).push_back(x);
    const std::uint64_t room = limit - reached_count;
    if (fresh.size() > room) {
      const auto cut = fresh.begin() + static_cast<std::ptrdiff_t>(room);
      std::nth_element(fresh.begin(), cut, fresh.end(), neighbour_order);
      fresh.erase(cut, fresh.end());
    }
    known.insert(known.end(), fresh.begin(), fresh.end());
    std::sort(known.begin(), known.end(), neighbour_order);
    for (NodeIndex x : known) {
      if (!reached[x]) {
        reached[x] = true;
        ++reached_count;
        depth.emplace(x, dw + 1);
        queue.push_back(x);
      }
      const NodeIndex lo = std::min(w, x);
      const NodeIndex hi = std::max(w, x);
      if (seen_edges.insert((static_cast<std::uint64_t>(lo) << 32) | hi).second) {
        edges.emplace_back(lo, hi);
      }
    }
  }
  for (const auto& [lo, hi] : edges) {
    if (listed[lo] && listed[hi]) out.edges.emplace_back(graph.nodes[lo].id, graph.nodes[hi].id);
  }
  return out;
}

bool lw_has_match(const json::Value& v, std::string_view q) {
  return has_match(v, unicode::to_lower(q));
}

std::optional<json::Value> lw_deepest(const json::Value& block, std::string_view q) {
  return deepest(block, unicode::to_lower(q));
}

json::Value lumenweave_search(std::string_view view_text, std::string_view q) {
  json::Array out;
  Result<json::Value> view = json::parse(view_text);
  if (!view.ok() || !view->is_array()) return json::Value(std::move(out));
  const std::string lowered_q = unicode::to_lower(q);
  for (const json::Value& block : view->as_array()) {
    if (std::optional<json::Value> d = deepest(block, lowered_q)) out.push_back(std::move(*d));
  }
  return json::Value(std::move(out));
}

}  // namespace query
}  // namespace kelavant
