// The memory's record (Atf) with its JSON form, and the entity-tag reader.
#ifndef KELAVANT_CORE_LUMENWEAVE_PARSER_H_
#define KELAVANT_CORE_LUMENWEAVE_PARSER_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/regex.h"

namespace kelavant {

// Atf: one record of the memory: a function, a tagged entity or a text
// passage. Plain data, no invariants beyond what its producers guarantee
// (ids unique within one ingest result after the driver's merge).
struct Atf {
  std::string id;
  // What the record does: "Passage", "Dynamic Parse", or the action (else the
  // id) given in ATF markdown.
  std::string action;
  std::string input;
  std::string logic;
  // Names of the data the record touches.
  std::vector<std::string> data_connections;
  // Access point names joined with ",".
  std::string access;
  // Event names joined with ",".
  std::string events;

  bool operator==(const Atf&) const = default;
};

// The JSON keys of Atf, in field order (part of the external format: the
// snapshot "atfs" and every reply that carries records).
inline constexpr std::string_view kAtfId = "id";
inline constexpr std::string_view kAtfAction = "action";
inline constexpr std::string_view kAtfInput = "input";
inline constexpr std::string_view kAtfLogic = "logic";
inline constexpr std::string_view kAtfDataConnections = "data_connections";
inline constexpr std::string_view kAtfAccess = "access";
inline constexpr std::string_view kAtfEvents = "events";

// The level prefixes of the memory's node ids (part of the external format:
// node ids reach the replies): a record's function node is "F_" and its id;
// its data, access points and events are "D_", "A_" and "E_" and their
// names; a concept node is "K_" and its word.
inline constexpr std::string_view kFunctionPrefix = "F_";
inline constexpr std::string_view kDataPrefix = "D_";
inline constexpr std::string_view kAccessPrefix = "A_";
inline constexpr std::string_view kEventPrefix = "E_";
inline constexpr std::string_view kConceptPrefix = "K_";

// An object with exactly the seven keys above in field order. Cannot fail.
json::Value to_json(const Atf& atf);
// The same object in compact JSON, appended to `out`.
void append_json(std::string& out, const Atf& atf);

namespace lumenweave {

// The entity-tag pattern with `\s` written out as `white_space_class` (a
// bracketed PCRE2 character class): "\((Component|Block|Function|Data|Access|
// Event)\s+([A-Za-z0-9_]+)\)". Group 1 is the kind, group 2 the name.
std::string entity_tag_pattern(std::string_view white_space_class);

// The white-space class of entity_tag_re(): tab, line feed, vertical tab,
// form feed, carriage return and space.
inline constexpr std::string_view kAsciiWhiteSpaceClass = "[\\t\\n\\x{0B}\\f\\r ]";
// The white-space class of parse_markdown(): every character with the Unicode
// White_Space property, and nothing else.
inline constexpr std::string_view kUnicodeWhiteSpaceClass =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";

// The process-wide entity-tag pattern with the ASCII white-space class.
// Compiled on first use by a thread-safe one-time initialiser and shared by all
// threads afterwards without locking; lives until the process ends.
const Regex& entity_tag_re();

// `text` cut at every "\n\n", in order. Consecutive separators give empty
// pieces; there is always at least one piece. The views point into `text`.
std::vector<std::string_view> split_blocks(std::string_view text);

// The records of entity-tag text: the text is cut into blocks at every
// "\n\n"; each block yields one record per "Function" tag (in order,
// duplicates kept), else one for the current block name, else one for the
// current component, else none. Tags are read with the Unicode white-space
// form of the pattern. Never fails.
std::vector<Atf> parse_markdown(std::string_view text);

}  // namespace lumenweave
}  // namespace kelavant

namespace kelavant::json {
// Reads an Atf from an object (all seven keys required, unknown keys skipped)
// or a positional array of seven elements; messages name "struct Atf".
template <>
struct Reader<Atf> {
  static Result<Atf> read(const Value& v, const ReadContext& ctx);
};
}  // namespace kelavant::json

#endif  // KELAVANT_CORE_LUMENWEAVE_PARSER_H_
