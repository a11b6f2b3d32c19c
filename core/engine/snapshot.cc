#include "core/engine/snapshot.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json/record.h"
#include "core/lumenweave/parser.h"
#include "core/par.h"

namespace kelavant::engine {

using json::Value;

Result<std::vector<IdPair>> read_pairs(const Value& v) {
  json::ReadContext ctx;
  if (!v.is_array()) return json::invalid_type(ctx, v, "a sequence");
  std::vector<IdPair> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    if (!e.is_array()) return json::invalid_type(ctx, e, "a tuple of size 2");
    const json::Array& a = e.as_array();
    if (a.size() != 2) {
      return ctx.error(
          e, "invalid length " + std::to_string(a.size()) + ", expected a tuple of size 2");
    }
    ASSIGN_OR_RETURN(std::string first, json::read<std::string>(a[0]));
    ASSIGN_OR_RETURN(std::string second, json::read<std::string>(a[1]));
    out.emplace_back(std::move(first), std::move(second));
  }
  return out;
}

Result<TextMap> read_texts(const Value& v) {
  json::ReadContext ctx;
  if (!v.is_object()) return json::invalid_type(ctx, v, "a map");
  TextMap out;
  out.reserve(v.as_object().size());
  for (const auto& [k, text] : v.as_object()) {
    ASSIGN_OR_RETURN(std::string t, json::read<std::string>(text));
    out.insert_or_assign(k, std::move(t));
  }
  return out;
}

namespace {

// ---- "restore" arguments read straight from their text ----------------------
//
// The arguments of a "restore" whose snapshot has the writer's layout are
// read from the text into the records directly: no value tree, no copies.
// Each scan_ function takes one construct and returns false when the text
// holds anything else; the caller then reads the text the general way, which
// reports any error. So what these accept, they read exactly as the general
// way does.

bool scan_string_list(json::Scanner& in, std::vector<std::string>& out) {
  if (!in.consume('[')) return false;
  if (in.consume(']')) return true;
  do {
    if (!in.string(out.emplace_back())) return false;
  } while (in.consume(','));
  return in.consume(']');
}

// [[string, string], ...]
bool scan_pairs(json::Scanner& in, std::vector<IdPair>& out) {
  if (!in.consume('[')) return false;
  if (in.consume(']')) return true;
  do {
    IdPair& pair = out.emplace_back();
    if (!in.consume('[') || !in.string(pair.first) || !in.consume(',') || !in.string(pair.second) ||
        !in.consume(']')) {
      return false;
    }
  } while (in.consume(','));
  out.shrink_to_fit();
  return in.consume(']');
}

// A record as the object of its seven keys in field order.
bool scan_atf(json::Scanner& in, Atf& atf) {
  return in.consume('{') && in.key(kAtfId) && in.string(atf.id) && in.consume(',') &&
         in.key(kAtfAction) && in.string(atf.action) && in.consume(',') && in.key(kAtfInput) &&
         in.string(atf.input) && in.consume(',') && in.key(kAtfLogic) && in.string(atf.logic) &&
         in.consume(',') && in.key(kAtfDataConnections) &&
         scan_string_list(in, atf.data_connections) && in.consume(',') && in.key(kAtfAccess) &&
         in.string(atf.access) && in.consume(',') && in.key(kAtfEvents) && in.string(atf.events) &&
         in.consume('}');
}

bool scan_atfs(json::Scanner& in, std::vector<Atf>& out) {
  if (!in.consume('[')) return false;
  if (!in.consume(']')) {
    do {
      if (!scan_atf(in, out.emplace_back())) return false;
    } while (in.consume(','));
    if (!in.consume(']')) return false;
  }
  out.shrink_to_fit();
  return true;
}

// The texts object. A repeated id is left to the general way.
bool scan_texts(json::Scanner& in, TextMap& out) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (!in.consume('{')) return false;
  if (!in.consume('}')) {
    do {
      auto& [id, text] = entries.emplace_back();
      if (!in.string(id) || !in.consume(':') || !in.string(text)) return false;
    } while (in.consume(','));
    if (!in.consume('}')) return false;
  }
  // The map is filled as read_texts fills it (same reserve, same order), so
  // its iteration order is the same too.
  out.reserve(entries.size());
  for (auto& [id, text] : entries) out.insert_or_assign(std::move(id), std::move(text));
  return out.size() == entries.size();
}

}  // namespace

// {"snapshot": {...}} with the snapshot's keys each at most once, in any
// order, into `memory`.
bool scan_restore_args(std::string_view args_json, Memory& memory) {
  json::Scanner in(args_json);
  if (!in.consume('{') || !in.key("snapshot") || !in.consume('{')) return false;
  bool seen[5] = {false, false, false, false, false};
  if (!in.consume('}')) {
    do {
      std::string key;
      if (!in.string(key) || !in.consume(':')) return false;
      const std::string_view keys[] = {kSnapshotVersion, kSnapshotAtfs, kSnapshotLinks,
                                       kSnapshotTexts, kSnapshotConcepts};
      const std::size_t k = std::find(std::begin(keys), std::end(keys), key) - std::begin(keys);
      if (k == 5 || seen[k]) return false;
      seen[k] = true;
      json::Value version;
      const bool read = k == 0   ? in.value(version, 2)
                        : k == 1 ? scan_atfs(in, memory.atfs)
                        : k == 2 ? scan_pairs(in, memory.links)
                        : k == 3 ? scan_texts(in, memory.texts)
                                 : scan_pairs(in, memory.concepts);
      // Anything but version 1 goes the general way, which reports it.
      if (!read || (k == 0 && !(version.is_u64() && version.as_u64() == 1))) return false;
    } while (in.consume(','));
    if (!in.consume('}')) return false;
  }
  return in.consume('}') && in.at_end();
}

