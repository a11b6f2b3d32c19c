#include "core/ingest.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "core/sorted.h"
#include "core/text.h"
#include "core/unicode.h"

namespace kelavant {

void Ingested::extend(Ingested other) {
  if (atfs.empty()) {
    atfs = std::move(other.atfs);
  } else {
    atfs.reserve(atfs.size() + other.atfs.size());
    for (Atf& a : other.atfs) atfs.push_back(std::move(a));
  }
  if (links.empty()) {
    links = std::move(other.links);
  } else {
    links.reserve(links.size() + other.links.size());
    for (auto& l : other.links) links.push_back(std::move(l));
  }
  for (auto& [id, t] : other.texts) texts.insert_or_assign(id, std::move(t));
}

namespace ingest {

namespace {

using unicode::trim_white_space;

bool has_alphanumeric(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (unicode::is_alphanumeric(unicode::decode(s, i))) return true;
  }
  return false;
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  const std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return s.substr(0, 0);
  const std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

using text::join;

// The lines of `text` cut at line feeds; a carriage return just before a line
// feed goes with it; an empty piece after the last line feed is no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t at = text.find('\n', begin);
    const bool last = at == std::string_view::npos;
    if (last) at = text.size();
    std::string_view line = text.substr(begin, at - begin);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    begin = at + 1;
  }
  return out;
}

// ---- ATF markdown ------------------------------------------------------------

// The list items of a field value: pieces cut at ',', ';' and '|', trimmed,
// stripped of surrounding brackets and quotes, kept when they hold a letter or
// digit, with spaces turned into '_'.
std::vector<std::string> list_items(std::string_view value) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin <= value.size()) {
    std::size_t at = value.find_first_of(",;|", begin);
    if (at == std::string_view::npos) at = value.size();
    std::string_view piece = trim_white_space(value.substr(begin, at - begin));
    piece = trim_white_space(strip_chars(piece, "{}[]()`'\""));
    if (has_alphanumeric(piece)) {
      std::string item(piece);
      std::replace(item.begin(), item.end(), ' ', '_');
      out.push_back(std::move(item));
    }
    begin = at + 1;
  }
  return out;
}

// The record under construction; its views point into the document.
struct PendingAtf {
  std::string id;
  std::vector<std::pair<std::string, std::string_view>> fields;
  std::vector<std::string_view> lines;
};

void flush(std::optional<PendingAtf>& pending, Ingested& out) {
  if (!pending) return;
  Atf atf;
  atf.id = std::move(pending->id);
  std::vector<std::string_view> parts;
  parts.reserve(pending->fields.size() + pending->lines.size());
  auto add_items = [&atf](std::string_view value) {
    for (std::string& item : list_items(value)) atf.data_connections.push_back(std::move(item));
  };
  for (const auto& [key, value] : pending->fields) {
    parts.push_back(value);
    if (key == "action") {
      atf.action.assign(value);
    } else if (key == "input") {
      atf.input.assign(value);
      add_items(value);
    } else if (key == "logic") {
      atf.logic.assign(value);
    } else if (key == "data" || key == "data_connections") {
      add_items(value);
    } else if (key == "access") {
      atf.access = join(list_items(value), ",");
    } else if (key == "event" || key == "events") {
      atf.events = join(list_items(value), ",");
    } else if (key == "links" || key == "context_links") {
      for (std::string& item : list_items(value)) out.links.emplace_back(atf.id, std::move(item));
    }
  }
  for (std::string_view line : pending->lines) parts.push_back(line);
  sort_unique(atf.data_connections);
  if (atf.action.empty()) atf.action = atf.id;
  out.texts.insert_or_assign(atf.id, std::string(trim_white_space(join(parts, " "))));
  out.atfs.push_back(std::move(atf));
  pending.reset();
}

// The field key as written before ":**": trimmed, stripped of '*', lower-cased,
// spaces and hyphens turned into '_'.
std::string field_key(std::string_view raw) {
  std::string key = unicode::to_lower(strip_chars(trim_white_space(raw), "*"));
  for (char& ch : key) {
    if (ch == ' ' || ch == '-') ch = '_';
  }
  return key;
}

