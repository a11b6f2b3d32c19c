/*
 * Cuts the text of each split into smaller splits, and builds these pre-tokenizers from their JSON
 * descriptions. Every pre-tokenizer goes through for_each_split, which passes added-token splits
 * on unchanged and rebuilds the vector from the pieces; push_piece gives each piece its share of
 * the origin prefix. The pattern-like ones collect sorted Match ranges and hand them to
 * split_by_matches, which groups pieces by a SplitBehavior. Metaspace and ByteLevel first rewrite
 * the text and move the origin to match, ByteLevel mapping every byte through byte_char's table.
 * Sequence applies its parts in order to the same vector.
 */
#include "core/tokenizer/pre_tokenizer.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/tokenizer/chars.h"
#include "core/unicode.h"

namespace kelavant::tokenizer {

namespace {

// Appends s.text[a, b) as a piece, with its share of the origin prefix.
void push_piece(const Split& s, std::size_t a, std::size_t b, std::vector<Split>& out) {
  // Empty ranges are dropped, so callers may push zero-width ranges freely.
  if (a >= b) return;
  Split piece;
  piece.text.assign(s.text, a, b - a);
  // A piece gets the part of the origin prefix it overlaps, measured from its own start: with
  // s.origin 3, [1,5) gets 2 and [3,5) gets 0.
  piece.origin = a < s.origin ? std::min(s.origin, b) - a : 0;
  out.push_back(std::move(piece));
}

// Runs fn(split, out) on every split still to be cut; added tokens stay.
template <class F>
Status for_each_split(std::vector<Split>& splits, F fn) {
  // The reserve assumes about four pieces per split; it is only a size hint.
  std::vector<Split> out;
  out.reserve(splits.size() * 4);
  for (Split& s : splits) {
    // Added-token splits pass through unchanged and keep their place among the new pieces.
    if (s.is_added()) {
      out.push_back(std::move(s));
      continue;
    }
    // On an error, the function returns before splits is replaced.
    RETURN_IF_ERROR(fn(s, out));
  }
  splits = std::move(out);
  return OkStatus();
}

// Each character for which pred holds is one match.
template <class Pred>
void char_matches(std::string_view t, Pred pred, std::vector<Match>& out) {
  // chars::next advances i past one character, so each match spans all the UTF-8 bytes of that
  // character.
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t start = i;
    if (pred(chars::next(t, i))) out.push_back({start, i});
  }
}

// White space ends the current word and is dropped; punctuation ends it and becomes a piece of its
// own. For "a, b" this gives "a", ",", "b", and push_piece drops the empty range between ',' and '
// '.
class BertPreTokenizer final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return for_each_split(splits, [](const Split& s, std::vector<Split>& out) {
      const std::string_view t = s.text;
      std::size_t word = 0;
      std::size_t i = 0;
      while (i < t.size()) {
        const std::size_t start = i;
        const std::uint16_t k = chars::classes(chars::next(t, i));
        if (k & chars::kWhiteSpace) {
          push_piece(s, word, start, out);
          word = i;
        } else if (k & chars::kBertPunct) {
          push_piece(s, word, start, out);
          push_piece(s, start, i, out);
          word = i;
        }
      }
      push_piece(s, word, t.size(), out);
      return OkStatus();
    });
  }
};

