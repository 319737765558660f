// The decoder of the health listing's rows on any bytes: it fails only with
// its own errors, and rows it accepts, written as the service writes them,
// decode again to rows that are written the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/dravik-disks-monitor/health_rows.h"
#include "fuzz/check.h"
#include "pkg/platform/json/writer.h"

namespace {

std::string Encode(const std::vector<diskmon::server::DeviceHealth>& rows) {
  std::string out;
  diskmon::json::Writer w(out);
  w.BeginArray();
  for (const auto& r : rows) r.AppendJSON(w);
  w.EndArray();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rows = diskmon::cmd::decodeHealths(std::string(reinterpret_cast<const char*>(data), size));
  if (!rows) {
    FUZZ_CHECK(rows.error().Text().starts_with("decoding health rows: "));
    return 0;
  }
  const std::string written = Encode(*rows);
  auto again = diskmon::cmd::decodeHealths(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == rows->size());
  FUZZ_CHECK(Encode(*again) == written);
  return 0;
}
