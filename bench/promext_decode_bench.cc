// Decoding speed of large instant-vector answers, in bytes of answer JSON
// per second. Run from a Release build.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/promext/decode.h"
#include "pkg/promext/promtest/fake_prometheus.h"

namespace diskmon::promext {
namespace {

// An answer shaped like the per-disk metric answers of a scrape: one
// sample per disk with the labels of a cluster series.
std::string DiskAnswer(int disks) {
  std::vector<promtest::SampleSpec> samples;
  samples.reserve(disks);
  for (int i = 0; i < disks; ++i) {
    samples.push_back(promtest::SampleSpec{
        {{"__name__", "instance_device:node_disk_read_time_seconds:rate5m"},
         {"csid", std::to_string(1025 + i / 4)},
         {"device", "sd" + std::string(1, static_cast<char>('a' + i % 4))},
         {"instance", "node-" + std::to_string(i / 16) + ".cluster.local:9100"},
         {"job", "node"},
         {"node", fmt::format("6b1c2f3e-0d4a-4c5b-9e8f-{:012x}", i / 16)}},
        fmt::format("{}", 0.000123 * (i % 1000 + 1))});
  }
  return promtest::VectorJSON(samples);
}

void BM_DecodeVector(benchmark::State& state) {
  const std::string body = DiskAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string copy;
    copy.reserve(body.size() + kBodyPadding);
    copy = body;
    auto res = DecodeQueryResponse(std::move(copy));
    if (!res || res->vector.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(res->vector.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["answer_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeVector)->Arg(1'000)->Arg(10'000)->Arg(100'000);

}  // namespace
}  // namespace diskmon::promext

BENCHMARK_MAIN();