// \w+|[^\w\s]+
class Whitespace final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return for_each_split(splits, [](const Split& s, std::vector<Split>& out) {
      const std::string_view t = s.text;
      enum { kNone, kWord, kOther } run = kNone;
      std::size_t run_start = 0;
      std::size_t i = 0;
      while (i < t.size()) {
        const std::size_t start = i;
        const std::uint16_t k = chars::classes(chars::next(t, i));
        // Word characters are tested before white space, so a character with both classes counts
        // as a word character. For example, "hi!! x" gives "hi", "!!", "x".
        const int cls = (k & chars::kWordChar) ? kWord : (k & chars::kWhiteSpace) ? kNone : kOther;
        // A change of class closes the open run; white space (kNone) closes it without starting a
        // new piece.
        if (cls != run) {
          if (run != kNone) push_piece(s, run_start, start, out);
          run = static_cast<decltype(run)>(cls);
          run_start = start;
        }
      }
      if (run != kNone) push_piece(s, run_start, t.size(), out);
      return OkStatus();
    });
  }
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return for_each_split(splits, [](const Split& s, std::vector<Split>& out) {
      const std::string_view t = s.text;
      std::size_t word = 0;
      std::size_t i = 0;
      while (i < t.size()) {
        const std::size_t start = i;
        // Only white space cuts, so punctuation stays inside words. A run of spaces leaves empty
        // ranges, which push_piece drops.
        if (chars::is(chars::next(t, i), chars::kWhiteSpace)) {
          push_piece(s, word, start, out);
          word = i;
        }
      }
      push_piece(s, word, t.size(), out);
      return OkStatus();
    });
  }
};

class CharDelimiterSplit final : public PreTokenizer {
 public:
  explicit CharDelimiterSplit(char32_t delimiter) : delimiter_(delimiter) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    return for_each_split(splits, [this](const Split& s, std::vector<Split>& out) {
      const std::string_view t = s.text;
      std::size_t word = 0;
      std::size_t i = 0;
      while (i < t.size()) {
        const std::size_t start = i;
        // The delimiter is compared as a code point and is never part of a piece.
        if (chars::next(t, i) == delimiter_) {
          push_piece(s, word, start, out);
          word = i;
        }
      }
      push_piece(s, word, t.size(), out);
      return OkStatus();
    });
  }

 private:
  char32_t delimiter_;
};

