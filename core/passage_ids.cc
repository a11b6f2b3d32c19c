#include "core/passage_ids.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/par.h"

namespace kelavant::ingest {
namespace {

using IdSet = std::unordered_set<std::string_view>;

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

// Whether `atf` is shaped as the plain-text reader makes its records: action
// "Passage" and no input, logic, access or events.
bool passage_shaped(const Atf& atf) {
  return atf.action == "Passage" && atf.input.empty() && atf.logic.empty() && atf.access.empty() &&
         atf.events.empty();
}

// One passage of the batch.
struct Passage {
  std::size_t doc;
  std::size_t record;  // its position in the document's records
  std::string_view text;
  std::string natural;
  std::string id;  // the settled id
};

// The ids of the families of a batch's passages (each natural id with its
// numbered candidates), as the store and the documents settled so far leave
// them. Only these ids can matter to a passage, so only these are followed,
// however large the store. Each family keeps, per text, the candidates that
// hold a passage record with that text, and the first candidate that may
// still be free, so that settling a passage costs a few lookups however large
// its family.
class Families {
 public:
  // `naturals` must outlive this, and so must the texts the store gives and
  // the records and texts handed to hold_record and hold_text.
  Families(std::span<const std::string_view> naturals, const StoredRecords& store)
      : store_(store), arena_(naturals.size() * kBytesPerPassage) {
    families_.reserve(naturals.size());
    holds_.reserve(naturals.size() + store.atfs.size() / 64);
    std::size_t bits = 64;
    while (bits < naturals.size() * 16) bits *= 2;
    hashes_.assign(bits / 64, 0);
    mask_ = bits - 1;
    for (std::string_view n : naturals) {
      families_.try_emplace(n, &arena_);
      const std::uint32_t h = natural_hash(n).value();
      hashes_[(h & mask_) / 64] |= std::uint64_t{1} << (h % 64);
    }
  }

  // `record` now holds `id`, and `text`, when given, is the text under it.
  // Nothing happens when `id` is in no family. Returns the record that held
  // `id` before, if any (nullptr also when `id` is in no family).
  const Atf* hold_record(std::string_view id, const Atf& record,
                         std::optional<std::string_view> text = std::nullopt) {
    Hold* h = hold(id);
    if (h == nullptr) return nullptr;
    const Atf* before = std::exchange(h->record, &record);
    if (text) h->text = text;
    index(*h);
    return before;
  }

  // `text` is now the text under `id`. Nothing happens when `id` is in no
  // family.
  void hold_text(std::string_view id, std::string_view text) {
    if (Hold* h = hold(id)) {
      // A passage settled just now holds its text already, and is filed under it.
      if (h->text == text) return;
      h->text = text;
      index(*h);
    }
  }

  // The first candidate of `natural` outside `others` that holds the same
  // passage as `passage` with `text` (see settle_passage_ids), if any.
  std::optional<std::string_view> same_passage(std::string_view natural, const Atf& passage,
                                               std::string_view text, const IdSet& others) {
    Family& family = families_.find(natural)->second;
    auto held = family.passages.find(text);
    if (held == family.passages.end()) return std::nullopt;
    std::pmr::set<Entry>& entries = held->second;
    for (auto e = entries.begin(); e != entries.end();) {
      ++looked_at_;
      const Hold& h = *e->hold;
      // An entry is dropped once its id holds something else: every passage
      // with this text has the same data connections, so it would fail them all.
      if (h.record == nullptr || !passage_shaped(*h.record) || h.text != text ||
          h.record->data_connections != passage.data_connections) {
        e = entries.erase(e);
      } else if (others.contains(e->id)) {
        ++e;
      } else {
        return e->id;
      }
    }
    return std::nullopt;
  }

  // The first candidate of `natural` outside `others` that no record holds.
  // The ids it steps over stay unavailable to later passages: a record never
  // leaves an id, and `others` are the ids of records of the document being
  // settled, which hold them once it is.
  std::string first_free(std::string_view natural, const IdSet& others) {
    Family& family = families_.find(natural)->second;
    for (;; ++family.next_free) {
      ++looked_at_;
      std::string id = passage_id_candidate(natural, family.next_free);
      if (others.contains(id)) continue;
      // Only a record makes an id taken; the hold of the id found is made
      // when the passage is filed under it (hold_record).
      auto held = holds_.find(id);
      if (held == holds_.end() || held->second.record == nullptr) return id;
    }
  }

