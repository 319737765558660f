/*
 * Collects the eleven readings of a disk, one accessor call for each field, so a missing metric
 * leaves only its own field empty.
 */
#include "pkg/analyzer/metrics/readings.h"

#include "pkg/analyzer/metrics/cs.h"
#include "pkg/analyzer/metrics/disk.h"
#include "pkg/analyzer/metrics/smart.h"

namespace diskmon::analyzer::metrics {

DiskReadings ReadDisk(const monitor::CS& cs, const monitor::Metrics& device) {
  // Designated initialisers must follow the order of the struct's declaration, so a new field goes
  // in at the same place in both.
  return DiskReadings{
      .SCSIFailures = GetSCSIFailuresPointer(device),
      .CSAVGLatency = GetCSOpTimePointer(cs.Metrics),
      .DiskReadAVGLatency = GetDiskReadTimePointer(device),
      .DiskWriteAVGLatency = GetDiskWriteTimePointer(device),
      .SMART5 = GetReallocatedSectorsCountPointer(device),
      .SMART187 = GetReportedUncorrectableErrorsPointer(device),
      .SMART188 = GetCommandTimeoutPointer(device),
      .SMART197 = GetCurrentPendingSectorsCountPointer(device),
      .SMART198 = GetOfflineUncorrectableSectorsCountPointer(device),
      .SMART233 = GetMediaWearoutIndicatorPointer(device),
      .SMARTSelfcheck = IsSMARTHealthyPointer(device),
  };
}

}  // namespace diskmon::analyzer::metrics
