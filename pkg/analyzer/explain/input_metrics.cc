/*
 * Registers the checks-lost gauge family and then the health-updated one, and returns pointers to
 * both, or the error of the first that is refused.
 */
#include "pkg/analyzer/explain/input_metrics.h"

#include <string>

namespace diskmon::analyzer::explain {

Result<InputFamilies> NewInputFamilies(metrics::Registerer& reg) {
  auto lost =
      metrics::NewEncodedGaugeFamily(reg, std::string(kChecksLostMetric),
                                     std::string(kChecksLostHelp), {"node", "csid", "device"});
  if (!lost) return Fail(Wrap(lost.error(), "metrics.Registerer.Register"));
  auto updated =
      metrics::NewEncodedGaugeFamily(reg, std::string(kHealthUpdatedMetric),
                                     std::string(kHealthUpdatedHelp), {"node", "csid", "device"});
  if (!updated) return Fail(Wrap(updated.error(), "metrics.Registerer.Register"));
  // Both results were checked above, so each can be dereferenced here.
  return InputFamilies{*lost, *updated};
}

}  // namespace diskmon::analyzer::explain
