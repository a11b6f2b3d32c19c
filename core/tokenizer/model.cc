/*
 * Builds a tokenization model from its JSON object and splits one pre-tokenized word into tokens.
 * make_model picks WordPiece, BPE, Unigram or WordLevel from `type` or, when that is absent, from
 * which fields exist, then reads the options through Fields. All lookup structures (tries,
 * FlatMaps, reverse tables) are built during construction and only read by tokenize afterwards.
 * The three models with a vocabulary object share Vocab through VocabModel; Unigram keeps its own
 * pieces, scores and trie. Every tokenize appends to out and fails only when it needs an unknown
 * token that is not configured or not in the vocabulary.
 */
#include "core/tokenizer/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <queue>

#include "core/tokenizer/chars.h"
#include "core/tokenizer/flat_map.h"
#include "core/tokenizer/trie.h"

namespace kelavant::tokenizer {

namespace {

// A vocabulary: token text to id and back. Ids come from the file and need
// not be dense; the reverse table is a vector when they nearly are.
class Vocab {
 public:
  Vocab() = default;
  // Moving is allowed because a moved unordered_map keeps its nodes, so the pointers held in
  // dense_ and sparse_ still point at the moved keys.
  Vocab(Vocab&&) = default;
  Vocab& operator=(Vocab&&) = default;
  // The reverse table points into the map, so a copy would dangle.
  Vocab(const Vocab&) = delete;
  Vocab& operator=(const Vocab&) = delete;

  template <class Fn>
  void for_each(Fn fn) const {
    for (const auto& [token, id] : to_id_) fn(token, id);
  }
  // A repeated token keeps its last id, but any earlier id still counts toward max_id_. finish
  // must run after the last add and before any call to token().
  void add(std::string token, std::uint32_t id) {
    auto [it, inserted] = to_id_.insert_or_assign(std::move(token), id);
    (void)inserted;
    max_id_ = std::max<std::uint64_t>(max_id_, id);
  }
  // The vocabulary counts as nearly dense when max_id_ < 4 * count + 1024. Example: 30,000 tokens
  // with max id 29,999 get a 30,000-slot vector; 10 tokens reaching id 1,000,000 get the hash map.
  void finish() {
    if (max_id_ < 4 * to_id_.size() + 1024) {
      dense_.assign(max_id_ + 1, nullptr);
      for (const auto& [token, id] : to_id_) dense_[id] = &token;
    } else {
      for (const auto& [token, id] : to_id_) sparse_.emplace(id, &token);
    }
  }
  std::optional<std::uint32_t> find(std::string_view token) const {
    auto it = to_id_.find(token);
    if (it == to_id_.end()) return std::nullopt;
    return it->second;
  }
  const std::string* token(std::uint32_t id) const {
    // With both tables empty (an empty vocabulary, or finish never called), every id gives null;
    // ids past the vector, or gaps in it, also give null.
    if (!dense_.empty() || sparse_.empty()) return id < dense_.size() ? dense_[id] : nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : it->second;
  }
  std::size_t size() const { return to_id_.size(); }

 private:
  StringMap<std::uint32_t> to_id_;
  std::vector<const std::string*> dense_;
  std::unordered_map<std::uint32_t, const std::string*> sparse_;
  std::uint64_t max_id_ = 0;
};

// An id that is not an unsigned integer, or that exceeds 2^32 - 1, is reported together with the
// quoted token text.
Result<Vocab> read_vocab_object(const Fields& f) {
  ASSIGN_OR_RETURN(const json::Value* v, f.required("vocab"));
  if (!v->is_object()) return f.error("`vocab` must be an object of token ids");
  Vocab vocab;
  for (const auto& [token, id] : v->as_object()) {
    if (!id.is_u64() || id.as_u64() > std::numeric_limits<std::uint32_t>::max()) {
      return f.error("the id of token " + describe_value(json::Value(token)) +
                     " is not a 32-bit unsigned integer");
    }
    vocab.add(token, static_cast<std::uint32_t>(id.as_u64()));
  }
  vocab.finish();
  return vocab;
}

// A model whose tokens are the entries of one vocabulary: the lookups all
// three such models share.
class VocabModel : public Model {
 public:
  std::optional<std::uint32_t> token_to_id(std::string_view token) const final {
    return vocab_.find(token);
  }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const final {
    const std::string* t = vocab_.token(id);
    if (t == nullptr) return std::nullopt;
    return std::string_view(*t);
  }
  std::size_t vocab_size() const final { return vocab_.size(); }

