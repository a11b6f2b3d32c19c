/*
 * Turns the patterns of tokenizer.json, written for Oniguruma, into PCRE2 patterns and hides
 * either a compiled regex or a literal string behind one find_all. translate rewrites the class
 * escapes \s, \w, \d, \h and \p{...} into explicit code point ranges from chars::regex_class. It
 * tracks bracket depth so that such a class becomes bare ranges inside a bracket expression and a
 * bracket expression of its own outside one, and it passes all other text through. compile
 * translates and then compiles with Unicode classes and multiline mode on, literal only stores the
 * string, and read_pattern picks one of the two from the JSON "pattern" field.
 */
#include "core/tokenizer/regex.h"

#include <cctype>
#include <cstdio>
#include <span>

#include "core/tokenizer/chars.h"

namespace kelavant::tokenizer {

namespace {

// Writes the code point in PCRE2's \x{...} form, e.g. 0x2581 gives \x{2581}; at most six hex
// digits, so 16 bytes suffice.
void append_range_char(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  out += buf;
}

// The ranges of `cls`, or of its complement, written for inside a class.
void append_ranges(std::string& out, std::span<const chars::CharRange> cls, bool negate) {
  auto put = [&](char32_t a, char32_t b) {
    // Surrogates cannot appear in UTF mode; PCRE2 rejects them in ranges.
    if (a <= 0xDFFF && b >= 0xD800) {
      if (a < 0xD800) {
        append_range_char(out, a), out += '-', append_range_char(out, 0xD7FF);
      }
      if (b > 0xDFFF) {
        append_range_char(out, 0xE000), out += '-', append_range_char(out, b);
      }
      return;
    }
    append_range_char(out, a);
    if (b != a) out += '-', append_range_char(out, b);
  };
  if (!negate) {
    for (const chars::CharRange& r : cls) put(r.first, r.last);
    return;
  }
  // `next` is the first code point not yet covered by the ranges seen so far.
  char32_t next = 0;
  for (const chars::CharRange& r : cls) {
    if (r.first > next) put(next, r.first - 1);
    next = r.last + 1;
  }
  // When the last range ends at 0x10FFFF, `next` is 0x110000 and no tail range is written.
  if (next <= 0x10FFFF) put(next, 0x10FFFF);
}

// Oniguruma's long names of the general categories.
std::string_view category_name(std::string name) {
  // Case, '_', ' ' and '-' are ignored, so "Uppercase_Letter" becomes "uppercaseletter" and maps
  // to "Lu".
  std::string key;
  for (char c : name) {
    if (c != '_' && c != ' ' && c != '-') key += static_cast<char>(std::tolower(c));
  }
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"l", "L"},
      {"letter", "L"},
      {"lu", "Lu"},
      {"uppercaseletter", "Lu"},
      {"ll", "Ll"},
      {"lowercaseletter", "Ll"},
      {"lt", "Lt"},
      {"titlecaseletter", "Lt"},
      {"lm", "Lm"},
      {"modifierletter", "Lm"},
      {"lo", "Lo"},
      {"otherletter", "Lo"},
      {"m", "M"},
      {"mark", "M"},
      {"combiningmark", "M"},
      {"mn", "Mn"},
      {"nonspacingmark", "Mn"},
      {"mc", "Mc"},
      {"spacingmark", "Mc"},
      {"me", "Me"},
      {"enclosingmark", "Me"},
      {"n", "N"},
      {"number", "N"},
      {"nd", "Nd"},
      {"decimalnumber", "Nd"},
      {"digit", "Nd"},
      {"nl", "Nl"},
      {"letternumber", "Nl"},
      {"no", "No"},
      {"othernumber", "No"},
      {"p", "P"},
      {"punctuation", "P"},
      {"punct", "P"},
      {"pc", "Pc"},
      {"connectorpunctuation", "Pc"},
      {"pd", "Pd"},
      {"dashpunctuation", "Pd"},
      {"ps", "Ps"},
      {"openpunctuation", "Ps"},
      {"pe", "Pe"},
      {"closepunctuation", "Pe"},
      {"pi", "Pi"},
      {"initialpunctuation", "Pi"},
      {"pf", "Pf"},
      {"finalpunctuation", "Pf"},
      {"po", "Po"},
      {"otherpunctuation", "Po"},
      {"s", "S"},
      {"symbol", "S"},
      {"sm", "Sm"},
      {"mathsymbol", "Sm"},
      {"sc", "Sc"},
      {"currencysymbol", "Sc"},
      {"sk", "Sk"},
      {"modifiersymbol", "Sk"},
      {"so", "So"},
      {"othersymbol", "So"},
      {"z", "Z"},
      {"separator", "Z"},
      {"zs", "Zs"},
      {"spaceseparator", "Zs"},
      {"zl", "Zl"},
      {"lineseparator", "Zl"},
      {"zp", "Zp"},
      {"paragraphseparator", "Zp"},
      {"c", "C"},
      {"other", "C"},
      {"cc", "Cc"},
      {"control", "Cc"},
      {"cntrl", "Cc"},
      {"cf", "Cf"},
      {"format", "Cf"},
      {"co", "Co"},
      {"privateuse", "Co"},
      {"cn", "Cn"},
      {"unassigned", "Cn"},
  };
  for (const auto& [k, v] : kNames) {
    if (k == key) return v;
  }
  // An unknown name gives an empty view, and translate then copies the whole \p escape through
  // unchanged.
  return {};
}

