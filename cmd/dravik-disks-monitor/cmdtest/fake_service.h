// Test support for the commands that ask the service: a service stand-in
// with one canned answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/context/context.h"
#include "pkg/platform/http/server.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::cmd::cmdtest {

// A service stand-in on 127.0.0.1 that answers every request with one
// canned status and body, and records the targets it was asked for.
class FakeService {
 public:
  FakeService(int status, std::string body)
      : server_(
            {.address = "127.0.0.1:0",
             .handler =
                 [this, status, body = std::move(body)](http::Request& req, http::Response& resp) {
                   {
                     sync::MutexLock lock(mu_);
                     targets_.push_back(req.method + " " + req.target);
                   }
                   resp.status = status;
                   resp.headers.Set("Content-Type", "application/json");
                   resp.body = body;
                 },
             .ioThreads = 1,
             .handlerThreads = 1}) {
    serving_ = thread::Start("fake-service", [this] { (void)server_.ListenAndServe(); });
  }
  ~FakeService() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    server_.Shutdown(ctx);
  }

  std::string Address() {
    auto addr = server_.WaitListening(Context::Background());
    EXPECT_TRUE(addr.has_value()) << addr.error().Text();
    return addr ? *addr : "";
  }
  std::vector<std::string> Targets() {
    sync::MutexLock lock(mu_);
    return targets_;
  }

 private:
  sync::Mutex mu_;
  std::vector<std::string> targets_ GUARDED_BY(mu_);
  http::Server server_;
  std::jthread serving_;
};

}  // namespace diskmon::cmd::cmdtest
