// The engine's memory store: ATF records with their link pairs, concept pairs
// and texts, and what is derived from them (graph, index, dense vectors of the
// function nodes, kept current through an embedding cache).
#ifndef KELAVANT_CORE_MEMORY_H_
#define KELAVANT_CORE_MEMORY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/index.h"
#include "core/ingest.h"
#include "core/json/json.h"
#include "core/lumenweave/parser.h"
#include "core/text_embedder.h"

namespace kelavant {

// One document handed to Memory::ingest_many; the texts are borrowed.
struct IngestDocument {
  std::string_view text;
  Format format = Format::Auto;
  std::string_view source;
};

// The result of Memory::ingest_many. Written as JSON with the keys in field
// order (part of the external format).
struct IngestReport {
  std::uint64_t atfs_added = 0;  // records parsed from the batch, before merging
  std::uint64_t atfs_total = 0;  // records in the memory after the merge
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;  // distinct edges
  std::uint64_t blocks = 0;

  json::Value to_json() const;
  bool operator==(const IngestReport&) const = default;
};

// What the embedding cache holds for a node id: the fnv1a64 hash of the text
// that was embedded and the vector obtained for it.
struct EmbedCacheEntry {
  std::uint64_t hash;
  std::vector<float> vector;
  bool operator==(const EmbedCacheEntry&) const = default;
};

// Memory has no lock of its own: the engine guards it with the reader-writer
// lock Vant::memory_mu_. Writers (ingest_many, rebuild, refresh_dense,
// set_embedder, clear, and anyone changing the fields) hold the write lock;
// lumenweave_json and reads of the fields need at least the read lock.
//
// `graph`, `index` and `dense` are derived: they are current after rebuild(),
// which every change of records, links or concepts ends with (clear() empties
// them instead). Node indices in `dense` are positions in `graph.nodes`.
// Cache entries survive rebuilds; set_embedder() and clear() empty the cache.
// A draft's graph keeps its community edges (Graph::community_edges) for the
// next rebuild of the change; the memory's own never does.
//
// Nothing here fails: document content never produces an error, and a failed
// embedding only leaves vectors missing or outdated (no message); the next
// refresh tries the stale nodes again.
struct Memory {
  std::vector<Atf> atfs;         // merge order, unique ids
  std::vector<IdPair> links;     // (source ATF id, target id)
  std::vector<IdPair> concepts;  // (ATF id, concept term)
  Graph graph;
  Index index;
  std::vector<DenseVector> dense;          // function nodes with a cached vector, ascending node
  TextMap texts;                           // ATF id -> searchable text
  StringMap<EmbedCacheEntry> embed_cache;  // node id ("F_" + ATF id) -> entry
  std::shared_ptr<TextEmbedder> embedder;
  ClusterEngine cluster_engine = ClusterEngine::Deterministic;
  // Set only in the draft of a MemoryChange: the memory the draft is to
  // replace. The draft's `embed_cache` then holds only the entries it added
  // or replaced, and refresh_dense looks behind them into this memory's
  // cache, which stays untouched until the change commits.
  const Memory* draft_of = nullptr;
  // Set only in a draft that holds the records, pairs and texts of the
  // memory it is to replace, lent for the change instead of copied (see
  // MemoryChange). While they are lent, the draft may only append records
  // and pairs and add the texts of ids the texts lack, as long as the texts
  // map does not rehash (the order it lists its keys in would not come back
  // when the added texts are erased); any other change of them calls
  // own_records() first.
  struct Lent {
    Memory* owner;
    // The lengths of the lent lists, and the ids of the texts added since.
    std::size_t atfs = 0, links = 0, concepts = 0;
    std::vector<std::string_view> added_texts;
  };
  std::optional<Lent> lent;

  // Parses `docs` on the data-parallel pool, settles the ids of their
  // passages so that a passage replaces no record but the same passage (see
  // ingest::settle_passage_ids in passage_ids.h), merges them in order (an id belongs to the
  // last document that defines it; stored records of redefined ids and the
  // link and concept pairs whose first id is redefined are dropped first),
  // rebuilds and reports. Runs the embedder (through rebuild) on the
  // caller's thread. Writes the "ingest_many parse+merge" timing line when
  // KELAVANT_TIMING is set.
  IngestReport ingest_many(std::span<const IngestDocument> docs);