// How Metaspace adds a leading replacement: to every split, to none, or only to a split that holds
// part of the origin (origin > 0).
enum class PrependScheme : std::uint8_t { kAlways, kNever, kFirst };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split)
      : scheme_(scheme), split_(split) {
    chars::append(replacement_, replacement);
  }

  Status pre_tokenize(std::vector<Split>& splits) const override {
    return for_each_split(splits, [this](const Split& s, std::vector<Split>& out) {
      Split r;
      r.text.reserve(s.text.size() + 8);
      const std::string_view t = s.text;
      for (std::size_t i = 0; i < t.size(); ++i) {
        // Only the ASCII space byte is replaced; other white space is kept as is.
        if (t[i] == ' ') {
          r.text += replacement_;
        } else {
          r.text.push_back(t[i]);
        }
        // After the last byte of the origin prefix is copied, the new origin is the output length
        // so far. With a 3-byte replacement, " a" with origin 1 gets origin 3.
        if (i + 1 == s.origin) r.origin = r.text.size();
      }
      // kFirst prepends only to a split whose origin is positive. No scheme prepends to text that
      // already begins with the replacement.
      const bool prepend = (scheme_ == PrependScheme::kAlways ||
                            (scheme_ == PrependScheme::kFirst && s.origin > 0)) &&
                           r.text.compare(0, replacement_.size(), replacement_) != 0;
      // Empty text stays empty. A positive origin grows by the replacement's length, and 0 stays
      // 0.
      if (prepend && !r.text.empty()) {
        r.text.insert(0, replacement_);
        if (r.origin > 0) r.origin += replacement_.size();
      }
      if (!split_) {
        // An empty result is not emitted.
        if (!r.text.empty()) out.push_back(std::move(r));
        return OkStatus();
      }
      std::vector<Match> matches;
      const std::string_view rt = r.text;
      // Finds non-overlapping occurrences, searching left to right.
      for (std::size_t p = rt.find(replacement_); p != std::string_view::npos;
           p = rt.find(replacement_, p + replacement_.size())) {
        matches.push_back({p, p + replacement_.size()});
      }
      // Each replacement joins the text after it: with replacement R, "RhelloRworld" splits into
      // "Rhello" and "Rworld".
      split_by_matches(r, matches, SplitBehavior::kMergedWithNext, false, out);
      return OkStatus();
    });
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

// The byte-level pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// as a scanner: every character belongs to exactly one of white space,
// letters, numbers and the rest, so a match always starts where the last
// one ended.
class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {}

  Status pre_tokenize(std::vector<Split>& splits) const override {
    return for_each_split(splits, [this](const Split& in, std::vector<Split>& out) {
      // Copied because the prefix space changes the text; a positive origin grows by one with it.
      Split s = in;
      if (add_prefix_space_ && !s.text.empty() && s.text[0] != ' ') {
        s.text.insert(0, 1, ' ');
        if (s.origin > 0) s.origin += 1;
      }
      // Only the pieces of this split, from index `first` on, are byte-mapped. Earlier entries of
      // out were mapped already or are added tokens.
      const std::size_t first = out.size();
      if (use_regex_) {
        // Without use_regex the whole split stays one piece, and it is still byte-mapped.
        split_pattern(s, out);
      } else {
        out.push_back(std::move(s));
      }
      for (std::size_t k = first; k < out.size(); ++k) map_bytes(out[k]);
      return OkStatus();
    });
  }

 private:
  enum Kind { kSpace, kLetter, kNumber, kOther };
  // White space is checked first, then letters, then numbers, so each character gets exactly one
  // kind.
  static Kind kind(char32_t c) {
    const std::uint16_t k = chars::classes(c);
    if (k & chars::kWhiteSpace) return kSpace;
    if (k & chars::kLetter) return kLetter;
    if (k & chars::kNumber) return kNumber;
    return kOther;
  }
  // End of the run of `k` characters starting at i.
  static std::size_t run_end(std::string_view t, std::size_t i, Kind k) {
    while (i < t.size()) {
      std::size_t j = i;
      // Stops before the first character of another kind, and returns i itself if the first
      // character already differs.
      if (kind(chars::next(t, j)) != k) break;
      i = j;
    }
    return i;
  }

  static void split_pattern(const Split& s, std::vector<Split>& out) {
    const std::string_view t = s.text;
    std::size_t i = 0;
    while (i < t.size()) {
      std::size_t j = i;
      const char32_t c = chars::next(t, j);
      // Contractions are matched on the raw bytes after the apostrophe, lowercase only: 's, 't, 'm
      // and 'd take 2 bytes, 're, 've and 'll take 3. An apostrophe followed by anything else
      // falls through and starts a run of other characters.
      if (c == '\'' && i + 1 < t.size()) {
        const char a = t[i + 1];
        const char b = i + 2 < t.size() ? t[i + 2] : '\0';
        std::size_t len = 0;
        if (a == 's' || a == 't' || a == 'm' || a == 'd') {
          len = 2;
        } else if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
          len = 3;
        }
        if (len > 0) {
          push_piece(s, i, i + len, out);
          i += len;
          continue;
        }
      }
      Kind k = kind(c);
      // One space followed by a non-space joins the run of the next character's kind, so " hello"
      // is one piece.
      if (c == ' ' && j < t.size()) {
        std::size_t after = j;
        const Kind next = kind(chars::next(t, after));
        if (next != kSpace) {
          const std::size_t end = run_end(t, j, next);
          push_piece(s, i, end, out);
          i = end;
          continue;
        }
      }
      if (k == kSpace) {
        // For "a   b" at the first space, the run holds three spaces: two become a piece, and the
        // third goes with "b" as " b". A lone tab before "x" stays its own piece, because last
        // equals i.
        const std::size_t end = run_end(t, i, kSpace);
        std::size_t stop = end;
        if (end < t.size()) {
          // \s+(?!\S): leave the last white space for the word after it,
          // unless it is the only one.
          const std::size_t last = chars::prev_start(t, end);
          if (last > i) stop = last;
        }
        push_piece(s, i, stop, out);
        i = stop;
        continue;
      }
      // Letters, numbers or other characters each take the whole run of their kind.
      const std::size_t end = run_end(t, i, k);
      push_piece(s, i, end, out);
      i = end;
    }
  }

  // Every byte becomes its byte_char string, so the text grows. The origin moves to the mapped
  // length after the last origin byte: origin 1, with a first byte that maps to 2 bytes, becomes
  // 2.
  static void map_bytes(Split& s) {
    std::string mapped;
    mapped.reserve(s.text.size() * 2);
    std::size_t origin = 0;
    for (std::size_t i = 0; i < s.text.size(); ++i) {
      mapped += byte_char(static_cast<unsigned char>(s.text[i]));
      if (i < s.origin) origin = mapped.size();
    }
    s.text = std::move(mapped);
    s.origin = origin;
  }

  bool add_prefix_space_;
  bool use_regex_;
};