  std::size_t looked_at() const { return looked_at_; }

 private:
  struct Hold;
  // A candidate that holds a passage record, by its number in the family.
  struct Entry {
    std::size_t k;
    std::string_view id;
    const Hold* hold;
    bool operator<(const Entry& o) const { return k != o.k ? k < o.k : id < o.id; }
  };
  struct Family {
    explicit Family(std::pmr::memory_resource* arena) : passages(arena) {}
    std::size_t next_free = 1;  // every candidate before it is held
    // Per text, the candidates holding a passage record with that text; an
    // entry may be out of date and is checked when read.
    std::pmr::unordered_map<std::string_view, std::pmr::set<Entry>> passages;
  };
  struct Hold {
    std::string_view id;
    const Atf* record = nullptr;  // the record that holds the id, if any
    std::optional<std::string_view> text;
    // The families the id is in and its number in each: an id can be in two,
    // as "b_00000001_12345678" is the natural id of one family and candidate
    // 12345678 of "b_00000001".
    std::array<std::pair<Family*, std::size_t>, 2> in{};
  };
  // The hold of `id`, made when `id` is in one of the families (holding the
  // text the store has under it) and nullptr when it is in none. Called for
  // every record of the store, so an id is turned away by its hash, where it
  // can be, before any lookup.
  Hold* hold(std::string_view id) {
    std::array<std::pair<Family*, std::size_t>, 2> in{};
    if (might_be_natural(id)) {
      if (auto it = families_.find(id); it != families_.end()) in[0] = {&it->second, 1};
    }
    if (const std::size_t cut = id.rfind('_'); cut != std::string_view::npos) {
      const std::string_view natural = id.substr(0, cut);
      if (might_be_natural(natural) && is_candidate_of(id, natural)) {
        if (auto it = families_.find(natural); it != families_.end()) {
          in[1] = {&it->second, candidate_number(id, natural)};
        }
      }
    }
    if (in[0].first == nullptr && in[1].first == nullptr) return nullptr;
    auto [it, made] = holds_.try_emplace(id);
    if (made) {
      it->second.id = it->first;
      it->second.text = store_.text(id);
      it->second.in = in;
    }
    return &it->second;
  }

  // Files `h` under its text in its families when it holds a passage record.
  void index(const Hold& h) {
    if (h.record == nullptr || !h.text || !passage_shaped(*h.record)) return;
    for (const auto& [family, k] : h.in) {
      if (family != nullptr) family->passages[*h.text].insert({k, h.id, &h});
    }
  }

  // Whether `s` may be one of the natural ids: its hash is among theirs.
  bool might_be_natural(std::string_view s) const {
    const std::optional<std::uint32_t> h = natural_hash(s);
    return h && (hashes_[(*h & mask_) / 64] >> (*h % 64) & 1) != 0;
  }

  // A guess at what the tables below take per passage, for the arena's first
  // block; it grows as needed.
  static constexpr std::size_t kBytesPerPassage = 256;