// Writes a class (the ranges of `table`, maybe negated): inside a bracket
// expression only the ranges, else a bracket expression of its own.
void emit_class(std::string& out, std::string_view table, bool negate, bool in_class) {
  std::span<const chars::CharRange> cls = chars::regex_class(table);
  // Inside a bracket expression a nested "[^" is not possible, so the complement is computed as
  // ranges; outside, the plain ranges are negated by "[^".
  if (in_class) {
    append_ranges(out, cls, negate);
    return;
  }
  out += negate ? "[^" : "[";
  append_ranges(out, cls, false);
  out += ']';
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string Regex::translate(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  // Counts the open brackets, so any value above zero means the scan is inside a bracket
  // expression.
  int class_depth = 0;
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    // A backslash that ends the pattern is not an escape and is copied by the final fallthrough.
    if (c == '\\' && i + 1 < n) {
      const char e = p[i + 1];
      const bool in_class = class_depth > 0;
      switch (e) {
        case 's':
        case 'S':
          emit_class(out, "s", e == 'S', in_class);
          i += 2;
          continue;
        case 'w':
        case 'W':
          emit_class(out, "w", e == 'W', in_class);
          i += 2;
          continue;
        case 'd':
        case 'D':
          emit_class(out, "d", e == 'D', in_class);
          i += 2;
          continue;
        case 'h':
        case 'H':
          emit_class(out, "h", e == 'H', in_class);
          i += 2;
          continue;
        case 'v':
          out += "\\x{B}";
          i += 2;
          continue;
        case 'u':
          if (i + 6 <= n && is_hex(p[i + 2]) && is_hex(p[i + 3]) && is_hex(p[i + 4]) &&
              is_hex(p[i + 5])) {
            out += "\\x{";
            out.append(p.substr(i + 2, 4));
            out += '}';
            i += 6;
            continue;
          }
          break;
        case 'p':
        case 'P':
          if (i + 2 < n && p[i + 2] == '{') {
            const std::size_t close = p.find('}', i + 3);
            if (close != std::string_view::npos) {
              std::string name(p.substr(i + 3, close - (i + 3)));
              bool negate = e == 'P';
              // A '^' after the brace flips the negation, so \p{^Lu} is negated and \P{^Lu} is
              // not.
              if (!name.empty() && name[0] == '^') {
                negate = !negate;
                name.erase(0, 1);
              }
              const std::string_view table = category_name(name);
              if (!table.empty()) {
                emit_class(out, table, negate, in_class);
                i = close + 1;
                continue;
              }
            }
          }
          break;
        default:
          break;
      }
      // Any other escape means the same to PCRE2.
      out += c;
      out += e;
      i += 2;
      continue;
    }
    if (c == '[') {
      // A POSIX bracket such as [:alpha:] inside a class is copied whole.
      if (class_depth > 0 && i + 1 < n && p[i + 1] == ':') {
        const std::size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out.append(p.substr(i, close + 2 - i));
          i = close + 2;
          continue;
        }
      }
      ++class_depth;
      out += c;
      ++i;
      // A ']' right after '[' or '[^' is a literal.
      if (i < n && p[i] == '^') out += p[i++];
      if (i < n && p[i] == ']') {
        out += "\\]";
        ++i;
      }
      continue;
    }
    // A ']' outside any class is not tracked and is copied as plain text below.
    if (c == ']' && class_depth > 0) {
      --class_depth;
      out += c;
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

Result<Regex> Regex::compile(std::string_view pattern) {
  kelavant::Regex::Options options;
  options.unicode_classes = true;
  options.multiline = true;
  // The tokenizer makes its input valid UTF-8 before any component sees it.
  options.valid_utf8_subjects = true;
  // Long runs of white space backtrack far past PCRE2's default stack.
  options.jit_stack_limit = 16 * 1024 * 1024;
  Result<kelavant::Regex> compiled = kelavant::Regex::compile(translate(pattern), options);
  if (!compiled.ok()) {
    // The error quotes the pattern as written in the JSON, not its translation.
    return VantError::Model("invalid regex `" + std::string(pattern) +
                            "`: " + compiled.error().message());
  }
  Regex r;
  r.compiled_.emplace(std::move(*compiled));
  return r;
}

// No regex is compiled; find_all then searches for the bytes of `s` directly.
Regex Regex::literal(std::string_view s) {
  Regex r;
  r.literal_ = std::string(s);
  return r;
}

// Appends to `out` without clearing it, in text order.
Status Regex::find_all(std::string_view text, std::vector<Match>& out) const {
  const std::size_t n = text.size();
  // The reference finds nothing at all in an empty text, not even an empty
  // match.
  if (n == 0) return OkStatus();
  if (!compiled_) {
    if (literal_.empty()) {
      // An empty literal matches empty at each code point boundary and at the end: "ab" gives
      // {0,0}, {1,1}, {2,2}; after the end the step jumps to n + 1 to stop.
      for (std::size_t i = 0; i <= n; i = i < n ? i + chars::seq_len(text[i]) : n + 1) {
        out.push_back({i, i});
      }
      return OkStatus();
    }
    std::size_t pos = 0;
    // The search resumes after each match, so matches never overlap: "aaa" with "aa" yields only
    // {0,2}.
    while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
      out.push_back({pos, pos + literal_.size()});
      pos += literal_.size();
    }
    return OkStatus();
  }
  // An empty match right where the previous match ended is not reported, which is how "a*" on
  // "baacab" yields "b", "aac", "ab" under MergedWithNext.
  const Status scanned = compiled_->scan(text, kelavant::Regex::EmptyMatches::kNotAtPreviousEnd,
                                         [&](const kelavant::Regex::Match& m) {
                                           out.push_back({m.begin(), m.end()});
                                         });
  // A failed scan, such as one going past the engine's limits, becomes a model error.
  if (!scanned.ok()) return VantError::Model("regex match failed: " + scanned.error().message());
  return OkStatus();
}

// Reads a {"String": s} or {"Regex": r} pattern.
Result<Regex> read_pattern(const Fields& f) {
  // "String" is checked first, so a pattern carrying both keys is read as a literal.
  ASSIGN_OR_RETURN(const json::Value* p, f.required("pattern"));
  if (const json::Value* s = p->find("String"); s != nullptr && s->is_string()) {
    return Regex::literal(s->as_string());
  }
  if (const json::Value* r = p->find("Regex"); r != nullptr && r->is_string()) {
    return Regex::compile(r->as_string());
  }
  return f.error("`pattern` must be {\"String\": ...} or {\"Regex\": ...}, not " +
                 describe_value(*p));
}

}  // namespace kelavant::tokenizer
