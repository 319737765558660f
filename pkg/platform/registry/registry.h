// A table of named items that the program fills while it starts, before any
// task runs, and only reads afterwards: the monitor keeps its queriers in one
// and the analyzer its checkers in another.
//
//   NamedRegistry<Checker>& checkers() {
//     static auto* r = new NamedRegistry<Checker>("checker");  // lives as long as the process
//     return *r;
//   }
//   if (Error err = checkers().Register("SMART Checker", smart)) return err;
//   for (const auto& [name, checker] : checkers().Entries()) ...
//
// A name is registered once: registering it again is refused with
// `<kind> "<name>" is already registered` (the name quoted as strconv::Quote
// quotes it) and leaves the table as it was; start-up stops on that error.
// Safe for concurrent use, although nothing registers once tasks run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/error/error.h"
#include "pkg/platform/strconv/strconv.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::registry {

template <class T>
class NamedRegistry {
 public:
  // One entry as Entries gives it.
  struct Entry {
    std::string name;
    std::shared_ptr<T> item;
  };

  // kind names what the table holds in the refusal's text ("querier").
  explicit NamedRegistry(std::string kind) : kind_(std::move(kind)) {}
  NamedRegistry(const NamedRegistry&) = delete;
  NamedRegistry& operator=(const NamedRegistry&) = delete;

  // Adds item under name, or refuses a name that is taken.
  Error Register(std::string name, std::shared_ptr<T> item) {
    sync::MutexLock lock(mu_);
    if (items_.contains(name)) {
      return Errorf("{} {} is already registered", kind_, strconv::Quote(name));
    }
    items_.emplace(std::move(name), std::move(item));
    return {};
  }

  // Every entry, each made as E{name, item}. Callers take the order as
  // none in particular (it is the names' order).
  template <class E = Entry>
  std::vector<E> Entries() const {
    sync::MutexLock lock(mu_);
    std::vector<E> out;
    out.reserve(items_.size());
    for (const auto& [name, item] : items_) out.push_back(E{name, item});
    return out;
  }

 private:
  const std::string kind_;
  mutable sync::Mutex mu_;
  std::map<std::string, std::shared_ptr<T>, std::less<>> items_ GUARDED_BY(mu_);
};

}  // namespace diskmon::registry