 protected:
  explicit VocabModel(Vocab vocab) : vocab_(std::move(vocab)) {}

  Vocab vocab_;
};

// ---- WordPiece ------------------------------------------------------------------

class WordPiece final : public VocabModel {
 public:
  WordPiece(Vocab vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : VocabModel(std::move(vocab)),
        unk_(std::move(unk)),
        prefix_(std::move(prefix)),
        max_chars_(max_chars) {
    // Greedy longest-match-first is a longest-prefix search: one trie for
    // the first piece of a word, one for the pieces after it (keyed without
    // the continuing-subword prefix).
    ByteTrie::Builder first;
    ByteTrie::Builder rest;
    vocab_.for_each([&](const std::string& token, std::uint32_t id) {
      first.add(token, id);
      // Only tokens that start with the prefix are entered in rest_, keyed without it; with an
      // empty prefix every token goes into both tries.
      if (token.compare(0, prefix_.size(), prefix_) == 0) {
        rest.add(std::string_view(token).substr(prefix_.size()), id);
      }
    });
    first_ = first.build();
    rest_ = rest.build();
  }

  Status tokenize(std::string_view word, std::vector<Token>& out) const override {
    std::size_t nchars = 0;
    // Counts characters by stepping over lead bytes, so the word must be valid UTF-8: "héllo" is 6
    // bytes but 5 characters.
    for (std::size_t i = 0; i < word.size(); i += chars::seq_len(word[i])) ++nchars;
    // A word longer than max_chars_ becomes a single unknown token and is not searched.
    if (nchars > max_chars_) return push_unk(out);
    const std::size_t first = out.size();
    std::size_t start = 0;
    while (start < word.size()) {
      // Example with vocabulary {"un", "##aff", "##able"}: "unaffable" yields "un" from first_,
      // then "aff" and "able" from rest_, which are emitted as "##aff" and "##able".
      const auto [len, id] = (start == 0 ? first_ : rest_).longest_prefix(word.substr(start));
      if (id == ByteTrie::kNone) {
        // If any position has no match, the pieces already pushed for this word are dropped and
        // the whole word becomes one unknown token.
        out.resize(first);
        return push_unk(out);
      }
      std::string value;
      if (start > 0) value = prefix_;
      value.append(word.substr(start, len));
      out.push_back({id, std::move(value)});
      start += len;
    }
    return OkStatus();
  }

 private:
  // Fails only when the unknown token is missing from the vocabulary; the error text names that
  // token.
  Status push_unk(std::vector<Token>& out) const {
    const std::optional<std::uint32_t> id = vocab_.find(unk_);
    if (!id) {
      return VantError::Model("WordPiece error: Missing " + unk_ + " token from the vocabulary");
    }
    out.push_back({*id, unk_});
    return OkStatus();
  }

  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
  ByteTrie first_;
  ByteTrie rest_;
};

// ---- BPE ----------------------------------------------------------------------------

class Bpe final : public VocabModel {
 public:
  struct Options {
    std::optional<std::string> unk;
    std::string prefix;
    std::string suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };
  // rank is the merge's position in the `merges` array (lower merges first); id is the token the
  // pair becomes.
  struct MergeInfo {
    std::uint32_t rank;
    std::uint32_t id;
  };

