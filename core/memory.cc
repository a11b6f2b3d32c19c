#include "core/memory.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <utility>

#include "core/lumenweave/cluster.h"
#include "core/par.h"
#include "core/passage_ids.h"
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

static_assert(std::is_nothrow_move_assignable_v<Graph> && std::is_nothrow_move_assignable_v<Index>);

// Swaps the draft's records, pairs, texts and derived parts into `live` and
// moves its cache entries over (live's cache has room for them all).
void install(Memory& live, Memory& draft) noexcept {
  std::swap(live.atfs, draft.atfs);
  std::swap(live.links, draft.links);
  std::swap(live.concepts, draft.concepts);
  std::swap(live.texts, draft.texts);
  std::swap(live.graph, draft.graph);
  // The memory keeps no community edges: they go with the draft.
  std::swap(live.graph.community_edges, draft.graph.community_edges);
  std::swap(live.index, draft.index);
  std::swap(live.dense, draft.dense);
  while (!draft.embed_cache.empty()) {
    auto entry = draft.embed_cache.extract(draft.embed_cache.begin());
    if (auto it = live.embed_cache.find(entry.key()); it != live.embed_cache.end()) {
      it->second = std::move(entry.mapped());
    } else {
      live.embed_cache.insert(std::move(entry));
    }
  }
}

// Gives the pages of freed memory back to the system. A rebuild frees far
// more than it keeps (the edge list, the community finder's network, the
// index's shards), and glibc keeps freed pages resident, in the arenas of the
// pool's threads above all, until asked.
void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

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
  std::string out(node.label);
  std::replace(out.begin(), out.end(), '_', ' ');
  out += '\n';
  out += node.text;
  return out;
}

GraphInput Memory::graph_input() const {
  return GraphInput{atfs, links, concepts, &texts, cluster_engine};
}

namespace {

// Gives the passages of `parsed` (parsed from `docs`, in batch order) the ids
// that ingesting the documents one after another would give them: each stays
// under the id where its text is stored as a passage, and otherwise takes the
// first of its ids that no record holds, in the batch or in `stored`; see
// ingest::settle_passage_ids (passage_ids.h).
void settle_passages(const Memory& stored, std::span<Ingested> parsed,
                     std::span<const IngestDocument> docs) {
  std::vector<std::string_view> sources;
  sources.reserve(docs.size());
  for (const IngestDocument& doc : docs) sources.push_back(doc.source);
  const ingest::StoredRecords records{stored.atfs,
                                      [&](std::string_view id) -> std::optional<std::string_view> {
                                        auto held = stored.texts.find(id);
                                        if (held == stored.texts.end()) return std::nullopt;
                                        return held->second;
                                      }};
  ingest::settle_passage_ids(parsed, sources, records);
}

// Whether texts.reserve(n) would rehash `texts`, which reorders the keys it
// lists (a snapshot's "texts" among them). The bucket count that reserve
// picks depends on the map only through its size and load factor, and never
// leaves too few buckets for one more element: an empty map asked for room
// for max(n, size + 1) picks the same count.
bool reserve_rehashes(const TextMap& texts, std::size_t n) {
  TextMap probe;
  probe.max_load_factor(texts.max_load_factor());
  probe.reserve(std::max(n, texts.size() + 1));
  return probe.bucket_count() != texts.bucket_count();
}

}  // namespace