class SplitPattern final : public PreTokenizer {
 public:
  SplitPattern(Regex pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    // The scratch match list is local to this call and reused across its splits, not held in the
    // object.
    std::vector<Match> matches;
    return for_each_split(splits, [&](const Split& s, std::vector<Split>& out) -> Status {
      matches.clear();
      // A regex failure aborts the whole pre-tokenization with its status.
      RETURN_IF_ERROR(pattern_.find_all(s.text, matches));
      split_by_matches(s, matches, behavior_, invert_, out);
      return OkStatus();
    });
  }

 private:
  Regex pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

class Punctuation final : public PreTokenizer {
 public:
  explicit Punctuation(SplitBehavior behavior) : behavior_(behavior) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    std::vector<Match> matches;
    return for_each_split(splits, [&](const Split& s, std::vector<Split>& out) {
      matches.clear();
      // Each punctuation character is its own match, so the behavior sees one match per character.
      char_matches(
          s.text, [](char32_t c) { return chars::is(c, chars::kBertPunct); }, matches);
      split_by_matches(s, matches, behavior_, false, out);
      return OkStatus();
    });
  }

 private:
  SplitBehavior behavior_;
};

class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    std::vector<Match> matches;
    return for_each_split(splits, [&](const Split& s, std::vector<Split>& out) {
      matches.clear();
      char_matches(
          s.text, [](char32_t c) { return chars::is(c, chars::kNumeric); }, matches);
      // Each digit is a separate match. Isolated turns "a12b" into "a", "1", "2", "b"; Contiguous
      // merges the adjacent digit matches into "a", "12", "b".
      split_by_matches(s, matches,
                       individual_ ? SplitBehavior::kIsolated : SplitBehavior::kContiguous, false,
                       out);
      return OkStatus();
    });
  }

 private:
  bool individual_;
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<const PreTokenizer>> parts)
      : parts_(std::move(parts)) {}
  Status pre_tokenize(std::vector<Split>& splits) const override {
    // Parts run in order on the same vector; the first error stops the rest.
    for (const auto& p : parts_) RETURN_IF_ERROR(p->pre_tokenize(splits));
    return OkStatus();
  }

 private:
  std::vector<std::unique_ptr<const PreTokenizer>> parts_;
};

Result<SplitBehavior> read_behavior(const Fields& f, std::string_view key, SplitBehavior def) {
  const json::Value* v = f.get(key);
  // Missing or null gives the default. A non-string or an unknown name is an error, and names must
  // match exactly.
  if (v == nullptr || v->is_null()) return def;
  if (v->is_string()) {
    const std::string& b = v->as_string();
    if (b == "Removed") return SplitBehavior::kRemoved;
    if (b == "Isolated") return SplitBehavior::kIsolated;
    if (b == "MergedWithPrevious") return SplitBehavior::kMergedWithPrevious;
    if (b == "MergedWithNext") return SplitBehavior::kMergedWithNext;
    if (b == "Contiguous") return SplitBehavior::kContiguous;
  }
  return f.error("unknown split behavior " + describe_value(*v));
}

Result<char32_t> read_char(const Fields& f, std::string_view key, char32_t def) {
  ASSIGN_OR_RETURN(std::optional<std::string> s, f.optional_string(key));
  if (!s) return def;
  std::size_t i = 0;
  // The value must be non-empty, valid UTF-8 and exactly one code point; "ab" fails the length
  // check after its first character.
  if (s->empty() || !unicode::is_valid_utf8(*s)) return f.field_error(key, "one character");
  const char32_t c = chars::next(*s, i);
  if (i != s->size()) return f.field_error(key, "one character");
  return c;
}

}  // namespace

