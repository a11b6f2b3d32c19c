#include "core/text.h"

#include <algorithm>
#include <cstddef>

#include "core/unicode.h"

namespace kelavant::text {

namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Character classes of the word splitter. Upper and lower are only computed
// for alphanumeric characters, the only ones whose case the splitter asks
// about without looking it up itself.
enum : std::uint8_t { kAlnum = 1, kUpper = 2, kLower = 4, kDigit = 8, kCjk = 16 };

// A plain array (not std::array): the splitter indexes it for every byte, and
// unoptimised builds would pay a call per lookup otherwise.
struct AsciiTable {
  std::uint8_t v[128];
};
constexpr AsciiTable kAscii = [] {
  AsciiTable t{};
  for (int c = '0'; c <= '9'; ++c) t.v[c] = kAlnum | kDigit;
  for (int c = 'A'; c <= 'Z'; ++c) t.v[c] = kAlnum | kUpper;
  for (int c = 'a'; c <= 'z'; ++c) t.v[c] = kAlnum | kLower;
  return t;
}();
constexpr const std::uint8_t* kAsciiClasses = kAscii.v;

std::uint8_t classify(char32_t c) {
  if (c < 0x80) return kAsciiClasses[c];
  if (is_cjk_like(c)) return kCjk;
  if (!unicode::is_alphanumeric(c)) return 0;
  std::uint8_t f = kAlnum;
  if (unicode::is_uppercase(c)) f |= kUpper;
  if (unicode::is_lowercase(c)) f |= kLower;
  return f;
}

// Decodes the character at s[i] and advances i; ASCII without a call.
inline char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return unicode::decode(s, i);
}

// The character at s[i] without advancing.
inline char32_t peek_char(std::string_view s, std::size_t i) { return next_char(s, i); }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The stop words grouped by first byte, so a lookup compares a handful.
struct StopwordIndex {
  std::array<std::vector<std::string_view>, 128> by_first;
  StopwordIndex() {
    for (std::string_view w : STOPWORDS) by_first[static_cast<unsigned char>(w[0])].push_back(w);
  }
};

}  // namespace

bool is_stopword(std::string_view word) {
  // Never destroyed: a call on another thread may still look words up while
  // the process exits and runs static destructors.
  static const StopwordIndex& index = *new StopwordIndex();
  if (word.empty() || static_cast<unsigned char>(word[0]) >= 0x80) return false;
  for (std::string_view s : index.by_first[static_cast<unsigned char>(word[0])]) {
    if (s == word) return true;
  }
  return false;
}

bool is_cjk_like(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0E7F) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  // The current word is the byte range [cur_begin, cur_end) of the text (its
  // characters are consecutive); `cur_ascii` says whether it can be
  // lower-cased byte by byte. The pending CJK-like run is consecutive too:
  // the starts of its characters and the end of the last one.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t cur_begin = 0;
  std::size_t cur_end = 0;
  bool cur_ascii = true;
  std::uint8_t last_class = 0;
  std::vector<std::size_t> pend;
  std::size_t pend_end = 0;

  auto emit = [&] {
    const std::string_view w = text.substr(cur_begin, cur_end - cur_begin);
    if (cur_ascii) {
      char* q = out.emplace_back(w).data();
      for (std::size_t k = 0, len = w.size(); k < len; ++k) {
        if (q[k] >= 'A' && q[k] <= 'Z') q[k] = static_cast<char>(q[k] + ('a' - 'A'));
      }
    } else {
      out.push_back(unicode::to_lower(w));
    }
    cur_begin = cur_end = 0;
    cur_ascii = true;
  };
  auto flush = [&] {
    if (pend.size() == 1) {
      out.emplace_back(text.substr(pend[0], pend_end - pend[0]));
    } else {
      for (std::size_t k = 0; k + 1 < pend.size(); ++k) {
        const std::size_t end = k + 2 < pend.size() ? pend[k + 2] : pend_end;
        out.emplace_back(text.substr(pend[k], end - pend[k]));
      }
    }
    pend.clear();
  };
  // Whether the character starting at byte j (if any) is lower-case.
  auto lower_at = [&](std::size_t j) {
    if (j >= n) return false;
    if (p[j] < 0x80) return (kAsciiClasses[p[j]] & kLower) != 0;
    return unicode::is_lowercase(peek_char(text, j));
  };

  bool pending_cjk = false;
  std::size_t i = 0;
  while (i < n) {
    // ASCII is read inline: this loop runs over every byte of every text the
    // engine indexes or queries.
    const std::size_t begin = i;
    std::uint8_t cls;
    if (p[i] < 0x80) {
      cls = kAsciiClasses[p[i]];
      ++i;
    } else {
      const char32_t c = unicode::decode(text, i);
      cls = classify(c);
      if (cls & kCjk) {
        if (cur_end != cur_begin) emit();
        pend.push_back(begin);
        pend_end = i;
        pending_cjk = true;
        continue;
      }
    }
    if (pending_cjk) {
      flush();
      pending_cjk = false;
    }
    if (!(cls & kAlnum)) {
      if (cur_end != cur_begin) emit();
      continue;
    }
    if (cur_end != cur_begin) {
      bool cut = (cls & kDigit) != (last_class & kDigit);
      if (!cut && (cls & kUpper)) {
        cut = (last_class & kLower) || ((last_class & kUpper) && lower_at(i));
      }
      if (cut) emit();
    }
    if (cur_end == cur_begin) cur_begin = begin;
    if (p[begin] >= 0x80) cur_ascii = false;
    cur_end = i;
    last_class = cls;
  }
  if (pending_cjk) flush();
  if (cur_end != cur_begin) emit();
  return out;
}

