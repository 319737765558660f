#include "pkg/analyzer/metrics/readings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/analyzer/metrics/disk.h"

namespace diskmon::analyzer::metrics {
namespace {

using monitor::MetricSingleValue;

// Each number reading with the key it is read from; SMARTSelfcheck is
// tested on its own.
struct NumberReading {
  const char* key;
  std::optional<double> DiskReadings::*field;
};
constexpr NumberReading kNumbers[] = {
    {"scsi_failures", &DiskReadings::SCSIFailures},
    {"disk_read_time", &DiskReadings::DiskReadAVGLatency},
    {"disk_write_time", &DiskReadings::DiskWriteAVGLatency},
    {"smart_reallocated_sector_ct", &DiskReadings::SMART5},
    {"smart_reported_uncorrect", &DiskReadings::SMART187},
    {"smart_command_timeout", &DiskReadings::SMART188},
    {"smart_current_pending_sector", &DiskReadings::SMART197},
    {"smart_offline_uncorrectable", &DiskReadings::SMART198},
    {"smart_media_wearout_indicator", &DiskReadings::SMART233},
};

TEST(ReadDiskTest, EachReadingFromItsOwnMetric) {
  monitor::CS cs = monitor::newCS(3);
  cs.Devices = {"sda", "sdb"};
  cs.Metrics.Set("cs_op_time", MetricSingleValue{"op time", 0.5});
  // A disk metric of the CS itself is not a reading of any disk.
  cs.Metrics.Set("scsi_failures", MetricSingleValue{"failures", 99});
  double v = 1;
  for (const NumberReading& n : kNumbers) {
    ASSERT_FALSE(cs.AddDeviceMetric(n.key, "d", "sda", v++));
  }
  ASSERT_FALSE(cs.AddDeviceMetric("smart_device_healthy", "d", "sda", 0));
  // Nor is a CS metric under a disk.
  ASSERT_FALSE(cs.AddDeviceMetric("cs_op_time", "d", "sdb", 7));

  const DiskReadings sda = ReadDisk(cs, DeviceMetrics(cs, "sda"));
  EXPECT_EQ(sda.CSAVGLatency, 0.5);
  v = 1;
  for (const NumberReading& n : kNumbers) EXPECT_EQ(sda.*n.field, v++) << n.key;
  EXPECT_EQ(sda.SMARTSelfcheck, false);

  for (const char* device : {"sdb", "sdc"}) {  // sdc: no metrics at all
    SCOPED_TRACE(device);
    const DiskReadings r = ReadDisk(cs, DeviceMetrics(cs, device));
    EXPECT_EQ(r.CSAVGLatency, 0.5) << "the CS's, whatever the disk has";
    for (const NumberReading& n : kNumbers) EXPECT_FALSE(r.*n.field) << n.key;
    EXPECT_FALSE(r.SMARTSelfcheck);
  }
}

}  // namespace
}  // namespace diskmon::analyzer::metrics