  static Result<std::unique_ptr<const Model>> make(const Fields& f, Vocab vocab, Options opt) {
    auto bpe = std::unique_ptr<Bpe>(new Bpe(std::move(vocab), std::move(opt)));
    ASSIGN_OR_RETURN(const json::Value* merges, f.required("merges"));
    if (!merges->is_array()) return f.error("`merges` must be an array");
    std::uint32_t rank = 0;
    for (const json::Value& m : merges->as_array()) {
      std::string a;
      std::string b;
      if (m.is_string()) {
        const std::string& s = m.as_string();
        const std::size_t sp = s.find(' ');
        // A string merge must contain exactly one space: "a b" is accepted, while "ab" and "a b c"
        // are rejected.
        if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos) {
          return f.error("merge " + describe_value(m) + " is not two tokens");
        }
        a = s.substr(0, sp);
        b = s.substr(sp + 1);
      } else if (m.is_array() && m.as_array().size() == 2 && m.as_array()[0].is_string() &&
                 m.as_array()[1].is_string()) {
        a = m.as_array()[0].as_string();
        b = m.as_array()[1].as_string();
      } else {
        return f.error("merge " + describe_value(m) + " is not two tokens");
      }
      const std::optional<std::uint32_t> ia = bpe->vocab_.find(a);
      const std::optional<std::uint32_t> ib = bpe->vocab_.find(b);
      if (!ia) return f.error("merge token `" + a + "` out of vocabulary");
      if (!ib) return f.error("merge token `" + b + "` out of vocabulary");
      // The right token carries the continuing-subword prefix, which is dropped when joining: with
      // prefix "##", the merge "un ##able" produces "unable".
      const std::size_t cut = bpe->opt_.prefix.size();
      if (b.size() < cut) return f.error("merge token `" + b + "` shorter than the subword prefix");
      const std::string merged = a + b.substr(cut);
      const std::optional<std::uint32_t> im = bpe->vocab_.find(merged);
      if (!im) return f.error("merged token `" + merged + "` out of vocabulary");
      // Packs rank into the high half and the merged id into the low half; a repeated pair
      // overwrites the earlier entry, keeping the later rank.
      bpe->merges_.insert_or_assign(key(*ia, *ib), (std::uint64_t{rank} << 32) | *im);
      ++rank;
    }
    return std::unique_ptr<const Model>(std::move(bpe));
  }

  Status tokenize(std::string_view word, std::vector<Token>& out) const override {
    if (word.empty()) return OkStatus();
    // With ignore_merges, a word that is itself a vocabulary token is emitted whole and never
    // split.
    if (opt_.ignore_merges) {
      if (std::optional<std::uint32_t> id = vocab_.find(word)) {
        out.push_back({*id, std::string(word)});
        return OkStatus();
      }
    }
    std::vector<Symbol> symbols;
    RETURN_IF_ERROR(initial_symbols(word, symbols));
    merge(symbols);
    for (const Symbol& s : symbols) {
      // The queue path leaves merged-away symbols in place with len 0, so they are skipped here.
      if (s.len == 0) continue;
      const std::string* t = vocab_.token(s.id);
      // An id with no entry in the reverse table is emitted with an empty value.
      out.push_back({s.id, t != nullptr ? *t : std::string()});
    }
    return OkStatus();
  }

 private:
  // Each token is registered under up to four variants: 0 plain, 1 with the prefix removed, 2 with
  // the suffix removed, 3 with both removed. With prefix "##", the token "##a" is registered as
  // 'a' under variant 1.
  Bpe(Vocab vocab, Options opt) : VocabModel(std::move(vocab)), opt_(std::move(opt)) {
    vocab_.for_each([&](const std::string& token, std::uint32_t id) {
      for (std::uint64_t variant = 0; variant < 4; ++variant) {
        std::string_view rest = token;
        if (variant & 1) {
          if (opt_.prefix.empty() || rest.substr(0, opt_.prefix.size()) != opt_.prefix) continue;
          rest.remove_prefix(opt_.prefix.size());
        }
        if (variant & 2) {
          if (opt_.suffix.empty() || rest.size() < opt_.suffix.size() ||
              rest.substr(rest.size() - opt_.suffix.size()) != opt_.suffix) {
            continue;
          }
          rest.remove_suffix(opt_.suffix.size());
        }
        // Only tokens whose remaining text is exactly one UTF-8 character get an entry.
        if (rest.empty() || chars::seq_len(rest[0]) != rest.size()) continue;
        std::size_t i = 0;
        const char32_t c = chars::next(rest, i);
        // The variant sits above bit 32 and the code point below it, so the two fields never
        // overlap.
        chars_.insert_or_assign((variant << 32) | c, id);
      }
    });
  }