  // Rebuilds graph, index and dense vectors from the current records. The
  // index is built on an earlier one (Index::build over an earlier graph):
  // that of `earlier` when given (its graph and index must stay unchanged
  // for the call), else this memory's own, or, while this memory's graph is
  // empty (a draft's first rebuild), that of the memory the draft is to
  // replace. It is built from scratch when there is none or its graph is
  // empty, and when more than half of the new graph's nodes are new or
  // changed. Writes the "rebuild" timing line when KELAVANT_TIMING is set.
  void rebuild(const Memory* earlier = nullptr);
  // The same rebuild after concept pairs were appended (and nothing else
  // changed) since the last one, which had the first `earlier_concepts`: in
  // a draft, whose rebuilds keep the community edges, the graph is built on
  // the current one (Graph::build_with_concepts); otherwise as rebuild().
  void rebuild_with_concepts(std::size_t earlier_concepts);

  // Brings `dense` and the cache up to date with `graph`: embeds, in one call,
  // the function nodes without a cache entry or whose embedding text changed.
  void refresh_dense();

  // Replaces the embedder reference (none detaches it), empties the cache and
  // refreshes the dense vectors; an exception on the way (an allocation
  // failure) leaves the earlier embedder, cache and vectors. REQUIRES: not a
  // draft.
  void set_embedder(std::shared_ptr<TextEmbedder> new_embedder);

  // Empties records, pairs, texts, graph, index, dense list and cache; keeps
  // the embedder and the cluster engine. No rebuild or embedding follows.
  void clear();

  // The lumenweave view of the current records as compact JSON text (always
  // from the lumenweave clusterer, whatever `cluster_engine` says).
  std::string lumenweave_json() const;

  // The view of the memory that Graph::build and all_edges read.
  GraphInput graph_input() const;

  // In a draft with lent records: copies the records, pairs and texts as
  // they are and gives the lent ones back to their owner as they were lent;
  // an exception on the way (an allocation failure) leaves them lent. Does
  // nothing otherwise.
  void own_records();
  // Gives lent records, pairs and texts back as they were lent. Cannot fail.
  void give_back_records() noexcept;

 private:
  // The rebuild behind both: the graph built anew, or on the current one
  // with the concept pairs from `earlier_concepts` on added; the index built
  // beside its community finder, on `earlier`'s when given.
  void rebuild_on(const Memory* earlier, std::optional<std::size_t> earlier_concepts);
};

// A change of the memory that happens whole or not at all. The first call of
// draft() builds a draft beside the memory: the memory's records, pairs and
// texts, lent to it (moved, not copied: the write lock keeps everyone else
// out), the same embedder and cluster engine, and empty derived parts, which
// the operation then changes and rebuilds. commit() installs the draft with
// moves that cannot fail. A change dropped without commit (an error, an
// exception such as std::bad_alloc anywhere in the operation) gives back what
// was lent as it was lent, so the memory is exactly as it was; until then
// the memory's own record lists are empty, and only the draft
// (current()) shows them. What the memory held before a commit is freed
// when the change is dropped, so a change made before the lock is taken
// frees it after the lock is released, while no other command waits.
// REQUIRES: the memory write lock is held from the first call of current()
// or draft() until commit or drop, and from then until the lock is released
// nothing but dropping is done with the change.
class MemoryChange {
 public:
  explicit MemoryChange(Memory& memory) : live_(memory) {}
  // After a commit, frees what the memory held before; without one, gives
  // the draft's lent records back and frees the draft.
  ~MemoryChange();
  MemoryChange(const MemoryChange&) = delete;
  MemoryChange& operator=(const MemoryChange&) = delete;

  // The memory as the change sees it: the draft once there is one.
  const Memory& current() const { return draft_ != nullptr && !committed_ ? *draft_ : live_; }
  // The draft, built on first use.
  Memory& draft();
  // Installs the draft, if one was built; the draft then holds what the
  // memory held before, until the change is dropped. Only its first step
  // (room in the memory's embedding cache for the draft's entries) can fail,
  // and then nothing has changed.
  void commit();

 private:
  Memory& live_;
  std::unique_ptr<Memory> draft_;
  bool committed_ = false;
};

// The text a function node is embedded with: its label with "_" turned into
// spaces, a line feed, and its text.
std::string embedding_text(const Node& node);

}  // namespace kelavant

#endif  // KELAVANT_CORE_MEMORY_H_
