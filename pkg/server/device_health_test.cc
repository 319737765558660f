/*
 * Checks the rows that deviceHealthRows builds from hand-made CS records, and their JSON to the
 * byte. record() gives a CS with a full device, a device with odd values and one without metrics,
 * while the test adds a CS without status and one without device metrics. rowJSON turns a row into
 * text for the comparison.
 */
#include "pkg/server/device_health.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pkg/platform/json/writer.h"

namespace diskmon::server {
namespace {

std::string rowJSON(const DeviceHealth& row) {
  std::string out;
  json::Writer w(out);
  row.AppendJSON(w);
  return out;
}

std::shared_ptr<const monitor::CS> record() {
  monitor::CS cs = monitor::newCS(1025);
  cs.NodeName = "node<1>&";
  cs.Devices = {"sda", "sdb", "sdc"};
  cs.Metrics.Set("cs_status",
                 monitor::MetricString{"Status of the CS as seen by master MDS", "active"});
  cs.Metrics.Set("cs_op_time", monitor::MetricSingleValue{"The mean time per IO request", 0.5});
  auto add = [&](const char* key, const char* dev, double v) {
    // A result that tests true is reported as a failure, but the record is still built to its end,
    // as EXPECT goes on where ASSERT would return.
    EXPECT_FALSE(cs.AddDeviceMetric(key, "description", dev, v));
  };
  add("disk_health", "sda", 0.25);
  // A reading of 0 has to come out as 0; null is kept for a metric that was not set, as for sdb
  // below.
  add("scsi_failures", "sda", 0);
  add("disk_read_time", "sda", 1e-7);
  add("disk_write_time", "sda", 0.002);
  add("smart_reallocated_sector_ct", "sda", 5);
  // The test expects SMART5 as 9 when this metric is 9 and the one above is 5, so neither their
  // sum, 14, nor the 5 alone will do.
  add("smart_scsi_reallocated_sector_ct", "sda", 9);
  add("smart_reported_uncorrect", "sda", 2);
  add("smart_scsi_verify_errors_uncorrected", "sda", 4);
  add("smart_command_timeout", "sda", 1);
  add("smart_current_pending_sector", "sda", 3);
  add("smart_offline_uncorrectable", "sda", 6);
  add("smart_media_wearout_indicator", "sda", 97);
  add("smart_device_healthy", "sda", 1);
  // JSON has no number for NaN or infinity, so sdb makes sure that they come out as strings and do
  // not turn into null.
  add("disk_health", "sdb", std::numeric_limits<double>::quiet_NaN());
  add("disk_read_time", "sdb", std::numeric_limits<double>::infinity());
  // sdc has no metrics: no row.
  return std::make_shared<const monitor::CS>(std::move(cs));
}

TEST(DeviceHealthTest, RowsAndTheirJSON) {
  monitor::CS noStatus = monitor::newCS(7);
  noStatus.NodeName = "n7";
  // The value 0 must give SMARTSelfcheck false, not null: the reading is there and says no.
  ASSERT_FALSE(noStatus.AddDeviceMetric("smart_device_healthy", "d", "nvme0n1", 0));
  monitor::CS noDevices = monitor::newCS(8);
  // A name in Devices alone makes no row, since the rows come from DevicesMetrics.
  noDevices.Devices = {"sdz"};

  std::vector<DeviceHealth> rows =
      deviceHealthRows({record(), std::make_shared<const monitor::CS>(std::move(noDevices)),
                        std::make_shared<const monitor::CS>(std::move(noStatus))});
  // Two rows come from record(), none from noDevices and one from noStatus: 2 + 0 + 1 = 3. It is
  // an ASSERT because the lines below index up to rows[2].
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rowJSON(rows[0]),
            R"({"CSID":1025,"Node":"node\u003c1\u003e\u0026","Device":"sda","CSStatus":"active",)"
            R"("CSAVGLatency":0.5,"Health":0.25,"SCSIFailures":0,"DiskReadAVGLatency":1e-7,)"
            R"("DiskWriteAVGLatency":0.002,"SMART5":9,"SMART187":6,"SMART188":1,"SMART197":3,)"
            R"("SMART198":6,"SMART233":97,"SMARTSelfcheck":true})");
  EXPECT_EQ(rowJSON(rows[1]),
            R"({"CSID":1025,"Node":"node\u003c1\u003e\u0026","Device":"sdb","CSStatus":"active",)"
            R"("CSAVGLatency":0.5,"Health":"NaN","SCSIFailures":null,"DiskReadAVGLatency":"+Inf",)"
            R"("DiskWriteAVGLatency":null,"SMART5":null,"SMART187":null,"SMART188":null,)"
            R"("SMART197":null,"SMART198":null,"SMART233":null,"SMARTSelfcheck":null})");
  EXPECT_EQ(rowJSON(rows[2]),
            R"({"CSID":7,"Node":"n7","Device":"nvme0n1","CSStatus":null,"CSAVGLatency":null,)"
            R"("Health":null,"SCSIFailures":null,"DiskReadAVGLatency":null,)"
            R"("DiskWriteAVGLatency":null,"SMART5":null,"SMART187":null,"SMART188":null,)"
            R"("SMART197":null,"SMART198":null,"SMART233":null,"SMARTSelfcheck":false})");
}

TEST(DeviceHealthTest, NoRecordsNoRows) { EXPECT_TRUE(deviceHealthRows({}).empty()); }

}  // namespace
}  // namespace diskmon::server