// parse_text, with passages kept off the ids in `others` (the ids of the
// document's other records).
Ingested read_passages(std::string_view text, std::string_view source,
                       const std::unordered_set<std::string_view>& others);

// ---- "auto" routing ----------------------------------------------------------

Ingested route_auto(std::string_view text, std::string_view source) {
  std::string atf_lines;
  std::string rest;
  bool to_atf = false;
  for (std::string_view line : split_lines(text)) {
    const std::string_view t = trim_white_space(line);
    if (!t.empty() && t.front() == '#') to_atf = t.find("[ID:") != std::string_view::npos;
    std::string& buffer = to_atf ? atf_lines : rest;
    buffer += line;
    buffer += '\n';
  }

  Ingested result = parse_atf(atf_lines);

  std::vector<std::string_view> tagged;
  std::vector<std::string_view> plain;
  const Regex& tag_re = lumenweave::entity_tag_re();
  for (std::string_view piece : lumenweave::split_blocks(rest)) {
    if (trim_white_space(piece).empty()) continue;
    (tag_re.search(piece) ? tagged : plain).push_back(piece);
  }
  if (!tagged.empty()) result.extend(parse_entity_tags(join(tagged, "\n\n")));

  std::vector<std::string> passed;
  std::vector<std::string> headings;
  std::vector<std::string_view> lines;
  for (std::string_view piece : plain) {
    lines.clear();
    for (std::string_view line : split_lines(piece)) {
      line = trim_white_space(line);
      if (!line.empty()) lines.push_back(line);
    }
    const bool heading_piece = std::all_of(lines.begin(), lines.end(),
                                           [](std::string_view l) { return l.front() == '#'; });
    if (heading_piece) {
      headings.clear();
      for (std::string_view l : lines) {
        l.remove_prefix(std::min(l.find_first_not_of('#'), l.size()));
        headings.emplace_back(trim_white_space(l));
      }
    } else if (!headings.empty()) {
      passed.push_back(join(headings, " / ") + ": " + std::string(trim_white_space(piece)));
      headings.clear();
    } else {
      passed.emplace_back(piece);
    }
  }
  if (!passed.empty()) {
    std::unordered_set<std::string_view> others;
    for (const Atf& atf : result.atfs) others.insert(atf.id);
    result.extend(read_passages(join(passed, "\n\n"), source, others));
  }
  return result;
}

// ---- merge of repeated ids ---------------------------------------------------

void add_name_pieces(std::string_view joined, std::vector<std::string>& out) {
  std::size_t begin = 0;
  while (begin <= joined.size()) {
    std::size_t at = joined.find(',', begin);
    if (at == std::string_view::npos) at = joined.size();
    const std::string_view piece = trim_white_space(joined.substr(begin, at - begin));
    if (!piece.empty()) out.emplace_back(piece);
    begin = at + 1;
  }
}

}  // namespace

// Merging one record into another sorts and deduplicates the united lists, so
// the result of any number of merges is the sorted set of all their items:
// the lists are gathered first and sorted once, which keeps many sections with
// one id linear instead of quadratic.
std::vector<Atf> merge_repeated_ids(std::vector<Atf> atfs) {
  struct Merged {
    std::vector<std::string> access;
    std::vector<std::string> events;
    bool repeated = false;
  };
  std::vector<Atf> out;
  std::vector<Merged> merged;
  std::unordered_map<std::string, std::size_t> index;
  out.reserve(atfs.size());
  for (Atf& atf : atfs) {
    const auto [it, is_new] = index.try_emplace(atf.id, out.size());
    if (is_new) {
      out.push_back(std::move(atf));
      merged.emplace_back();
      continue;
    }
    Atf& kept = out[it->second];
    Merged& m = merged[it->second];
    if (!m.repeated) {
      m.repeated = true;
      add_name_pieces(kept.access, m.access);
      add_name_pieces(kept.events, m.events);
    }
    for (std::string& d : atf.data_connections) kept.data_connections.push_back(std::move(d));
    add_name_pieces(atf.access, m.access);
    add_name_pieces(atf.events, m.events);
    if (kept.logic.empty()) kept.logic = std::move(atf.logic);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!merged[i].repeated) continue;
    sort_unique(out[i].data_connections);
    sort_unique(merged[i].access);
    sort_unique(merged[i].events);
    out[i].access = join(merged[i].access, ",");
    out[i].events = join(merged[i].events, ",");
  }
  return out;
}