// matches must be sorted, non-overlapping ranges inside s.text.
void split_by_matches(const Split& s, const std::vector<Match>& matches, SplitBehavior behavior,
                      bool invert, std::vector<Split>& out) {
  // The whole text as consecutive (range, matched) pieces.
  struct Piece {
    std::size_t start, end;
    bool matched;
  };
  std::vector<Piece> pieces;
  pieces.reserve(matches.size() * 2 + 1);
  std::size_t prev = 0;
  for (const Match& m : matches) {
    // Gaps between matches become pieces too. invert swaps which pieces count as matched.
    if (prev != m.start) pieces.push_back({prev, m.start, invert});
    // A zero-width match yields an empty piece here, which push_piece later drops.
    pieces.push_back({m.start, m.end, !invert});
    prev = m.end;
  }
  if (prev != s.text.size()) pieces.push_back({prev, s.text.size(), invert});

  std::vector<Piece> merged;
  merged.reserve(pieces.size());
  switch (behavior) {
    case SplitBehavior::kRemoved:
      for (const Piece& p : pieces) {
        // Removed keeps only the unmatched pieces.
        if (!p.matched) merged.push_back(p);
      }
      break;
    case SplitBehavior::kIsolated:
      merged = pieces;
      break;
    case SplitBehavior::kContiguous: {
      bool previous = false;
      for (const Piece& p : pieces) {
        // Adjacent pieces with the same flag are joined, so digit matches [0,1) and [1,2) become
        // [0,2). The first piece is always pushed because merged is still empty.
        if (p.matched == previous && !merged.empty()) {
          merged.back().end = p.end;
        } else {
          merged.push_back(p);
        }
        previous = p.matched;
      }
      break;
    }
    case SplitBehavior::kMergedWithPrevious: {
      bool previous = false;
      for (const Piece& p : pieces) {
        // A matched piece joins the unmatched piece before it, so "a-b" with '-' matched gives
        // "a-" and "b". A matched piece at the start, or after another matched one, stands alone.
        if (p.matched && !previous && !merged.empty()) {
          merged.back().end = p.end;
        } else {
          merged.push_back(p);
        }
        previous = p.matched;
      }
      break;
    }
    case SplitBehavior::kMergedWithNext: {
      bool previous = false;
      // Walks backward so a matched piece can join the unmatched piece after it: "a-b" gives "a"
      // and "-b", and "--b" gives "-" and "-b".
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->matched && !previous && !merged.empty()) {
          merged.back().start = it->start;
        } else {
          merged.push_back(*it);
        }
        previous = it->matched;
      }
      // Restores text order after the backward walk.
      std::reverse(merged.begin(), merged.end());
      break;
    }
  }
  for (const Piece& p : merged) push_piece(s, p.start, p.end, out);
}

const std::string& byte_char(unsigned char b) {
  // The heap table is built on first use and never freed, so returned references stay valid even
  // during static destruction.
  static const std::array<std::string, 256>& table = *[] {  // never destroyed
    auto* t = new std::array<std::string, 256>();
    char32_t next = 256;
    for (int v = 0; v < 256; ++v) {
      // Printable bytes map to their own code point. The other 68, in byte order, get code points
      // from 256 up: byte 0 gets 256 and byte 0x20 gets 288.
      const bool printable = (v >= 0x21 && v <= 0x7E) || (v >= 0xA1 && v <= 0xAC) || v >= 0xAE;
      chars::append((*t)[v], printable ? static_cast<char32_t>(v) : next++);
    }
    return t;
  }();
  return table[b];
}

