/*
 * Loads the added tokens, assigns their ids, and builds one byte trie over raw contents, one over
 * normalized contents, and an id index. extract_and_normalize cuts raw-matched tokens from the
 * original text, normalizes each remaining piece, then cuts normalized-matched tokens from it.
 * split turns one matcher's leftmost-longest matches into text and token pieces in order, applying
 * single_word, lstrip and rstrip. Everything is written by make and only read afterwards.
 */
#include "core/tokenizer/added_vocabulary.h"

#include <algorithm>
#include <tuple>

#include "core/tokenizer/chars.h"

namespace kelavant::tokenizer {

void AddedVocabulary::Matcher::find(
    std::string_view text,
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>& out) const {
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes that start no pattern are skipped without a trie walk; after a miss the scan moves one
    // byte, after a match past its end, so matches never overlap.
    if (!trie_.starts_with(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    const auto [len, token] = trie_.longest_prefix(text.substr(i));
    if (token == ByteTrie::kNone) {
      ++i;
      continue;
    }
    out.emplace_back(i, i + len, token);
    i += len;
  }
}

Result<AddedVocabulary> AddedVocabulary::make(const json::Value* list, const Model& model,
                                              const Normalizer* normalizer) {
  AddedVocabulary av;
  if (list == nullptr || list->is_null()) return av;
  if (!list->is_array()) return VantError::Model("`added_tokens` must be an array");
  // New ids start after the model's vocabulary: with 100 entries, the first token not in it gets
  // 100 and the next 101.
  std::uint64_t next_id = model.vocab_size();
  for (const json::Value& e : list->as_array()) {
    const Fields f(e, "added token");
    if (!e.is_object()) return f.error("must be an object, not " + describe_value(e));
    AddedToken t;
    ASSIGN_OR_RETURN(const json::Value* content, f.required("content"));
    if (!content->is_string()) return f.error("`content` must be a string");
    t.content = content->as_string();
    ASSIGN_OR_RETURN(t.single_word, f.boolean("single_word", false));
    ASSIGN_OR_RETURN(t.lstrip, f.boolean("lstrip", false));
    ASSIGN_OR_RETURN(t.rstrip, f.boolean("rstrip", false));
    ASSIGN_OR_RETURN(t.special, f.boolean("special", false));
    ASSIGN_OR_RETURN(t.normalized, f.boolean("normalized", !t.special));
    // All fields are read before this skip, so a malformed entry fails even when its content is
    // empty or repeats an earlier one.
    if (t.content.empty() || av.by_content_.count(t.content) > 0) continue;
    if (std::optional<std::uint32_t> id = model.token_to_id(t.content)) {
      t.id = *id;
    } else {
      t.id = static_cast<std::uint32_t>(next_id);
      ++av.new_tokens_;
    }
    // Keeps next_id above every id given so far, so a new id cannot repeat one taken by an earlier
    // token.
    next_id = std::max<std::uint64_t>(next_id, std::uint64_t{t.id} + 1);
    av.by_content_.emplace(t.content, t.id);
    av.tokens_.push_back(std::move(t));
  }
  for (std::size_t k = 0; k < av.tokens_.size(); ++k) {
    const AddedToken t = av.tokens_[k];
    av.by_id_.push_back({t.id, k});
    if (!t.normalized) {
      av.raw_.add(t.content, k);
      continue;
    }
    NormStr ns{t.content, chars::seq_len(t.content[0])};
    if (normalizer != nullptr) RETURN_IF_ERROR(normalizer->normalize(ns));
    // A content that normalizes to empty is never matched, though its normalized_content is still
    // stored.
    if (!ns.text.empty()) av.normalized_.add(ns.text, k);
    av.tokens_[k].normalized_content = std::move(ns.text);
  }
  av.raw_.build();
  av.normalized_.build();
  // Stable, so when two tokens share an id, find returns the first listed.
  std::stable_sort(av.by_id_.begin(), av.by_id_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return av;
}

void AddedVocabulary::split(Split&& s, const Matcher& m, std::vector<Split>& out) const {
  const std::string_view t = s.text;
  auto push_text = [&](std::size_t a, std::size_t b) {
    if (a >= b) return;
    Split piece;
    piece.text.assign(t.substr(a, b - a));
    // A piece keeps the part of the parent's leading origin bytes that falls inside it: with
    // origin 3, [0,2) gets 2 and [5,8) gets 0.
    piece.origin = a < s.origin ? std::min(s.origin, b) - a : 0;
    out.push_back(std::move(piece));
  };
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> found;
  if (!m.empty()) m.find(t, found);
  if (found.empty()) {
    if (!s.text.empty()) out.push_back(std::move(s));
    return;
  }
  std::size_t done = 0;
  for (auto [start, stop, index] : found) {
    const AddedToken& tok = tokens_[index];
    // single_word matches touching a word character on either side are skipped, and their text
    // stays in the next plain piece.
    if (tok.single_word) {
      bool word_before = false;
      if (start > 0) {
        std::size_t p = chars::prev_start(t, start);
        word_before = chars::is(chars::next(t, p), chars::kWordChar);
      }
      std::size_t after = stop;
      const bool word_after = stop < t.size() && chars::is(chars::next(t, after), chars::kWordChar);
      if (word_before || word_after) continue;
    }
    if (tok.lstrip) {
      // lstrip stops at done, so it never takes bytes already emitted.
      while (start > done) {
        const std::size_t p = chars::prev_start(t, start);
        std::size_t q = p;
        if (!chars::is(chars::next(t, q), chars::kWhiteSpace)) break;
        start = p;
      }
    }
    if (tok.rstrip) {
      while (stop < t.size()) {
        std::size_t q = stop;
        if (!chars::is(chars::next(t, q), chars::kWhiteSpace)) break;
        stop = q;
      }
    }
    // The previous token's rstrip may have taken bytes past this start; the overlap is dropped,
    // and a match wholly covered is skipped.
    start = std::max(start, done);
    if (start >= stop) continue;
    push_text(done, start);
    Split piece;
    piece.text.assign(t.substr(start, stop - start));
    piece.added = tok.id;
    out.push_back(std::move(piece));
    done = stop;
  }
  push_text(done, t.size());
}

Status AddedVocabulary::extract_and_normalize(std::string_view text, const Normalizer* normalizer,
                                              std::vector<Split>& out) const {
  if (text.empty()) return OkStatus();
  Split whole;
  whole.text.assign(text);
  whole.origin = chars::seq_len(text[0]);
  std::vector<Split> raw;
  split(std::move(whole), raw_, raw);
  for (Split& piece : raw) {
    // Pieces matched on the raw text go out as they are, never normalized.
    if (piece.is_added()) {
      out.push_back(std::move(piece));
      continue;
    }
    NormStr ns{std::move(piece.text), piece.origin};
    if (normalizer != nullptr) RETURN_IF_ERROR(normalizer->normalize(ns));
    if (ns.text.empty()) continue;
    Split normalized;
    normalized.text = std::move(ns.text);
    normalized.origin = ns.origin;
    split(std::move(normalized), normalized_, out);
  }
  return OkStatus();
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  auto it = by_content_.find(content);
  if (it == by_content_.end()) return std::nullopt;
  return it->second;
}

const AddedToken* AddedVocabulary::find(std::uint32_t id) const {
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [](const auto& e, std::uint32_t v) { return e.first < v; });
  if (it == by_id_.end() || it->first != id) return nullptr;
  return &tokens_[it->second];
}

}  // namespace kelavant::tokenizer