std::string capitalize(std::string_view word) {
  if (word.empty()) return {};
  if (static_cast<unsigned char>(word[0]) < 0x80) {
    std::string out(word);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - ('a' - 'A'));
    return out;
  }
  std::size_t i = 0;
  const char32_t first = unicode::decode(word, i);
  std::string out = unicode::upper_char(first);
  out += word.substr(i);
  return out;
}

Ingested parse_atf(std::string_view text) {
  Ingested out;
  std::optional<PendingAtf> pending;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t at = text.find('\n', begin);
    if (at == std::string_view::npos) at = text.size();
    const std::string_view t = trim_white_space(text.substr(begin, at - begin));
    begin = at + 1;
    if (t.empty()) continue;
    if (t.front() == '#') {
      const std::size_t id_at = t.find("[ID:");
      if (id_at != std::string_view::npos) {
        flush(pending, out);
        std::string_view id = t.substr(id_at + 4);
        id = id.substr(0, id.find(']'));
        id = trim_white_space(strip_chars(trim_white_space(id), "[]`"));
        if (!id.empty()) pending.emplace().id.assign(id);
        continue;
      }
    }
    if (!pending) continue;
    std::string_view u = t;
    u.remove_prefix(std::min(u.find_first_not_of(" *-"), u.size()));
    const std::size_t colon = u.find(":**");
    if (colon == std::string_view::npos) {
      pending->lines.push_back(t);
    } else {
      pending->fields.emplace_back(field_key(u.substr(0, colon)),
                                   trim_white_space(u.substr(colon + 3)));
    }
  }
  flush(pending, out);
  return out;
}

Ingested parse_entity_tags(std::string_view text) {
  Ingested out;
  out.atfs = lumenweave::parse_markdown(text);
  const Regex& re = lumenweave::entity_tag_re();
  std::string component;
  std::string block_name;
  std::vector<std::string_view> functions;
  for (std::string_view block : lumenweave::split_blocks(text)) {
    functions.clear();
    re.for_each_match(block, [&](const Regex::Match& m) {
      const std::string_view kind = m.group(1);
      if (kind == "Function") {
        functions.push_back(m.group(2));
      } else if (kind == "Component") {
        component.assign(m.group(2));
      } else if (kind == "Block") {
        block_name.assign(m.group(2));
      }
    });
    std::string_view single;
    if (functions.empty()) {
      if (!block_name.empty()) {
        single = block_name;
      } else if (!component.empty()) {
        single = component;
      } else {
        continue;
      }
    }
    std::string cleaned = re.replace_all(block, "$2");
    std::replace(cleaned.begin(), cleaned.end(), '_', ' ');
    const std::string_view trimmed = trim_white_space(cleaned);
    auto append = [&](std::string_view target) {
      std::string& t = out.texts[std::string(target)];
      if (!t.empty()) t += ' ';
      t += trimmed;
    };
    if (functions.empty()) {
      append(single);
    } else {
      for (std::string_view f : functions) append(f);
    }
  }
  return out;
}

std::string passage_base(std::string_view source) {
  std::string base = join(text::split_words(source), "_");
  if (base.empty()) base = "doc";
  return base;
}

std::string passage_id(std::string_view base, std::string_view text) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(text::fnv1a64(text) & 0xffffffffu));
  std::string id(base);
  id += '_';
  id += hex;
  return id;
}

std::string passage_id_candidate(std::string_view natural, std::size_t k) {
  std::string id(natural);
  if (k > 1) {
    id += '_';
    id += std::to_string(k);
  }
  return id;
}