IngestReport Memory::ingest_many(std::span<const IngestDocument> docs) {
  const bool timed = timing::enabled();
  const timing::Clock::time_point start = timing::Clock::now();

  std::vector<Ingested> parsed = par::map(docs, [](const IngestDocument& doc) {
    return ingest::ingest(doc.text, doc.format, doc.source);
  });

  settle_passages(*this, parsed, docs);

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

  std::size_t new_texts = 0;
  for (const Ingested& one : parsed) new_texts += one.texts.size();
  if (lent) {
    // Lent records can take appended records and the texts of new ids; a
    // batch that drops or replaces anything works on copies. So does one
    // whose texts would rehash the lent map: erasing the added texts again
    // would not give its order back. A copy lists its keys in the same order
    // and rehashes as the lent map would, so a change that commits lists
    // them as it would have without the copy.
    auto text_stored = [&] {
      return std::ranges::any_of(parsed, [&](const Ingested& one) {
        return std::ranges::any_of(one.texts,
                                   [&](const auto& entry) { return texts.contains(entry.first); });
      });
    };
    if (std::ranges::any_of(atfs, [&](const Atf& atf) { return redefined(atf.id); }) ||
        std::ranges::any_of(links, [&](const IdPair& p) { return redefined(p.first); }) ||
        std::ranges::any_of(concepts, [&](const IdPair& p) { return redefined(p.first); }) ||
        text_stored() || reserve_rehashes(texts, texts.size() + new_texts)) {
      own_records();
    } else {
      lent->added_texts.reserve(lent->added_texts.size() + new_texts);
    }
  }
  if (!lent) {
    std::erase_if(atfs, [&](const Atf& atf) { return redefined(atf.id); });
    std::erase_if(links, [&](const IdPair& p) { return redefined(p.first); });
    std::erase_if(concepts, [&](const IdPair& p) { return redefined(p.first); });
  }

  texts.reserve(texts.size() + new_texts);
  atfs.reserve(atfs.size() + report.atfs_added);
  // What the memory keeps is copied, not moved, out of the parse results:
  // those were allocated on the pool's threads among the readers' temporaries,
  // and once they are dropped whole their pages can go back to the system
  // instead of staying resident half used.
  for (std::size_t d = 0; d < parsed.size(); ++d) {
    const Ingested& doc = parsed[d];
    for (const Atf& atf : doc.atfs) {
      if (!later(atf.id, d)) atfs.push_back(atf);
    }
    for (const IdPair& link : doc.links) {
      if (!later(link.first, d)) links.push_back(link);
    }
    for (const auto& [id, text] : doc.texts) {
      const auto [at, added] = texts.insert_or_assign(id, text);
      // Room was made above: this cannot fail.
      if (added && lent) lent->added_texts.push_back(at->first);
    }
  }
  std::vector<Ingested>().swap(parsed);
  StringMap<std::size_t>().swap(winner);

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

void Memory::rebuild(const Memory* earlier) {
  if (earlier == nullptr) earlier = !graph.nodes.empty() ? this : draft_of;
  rebuild_on(earlier, std::nullopt);
}

void Memory::rebuild_with_concepts(std::size_t earlier_concepts) {
  if (graph.community_edges == nullptr) {
    rebuild();
    return;
  }
  // (The density round of bench/bench_ingest.py (d)'s "ingest_batch" of
  // 100 000 passages with the default configuration, 146 pairs: 0.39-0.52 s
  // for the "graph" figure of its rebuild timing line, against 0.67-0.81 s
  // built from scratch.)
  rebuild_on(this, earlier_concepts);
}

void Memory::rebuild_on(const Memory* earlier, std::optional<std::size_t> earlier_concepts) {
  const bool timed = timing::enabled();
  const timing::Clock::time_point t0 = timing::Clock::now();
  // The index needs the graph but not its blocks, so it is built while the
  // community finder runs; only its block lists wait for the blocks. (At
  // 100 000 passages, bench/bench_ingest.py (d)'s corpus, in one process each
  // way: "ingest_batch" with auto_density off 1.85-1.89 s against 2.80-2.83 s
  // one after the other, a one-passage ingest 0.74-0.92 s against
  // 0.82-1.14 s.)
  Index built_index;
  timing::Clock::duration index_time{};
  auto build_index = [&](const Graph& unclustered) {
    const timing::Clock::time_point index_start = timing::Clock::now();
    // Building on the earlier index cuts the index time of a one-passage
    // ingest into 100 000 passages 11x (see core/index/reuse.cc).
    built_index = earlier != nullptr && !earlier->graph.nodes.empty()
                      ? Index::build(unclustered, earlier->graph, earlier->index)
                      : Index::build(unclustered);
    index_time = timing::Clock::now() - index_start;
  };
  // A draft's graph keeps its community edges, for the density rounds'
  // rebuilds (rebuild_with_concepts); the commit drops them.
  Graph built = earlier_concepts ? Graph::build_with_concepts(graph, graph_input(),
                                                              *earlier_concepts, build_index)
                                 : Graph::build(graph_input(), build_index, draft_of != nullptr);
  const timing::Clock::time_point t1 = timing::Clock::now();
  built_index.lookup.list_blocks(built);
  const timing::Clock::time_point t2 = timing::Clock::now();
  graph = std::move(built);
  index = std::move(built_index);
  refresh_dense();
  if (timed) {
    auto span = [](timing::Clock::time_point a, timing::Clock::time_point b) {
      return timing::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a));
    };
    // "graph" is the graph's build, the index built beside its community
    // finder included; "index" is the index's own time, that part and the
    // block lists after it.
    timing::line("[kelavant] rebuild graph " + span(t0, t1) + " index " +
                 timing::format_duration(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(index_time + (t2 - t1))) +
                 " dense " + timing::since(t2) + " (" + std::to_string(atfs.size()) + " atfs)");
  }
  // A draft's pages go back when its change is dropped, with those of the
  // memory it replaced.
  if (draft_of == nullptr) release_free_memory();
}

