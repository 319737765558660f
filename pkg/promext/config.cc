#include "pkg/promext/config.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

namespace diskmon::promext {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct Unit {
  std::string_view name;
  Duration size;
};

// Largest first, as FormatPromDuration tries them.
constexpr std::array<Unit, 7> kUnits = {{
    {"y", hours(24 * 365)},
    {"w", hours(24 * 7)},
    {"d", hours(24)},
    {"h", hours(1)},
    {"m", minutes(1)},
    {"s", seconds(1)},
    {"ms", milliseconds(1)},
}};

Error InvalidDuration(std::string_view text) {
  return Errorf("not a valid duration string: {:?}", text);
}

Error At(const YAML::Mark& mark, const Error& err) {
  return Errorf("line {}, column {}: {}", mark.line + 1, mark.column + 1, err.Text());
}

// A node the configuration leaves out: absent, or present without a value.
bool Unset(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

Result<Config> Decode(const std::string& text) {
  const YAML::Node root = YAML::Load(text);
  Config cfg;
  if (Unset(root)) return cfg;
  if (!root.IsMap()) return Fail(At(root.Mark(), Error::New("configuration is not a mapping")));
  const YAML::Node global = root["global"];
  if (Unset(global)) return cfg;
  if (!global.IsMap())
    return Fail(At(global.Mark(), Error::New("global section is not a mapping")));
  const YAML::Node interval = global["scrape_interval"];
  if (Unset(interval)) return cfg;
  if (!interval.IsScalar()) {
    return Fail(At(interval.Mark(), Error::New("scrape_interval is not a duration string")));
  }
  auto d = ParsePromDuration(interval.Scalar());
  if (!d) return Fail(At(interval.Mark(), d.error()));
  cfg.Global.ScrapeInterval = *d;
  return cfg;
}

}  // namespace

std::string Config::String() const {
  return fmt::format("{{Global:{{ScrapeInterval:{}}}}}", FormatPromDuration(Global.ScrapeInterval));
}

Result<Config> DecodeConfig(std::string_view yaml) {
  try {
    return Decode(std::string(yaml));
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

Result<Duration> ParsePromDuration(std::string_view text) {
  if (text.empty()) return Duration(0);
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return Fail(InvalidDuration(text));
  const std::string_view unitName = text.substr(digits);
  for (const Unit& unit : kUnits) {
    if (unit.name != unitName) continue;
    int64_t n = 0;
    for (char c : text.substr(0, digits)) {
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
        return Fail(InvalidDuration(text));
      }
    }
    int64_t nanos = 0;
    if (__builtin_mul_overflow(n, unit.size.count(), &nanos)) return Fail(InvalidDuration(text));
    return Duration(nanos);
  }
  return Fail(InvalidDuration(text));
}

std::string FormatPromDuration(Duration d) {
  if (d == Duration(0)) return "0s";
  if (d % milliseconds(1) != Duration(0)) return FormatDuration(d);
  for (const Unit& unit : kUnits) {
    if (d % unit.size == Duration(0)) return fmt::format("{}{}", d / unit.size, unit.name);
  }
  return FormatDuration(d);  // unreachable: every whole millisecond count fits "ms"
}

}  // namespace diskmon::promext