namespace {

// Whether `id` is one of the candidates of `natural`: the natural id itself or
// it followed by "_" and a number from 2 on (written without leading zeros).
bool is_candidate_of(std::string_view id, std::string_view natural) {
  if (!id.starts_with(natural)) return false;
  std::string_view rest = id.substr(natural.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '_' || rest[1] == '0' || (rest[1] == '1' && rest.size() == 2)) {
    return false;
  }
  rest.remove_prefix(1);
  return rest.find_first_not_of("0123456789") == std::string_view::npos;
}

// The value of each byte as a lower-case hexadecimal digit, 16 for the others.
constexpr std::array<std::uint8_t, 256> kHexDigit = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(16);
  for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) table['a' + c] = static_cast<std::uint8_t>(10 + c);
  return table;
}();

// The hash that `s` ends with when it ends as a natural passage id does (at
// least one character, "_" and 8 lower-case hexadecimal digits), else nothing.
// Without a branch per digit: it runs for every stored record.
std::optional<std::uint32_t> natural_hash(std::string_view s) {
  if (s.size() < 10 || s[s.size() - 9] != '_') return std::nullopt;
  std::uint32_t h = 0;
  std::uint32_t bad = 0;
  for (char c : s.substr(s.size() - 8)) {
    const std::uint32_t digit = kHexDigit[static_cast<unsigned char>(c)];
    bad |= digit;
    h = h << 4 | (digit & 15);
  }
  if ((bad & 16) != 0) return std::nullopt;
  return h;
}

// The number k of a candidate of `natural` (see is_candidate_of); a number
// too large for std::size_t counts as the largest.
std::size_t candidate_number(std::string_view id, std::string_view natural) {
  if (id.size() == natural.size()) return 1;
  std::size_t k = 0;
  for (char c : id.substr(natural.size() + 1)) {
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    if (k > (SIZE_MAX - digit) / 10) return SIZE_MAX;
    k = k * 10 + digit;
  }
  return k;
}

// The ids of the families of a batch's passages, as the store and the
// documents settled so far leave them. Only these ids can matter to a
// passage, so only these are followed, however large the store.
class Families {
 public:
  struct Hold {
    bool record = false;   // a record holds the id
    bool passage = false;  // and its action is "Passage"
    std::optional<std::string_view> text;
  };

  // `naturals` must outlive this, and so must the texts the store gives.
  Families(std::span<const std::string_view> naturals, const StoredRecords& store) : store_(store) {
    members_.reserve(naturals.size());
    std::size_t bits = 64;
    while (bits < naturals.size() * 16) bits *= 2;
    hashes_.assign(bits / 64, 0);
    mask_ = bits - 1;
    for (std::string_view n : naturals) {
      members_.try_emplace(n);
      const std::uint32_t h = natural_hash(n).value();
      hashes_[(h & mask_) / 64] |= std::uint64_t{1} << (h % 64);
    }
  }

  // The hold of `id`, made when `id` is in one of the families (holding the
  // text the store has under it) and nullptr when it is in none. Called for
  // every record of the store, so an id is turned away by its hash, where it
  // can be, before any lookup.
  Hold* hold(std::string_view id) {
    std::vector<std::string_view>* in[2] = {nullptr, nullptr};
    if (might_be_natural(id)) {
      if (auto it = members_.find(id); it != members_.end()) in[0] = &it->second;
    }
    if (const std::size_t cut = id.rfind('_'); cut != std::string_view::npos) {
      const std::string_view natural = id.substr(0, cut);
      if (might_be_natural(natural) && is_candidate_of(id, natural)) {
        if (auto it = members_.find(natural); it != members_.end()) in[1] = &it->second;
      }
    }
    if (in[0] == nullptr && in[1] == nullptr) return nullptr;
    if (auto it = holds_.find(id); it != holds_.end()) return &it->second;
    auto it = holds_.try_emplace(std::string(id)).first;
    it->second.text = store_.text(id);
    for (std::vector<std::string_view>* ids : in) {
      if (ids != nullptr) ids->push_back(it->first);
    }
    return &it->second;
  }

  // The ids of the family of `natural` met so far, in no particular order.
  const std::vector<std::string_view>& members(std::string_view natural) const {
    return members_.find(natural)->second;
  }

