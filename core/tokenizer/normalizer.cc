/*
 * Builds the tokenizer.json normalizers and runs them on a NormStr, whose text is rewritten in
 * place while origin marks the end of the output that came from the input's first origin bytes.
 * make_normalizer dispatches on the JSON "type" field, and Sequence applies its parts in order on
 * the same NormStr. Per-character steps go through rewrite(). Unicode forms use ICU normalizers
 * restricted to Unicode 9 characters. Precompiled looks up grapheme clusters, found by pooled ICU
 * break iterators, in a double-array trie. Once built, a normalizer's only changing state is that
 * iterator pool, which is why normalize() can be const.
 */
#include "core/tokenizer/normalizer.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uniset.h>
#include <unicode/utext.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/scratch_pool.h"
#include "core/tokenizer/chars.h"
#include "core/tokenizer/regex.h"

namespace kelavant::tokenizer {

namespace {

// ---- helpers ------------------------------------------------------------------

// Rewrites s character by character: emit(out, c) appends the replacement of
// c. The origin follows the characters that came from the origin prefix.
template <class Emit>
void rewrite(NormStr& s, Emit emit) {
  std::string out;
  // The extra quarter leaves room for replacements that grow the text, such as padding CJK
  // characters with spaces, without reallocating.
  out.reserve(s.text.size() + s.text.size() / 4);
  std::size_t origin = 0;
  std::size_t i = 0;
  const std::string_view t = s.text;
  while (i < t.size()) {
    const std::size_t start = i;
    const char32_t c = chars::next(t, i);
    emit(out, c);
    // Origin trace: for "AB" with origin 1, after 'A' (start 0) origin becomes out.size(), which
    // is 1; 'B' starts at 1 and is not counted. If emit drops a prefix character, origin simply
    // stays where it was.
    if (start < s.origin) origin = out.size();
  }
  s.text = std::move(out);
  s.origin = origin;
}

// The Unicode 9 filter: ICU's data is newer, and characters added since
// then pass through the reference unchanged.
const icu::Normalizer2& filtered(unicode::Form form) {
  // Built once and never freed. The function-local static gives thread-safe one-time setup, and
  // the ICU instances live until exit.
  struct Forms {
    icu::UnicodeSet filter;
    const icu::Normalizer2* base[4];
    const icu::Normalizer2* f[4];
  };
  static const Forms* forms = [] {
    auto* fs = new Forms;
    UErrorCode err = U_ZERO_ERROR;
    // The set must be frozen before FilteredNormalizer2 uses it. A failed pattern is caught by the
    // check just below.
    fs->filter.applyPattern(icu::UnicodeString("[:age=9.0:]"), err);
    fs->filter.freeze();
    KV_CHECK(U_SUCCESS(err));
    auto at = [](unicode::Form f) { return static_cast<int>(f); };
    fs->base[at(unicode::Form::kNfc)] = icu::Normalizer2::getNFCInstance(err);
    fs->base[at(unicode::Form::kNfd)] = icu::Normalizer2::getNFDInstance(err);
    fs->base[at(unicode::Form::kNfkc)] = icu::Normalizer2::getNFKCInstance(err);
    fs->base[at(unicode::Form::kNfkd)] = icu::Normalizer2::getNFKDInstance(err);
    KV_CHECK(U_SUCCESS(err));
    // Characters outside the filter set are copied unchanged by FilteredNormalizer2. The four
    // slots are indexed by the Form enum's integer value.
    for (int k = 0; k < 4; ++k) fs->f[k] = new icu::FilteredNormalizer2(*fs->base[k], fs->filter);
    return fs;
  }();
  return *forms->f[static_cast<int>(form)];
}

}  // namespace

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string normalize_form(std::string_view s, unicode::Form form) {
  // Skips ICU for pure ASCII input.
  if (is_ascii(s)) return std::string(s);  // every form leaves ASCII alone
  const icu::Normalizer2& n = filtered(form);
  UErrorCode err = U_ZERO_ERROR;
  const icu::StringPiece piece(s.data(), static_cast<std::int32_t>(s.size()));
  // The quick check avoids the full normalization pass and the copy for text that is already
  // normal.
  if (n.isNormalizedUTF8(piece, err) && U_SUCCESS(err)) return std::string(s);
  err = U_ZERO_ERROR;
  std::string out;
  // The capacity hint is only an initial size; the sink grows the string as needed.
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(s.size() + 16));
  n.normalizeUTF8(0, piece, sink, nullptr, err);
  // On an ICU failure the input comes back unchanged, so the caller cannot tell a failure from
  // text that was already normal.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

namespace {

void apply_form(NormStr& s, unicode::Form form) {
  if (is_ascii(s.text)) return;
  std::string out = normalize_form(s.text, form);
  // Unchanged text keeps its origin, so the extra normalization of the head below is skipped.
  if (out.size() == s.text.size() && out == s.text) return;
  if (s.origin > 0) {
    // The normalized origin prefix, when the whole text starts with it;
    // otherwise only its first character can be said to line up.
    const std::string head = normalize_form(std::string_view(s.text).substr(0, s.origin), form);
    // Example: a prefix "e" followed by a combining accent composes under NFC into one character.
    // The normalized head "e" is no longer a prefix of the output, so origin falls back to the
    // first character's length.
    if (out.compare(0, head.size(), head) == 0) {
      s.origin = head.size();
    } else {
      s.origin = out.empty() ? 0 : chars::seq_len(out[0]);
    }
  }
  s.text = std::move(out);
}

// ---- the normalizers ----------------------------------------------------------

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool chinese, bool strip_accents, bool lowercase)
      : clean_text_(clean_text), chinese_(chinese), strip_(strip_accents), lower_(lowercase) {}

