// The reader's byte scanners, shared by the reader and the scanners' own file:
// the run of plain ASCII inside a string literal (SSE2, or 64-bit arithmetic
// elsewhere, then byte by byte), the whole-text UTF-8 check (AVX2) and the
// run of unescaped bytes in validated text (AVX2, or byte by byte). Internal to
// core/json/.
#ifndef KELAVANT_CORE_JSON_SCAN_H_
#define KELAVANT_CORE_JSON_SCAN_H_

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(KELAVANT_JSON_NO_SSE2)
#define KELAVANT_JSON_AVX2_SCANNERS 1
#endif

namespace kelavant::json::internal {

// Bytes that end a plain ASCII run inside a string literal: the closing
// quote, the escape character, control characters (never allowed raw) and
// non-ASCII bytes.
constexpr std::array<bool, 256> kEndsRun = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return t;
}();

// The first byte in [p, end) that ends a plain ASCII run (kEndsRun), or end:
// 16 bytes per step with SSE2, 8 with 64-bit arithmetic elsewhere.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__) && !defined(KELAVANT_JSON_NO_SSE2)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison flags the control characters and, as negative
    // bytes, every non-ASCII byte.
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(b, space),
                     _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // High bit set in each byte of x that is zero. A borrow only flags bytes
    // above a truly zero one, so the lowest flag is exact.
    auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      const std::uint64_t stop = (((w - kOnes * 0x20) & ~w) | w | zero_bytes(w ^ (kOnes * '"')) |
                                  zero_bytes(w ^ (kOnes * '\\'))) &
                                 kHigh;
      if (stop != 0) return p + (__builtin_ctzll(stop) >> 3);
      p += 8;
    }
  }
#endif
  while (p < end && !kEndsRun[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Whether `text` is known to be well-formed UTF-8; false when it is not, or
// when this machine cannot check it quickly.
bool fast_valid_utf8(std::string_view text);

// The first quote, backslash or control character in [p, end), or end. Only
// the reader of validated text uses it, which runs on AVX2 machines only.
#if defined(KELAVANT_JSON_AVX2_SCANNERS)
__attribute__((target("avx2"))) const char* skip_unescaped(const char* p, const char* end);
#else
const char* skip_unescaped(const char* p, const char* end);
#endif

}  // namespace kelavant::json::internal

#endif  // KELAVANT_CORE_JSON_SCAN_H_
