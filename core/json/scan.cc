#include "core/json/scan.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelavant::json::internal {

#if defined(KELAVANT_JSON_AVX2_SCANNERS)
// Whole-text UTF-8 validation, 32 bytes per step, after the nibble-lookup
// method of Keiser and Lemire ("Validating UTF-8 in less than one instruction
// per byte", 2021). Each byte is classified together with the byte before it
// through three 16-entry tables (high nibble of the previous byte, its low
// nibble, high nibble of this byte); each bit of the result is one way a
// two-byte window can be malformed, and a bit survives the AND only when all
// three nibbles fit that way. Third and fourth bytes of longer sequences are
// the two-continuations case expected where the byte two (three) back is a
// three- (four-) byte lead.
namespace utf8_avx2 {

constexpr std::uint8_t kTooShort = 1 << 0;    // lead not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;     // continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;   // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;    // F4 90..BF, F5..FF 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;   // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;   // C0, C1
constexpr std::uint8_t kF0OrF5Up80 = 1 << 6;  // F0 80..8F (overlong), F5..FF 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;    // continuation after continuation

// The cases that hold for every low nibble of the previous byte.
constexpr std::uint8_t kAnyLow = kTooShort | kTooLong | kTwoConts;

// Indexed by the previous byte's high nibble.
constexpr std::uint8_t kPrevHigh[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kF0OrF5Up80,
};
// Indexed by the previous byte's low nibble.
constexpr std::uint8_t kPrevLow[16] = {
    kAnyLow | kOverlong2 | kOverlong3 | kF0OrF5Up80,
    kAnyLow | kOverlong2,
    kAnyLow,
    kAnyLow,
    kAnyLow | kTooLarge,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80 | kSurrogate,
    kAnyLow | kTooLarge | kF0OrF5Up80,
    kAnyLow | kTooLarge | kF0OrF5Up80,
};
// Indexed by this byte's high nibble.
constexpr std::uint8_t kCont = kTooLong | kTwoConts | kOverlong2;
constexpr std::uint8_t kThisHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kCont | kOverlong3 | kF0OrF5Up80,
    kCont | kOverlong3 | kTooLarge,
    kCont | kSurrogate | kTooLarge,
    kCont | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};

__attribute__((target("avx2"))) inline __m256i table(const std::uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// `input` shifted N bytes later, the gap filled from the end of `prev`.
template <int N>
__attribute__((target("avx2"))) inline __m256i before(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

struct Tables {
  __m256i prev_high, prev_low, this_high, nibble;
};

// The error bits of the windows ending in `input`.
__attribute__((target("avx2"))) inline __m256i block_errors(const Tables& t, __m256i input,
                                                            __m256i prev) {
  const __m256i prev1 = before<1>(input, prev);
  const __m256i classes = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(t.prev_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), t.nibble)),
          _mm256_shuffle_epi8(t.prev_low, _mm256_and_si256(prev1, t.nibble))),
      _mm256_shuffle_epi8(t.this_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), t.nibble)));
  // 0x80 where the byte two back is at least E0 or the byte three back at
  // least F0: a continuation after a continuation is expected there.
  const __m256i third = _mm256_subs_epu8(before<2>(input, prev), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(before<3>(input, prev), _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i expected =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(classes, expected);
}

__attribute__((target("avx2"))) bool valid(const char* p, std::size_t n) {
  const Tables t{table(kPrevHigh), table(kPrevLow), table(kThisHigh), _mm256_set1_epi8(0x0F)};
  __m256i prev = _mm256_setzero_si256();
  __m256i errors = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    // An ASCII block after one that ends in ASCII has nothing to check.
    if ((_mm256_movemask_epi8(input) | (_mm256_movemask_epi8(prev) & 0xE0000000)) != 0) {
      errors = _mm256_or_si256(errors, block_errors(t, input, prev));
    }
    prev = input;
  }
  // The tail, padded with NULs: a sequence cut short by the end of the text
  // meets a NUL and counts as too short.
  // (An empty text may have no bytes at all to copy from: p may be null.)
  alignas(32) char tail[32] = {};
  if (n > i) std::memcpy(tail, p + i, n - i);
  const __m256i input = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
  errors = _mm256_or_si256(errors, block_errors(t, input, prev));
  return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace utf8_avx2

bool fast_valid_utf8(std::string_view text) {
  static const bool kHasAvx2 = [] {
    __builtin_cpu_init();  // in case this runs from another file's static initializer
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return kHasAvx2 && utf8_avx2::valid(text.data(), text.size());
}

__attribute__((target("avx2"))) const char* skip_unescaped(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  while (end - p >= 32) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i stop = _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_min_epu8(b, control_max), b),
        _mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(stop));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return p;
    ++p;
  }
  return p;
}
#else
bool fast_valid_utf8(std::string_view) { return false; }
const char* skip_unescaped(const char* p, const char* end) {
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return p;
    ++p;
  }
  return p;
}
#endif

}  // namespace kelavant::json::internal
