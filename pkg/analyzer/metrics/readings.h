// DiskReadings: what the metrics of a CS record say about one of its disks,
// read once through the accessors of cs.h, disk.h and smart.h. It is the
// part that every per-disk view shares: a row of /v1/health, a row of the
// alert log and the listings that print them all show these eleven values
// beside the disk's health.
//
//   const monitor::CS& cs = ...;
//   DiskReadings r = ReadDisk(cs, DeviceMetrics(cs, "sda"));
//   if (r.SMART5) ...;  // the reallocated sectors count, when known
//
// A plain value: public fields, cheap to copy, and no reference into the
// record it was read from, so it may outlive that record. A missing value
// (the metric is absent, or not readable as that kind of value) is distinct
// from 0 and from false.
//
// The rows that show the readings (server::DeviceHealth, csvlog::Alert)
// derive from this struct, so their fields read as row.SMART5, and ReadDisk
// is the one place that reads them from a CS record; the decoders of those
// rows fill the same fields from text. There is deliberately no operator==
// here, which a derived row would pick up and use to compare only its
// readings.
#pragma once

#include <optional>

#include "pkg/monitor/cs.h"
#include "pkg/monitor/metrics.h"

namespace diskmon::analyzer::metrics {

struct DiskReadings {
  // "scsi_failures": the kernel's SCSI failure count of the disk.
  std::optional<double> SCSIFailures;
  // "cs_op_time" of the CS (not of the disk): its mean time per I/O
  // request, in seconds. The same for every disk of the CS.
  std::optional<double> CSAVGLatency;
  // "disk_read_time" and "disk_write_time": the disk's mean time per read
  // and per write request, in seconds.
  std::optional<double> DiskReadAVGLatency;
  std::optional<double> DiskWriteAVGLatency;
  // SMART attributes 5 (reallocated sectors), 187 (reported uncorrectable
  // errors), 188 (command timeouts), 197 (current pending sectors), 198
  // (offline uncorrectable sectors) and 233 (media wearout indicator), by
  // the rules of smart.h for ATA, SCSI and NVMe keys.
  std::optional<double> SMART5;
  std::optional<double> SMART187;
  std::optional<double> SMART188;
  std::optional<double> SMART197;
  std::optional<double> SMART198;
  std::optional<double> SMART233;
  // "smart_device_healthy" > 0: whether the disk's own SMART self-assessment
  // says healthy.
  std::optional<bool> SMARTSelfcheck;
};

// The readings of a disk of cs: CSAVGLatency from cs.Metrics, the others
// from device, which is the disk's entry of cs.DevicesMetrics (an empty map,
// as DeviceMetrics gives for a disk without one, leaves them all missing).
DiskReadings ReadDisk(const monitor::CS& cs, const monitor::Metrics& device);

}  // namespace diskmon::analyzer::metrics
