// Log levels, from the most severe to the most verbose.
#pragma once

#include <string_view>

#include "pkg/platform/error/error.h"

namespace diskmon::log {

// A logger writes a record when the record's level is at or above its own
// level in severity, i.e. when record level <= logger level in this order.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Accepts exactly "panic", "fatal", "error", "warn", "warning", "info",
// "debug" and "trace" (lower case); anything else fails with
// `not a valid log level: "X"`.
Result<Level> ParseLevel(std::string_view text);

// The printed name: "panic", "fatal", "error", "warning", "info", "debug",
// "trace".
std::string_view LevelName(Level level);

}  // namespace diskmon::log
