// One full scrape of the Monitor: the discovery answer and the nineteen
// metric answers decoded and routed into fresh CS records, for D disks with
// one disk per CS and with ten disks per CS. Reports the time per scrape,
// the answer JSON bytes per second and the heap the resulting records take
// per disk. Run from a Release build.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/monitor/monitor.h"
#include "pkg/platform/io/writer.h"
#include "pkg/promext/body_pool.h"
#include "pkg/promext/decode.h"
#include "pkg/promext/promtest/fake_prometheus.h"

namespace diskmon::monitor {
namespace {

using promext::promtest::SampleSpec;

constexpr int kDisksPerNode = 10;

// Answers canned bodies per exact query text, decoding each as the real
// client does after receiving it into a padded buffer from its pool.
class CannedAPI final : public promext::API {
 public:
  void Set(std::string query, std::string body) { bodies_[std::move(query)] = std::move(body); }
  size_t Bytes() const {
    size_t n = 0;
    for (const auto& [q, b] : bodies_) n += b.size();
    return n;
  }

  Result<promext::QueryResult> Query(const Context&, std::string_view query) override {
    auto it = bodies_.find(query);
    if (it == bodies_.end()) return Fail(Errorf("no answer for {}", query));
    std::string body = promext::AnswerBodies().Take();
    body.reserve(it->second.size() + promext::kBodyPadding);
    body.append(it->second);
    return promext::DecodeQueryResponse(std::move(body));
  }
  Result<std::string> Config(const Context&) override { return Fail(Error::New("not served")); }

