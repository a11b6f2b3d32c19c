/*
 * Adds special tokens around already-encoded sequences, sets their type ids, and builds these
 * post-processors from JSON. make_post_processor dispatches on "type", uses read_u32 for every id
 * and read_template for template pieces, and checks that each special a template names exists.
 * process() rewrites the vector of per-sequence encodings in place. Bert and Roberta keep the
 * number of encodings, TemplateProcessing joins them into one with append_encoding, and
 * SequenceProcessing runs its parts in order on the same vector. added_tokens() counts what
 * process() inserts when special tokens are on.
 */
#include "core/tokenizer/post_processor.h"

#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "core/tokenizer/component.h"

namespace kelavant::tokenizer {

// When a is empty, b is moved in whole. Otherwise ids, type ids and masks are copied and only the
// token strings are moved, so every per-token vector of a grows by b's length.
void append_encoding(Encoding& a, Encoding&& b) {
  if (a.empty()) {
    a = std::move(b);
    return;
  }
  a.ids.insert(a.ids.end(), b.ids.begin(), b.ids.end());
  a.type_ids.insert(a.type_ids.end(), b.type_ids.begin(), b.type_ids.end());
  a.tokens.insert(a.tokens.end(), std::make_move_iterator(b.tokens.begin()),
                  std::make_move_iterator(b.tokens.end()));
  a.attention_mask.insert(a.attention_mask.end(), b.attention_mask.begin(), b.attention_mask.end());
  a.special_tokens_mask.insert(a.special_tokens_mask.end(), b.special_tokens_mask.begin(),
                               b.special_tokens_mask.end());
}

namespace {

// A special token of a post-processor: its text may stand for several ids.
struct Special {
  // ids and tokens run in parallel; the factory gives them the same length.
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
};

// Appends one token per id, with attention 1 and special mask 1. A missing token text becomes an
// empty string, so the ids decide the count.
void push_special(Encoding& e, const Special& s, std::uint32_t type_id) {
  for (std::size_t k = 0; k < s.ids.size(); ++k) {
    e.ids.push_back(s.ids[k]);
    e.type_ids.push_back(type_id);
    e.tokens.push_back(k < s.tokens.size() ? s.tokens[k] : std::string());
    e.attention_mask.push_back(1);
    e.special_tokens_mask.push_back(1);
  }
}

// Overwrites every type id and sizes the vector to the ids.
void set_type_ids(Encoding& e, std::uint32_t type_id) { e.type_ids.assign(e.ids.size(), type_id); }

// [CLS] A [SEP] (B [SEP]); pair tokens have type id 1.
class BertProcessing final : public PostProcessor {
 public:
  BertProcessing(Special cls, Special sep) : cls_(std::move(cls)), sep_(std::move(sep)) {}
  // A single sequence gets one [CLS] and one [SEP]; a pair adds just one more [SEP], after B.
  std::size_t added_tokens(bool pair) const override { return pair ? 3 : 2; }
  void process(std::vector<Encoding>& seqs, bool add) const override {
    // Without special tokens, the type ids stay as they came in.
    if (!add) return;
    Encoding a;
    push_special(a, cls_, 0);
    // seqs[0] must exist. Its tokens are moved into a, so seqs[0] is then replaced by the result.
    append_encoding(a, std::move(seqs[0]));
    push_special(a, sep_, 0);
    // A's type ids become 0, whatever they were before.
    set_type_ids(a, 0);
    seqs[0] = std::move(a);
    if (seqs.size() > 1) {
      // B stays a separate encoding: only its trailing [SEP] is appended, and all its type ids
      // become 1. For example, a B of 4 tokens becomes 5 tokens, all with type id 1.
      Encoding& b = seqs[1];
      push_special(b, sep_, 1);
      set_type_ids(b, 1);
    }
  }

 private:
  Special cls_, sep_;
};

// <s> A </s> (</s> B </s>); every type id is 0.
class RobertaProcessing final : public PostProcessor {
 public:
  RobertaProcessing(Special cls, Special sep) : cls_(std::move(cls)), sep_(std::move(sep)) {}
  // A pair adds </s> before B and </s> after it: 2 + 2 = 4.
  std::size_t added_tokens(bool pair) const override { return pair ? 4 : 2; }
  void process(std::vector<Encoding>& seqs, bool add) const override {
    // Even without special tokens, every type id, B's included, is reset to 0.
    if (!add) {
      for (Encoding& e : seqs) set_type_ids(e, 0);
      return;
    }
    Encoding a;
    push_special(a, cls_, 0);
    append_encoding(a, std::move(seqs[0]));
    push_special(a, sep_, 0);
    set_type_ids(a, 0);
    seqs[0] = std::move(a);
    if (seqs.size() > 1) {
      // B gets a leading separator too, built like A but with sep_ in place of cls_.
      Encoding b;
      push_special(b, sep_, 0);
      append_encoding(b, std::move(seqs[1]));
      push_special(b, sep_, 0);
      set_type_ids(b, 0);
      seqs[1] = std::move(b);
    }
  }

