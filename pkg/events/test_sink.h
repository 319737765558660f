// Test doubles for sinks (used by the tests of events and watch only).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/events/event.h"
#include "pkg/platform/chan/chan.h"

namespace diskmon::events::testing {

// Records every call in order ("write:<event>", "close") and answers with
// preset errors. When gated, every Write first waits until the gate is
// opened; with honourContext also until the write's context ends (it then
// gives the context's error and records nothing).
class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(std::string name = "test.Sink", Error writeErr = {}, Error closeErr = {})
      : name_(std::move(name)), writeErr_(std::move(writeErr)), closeErr_(std::move(closeErr)) {}

  Error Write(const Context& ctx, const Event& ev) override {
    if (gated_) {
      // Announce the waiting write without blocking when nobody listens.
      entered_.TrySend(Unit{});
      if (honourContext_) {
        if (Select(Recv(gate_), Recv(ctx.Done())) == 1) return ctx.Err();
      } else {
        Select(Recv(gate_));
      }
    }
    std::lock_guard lock(mu_);
    calls_.push_back("write:" + ev.String());
    events_.push_back(ev);
    return writeErr_;
  }
  Error Close(const Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("close");
    ++closes_;
    return closeErr_;
  }
  std::string String() const override { return name_; }

  // Makes every later Write wait for Open().
  void Gate(bool honourContext = true) {
    honourContext_ = honourContext;
    gated_ = true;
  }
  void Open() { gate_.Close(); }
  // Receives a value each time a gated Write starts waiting (buffer 1).
  Chan<Unit> Entered() const { return entered_; }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  const std::string name_;
  const Error writeErr_;
  const Error closeErr_;
  std::atomic<bool> gated_ = false;
  std::atomic<bool> honourContext_ = true;
  const Chan<Unit> gate_{0};
  const Chan<Unit> entered_{1};

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Event> events_;
  int closes_ = 0;
};

}  // namespace diskmon::events::testing
