/*
 * Keeps a list of records, an error and an optional change channel behind one mutex, so that a
 * test can alter them while the server's Run task and request threads read them.
 */
#include "pkg/server/servertest/fake_cs_provider.h"

namespace diskmon::server::servertest {

void FakeCSProvider::Add(std::shared_ptr<const monitor::CS> cs) {
  sync::MutexLock lk(mu_);
  cses_.push_back(std::move(cs));
}

void FakeCSProvider::Replace(std::vector<std::shared_ptr<const monitor::CS>> cses) {
  sync::MutexLock lk(mu_);
  cses_ = std::move(cses);
}

void FakeCSProvider::SetError(Error err) {
  sync::MutexLock lk(mu_);
  err_ = std::move(err);
}

void FakeCSProvider::TellChanges() {
  sync::MutexLock lk(mu_);
  // Must come before Run, which asks for Changes once and picks its loop by the answer.
  changes_ = Chan<Unit>(1);
}

void FakeCSProvider::Notify() {
  sync::MutexLock lk(mu_);
  if (changes_) changes_->TrySend(Unit{});
}

std::optional<Chan<Unit>> FakeCSProvider::Changes() {
  sync::MutexLock lk(mu_);
  return changes_;
}

Result<std::vector<std::shared_ptr<const monitor::CS>>> FakeCSProvider::GetCSes(
    const Context&, std::shared_ptr<events::Matcher> matcher) {
  sync::MutexLock lk(mu_);
  // The error wins over the records, whatever the matcher.
  if (err_) return Fail(err_);
  std::vector<std::shared_ptr<const monitor::CS>> out;
  for (const auto& cs : cses_) {
    if (matcher == nullptr || matcher->Match(events::Event(cs))) out.push_back(cs);
  }
  return out;
}

}  // namespace diskmon::server::servertest
