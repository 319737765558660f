/*
 * Keeps, per CS, the alerts already let out and decides whether a new one may follow.
 * RegisterAlert stamps a candidate, prunes that CS's list with yield, searches what is left with
 * find, and appends the candidate only when no equal alert remains. Entries and Restore copy the
 * content out and in. The public methods of AlertMemory take mu themselves, while yield and find
 * expect it to be held already.
 */
#include "pkg/analyzer/alerts.h"

#include <algorithm>

namespace diskmon::analyzer {

std::string DeviceAlert::String() const { return Device + " " + Alert; }

bool DeviceAlert::Equal(const DeviceAlert& other) const {
  return Device == other.Device && Alert == other.Alert;
}

DeviceAlert NewDeviceAlert(Clock& clock, std::string_view device, std::string_view type) {
  return DeviceAlert{std::string(device), AlertType(type), clock.Now()};
}

void AlertMemory::yield(int64_t csID, TimePoint now) {
  auto it = alerts.find(csID);
  if (it == alerts.end()) return;
  // An alert aged exactly 7 days stays; one second more and it goes.
  if (std::erase_if(it->second,
                    [now](const DeviceAlert& a) { return now - a.Time > kAlertMemory; }) > 0) {
    ++version;
  }
  if (it->second.empty()) alerts.erase(it);
}

const DeviceAlert* AlertMemory::find(int64_t csID, const DeviceAlert& candidate) const {
  auto it = alerts.find(csID);
  if (it == alerts.end()) return nullptr;
  for (const DeviceAlert& a : it->second) {
    if (a.Equal(candidate)) return &a;
  }
  return nullptr;
}

std::optional<DeviceAlert> AlertMemory::RegisterAlert(const Context& ctx, int64_t csID,
                                                      std::string_view device,
                                                      std::string_view type) {
  std::shared_ptr<Clock> clock = ctx.GetClock();
  sync::MutexLock lock(mu);
  DeviceAlert candidate = NewDeviceAlert(*clock, device, type);
  // Pruning comes before the search, or an expired alert would still hold the candidate back. A
  // held-back candidate leaves the stored Time untouched, so repetitions do not lengthen the wait.
  yield(csID, candidate.Time);
  if (find(csID, candidate) != nullptr) return std::nullopt;
  alerts[csID].push_back(candidate);
  ++version;
  return candidate;
}

std::vector<RememberedAlert> AlertMemory::Entries() const {
  sync::MutexLock lock(mu);
  std::vector<int64_t> ids;
  ids.reserve(alerts.size());
  for (const auto& [id, list] : alerts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<RememberedAlert> out;
  for (int64_t id : ids) {
    for (const DeviceAlert& a : alerts.at(id)) out.push_back(RememberedAlert{id, a});
  }
  return out;
}

void AlertMemory::Restore(const std::vector<RememberedAlert>& entries, TimePoint now) {
  sync::MutexLock lock(mu);
  alerts.clear();
  for (const RememberedAlert& e : entries) {
    if (now - e.Alert.Time > kAlertMemory) continue;
    // Indexed only after the age check, so a CS whose entries are all too old gets no empty list.
    alerts[e.CSID].push_back(e.Alert);
  }
  ++version;
}

uint64_t AlertMemory::Version() const {
  sync::MutexLock lock(mu);
  return version;
}

}  // namespace diskmon::analyzer
