/*
 * Keeps the process-wide checker registry and fills it with the five checkers. Start-up calls
 * RegisterCheckers once; RegisteredCheckers then hands out the entries. The registry sits behind
 * an accessor, so it is built on first use, whichever caller comes first.
 */
#include "pkg/analyzer/checkers.h"

#include "pkg/analyzer/failed_cs_checker.h"
#include "pkg/analyzer/scsi_failures_checker.h"
#include "pkg/analyzer/slow_cs_checker.h"
#include "pkg/analyzer/slow_disk_checker.h"
#include "pkg/analyzer/smart_disk_checker.h"
#include "pkg/platform/registry/registry.h"

namespace diskmon::analyzer {
namespace {

registry::NamedRegistry<Checker>& checkers() {
  static auto* r = new registry::NamedRegistry<Checker>("checker");  // lives as long as the process
  return *r;
}

}  // namespace

Error RegisterChecker(std::string name, std::shared_ptr<Checker> checker) {
  return checkers().Register(std::move(name), std::move(checker));
}

Error RegisterCheckers() {
  const std::pair<const char*, CheckerFn::Fn> all[] = {
      {"Failed CS checker", checkFailedCS}, {"SCSI failures checker", checkSCSIFailures},
      {"Slow CS checker", checkSlowCS},     {"Slow Disk Checker", checkSlowDisks},
      {"SMART Checker", checkSMART},
  };
  for (const auto& [name, fn] : all) {
    // The first refusal ends the loop. Names registered before it stay in the registry, so a
    // second call fails at the first name.
    if (Error err = RegisterChecker(name, std::make_shared<CheckerFn>(fn))) return err;
  }
  return {};
}

std::vector<namedChecker> RegisteredCheckers() { return checkers().Entries<namedChecker>(); }

}  // namespace diskmon::analyzer
