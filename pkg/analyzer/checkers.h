// Checkers: each judges the devices of one CS record from one angle.
//
// A checker gives a health per device it judged (1 healthy, 0 as bad as it
// can tell; values outside 0..1 are normal and clamped by the Analyzer) and
// the alerts that RegisterAlert of the alert memory (alerts.h) let out. It
// judges by the rules it is given (config.h), never by state of its own.
// Checkers live in a process-wide registry, filled while the program starts
// and only read afterwards:
//
//   if (Error err = analyzer::RegisterCheckers()) return err;  // the five
//   const CheckEnv env{*rules, memory};
//   for (const namedChecker& c : RegisteredCheckers()) c.checker->Check(ctx, log, env, cs);
//
// A checker must not change the record. The context gives the clock of the
// alert memory.
//
// A checker also explains its judgement, in the same pass, when the caller
// hands it a Notes to write into (CheckEnv::notes): per device it looked at,
// the health it gave or that it gave none, the inputs behind it (the metric
// key as /v1/cs names it, the value used and the thresholds it was held
// against) and the inputs it looked for and did not find:
//
//   Notes notes;                               // kept from record to record
//   const CheckEnv env{*rules, memory, &notes};
//   notes.Clear();
//   CheckResult r = checkSlowDisks(ctx, log, env, cs);
//   for (const DeviceNote& n : notes.Devices()) notes.Inputs(n), notes.Missing(n) ...
//
// The explanation lives in the caller's Notes rather than in CheckResult so
// that a warm Notes makes no allocation per record or device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/analyzer/alerts.h"
#include "pkg/analyzer/explain/explanation.h"
#include "pkg/monitor/cs.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"

namespace diskmon::analyzer {

struct Rules;  // config.h

// What a checker made of one device, for the explanation of its health.
struct DeviceNote {
  // The device's name, viewing the record (cs.Devices or a key of
  // cs.DevicesMetrics): valid while the record lives.
  std::string_view Device;
  // The health the checker gave the device, before clamping; none when it
  // did not judge it. Always the value it gave in CheckResult::Healths.
  std::optional<double> Health;
  // In the Notes that holds this note (in the lists lent to it).
  uint32_t FirstInput = 0;
  uint32_t InputCount = 0;
  uint32_t FirstMissing = 0;
  uint32_t MissingCount = 0;
};

// The explanations one Check writes: a note per device the checker looked
// at, with its inputs and the names of the inputs it did not find. A caller
// keeps one Notes and clears it before each Check; once it has grown to the
// largest record it makes no allocation.
class Notes {
 public:
  Notes() = default;
  // Notes that append the inputs and missing names to the given lists, so
  // that their owner (an explanation's Builder) takes them without a copy;
  // Clear leaves those lists to their owner.
  Notes(std::vector<explain::Input>& inputs, std::vector<explain::Name>& missing)
      : inputs_(&inputs), missing_(&missing), lent_(true) {}
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;

  void Clear() {
    devices_.clear();
    if (lent_) return;
    inputs_->clear();
    missing_->clear();
  }
  // Adds the note of device.
  void Add(std::string_view device, std::optional<double> health,
           std::span<const explain::Input> inputs, std::span<const explain::Name> missing) {
    devices_.push_back(DeviceNote{device, health, static_cast<uint32_t>(inputs_->size()),
                                  static_cast<uint32_t>(inputs.size()),
                                  static_cast<uint32_t>(missing_->size()),
                                  static_cast<uint32_t>(missing.size())});
    inputs_->insert(inputs_->end(), inputs.begin(), inputs.end());
    missing_->insert(missing_->end(), missing.begin(), missing.end());
  }
  // Adds the note of device without inputs; AddInput and AddMissing add to
  // it until the next note, and SetHealth gives its health.
  void Begin(std::string_view device) { Add(device, std::nullopt, {}, {}); }
  void AddInput(const explain::Input& in) {
    inputs_->push_back(in);
    ++devices_.back().InputCount;
  }
  void AddMissing(explain::Name n) {
    missing_->push_back(n);
    ++devices_.back().MissingCount;
  }
  void SetHealth(double health) { devices_.back().Health = health; }
  // Drops the notes added after the first n.
  void Truncate(size_t n) {
    if (n >= devices_.size()) return;
    inputs_->erase(inputs_->begin() + devices_[n].FirstInput, inputs_->end());
    missing_->erase(missing_->begin() + devices_[n].FirstMissing, missing_->end());
    devices_.erase(devices_.begin() + static_cast<ptrdiff_t>(n), devices_.end());
  }

