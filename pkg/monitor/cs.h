// The CS record: one chunk server, the node it runs on, its disks, when it
// was last scraped, and the metric values gathered for it and its disks.
//
//   CS cs = newCS(7);
//   cs.Devices = {"sda", "sdb"};
//   cs.Metrics.Set("cs_status", MetricString{"Status of the CS as seen by master MDS", "active"});
//   if (Error err = cs.AddDeviceMetric("disk_read_time", "The mean time per disk read request",
//                                      "sda", 0.004)) { ... }  // refused: sda already had it
//
// A scrape builds fresh records and fills them; once the Monitor has stored
// and published a record (as std::shared_ptr<const CS>) nobody changes it
// again, so readers on any thread need no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/monitor/metrics.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/timestamp.h"
#include "pkg/platform/uuid/uuid.h"

namespace diskmon::json {
class Writer;
}

namespace diskmon::monitor {

struct CS {
  // The chunk server id, from the "csid" label.
  int64_t ID = 0;
  // The "instance" label of the node's discovery sample.
  std::string NodeName;
  // The node, from the "node" label.
  uuid::UUID NodeID;
  // Names of the CS's disks without "/dev/", in discovery order; a name may
  // repeat.
  std::vector<std::string> Devices;
  // When the Monitor took the record from its scrape, with the UTC offset of
  // the local zone at that time. The epoch (offset 0) until then.
  log::Timestamp LastScrape;
  // CS metrics ("cs_op_time", "cs_status").
  monitor::Metrics Metrics;
  // Device metrics per disk; a device has an entry once a metric was added
  // for it. Every value is a MetricSingleValue.
  monitor::DevicesMetrics DevicesMetrics;

  // Adds a number metric for device. A second value for a key the device
  // already holds is refused with "metric <key> is already exists for device
  // <device>" and the first value stays.
  Error AddDeviceMetric(std::string_view key, std::string_view description, std::string_view device,
                        double value);
  // The same for a key and description interned before (metrics_internal::
  // Intern of kind kSingleValue), without looking up their texts.
  Error AddDeviceMetric(const metrics_internal::Name* name, std::string_view device, double value);

  // The text form for logs:
  //
  //   ============ CS 7 ============
  //   cs_op_time{The mean time per IO request} 0.500000
  //   > sda:
  //   disk_read_time{The mean time per disk read request} 0.004000
  //
  // CS metrics, then each device with metrics; keys in no particular order.
  std::string String() const;

  // The JSON form: {"id","node_name","node_id","devices","last_scrape",
  // "metrics","devices_metrics"} in this order. node_id is the canonical
  // UUID; last_scrape is RFC 3339 in the record's zone with up to nine
  // fraction digits, trailing zeros dropped ("Z" for offset 0); metric keys
  // and device names in ascending order; "devices" is [] when empty.
  void AppendJSON(json::Writer& w) const;
  std::string JSON() const;
};

// A fresh record: ID = id, everything else empty or zero.
CS newCS(int64_t id);

// t with the UTC offset of the process's local time zone at t.
log::Timestamp LocalTime(TimePoint t);

}  // namespace diskmon::monitor
