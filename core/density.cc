#include "core/density.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/lumenweave/parser.h"
#include "core/memory.h"
#include "core/par.h"
#include "core/query.h"
#include "core/text.h"

namespace kelavant {
namespace {

// Keys of the density report and outcome (part of the external format).
constexpr std::string_view kFunctions = "functions";
constexpr std::string_view kNodes = "nodes";
constexpr std::string_view kEdges = "edges";
constexpr std::string_view kBlocks = "blocks";
constexpr std::string_view kConceptNodes = "concept_nodes";
constexpr std::string_view kIsolatedFunctions = "isolated_functions";
constexpr std::string_view kMinLinksPerFunction = "min_links_per_function";
constexpr std::string_view kMeanLinksPerFunction = "mean_links_per_function";
constexpr std::string_view kAvgDegree = "avg_degree";
constexpr std::string_view kSingletonBlockRatio = "singleton_block_ratio";
constexpr std::string_view kVocabulary = "vocabulary";
constexpr std::string_view kProbes = "probes";
constexpr std::string_view kProbeRecall = "probe_recall";
constexpr std::string_view kProbeFailures = "probe_failures";
constexpr std::string_view kPasses = "passes";
constexpr std::string_view kViolations = "violations";
constexpr std::string_view kBefore = "before";
constexpr std::string_view kAfter = "after";
constexpr std::string_view kRounds = "rounds";
constexpr std::string_view kConceptsAdded = "concepts_added";

constexpr std::size_t kMaxListedFailures = 20;
// Below this many records every word of a target may become a concept.
constexpr std::size_t kMinRecordsForDfRatio = 10;
constexpr std::uint64_t kFirstBudget = 4;

json::Value string_array(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

// Words made only of the ASCII digits never serve as probes or concepts.
bool ascii_digits_only(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t document_frequency(const Index& index, std::string_view word) {
  auto it = index.words.find(word);
  return it == index.words.end() ? 0 : it->second.size();
}

// "%.3f": three digits after the point, correctly rounded from the exact
// binary value (ties to even).
std::string three_decimals(double d) {
  const int n = std::snprintf(nullptr, 0, "%.3f", d);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.3f", d);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string function_id(std::string_view atf_id) {
  std::string id(kFunctionPrefix);
  id.append(atf_id);
  return id;
}

// Hash set of (ATF id, term) pairs.
struct PairHash {
  std::size_t operator()(const IdPair& p) const {
    const std::size_t a = std::hash<std::string>{}(p.first);
    const std::size_t b = std::hash<std::string>{}(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
using PairSet = std::unordered_set<IdPair, PairHash>;

// The stems of words met so far, each with whether it is made only of ASCII
// digits (such a stem is never a candidate). Words repeat across records, so
// one memo for a range of records spares most stemming.
using StemMemo = StringMap<std::pair<std::string, bool>>;

struct TermCount {
  std::string term;
  std::uint64_t tf = 0;  // occurrences in the record
  std::uint64_t df = 0;  // records holding it
  std::size_t hash = 0;  // StringHash of the term
};

// A record's candidate concept terms with their counts: the distinct stems of
// the content words of its id, action, input, logic and text, stems of digits
// only dropped, in first occurrence order, each with its number of
// occurrences.
std::vector<TermCount> candidate_terms(const Atf& atf, const TextMap& texts, StemMemo& memo) {
  std::string joined = atf.id;
  joined += ' ';
  joined += atf.action;
  joined += ' ';
  joined += atf.input;
  joined += ' ';
  joined += atf.logic;
  joined += ' ';
  if (auto it = texts.find(atf.id); it != texts.end()) joined += it->second;
  std::vector<TermCount> out;
  StringMap<std::size_t> slot;
  for (std::string& word : text::terms(joined)) {
    auto stemmed = memo.find(word);
    if (stemmed == memo.end()) {
      std::string s = text::stem(word);
      const bool digits = ascii_digits_only(s);
      stemmed =
          memo.emplace(std::move(word), std::pair<std::string, bool>(std::move(s), digits)).first;
    }
    const auto& [s, digits] = stemmed->second;
    if (digits) continue;
    auto [it, inserted] = slot.emplace(s, out.size());
    if (inserted) out.push_back({s, 0, 0, StringHash{}(it->first)});
    ++out[it->second].tf;
  }
  return out;
}

// Shards of the document-frequency count: each shard counts the terms whose
// hash falls into it, so the shards are counted at the same time.
constexpr std::size_t kDfShards = 16;

// Sets each term's df: the number of records whose list holds it.
void count_document_frequencies(std::vector<std::vector<TermCount>>& per_record) {
  // Chunks of records sort pointers to their terms into the shards; each
  // shard then counts its terms over all chunks and writes the counts back.
  // A term belongs to one shard, so no two tasks write the same term.
  constexpr std::size_t kChunk = 1024;
  const std::size_t n = per_record.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  using Buckets = std::array<std::vector<TermCount*>, kDfShards>;
  const std::vector<Buckets> buckets = par::map_index(chunks, [&](std::size_t c) {
    Buckets out;
    for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      for (TermCount& t : per_record[i]) out[t.hash % kDfShards].push_back(&t);
    }
    return out;
  });
  // Keyed by each term's hash as computed once for it.
  struct Key {
    std::string_view term;
    std::size_t hash;
    bool operator==(const Key& o) const { return term == o.term; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.hash; }
  };
  par::map_index(kDfShards, [&](std::size_t s) {
    std::unordered_map<Key, std::uint64_t, KeyHash> counts;
    for (const Buckets& b : buckets) {
      for (const TermCount* t : b[s]) ++counts[Key{t->term, t->hash}];
    }
    for (const Buckets& b : buckets) {
      for (TermCount* t : b[s]) t->df = counts.find(Key{t->term, t->hash})->second;
    }
    return s;
  });
}

}  // namespace

json::Value to_json(const DensityReport& r) {
  json::Object o;
  o.push_back(std::string(kFunctions), r.functions);
  o.push_back(std::string(kNodes), r.nodes);
  o.push_back(std::string(kEdges), r.edges);
  o.push_back(std::string(kBlocks), r.blocks);
  o.push_back(std::string(kConceptNodes), r.concept_nodes);
  o.push_back(std::string(kIsolatedFunctions), r.isolated_functions);
  o.push_back(std::string(kMinLinksPerFunction), r.min_links_per_function);
  o.push_back(std::string(kMeanLinksPerFunction), r.mean_links_per_function);
  o.push_back(std::string(kAvgDegree), r.avg_degree);
  o.push_back(std::string(kSingletonBlockRatio), r.singleton_block_ratio);
  o.push_back(std::string(kVocabulary), r.vocabulary);
  o.push_back(std::string(kProbes), r.probes);
  o.push_back(std::string(kProbeRecall), r.probe_recall);
  o.push_back(std::string(kProbeFailures), string_array(r.probe_failures));
  o.push_back(std::string(kPasses), r.passes);
  o.push_back(std::string(kViolations), string_array(r.violations));
  return json::Value(std::move(o));
}

json::Value to_json(const DensityOutcome& outcome) {
  json::Object o;
  o.push_back(std::string(kBefore), to_json(outcome.before));
  o.push_back(std::string(kAfter), to_json(outcome.after));
  o.push_back(std::string(kRounds), outcome.rounds);
  o.push_back(std::string(kConceptsAdded), outcome.concepts_added);
  return json::Value(std::move(o));
}

json::Value summary_json(const DensityOutcome& outcome) {
  json::Object o;
  o.push_back(std::string(kPasses), outcome.after.passes);
  o.push_back(std::string(kRounds), outcome.rounds);
  o.push_back(std::string(kConceptsAdded), outcome.concepts_added);
  o.push_back(std::string(kViolations), string_array(outcome.after.violations));
  return json::Value(std::move(o));
}

namespace density {

std::optional<Probe> probe_terms(const Graph& graph, const Index& index, std::string_view atf_id) {
  const std::optional<NodeIndex> node = graph.find(function_id(atf_id));
  if (!node.has_value()) return std::nullopt;
  const Node& n = graph.nodes[*node];
  std::string joined(n.label);
  joined += ' ';
  joined += n.text;
  std::vector<std::string> words = text::terms(joined);
  std::erase_if(words, [](const std::string& w) { return ascii_digits_only(w); });
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.empty()) return std::nullopt;

  // Ascending words: the first smallest frequency is the byte-wise smallest.
  std::size_t best = 0;
  std::uint64_t best_df = document_frequency(index, words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::uint64_t df = document_frequency(index, words[i]);
    if (df < best_df) {
      best = i;
      best_df = df;
    }
  }
  return Probe{std::string(atf_id), std::move(words[best]), best_df};
}

std::vector<Probe> probes(const Memory& memory) {
  const Graph& graph = memory.graph;
  const Index& index = memory.index;
  // An index made by hand (tests) may not list the nodes' words.
  if (index.node_word_starts.size() != graph.nodes.size() + 1) {
    return par::collect(memory.atfs, [&](const Atf& atf) {
      std::vector<Probe> one;
      if (std::optional<Probe> p = probe_terms(graph, index, atf.id)) one.push_back(std::move(*p));
      return one;
    });
  }
  // A node's content words are those whose postings list it, so its probe
  // word is the one of least document frequency among them; ascending
  // positions are ascending words, so the first of equal frequency wins.
  // Measuring bench/corpus.py's 100 000 passages took 18 ms this way instead
  // of 0.85 s analysing the texts (density::measure timed alone; it runs
  // before and after each round of the "ingest_batch density" timing line).
  const std::vector<char> digits_only = par::map_index(index.words.size(), [&](std::size_t k) {
    return static_cast<char>(ascii_digits_only(index.words.key(k)) ? 1 : 0);
  });
  return par::collect(memory.atfs, [&](const Atf& atf) {
    std::vector<Probe> one;
    const std::optional<NodeIndex> node = graph.find(function_id(atf.id));
    if (!node.has_value()) return one;
    std::size_t best = SIZE_MAX;
    std::uint64_t best_df = 0;
    for (std::uint32_t k : index.words_of(*node)) {
      if (digits_only[k] != 0) continue;
      const std::uint64_t df = index.words.list(k).size();
      if (best == SIZE_MAX || df < best_df) {
        best = k;
        best_df = df;
      }
    }
    if (best != SIZE_MAX) one.push_back(Probe{atf.id, std::string(index.words.key(best)), best_df});
    return one;
  });
}

DensityReport measure(const Memory& memory, const DensityPolicy& policy) {
  const Graph& graph = memory.graph;
  const Index& index = memory.index;
  DensityReport r;

  const std::vector<NodeIndex> functions = graph.function_nodes();
  r.functions = functions.size();
  std::uint64_t degree_sum = 0;
  std::uint64_t min_degree = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t below_min = 0;
  for (NodeIndex f : functions) {
    const std::uint64_t d = graph.degree(f);
    degree_sum += d;
    min_degree = std::min(min_degree, d);
    if (d == 0) ++r.isolated_functions;
    if (d < policy.min_links_per_function) ++below_min;
  }
  if (!functions.empty()) {
    r.min_links_per_function = min_degree;
    r.mean_links_per_function =
        static_cast<double>(degree_sum) / static_cast<double>(functions.size());
  }

  r.blocks = graph.blocks.size();
  std::uint64_t singletons = 0;
  for (const Block& b : graph.blocks) singletons += b.members.size() == 1 ? 1 : 0;

  const std::vector<Probe> probes = density::probes(memory);

  const std::size_t step =
      std::max<std::size_t>(probes.size() / std::max<std::uint64_t>(policy.max_probes, 1), 1);
  std::vector<const Probe*> checked;
  for (std::size_t i = 0; i < probes.size(); i += step) {
    if (probes[i].df <= policy.probe_k) checked.push_back(&probes[i]);
  }
  r.probes = checked.size();

  const std::vector<char> found = par::map(checked, [&](const Probe* p) -> char {
    const QueryResult q = query_with(graph, index, p->word, policy.probe_k, nullptr);
    if (!q.matched) return 0;
    const std::string want = function_id(p->atf_id);
    return std::any_of(q.hits.begin(), q.hits.end(), [&](const Hit& h) { return h.id == want; })
               ? 1
               : 0;
  });
  std::uint64_t successes = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] != 0) {
      ++successes;
    } else if (r.probe_failures.size() < kMaxListedFailures) {
      r.probe_failures.push_back(checked[i]->atf_id);
    }
  }
  r.probe_recall =
      checked.empty() ? 1.0 : static_cast<double>(successes) / static_cast<double>(checked.size());

  r.nodes = graph.nodes.size();
  r.edges = graph.edge_count;
  for (const Node& node : graph.nodes) r.concept_nodes += node.level == Level::Concept ? 1 : 0;
  r.avg_degree =
      r.nodes == 0 ? 0.0 : static_cast<double>(2 * r.edges) / static_cast<double>(r.nodes);
  r.singleton_block_ratio =
      r.blocks == 0 ? 0.0 : static_cast<double>(singletons) / static_cast<double>(r.blocks);
  r.vocabulary = index.vocabulary.size();

  if (r.functions == 0) r.violations.push_back("memory has no ATFs");
  if (r.isolated_functions > policy.max_isolated_functions) {
    r.violations.push_back(std::to_string(r.isolated_functions) + " isolated ATFs (max " +
                           std::to_string(policy.max_isolated_functions) + ")");
  }
  if (r.functions > 0 && r.min_links_per_function < policy.min_links_per_function) {
    r.violations.push_back(std::to_string(below_min) + " ATFs have < " +
                           std::to_string(policy.min_links_per_function) + " links");
  }
  if (policy.min_probe_recall > r.probe_recall) {
    r.violations.push_back("probe recall " + three_decimals(r.probe_recall) + " < " +
                           three_decimals(policy.min_probe_recall));
  }
  r.passes = r.violations.empty();
  return r;
}

DensityOutcome ensure(Memory& memory, const DensityPolicy& policy) {
  MemoryChange change(memory);
  DensityOutcome out = ensure(change, policy);
  change.commit();
  return out;
}

DensityOutcome ensure(MemoryChange& change, const DensityPolicy& policy) {
  DensityOutcome out;
  out.before = measure(change.current(), policy);
  out.after = out.before;
  if (out.before.passes) return out;

  const std::uint64_t min_links = std::max<std::uint64_t>(policy.min_links_per_function, 1);
  // The rounds change only the concept pairs: the records and texts, and so
  // the candidate terms and their frequencies, are those of the first round
  // in every round, and are computed once (each further round is spared one
  // analysis of every record's texts).
  std::vector<std::vector<TermCount>> per_record;
  PairSet existing;
  while (out.rounds < policy.max_rounds && out.after.functions != 0) {
    // The rounds read the memory as it stands; the first one that adds pairs
    // moves the work onto the change's draft.
    const Memory& memory = change.current();
    const std::uint64_t r = out.rounds;
    // 4 << r in 64 bits: the value is carried out (0) from round 62 on.
    const std::uint64_t budget = r >= 62 ? 0 : kFirstBudget << r;

    const std::unordered_set<std::string> failed(out.after.probe_failures.begin(),
                                                 out.after.probe_failures.end());
    const std::size_t n = memory.atfs.size();
    if (r == 0) {
      // A memo of stems per range of records.
      constexpr std::size_t kRecords = 512;
      per_record.assign(n, {});
      par::map_index((n + kRecords - 1) / kRecords, [&](std::size_t c) {
        StemMemo memo;
        for (std::size_t i = c * kRecords; i < std::min(n, (c + 1) * kRecords); ++i) {
          per_record[i] = candidate_terms(memory.atfs[i], memory.texts, memo);
        }
        return 0;
      });
      count_document_frequencies(per_record);
      existing.insert(memory.concepts.begin(), memory.concepts.end());
    }

    // Each record's pairs, in record order.
    std::vector<IdPair> added = par::collect_index(n, [&](std::size_t i) {
      std::vector<IdPair> pairs;
      const std::string& id = memory.atfs[i].id;
      const std::optional<NodeIndex> node = memory.graph.find(function_id(id));
      const std::uint64_t degree = node.has_value() ? memory.graph.degree(*node) : 0;
      const bool target = degree < min_links || failed.contains(id) || (r > 0 && degree < budget);
      if (!target) return pairs;

      const std::vector<TermCount>& terms = per_record[i];
      std::vector<const TermCount*> eligible;
      for (const TermCount& t : terms) {
        if (n < kMinRecordsForDfRatio ||
            static_cast<double>(t.df) / static_cast<double>(n) <= policy.max_concept_df_ratio) {
          eligible.push_back(&t);
        }
      }
      if (eligible.empty()) {
        for (const TermCount& t : terms) eligible.push_back(&t);
      }
      // Terms shared with another record first, the least widespread first.
      std::sort(eligible.begin(), eligible.end(), [](const TermCount* a, const TermCount* b) {
        const bool sa = a->df >= 2;
        const bool sb = b->df >= 2;
        if (sa != sb) return sa;
        if (a->df != b->df) return a->df < b->df;
        if (a->tf != b->tf) return a->tf > b->tf;
        return a->term < b->term;
      });
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(budget, eligible.size()));
      for (std::size_t k = 0; k < take; ++k) {
        IdPair pair{id, eligible[k]->term};
        // A stored pair still uses up its place in the budget.
        if (!existing.contains(pair)) pairs.push_back(std::move(pair));
      }
      return pairs;
    });
    std::sort(added.begin(), added.end());
    added.erase(std::unique(added.begin(), added.end()), added.end());

    ++out.rounds;
    if (added.empty()) break;
    out.concepts_added += added.size();
    existing.insert(added.begin(), added.end());
    Memory& draft = change.draft();
    const std::size_t earlier_concepts = draft.concepts.size();
    draft.concepts.insert(draft.concepts.end(), std::make_move_iterator(added.begin()),
                          std::make_move_iterator(added.end()));
    // Only concept pairs were added since the draft's last rebuild, if it had
    // one.
    draft.rebuild_with_concepts(earlier_concepts);
    out.after = measure(draft, policy);
    if (out.after.passes) break;
  }
  return out;
}

}  // namespace density
}  // namespace kelavant
