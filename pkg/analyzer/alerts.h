// Alerts and the memory that lets each one out only once a week.
//
// A checker that sees an alert condition asks RegisterAlert; the first time a
// given CS, device and alert type occur within 7 days it gets the alert back,
// afterwards nothing until that registration is older than 7 days:
//
//   if (auto a = RegisterAlert(ctx, cs.ID, "sdb", kAlertSlowDisk)) alerts.push_back(*a);
//
// Time comes from the context's clock, so tests drive the memory with a
// FakeClock. The memory lives as long as the process; a restart alerts every
// current condition again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/monitor/cs.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"

namespace diskmon::analyzer {

// The kind of an alert, compared as exact text.
using AlertType = std::string;

inline constexpr std::string_view kAlertFailedCS = "Failed CS";
inline constexpr std::string_view kAlertSlowCS = "Slow CS";
inline constexpr std::string_view kAlertSlowDisk = "Slow Disk";

// How long a registered alert holds back its repetitions.
inline constexpr Duration kAlertMemory = std::chrono::hours(7 * 24);

// One alert about one device.
struct DeviceAlert {
  std::string Device;
  AlertType Alert;
  TimePoint Time;  // when NewDeviceAlert made it

  // "<device> <type>", e.g. "sdb Slow Disk".
  std::string String() const;
  // Same device and type; Time is not compared.
  bool Equal(const DeviceAlert& other) const;
};

// The event the Analyzer publishes: an alert with the record it was raised
// on (shared, never changed) and the device's combined health (0..1) from
// that record. String and Equal are those of the DeviceAlert.
struct Alert : DeviceAlert {
  std::shared_ptr<const monitor::CS> CS;
  double Health = 0;
};

// An alert for device and type stamped with clock's current time.
DeviceAlert NewDeviceAlert(Clock& clock, std::string_view device, std::string_view type);

// The alert for (csID, device, type) when none equal to it was let out in
// the last 7 days, else nothing. First forgets this CS's alerts older than
// 7 days on the context's clock. Safe for concurrent use.
std::optional<DeviceAlert> RegisterAlert(const Context& ctx, int64_t csID, std::string_view device,
                                         std::string_view type);

// Empties the alert memory.
void ResetAlertsForTest();

}  // namespace diskmon::analyzer
