// Density measurement and densification of the memory.
#ifndef KELAVANT_CORE_DENSITY_H_
#define KELAVANT_CORE_DENSITY_H_

#include <cstdint>

#include "core/error.h"
#include "core/json/record.h"

namespace kelavant {

// The density thresholds, read once from the configuration key "density" and
// never written. JSON keys (external format) are the field names.
struct DensityPolicy {
  std::uint64_t min_links_per_function = 2;
  std::uint64_t max_isolated_functions = 0;
  double min_probe_recall = 0.95;
  std::uint64_t probe_k = 5;
  std::uint64_t max_probes = 400;
  std::uint64_t max_rounds = 3;
  double max_concept_df_ratio = 0.5;
};

}  // namespace kelavant

namespace kelavant::json {
template <>
struct Reader<DensityPolicy> {
  static Result<DensityPolicy> read(const Value& v, const ReadContext& ctx) {
    static const auto* const kReader = new StructReader<DensityPolicy>(
        std::move(StructReader<DensityPolicy>("struct DensityPolicy")
                      .field("min_links_per_function", &DensityPolicy::min_links_per_function)
                      .field("max_isolated_functions", &DensityPolicy::max_isolated_functions)
                      .field("min_probe_recall", &DensityPolicy::min_probe_recall)
                      .field("probe_k", &DensityPolicy::probe_k)
                      .field("max_probes", &DensityPolicy::max_probes)
                      .field("max_rounds", &DensityPolicy::max_rounds)
                      .field("max_concept_df_ratio", &DensityPolicy::max_concept_df_ratio)));
    return kReader->read(v, ctx);
  }
};
}  // namespace kelavant::json

#endif  // KELAVANT_CORE_DENSITY_H_