 private:
  Special cls_, sep_;
};

// Changes offsets only, which encodings here do not carry.
class ByteLevelProcessing final : public PostProcessor {
 public:
  std::size_t added_tokens(bool) const override { return 0; }
  // Leaves ids and type ids as they are, with or without special tokens.
  void process(std::vector<Encoding>&, bool) const override {}
};

// Lays out tokens by a template. Each piece is either a sequence ($A or $B) or a named special
// token, and each carries its own type id; single_ is used for one sequence and pair_ for two.
class TemplateProcessing final : public PostProcessor {
 public:
  struct Piece {
    bool is_sequence;
    std::size_t sequence;  // 0 for $A, 1 for $B
    std::string special;   // the special token's name
    std::uint32_t type_id;
  };

  TemplateProcessing(std::vector<Piece> single, std::vector<Piece> pair,
                     StringMap<Special> specials)
      : single_(std::move(single)), pair_(std::move(pair)), specials_(std::move(specials)) {}

  std::size_t added_tokens(bool pair) const override {
    std::size_t n = 0;
    for (const Piece& p : pair ? pair_ : single_) {
      // find() is not checked because make_post_processor rejects any template naming a special
      // absent from specials_. A special counts all its ids, so one with ids [1, 2] adds 2.
      if (!p.is_sequence) n += specials_.find(p.special)->second.ids.size();
    }
    return n;
  }

  void process(std::vector<Encoding>& seqs, bool add) const override {
    Encoding out;
    // The template is picked by how many sequences arrived.
    for (const Piece& p : seqs.size() > 1 ? pair_ : single_) {
      if (p.is_sequence) {
        // A $B piece is skipped when only one sequence arrived.
        if (p.sequence >= seqs.size()) continue;
        Encoding& e = seqs[p.sequence];
        // Each sequence takes the type id written on its piece, replacing the one it had.
        set_type_ids(e, p.type_id);
        append_encoding(out, std::move(e));
      } else if (add) {
        push_special(out, specials_.find(p.special)->second, p.type_id);
      }
    }
    // All sequences collapse into one encoding, so processors after this one in a Sequence see a
    // single sequence.
    seqs.clear();
    seqs.push_back(std::move(out));
  }

 private:
  std::vector<Piece> single_, pair_;
  StringMap<Special> specials_;
};

class SequenceProcessing final : public PostProcessor {
 public:
  explicit SequenceProcessing(std::vector<std::unique_ptr<const PostProcessor>> parts)
      : parts_(std::move(parts)) {}
  std::size_t added_tokens(bool pair) const override {
    std::size_t n = 0;
    // The sum of the parts' counts, each part asked with the same pair flag.
    for (const auto& p : parts_) n += p->added_tokens(pair);
    return n;
  }
  void process(std::vector<Encoding>& seqs, bool add) const override {
    // Parts run in order on the same vector, each seeing what the previous one left.
    for (const auto& p : parts_) p->process(seqs, add);
  }

