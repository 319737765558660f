// Alerts and the memory that lets each one out only once a week.
//
// A checker that sees an alert condition asks the Analyzer's AlertMemory; the
// first time a given CS, device and alert type occur within 7 days it gets
// the alert back, afterwards nothing until that registration is older than 7
// days:
//
//   if (auto a = memory.RegisterAlert(ctx, cs.ID, "sdb", kAlertSlowDisk)) alerts.push_back(*a);
//
// Time comes from the context's clock, so tests drive the memory with a
// FakeClock. The memory lives as long as its Analyzer; what it holds can be
// listed and put back (Entries, Restore), so that it can outlive a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/monitor/cs.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/sync/mutex.h"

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

// One alert the memory holds: the CS it was let out for, and the alert with
// the time it was let out.
struct RememberedAlert {
  int64_t CSID = 0;
  DeviceAlert Alert;
};

// The alerts let out in the last 7 days, by CS (alertRegistry): what
// RegisterAlert asks before it lets an alert out. A CS's old alerts are
// forgotten only when RegisterAlert is called for that CS.
//
// Used by the Analyzer's task; safe for concurrent use, so that another
// thread may list or restore it.
class AlertMemory {
 public:
  AlertMemory() = default;
  AlertMemory(const AlertMemory&) = delete;
  AlertMemory& operator=(const AlertMemory&) = delete;

  // The alert for (csID, device, type) when none equal to it was let out in
  // the last 7 days, else nothing. First forgets this CS's alerts older than
  // 7 days on the context's clock.
  std::optional<DeviceAlert> RegisterAlert(const Context& ctx, int64_t csID,
                                           std::string_view device, std::string_view type);

  // Every alert held, by CS ID (ascending) and, within a CS, in the order
  // they were let out.
  std::vector<RememberedAlert> Entries() const;

  // Replaces what the memory holds with entries, less those older than 7
  // days at now; each CS keeps its entries in the order given.
  void Restore(const std::vector<RememberedAlert>& entries, TimePoint now);

  // A number that changes whenever what the memory holds changes (an alert
  // let out, old ones forgotten, a Restore): whoever keeps a copy compares it
  // with the number of the copy.
  uint64_t Version() const;

 private:
  // Forgets the alerts of csID older than kAlertMemory at now; drops the
  // CS's entry when none is left.
  void yield(int64_t csID, TimePoint now) REQUIRES(mu);
  // The first alert of csID equal to candidate, or nullptr.
  const DeviceAlert* find(int64_t csID, const DeviceAlert& candidate) const REQUIRES(mu);

  mutable sync::Mutex mu;
  std::unordered_map<int64_t, std::vector<DeviceAlert>> alerts GUARDED_BY(mu);  // by CS ID
  uint64_t version GUARDED_BY(mu) = 0;
};

}  // namespace diskmon::analyzer
