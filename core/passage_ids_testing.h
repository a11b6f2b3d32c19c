// Texts whose passage ids collide, for the units of the passage-id rule. Test
// code only.
#ifndef KELAVANT_CORE_PASSAGE_IDS_TESTING_H_
#define KELAVANT_CORE_PASSAGE_IDS_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelavant {

// Two passages whose natural ids are the same under the source "notes".
inline constexpr char kSigma[] = "Sigma kappa omega zeta 54901.";
inline constexpr char kRho[] = "Rho rho rho iota 83249.";
inline constexpr char kNatural[] = "notes_bef6fbc9";

// `count` different one-sentence texts (lower-case words, then "end.") whose
// natural passage ids are all the same. The low 32 bits of fnv1a64 depend
// only on the low 32 bits of its state, so two pieces that leave that state
// equal collide whatever follows them: a birthday search finds such a pair of
// 5-letter words in some 2^16 tries, and n pairs one after the other give 2^n
// texts of one id. The same texts on every call.
inline std::vector<std::string> colliding_texts(std::size_t count) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::uint32_t state = 0x84222325u;
  auto step = [](std::uint32_t h, const std::string& piece) {
    for (unsigned char c : piece) h = (h ^ c) * 0x1b3u;
    return h;
  };
  std::uint64_t seed = 0x9e3779b97f4a7c15u;
  while ((std::size_t{1} << pairs.size()) < count) {
    std::unordered_map<std::uint32_t, std::string> seen;
    while (true) {
      std::string piece;
      for (int i = 0; i < 5; ++i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        piece += static_cast<char>('a' + (seed >> 33) % 26);
      }
      piece += ' ';
      const std::uint32_t after = step(state, piece);
      const auto [it, fresh] = seen.try_emplace(after, piece);
      if (!fresh && it->second != piece) {
        pairs.emplace_back(it->second, piece);
        state = after;
        break;
      }
    }
  }
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (std::size_t bit = 0; bit < pairs.size(); ++bit) {
      text += i >> bit & 1 ? pairs[bit].second : pairs[bit].first;
    }
    out.push_back(text + "end.");
  }
  return out;
}

}  // namespace kelavant

#endif  // KELAVANT_CORE_PASSAGE_IDS_TESTING_H_
