// An in-memory Prometheus API for tests: canned answers per exact query
// text, a record of every query received, and queries that block until the
// test releases them.
//
//   auto prom = std::make_shared<monitortest::FakeAPI>();
//   prom->SetAnswer("cluster_csd_disk_info",
//                   promtest::VectorJSON({{{{"csid", "1"}, {"node", kNode}}, "1"}}));
//   prom->Block("cluster_csd_disk_info");
//   ... prom->WaitForCount("cluster_csd_disk_info", 1); prom->Release("cluster_csd_disk_info");
//
// Answers are JSON bodies of the HTTP API, decoded on every call as the real
// client decodes them; a query without an answer gets an empty vector. All
// methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/promext/api.h"

namespace diskmon::monitor::monitortest {

class FakeAPI final : public promext::API {
 public:
  // Answers query with the decoded body from now on.
  void SetAnswer(std::string query, std::string body);
  // Fails query with err from now on.
  void SetError(std::string query, Error err);
  // Queries of this text from now on wait until Release, or until their
  // context ends (then they fail with the context's error).
  void Block(std::string query);
  // Lets waiting and later queries of this text through.
  void Release(const std::string& query);

  // Every query text received, in arrival order (recorded before a query
  // blocks).
  std::vector<std::string> Queries() const;
  size_t Count(std::string_view query) const;
  // Waits (in real time, at most limit) until query was received n times.
  bool WaitForCount(std::string_view query, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  Result<promext::QueryResult> Query(const Context& ctx, std::string_view query) override;
  // Not served: fails.
  Result<std::string> Config(const Context& ctx) override;

 private:
  size_t countLocked(std::string_view query) const REQUIRES(mu_);

  mutable sync::Mutex mu_;
  mutable sync::CondVar cv_;
  std::map<std::string, std::string, std::less<>> answers_ GUARDED_BY(mu_);
  std::map<std::string, Error, std::less<>> errors_ GUARDED_BY(mu_);
  std::map<std::string, Chan<Unit>, std::less<>> gates_ GUARDED_BY(mu_);  // closed on Release
  std::vector<std::string> queries_ GUARDED_BY(mu_);
};

}  // namespace diskmon::monitor::monitortest
