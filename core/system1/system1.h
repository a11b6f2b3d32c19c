// Helpers of the decision subsystem shared by the model runtime, the answer
// records and the decision pipeline: the temperature softmax, the entropy
// confidence of a probability list and the 4-decimal rounding of reported
// figures. All are pure functions; any number of threads may call them.
#ifndef KELAVANT_CORE_SYSTEM1_SYSTEM1_H_
#define KELAVANT_CORE_SYSTEM1_SYSTEM1_H_

#include <span>
#include <vector>

namespace kelavant::system1 {

// Class probabilities from logits at `temperature` (used as given): the
// maximum (NaN skipped) is subtracted before exponentiating, so large logits
// do not overflow. No floor is applied to the sum. Empty in, empty out.
std::vector<double> softmax_t(std::span<const float> logits, double temperature);

// One minus the normalised entropy, in [0, 1]: 1.0 for fewer than two
// probabilities, 0.0 for a uniform list. Probabilities are clamped to
// [1e-12, 1] inside the logarithm only.
double confidence_from_probs(std::span<const double> probabilities);

// x rounded to 4 decimals: x * 10000 to the nearest integer, halves away from
// zero, divided by 10000 (so 0.12345 gives 0.1235 and 0.99995 gives 1.0).
double round4(double x);

}  // namespace kelavant::system1

#endif  // KELAVANT_CORE_SYSTEM1_SYSTEM1_H_
