// The passage-id rule across a batch: the ids of the passages of parsed
// documents, settled against what the store holds and against each other, so
// that ingesting documents together gives the ids that ingesting them one
// after another would give.
//
// Pure (settle_passage_ids changes only the results it is given), never fails
// on document content, and may run on many threads at once on different
// results.
#ifndef KELAVANT_CORE_PASSAGE_IDS_H_
#define KELAVANT_CORE_PASSAGE_IDS_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/ingest.h"
#include "core/lumenweave/parser.h"

namespace kelavant::ingest {

// What a store holds already, as settle_passage_ids reads it: its records,
// and the text it holds under an id (none when it holds no text there).
struct StoredRecords {
  std::span<const Atf> atfs;
  std::function<std::optional<std::string_view>(std::string_view id)> text;
};

// Settles the passage ids of a batch of parsed documents (docs[i] read from a
// document of sources[i]) so that they are the ids that ingesting the
// documents one after another into `stored` would give.
//
// The passages are the records the plain-text reader made (the last
// Ingested::passages records of each document); every other record keeps the
// id its reader gave it, and replaces by that id. The passages are walked
// document by document and in record order, each against what the store, the
// earlier documents and the earlier passages of its own document leave under
// its candidate ids (see passage_id_candidate). The record there is the same
// passage when it is a passage record of the passage's text: action "Passage",
// no input, logic, access or events, the passage's data connections, and the
// passage's text under the id. A passage takes the first candidate that holds
// the same passage; when none does, the first candidate that no record holds.
// A candidate that another record of its own document has is never taken. So
// a passage replaces no record but itself, and a text comes back to the id it
// is stored under even when an earlier candidate is free. Renamed passages
// keep their records' contents and texts; nothing else changes.
//
// A stored record is judged by what it holds, not by the reader that made it:
// a snapshot does not say, so an engine after "restore" could not know, and the
// ids of a batch would then depend on whether the memory had been restored.
// The test above is the strictest one that every passage record passes; an ATF
// record passes it only when it equals, field for field and in its text, the
// record the plain-text reader makes of its text. Records of earlier documents
// of the batch are judged the same way, as they will be once stored.
//
// The work is a few lookups per passage and per record that holds an id of
// one of the families, however many records share a natural id: no family is
// scanned for a passage. Returns how many candidate ids were looked at, a
// measure of that work that the tests bound.
// REQUIRES: sources.size() == docs.size(); each document as ingest::ingest
// returns it.
std::size_t settle_passage_ids(std::span<Ingested> docs, std::span<const std::string_view> sources,
                               const StoredRecords& stored);

}  // namespace kelavant::ingest

#endif  // KELAVANT_CORE_PASSAGE_IDS_H_
