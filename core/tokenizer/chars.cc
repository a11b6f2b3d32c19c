/*
 * Turns the generated range tables into per-code-point class masks and answers lookups on them.
 * Code points below 128 are read from a table filled at compile time. Other code points go through
 * a two-stage table, built on first use: a flat array of 0x110000 masks is filled, then its
 * 256-entry blocks are deduplicated. append_lower checks the kHasLower bit before it
 * binary-searches kLowerMap, so that map must be sorted by `from`. regex_class scans the generated
 * name table in order.
 */
#include "core/tokenizer/chars.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelavant::tokenizer::chars {

namespace {

// Entry of the generated kRegexClasses table: a class name with a pointer to its CharRange entries
// and their count.
struct RegexClass {
  std::string_view name;
  const CharRange* ranges;
  std::size_t size;
};

// Entry of kLowerMap: a code point and up to three code points of its lower-case form;
// append_lower skips entries that are 0.
struct LowerMapping {
  char32_t from;
  char32_t to[3];
};

#include "core/tokenizer/char_tables.inc"

// The class bit each generated table sets (kHasLower comes from kLowerMap).
struct ClassRanges {
  std::span<const CharRange> ranges;
  Class bit;
};
// A code point's mask is the OR of the bits of every table whose ranges contain it, so the tables
// may overlap.
constexpr ClassRanges kClassRanges[] = {
    {kWhiteSpace, Class::kWhiteSpace}, {kWordChar, Class::kWordChar},
    {kBertPunct, Class::kBertPunct},   {kStripAccentsMark, Class::kStripAccentsMark},
    {kBertMark, Class::kBertMark},     {kCleanRemoved, Class::kCleanRemoved},
    {kCleanSpace, Class::kCleanSpace}, {kChinese, Class::kChinese},
    {kNumeric, Class::kNumeric},       {kRegex_L, Class::kLetter},
    {kRegex_N, Class::kNumber},
};

// The low 8 bits of a code point index within a block and the rest pick the block, giving 0x110000
// / 256 = 4352 block slots.
constexpr std::size_t kBlockBits = 8;
constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
constexpr std::size_t kCodePoints = 0x110000;

// Two-stage table: block index per 256 code points, then shared blocks.
struct ClassTable {
  std::vector<std::uint16_t> block_of;  // kCodePoints / kBlockSize entries
  std::vector<std::uint16_t> blocks;    // kBlockSize entries per block
};

// Built once through a function-local static; the table is never freed, so the returned reference
// stays valid for the rest of the program.
const ClassTable& class_table() {
  static const ClassTable* table = [] {
    std::vector<std::uint16_t> flat(kCodePoints, 0);
    for (const auto& [ranges, bit] : kClassRanges) {
      for (const CharRange& r : ranges) {
        // r.last is included: a range {0x41, 0x5A} sets the bit on 26 code points.
        for (char32_t c = r.first; c <= r.last; ++c) flat[c] |= bit;
      }
    }
    for (const LowerMapping& m : kLowerMap) flat[m.from] |= Class::kHasLower;

    auto* t = new ClassTable;
    t->block_of.resize(kCodePoints / kBlockSize);
    // Keys are the raw bytes of a 256-entry block viewed in place inside flat, so identical blocks
    // compare equal and are stored once; flat outlives the map because both end with the lambda.
    std::unordered_map<std::string_view, std::uint16_t> seen;
    std::vector<std::uint16_t>& blocks = t->blocks;
    // The reservation is only a capacity hint; blocks grows past it if more distinct blocks turn
    // up.
    blocks.reserve(512 * kBlockSize);
    for (std::size_t b = 0; b < kCodePoints / kBlockSize; ++b) {
      const std::uint16_t* block = flat.data() + b * kBlockSize;
      const std::string_view key(reinterpret_cast<const char*>(block),
                                 kBlockSize * sizeof(std::uint16_t));
      // The new index is the number of blocks stored so far (first distinct block 0, next 1, ...);
      // for a duplicate, emplace keeps the earlier index.
      auto [it, added] = seen.emplace(key, static_cast<std::uint16_t>(blocks.size() / kBlockSize));
      if (added) blocks.insert(blocks.end(), block, block + kBlockSize);
      t->block_of[b] = it->second;
    }
    return t;
  }();
  return *table;
}

}  // namespace

namespace {

// Repeats the filling done by class_table, limited to c < 128, as a constexpr function so that
// kAsciiClasses is constant-initialized.
constexpr std::array<std::uint16_t, 128> ascii_classes() {
  std::array<std::uint16_t, 128> t{};
  for (const auto& [ranges, bit] : kClassRanges) {
    for (const CharRange& r : ranges) {
      for (char32_t c = r.first; c <= r.last && c < 128; ++c) t[c] |= bit;
    }
  }
  for (const LowerMapping& m : kLowerMap) {
    if (m.from < 128) t[m.from] |= Class::kHasLower;
  }
  return t;
}

}  // namespace

constexpr std::array<std::uint16_t, 128> kAsciiClasses = ascii_classes();

// Code points at or above 0x110000 get an empty mask. Example: U+4E2D is block 0x4E, offset 0x2D,
// so its mask is blocks[block_of[0x4E] * 256 + 0x2D].
std::uint16_t non_ascii_classes(char32_t c) {
  if (c >= kCodePoints) return 0;
  const ClassTable& t = class_table();
  return t.blocks[std::size_t{t.block_of[c >> kBlockBits]} * kBlockSize + (c & (kBlockSize - 1))];
}

// ASCII is folded arithmetically ('A'..'Z' plus 32), with no table lookup; characters without
// kHasLower are re-encoded unchanged.
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (!is(c, kHasLower)) {
    append(out, c);
    return;
  }
  // kHasLower was set only on the `from` code points of kLowerMap, so for a sorted map this search
  // lands on the entry for c.
  const LowerMapping* m =
      std::lower_bound(std::begin(kLowerMap), std::end(kLowerMap), c,
                       [](const LowerMapping& e, char32_t v) { return e.from < v; });
  // Zero slots pad mappings shorter than three code points: U+0130 maps to 'i' and U+0307, and its
  // third slot is skipped.
  for (char32_t t : m->to) {
    if (t != 0) append(out, t);
  }
}

// An unknown name gives an empty span, which callers test with empty().
std::span<const CharRange> regex_class(std::string_view name) {
  for (const RegexClass& r : kRegexClasses) {
    if (r.name == name) return {r.ranges, r.size};
  }
  return {};
}

}  // namespace kelavant::tokenizer::chars
