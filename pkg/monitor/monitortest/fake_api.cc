/*
 * Answers queries from maps keyed by exact query text, all guarded by one mutex. Query records the
 * text and copies its gate, body and error under the lock, then waits, checks the context and
 * decodes with the lock released, so a test can call Release or change answers meanwhile. An error
 * wins over an answer for the same text.
 */
#include "pkg/monitor/monitortest/fake_api.h"

#include <algorithm>

#include "pkg/promext/decode.h"

namespace diskmon::monitor::monitortest {

void FakeAPI::SetAnswer(std::string query, std::string body) {
  sync::MutexLock lock(mu_);
  // Must come before query is moved from below; a leftover error would win over the new answer in
  // Query.
  errors_.erase(query);
  answers_[std::move(query)] = std::move(body);
}

void FakeAPI::SetError(std::string query, Error err) {
  sync::MutexLock lock(mu_);
  errors_[std::move(query)] = std::move(err);
}

void FakeAPI::Block(std::string query) {
  sync::MutexLock lock(mu_);
  gates_.insert_or_assign(std::move(query), Chan<Unit>());
}

void FakeAPI::Release(const std::string& query) {
  sync::MutexLock lock(mu_);
  auto it = gates_.find(query);
  if (it == gates_.end()) return;
  // Wakes the queries waiting on their copies of this channel; erasing the gate then lets later
  // ones pass.
  it->second.Close();
  gates_.erase(it);
}

std::vector<std::string> FakeAPI::Queries() const {
  sync::MutexLock lock(mu_);
  return queries_;
}

size_t FakeAPI::countLocked(std::string_view query) const {
  return static_cast<size_t>(std::count(queries_.begin(), queries_.end(), query));
}

size_t FakeAPI::Count(std::string_view query) const {
  sync::MutexLock lock(mu_);
  return countLocked(query);
}

bool FakeAPI::WaitForCount(std::string_view query, size_t n,
                           std::chrono::milliseconds limit) const {
  sync::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return countLocked(query) >= n; });
}

Result<promext::QueryResult> FakeAPI::Query(const Context& ctx, std::string_view query) {
  std::optional<Chan<Unit>> gate;
  std::string body = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
  Error err;
  {
    sync::MutexLock lock(mu_);
    queries_.emplace_back(query);
    cv_.NotifyAll();
    if (auto it = gates_.find(query); it != gates_.end()) gate = it->second;
    if (auto it = answers_.find(query); it != answers_.end()) body = it->second;
    if (auto it = errors_.find(query); it != errors_.end()) err = it->second;
  }
  if (gate && Select(Recv(*gate), Recv(ctx.Done())) == 1) return Fail(ctx.Err());
  // Catches an ended context for queries without a gate, and when the gate was closed as well.
  if (Error e = ctx.Err()) return Fail(e);
  if (err) return Fail(err);
  return promext::DecodeQueryResponse(std::move(body));
}

Result<std::string> FakeAPI::Config(const Context&) {
  return Fail(Error::New("monitortest.FakeAPI: Config is not served"));
}

}  // namespace diskmon::monitor::monitortest