void Memory::refresh_dense() {
  dense.clear();
  if (embedder == nullptr) return;
  // A draft's own entries first, then those of the memory it replaces.
  auto cached = [&](std::string_view id) -> const EmbedCacheEntry* {
    if (auto it = embed_cache.find(id); it != embed_cache.end()) return &it->second;
    if (draft_of == nullptr) return nullptr;
    auto it = draft_of->embed_cache.find(id);
    return it != draft_of->embed_cache.end() ? &it->second : nullptr;
  };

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
    const EmbedCacheEntry* entry = cached(c.id);
    if (entry == nullptr || entry->hash != c.hash) stale.push_back(&c);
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
    if (const EmbedCacheEntry* entry = cached(c.id)) dense.push_back({c.node, entry->vector});
  }
}

void Memory::set_embedder(std::shared_ptr<TextEmbedder> new_embedder) {
  // The refresh starts from an empty cache; should it throw, the earlier
  // embedder, cache and vectors come back.
  std::swap(embedder, new_embedder);
  StringMap<EmbedCacheEntry> old_cache;
  old_cache.swap(embed_cache);
  std::vector<DenseVector> old_dense;
  old_dense.swap(dense);
  try {
    refresh_dense();
  } catch (...) {
    std::swap(embedder, new_embedder);
    embed_cache.swap(old_cache);
    dense.swap(old_dense);
    throw;
  }
}

void Memory::clear() {
  std::shared_ptr<TextEmbedder> kept_embedder = std::move(embedder);
  const ClusterEngine kept_engine = cluster_engine;
  *this = Memory();
  embedder = std::move(kept_embedder);
  cluster_engine = kept_engine;
}

void Memory::own_records() {
  if (!lent) return;
  std::vector<Atf> own_atfs(atfs);
  std::vector<IdPair> own_links(links);
  std::vector<IdPair> own_concepts(concepts);
  TextMap own_texts(texts);
  give_back_records();
  atfs = std::move(own_atfs);
  links = std::move(own_links);
  concepts = std::move(own_concepts);
  texts = std::move(own_texts);
}

void Memory::give_back_records() noexcept {
  if (!lent) return;
  Memory& owner = *lent->owner;
  // Erasing at the end moves nothing; finding a key allocates nothing.
  atfs.erase(atfs.begin() + static_cast<std::ptrdiff_t>(lent->atfs), atfs.end());
  links.erase(links.begin() + static_cast<std::ptrdiff_t>(lent->links), links.end());
  concepts.erase(concepts.begin() + static_cast<std::ptrdiff_t>(lent->concepts), concepts.end());
  for (std::string_view id : lent->added_texts) {
    if (auto it = texts.find(id); it != texts.end()) texts.erase(it);
  }
  std::swap(owner.atfs, atfs);
  std::swap(owner.links, links);
  std::swap(owner.concepts, concepts);
  std::swap(owner.texts, texts);
  lent.reset();
}

Memory& MemoryChange::draft() {
  KV_CHECK(!committed_);
  if (draft_ == nullptr) {
    // Lending the records instead of copying them takes 0.08 s off a
    // one-passage ingest into 100 000 passages, and as much again from the
    // freeing of the earlier memory after the commit (bench/bench_ingest.py
    // (d), one-passage "ingest").
    auto d = std::make_unique<Memory>();
    d->embedder = live_.embedder;
    d->cluster_engine = live_.cluster_engine;
    d->draft_of = &live_;
    d->lent =
        Memory::Lent{&live_, live_.atfs.size(), live_.links.size(), live_.concepts.size(), {}};
    std::swap(d->atfs, live_.atfs);
    std::swap(d->links, live_.links);
    std::swap(d->concepts, live_.concepts);
    std::swap(d->texts, live_.texts);
    draft_ = std::move(d);
  }
  return *draft_;
}

void MemoryChange::commit() {
  if (draft_ == nullptr || committed_) return;
  Memory& d = *draft_;
  // With this room reserved, moving the draft's cache entries in below
  // allocates nothing and cannot fail.
  live_.embed_cache.reserve(live_.embed_cache.size() + d.embed_cache.size());
  // The lent records are now the memory's again, changed.
  d.lent.reset();
  install(live_, d);
  committed_ = true;
}

MemoryChange::~MemoryChange() {
  if (draft_ == nullptr) return;
  if (!committed_) draft_->give_back_records();
  draft_.reset();
  // What a committed change frees is the whole earlier memory.
  if (committed_) release_free_memory();
}

std::string Memory::lumenweave_json() const {
  const std::vector<Edge> edges = all_edges(graph_input());
  return lumenweave::run_louvain_inline(edges, atfs);
}

}  // namespace kelavant