 private:
  std::map<std::string, std::string, std::less<>> bodies_;
};

std::string nodeID(int node) { return fmt::format("6b1c2f3e-0d4a-4c5b-9e8f-{:012x}", node); }
std::string instance(int node) { return fmt::format("node-{:05}.cluster.local:9100", node); }
std::string device(int disk) {
  return fmt::format("sd{}", static_cast<char>('a' + disk % kDisksPerNode));
}

// The cluster: D disks on D/10 nodes; disk d is on node d/10 and belongs to
// CS d/disksPerCS.
struct Cluster {
  int disks;
  int disksPerCS;
  int csOf(int disk) const { return 1000 + disk / disksPerCS; }
};

// The query text each querier sends, learnt by running it once.
std::map<std::string, std::string> queryTexts() {
  struct Recorder final : promext::API {
    std::string last;
    Result<promext::QueryResult> Query(const Context&, std::string_view q) override {
      last = q;
      return Fail(Error::New("recording"));
    }
    Result<std::string> Config(const Context&) override { return Fail(Error::New("no")); }
  };
  log::Logger quiet(log::Options{.level = log::Level::kPanic});
  std::map<std::string, std::string> out;
  for (const namedQuerier& q : RegisteredQueriers()) {
    Recorder r;
    q.querier->Query(Context::Background(), quiet, r,
                     [](int64_t, const uuid::UUID&, std::string_view, const StoreFn&) {});
    out[q.name] = r.last;
  }
  return out;
}

// Sets the answer body of each query text.
using AnswerSetter = std::function<void(std::string query, std::string body)>;

void fillAnswers(const Cluster& c, const AnswerSetter& set) {
  std::vector<SampleSpec> discovery;
  discovery.reserve(c.disks);
  for (int d = 0; d < c.disks; ++d) {
    const int node = d / kDisksPerNode;
    discovery.push_back({{{"__name__", "cluster_csd_disk_info"},
                          {"csid", std::to_string(c.csOf(d))},
                          {"device", device(d)},
                          {"instance", instance(node)},
                          {"job", "cluster"},
                          {"node", nodeID(node)}},
                         "1"});
  }
  set("cluster_csd_disk_info", promext::promtest::VectorJSON(discovery));

  for (const auto& [name, query] : queryTexts()) {
    std::vector<SampleSpec> samples;
    samples.reserve(c.disks);
    if (name == "cs_op_time" || name == "cs_status") {
      for (int d = 0; d < c.disks; d += c.disksPerCS) {
        const int node = d / kDisksPerNode;
        SampleSpec s{
            {{"csid", std::to_string(c.csOf(d))}, {"instance", instance(node)}, {"job", "cluster"}},
            fmt::format("{}", 0.0001 * (d % 977 + 1))};
        if (name == "cs_status") {
          s.labels.insert(s.labels.begin(), {"__name__", "master:mdsd_cs_status"});
          s.labels.push_back({"status", "active"});
          s.value = "1";
        }
        samples.push_back(std::move(s));
      }
    } else {
      const bool smart = name.starts_with("smart_");
      for (int d = 0; d < c.disks; ++d) {
        const int node = d / kDisksPerNode;
        SampleSpec s;
        if (name == "disk_health") {
          s.labels = {{"__name__", "diskmon_cs_disk_health"},
                      {"csid", std::to_string(c.csOf(d))},
                      {"device", device(d)},
                      {"instance", "127.0.0.1:9988"},
                      {"job", "disks-monitor"},
                      {"node", nodeID(node)}};
        } else if (smart) {
          s.labels = {{"__name__", name},           {"disk", "/dev/" + device(d)},
                      {"instance", instance(node)}, {"job", "smartmon"},
                      {"node", nodeID(node)},       {"type", "sat"}};
        } else {
          s.labels = {{"device", device(d)},
                      {"instance", instance(node)},
                      {"job", "node"},
                      {"node", nodeID(node)}};
        }
        s.value = fmt::format("{}", 0.000123 * (d % 1000 + 1));
        samples.push_back(std::move(s));
      }
    }
    set(query, promext::promtest::VectorJSON(samples));
  }
}

// CPU time of the whole process (every thread), in seconds.
double processCPU() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resident memory of the process, in bytes.
double residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

size_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void BM_Scrape(benchmark::State& state) {
  static const Error registered = RegisterQueriers();
  if (registered) {
    state.SkipWithError(registered.Text().c_str());
    return;
  }
  const Cluster cluster{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  auto api = std::make_shared<CannedAPI>();
  fillAnswers(cluster,
              [&](std::string q, std::string body) { api->Set(std::move(q), std::move(body)); });
  log::Logger quiet(
      log::Options{.level = log::Level::kPanic, .output = std::make_shared<io::StringWriter>()});
  const double rssBefore = residentBytes();
  Monitor mon(quiet, api, nullptr);
  const size_t wantCSes = static_cast<size_t>(cluster.disks / cluster.disksPerCS);

  // The records of one scrape, measured once outside the timed loop, after a
  // first scrape has given the workers the buffers they keep.
  {
    if (!mon.ScrapeForTest(Context::Background())) {
      state.SkipWithError("scrape failed");
      return;
    }
    malloc_trim(0);
    const size_t before = heapInUse();
    auto records = mon.ScrapeForTest(Context::Background());
    const size_t after = heapInUse();
    if (!records || records->size() != wantCSes) {
      state.SkipWithError("scrape failed");
      return;
    }
    const double bytes = static_cast<double>(after) - static_cast<double>(before);
    state.counters["rec_MB"] = bytes / 1e6;
    state.counters["rec_B_per_disk"] = bytes / cluster.disks;
  }

  double cpu = 0;
  for (auto _ : state) {
    const double cpuStart = processCPU();
    auto records = mon.ScrapeForTest(Context::Background());
    if (!records || records->size() != wantCSes) {
      state.SkipWithError("scrape failed");
      break;
    }
    benchmark::DoNotOptimize(records->data());
    cpu += processCPU() - cpuStart;
    state.PauseTiming();
    records->clear();  // freeing the records is not part of a scrape
    state.ResumeTiming();
  }
  // What the scrapes left resident besides the canned answers: the
  // workers' decoding buffers and what the allocator keeps.
  state.counters["kept_MB"] = (residentBytes() - rssBefore) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(api->Bytes()));
  state.counters["answer_MB"] = static_cast<double>(api->Bytes()) / 1e6;
  // The machine may be shared: CPU time of all threads per scrape, and the
  // throughput one core would reach at that cost.
  const double cpuPerScrape = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpuPerScrape * 1e3;
  state.counters["MB_per_cpu_s"] = static_cast<double>(api->Bytes()) / 1e6 / cpuPerScrape;
}

BENCHMARK(BM_Scrape)
    ->ArgNames({"disks", "per_cs"})
    ->Args({1'000, 1})
    ->Args({1'000, 10})
    ->Args({10'000, 1})
    ->Args({10'000, 10})
    ->Args({100'000, 1})
    ->Args({100'000, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --serve=D[,per_cs[,seconds]]: instead of the benchmarks, serve the same
// answers for D disks from a fake Prometheus (scrape interval 4s, so the
// service scrapes every 2 s) for the service to run against, e.g. to read
// its resident memory; prints the address to pass as --prometheus.address.
int serve(const char* arg) {
  int disks = 10'000, perCS = 1, seconds = 300;
  if (std::sscanf(arg, "%d,%d,%d", &disks, &perCS, &seconds) < 1) return 2;
  auto prom = promext::promtest::FakePrometheus::Start();
  if (!prom) {
    std::fprintf(stderr, "%s\n", prom.error().Text().c_str());
    return 1;
  }
  if (Error err = RegisterQueriers()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  fillAnswers(Cluster{disks, perCS}, [&](std::string q, std::string body) {
    promext::promtest::Answer a;
    a.body = std::move(body);
    (*prom)->SetQuery(std::move(q), std::move(a));
  });
  (*prom)->SetConfigYAML("global:\n  scrape_interval: 4s\n");
  std::printf("%s\n", (*prom)->Address().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

}  // namespace
}  // namespace diskmon::monitor

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--serve=", 8) == 0) return diskmon::monitor::serve(argv[i] + 8);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