  // The steps run in the reference's order (clean, space out CJK, strip
  // accents, lower-case); the per-character ones are fused into one pass
  // before and one after the decomposition that accent stripping needs.
  Status normalize(NormStr& s) const override {
    // With accent stripping on, lowercasing has to wait until after the decomposition, so it runs
    // in the second pass; otherwise it folds into the first pass.
    const bool lower_first = lower_ && !strip_;
    if (clean_text_ || chinese_ || lower_first) {
      rewrite(s, [this, lower_first](std::string& out, char32_t c) {
        // classes() returns a bit set, so one lookup answers the clean-text, whitespace and
        // Chinese questions together.
        const std::uint16_t k = chars::classes(c);
        if (clean_text_) {
          if (k & chars::kCleanRemoved) return;
          if (k & chars::kCleanSpace) {
            out.push_back(' ');
            return;
          }
        }
        if (chinese_ && (k & chars::kChinese)) {
          out.push_back(' ');
          chars::append(out, c);
          out.push_back(' ');
        } else if (lower_first) {
          chars::append_lower(out, c);
        } else {
          chars::append(out, c);
        }
      });
    }
    if (strip_) {
      // Decomposition splits accented letters into base plus mark, so the next pass can drop the
      // marks.
      apply_form(s, unicode::Form::kNfd);
      rewrite(s, [this](std::string& out, char32_t c) {
        if (chars::is(c, chars::kBertMark)) return;
        if (lower_) {
          chars::append_lower(out, c);
        } else {
          chars::append(out, c);
        }
      });
    }
    return OkStatus();
  }

 private:
  bool clean_text_, chinese_, strip_, lower_;
};

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(unicode::Form form) : form_(form) {}
  Status normalize(NormStr& s) const override {
    apply_form(s, form_);
    return OkStatus();
  }

 private:
  unicode::Form form_;
};

class Lowercase final : public Normalizer {
 public:
  Status normalize(NormStr& s) const override {
    rewrite(s, chars::append_lower);
    return OkStatus();
  }
};

class StripAccents final : public Normalizer {
 public:
  Status normalize(NormStr& s) const override {
    rewrite(s, [](std::string& out, char32_t c) {
      if (!chars::is(c, chars::kStripAccentsMark)) chars::append(out, c);
    });
    return OkStatus();
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Status normalize(NormStr& s) const override {
    // t views the old text, which stays alive until s.text is reassigned at the end, after the
    // substr copy has been made.
    const std::string_view t = s.text;
    std::size_t begin = 0;
    std::size_t end = t.size();
    if (left_) {
      while (begin < end) {
        std::size_t i = begin;
        if (!chars::is(chars::next(t, i), chars::kWhiteSpace)) break;
        begin = i;
      }
    }
    if (right_) {
      while (end > begin) {
        // Steps back one whole UTF-8 character at a time, so a multi-byte space is removed as a
        // unit.
        const std::size_t p = chars::prev_start(t, end);
        std::size_t i = p;
        if (!chars::is(chars::next(t, i), chars::kWhiteSpace)) break;
        end = p;
      }
    }
    // Example: for "  ab " with origin 3, begin is 2 and end is 4, so origin becomes 1. An origin
    // that lies inside the stripped leading space becomes 0.
    s.origin = s.origin > begin ? std::min(s.origin, end) - begin : 0;
    s.text = std::string(t.substr(begin, end - begin));
    return OkStatus();
  }

 private:
  bool left_, right_;
};

class Replace final : public Normalizer {
 public:
  Replace(Regex pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}

