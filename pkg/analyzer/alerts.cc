#include "pkg/analyzer/alerts.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "pkg/platform/sync/mutex.h"

namespace diskmon::analyzer {
namespace {

// CS ID -> the alerts let out for it, each with the time it was let out.
// Used from the Analyzer's one task; the lock only keeps tests and stray
// callers honest and is never contended.
struct alertRegistry {
  sync::Mutex mu;
  std::unordered_map<int64_t, std::vector<DeviceAlert>> alerts GUARDED_BY(mu);

  // Forgets the alerts of csID older than kAlertMemory at now; drops the
  // CS's entry when none is left.
  void yield(int64_t csID, TimePoint now) REQUIRES(mu) {
    auto it = alerts.find(csID);
    if (it == alerts.end()) return;
    std::erase_if(it->second, [now](const DeviceAlert& a) { return now - a.Time > kAlertMemory; });
    if (it->second.empty()) alerts.erase(it);
  }

  // The first alert of csID equal to candidate, or nullptr.
  const DeviceAlert* find(int64_t csID, const DeviceAlert& candidate) const REQUIRES(mu) {
    auto it = alerts.find(csID);
    if (it == alerts.end()) return nullptr;
    for (const DeviceAlert& a : it->second) {
      if (a.Equal(candidate)) return &a;
    }
    return nullptr;
  }
};

alertRegistry& registry() {
  static alertRegistry* r = new alertRegistry;  // lives as long as the process
  return *r;
}

}  // namespace

std::string DeviceAlert::String() const { return Device + " " + Alert; }

bool DeviceAlert::Equal(const DeviceAlert& other) const {
  return Device == other.Device && Alert == other.Alert;
}

DeviceAlert NewDeviceAlert(Clock& clock, std::string_view device, std::string_view type) {
  return DeviceAlert{std::string(device), AlertType(type), clock.Now()};
}

std::optional<DeviceAlert> RegisterAlert(const Context& ctx, int64_t csID, std::string_view device,
                                         std::string_view type) {
  std::shared_ptr<Clock> clock = ctx.GetClock();
  alertRegistry& r = registry();
  sync::MutexLock lock(r.mu);
  DeviceAlert candidate = NewDeviceAlert(*clock, device, type);
  r.yield(csID, candidate.Time);
  if (r.find(csID, candidate) != nullptr) return std::nullopt;
  r.alerts[csID].push_back(candidate);
  return candidate;
}

void ResetAlertsForTest() {
  alertRegistry& r = registry();
  sync::MutexLock lock(r.mu);
  r.alerts.clear();
}

}  // namespace diskmon::analyzer
