// The explanations of one scrape at D disks: building them (what the
// Analyzer adds to its pass over the records), publishing them through the
// holder, and encoding the answer of /v1/explain. Each disk gets the checks
// the five checkers give a healthy disk with SMART: one not judged, one
// count against a limit, one CS latency, two disk latencies and the SMART
// switch with six attributes (11 inputs). Reports the time per scrape and
// per disk, the heap bytes the explanations hold per disk (glibc's count of
// bytes in use, so run it from a Release build without sanitizers) and the
// answer's size.
//
//   build/release/bench/bench_explain --benchmark_filter=/disks:10000
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/analyzer/explain/explanation.h"
#include "pkg/server/explain_json.h"

namespace diskmon::analyzer::explain {
namespace {

constexpr int kDisksPerCS = 3;

struct names {
  Name failedCS{"Failed CS checker"}, scsi{"SCSI failures checker"}, slowCS{"Slow CS checker"},
      slowDisk{"Slow Disk Checker"}, smart{"SMART Checker"};
  Name opTime{"cs_op_time"}, read{"disk_read_time"}, write{"disk_write_time"},
      failures{"scsi_failures"}, enabled{"smart_device_enabled"};
  Name attrs[6] = {Name("smart_reallocated_sector_ct"), Name("smart_reported_uncorrect"),
                   Name("smart_command_timeout"),       Name("smart_current_pending_sector"),
                   Name("smart_offline_uncorrectable"), Name("smart_media_wearout_indicator")};
};

const names& N() {
  static const names n;
  return n;
}

std::vector<std::string> deviceNames() {
  std::vector<std::string> out;
  for (int i = 0; i < kDisksPerCS; ++i) out.push_back(fmt::format("sd{}", char('a' + i)));
  return out;
}

// The explanations of D disks, checker by checker as the Analyzer adds them.
std::vector<std::shared_ptr<const CS>> explainScrape(int disks) {
  const names& n = N();
  static const std::vector<std::string> devices = deviceNames();
  std::vector<std::shared_ptr<const CS>> out;
  out.reserve(disks / kDisksPerCS + 1);
  const log::Timestamp at{std::chrono::system_clock::now(), std::chrono::seconds(0)};
  static Builder b;  // as the Analyzer keeps one for its Run
  for (int first = 0; first < disks; first += kDisksPerCS) {
    const int count = std::min(kDisksPerCS, disks - first);
    uuid::UUID node;
    node.bytes[15] = static_cast<uint8_t>(first / 30);
    node.bytes[14] = static_cast<uint8_t>(first / 30 >> 8);
    b.Start(1000 + first / kDisksPerCS, node, at);
    for (int d = 0; d < count; ++d) b.Add(devices[d], n.failedCS, std::nullopt, {}, {});
    for (int d = 0; d < count; ++d) {
      const Input in[] = {Input::WithLimit(n.failures, 0, 70)};
      b.Add(devices[d], n.scsi, 1, in, {});
    }
    for (int d = 0; d < count; ++d) {
      const Input in[] = {Input::Pair(n.opTime, 0.01 + first % 7 * 0.001, 0.03, 0.3)};
      b.Add(devices[d], n.slowCS, 1.07, in, {});
    }
    for (int d = 0; d < count; ++d) {
      const Input in[] = {Input::Pair(n.read, 0.004 + d * 0.0001, 0.02, 0.1),
                          Input::Pair(n.write, 0.006 + d * 0.0001, 0.02, 0.1)};
      b.Add(devices[d], n.slowDisk, 1.17, in, {});
    }
    for (int d = 0; d < count; ++d) {
      Input in[7] = {Input::Plain(n.enabled, 1),         Input::Pair(n.attrs[0], 0, 0, 35),
                     Input::Pair(n.attrs[1], 0, 0, 70),  Input::Pair(n.attrs[2], 0, 0, 20),
                     Input::Pair(n.attrs[3], 0, 0, 70),  Input::Pair(n.attrs[4], 0, 0, 70),
                     Input::Pair(n.attrs[5], 99, 100, 0)};
      b.Add(devices[d], n.smart, 0.99, in, {});
    }
    for (int d = 0; d < count; ++d) b.SetHealth(devices[d], 0.99);
    out.push_back(b.Finish());
  }
  return out;
}

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_BuildExplanations(benchmark::State& state) {
  const int disks = static_cast<int>(state.range(0));
  Holder holder;
  holder.Update(explainScrape(disks));  // the scrape before, held meanwhile
  for (auto _ : state) holder.Update(explainScrape(disks));
  state.counters["ns_per_disk"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * disks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The bytes one scrape's explanations hold, measured on their own.
  const size_t before = heapInUse();
  {
    Holder h;
    h.Update(explainScrape(disks));
    state.counters["held_bytes_per_disk"] = static_cast<double>(heapInUse() - before) / disks;
  }
}
BENCHMARK(BM_BuildExplanations)
    ->ArgName("disks")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_EncodeExplanations(benchmark::State& state) {
  const int disks = static_cast<int>(state.range(0));
  Holder holder;
  holder.Update(explainScrape(disks));
  const std::shared_ptr<const Set> set = holder.Latest();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = server::encodeExplanations(*set);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["answer_bytes_per_disk"] = static_cast<double>(bytes) / disks;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeExplanations)
    ->ArgName("disks")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace diskmon::analyzer::explain

BENCHMARK_MAIN();