std::vector<std::string> terms(std::string_view text) {
  std::vector<std::string> words = split_words(text);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string& w = words[k];
    if (is_stopword(w)) continue;
    std::size_t i = 0;
    const char32_t first = next_char(w, i);
    if (i == w.size() && !is_ascii_digit(first) && !is_cjk_like(first)) continue;
    if (kept != k) words[kept] = std::move(w);
    ++kept;
  }
  words.resize(kept);
  return words;
}

std::string stem(std::string_view word) {
  std::string w = unicode::to_lower(word);
  static constexpr std::string_view kExceptions[] = {"species", "perhaps", "series", "always",
                                                     "news",    "lens",    "thus"};
  if (w.size() < 4 || !is_ascii(w) ||
      std::find(std::begin(kExceptions), std::end(kExceptions), w) != std::end(kExceptions)) {
    return w;
  }

  struct Rule {
    std::string_view suffix;
    std::string_view replacement;
    std::size_t min_stem;
    bool (*condition)(std::string_view w);
  };
  static constexpr Rule kRules[] = {
      {"ization", "ize", 1, nullptr},
      {"ational", "ate", 1, nullptr},
      {"ations", "ate", 1, nullptr},
      {"ation", "ate", 1, nullptr},
      {"ments", "", 5, nullptr},
      {"ment", "", 5, nullptr},
      {"ies", "y", 3, nullptr},
      {"ied", "y", 3, nullptr},
      {"sses", "ss", 2, nullptr},
      {"es", "", 3,
       [](std::string_view w) {
         return ends_with(w, "ses") || ends_with(w, "xes") || ends_with(w, "zes") ||
                ends_with(w, "ches") || ends_with(w, "shes");
       }},
      {"ing", "", 4, nullptr},
      {"ed", "", 4, nullptr},
      {"s", "", 4,
       [](std::string_view w) {
         return !ends_with(w, "ss") && !ends_with(w, "us") && !ends_with(w, "is");
       }},
  };

  for (const Rule& rule : kRules) {
    if (!ends_with(w, rule.suffix)) continue;
    if (rule.condition != nullptr && !rule.condition(w)) continue;
    const std::size_t stem_len = w.size() - rule.suffix.size();
    if (stem_len < rule.min_stem) continue;
    w.resize(stem_len);
    w += rule.replacement;
    break;
  }
  if (w.size() > 4 && w.back() == 'e') w.pop_back();
  return w;
}

std::vector<std::string> trigrams(std::string_view word) {
  std::string p;
  p.reserve(word.size() + 2);
  p += '#';
  p += word;
  p += '#';
  // Character starts of p; windows of three characters run from starts[k] to
  // starts[k + 3].
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < p.size()) {
    starts.push_back(i);
    unicode::decode(p, i);
  }
  starts.push_back(p.size());
  std::vector<std::string> out;
  const std::size_t chars = starts.size() - 1;
  if (chars < 3) {
    out.push_back(std::move(p));
    return out;
  }
  out.reserve(chars - 2);
  for (std::size_t k = 0; k + 3 <= chars; ++k) {
    out.emplace_back(p.substr(starts[k], starts[k + 3] - starts[k]));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t begin = 0;
  auto close = [&](std::size_t end) {
    const std::string_view s = unicode::trim_white_space(text.substr(begin, end - begin));
    begin = end;
    std::size_t i = 0;
    while (i < s.size()) {
      if (unicode::is_alphanumeric(next_char(s, i))) {
        out.emplace_back(s);
        return;
      }
    }
  };
  // Whether the text ends at byte j or a white-space character starts there.
  auto space_or_end_at = [&](std::size_t j) {
    if (j >= n) return true;
    if (p[j] < 0x80) return p[j] == ' ' || (p[j] >= 0x09 && p[j] <= 0x0D);
    return unicode::is_white_space(peek_char(text, j));
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      if ((b == '.' || b == '!' || b == '?' || b == '\n') && space_or_end_at(i)) close(i);
      continue;
    }
    const char32_t c = unicode::decode(text, i);
    if (c == 0x3002 || c == 0xFF01 || c == 0xFF1F) close(i);
  }
  if (begin < n) close(n);
  return out;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace kelavant::text
