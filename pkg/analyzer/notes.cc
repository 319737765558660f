/*
 * Notes the given names as missing for each listed device without an entry in DevicesMetrics; an
 * empty entry still counts as one.
 */
#include "pkg/analyzer/checkers.h"

namespace diskmon::analyzer {

void noteUnmeasured(Notes& notes, const monitor::CS& cs, std::span<const explain::Name> missing) {
  for (const std::string& device : cs.Devices) {
    if (cs.DevicesMetrics.Find(device) == nullptr) notes.Add(device, std::nullopt, {}, missing);
  }
}

}  // namespace diskmon::analyzer
