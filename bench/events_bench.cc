// Event plumbing costs: Publish on a watch::Queue with readers that keep up
// as well as they can (each taking every event ready in one go), and one
// Select round trip between two threads.
//
// BM_Publish publishes back to back and stops the clock only once every
// reader has received the last event: its time per publish includes the
// delivery to every reader. BM_PublishLatency publishes one event at a time
// and waits until every reader has it before the next.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/events/matchers/matchers.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/thread/thread.h"
#include "pkg/watch/queue.h"

namespace diskmon {
namespace {

// Subscribers that read a watch::Queue as the service's readers do (RecvAll,
// handling each event of the batch). The events are the numbers 0, 1, 2, ...
// in publishing order; a reader acknowledges on acks every event whose value
// is negative (-1 - its number), so the publisher can wait for all of them.
// A reader that sees a number out of order or twice reports it through
// broken().
class Readers {
 public:
  Readers(watch::Queue& q, int n) : acks_(static_cast<size_t>(n) + 1), n_(n) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    for (int i = 0; i < n; ++i) {
      auto stream = q.Watch(ctx, events::matchers::All());
      if (!stream) {
        ok_ = false;
        return;
      }
      threads_.push_back(thread::Start("bench-reader", [this, c = *stream] { read(c); }));
    }
  }
  ~Readers() {
    cancel_();
    stop_.Close();
  }

  bool ok() const { return ok_; }
  bool broken() const { return broken_.load(); }

  // Waits until every reader has acknowledged one event.
  void AwaitAll() {
    std::vector<Unit> got;
    while (got.size() < static_cast<size_t>(n_)) Select(RecvAll(acks_, &got));
  }

  static events::Event Plain(int64_t number) { return events::Event(number); }
  static events::Event Acked(int64_t number) { return events::Event(-1 - number); }

 private:
  void read(const Chan<events::Event>& c) {
    std::vector<events::Event> batch;
    int64_t next = 0;
    while (Select(RecvAll(c, &batch), Recv(stop_)) == 0) {
      for (const events::Event& ev : batch) {
        const int64_t v = *ev.As<int64_t>();
        const int64_t number = v < 0 ? -1 - v : v;
        if (number != next) broken_ = true;
        next = number + 1;
        if (v < 0) acks_.Send(Unit{});
      }
      batch.clear();
    }
  }

  const Chan<Unit> acks_;  // room for one ack per reader: never waits
  const Chan<Unit> stop_{0};
  const int n_;
  CancelFunc cancel_;
  bool ok_ = true;
  std::atomic<bool> broken_{false};
  std::vector<std::jthread> threads_;  // joined first, before the channels go
};

void BM_Publish(benchmark::State& state) {
  const Context bg = Context::Background();
  auto q = watch::NewQueue();
  auto readers = std::make_unique<Readers>(*q, static_cast<int>(state.range(0)));
  if (!readers->ok()) {
    state.SkipWithError("Watch failed");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    if (Error err = q->Publish(bg, Readers::Plain(i++))) {
      state.SkipWithError("Publish failed");
      return;
    }
  }
  // Still timed: the publishes count until every reader has them all.
  if (Error err = q->Publish(bg, Readers::Acked(i))) {
    state.SkipWithError("Publish failed");
    return;
  }
  readers->AwaitAll();
  state.SetItemsProcessed(state.iterations());
  if (readers->broken()) state.SkipWithError("a reader got events out of order");
  readers.reset();
  q.reset();
}
BENCHMARK(BM_Publish)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

void BM_PublishLatency(benchmark::State& state) {
  const Context bg = Context::Background();
  auto q = watch::NewQueue();
  auto readers = std::make_unique<Readers>(*q, static_cast<int>(state.range(0)));
  if (!readers->ok()) {
    state.SkipWithError("Watch failed");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    if (Error err = q->Publish(bg, Readers::Acked(i++))) {
      state.SkipWithError("Publish failed");
      return;
    }
    readers->AwaitAll();
  }
  if (readers->broken()) state.SkipWithError("a reader got events out of order");
  readers.reset();
  q.reset();
}
BENCHMARK(BM_PublishLatency)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

void BM_SelectRoundTrip(benchmark::State& state) {
  const Chan<int> ping(0), pong(0);
  std::jthread echo([&] {
    for (;;) {
      int v = 0;
      bool ok = false;
      Select(Recv(ping, &v, &ok));
      if (!ok) return;
      Select(Send(pong, v));
    }
  });
  int v = 0;
  for (auto _ : state) {
    Select(Send(ping, v));
    Select(Recv(pong, &v));
    ++v;
  }
  ping.Close();  // the echo thread waits on ping here
}
BENCHMARK(BM_SelectRoundTrip)->UseRealTime();

}  // namespace
}  // namespace diskmon

BENCHMARK_MAIN();
