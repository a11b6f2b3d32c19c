// Density measurement and densification of the memory.
//
// density::measure checks that the memory's records are linked into the graph
// and that each can be found again by a query for its rarest word (a probe);
// density::ensure raises a failing memory's density by appending concept
// pairs (ATF id, term) and rebuilding, in rounds. Neither fails. measure only
// reads (the caller holds at least the memory read lock); ensure stages its
// pairs and rebuilds in a MemoryChange, so that the memory changes whole or
// not at all, and commits it at the end, or, given the change, leaves that to
// its caller; the caller holds the memory write lock for the whole call. Both
// run their per-record loops on the data-parallel pool with results in record
// order, so nothing depends on the schedule.
#ifndef KELAVANT_CORE_DENSITY_H_
#define KELAVANT_CORE_DENSITY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/index.h"
#include "core/json/json.h"
#include "core/json/record.h"

namespace kelavant {

// The density thresholds, read once from the configuration key "density" and
// never written. JSON keys (external format) are the field names.
struct DensityPolicy {
  std::uint64_t min_links_per_function = 2;
  std::uint64_t max_isolated_functions = 0;
  double min_probe_recall = 0.95;
  std::uint64_t probe_k = 5;
  std::uint64_t max_probes = 400;
  std::uint64_t max_rounds = 3;
  double max_concept_df_ratio = 0.5;
};

// The density measurement of a memory. Written as JSON with the keys in field
// order (part of the external format).
struct DensityReport {
  std::uint64_t functions = 0;  // function-level nodes
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;  // distinct edges
  std::uint64_t blocks = 0;
  std::uint64_t concept_nodes = 0;
  std::uint64_t isolated_functions = 0;      // function nodes without a neighbour
  std::uint64_t min_links_per_function = 0;  // smallest function degree; 0 without functions
  double mean_links_per_function = 0.0;
  double avg_degree = 0.0;                  // 2 x edges / nodes
  double singleton_block_ratio = 0.0;       // one-member blocks / blocks
  std::uint64_t vocabulary = 0;             // indexed words
  std::uint64_t probes = 0;                 // probes checked
  double probe_recall = 1.0;                // successes / probes; 1 when none was checked
  std::vector<std::string> probe_failures;  // ATF ids of the first 20 failed probes
  bool passes = false;                      // no violation
  std::vector<std::string> violations;

  bool operator==(const DensityReport&) const = default;
};

// The result of density::ensure. Written as JSON with the keys in field order.
struct DensityOutcome {
  DensityReport before;      // the first measurement
  DensityReport after;       // after the last round that added pairs (else a copy of before)
  std::uint64_t rounds = 0;  // rounds run, a final one that added nothing included
  std::uint64_t concepts_added = 0;  // pairs appended over all rounds

  bool operator==(const DensityOutcome&) const = default;
};

json::Value to_json(const DensityReport& report);
json::Value to_json(const DensityOutcome& outcome);
// The summary of an outcome (the "density" member of the "ingest" reply):
// {"passes", "rounds", "concepts_added", "violations"}, with the last
// measurement's "passes" and "violations".
json::Value summary_json(const DensityOutcome& outcome);

struct Memory;
class MemoryChange;

namespace density {

// One record's probe: its rarest word and that word's document frequency.
struct Probe {
  std::string atf_id;
  std::string word;
  std::uint64_t df = 0;  // nodes whose postings hold the word

  bool operator==(const Probe&) const = default;
};

// The probe of the record `atf_id`: among the content words of its function
// node's label and text (words of ASCII digits only dropped), the one with the
// smallest document frequency in `index`, ties to the byte-wise smaller word.
// None when the record has no node or no such word.
std::optional<Probe> probe_terms(const Graph& graph, const Index& index, std::string_view atf_id);

// The probes of all records of `memory` that have one, in record order: each
// what probe_terms gives, found through the words the index lists for each
// node instead of analysing the node's texts again.
std::vector<Probe> probes(const Memory& memory);

// Link statistics of the function nodes and blocks, probe recall of a sample
// of the probes, and the violations of `policy`, in the order of the checks.
// Reads memory.graph, memory.index and memory.atfs; changes nothing.
DensityReport measure(const Memory& memory, const DensityPolicy& policy);

// While `memory` fails `policy` (at most policy.max_rounds rounds): appends
// concept pairs for the top terms of weakly linked records and of records
// whose probe failed, rebuilds and measures again. Stops early when a round
// finds nothing to add or the memory passes. All or nothing: the rounds are
// staged in a MemoryChange and committed at the end. REQUIRES: the caller
// holds the memory write lock; the rebuilds run the memory's embedder.
DensityOutcome ensure(Memory& memory, const DensityPolicy& policy);

// The same on the memory as `change` sees it; pairs and rebuilds go to its
// draft, and the caller commits (or drops) the change.
DensityOutcome ensure(MemoryChange& change, const DensityPolicy& policy);

}  // namespace density

}  // namespace kelavant

namespace kelavant::json {
template <>
struct Reader<DensityPolicy> {
  static Result<DensityPolicy> read(const Value& v, const ReadContext& ctx) {
    static const auto* const kReader = new StructReader<DensityPolicy>(
        std::move(StructReader<DensityPolicy>("struct DensityPolicy")
                      .field("min_links_per_function", &DensityPolicy::min_links_per_function)
                      .field("max_isolated_functions", &DensityPolicy::max_isolated_functions)
                      .field("min_probe_recall", &DensityPolicy::min_probe_recall)
                      .field("probe_k", &DensityPolicy::probe_k)
                      .field("max_probes", &DensityPolicy::max_probes)
                      .field("max_rounds", &DensityPolicy::max_rounds)
                      .field("max_concept_df_ratio", &DensityPolicy::max_concept_df_ratio)));
    return kReader->read(v, ctx);
  }
};
}  // namespace kelavant::json

#endif  // KELAVANT_CORE_DENSITY_H_