  // prev and next are vector indices forming a doubly linked list of live symbols, with -1 at
  // either end.
  struct Symbol {
    std::uint32_t id;
    std::uint32_t len;  // bytes of the word; 0 once merged into its left neighbour
    std::int32_t prev;
    std::int32_t next;
  };

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  Status initial_symbols(std::string_view word, std::vector<Symbol>& symbols) const {
    symbols.reserve(word.size());
    // Each new symbol is linked to the index before it and the index after it; the last symbol's
    // forward link is reset to -1 once the loop ends.
    auto add = [&](std::uint32_t id, std::uint32_t len) {
      const auto n = static_cast<std::int32_t>(symbols.size());
      symbols.push_back({id, len, n - 1, n + 1});
    };
    // The unknown token not yet added (with fuse_unk it grows over a run of
    // unknown characters); none while len is 0, since a character has bytes.
    struct PendingUnk {
      std::uint32_t id = 0;
      std::uint32_t len = 0;
    } unk;
    auto flush_unk = [&] {
      if (unk.len != 0) add(unk.id, unk.len);
      unk = {};
    };
    std::string piece;
    std::size_t i = 0;
    while (i < word.size()) {
      const std::size_t start = i;
      i += chars::seq_len(word[i]);
      const auto len = static_cast<std::uint32_t>(i - start);
      std::size_t at = start;
      const char32_t c = chars::next(word, at);
      // The prefix applies to every character except the first and the suffix only to the last; a
      // one-character word with both configured uses variant 2.
      const std::uint64_t variant = (start > 0 && !opt_.prefix.empty() ? 1 : 0) |
                                    (i == word.size() && !opt_.suffix.empty() ? 2 : 0);
      if (const std::uint64_t* id = chars_.find((variant << 32) | c)) {
        flush_unk();
        add(static_cast<std::uint32_t>(*id), len);
        continue;
      }
      // Without a one-character token, the character's full text (including any prefix or suffix)
      // is rebuilt for byte fallback.
      piece.clear();
      if (start > 0) piece += opt_.prefix;
      piece.append(word.substr(start, len));
      if (i == word.size()) piece += opt_.suffix;
      // Byte fallback needs a <0xNN> token for every byte of the piece, prefix and suffix bytes
      // included. For example, "é" becomes <0xC3> and <0xA9>; if any byte token is missing, the
      // character goes on to the unknown-token path.
      if (opt_.byte_fallback) {
        std::vector<std::uint32_t> ids;
        bool all = true;
        char name[8];
        for (unsigned char b : piece) {
          std::snprintf(name, sizeof name, "<0x%02X>", b);
          std::optional<std::uint32_t> id = vocab_.find(name);
          if (!id) {
            all = false;
            break;
          }
          ids.push_back(*id);
        }
        if (all) {
          // As the reference does, a pending unknown token is not flushed
          // here: it follows the byte tokens.
          for (std::uint32_t id : ids) add(id, 1);
          continue;
        }
      }
      // With no unknown token configured, an unmatched character is dropped and produces no
      // symbol.
      if (!opt_.unk) continue;
      const std::optional<std::uint32_t> unk_id = vocab_.find(*opt_.unk);
      if (!unk_id) {
        return VantError::Model("Unk token `" + *opt_.unk + "` not found in the vocabulary");
      }
      // With fuse_unk, consecutive unknown characters extend the pending unknown symbol over their
      // bytes; without it, each unknown character becomes a separate unknown symbol.
      if (unk.len != 0 && opt_.fuse_unk) {
        unk.len += len;
      } else {
        flush_unk();
        unk = {*unk_id, len};
      }
    }
    flush_unk();
    // Closes the list: the last symbol was added with next pointing past the end.
    if (!symbols.empty()) symbols.back().next = -1;
    return OkStatus();
  }