 private:
  std::vector<std::unique_ptr<const PostProcessor>> parts_;
};

Result<std::uint32_t> read_u32(const Fields& f, const json::Value& v, std::string_view what) {
  // Anything that is not is_u64, or is above 4294967295 (e.g. 4294967296), fails with a message
  // naming `what`.
  if (!v.is_u64() || v.as_u64() > std::numeric_limits<std::uint32_t>::max()) {
    return f.error(std::string(what) + " must be a 32-bit unsigned integer, not " +
                   describe_value(v));
  }
  return static_cast<std::uint32_t>(v.as_u64());
}

// ["[CLS]", 101]
Result<Special> read_pair_token(const Fields& f, std::string_view key) {
  ASSIGN_OR_RETURN(const json::Value* v, f.required(key));
  // Exactly two elements, the first a string. The id is checked separately, so its error names a
  // token id.
  if (!v->is_array() || v->as_array().size() != 2 || !v->as_array()[0].is_string()) {
    return f.field_error(key, "[token, id]");
  }
  ASSIGN_OR_RETURN(std::uint32_t id, read_u32(f, v->as_array()[1], "a token id"));
  return Special{{id}, {v->as_array()[0].as_string()}};
}

Result<std::vector<TemplateProcessing::Piece>> read_template(const Fields& f,
                                                             std::string_view key) {
  std::vector<TemplateProcessing::Piece> out;
  // A missing or null template yields an empty list of pieces.
  const json::Value* v = f.get(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return f.field_error(key, "an array of pieces");
  for (const json::Value& e : v->as_array()) {
    const json::Value* seq = e.find("Sequence");
    const json::Value* special = e.find("SpecialToken");
    // A piece holding both keys is taken as a Sequence.
    const json::Value* body = seq != nullptr ? seq : special;
    if (body == nullptr || !body->is_object()) {
      return f.error("template piece " + describe_value(e) +
                     " is neither Sequence nor SpecialToken");
    }
    const json::Value* id = body->find("id");
    const json::Value* type = body->find("type_id");
    // type_id defaults to 0 when absent, and is checked before the id.
    std::uint32_t type_id = 0;
    if (type != nullptr) {
      ASSIGN_OR_RETURN(type_id, read_u32(f, *type, "`type_id`"));
    }
    if (id == nullptr || !id->is_string()) return f.error("template piece without an id");
    // The fields are the sequence flag, index, special name and type id; the index or name is
    // filled in below.
    TemplateProcessing::Piece p{seq != nullptr, 0, {}, type_id};
    if (seq != nullptr) {
      if (id->as_string() == "A") {
        p.sequence = 0;
      } else if (id->as_string() == "B") {
        p.sequence = 1;
      } else {
        return f.error("unknown sequence " + describe_value(*id) + " in a template");
      }
    } else {
      p.special = id->as_string();
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<const PostProcessor>> make_post_processor(const json::Value& v) {
  using Ptr = std::unique_ptr<const PostProcessor>;
  if (!v.is_object()) {
    return VantError::Model("post-processor must be an object, not " + describe_value(v));
  }
  const json::Value* type = v.find("type");
  if (type == nullptr || !type->is_string()) {
    return VantError::Model("post-processor without a \"type\"");
  }
  const std::string& name = type->as_string();
  const Fields f(v, "post-processor " + name);
  // Both types read sep before cls, so a description missing both reports sep.
  if (name == "BertProcessing" || name == "RobertaProcessing") {
    ASSIGN_OR_RETURN(Special sep, read_pair_token(f, "sep"));
    ASSIGN_OR_RETURN(Special cls, read_pair_token(f, "cls"));
    if (name == "BertProcessing") {
      return Ptr(std::make_unique<BertProcessing>(std::move(cls), std::move(sep)));
    }
    return Ptr(std::make_unique<RobertaProcessing>(std::move(cls), std::move(sep)));
  }
  if (name == "ByteLevel") return Ptr(std::make_unique<ByteLevelProcessing>());
  if (name == "TemplateProcessing") {
    ASSIGN_OR_RETURN(std::vector<TemplateProcessing::Piece> single, read_template(f, "single"));
    ASSIGN_OR_RETURN(std::vector<TemplateProcessing::Piece> pair, read_template(f, "pair"));
    StringMap<Special> specials;
    // special_tokens may be missing or null, leaving the map empty; then any template naming a
    // special fails the check below.
    if (const json::Value* st = f.get("special_tokens"); st != nullptr && !st->is_null()) {
      if (!st->is_object()) return f.error("`special_tokens` must be an object");
      for (const auto& [key, tok] : st->as_object()) {
        const json::Value* ids = tok.find("ids");
        const json::Value* tokens = tok.find("tokens");
        const json::Value* id = tok.find("id");
        if (ids == nullptr || !ids->is_array() || tokens == nullptr || !tokens->is_array()) {
          return f.error("special token `" + key + "` needs `ids` and `tokens`");
        }
        Special s;
        for (const json::Value& i : ids->as_array()) {
          ASSIGN_OR_RETURN(std::uint32_t u, read_u32(f, i, "a token id"));
          s.ids.push_back(u);
        }
        for (const json::Value& t : tokens->as_array()) {
          if (!t.is_string()) return f.error("special token `" + key + "` has a non-string token");
          s.tokens.push_back(t.as_string());
        }
        if (s.ids.size() != s.tokens.size()) {
          return f.error("special token `" + key + "` must have as many ids as tokens");
        }
        // The map key is the entry's string `id` when present, else its object key. A later entry
        // with the same key replaces an earlier one.
        specials.insert_or_assign(id != nullptr && id->is_string() ? id->as_string() : key,
                                  std::move(s));
      }
    }
    // Checking every named special here is what lets TemplateProcessing look up specials with an
    // unchecked find().
    for (const auto* tmpl : {&single, &pair}) {
      for (const TemplateProcessing::Piece& p : *tmpl) {
        if (!p.is_sequence && specials.find(p.special) == specials.end()) {
          return f.error("missing special token `" + p.special + "` used in a template");
        }
      }
    }
    return Ptr(std::make_unique<TemplateProcessing>(std::move(single), std::move(pair),
                                                    std::move(specials)));
  }
  if (name == "Sequence") {
    ASSIGN_OR_RETURN(const json::Value* list, f.required("processors"));
    if (!list->is_array()) return f.error("`processors` must be an array");
    std::vector<Ptr> parts;
    for (const json::Value& e : list->as_array()) {
      // Parts are built recursively; the first bad part fails the whole Sequence.
      ASSIGN_OR_RETURN(Ptr p, make_post_processor(e));
      parts.push_back(std::move(p));
    }
    return Ptr(std::make_unique<SequenceProcessing>(std::move(parts)));
  }
  return VantError::Model("unknown post-processor type \"" + name + "\"");
}

}  // namespace kelavant::tokenizer
