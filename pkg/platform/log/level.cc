/*
 * Converts levels to and from their names through one table indexed by enum value.
 */
#include "pkg/platform/log/level.h"

#include <array>

#include "pkg/platform/strconv/strconv.h"

namespace diskmon::log {
namespace {

// Must keep the order of Level's enumerators: "warning" at index 3 parses to kWarning, whose value
// is 3.
constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warning",
                                                    "info",  "debug", "trace"};

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  if (text == "warn") return Level::kWarning;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (text == kNames[i]) return static_cast<Level>(i);
  }
  return Fail(Errorf("not a valid log level: {}", strconv::Quote(text)));
}

std::string_view LevelName(Level level) {
  const auto i = static_cast<std::size_t>(level);
  // A negative value wraps to a huge index and also gives "unknown".
  return i < kNames.size() ? kNames[i] : "unknown";
}

}  // namespace diskmon::log