  // Splits the packed FlatMap value back into rank (high 32 bits) and merged id (low 32 bits).
  std::optional<MergeInfo> find_merge(std::uint32_t a, std::uint32_t b) const {
    const std::uint64_t* v = merges_.find(key(a, b));
    if (v == nullptr) return std::nullopt;
    return MergeInfo{static_cast<std::uint32_t>(*v >> 32), static_cast<std::uint32_t>(*v)};
  }

  // Applies the merges lowest rank first (leftmost among equal ranks).
  void merge(std::vector<Symbol>& sym) const {
    // Words of up to kShortWord symbols take the scan path; longer ones use the priority queue.
    if (sym.size() <= kShortWord) {
      merge_short(sym);
      return;
    }
    struct Candidate {
      std::uint32_t rank;
      std::int32_t pos;
      std::uint32_t id;
      // Orders by rank, then by position; std::greater makes the priority_queue pop the smallest,
      // so the lowest rank wins and the leftmost wins among ties.
      bool operator>(const Candidate& o) const {
        return rank != o.rank ? rank > o.rank : pos > o.pos;
      }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    for (std::size_t i = 0; i + 1 < sym.size(); ++i) {
      if (const std::optional<MergeInfo> m = find_merge(sym[i].id, sym[i + 1].id)) {
        queue.push({m->rank, static_cast<std::int32_t>(i), m->id});
      }
    }
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = sym[top.pos];
      // Stale entry: the left symbol was already merged into its neighbour, or it no longer has a
      // right neighbour.
      if (left.len == 0 || left.next < 0) continue;
      Symbol& right = sym[left.next];
      const std::optional<MergeInfo> m = find_merge(left.id, right.id);
      // Rechecking the pair with the current ids discards entries whose right neighbour changed
      // since they were pushed.
      if (!m || m->rank != top.rank || m->id != top.id) continue;
      left.id = top.id;
      // The left symbol absorbs the right one; the right symbol stays in the vector with len 0 and
      // is unlinked from the list.
      left.len += right.len;
      right.len = 0;
      left.next = right.next;
      if (left.next >= 0) sym[left.next].prev = top.pos;
      // Only the two pairs touching the new symbol can change, so only those are looked up and
      // pushed again.
      if (left.prev >= 0) {
        if (const std::optional<MergeInfo> pm = find_merge(sym[left.prev].id, left.id)) {
          queue.push({pm->rank, left.prev, pm->id});
        }
      }
      if (left.next >= 0) {
        if (const std::optional<MergeInfo> nm = find_merge(left.id, sym[left.next].id)) {
          queue.push({nm->rank, top.pos, nm->id});
        }
      }
    }
  }

  // Short words (most of them) are merged by scanning their few pairs for
  // the best one, which picks the same merges as the queue and costs no
  // allocation.
  static constexpr std::size_t kShortWord = 24;
  // Works on copies of the ids in fixed arrays and deletes each merged-away entry by shifting
  // later entries left. Example: ids [a, b, c] with pair ranks 5 and 2 merge b and c first, giving
  // [a, bc] with the pair (a, bc) then recomputed.
  void merge_short(std::vector<Symbol>& sym) const {
    // kNoRank ranks after every real merge, so a pair without a merge is never chosen unless
    // nothing else remains, which ends the loop.
    constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;
    std::uint32_t ids[kShortWord];
    std::uint32_t rank[kShortWord];  // of the pair (ids[k], ids[k + 1])
    std::uint32_t merged[kShortWord];
    std::size_t n = sym.size();
    for (std::size_t k = 0; k < n; ++k) ids[k] = sym[k].id;
    auto pair = [&](std::size_t k) {
      const std::optional<MergeInfo> m = find_merge(ids[k], ids[k + 1]);
      rank[k] = m ? m->rank : kNoRank;
      merged[k] = m ? m->id : 0;
    };
    for (std::size_t k = 0; k + 1 < n; ++k) pair(k);
    while (n > 1) {
      std::size_t best = 0;
      // The strict < keeps the leftmost pair among equal ranks, matching the queue's tie rule.
      for (std::size_t k = 1; k + 1 < n; ++k) {
        if (rank[k] < rank[best]) best = k;
      }
      if (rank[best] == kNoRank) break;
      ids[best] = merged[best];
      for (std::size_t k = best + 1; k + 1 < n; ++k) ids[k] = ids[k + 1];
      // Pair data after best moves left one slot; the pairs at best - 1 and best involve the new
      // id and are recomputed below.
      for (std::size_t k = best + 1; k + 2 < n; ++k) {
        rank[k] = rank[k + 1];
        merged[k] = merged[k + 1];
      }
      --n;
      if (best > 0) pair(best - 1);
      if (best + 1 < n) pair(best);
    }
    sym.resize(n);
    // len is set to 1 only as a nonzero marker so that tokenize emits every remaining symbol; prev
    // and next are not read after merging.
    for (std::size_t k = 0; k < n; ++k) sym[k] = {ids[k], 1, 0, 0};
  }

