// tokenize: runs the subword tokenizer on requests from standard input, so
// that pytest can compare it with the reference implementation.
//
// Usage: tokenize TOKENIZER_JSON
// When the file does not load, prints {"load_error": "<error text>",
// "kind": "io" | "json" | "model" | ...} and exits with status 1. Otherwise
// reads one JSON request per line and prints one line of compact JSON each:
//
//   {"text": "...", "pair": "..."?, "add_special_tokens": true,
//    "truncation": {...} | null?, "padding": {...} | null?}
//       -> {"ids": [...], "type_ids": [...], "attention_mask": [...],
//           "special_tokens_mask": [...], "tokens": [...]} or {"error": "..."}
//   {"batch": ["...", ...] or [["a", "b"], ...], ...same options}
//       -> {"encodings": [...]} or {"error": "..."}
//   {"normalize": "..."}          -> {"normalized": "..."} (the normalizer alone)
//   {"pre_tokenize": "..."}       -> {"pieces": [...]} (the pre-tokenizer alone)
//   {"token_to_id": "..."}        -> {"id": n | null}
//   {"id_to_token": n}            -> {"token": "..." | null}
//   {"vocab_size": true}          -> {"vocab_size": n, "with_added": n}
//   {"bench": [...], "rounds": n, "batch": false, "threads": n?, ...options}
//       -> {"seconds": s, "texts": n, "bytes": n, "tokens": n}
//
// "truncation" and "padding" use the reference's Python names:
//   {"max_length": n, "stride": 0, "strategy": "longest_first" | "only_first" |
//    "only_second", "direction": "right" | "left"}
//   {"length": n | null, "direction": "right" | "left", "pad_id": 0,
//    "pad_type_id": 0, "pad_token": "[PAD]", "pad_to_multiple_of": n | null}
// An absent member keeps the file's setting; null switches it off.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/par.h"
#include "core/tokenizer/chars.h"
#include "core/tokenizer/component.h"
#include "core/tokenizer/pipeline.h"
#include "core/tokenizer/tokenizer.h"

namespace kv = kelavant;
namespace json = kelavant::json;
namespace tk = kelavant::tokenizer;

namespace {

// Gives the "kind" string for both load failures and per-request errors; the return after the
// switch covers any value outside the five listed kinds.
const char* kind_name(kv::VantError::Kind k) {
  switch (k) {
    case kv::VantError::Kind::kInvalidInput:
      return "invalid_input";
    case kv::VantError::Kind::kModelNotLoaded:
      return "model_not_loaded";
    case kv::VantError::Kind::kModel:
      return "model";
    case kv::VantError::Kind::kIo:
      return "io";
    case kv::VantError::Kind::kJson:
      return "json";
  }
  return "unknown";
}

// The message and the kind apart, unlike the other tools' error_reply
// (script_tool.h): the tests compare both with the reference library's errors.
json::Value error_reply(const kv::VantError& e) {
  json::Object o;
  o.push_back("error", e.message());
  o.push_back("kind", kind_name(e.kind()));
  return o;
}

// Builds each array entry by constructing a json::Value from the element, so T must be a type
// json::Value accepts; reserving first sizes the array once for the known count.
template <class T>
json::Value array_of(const std::vector<T>& v) {
  json::Array a;
  a.reserve(v.size());
  for (const T& x : v) a.emplace_back(x);
  return a;
}

// The five arrays come straight from the encoding's parallel vectors, so after padding or
// truncation they keep equal lengths only as far as the encoding does.
json::Value encoding_reply(const tk::Encoding& e) {
  json::Object o;
  o.push_back("ids", array_of(e.ids));
  o.push_back("type_ids", array_of(e.type_ids));
  o.push_back("attention_mask", array_of(e.attention_mask));
  o.push_back("special_tokens_mask", array_of(e.special_tokens_mask));
  o.push_back("tokens", array_of(e.tokens));
  return o;
}

// Yields nullopt both when the key is absent and when its value is not an unsigned integer (null,
// negative, string), so the callers' defaults also replace wrongly typed values.
std::optional<std::uint64_t> u64_member(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_u64()) return std::nullopt;
  return m->as_u64();
}

// Falls back to `def` when the key is missing or its value is not a string.
std::string string_member(const json::Value& v, const char* key, const char* def) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : def;
}

