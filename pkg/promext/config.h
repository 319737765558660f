// The part of the Prometheus configuration the service uses, and the
// Prometheus duration notation.
//
//   auto cfg = DecodeConfig(yamlText);
//   if (!cfg) return Wrap(cfg.error(), "promext.DecodeConfig");
//   Duration every = cfg->Global.ScrapeInterval;  // zero when not set
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/error/error.h"

namespace diskmon::promext {

struct Config {
  struct GlobalConfig {
    // The global scrape interval; zero when the configuration does not say.
    Duration ScrapeInterval{0};

    friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
  };

  GlobalConfig Global;

  friend bool operator==(const Config&, const Config&) = default;

  // "{Global:{ScrapeInterval:15s}}", the interval in Prometheus notation.
  std::string String() const;
};

// Reads the YAML text of a Prometheus configuration. Only
// global.scrape_interval is looked at; other keys are ignored. A missing,
// empty or null global section or scrape interval gives zero. Fails on text
// that is not YAML, on a global section that is not a mapping and on a
// scrape interval that is not in the Prometheus duration notation; the error
// names the line and column.
Result<Config> DecodeConfig(std::string_view yaml);

// The Prometheus duration notation: one or more terms of decimal digits and
// a unit out of "y" (365 days), "w", "d", "h", "m", "s", "ms", the units
// largest first and each at most once ("15s", "1m", "90s", "1m30s",
// "1h0m5s", "2d12h"); "0" alone and the empty text are zero. Fractions,
// signs, blanks, other units, units out of order or repeated fail, as do
// values that do not fit in a Duration.
Result<Duration> ParsePromDuration(std::string_view text);

// d in the notation above as Prometheus prints it: years or weeks only when
// they divide d exactly, otherwise days, hours, minutes, seconds and
// milliseconds, leaving out the zero ones ("15s", "1m", "1m30s", "1d12h",
// "2w", "0s" for zero). Durations that are not whole milliseconds print in
// FormatDuration's form.
std::string FormatPromDuration(Duration d);

}  // namespace diskmon::promext
