// Event plumbing costs: Publish on a watch::Queue with readers that keep up
// as well as they can (each taking every event ready in one go), and one
// Select round trip between two threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/events/matchers/matchers.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/watch/queue.h"

namespace diskmon {
namespace {

void BM_Publish(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const Context bg = Context::Background();
  auto q = watch::NewQueue();
  auto [ctx, cancel] = WithCancel(bg);
  const Chan<Unit> stop(0);
  std::vector<std::jthread> readers;
  for (int i = 0; i < subscribers; ++i) {
    auto stream = q->Watch(ctx, events::matchers::All());
    if (!stream) {
      state.SkipWithError("Watch failed");
      return;
    }
    // Each reader takes whatever is ready in one go, as subscribers do.
    readers.emplace_back([c = *stream, stop] {
      std::vector<events::Event> batch;
      while (Select(RecvAll(c, &batch), Recv(stop)) == 0) batch.clear();
    });
  }

  int64_t i = 0;
  for (auto _ : state) {
    if (Error err = q->Publish(bg, events::Event(i++))) {
      state.SkipWithError("Publish failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());

  // The readers drain what is left while the subscriptions are torn down.
  cancel();
  q.reset();
  stop.Close();
}
BENCHMARK(BM_Publish)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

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