  Status normalize(NormStr& s) const override {
    std::vector<Match> matches;
    // Errors from the regex are passed to the caller, and s stays untouched.
    RETURN_IF_ERROR(pattern_.find_all(s.text, matches));
    if (matches.empty()) return OkStatus();
    const std::string_view t = s.text;
    std::string out;
    out.reserve(t.size() + matches.size() * content_.size());
    std::size_t origin = 0;
    std::size_t pos = 0;
    for (const Match& m : matches) {
      // Counts the unmatched text that lies within the origin, up to the match or the origin,
      // whichever comes first.
      if (pos < s.origin) origin = out.size() + (std::min(m.start, s.origin) - pos);
      out.append(t.substr(pos, m.start - pos));
      // The replacement lines up with the last character it replaces (or,
      // for an insertion, with the character before it).
      bool at_origin;
      if (m.end > m.start) {
        // Trace: for "abc" with origin 2 and a match "b" at [1,2) replaced by "XY", the text
        // before the match gives origin 1. The last replaced character starts at 1, which is below
        // 2, so origin becomes 3 in the output "aXYc".
        at_origin = chars::prev_start(t, m.end) < s.origin;
      } else {
        at_origin = m.start == 0 ? s.origin > 0 : chars::prev_start(t, m.start) < s.origin;
      }
      out += content_;
      // An empty replacement moves nothing, so origin stays at the end of the text copied before
      // the match.
      if (at_origin && !content_.empty()) origin = out.size();
      pos = m.end;
    }
    // Unmatched text after the last match can still lie inside the origin.
    if (pos < s.origin) origin = out.size() + (s.origin - pos);
    out.append(t.substr(pos));
    s.text = std::move(out);
    s.origin = origin;
    return OkStatus();
  }

 private:
  Regex pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  Status normalize(NormStr& s) const override {
    // Empty text gets no prefix, so an empty input stays empty.
    if (s.text.empty()) return OkStatus();
    s.text.insert(0, prefix_);
    // Origin 0 stays 0; any other origin grows by the prefix, which now sits before the original
    // characters.
    if (s.origin > 0) s.origin += prefix_.size();
    return OkStatus();
  }

