// What the compact writer and the Python-layout writer share: the shortest
// round-trip digits of a double, laid out by either writer's rule. Internal
// to core/json/.
#ifndef KELAVANT_CORE_JSON_INTERNAL_H_
#define KELAVANT_CORE_JSON_INTERNAL_H_

#include <string>

namespace kelavant::json::internal {

// Where a writer leaves plain notation for exponent notation, and how it
// spells the exponent. Both write plain below 1e16 and both spellings are
// external format, so the two rules differ on purpose: the compact one
// matches the JSON texts replies have always had, the Python one matches
// Python's repr of a float, which the models were trained on.
struct DoubleLayout {
  // The lowest power of ten written plain (1e-5 has the power -5).
  int min_plain_exponent;
  // The exponent is written with at least this many digits ("1e-7" against
  // "1e-07").
  int min_exponent_digits;
};

// Plain from 1e-5 up to 1e16: 0.00001, 1e-7, 1.5e+16.
inline constexpr DoubleLayout kCompactLayout{-5, 1};
// Plain from 1e-4 up to 1e16: 0.0001, 1e-05, 1.5e+16.
inline constexpr DoubleLayout kPythonLayout{-4, 2};

// Appends `d` in its shortest round-trip digits laid out by `layout`, with
// ".0" on integral values written plain; zero is "0.0" or "-0.0".
// REQUIRES: d is finite (each writer spells the others its own way).
void append_shortest(std::string& out, double d, DoubleLayout layout);

}  // namespace kelavant::json::internal

#endif  // KELAVANT_CORE_JSON_INTERNAL_H_