  const Hold& at(std::string_view id) const { return holds_.find(id)->second; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Whether `s` may be one of the natural ids: its hash is among theirs.
  bool might_be_natural(std::string_view s) const {
    const std::optional<std::uint32_t> h = natural_hash(s);
    return h && (hashes_[(*h & mask_) / 64] >> (*h % 64) & 1) != 0;
  }

  const StoredRecords& store_;
  std::vector<std::uint64_t> hashes_;  // a bit per hash value, modulo the size
  std::uint32_t mask_ = 0;
  std::unordered_map<std::string, Hold, Hash, std::equal_to<>> holds_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> members_;
};

}  // namespace

void settle_passage_ids(std::span<Ingested> docs, std::span<const std::string_view> sources,
                        const StoredRecords& store) {
  KV_CHECK(docs.size() == sources.size());
  struct Passage {
    std::size_t doc;
    std::size_t record;
    std::string_view text;
    std::string natural;
    std::string id;  // the settled id
  };
  // Every passage of the batch, in order. Reserved once, so that the natural
  // ids stay where they are for the views of them in `families`.
  std::vector<Passage> passages;
  std::size_t records = 0;
  for (const Ingested& doc : docs) records += doc.atfs.size();
  passages.reserve(records);
  // Per document, whether each of its records is a passage.
  std::vector<std::vector<bool>> is_passage(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const Ingested& doc = docs[d];
    is_passage[d].assign(doc.atfs.size(), false);
    std::string base;
    for (std::size_t r = 0; r < doc.atfs.size(); ++r) {
      const Atf& atf = doc.atfs[r];
      if (atf.action != "Passage") continue;
      auto text = doc.texts.find(atf.id);
      if (text == doc.texts.end()) continue;
      if (base.empty()) base = passage_base(sources[d]);
      std::string natural = passage_id(base, text->second);
      if (!is_candidate_of(atf.id, natural)) continue;
      is_passage[d][r] = true;
      passages.push_back({d, r, text->second, std::move(natural), {}});
    }
  }
  if (passages.empty()) return;

  std::vector<std::string_view> naturals;
  naturals.reserve(passages.size());
  for (const Passage& p : passages) naturals.push_back(p.natural);
  Families families(naturals, store);
  for (const Atf& atf : store.atfs) {
    if (Families::Hold* h = families.hold(atf.id)) {
      h->record = true;
      h->passage = atf.action == "Passage";
    }
  }
  auto same = [](const Families::Hold& h, std::string_view text) {
    return h.record && h.passage && h.text == text;
  };

  std::unordered_set<std::string_view> others;
  std::size_t next = 0;  // the first passage of the document
  for (std::size_t d = 0; d < docs.size(); ++d) {
    Ingested& doc = docs[d];
    const std::size_t first = next;
    while (next < passages.size() && passages[next].doc == d) ++next;
    others.clear();
    for (std::size_t r = 0; r < doc.atfs.size(); ++r) {
      if (!is_passage[d][r]) others.insert(doc.atfs[r].id);
    }
    bool renamed = false;
    for (std::size_t i = first; i < next; ++i) {
      Passage& p = passages[i];
      std::size_t best = 0;
      for (std::string_view id : families.members(p.natural)) {
        if (others.contains(id) || !same(families.at(id), p.text)) continue;
        const std::size_t k = candidate_number(id, p.natural);
        if (best == 0 || k < best) {
          best = k;
          p.id.assign(id);
        }
      }
      for (std::size_t k = 1; best == 0; ++k) {
        std::string id = passage_id_candidate(p.natural, k);
        if (others.contains(id)) continue;
        // A record here is not the same passage, or the id would be `best`.
        if (families.hold(id)->record) continue;
        best = k;
        p.id = std::move(id);
      }
      Families::Hold* h = families.hold(p.id);
      *h = {true, true, p.text};
      renamed = renamed || p.id != doc.atfs[p.record].id;
    }
    // What the document's other records and its texts leave under the ids of
    // the families, for the documents after it.
    for (std::size_t r = 0; r < doc.atfs.size(); ++r) {
      if (is_passage[d][r]) continue;
      if (Families::Hold* h = families.hold(doc.atfs[r].id)) {
        h->record = true;
        h->passage = doc.atfs[r].action == "Passage";
      }
    }
    if (renamed) {
      // Take every renamed text out before putting any back: two passages of
      // one document may swap their ids.
      std::vector<std::pair<std::size_t, decltype(doc.texts)::node_type>> moving;
      for (std::size_t i = first; i < next; ++i) {
        const Passage& p = passages[i];
        Atf& atf = doc.atfs[p.record];
        if (p.id == atf.id) continue;
        moving.emplace_back(i, doc.texts.extract(atf.id));
        atf.id = p.id;
      }
      for (auto& [i, node] : moving) {
        // A text already under the new id belongs to no record of the
        // document (other records' ids are never taken). The node itself goes
        // back in, so the views of the passages' texts stay valid.
        doc.texts.erase(passages[i].id);
        node.key() = passages[i].id;
        doc.texts.insert(std::move(node));
      }
    }
    for (const auto& [id, text] : doc.texts) {
      if (Families::Hold* h = families.hold(id)) h->text = text;
    }
  }
}

