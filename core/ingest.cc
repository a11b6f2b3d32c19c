#include "core/ingest.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "core/sorted.h"
#include "core/text.h"
#include "core/unicode.h"

namespace kelavant {

void Ingested::extend(Ingested other) {
  passages = other.passages + (other.passages == other.atfs.size() ? passages : 0);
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

// The id that an ATF header line `t` (trimmed, starting with '#') names: the
// part after its first "[ID:" up to the first ']', trimmed, stripped of '[',
// ']' and '`' and trimmed again; it may be empty. Nothing when `t` holds no
// "[ID:".
std::optional<std::string_view> header_id(std::string_view t) {
  const std::size_t at = t.find("[ID:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = t.substr(at + 4);
  id = id.substr(0, id.find(']'));
  return trim_white_space(strip_chars(trim_white_space(id), "[]`"));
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
    // A header whose id is empty opens no record: it is a heading like any other.
    if (!t.empty() && t.front() == '#') {
      const std::optional<std::string_view> id = header_id(t);
      to_atf = id && !id->empty();
    }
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
      if (const std::optional<std::string_view> id = header_id(t)) {
        flush(pending, out);
        if (!id->empty()) pending.emplace().id.assign(*id);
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

Ingested parse_text(std::string_view text, std::string_view source) {
  return read_passages(text, source, {});
}

namespace {

Ingested read_passages(std::string_view text, std::string_view source,
                       const std::unordered_set<std::string_view>& others) {
  Ingested out;
  const std::string base = passage_base(source);

  // The id each chunk text took, viewing the texts' keys and values; and per
  // natural id its first candidate that may be free: every candidate before
  // it is another record's id or holds another text, as texts never move.
  std::unordered_map<std::string_view, std::string_view> id_of_text;
  std::unordered_map<std::string, std::size_t> next_candidate;
  auto add_chunk = [&](std::string chunk) {
    Atf atf;
    atf.action = "Passage";
    for (const std::string& w : text::terms(chunk)) atf.data_connections.push_back(capitalize(w));
    sort_unique(atf.data_connections);
    if (auto seen = id_of_text.find(chunk); seen != id_of_text.end()) {
      // The same text takes the same id, where the same text is already.
      atf.id = seen->second;
      out.atfs.push_back(std::move(atf));
      return;
    }
    // The first candidate that is no other record's id and that no earlier
    // passage holds (the texts hold only passages here, and a text of its own
    // would have been seen).
    std::string natural = passage_id(base, chunk);
    std::size_t& k = next_candidate.try_emplace(natural, 1).first->second;
    for (;; ++k) {
      atf.id = passage_id_candidate(natural, k);
      if (!others.contains(atf.id) && !out.texts.contains(atf.id)) break;
    }
    const auto held = out.texts.emplace(atf.id, std::move(chunk)).first;
    id_of_text.emplace(held->second, held->first);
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
  out.passages = out.atfs.size();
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

namespace {

// The driver's merge of repeated ids, run on the other readers' records and
// on the passages apart, so that the passages stay at the end. It is the
// merge of all the records: a passage never has the id of another reader's
// record (read_passages steps around them).
void merge_records(Ingested& in) {
  const auto passages_begin = in.atfs.end() - static_cast<std::ptrdiff_t>(in.passages);
  std::vector<Atf> passages(std::make_move_iterator(passages_begin),
                            std::make_move_iterator(in.atfs.end()));
  in.atfs.erase(passages_begin, in.atfs.end());
  in.atfs = merge_repeated_ids(std::move(in.atfs));
  passages = merge_repeated_ids(std::move(passages));
  in.passages = passages.size();
  if (in.atfs.empty()) {
    in.atfs = std::move(passages);
  } else {
    in.atfs.insert(in.atfs.end(), std::make_move_iterator(passages.begin()),
                   std::make_move_iterator(passages.end()));
  }
}

}  // namespace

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
  merge_records(result);
  return result;
}

}  // namespace ingest
}  // namespace kelavant