  Options opt_;
  FlatMap merges_;  // (left id, right id) -> rank << 32 | merged id
  // Ids of the one-character tokens, keyed by the character and whether it
  // carries the continuing-subword prefix (1) and the end-of-word suffix (2).
  FlatMap chars_;
};

// ---- Unigram ------------------------------------------------------------------------

class Unigram final : public Model {
 public:
  // A token's id is its position in the `vocab` array; a repeated piece keeps both entries in
  // pieces_, but to_id_ maps it to the later position.
  static Result<std::unique_ptr<const Model>> make(const Fields& f) {
    auto u = std::unique_ptr<Unigram>(new Unigram);
    ASSIGN_OR_RETURN(const json::Value* vocab, f.required("vocab"));
    if (!vocab->is_array()) return f.error("`vocab` must be an array of [piece, score]");
    double min_score = std::numeric_limits<double>::infinity();
    for (const json::Value& e : vocab->as_array()) {
      if (!e.is_array() || e.as_array().size() != 2 || !e.as_array()[0].is_string() ||
          !e.as_array()[1].is_number()) {
        return f.error("vocabulary entry " + describe_value(e) + " is not [piece, score]");
      }
      const auto id = static_cast<std::uint32_t>(u->pieces_.size());
      u->pieces_.push_back(e.as_array()[0].as_string());
      const double score = e.as_array()[1].number();
      u->scores_.push_back(score);
      min_score = std::min(min_score, score);
      u->to_id_.insert_or_assign(u->pieces_.back(), id);
    }
    ByteTrie::Builder trie;
    // The trie is built from to_id_, so a repeated piece is matched only under its last id.
    for (const auto& [piece, id] : u->to_id_) trie.add(piece, id);
    u->trie_ = trie.build();
    ASSIGN_OR_RETURN(std::optional<std::uint64_t> unk, f.optional_u64("unk_id"));
    if (unk && *unk >= u->pieces_.size()) {
      return f.error("the `unk_id` is larger than vocabulary size");
    }
    if (unk) u->unk_id_ = static_cast<std::uint32_t>(*unk);
    ASSIGN_OR_RETURN(u->byte_fallback_, f.boolean("byte_fallback", false));
    // An unknown character scores 10 below the lowest piece score: if the minimum is -12.5, each
    // unknown character costs -22.5.
    u->unk_score_ = min_score - 10.0;
    return std::unique_ptr<const Model>(std::move(u));
  }