  const StoredRecords& store_;
  // Every node of the tables below comes from here and is given back all at
  // once: the tables only grow while a batch is settled (a dropped entry is a
  // few bytes).
  std::pmr::monotonic_buffer_resource arena_;
  std::vector<std::uint64_t> hashes_;  // a bit per hash value, modulo the size
  std::uint32_t mask_ = 0;
  // Keyed by views of ids that stay where they are while the batch is
  // settled: the store's, the documents' other records' and texts', and the
  // passages' settled ids.
  std::pmr::unordered_map<std::string_view, Hold> holds_{&arena_};
  std::pmr::unordered_map<std::string_view, Family> families_{&arena_};
  std::size_t looked_at_ = 0;
};

// The passages of the batch in order (the last Ingested::passages records of
// each document), with their texts and natural ids.
// The natural ids (a hash of each text) are computed on the data-parallel
// pool, a document per task: at 100 000 passages in 1 000 documents this took
// 0.07 s of the calling thread's time in the batch's "parse+merge" line
// (bench/bench_ingest.py (d), "ingest_batch"; perf samples, the machine
// shared).
std::vector<Passage> passages_of(std::span<const Ingested> docs,
                                 std::span<const std::string_view> sources) {
  return par::collect_index(docs.size(), [&](std::size_t d) {
    const Ingested& doc = docs[d];
    std::vector<Passage> out;
    if (doc.passages == 0) return out;
    KV_CHECK(doc.passages <= doc.atfs.size());
    out.reserve(doc.passages);
    const std::string base = passage_base(sources[d]);
    for (std::size_t r = doc.atfs.size() - doc.passages; r < doc.atfs.size(); ++r) {
      auto text = doc.texts.find(doc.atfs[r].id);
      KV_CHECK(text != doc.texts.end());
      out.push_back({d, r, text->second, passage_id(base, text->second), {}});
    }
    return out;
  });
}

// The records of `doc` that other readers made.
std::span<const Atf> other_records(const Ingested& doc) {
  return std::span<const Atf>(doc.atfs).first(doc.atfs.size() - doc.passages);
}

// The id `p` settles under, given what `families` holds and the ids of the
// other records of its document.
std::string settled_id(Families& families, const Passage& p, const Atf& record,
                       const IdSet& others) {
  if (auto same = families.same_passage(p.natural, record, p.text, others)) {
    return std::string(*same);
  }
  return families.first_free(p.natural, others);
}

// Gives the passages of `doc` their settled ids, their texts moving along.
void rename_passages(Ingested& doc, std::span<const Passage> passages) {
  // Take every renamed text out before putting any back: two passages of one
  // document may swap their ids.
  std::vector<std::pair<const Passage*, decltype(doc.texts)::node_type>> moving;
  for (const Passage& p : passages) {
    Atf& atf = doc.atfs[p.record];
    if (p.id == atf.id) continue;
    moving.emplace_back(&p, doc.texts.extract(atf.id));
    atf.id = p.id;
  }
  for (auto& [p, node] : moving) {
    // A text already under the new id belongs to no record of the document
    // (other records' ids are never taken). The node itself goes back in, so
    // the views of the passages' texts stay valid.
    doc.texts.erase(p->id);
    node.key() = p->id;
    doc.texts.insert(std::move(node));
  }
}

}  // namespace

std::size_t settle_passage_ids(std::span<Ingested> docs, std::span<const std::string_view> sources,
                               const StoredRecords& store) {
  KV_CHECK(docs.size() == sources.size());
  // Reserved once, so that the natural ids stay where they are for the views
  // of them in `families`.
  std::vector<Passage> passages = passages_of(docs, sources);
  if (passages.empty()) return 0;
  std::vector<std::string_view> naturals;
  naturals.reserve(passages.size());
  for (const Passage& p : passages) naturals.push_back(p.natural);
  Families families(naturals, store);
  for (const Atf& atf : store.atfs) families.hold_record(atf.id, atf);

  IdSet others;
  std::size_t next = 0;  // the first passage of the document
  for (std::size_t d = 0; d < docs.size(); ++d) {
    Ingested& doc = docs[d];
    const std::size_t first = next;
    while (next < passages.size() && passages[next].doc == d) ++next;
    others.clear();
    for (const Atf& atf : other_records(doc)) others.insert(atf.id);
    // Whether two of the document's passages settled under one id.
    bool shared_id = false;
    const Atf* const records_begin = doc.atfs.data();
    const Atf* const records_end = records_begin + doc.atfs.size();
    for (std::size_t i = first; i < next; ++i) {
      Passage& p = passages[i];
      const Atf& record = doc.atfs[p.record];
      p.id = settled_id(families, p, record, others);
      const Atf* before = families.hold_record(p.id, record, p.text);
      // (std::less orders any two pointers, also those outside the records.)
      const std::less<const Atf*> below;
      shared_id = shared_id || (!below(before, records_begin) && below(before, records_end));
    }
    // What the document's other records and its texts leave under the ids of
    // the families, for the documents after it.
    for (const Atf& atf : other_records(doc)) families.hold_record(atf.id, atf);
    rename_passages(doc, std::span<const Passage>(passages).subspan(first, next - first));
    // Each passage's text is held under its id already. When the document
    // has no other record and its passages as many distinct ids as it has
    // texts, its texts are just those (each passage's text is under its id),
    // and nothing is left to hold: 0.04 s of the settling of 100 000
    // passages in 1 000 documents (bench/bench_ingest.py (d)).
    if (!other_records(doc).empty() || shared_id || doc.texts.size() != next - first) {
      for (const auto& [id, text] : doc.texts) families.hold_text(id, text);
    }
  }
  return families.looked_at();
}

}  // namespace kelavant::ingest
