/*
 * Formats durations for timing lines, checks the KELAVANT_TIMING variable on each call, and writes
 * whole lines to standard error.
 */
#include "core/timing.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kelavant::timing {

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  const std::uint64_t ns = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  struct Unit {
    std::uint64_t scale;
    int fraction_digits;
    const char* suffix;
  };
  // "µ" is U+00B5 MICRO SIGN.
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const Unit& unit : kUnits) {
    // Units are tried from largest down; the ns unit is always taken, so zero gives "0ns".
    // Example: 1'500'000 skips s, then ms gives 1 with fraction 500000.
    if (ns < unit.scale && unit.scale != 1) continue;
    std::string out = std::to_string(ns / unit.scale);
    std::uint64_t fraction = ns % unit.scale;
    if (fraction != 0) {
      char digits[16];
      // The fraction is zero-padded to the unit's width and its trailing zeros dropped: 500000
      // becomes "5", giving "1.5ms"; a nonzero fraction always keeps a digit.
      std::snprintf(digits, sizeof digits, "%0*llu", unit.fraction_digits,
                    static_cast<unsigned long long>(fraction));
      std::string_view f(digits);
      while (f.back() == '0') f.remove_suffix(1);
      out += '.';
      out += f;
    }
    out += unit.suffix;
    return out;
  }
  return "0ns";  // not reached: the last unit always applies
}

std::string since(Clock::time_point start) {
  return format_duration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

bool enabled() { return std::getenv("KELAVANT_TIMING") != nullptr; }

void line(std::string_view text) {
  std::string out(text);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelavant::timing
