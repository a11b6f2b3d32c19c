#include "core/system1/script.h"

#include <vector>

#include "core/system1/system1.h"
#include "core/unicode.h"

namespace kelavant::script {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

struct ScriptClass {
  std::string_view name;
  std::vector<Range> ranges;
};

constexpr std::string_view kLatin = "latin";
constexpr std::string_view kOther = "other";
// Below this only ASCII letters are counted; from here on the Alphabetic
// property decides for characters outside the listed blocks.
constexpr char32_t kFirstOther = 0x00AA;
// A non-Latin share from here on names the dominant non-Latin class.
constexpr double kNonLatinShare = 0.2;

// The classes in test order (the ranges do not overlap); the class names are
// part of the gate's reason text.
const std::vector<ScriptClass>& classes() {
  static const auto* const kClasses = new std::vector<ScriptClass>{
      {kLatin,
       {{0x0041, 0x005A},
        {0x0061, 0x007A},
        {0x00C0, 0x024F},
        {0x1E00, 0x1EFF},
        {0x2C60, 0x2C7F},
        {0xA720, 0xA7FF},
        {0xFF21, 0xFF3A},
        {0xFF41, 0xFF5A}}},
      {"greek", {{0x0370, 0x03FF}, {0x1F00, 0x1FFF}}},
      {"cyrillic", {{0x0400, 0x052F}, {0x2DE0, 0x2DFF}, {0xA640, 0xA69F}}},
      {"armenian", {{0x0530, 0x058F}}},
      {"hebrew", {{0x0590, 0x05FF}}},
      {"arabic",
       {{0x0600, 0x06FF}, {0x0750, 0x077F}, {0x08A0, 0x08FF}, {0xFB50, 0xFDFF}, {0xFE70, 0xFEFF}}},
      {"indic", {{0x0900, 0x0DFF}, {0xA8E0, 0xA8FF}}},
      {"thai", {{0x0E00, 0x0E7F}}},
      {"lao", {{0x0E80, 0x0EFF}}},
      {"tibetan", {{0x0F00, 0x0FFF}}},
      {"myanmar", {{0x1000, 0x109F}}},
      {"georgian", {{0x10A0, 0x10FF}}},
      {"ethiopic", {{0x1200, 0x137F}}},
      {"khmer", {{0x1780, 0x17FF}}},
      {"hangul", {{0x1100, 0x11FF}, {0x3130, 0x318F}, {0xAC00, 0xD7AF}}},
      {"kana", {{0x3040, 0x30FF}, {0x31F0, 0x31FF}}},
      {"han", {{0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}}},
  };
  return *kClasses;
}

// The class name of `c`, or empty when it is not counted.
std::string_view classify(char32_t c) {
  for (const ScriptClass& cls : classes()) {
    for (const Range& r : cls.ranges) {
      if (c >= r.first && c <= r.last) return cls.name;
    }
  }
  if (c >= kFirstOther && unicode::is_alphabetic(c)) return kOther;
  return {};
}

}  // namespace

ScriptProfile profile(std::string_view text) {
  // (class, count) in order of first appearance.
  std::vector<std::pair<std::string_view, std::uint64_t>> counts;
  std::uint64_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view cls = classify(unicode::decode(text, i));
    if (cls.empty()) continue;
    ++chars;
    auto it = counts.begin();
    while (it != counts.end() && it->first != cls) ++it;
    if (it == counts.end()) {
      counts.emplace_back(cls, 1);
    } else {
      ++it->second;
    }
  }

  std::uint64_t latin = 0;
  const std::pair<std::string_view, std::uint64_t>* dominant = nullptr;
  for (const auto& entry : counts) {
    if (entry.first == kLatin) {
      latin = entry.second;
    } else if (dominant == nullptr || entry.second >= dominant->second) {
      dominant = &entry;  // a tie goes to the class that appeared later
    }
  }
  const double share =
      chars == 0 ? 0.0 : 1.0 - static_cast<double>(latin) / static_cast<double>(chars);

  ScriptProfile out;
  out.script = (share >= kNonLatinShare && dominant != nullptr) ? dominant->first : kLatin;
  out.chars = chars;
  out.non_latin = system1::round4(share);
  return out;
}

}  // namespace kelavant::script