 private:
  std::string prefix_;
};

// The sentencepiece character map: a double-array trie over the UTF-8 bytes
// of the source sequences whose leaf values are offsets of NUL-terminated
// replacements. Looked up grapheme by grapheme: a grapheme shorter than six
// bytes is replaced whole when the trie holds any prefix of it (the
// shortest), otherwise its characters are looked up one by one.
class Precompiled final : public Normalizer {
 public:
  static Result<std::unique_ptr<const Normalizer>> make(std::string_view blob) {
    auto p = std::make_unique<Precompiled>();
    // An empty charsmap yields a normalizer with no trie units, and its normalize() returns
    // immediately.
    if (blob.empty()) return std::unique_ptr<const Normalizer>(std::move(p));
    if (blob.size() < 4) return VantError::Model("normalizer Precompiled: charsmap too short");
    std::uint32_t trie_bytes = 0;
    // The blob starts with the trie's byte length as a little-endian 32-bit number. The trie units
    // follow, each a little-endian 32-bit value, and the replacement strings take the rest.
    for (int k = 3; k >= 0; --k) {
      trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[k]);
    }
    // The size was checked to be at least 4 above, so the subtraction cannot wrap.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
      return VantError::Model("normalizer Precompiled: malformed charsmap");
    }
    p->units_.resize(trie_bytes / 4);
    for (std::size_t u = 0; u < p->units_.size(); ++u) {
      std::uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(blob[4 + u * 4 + k]);
      p->units_[u] = v;
    }
    p->strings_ = std::string(blob.substr(4 + trie_bytes));
    return std::unique_ptr<const Normalizer>(std::move(p));
  }

  Status normalize(NormStr& s) const override {
    if (units_.empty() || s.text.empty()) return OkStatus();
    const std::string_view t = s.text;
    std::vector<std::size_t> bounds = graphemes(t);
    std::string out;
    out.reserve(t.size());
    std::size_t origin = 0;
    bool changed = false;
    // bounds holds n+1 offsets for n graphemes, and each pair of neighbours delimits one grapheme.
    for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
      const std::size_t a = bounds[g];
      const std::size_t b = bounds[g + 1];
      const std::string_view grapheme = t.substr(a, b - a);
      std::string_view repl;
      if (grapheme.size() < 6 && lookup(grapheme, repl)) {
        out += repl;
        changed = true;
      } else {
        std::size_t i = 0;
        while (i < grapheme.size()) {
          const std::size_t len = chars::seq_len(grapheme[i]);
          const std::string_view one = grapheme.substr(i, len);
          // Each byte of one is a valid index, because seq_len reads the lead byte; a truncated
          // sequence at the end is clipped by substr.
          if (lookup(one, repl)) {
            out += repl;
            changed = true;
          } else {
            out += one;
          }
          i += len;
        }
      }
      // The origin ends after the output of the last grapheme that began inside it.
      if (a < s.origin) origin = out.size();
    }
    // When nothing matched, the text and origin are left exactly as they were.
    if (!changed) return OkStatus();
    s.text = std::move(out);
    s.origin = origin;
    return OkStatus();
  }

 private:
  static std::uint32_t offset(std::uint32_t unit) {
    // The offset is the unit shifted right by 10. When bit 9 is set, it is further shifted left by
    // 8, since (unit & 512) >> 6 is 8.
    return (unit >> 10) << ((unit & (1u << 9)) >> 6);
  }
  // Bit 31 is kept, so a unit with it set never equals any byte label.
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
  static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
  static std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }

  // The replacement of the shortest key that is a prefix of `key`.
  bool lookup(std::string_view key, std::string_view& repl) const {
    // The walk XORs each byte into the position, checks that the unit there carries that byte as
    // its label, then XORs in that unit's offset to reach the children.
    std::size_t pos = offset(units_[0]);
    for (unsigned char c : key) {
      pos ^= c;
      if (pos >= units_.size()) return false;
      const std::uint32_t unit = units_[pos];
      if (label(unit) != c) return false;
      pos ^= offset(unit);
      if (pos >= units_.size()) return false;
      // The walk returns at the first leaf it reaches, so the shortest matching prefix wins. If
      // the key runs out before any leaf, there is no match.
      if (has_leaf(unit)) {
        const std::size_t at = value(units_[pos]);
        if (at >= strings_.size()) return false;
        const std::size_t end = strings_.find('\0', at);
        // A string with no NUL runs to the end of the blob.
        repl = std::string_view(strings_).substr(at, end == std::string::npos ? end : end - at);
        return true;
      }
    }
    return false;
  }

  // A character break iterator; none when ICU cannot make one.
  struct Breaker {
    std::unique_ptr<icu::BreakIterator> it;
    static std::unique_ptr<Breaker> make() {
      auto b = std::make_unique<Breaker>();
      UErrorCode err = U_ZERO_ERROR;
      b->it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
      // An allocation failure becomes bad_alloc. Any other ICU failure leaves it null, and
      // graphemes() then falls back to single characters.
      if (err == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
      if (U_FAILURE(err)) b->it.reset();
      return b;
    }
  };

  // Extended grapheme cluster boundaries of t, 0 and t.size() included.
  std::vector<std::size_t> graphemes(std::string_view t) const {
    // Each call borrows its own iterator from the pool, since one BreakIterator cannot be shared
    // across threads.
    const ScratchPool<Breaker>::Handle breaker = breakers_.acquire(&Breaker::make);
    std::vector<std::size_t> bounds;
    UErrorCode err = U_ZERO_ERROR;
    // Passing nullptr makes ICU allocate the UText, so it is closed on both paths below.
    UText* ut = utext_openUTF8(nullptr, t.data(), static_cast<std::int64_t>(t.size()), &err);
    if (breaker->it == nullptr || U_FAILURE(err)) {
      utext_close(ut);
      // Without a break iterator every character is its own grapheme.
      for (std::size_t i = 0; i < t.size(); i += chars::seq_len(t[i])) bounds.push_back(i);
      bounds.push_back(t.size());
      return bounds;
    }
    breaker->it->setText(ut, err);
    for (std::int32_t b = breaker->it->first(); b != icu::BreakIterator::DONE;
         b = breaker->it->next()) {
      bounds.push_back(static_cast<std::size_t>(b));
    }
    utext_close(ut);
    // Guarantees both ends are present, so the loop in normalize() covers the whole text.
    if (bounds.empty() || bounds.front() != 0) bounds.insert(bounds.begin(), 0);
    if (bounds.back() != t.size()) bounds.push_back(t.size());
    return bounds;
  }

  std::vector<std::uint32_t> units_;
  std::string strings_;
  // Break iterators for the calls on this normalizer, which may run
  // concurrently.
  mutable ScratchPool<Breaker> breakers_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<const Normalizer>> parts)
      : parts_(std::move(parts)) {}
  Status normalize(NormStr& s) const override {
    // The first failing part stops the chain. The parts before it have already rewritten s.
    for (const auto& p : parts_) RETURN_IF_ERROR(p->normalize(s));
    return OkStatus();
  }

 private:
  std::vector<std::unique_ptr<const Normalizer>> parts_;
};

