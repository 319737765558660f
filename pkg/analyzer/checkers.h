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
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/analyzer/alerts.h"
#include "pkg/monitor/cs.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/log/logger.h"

namespace diskmon::analyzer {

struct Rules;  // config.h

// What a checker judges a record with: the rules in force for the record and
// the alert memory through which it raises alerts. Both outlive the call; the
// rules are only read.
struct CheckEnv {
  const Rules& rules;
  AlertMemory& alerts;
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
