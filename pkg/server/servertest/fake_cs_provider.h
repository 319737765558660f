// A csProvider over a fixed set of records, for tests and benchmarks.
//
//   auto p = std::make_shared<servertest::FakeCSProvider>();
//   p->Add(record);                       // std::shared_ptr<const monitor::CS>
//   p->SetError(Error::New("monitor is stopped"));
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "pkg/platform/sync/mutex.h"
#include "pkg/server/cs_provider.h"

namespace diskmon::server::servertest {

class FakeCSProvider final : public csProvider {
 public:
  void Add(std::shared_ptr<const monitor::CS> cs);
  // The records from now on: cses in place of all those added before.
  void Replace(std::vector<std::shared_ptr<const monitor::CS>> cses);
  // Every later GetCSes fails with err (an empty err: succeeds again).
  void SetError(Error err);

  // From now on Changes gives a channel, on which Notify sends a notice.
  void TellChanges();
  void Notify();

  // The records the matcher accepts, in the order they were added; the
  // context is not consulted.
  Result<std::vector<std::shared_ptr<const monitor::CS>>> GetCSes(
      const Context& ctx, std::shared_ptr<events::Matcher> matcher) override;
  std::optional<Chan<Unit>> Changes() override;

 private:
  sync::Mutex mu_;
  std::vector<std::shared_ptr<const monitor::CS>> cses_ GUARDED_BY(mu_);
  Error err_ GUARDED_BY(mu_);
  std::optional<Chan<Unit>> changes_ GUARDED_BY(mu_);
};

}  // namespace diskmon::server::servertest