// ---- reading ------------------------------------------------------------------

Result<std::string> base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Both the standard and the URL-safe alphabet are accepted.
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Padding and line breaks are skipped wherever they appear.
    if (c == '=' || c == '\n' || c == '\r') continue;
    const int v = val(c);
    if (v < 0) return VantError::Model("normalizer Precompiled: charsmap is not base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Example: "YQ==" gives Y=24 and Q=16, so acc is 1552 with 12 bits. One byte, 1552 >> 4 = 97,
    // is emitted, and the 4 bits left over are dropped. Bits shifted out of the top of acc are
    // never read again.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<const Normalizer>> make_normalizer(const json::Value& v) {
  using Ptr = std::unique_ptr<const Normalizer>;
  if (!v.is_object())
    return VantError::Model("normalizer must be an object, not " + describe_value(v));
  const json::Value* type = v.find("type");
  if (type == nullptr || !type->is_string()) {
    return VantError::Model("normalizer without a \"type\"");
  }
  const std::string& name = type->as_string();
  // Fields reports its errors with "normalizer <type>" as the context.
  const Fields f(v, "normalizer " + name);
  if (name == "BertNormalizer") {
    ASSIGN_OR_RETURN(bool clean, f.boolean("clean_text", true));
    ASSIGN_OR_RETURN(bool chinese, f.boolean("handle_chinese_chars", true));
    ASSIGN_OR_RETURN(bool lowercase, f.boolean("lowercase", true));
    const json::Value* sa = f.get("strip_accents");
    // A missing or null strip_accents follows lowercase. A present value must be a boolean.
    bool strip = lowercase;
    if (sa != nullptr && !sa->is_null()) {
      ASSIGN_OR_RETURN(strip, f.boolean("strip_accents", lowercase));
    }
    return Ptr(std::make_unique<BertNormalizer>(clean, chinese, strip, lowercase));
  }
  if (name == "NFC") return Ptr(std::make_unique<FormNormalizer>(unicode::Form::kNfc));
  if (name == "NFD") return Ptr(std::make_unique<FormNormalizer>(unicode::Form::kNfd));
  if (name == "NFKC") return Ptr(std::make_unique<FormNormalizer>(unicode::Form::kNfkc));
  if (name == "NFKD") return Ptr(std::make_unique<FormNormalizer>(unicode::Form::kNfkd));
  if (name == "Lowercase") return Ptr(std::make_unique<Lowercase>());
  if (name == "StripAccents") return Ptr(std::make_unique<StripAccents>());
  if (name == "Strip") {
    ASSIGN_OR_RETURN(bool left, f.boolean("strip_left", true));
    ASSIGN_OR_RETURN(bool right, f.boolean("strip_right", true));
    return Ptr(std::make_unique<Strip>(left, right));
  }
  if (name == "Replace") {
    ASSIGN_OR_RETURN(Regex pattern, read_pattern(f));
    ASSIGN_OR_RETURN(std::string content, f.string("content", ""));
    return Ptr(std::make_unique<Replace>(std::move(pattern), std::move(content)));
  }
  if (name == "Prepend") {
    ASSIGN_OR_RETURN(const json::Value* p, f.required("prepend"));
    if (!p->is_string()) return f.error("`prepend` must be a string");
    return Ptr(std::make_unique<Prepend>(p->as_string()));
  }
  if (name == "Precompiled") {
    ASSIGN_OR_RETURN(std::optional<std::string> map, f.optional_string("precompiled_charsmap"));
    // A missing or null charsmap decodes to an empty blob, which gives a normalizer that does
    // nothing.
    ASSIGN_OR_RETURN(std::string blob, base64_decode(map.value_or("")));
    return Precompiled::make(blob);
  }
  if (name == "Sequence") {
    ASSIGN_OR_RETURN(const json::Value* list, f.required("normalizers"));
    if (!list->is_array()) return f.error("`normalizers` must be an array");
    std::vector<Ptr> parts;
    for (const json::Value& e : list->as_array()) {
      // Nested normalizers are built recursively, and the first bad element fails the whole
      // Sequence.
      ASSIGN_OR_RETURN(Ptr p, make_normalizer(e));
      parts.push_back(std::move(p));
    }
    return Ptr(std::make_unique<Sequence>(std::move(parts)));
  }
  // An unknown type is a kModel error rather than a normalizer that does nothing.
  return VantError::Model("unknown normalizer type \"" + name + "\"");
}

}  // namespace kelavant::tokenizer
