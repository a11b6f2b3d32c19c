// Word, content-word, stem, trigram and sentence helpers shared by every part
// of the engine that handles text: the readers, the index, the staged query and
// the density probes call these same functions on stored texts and on query
// texts, so their contracts are exact.
//
// Everything here is a pure function of its arguments: thread-safe, no state
// kept between calls, never failing. Text is UTF-8; invalid byte sequences are
// read as U+FFFD (not alphanumeric, not white space), so they separate words
// and never end up inside one. Lengths are in bytes unless a rule counts
// characters (Unicode scalar values).
#ifndef KELAVANT_CORE_TEXT_H_
#define KELAVANT_CORE_TEXT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelavant::text {

// The stop words dropped by terms(): exactly these 100 lower-case English words,
// compared byte for byte, in this order.
inline constexpr std::array<std::string_view, 100> STOPWORDS = {
    "a",    "an",    "and",   "are",   "as",    "at",     "be",   "been",   "but",   "by",
    "can",  "could", "did",   "do",    "does",  "for",    "from", "had",    "has",   "have",
    "he",   "her",   "his",   "how",   "i",     "if",     "in",   "into",   "is",    "it",
    "its",  "me",    "my",    "no",    "not",   "of",     "on",   "or",     "our",   "she",
    "so",   "such",  "than",  "that",  "the",   "their",  "them", "then",   "there", "these",
    "they", "this",  "those", "to",    "too",   "us",     "was",  "we",     "were",  "what",
    "when", "where", "which", "while", "who",   "whom",   "why",  "will",   "with",  "would",
    "you",  "your",  "all",   "any",   "each",  "also",   "just", "only",   "own",   "same",
    "very", "s",     "t",     "about", "after", "before", "over", "under",  "up",    "down",
    "out",  "off",   "again", "more",  "most",  "other",  "some", "should", "must",  "may",
};

// True when `word` equals one of STOPWORDS byte for byte.
bool is_stopword(std::string_view word);

// CJK-like characters: Thai (U+0E00-0E7F), Hiragana and Katakana
// (U+3040-30FF), the CJK ideograph blocks U+3400-4DBF, U+4E00-9FFF,
// U+F900-FAFF and U+20000-2FA1F. Hangul and fullwidth forms are not.
bool is_cjk_like(char32_t c);

// The lower-cased words of `text`, in text order, duplicates kept, never an
// empty word. Words are runs of alphanumeric characters (Alphabetic, or
// general category Nd/Nl/No), cut further at camel-case humps
// ("parseJSONValue2x" -> parse, json, value, 2, x) and at every boundary
// between an ASCII digit and another character. Runs of CJK-like characters
// become their overlapping pairs ("東京タワー" -> 東京, 京タ, タワ, ワー), a lone
// one itself. Lower-casing is the full mapping with the final-sigma rule.
std::vector<std::string> split_words(std::string_view text);

// split_words(text) without STOPWORDS and without one-character words other
// than an ASCII digit or a CJK-like character.
std::vector<std::string> terms(std::string_view text);

// A small suffix stripper over the lower-cased word: 13 ordered rules
// (ization -> ize ... s), then a final 'e' dropped from results longer than
// 4 bytes. Words under 4 bytes, non-ASCII words and a few exception words
// ("species", "news", ...) come back lower-cased and otherwise unchanged.
std::string stem(std::string_view word);

// The character trigrams of "#" + word + "#" (case kept), as a set: sorted
// in byte order, no duplicates. The empty word gives {"##"}.
std::vector<std::string> trigrams(std::string_view word);

// The sentences of `text` in order, each trimmed of white space and kept only
// when it holds an alphanumeric character. A sentence ends after '.', '!',
// '?' or a line feed followed by white space or the end of the text, and
// after U+3002, U+FF01 or U+FF1F unconditionally; terminators stay inside.
std::vector<std::string> sentences(std::string_view text);

// The texts of `items` in order, `sep` between each two.
template <class Texts>
std::string join(const Texts& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    out += item;
  }
  return out;
}

// 64-bit FNV-1a of the bytes of `bytes` (offset basis 0xcbf29ce484222325,
// prime 0x100000001b3). Passage ids use the low 32 bits, the embedding cache
// the full value.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace kelavant::text

#endif  // KELAVANT_CORE_TEXT_H_
