#include "pkg/analyzer/explain/explanation.h"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <unordered_set>
#include <utility>

namespace diskmon::analyzer::explain {

namespace {

// The interned texts. A node-based set: an element never moves, so the
// pointers handed out stay valid for the life of the process.
struct internTable {
  std::mutex mu;
  std::unordered_set<std::string> texts;  // guarded by mu
};

internTable& table() {
  static internTable* t = new internTable();  // never destroyed: Names outlive statics
  return *t;
}

const std::string* intern(std::string_view text) {
  internTable& t = table();
  std::lock_guard lock(t.mu);
  return &*t.texts.emplace(text).first;
}

}  // namespace

Name::Name() : text_(intern("")) {}

Name::Name(std::string_view text) : text_(intern(text)) {}

const Device* CS::Find(std::string_view device) const {
  auto it = std::lower_bound(devices_.begin(), devices_.end(), device,
                             [](const Device& d, std::string_view n) { return d.name_ < n; });
  return it != devices_.end() && it->name_ == device ? &*it : nullptr;
}

Builder::Builder(int64_t csid, const uuid::UUID& node, const log::Timestamp& updated)
    : out_(std::make_unique<CS>()) {
  out_->csid_ = csid;
  out_->node_ = node;
  out_->updated_ = updated;
}

uint32_t Builder::deviceIndex(std::string_view device) {
  // A CS has a handful of disks: a walk is quicker than a map.
  std::vector<Device>& devices = out_->devices_;
  for (uint32_t i = 0; i < devices.size(); ++i) {
    if (devices[i].name_ == device) return i;
  }
  devices.emplace_back().name_ = device;
  return static_cast<uint32_t>(devices.size() - 1);
}

void Builder::Add(std::string_view device, Name checker, std::optional<double> health,
                  std::span<const Input> inputs, std::span<const Name> missing, bool lost) {
  assert(out_ && "Builder used after Finish");
  explain::Check c;
  c.checker_ = checker;
  c.judged_ = health.has_value();
  c.health_ = health.value_or(0);
  c.lost_ = lost;
  c.firstInput_ = static_cast<uint32_t>(out_->inputs_.size());
  c.inputCount_ = static_cast<uint32_t>(inputs.size());
  c.firstMissing_ = static_cast<uint32_t>(out_->missing_.size());
  c.missingCount_ = static_cast<uint32_t>(missing.size());
  out_->inputs_.insert(out_->inputs_.end(), inputs.begin(), inputs.end());
  out_->missing_.insert(out_->missing_.end(), missing.begin(), missing.end());
  out_->checks_.push_back(c);
  checkDevice_.push_back(deviceIndex(device));
}

void Builder::SetHealth(std::string_view device, double health) {
  assert(out_ && "Builder used after Finish");
  out_->devices_[deviceIndex(device)].health_ = health;
}

std::shared_ptr<const CS> Builder::Finish() && {
  assert(out_ && "Builder used after Finish");
  CS& cs = *out_;
  // Devices by name; rank[i] is the place of the device added i-th.
  std::vector<uint32_t> order(cs.devices_.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return cs.devices_[a].name_ < cs.devices_[b].name_; });
  std::vector<uint32_t> rank(order.size());
  for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;

  std::vector<Device> devices;
  devices.reserve(order.size());
  for (uint32_t i : order) devices.push_back(std::move(cs.devices_[i]));

  // Checks grouped by device in that order, each device's in the order
  // added; their inputs and missing names stay where they are.
  std::vector<uint32_t> byDevice(cs.checks_.size());
  std::iota(byDevice.begin(), byDevice.end(), 0);
  std::stable_sort(byDevice.begin(), byDevice.end(), [&](uint32_t a, uint32_t b) {
    return rank[checkDevice_[a]] < rank[checkDevice_[b]];
  });
  std::vector<explain::Check> checks;
  checks.reserve(byDevice.size());
  for (uint32_t i : byDevice) {
    Device& d = devices[rank[checkDevice_[i]]];
    if (d.checkCount_ == 0) d.firstCheck_ = static_cast<uint32_t>(checks.size());
    ++d.checkCount_;
    checks.push_back(cs.checks_[i]);
  }
  cs.devices_ = std::move(devices);
  cs.checks_ = std::move(checks);
  cs.inputs_.shrink_to_fit();
  cs.missing_.shrink_to_fit();
  checkDevice_.clear();
  return std::shared_ptr<const CS>(std::move(out_));
}

Holder::Holder() : latest_(std::make_shared<const Set>()) {}

std::shared_ptr<const Set> Holder::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

void Holder::Update(std::vector<std::shared_ptr<const CS>> fresh) {
  if (fresh.empty()) return;
  // By CS ID, the later of two for one CS first, so that it is the one kept.
  std::vector<size_t> order(fresh.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (fresh[a]->CSID() != fresh[b]->CSID()) return fresh[a]->CSID() < fresh[b]->CSID();
    return a > b;
  });
  const std::shared_ptr<const Set> old = Latest();  // written only by this caller
  std::vector<std::shared_ptr<const CS>> merged;
  merged.reserve(old->CSes.size() + fresh.size());
  auto held = old->CSes.begin();
  for (size_t k = 0; k < order.size(); ++k) {
    std::shared_ptr<const CS>& cs = fresh[order[k]];
    assert(cs);
    // An earlier explanation of a CS given twice.
    if (k > 0 && fresh[order[k - 1]]->CSID() == cs->CSID()) continue;
    while (held != old->CSes.end() && (*held)->CSID() < cs->CSID()) merged.push_back(*held++);
    if (held != old->CSes.end() && (*held)->CSID() == cs->CSID()) ++held;
    merged.push_back(cs);
  }
  merged.insert(merged.end(), held, old->CSes.end());
  publish(std::move(merged));
}

void Holder::Forget(std::span<const int64_t> csids) {
  const std::shared_ptr<const Set> old = Latest();
  std::vector<std::shared_ptr<const CS>> kept;
  kept.reserve(old->CSes.size());
  for (const auto& cs : old->CSes) {
    if (std::find(csids.begin(), csids.end(), cs->CSID()) == csids.end()) kept.push_back(cs);
  }
  if (kept.size() != old->CSes.size()) publish(std::move(kept));
}

void Holder::publish(std::vector<std::shared_ptr<const CS>> cses) {
  auto set = std::make_shared<Set>();
  for (const auto& cs : cses) set->DeviceCount += cs->Devices().size();
  set->CSes = std::move(cses);
  std::shared_ptr<const Set> old;
  std::lock_guard lock(mu_);
  set->Version = latest_->Version + 1;
  old = std::exchange(latest_, std::move(set));
}

}  // namespace diskmon::analyzer::explain
