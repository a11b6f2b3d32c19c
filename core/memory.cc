#include "core/memory.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "core/lumenweave/cluster.h"
#include "core/par.h"
#include "core/text.h"
#include "core/timing.h"

namespace kelavant {
namespace {

// Keys of the ingest report (part of the external format).
constexpr std::string_view kAtfsAdded = "atfs_added";
constexpr std::string_view kAtfsTotal = "atfs_total";
constexpr std::string_view kNodes = "nodes";
constexpr std::string_view kEdges = "edges";
constexpr std::string_view kBlocks = "blocks";

// A function node due for (re-)embedding.
struct Candidate {
  std::string_view id;
  NodeIndex node;
  std::string text;
  std::uint64_t hash;
};

}  // namespace

TextEmbedder::TextEmbedder() {
  static std::atomic<std::uint64_t> instances{0};
  instance_ = instances.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string TextEmbedder::identity() const { return "instance " + std::to_string(instance_); }

json::Value IngestReport::to_json() const {
  json::Object o;
  o.push_back(std::string(kAtfsAdded), atfs_added);
  o.push_back(std::string(kAtfsTotal), atfs_total);
  o.push_back(std::string(kNodes), nodes);
  o.push_back(std::string(kEdges), edges);
  o.push_back(std::string(kBlocks), blocks);
  return json::Value(std::move(o));
}

std::string embedding_text(const Node& node) {
  std::string out = node.label;
  std::replace(out.begin(), out.end(), '_', ' ');
  out += '\n';
  out += node.text;
  return out;
}

GraphInput Memory::graph_input() const {
  return GraphInput{atfs, links, concepts, &texts, cluster_engine};
}

IngestReport Memory::ingest_many(std::span<const IngestDocument> docs) {
  const bool timed = timing::enabled();
  const timing::Clock::time_point start = timing::Clock::now();

  std::vector<Ingested> parsed = par::map(docs, [](const IngestDocument& doc) {
    return ingest::ingest(doc.text, doc.format, doc.source);
  });

  IngestReport report;
  for (const Ingested& one : parsed) report.atfs_added += one.atfs.size();

  // Each id belongs to the last document of the batch that defines it.
  StringMap<std::size_t> winner;
  winner.reserve(report.atfs_added);
  for (std::size_t d = 0; d < parsed.size(); ++d) {
    for (const Atf& atf : parsed[d].atfs) winner.insert_or_assign(atf.id, d);
  }
  auto redefined = [&](const std::string& id) { return winner.contains(id); };
  // Whether a document after `d` defines `id`.
  auto later = [&](const std::string& id, std::size_t d) {
    auto it = winner.find(id);
    return it != winner.end() && it->second > d;
  };

  std::erase_if(atfs, [&](const Atf& atf) { return redefined(atf.id); });
  std::erase_if(links, [&](const IdPair& p) { return redefined(p.first); });
  std::erase_if(concepts, [&](const IdPair& p) { return redefined(p.first); });

  std::size_t new_texts = 0;
  for (const Ingested& one : parsed) new_texts += one.texts.size();
  texts.reserve(texts.size() + new_texts);
  atfs.reserve(atfs.size() + report.atfs_added);
  for (std::size_t d = 0; d < parsed.size(); ++d) {
    Ingested& doc = parsed[d];
    for (Atf& atf : doc.atfs) {
      if (!later(atf.id, d)) atfs.push_back(std::move(atf));
    }
    for (IdPair& link : doc.links) {
      if (!later(link.first, d)) links.push_back(std::move(link));
    }
    for (auto& [id, text] : doc.texts) texts.insert_or_assign(id, std::move(text));
  }

  if (timed) {
    timing::line("[kelavant] ingest_many parse+merge " + timing::since(start) + " (" +
                 std::to_string(docs.size()) + " docs)");
  }

  rebuild();
  report.atfs_total = atfs.size();
  report.nodes = graph.nodes.size();
  report.edges = graph.edge_count;
  report.blocks = graph.blocks.size();
  return report;
}

void Memory::rebuild() {
  const bool timed = timing::enabled();
  const timing::Clock::time_point t0 = timing::Clock::now();
  graph = Graph::build(graph_input());
  const timing::Clock::time_point t1 = timing::Clock::now();
  index = Index::build(graph);
  const timing::Clock::time_point t2 = timing::Clock::now();
  refresh_dense();
  if (timed) {
    auto span = [](timing::Clock::time_point a, timing::Clock::time_point b) {
      return timing::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a));
    };
    timing::line("[kelavant] rebuild graph " + span(t0, t1) + " index " + span(t1, t2) + " dense " +
                 timing::since(t2) + " (" + std::to_string(atfs.size()) + " atfs)");
  }
}

void Memory::refresh_dense() {
  dense.clear();
  if (embedder == nullptr) return;

  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const Node& node = graph.nodes[i];
    if (node.level != Level::Function) continue;
    std::string text = embedding_text(node);
    const std::uint64_t hash = text::fnv1a64(text);
    candidates.push_back({node.id, static_cast<NodeIndex>(i), std::move(text), hash});
  }

  std::vector<const Candidate*> stale;
  for (const Candidate& c : candidates) {
    auto it = embed_cache.find(c.id);
    if (it == embed_cache.end() || it->second.hash != c.hash) stale.push_back(&c);
  }
  if (!stale.empty()) {
    std::vector<std::string> stale_texts;
    stale_texts.reserve(stale.size());
    for (const Candidate* c : stale) stale_texts.push_back(c->text);
    Result<std::vector<std::vector<float>>> vectors = embedder->embed_texts(stale_texts);
    // A failure is dropped silently: nodes keep what the cache holds for them
    // and the next refresh tries them again.
    if (vectors.ok()) {
      const std::size_t n = std::min(stale.size(), vectors->size());
      for (std::size_t j = 0; j < n; ++j) {
        embed_cache.insert_or_assign(std::string(stale[j]->id),
                                     EmbedCacheEntry{stale[j]->hash, std::move((*vectors)[j])});
      }
    }
  }

  // A cached vector is used whatever its hash: after a failed call a changed
  // node keeps its earlier vector.
  for (const Candidate& c : candidates) {
    auto it = embed_cache.find(c.id);
    if (it != embed_cache.end()) dense.push_back({c.node, it->second.vector});
  }
}

void Memory::set_embedder(std::shared_ptr<TextEmbedder> new_embedder) {
  embedder = std::move(new_embedder);
  embed_cache.clear();
  refresh_dense();
}

void Memory::clear() {
  std::shared_ptr<TextEmbedder> kept_embedder = std::move(embedder);
  const ClusterEngine kept_engine = cluster_engine;
  *this = Memory();
  embedder = std::move(kept_embedder);
  cluster_engine = kept_engine;
}

std::string Memory::lumenweave_json() const {
  const std::vector<Edge> edges = all_edges(graph_input());
  return lumenweave::run_louvain_inline(edges, atfs);
}

}  // namespace kelavant