// Applies the request's truncation and padding to `t`.
kv::Status configure(tk::Tokenizer& t, const json::Value& req) {
  // Only members present in the request change `t`; an absent "truncation" or "padding" leaves the
  // loaded file's setting in place.
  if (const json::Value* tr = req.find("truncation")) {
    if (tr->is_null()) {
      t.no_truncation();
    } else {
      tk::Truncation c;
      // A truncation object without "max_length" truncates at 512.
      c.max_length = u64_member(*tr, "max_length").value_or(512);
      c.stride = u64_member(*tr, "stride").value_or(0);
      const std::string s = string_member(*tr, "strategy", "longest_first");
      // Any strategy text other than the two exact names, including a misspelling, selects
      // longest_first.
      c.strategy = s == "only_first"    ? tk::TruncationStrategy::kOnlyFirst
                   : s == "only_second" ? tk::TruncationStrategy::kOnlySecond
                                        : tk::TruncationStrategy::kLongestFirst;
      c.direction = string_member(*tr, "direction", "right") == "left" ? tk::Direction::kLeft
                                                                       : tk::Direction::kRight;
      // Only truncation is checked for failure; its error becomes the request's error reply and
      // padding is then not applied.
      RETURN_IF_ERROR(t.set_truncation(c));
    }
  }
  if (const json::Value* pd = req.find("padding")) {
    if (pd->is_null()) {
      t.no_padding();
    } else {
      tk::Padding p;
      // A null or missing "length" leaves fixed_length empty rather than 0.
      p.fixed_length = u64_member(*pd, "length");
      p.direction = string_member(*pd, "direction", "right") == "left" ? tk::Direction::kLeft
                                                                       : tk::Direction::kRight;
      // The cast keeps the low 32 bits, so a pad_id of 4294967296 becomes 0.
      p.pad_id = static_cast<std::uint32_t>(u64_member(*pd, "pad_id").value_or(0));
      p.pad_type_id = static_cast<std::uint32_t>(u64_member(*pd, "pad_type_id").value_or(0));
      p.pad_token = string_member(*pd, "pad_token", "[PAD]");
      p.pad_to_multiple_of = u64_member(*pd, "pad_to_multiple_of");
      t.set_padding(p);
    }
  }
  return kv::OkStatus();
}

// Special tokens are added unless the member is exactly false; a non-boolean such as 0 still
// counts as true.
bool add_special(const json::Value& req) {
  const json::Value* m = req.find("add_special_tokens");
  return m == nullptr || !m->is_bool() || m->as_bool();
}

json::Value batch_reply(const tk::Tokenizer& t, const json::Value& items, bool add) {
  std::vector<std::string> singles;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Entries that are neither strings nor two-element arrays are skipped, so the reply can hold
  // fewer encodings than the request had items.
  for (const json::Value& e : items.as_array()) {
    if (e.is_array() && e.as_array().size() == 2) {
      pairs.emplace_back(e.as_array()[0].as_string(), e.as_array()[1].as_string());
    } else if (e.is_string()) {
      singles.push_back(e.as_string());
    }
  }
  // If any pair is present, only the pairs are encoded and the plain strings are dropped: ["a",
  // ["b", "c"]] yields one encoding.
  auto r = pairs.empty() ? t.encode_batch(std::span<const std::string>(singles), add)
                         : t.encode_pair_batch(pairs, add);
  if (!r.ok()) return error_reply(r.error());
  json::Array out;
  for (const tk::Encoding& e : *r) out.push_back(encoding_reply(e));
  json::Object o;
  o.push_back("encodings", std::move(out));
  return o;
}

json::Value bench_reply(const tk::Tokenizer& t, const json::Value& req, bool add) {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const json::Value& e : req.find("bench")->as_array()) {
    // Non-string entries count as empty texts, so the text count still matches the request's list
    // length.
    texts.push_back(e.is_string() ? e.as_string() : std::string());
    bytes += texts.back().size();
  }
  const std::size_t rounds = u64_member(req, "rounds").value_or(1);
  const json::Value* b = req.find("batch");
  // Any non-boolean "batch", such as an array, counts as false and selects one encode call per
  // text.
  const bool batch = b != nullptr && b->is_bool() && b->as_bool();
  // The optional keeps the thread override alive until the function returns, so it spans every
  // round; without "threads" the default is kept.
  std::optional<kv::par::ScopedThreadsForTesting> threads;
  if (std::optional<std::uint64_t> n = u64_member(req, "threads")) {
    threads.emplace(static_cast<int>(*n));
  }
  std::size_t tokens = 0;
  // The clock starts after the inputs are gathered, so the time covers only encoding; any error
  // stops all rounds and returns that error instead of timings.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t r = 0; r < rounds; ++r) {
    if (batch) {
      auto res = t.encode_batch(std::span<const std::string>(texts), add);
      if (!res.ok()) return error_reply(res.error());
      for (const tk::Encoding& e : *res) tokens += e.size();
    } else {
      for (const std::string& s : texts) {
        auto res = t.encode(s, add);
        if (!res.ok()) return error_reply(res.error());
        tokens += res->size();
      }
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  json::Object o;
  o.push_back("seconds", took.count());
  // Totals are per-round sizes times rounds: 3 texts of 10 bytes over 4 rounds report 12 texts and
  // 120 bytes.
  o.push_back("texts", static_cast<std::uint64_t>(texts.size() * rounds));
  o.push_back("bytes", static_cast<std::uint64_t>(bytes * rounds));
  o.push_back("tokens", static_cast<std::uint64_t>(tokens));
  return o;
}

