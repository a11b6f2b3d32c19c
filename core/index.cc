#include "core/index.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/error.h"
#include "core/par.h"
#include "core/text.h"

namespace kelavant {
namespace {

// What one node contributes to the index, computed on the pool.
struct NodeTerms {
  std::vector<std::pair<std::string, float>> words;
  std::vector<std::pair<std::string, float>> stems;
  float length = 0.0f;
};

NodeTerms node_terms(const Node& node) {
  StringMap<float> weights;
  std::vector<std::string> order;  // first-seen order keeps the output reproducible
  auto add = [&](std::string word, float w) {
    auto it = weights.find(word);
    if (it == weights.end()) {
      order.push_back(word);
      weights.emplace(std::move(word), w);
    } else {
      it->second += w;
    }
  };
  for (std::string& w : text::terms(node.label)) add(std::move(w), Index::kLabelWeight);
  for (std::string& w : text::terms(node.text)) add(std::move(w), Index::kTextWeight);

  NodeTerms out;
  out.words.reserve(order.size());
  StringMap<std::size_t> stem_slot;
  for (std::string& word : order) {
    const float w = weights.find(word)->second;
    out.length += w;
    std::string s = text::stem(word);
    auto [it, inserted] = stem_slot.emplace(s, out.stems.size());
    if (inserted) {
      out.stems.emplace_back(std::move(s), w);
    } else {
      out.stems[it->second].second += w;
    }
    out.words.emplace_back(std::move(word), w);
  }
  return out;
}

// The query terms without repeats, first occurrence kept.
std::vector<std::string_view> distinct(std::span<const std::string> terms) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : terms) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

}  // namespace

Index Index::build(const Graph& graph) {
  const std::size_t n = graph.nodes.size();
  KV_CHECK(n <= kUnassignedBlock);
  Index index;
  index.n_docs = n;
  index.doc_len.assign(n, 0.0f);
  if (n == 0) return index;

  std::vector<NodeTerms> per_node =
      par::map_index(n, [&](std::size_t i) { return node_terms(graph.nodes[i]); });

  // Merging in node order keeps every postings list ascending.
  for (std::size_t i = 0; i < n; ++i) {
    NodeTerms& t = per_node[i];
    const NodeIndex node = static_cast<NodeIndex>(i);
    index.doc_len[i] = t.length;
    for (auto& [word, w] : t.words) index.words[std::move(word)].push_back({node, w});
    for (auto& [stem, w] : t.stems) index.stems[std::move(stem)].push_back({node, w});
  }
  std::vector<NodeTerms>().swap(per_node);

  float total = 0.0f;
  for (float len : index.doc_len) total += len;
  index.avgdl = total / static_cast<float>(n);

  index.vocabulary.reserve(index.words.size());
  for (const auto& [word, postings] : index.words) index.vocabulary.push_back(word);
  par::stable_sort(index.vocabulary);

  KV_CHECK(index.vocabulary.size() <= UINT32_MAX);
  std::vector<std::vector<std::string>> sets =
      par::map(index.vocabulary, [](const std::string& word) { return text::trigrams(word); });
  for (std::size_t p = 0; p < sets.size(); ++p) {
    for (std::string& tri : sets[p]) {
      index.trigrams[std::move(tri)].push_back(static_cast<std::uint32_t>(p));
    }
  }
  return index;
}

float Index::idf(std::size_t df) const {
  const float big_n = static_cast<float>(n_docs);
  const float small_n = static_cast<float>(df);
  return std::log((big_n - small_n + 0.5f) / (small_n + 0.5f) + 1.0f);
}

void Index::bm25(const Postings& postings, ScoreMap& scores) const {
  if (postings.empty()) return;
  const float weight = idf(postings.size());
  const float avg = std::fmax(avgdl, kMinAvgdl);
  for (const Posting& p : postings) {
    const float dl = doc_len[p.node];
    const float tf = p.weight;
    scores[p.node] += ((weight * tf) * kK1Plus1) / (((dl * kB) / avg + (1.0f - kB)) * kK1 + tf);
  }
}

ScoreMap Index::search_exact(std::span<const std::string> terms) const {
  ScoreMap scores;
  for (std::string_view t : distinct(terms)) {
    auto it = words.find(t);
    if (it != words.end()) bm25(it->second, scores);
  }
  return scores;
}

ScoreMap Index::search_stem(std::span<const std::string> terms) const {
  ScoreMap scores;
  for (std::string_view t : distinct(terms)) {
    auto it = stems.find(text::stem(t));
    if (it != stems.end()) bm25(it->second, scores);
  }
  return scores;
}

std::vector<SimilarTerm> Index::similar_terms(std::string_view term, std::size_t k,
                                              double min_similarity) const {
  std::vector<SimilarTerm> out;
  if (trigrams.empty()) return out;
  const std::vector<std::string> query = text::trigrams(term);
  std::unordered_map<std::uint32_t, std::size_t> shared;
  for (const std::string& tri : query) {
    auto it = trigrams.find(tri);
    if (it == trigrams.end()) continue;
    for (std::uint32_t p : it->second) ++shared[p];
  }
  for (const auto& [p, s] : shared) {
    const std::string& word = vocabulary[p];
    const std::size_t w = text::trigrams(word).size();
    const double similarity = static_cast<double>(s) / static_cast<double>(query.size() + w - s);
    if (similarity >= min_similarity) out.push_back({word, similarity});
  }
  // Words are distinct, so this order is total and the map's order never shows.
  std::sort(out.begin(), out.end(), [](const SimilarTerm& a, const SimilarTerm& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.word < b.word;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

FuzzyResult Index::search_fuzzy(std::span<const std::string> terms, double min_similarity) const {
  FuzzyResult result;
  if (words.empty()) return result;
  const float avg = std::fmax(avgdl, kMinAvgdl);
  for (std::string_view t : distinct(terms)) {
    for (SimilarTerm& candidate : similar_terms(t, 3, min_similarity)) {
      const Postings& postings = words.find(candidate.word)->second;
      const float weight = idf(postings.size()) * static_cast<float>(candidate.similarity);
      for (const Posting& p : postings) {
        const float dl = doc_len[p.node];
        const float tf = p.weight;
        result.scores[p.node] +=
            ((weight * tf) * kK1Plus1) / (((dl * kB) / avg + (1.0f - kB)) * kK1 + tf);
      }
      result.corrections.push_back(
          {std::string(t), std::move(candidate.word), candidate.similarity});
    }
  }
  return result;
}

std::vector<NodeIndex> Index::hubs(const Graph& graph, std::size_t k) {
  std::vector<NodeIndex> candidates = graph.function_nodes();
  if (candidates.empty()) {
    candidates.resize(graph.nodes.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i] = static_cast<NodeIndex>(i);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](NodeIndex a, NodeIndex b) {
    const std::size_t da = graph.degree(a);
    const std::size_t db = graph.degree(b);
    if (da != db) return da > db;
    return graph.nodes[a].id < graph.nodes[b].id;
  });
  if (candidates.size() > k) candidates.resize(k);
  return candidates;
}

}  // namespace kelavant