Ingested parse_text(std::string_view text, std::string_view source) {
  return read_passages(text, source, {});
}

namespace {

Ingested read_passages(std::string_view text, std::string_view source,
                       const std::unordered_set<std::string_view>& others) {
  Ingested out;
  const std::string base = passage_base(source);

  auto add_chunk = [&](std::string chunk) {
    const std::string natural = passage_id(base, chunk);
    // The first candidate that is no other record's id and that no earlier
    // passage with another text holds (the texts hold only passages here).
    std::string id;
    for (std::size_t k = 1;; ++k) {
      id = passage_id_candidate(natural, k);
      if (others.contains(id)) continue;
      auto holder = out.texts.find(id);
      if (holder == out.texts.end() || holder->second == chunk) break;
    }
    Atf atf;
    atf.id = id;
    atf.action = "Passage";
    for (const std::string& w : text::terms(chunk)) atf.data_connections.push_back(capitalize(w));
    sort_unique(atf.data_connections);
    out.texts.insert_or_assign(std::move(id), std::move(chunk));
    out.atfs.push_back(std::move(atf));
  };

  constexpr std::size_t kMaxSentences = 3;
  constexpr std::size_t kMaxBytes = 480;
  std::vector<std::string> pending;
  for (std::string_view paragraph : lumenweave::split_blocks(text)) {
    std::size_t bytes = 0;
    for (std::string& s : text::sentences(paragraph)) {
      if (!pending.empty() && (pending.size() >= kMaxSentences || bytes + s.size() > kMaxBytes)) {
        add_chunk(join(pending, " "));
        pending.clear();
        bytes = 0;
      }
      bytes += s.size();
      pending.push_back(std::move(s));
    }
    if (!pending.empty()) {
      add_chunk(join(pending, " "));
      pending.clear();
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> unify_lines(std::string_view text) {
  bool changes = text.find('\r') != std::string_view::npos;
  for (std::size_t begin = 0; !changes && begin < text.size();) {
    std::size_t at = text.find('\n', begin);
    if (at == std::string_view::npos) at = text.size();
    changes = at > begin && trim_white_space(text.substr(begin, at - begin)).empty();
    begin = at + 1;
  }
  if (!changes) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  std::size_t begin = 0;
  while (true) {
    const std::size_t at = text.find_first_of("\r\n", begin);
    const std::string_view line =
        text.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
    if (!trim_white_space(line).empty()) out += line;
    if (at == std::string_view::npos) break;
    out += '\n';
    begin = at + 1;
    if (text[at] == '\r' && begin < text.size() && text[begin] == '\n') ++begin;
  }
  return out;
}

Ingested ingest(std::string_view document, Format format, std::string_view source) {
  const std::optional<std::string> unified = unify_lines(document);
  const std::string_view text = unified ? std::string_view(*unified) : document;
  Ingested result;
  switch (format) {
    case Format::Atf:
      result = parse_atf(text);
      break;
    case Format::EntityTags:
      result = parse_entity_tags(text);
      break;
    case Format::Text:
      result = parse_text(text, source);
      break;
    case Format::Auto:
      result = route_auto(text, source);
      break;
  }
  if (format != Format::Text && result.atfs.empty() && has_alphanumeric(text)) {
    result = parse_text(text, source);
  }
  result.atfs = merge_repeated_ids(std::move(result.atfs));
  return result;
}

}  // namespace ingest
}  // namespace kelavant
