// The analyzer configuration reader on any file content. A read that fails
// gives an error with a text; a read that succeeds gives rules whose record
// is what the decoder makes of the text, whose table is the built-in rows
// with the record's entries applied, with no latency pair with ok == fatal
// and no threshold that is NaN or infinite.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static memoryFile file;
  FUZZ_CHECK(file.fd >= 0);
  file.write(data, size);

  diskmon::Result<std::shared_ptr<const Rules>> read = readAnalyzersConfig(file.path);
  if (!read) {
    FUZZ_CHECK(!read.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(*read != nullptr);
  const Rules& r = **read;
  const std::string text(reinterpret_cast<const char*>(data), size);
  diskmon::Result<AnalyzersConfig> decoded = decodeAnalyzersConfig(text);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(same(r.analyzersConfig, *decoded));
  FUZZ_CHECK(same(r.smartAttributes, applied(r.analyzersConfig)));
  for (const latencyThresholds* t :
       {&r.analyzersConfig.SlowDisk.HDD.Latency, &r.analyzersConfig.SlowDisk.SSD.Latency,
        &r.analyzersConfig.SlowCS.Latency}) {
    FUZZ_CHECK(!(t->Ok == t->Fatal));
    FUZZ_CHECK(std::isfinite(t->Ok) && std::isfinite(t->Fatal));
  }
  FUZZ_CHECK(std::isfinite(r.analyzersConfig.SCSIFailures.Weight) &&
             std::isfinite(r.analyzersConfig.SCSIFailures.Limit));
  for (const auto& [id, a] : r.analyzersConfig.SMART.Attributes) {
    FUZZ_CHECK(std::isfinite(a.Weight) && std::isfinite(a.Limit));
  }
  return 0;
}
