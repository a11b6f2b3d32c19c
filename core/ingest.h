// Input formats of documents, the per-document parse result and the readers
// that produce it: ATF markdown, entity-tag text, plain-text passages, and the
// driver that routes a document to them. Settling passage ids across the
// documents of a batch is passage_ids.h's.
//
// Every function here is pure (its result is its only effect), never fails on
// document content, and may run on many threads at once; the only shared
// state is the immutable entity_tag_re().
#ifndef KELAVANT_CORE_INGEST_H_
#define KELAVANT_CORE_INGEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"
#include "core/lumenweave/parser.h"

namespace kelavant {

// Input format of a document. The spellings are part of the external format.
enum class Format : std::uint8_t { Auto = 0, Atf = 1, EntityTags = 2, Text = 3 };

inline constexpr json::Variant<Format> kFormatVariants[] = {
    {"auto", Format::Auto},
    {"atf", Format::Atf},
    {"entity_tags", Format::EntityTags},
    {"text", Format::Text},
};

// Ingested: the parse result of one document, owning its parts. Plain data.
// An empty value is the starting point of every reader.
struct Ingested {
  // Records; after ingest::ingest the ids are unique and in first-seen order.
  std::vector<Atf> atfs;
  // (source record id, target id) pairs, from the "links" and "context_links"
  // fields of ATF markdown only.
  std::vector<std::pair<std::string, std::string>> links;
  // Record id to its searchable text. Iteration order is unspecified. A text
  // may exist for an id that has no record.
  std::unordered_map<std::string, std::string> texts;
  // How many of the last records the plain-text reader made: its passages,
  // which alone take part in the passage-id rule (see passage_ids.h). In an
  // "auto" document they follow the ATF and entity-tag records.
  std::size_t passages = 0;

  // Consumes `other`: appends its records and link pairs after ours in order
  // and inserts its texts, replacing ours for the same id. Nothing is merged
  // or deduplicated. The passages are those at the end of the result: ours
  // and other's when all of other's records are passages, else other's.
  void extend(Ingested other);
};

namespace ingest {

// Parses one document by its format, falls back to plain-text passages of the
// whole text when a non-"text" document yields no record but holds an
// alphanumeric character, and merges records that share an id (first-seen
// order; data connections, access and events united and sorted; the first
// non-empty logic). `source` names the document for passage ids. "auto"
// routes the lines from a '#' line that names an ATF id (a non-empty one, as
// parse_atf reads it) to parse_atf, and from any other '#' line to the
// entity-tag and plain-text readers, where it is a heading. The readers
// see the document through unify_lines, so every line-end convention gives
// the same result.
Ingested ingest(std::string_view text, Format format, std::string_view source);

// The document as the readers below expect it: every CR LF and every lone CR
// becomes a line feed, and every line holding only white space becomes empty,
// so that a blank line separates blocks and paragraphs whatever its line end
// and its spaces. Nothing (std::nullopt) when `text` is already in that form,
// which is the only case where the readers may be given the text itself.
std::optional<std::string> unify_lines(std::string_view text);

// ATF markdown: a heading line carrying "[ID:" opens a record, "**Key:** value"
// lines fill its fields, other lines are free text of the record.
Ingested parse_atf(std::string_view text);

// Entity-tag text: the records of lumenweave::parse_markdown and, per target
// of each block, the block with its tags reduced to their names (read with
// entity_tag_re()), underscores turned into spaces. No link pairs.
Ingested parse_entity_tags(std::string_view text);

// Plain text: paragraphs (cut at "\n\n") cut into sentences, grouped into
// passages of at most 3 sentences and about 480 bytes; one "Passage" record
// per passage. Its id is the passage id of the first candidate (see
// passage_id_candidate) that no earlier passage of the text with a different
// text holds, so two passages share an id only when their texts are equal;
// finding it costs a lookup or two however many passages share the natural
// id. Every record is a passage (Ingested::passages). No link pairs.
Ingested parse_text(std::string_view text, std::string_view source);

// The base of the passage ids of a document from `source`: the words of
// `source` joined with "_", or "doc" when it has none.
std::string passage_base(std::string_view source);

// The natural id of a passage: `base`, "_" and the low 32 bits of
// fnv1a64(text) as 8 lower-case hexadecimal digits.
std::string passage_id(std::string_view base, std::string_view text);

// The ids a passage may take, tried in order k = 1, 2, 3, ...: its natural id
// for k = 1, then the natural id followed by "_2", "_3", ... (the passage's
// family). A passage stays under the candidate where it is stored, and
// otherwise takes the first one that no other record holds (see
// settle_passage_ids in passage_ids.h), so an id that no other record holds
// stays the natural id.
std::string passage_id_candidate(std::string_view natural, std::size_t k);

// The driver's merge of records that share an id: the first record of each id
// is kept in first-seen order; later ones are merged into it (data
// connections united, sorted, deduplicated; access and events cut at ',',
// trimmed, united, sorted, deduplicated and joined with ","; the logic filled
// in when still empty) and dropped. A record whose id occurs once is returned
// exactly as given.
std::vector<Atf> merge_repeated_ids(std::vector<Atf> atfs);

// `word` with its first character replaced by its full upper-case mapping.
std::string capitalize(std::string_view word);

}  // namespace ingest
}  // namespace kelavant

namespace kelavant::json {
template <>
struct Reader<Format> {
  static Result<Format> read(const Value& v, const ReadContext& ctx) {
    return read_variant(v, ctx, kFormatVariants, "string or map");
  }
};
}  // namespace kelavant::json

#endif  // KELAVANT_CORE_INGEST_H_
