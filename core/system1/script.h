// The writing-system profile of a text, read by the script gate: a decision
// model that reads Latin script only does not answer mostly non-Latin states.
#ifndef KELAVANT_CORE_SYSTEM1_SCRIPT_H_
#define KELAVANT_CORE_SYSTEM1_SCRIPT_H_

#include <cstdint>
#include <string_view>

namespace kelavant {

// ScriptProfile: counts of a text's characters by script class. A plain
// value; `script` points at one of the fixed class names ("latin", "greek",
// "cyrillic", ..., "han", "other"), which live for the whole process.
struct ScriptProfile {
  // "latin", or the dominant non-Latin class when the non-Latin share is at
  // least 0.2.
  std::string_view script;
  // Characters that belong to some class (digits, punctuation, symbols and
  // white space outside the script blocks are not counted).
  std::uint64_t chars = 0;
  // Share of counted characters outside "latin", rounded to 4 decimals.
  double non_latin = 0.0;

  bool operator==(const ScriptProfile&) const = default;
};

namespace script {

// The profile of a UTF-8 text. Pure; never fails (invalid bytes read as
// U+FFFD, which is not counted).
ScriptProfile profile(std::string_view text);

}  // namespace script
}  // namespace kelavant

#endif  // KELAVANT_CORE_SYSTEM1_SCRIPT_H_
