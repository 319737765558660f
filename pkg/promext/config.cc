/*
 * Reads the scrape interval out of Prometheus YAML and converts between duration text and
 * Duration. DecodeConfig hands the text to Decode, which descends from the root to the global
 * section to the interval and passes the scalar to ParsePromDuration; Config::String goes the
 * other way through FormatPromDuration. Both directions walk kUnits, so its order decides which
 * texts parse and how durations print.
 */
#include "pkg/promext/config.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "pkg/platform/strconv/strconv.h"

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

// Largest first, the order in which a duration text names them.
constexpr std::array<Unit, 7> kUnits = {{
    {"y", hours(24 * 365)},
    {"w", hours(24 * 7)},
    {"d", hours(24)},
    {"h", hours(1)},
    {"m", minutes(1)},
    {"s", seconds(1)},
    {"ms", milliseconds(1)},
}};

// The unit that text starts with ("ms" before "m"), as an index into kUnits.
std::optional<size_t> UnitAt(std::string_view text) {
  // The longest match wins: for "ms" the loop first finds "m" at index 4, then replaces it with
  // "ms" at index 6.
  std::optional<size_t> found;
  for (size_t i = 0; i < kUnits.size(); ++i) {
    if (text.starts_with(kUnits[i].name) &&
        (!found || kUnits[i].name.size() > kUnits[*found].name.size())) {
      found = i;
    }
  }
  return found;
}

Error InvalidDuration(std::string_view text) {
  return Errorf("not a valid duration string: {}", strconv::Quote(text));
}

Error At(const YAML::Mark& mark, const Error& err) {
  // Marks count from zero, hence the + 1 on both numbers.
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
  // Tested before IsScalar, because a key without a value is null rather than a scalar and would
  // otherwise be an error.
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
  // yaml-cpp throws on malformed text; here that becomes an error result.
  try {
    return Decode(std::string(yaml));
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

Result<Duration> ParsePromDuration(std::string_view text) {
  // "0" has no unit, so the loop below would reject it, as it does "00".
  if (text.empty() || text == "0") return Duration(0);
  std::string_view rest = text;
  size_t smallestUsed = kUnits.size();  // index of the last unit read; none yet
  int64_t total = 0;
  while (!rest.empty()) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return Fail(InvalidDuration(text));
    int64_t n = 0;
    for (char c : rest.substr(0, digits)) {
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
        return Fail(InvalidDuration(text));
      }
    }
    rest.remove_prefix(digits);
    const std::optional<size_t> unit = UnitAt(rest);
    // Units come largest first, each at most once.
    if (!unit || (smallestUsed != kUnits.size() && *unit <= smallestUsed)) {
      return Fail(InvalidDuration(text));
    }
    smallestUsed = *unit;
    rest.remove_prefix(kUnits[*unit].name.size());
    int64_t nanos = 0;
    // Either step can overflow: "300y" in the product, "292y30w" in the sum.
    if (__builtin_mul_overflow(n, kUnits[*unit].size.count(), &nanos) ||
        __builtin_add_overflow(total, nanos, &total)) {
      return Fail(InvalidDuration(text));
    }
  }
  return Duration(total);
}

std::string FormatPromDuration(Duration d) {
  if (d == Duration(0)) return "0s";
  if (d % milliseconds(1) != Duration(0)) return FormatDuration(d);
  // The smallest Duration cannot be negated, but it is not whole milliseconds and has already
  // returned above.
  if (d < Duration(0)) return "-" + FormatPromDuration(-d);
  // Years and weeks only when they divide the whole duration ("90d" rather
  // than "12w6d"); then days down to milliseconds, each unit that is not zero.
  std::string out;
  Duration left = d;
  for (const Unit& unit : kUnits) {
    // 8 days leave a remainder against a week, so the week is skipped and "8d" comes out; 14 days
    // give "2w" and leave nothing.
    const bool exactOnly = unit.size > hours(24);
    if (exactOnly && left % unit.size != Duration(0)) continue;
    if (const int64_t n = left / unit.size; n > 0) {
      out += fmt::format("{}{}", n, unit.name);
      left -= n * unit.size;
    }
  }
  return out;
}

}  // namespace diskmon::promext