// The first matching key wins, in the order tested below; the first five requests use the loaded
// tokenizer as is and ignore truncation and padding.
json::Value handle(const tk::Tokenizer& loaded, const json::Value& req) {
  if (const json::Value* s = req.find("normalize"); s != nullptr && s->is_string()) {
    tk::NormStr n{s->as_string(), 0};
    // Without a normalizer the text comes back unchanged.
    if (const tk::Normalizer* norm = loaded.pipeline().normalizer.get()) {
      if (kv::Status st = norm->normalize(n); !st.ok()) return error_reply(st.error());
    }
    json::Object o;
    o.push_back("normalized", std::move(n.text));
    return o;
  }
  if (const json::Value* s = req.find("pre_tokenize"); s != nullptr && s->is_string()) {
    std::vector<tk::Split> splits;
    // Empty input gives no splits and so an empty "pieces" array.
    if (!s->as_string().empty()) {
      const std::string& t = s->as_string();
      splits.push_back({t, tk::chars::seq_len(static_cast<unsigned char>(t[0])), -1});
    }
    // Without a pre-tokenizer the reply is the single split, i.e. the whole input.
    if (const tk::PreTokenizer* pre = loaded.pipeline().pre_tokenizer.get()) {
      if (kv::Status st = pre->pre_tokenize(splits); !st.ok()) return error_reply(st.error());
    }
    json::Array pieces;
    for (tk::Split& sp : splits) pieces.emplace_back(std::move(sp.text));
    json::Object o;
    o.push_back("pieces", std::move(pieces));
    return o;
  }
  if (const json::Value* s = req.find("token_to_id"); s != nullptr && s->is_string()) {
    json::Object o;
    const std::optional<std::uint32_t> id = loaded.token_to_id(s->as_string());
    o.push_back("id", id ? json::Value(static_cast<std::uint64_t>(*id)) : json::Value());
    return o;
  }
  if (const json::Value* s = req.find("id_to_token"); s != nullptr && s->is_u64()) {
    json::Object o;
    const std::optional<std::string> t =
        loaded.id_to_token(static_cast<std::uint32_t>(s->as_u64()));
    o.push_back("token", t ? json::Value(*t) : json::Value());
    return o;
  }
  // Only the key's presence is checked, so {"vocab_size": false} is answered too.
  if (req.find("vocab_size") != nullptr) {
    json::Object o;
    o.push_back("vocab_size", static_cast<std::uint64_t>(loaded.vocab_size(false)));
    o.push_back("with_added", static_cast<std::uint64_t>(loaded.vocab_size(true)));
    return o;
  }
  // Configuring a copy keeps one request's truncation and padding from carrying over to later
  // requests.
  tk::Tokenizer t = loaded;
  if (kv::Status st = configure(t, req); !st.ok()) return error_reply(st.error());
  const bool add = add_special(req);
  // "bench" is checked before "batch", so a bench request whose "batch" is an array is benchmarked
  // one text at a time.
  if (const json::Value* b = req.find("bench"); b != nullptr && b->is_array()) {
    return bench_reply(t, req, add);
  }
  if (const json::Value* b = req.find("batch"); b != nullptr && b->is_array()) {
    return batch_reply(t, *b, add);
  }
  const json::Value* text = req.find("text");
  if (text == nullptr || !text->is_string()) {
    return error_reply(kv::VantError::InvalidInput("request without \"text\""));
  }
  const json::Value* pair = req.find("pair");
  // A "pair" that is not a string is ignored and the text is encoded alone.
  auto r = pair != nullptr && pair->is_string()
               ? t.encode_pair(text->as_string(), pair->as_string(), add)
               : t.encode(text->as_string(), add);
  if (!r.ok()) return error_reply(r.error());
  return encoding_reply(*r);
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2, distinct from the load-failure status 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: tokenize TOKENIZER_JSON\n");
    return 2;
  }
  kv::Result<tk::Tokenizer> loaded = tk::Tokenizer::from_file(argv[1]);
  if (!loaded.ok()) {
    json::Object o;
    o.push_back("load_error", loaded.error().text());
    o.push_back("kind", kind_name(loaded.error().kind()));
    std::cout << json::write(o) << std::endl;
    return 1;
  }
  // Unsyncing comes after the load-error path, which has already returned, and before the request
  // loop.
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    // Blank lines get no reply, so every reply answers exactly one non-empty line.
    if (line.empty()) continue;
    kv::Result<json::Value> req = json::parse(line);
    out.clear();
    // A line that fails to parse gets an error reply and the loop goes on with the next line;
    // `out` is reused so its buffer is kept between lines.
    json::write_to(out, req.ok() ? handle(*loaded, *req) : error_reply(req.error()));
    out += '\n';
    std::cout << out;
    // Flushing after each reply lets the reading process get its answer before it sends the next
    // line.
    std::cout.flush();
  }
  return 0;
}
