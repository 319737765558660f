// The Prometheus configuration decoder and the duration notation on any
// text. The input is tried both as a configuration and as a duration: a
// configuration that decodes has a non-negative interval, and a duration
// that parses prints in the notation and parses back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/promext/config.h"

namespace {

using diskmon::Duration;
using diskmon::Result;

void CheckDuration(std::string_view text) {
  Result<Duration> d = diskmon::promext::ParsePromDuration(text);
  if (!d) return;
  FUZZ_CHECK(*d >= Duration(0));
  const std::string printed = diskmon::promext::FormatPromDuration(*d);
  Result<Duration> again = diskmon::promext::ParsePromDuration(printed);
  FUZZ_CHECK(again && *again == *d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Result<diskmon::promext::Config> cfg = diskmon::promext::DecodeConfig(text);
  if (cfg) {
    FUZZ_CHECK(cfg->Global.ScrapeInterval >= Duration(0));
    FUZZ_CHECK(!cfg->String().empty());
  } else {
    FUZZ_CHECK(!cfg.error().Text().empty());
  }
  CheckDuration(text);
  return 0;
}
