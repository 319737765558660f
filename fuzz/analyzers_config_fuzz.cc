// The analyzer configuration reader on any file content. Before each input
// the process-wide record and the SMART table hold the result of a good read
// (built-in thresholds and two attribute entries). A read that fails leaves
// both exactly as they were; a read that succeeds leaves the record equal to
// what the decoder makes of the text, the table equal to the built-in rows
// with the record's entries applied, no latency pair with ok == fatal and
// no threshold that is NaN or infinite.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/check.h"
#include "pkg/analyzer/config.h"
#include "pkg/analyzer/smart_disk_checker.h"

namespace {

using namespace diskmon::analyzer;

// Equal, with NaN equal to NaN (a file may write .nan).
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same(const latencyThresholds& a, const latencyThresholds& b) {
  return same(a.Ok, b.Ok) && same(a.Fatal, b.Fatal);
}

bool same(const AnalyzersConfig& a, const AnalyzersConfig& b) {
  if (a.SMART.Attributes.size() != b.SMART.Attributes.size()) return false;
  for (auto i = a.SMART.Attributes.begin(), j = b.SMART.Attributes.begin();
       i != a.SMART.Attributes.end(); ++i, ++j) {
    if (i->first != j->first || i->second.Name != j->second.Name ||
        !same(i->second.Weight, j->second.Weight) || !same(i->second.Limit, j->second.Limit)) {
      return false;
    }
  }
  return same(a.SlowDisk.HDD.Latency, b.SlowDisk.HDD.Latency) &&
         same(a.SlowDisk.SSD.Latency, b.SlowDisk.SSD.Latency) &&
         same(a.SlowCS.Latency, b.SlowCS.Latency) &&
         same(a.SCSIFailures.Weight, b.SCSIFailures.Weight) &&
         same(a.SCSIFailures.Limit, b.SCSIFailures.Limit);
}

bool same(const std::map<int, attribute>& a, const std::map<int, attribute>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.ID != j->second.ID || i->second.Name != j->second.Name ||
        !same(i->second.Weight, j->second.Weight) || !same(i->second.Limit, j->second.Limit) ||
        i->second.Value != j->second.Value) {
      return false;
    }
  }
  return true;
}

// The built-in rows with the entries of c applied.
std::map<int, attribute> applied(const AnalyzersConfig& c) {
  std::map<int, attribute> rows = builtinSMARTAttributes();
  for (const auto& [id, entry] : c.SMART.Attributes) {
    auto row = rows.find(id);
    FUZZ_CHECK(row != rows.end());
    row->second.Weight = entry.Weight;
    row->second.Limit = entry.Limit;
  }
  return rows;
}

// The file the reader is given: an anonymous memory file, rewritten for
// every input and read through its /proc path.
struct memoryFile {
  int fd = ::memfd_create("analyzers.yml", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  void write(const uint8_t* data, size_t size) {
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<size_t>(n);
    }
  }
};

void setBaseline() {
  analyzersConfig = defaultAnalyzersConfig();
  analyzersConfig.SMART.Attributes = {{5, {"Reallocated", 3, 50}}, {233, {"Wearout", 0.5, 90}}};
  setSMARTAttributes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static memoryFile file;
  FUZZ_CHECK(file.fd >= 0);
  file.write(data, size);

  setBaseline();
  const AnalyzersConfig before = analyzersConfig;
  const std::map<int, attribute> tableBefore = smartAttributes;

  if (diskmon::Error err = readAnalyzersConfig(file.path)) {
    FUZZ_CHECK(!err.Text().empty());
    FUZZ_CHECK(same(analyzersConfig, before));
    FUZZ_CHECK(same(smartAttributes, tableBefore));
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  diskmon::Result<AnalyzersConfig> decoded = decodeAnalyzersConfig(text);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(same(analyzersConfig, *decoded));
  FUZZ_CHECK(same(smartAttributes, applied(analyzersConfig)));
  for (const latencyThresholds* t :
       {&analyzersConfig.SlowDisk.HDD.Latency, &analyzersConfig.SlowDisk.SSD.Latency,
        &analyzersConfig.SlowCS.Latency}) {
    FUZZ_CHECK(!(t->Ok == t->Fatal));
    FUZZ_CHECK(std::isfinite(t->Ok) && std::isfinite(t->Fatal));
  }
  FUZZ_CHECK(std::isfinite(analyzersConfig.SCSIFailures.Weight) &&
             std::isfinite(analyzersConfig.SCSIFailures.Limit));
  for (const auto& [id, a] : analyzersConfig.SMART.Attributes) {
    FUZZ_CHECK(std::isfinite(a.Weight) && std::isfinite(a.Limit));
  }
  return 0;
}