  // Searches for the highest-scoring segmentation by dynamic programming over byte offsets,
  // visiting only offsets where a character starts.
  Status tokenize(std::string_view word, std::vector<Token>& out) const override {
    if (word.empty()) return OkStatus();
    // best[i]: the best segmentation of word[0, i).
    struct Node {
      double score = 0;
      std::int64_t start = -1;
      std::uint32_t id = 0;
    };
    // best has one entry per byte offset plus one for the end; start < 0 marks an offset not yet
    // reached.
    std::vector<Node> best(word.size() + 1);
    best[0].start = 0;
    std::size_t at = 0;
    while (at < word.size()) {
      const double here = best[at].score;
      const std::size_t char_len = chars::seq_len(word[at]);
      bool single = false;
      // The trie reports every vocabulary piece that begins at `at`; returning true continues the
      // enumeration.
      trie_.prefixes(word.substr(at), [&](std::size_t len, std::uint32_t id) {
        Node& target = best[at + len];
        const double score = here + scores_[id];
        // Only a strictly better score replaces an existing entry, so on a tie the first path
        // found is kept.
        if (target.start < 0 || score > target.score) {
          target.score = score;
          target.start = static_cast<std::int64_t>(at);
          target.id = id;
        }
        if (len == char_len) single = true;
        return true;
      });
      // When no vocabulary piece covers exactly the next character, an unknown edge over that
      // character still reaches the next boundary. Every character boundary is therefore reachable
      // and the walk back always finds a start.
      if (!single) {
        if (!unk_id_) {
          return VantError::Model("Encountered an unknown token but `unk_id` is missing");
        }
        Node& target = best[at + char_len];
        const double score = here + unk_score_;
        if (target.start < 0 || score > target.score) {
          target.score = score;
          target.start = static_cast<std::int64_t>(at);
          target.id = *unk_id_;
        }
      }
      at += char_len;
    }
    // Walk back, fusing runs of unknown pieces.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // byte ranges, backwards
    // Walks back from the end through the start links, collecting byte ranges in reverse and
    // merging runs of consecutive unknown nodes into one range.
    std::size_t end = word.size();
    std::size_t unk_end = 0;
    bool in_unk = false;
    while (end > 0) {
      const Node& n = best[end];
      const auto start = static_cast<std::size_t>(n.start);
      const bool is_unk = unk_id_ && n.id == *unk_id_;
      if (is_unk) {
        if (!in_unk) unk_end = end;
        in_unk = true;
      } else {
        // Reaching a known node closes the unknown run that followed it: that run spans from this
        // node's end to the recorded unk_end.
        if (in_unk) pieces.push_back({end, unk_end});
        in_unk = false;
        pieces.push_back({start, end});
      }
      end = start;
    }
    // An unknown run that reaches the start of the word is closed here at offset 0.
    if (in_unk) pieces.push_back({0, unk_end});
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      const std::string_view piece = word.substr(it->first, it->second - it->first);
      // Pieces chosen from the trie are found here; a fused unknown range that is not itself a
      // vocabulary piece goes on to byte fallback or unk_id.
      auto found = to_id_.find(piece);
      if (found != to_id_.end()) {
        out.push_back({found->second, std::string(piece)});
        continue;
      }
      if (byte_fallback_) {
        std::vector<Token> bytes;
        char name[8];
        for (unsigned char b : piece) {
          std::snprintf(name, sizeof name, "<0x%02X>", b);
          auto id = to_id_.find(std::string_view(name));
          if (id == to_id_.end()) break;
          bytes.push_back({id->second, name});
        }
        // Fallback applies only if every byte of the range has a <0xNN> token; otherwise the whole
        // range becomes one unknown token.
        if (bytes.size() == piece.size()) {
          for (Token& t : bytes) out.push_back(std::move(t));
          continue;
        }
      }
      if (!unk_id_) {
        return VantError::Model("Encountered an unknown token but `unk_id` is missing");
      }
      // The unknown token keeps the original text of its range as its value.
      out.push_back({*unk_id_, std::string(piece)});
    }
    return OkStatus();
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = to_id_.find(token);
    if (it == to_id_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override {
    if (id >= pieces_.size()) return std::nullopt;
    return std::string_view(pieces_[id]);
  }
  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  Unigram() = default;

  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  StringMap<std::uint32_t> to_id_;
  ByteTrie trie_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  double unk_score_ = 0;
};

// ---- WordLevel ------------------------------------------------------------------------

class WordLevel final : public VocabModel {
 public:
  WordLevel(Vocab vocab, std::string unk) : VocabModel(std::move(vocab)), unk_(std::move(unk)) {}