  // The notes in the order added.
  std::span<const DeviceNote> Devices() const { return devices_; }
  std::span<const explain::Input> Inputs(const DeviceNote& n) const {
    return std::span(*inputs_).subspan(n.FirstInput, n.InputCount);
  }
  std::span<const explain::Name> Missing(const DeviceNote& n) const {
    return std::span(*missing_).subspan(n.FirstMissing, n.MissingCount);
  }

 private:
  std::vector<DeviceNote> devices_;
  std::vector<explain::Input> ownInputs_;
  std::vector<explain::Name> ownMissing_;
  std::vector<explain::Input>* inputs_ = &ownInputs_;
  std::vector<explain::Name>* missing_ = &ownMissing_;
  bool lent_ = false;
};

// What a checker judges a record with: the rules in force for the record and
// the alert memory through which it raises alerts. Both outlive the call; the
// rules are only read. When notes is set, the checker adds to it the
// explanation of every device it judged, and of every device of the record
// it looked for and could not judge (a checker that gives no healths adds
// nothing); the caller clears it.
struct CheckEnv {
  const Rules& rules;
  AlertMemory& alerts;
  Notes* notes = nullptr;
};

// One checker's judgement of one device.
struct DeviceHealth {
  std::string Device;
  double Health = 0;
  friend bool operator==(const DeviceHealth&, const DeviceHealth&) = default;
};

// An alert condition that holds for a device on this record, whether or
// not RegisterAlert let its alert out.
struct AlertCondition {
  std::string Device;
  AlertType Alert;
};

// What one Check gives; any list may be empty. A checker that asks
// RegisterAlert about a condition also lists the condition in Conditions.
struct CheckResult {
  std::vector<DeviceHealth> Healths;
  std::vector<DeviceAlert> Alerts;
  std::vector<AlertCondition> Conditions;
};

class Checker {
 public:
  virtual ~Checker() = default;
  // Judges cs. log carries the field "checker" with the registered name.
  virtual CheckResult Check(const Context& ctx, const log::Logger& log, const CheckEnv& env,
                            const monitor::CS& cs) = 0;
};

// A function that is a Checker.
class CheckerFn final : public Checker {
 public:
  using Fn = std::function<CheckResult(const Context&, const log::Logger&, const CheckEnv&,
                                       const monitor::CS&)>;
  explicit CheckerFn(Fn f) : f_(std::move(f)) {}
  CheckResult Check(const Context& ctx, const log::Logger& log, const CheckEnv& env,
                    const monitor::CS& cs) override {
    return f_(ctx, log, env, cs);
  }

 private:
  Fn f_;
};

// For the checkers that judge the devices with device metrics: adds a note
// "not judged, these inputs missing" for every device of cs.Devices that has
// no device metrics at all.
void noteUnmeasured(Notes& notes, const monitor::CS& cs, std::span<const explain::Name> missing);

// One registry entry.
struct namedChecker {
  std::string name;
  std::shared_ptr<Checker> checker;
};

// Adds a checker to the registry. A name that is already registered is
// refused with `checker "<name>" is already registered`; start-up must stop
// on that error.
Error RegisterChecker(std::string name, std::shared_ptr<Checker> checker);

// Registers the five checkers under their names, in this order: "Failed CS
// checker", "SCSI failures checker", "Slow CS checker", "Slow Disk Checker",
// "SMART Checker". The first registration error, if any.
Error RegisterCheckers();

// The registry's entries, in no particular order.
std::vector<namedChecker> RegisteredCheckers();

}  // namespace diskmon::analyzer