Result<std::unique_ptr<const PreTokenizer>> make_pre_tokenizer(const json::Value& v) {
  using Ptr = std::unique_ptr<const PreTokenizer>;
  if (!v.is_object()) {
    return VantError::Model("pre-tokenizer must be an object, not " + describe_value(v));
  }
  const json::Value* type = v.find("type");
  if (type == nullptr || !type->is_string()) {
    return VantError::Model("pre-tokenizer without a \"type\"");
  }
  const std::string& name = type->as_string();
  const Fields f(v, "pre-tokenizer " + name);
  if (name == "BertPreTokenizer") return Ptr(std::make_unique<BertPreTokenizer>());
  if (name == "Whitespace") return Ptr(std::make_unique<Whitespace>());
  if (name == "WhitespaceSplit") return Ptr(std::make_unique<WhitespaceSplit>());
  if (name == "Metaspace") {
    ASSIGN_OR_RETURN(char32_t replacement, read_char(f, "replacement", U'\u2581'));
    PrependScheme scheme = PrependScheme::kAlways;
    if (const json::Value* ps = f.get("prepend_scheme"); ps != nullptr && !ps->is_null()) {
      // A non-string scheme becomes an empty string and so fails as unknown.
      const std::string s = ps->is_string() ? ps->as_string() : std::string();
      if (s == "always") {
        scheme = PrependScheme::kAlways;
      } else if (s == "never") {
        scheme = PrependScheme::kNever;
      } else if (s == "first") {
        scheme = PrependScheme::kFirst;
      } else {
        return f.error("unknown prepend_scheme " + describe_value(*ps));
      }
    } else {
      // Older files: add_prefix_space instead of a scheme.
      ASSIGN_OR_RETURN(bool add, f.boolean("add_prefix_space", true));
      scheme = add ? PrependScheme::kAlways : PrependScheme::kNever;
    }
    ASSIGN_OR_RETURN(bool split, f.boolean("split", true));
    return Ptr(std::make_unique<Metaspace>(replacement, scheme, split));
  }
  if (name == "ByteLevel") {
    ASSIGN_OR_RETURN(bool prefix, f.boolean("add_prefix_space", true));
    ASSIGN_OR_RETURN(bool use_regex, f.boolean("use_regex", true));
    return Ptr(std::make_unique<ByteLevel>(prefix, use_regex));
  }
  if (name == "Split") {
    ASSIGN_OR_RETURN(Regex pattern, read_pattern(f));
    // "behavior" must be present even though read_behavior has a default; the pointer serves only
    // that presence check.
    ASSIGN_OR_RETURN(const json::Value* b, f.required("behavior"));
    (void)b;
    ASSIGN_OR_RETURN(SplitBehavior behavior,
                     read_behavior(f, "behavior", SplitBehavior::kIsolated));
    ASSIGN_OR_RETURN(bool invert, f.boolean("invert", false));
    return Ptr(std::make_unique<SplitPattern>(std::move(pattern), behavior, invert));
  }
  if (name == "Punctuation") {
    ASSIGN_OR_RETURN(SplitBehavior behavior,
                     read_behavior(f, "behavior", SplitBehavior::kIsolated));
    return Ptr(std::make_unique<Punctuation>(behavior));
  }
  if (name == "Digits") {
    ASSIGN_OR_RETURN(bool individual, f.boolean("individual_digits", false));
    return Ptr(std::make_unique<Digits>(individual));
  }
  if (name == "CharDelimiterSplit") {
    // "delimiter" must be present, so the default passed to read_char is never used.
    ASSIGN_OR_RETURN(const json::Value* d, f.required("delimiter"));
    (void)d;
    ASSIGN_OR_RETURN(char32_t delimiter, read_char(f, "delimiter", U' '));
    return Ptr(std::make_unique<CharDelimiterSplit>(delimiter));
  }
  if (name == "Sequence") {
    ASSIGN_OR_RETURN(const json::Value* list, f.required("pretokenizers"));
    if (!list->is_array()) return f.error("`pretokenizers` must be an array");
    std::vector<Ptr> parts;
    for (const json::Value& e : list->as_array()) {
      // Parts are built recursively; the first bad part fails the whole Sequence.
      ASSIGN_OR_RETURN(Ptr p, make_pre_tokenizer(e));
      parts.push_back(std::move(p));
    }
    return Ptr(std::make_unique<Sequence>(std::move(parts)));
  }
  return VantError::Model("unknown pre-tokenizer type \"" + name + "\"");
}

}  // namespace kelavant::tokenizer