  // Looks up the whole word, with no splitting, falling back to the configured unknown token.
  Status tokenize(std::string_view word, std::vector<Token>& out) const override {
    if (std::optional<std::uint32_t> id = vocab_.find(word)) {
      out.push_back({*id, std::string(word)});
      return OkStatus();
    }
    const std::optional<std::uint32_t> unk = vocab_.find(unk_);
    if (!unk)
      return VantError::Model("WordLevel error: Missing " + unk_ + " token from the vocabulary");
    out.push_back({*unk, unk_});
    return OkStatus();
  }

 private:
  std::string unk_;
};

}  // namespace

Result<std::unique_ptr<const Model>> make_model(const json::Value& v) {
  using Ptr = std::unique_ptr<const Model>;
  if (!v.is_object()) return VantError::Model("model must be an object, not " + describe_value(v));
  std::string name;
  // An explicit string type wins; a non-string `type` is treated as if it were absent.
  if (const json::Value* type = v.find("type"); type != nullptr && type->is_string()) {
    name = type->as_string();
  } else {
    // Older files leave the type out; the fields tell the models apart.
    const json::Value* vocab = v.find("vocab");
    // The presence of `merges` means BPE regardless of any other fields; an array `vocab` means
    // Unigram.
    if (v.find("merges") != nullptr) {
      name = "BPE";
    } else if (vocab != nullptr && vocab->is_array()) {
      name = "Unigram";
    } else if (v.find("continuing_subword_prefix") != nullptr ||
               v.find("max_input_chars_per_word") != nullptr) {
      name = "WordPiece";
    } else {
      name = "WordLevel";
    }
  }
  // Errors from here on read "model BPE: ..." and so on, naming the chosen type.
  const Fields f(v, "model " + name);
  if (name == "WordPiece") {
    ASSIGN_OR_RETURN(Vocab vocab, read_vocab_object(f));
    ASSIGN_OR_RETURN(std::string unk, f.string("unk_token", "[UNK]"));
    ASSIGN_OR_RETURN(std::string prefix, f.string("continuing_subword_prefix", "##"));
    ASSIGN_OR_RETURN(std::uint64_t max_chars, f.u64("max_input_chars_per_word", 100));
    return Ptr(std::make_unique<WordPiece>(std::move(vocab), std::move(unk), std::move(prefix),
                                           max_chars));
  }
  if (name == "BPE") {
    ASSIGN_OR_RETURN(Vocab vocab, read_vocab_object(f));
    Bpe::Options opt;
    ASSIGN_OR_RETURN(opt.unk, f.optional_string("unk_token"));
    ASSIGN_OR_RETURN(std::optional<std::string> prefix,
                     f.optional_string("continuing_subword_prefix"));
    ASSIGN_OR_RETURN(std::optional<std::string> suffix, f.optional_string("end_of_word_suffix"));
    opt.prefix = prefix.value_or("");
    opt.suffix = suffix.value_or("");
    ASSIGN_OR_RETURN(opt.fuse_unk, f.boolean("fuse_unk", false));
    ASSIGN_OR_RETURN(opt.byte_fallback, f.boolean("byte_fallback", false));
    ASSIGN_OR_RETURN(opt.ignore_merges, f.boolean("ignore_merges", false));
    // dropout is accepted when it lies from 0 to 1 inclusive; any other value is an error.
    ASSIGN_OR_RETURN(std::optional<double> dropout, f.optional_f64("dropout"));
    if (dropout && (*dropout < 0.0 || *dropout > 1.0)) {
      return f.error("`dropout` must be between 0 and 1");
    }
    return Bpe::make(f, std::move(vocab), std::move(opt));
  }
  if (name == "Unigram") return Unigram::make(f);
  if (name == "WordLevel") {
    ASSIGN_OR_RETURN(Vocab vocab, read_vocab_object(f));
    ASSIGN_OR_RETURN(std::string unk, f.string("unk_token", "[UNK]"));
    return Ptr(std::make_unique<WordLevel>(std::move(vocab), std::move(unk)));
  }
  // A type string that matches none of the four models is reported in quotes.
  return VantError::Model("unknown model type \"" + name + "\"");
}

}  // namespace kelavant::tokenizer