namespace {

// Room for `size` bytes of a large text that is then written once from start
// to end. Where transparent huge pages are given on request, its pages are
// asked to be huge: writing it then takes a few page faults, not one per
// 4 KiB, which is most of the cost of joining the snapshot's pieces. Without
// the hint, "snapshot" of bench_memory.py's 100 000 passages (37 MB) took
// 123 to 126 ms against 106 to 109 ms with it (best of 7 calls, three
// processes each; THP "madvise", the default of Debian's kernels).
void reserve_text(std::string& out, std::size_t size) {
  out.reserve(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  // Only a hint: without huge pages the text is written all the same.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// Items per piece of a snapshot that is written on the pool.
constexpr std::size_t kSnapshotChunk = 1024;
// Texts from which the walk of the text map runs beside the other parts.
constexpr std::size_t kSnapshotWalkAside = 8 * kSnapshotChunk;

// A part of the snapshot (the items of one list or map) in compact JSON,
// items separated by ",", as pieces of kSnapshotChunk items written on the
// pool; write_one(out, i) writes item i and size_hint(i) guesses its length.
template <class WriteOne, class SizeHint>
std::vector<std::string> write_items(std::size_t n, WriteOne&& write_one, SizeHint&& size_hint) {
  auto piece = [&](std::size_t c) {
    const std::size_t begin = c * kSnapshotChunk;
    const std::size_t end = std::min(n, begin + kSnapshotChunk);
    std::size_t hint = 0;
    for (std::size_t i = begin; i < end; ++i) hint += size_hint(i) + 1;
    std::string text;
    text.reserve(hint + hint / 8);
    for (std::size_t i = begin; i < end; ++i) {
      if (i > 0) text += ',';
      write_one(text, i);
    }
    return text;
  };
  const std::size_t chunks = (n + kSnapshotChunk - 1) / kSnapshotChunk;
  if (chunks <= 1) return std::vector<std::string>(chunks, piece(0));
  return par::map_index(chunks, piece);
}

std::vector<std::string> write_pairs(std::span<const IdPair> pairs) {
  return write_items(
      pairs.size(),
      [&](std::string& out, std::size_t i) {
        out += '[';
        json::append_string(out, pairs[i].first);
        out += ',';
        json::append_string(out, pairs[i].second);
        out += ']';
      },
      [&](std::size_t i) { return pairs[i].first.size() + pairs[i].second.size() + 7; });
}

}  // namespace

// The snapshot record in compact JSON, written straight from the memory's
// fields: {"version": 1, "atfs", "links", "texts", "concepts"}, the texts in
// the map's own iteration order. The parts are written in pieces on the pool
// and then joined into one text allocated once. Walking the text map is one
// cache miss after another and cannot be shared out, so it runs while the
// pool writes the other parts.
std::string write_snapshot(const Memory& memory) {
  std::vector<const TextMap::value_type*> texts;
  std::vector<std::string> atfs;
  std::vector<std::string> links;
  std::vector<std::string> concepts;
  auto walk_texts = [&] {
    texts.reserve(memory.texts.size());
    for (const TextMap::value_type& entry : memory.texts) texts.push_back(&entry);
  };
  auto write_others = [&] {
    atfs = write_items(
        memory.atfs.size(),
        [&](std::string& out, std::size_t i) { append_json(out, memory.atfs[i]); },
        [&](std::size_t i) {
          const Atf& atf = memory.atfs[i];
          std::size_t n = 100 + atf.id.size() + atf.action.size() + atf.input.size() +
                          atf.logic.size() + atf.access.size() + atf.events.size();
          for (const std::string& d : atf.data_connections) n += d.size() + 3;
          return n;
        });
    links = write_pairs(memory.links);
    concepts = write_pairs(memory.concepts);
  };
  if (memory.texts.size() >= kSnapshotWalkAside) {
    par::invoke(walk_texts, write_others);
  } else {
    walk_texts();
    write_others();
  }
  const std::vector<std::string> text_items = write_items(
      texts.size(),
      [&](std::string& out, std::size_t i) {
        json::append_string(out, texts[i]->first);
        out += ':';
        json::append_string(out, texts[i]->second);
      },
      [&](std::size_t i) { return texts[i]->first.size() + texts[i]->second.size() + 5; });

  struct Part {
    std::string_view key;
    const std::vector<std::string>* pieces;
    char open;
    char close;
  };
  const Part parts[] = {{kSnapshotAtfs, &atfs, '[', ']'},
                        {kSnapshotLinks, &links, '[', ']'},
                        {kSnapshotTexts, &text_items, '{', '}'},
                        {kSnapshotConcepts, &concepts, '[', ']'}};
  std::size_t size = 128;
  for (const Part& part : parts) {
    for (const std::string& piece : *part.pieces) size += piece.size();
  }
  std::string out;
  reserve_text(out, size);
  out += '{';
  json::append_string(out, kSnapshotVersion);
  out += ":1";
  for (const Part& part : parts) {
    out += ',';
    json::append_string(out, part.key);
    out += ':';
    out += part.open;
    for (const std::string& piece : *part.pieces) out += piece;
    out += part.close;
  }
  out += '}';
  return out;
}

}  // namespace kelavant::engine
