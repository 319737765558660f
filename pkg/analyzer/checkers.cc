#include "pkg/analyzer/checkers.h"

#include <map>

#include "pkg/analyzer/failed_cs_checker.h"
#include "pkg/analyzer/scsi_failures_checker.h"
#include "pkg/analyzer/slow_cs_checker.h"
#include "pkg/analyzer/slow_disk_checker.h"
#include "pkg/analyzer/smart_disk_checker.h"
#include "pkg/platform/strconv/strconv.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::analyzer {
namespace {

struct Registry {
  sync::Mutex mu;
  std::map<std::string, std::shared_ptr<Checker>, std::less<>> checkers GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

}  // namespace

Error RegisterChecker(std::string name, std::shared_ptr<Checker> checker) {
  Registry& r = registry();
  sync::MutexLock lock(r.mu);
  if (r.checkers.contains(name)) {
    return Errorf("checker {} is already registered", strconv::Quote(name));
  }
  r.checkers.emplace(std::move(name), std::move(checker));
  return {};
}

Error RegisterCheckers() {
  const std::pair<const char*, CheckerFn::Fn> all[] = {
      {"Failed CS checker", checkFailedCS}, {"SCSI failures checker", checkSCSIFailures},
      {"Slow CS checker", checkSlowCS},     {"Slow Disk Checker", checkSlowDisks},
      {"SMART Checker", checkSMART},
  };
  for (const auto& [name, fn] : all) {
    if (Error err = RegisterChecker(name, std::make_shared<CheckerFn>(fn))) return err;
  }
  return {};
}

std::vector<namedChecker> RegisteredCheckers() {
  Registry& r = registry();
  sync::MutexLock lock(r.mu);
  std::vector<namedChecker> out;
  out.reserve(r.checkers.size());
  for (const auto& [name, c] : r.checkers) out.push_back(namedChecker{name, c});
  return out;
}

}  // namespace diskmon::analyzer
