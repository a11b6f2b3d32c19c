/*
 * Numeric helpers over model outputs: a temperature softmax, a confidence of one minus normalised
 * entropy, and rounding to 4 decimals. Each result depends only on the arguments.
 */
#include "core/system1/system1.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelavant::system1 {

std::vector<double> softmax_t(std::span<const float> logits, double temperature) {
  std::vector<double> out;
  if (logits.empty()) return out;
  out.reserve(logits.size());
  double m = -std::numeric_limits<double>::infinity();
  for (float logit : logits) {
    // The max is taken after dividing, so with temperature 2 the logits {0, 2 ln 3} become {0, ln
    // 3} and give {0.25, 0.75}.
    const double z = static_cast<double>(logit) / temperature;
    out.push_back(z);
    if (z > m) m = z;  // false for NaN, which is skipped
  }
  double s = 0.0;
  for (double& z : out) {
    z = std::exp(z - m);
    s += z;
  }
  for (double& e : out) e /= s;
  return out;
}

double confidence_from_probs(std::span<const double> probabilities) {
  if (probabilities.size() < 2) return 1.0;
  double s = 0.0;
  for (double p : probabilities) s += p * std::log(std::clamp(p, 1e-12, 1.0));
  // Dividing by ln(n) scales a normalised list's entropy to [0, 1]. For {0.5, 0.5}, s is -ln 2 and
  // c is 0.
  const double c = 1.0 + s / std::log(static_cast<double>(probabilities.size()));
  return std::clamp(c, 0.0, 1.0);
}

double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

}  // namespace kelavant::system1
