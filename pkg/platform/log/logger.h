// The structured logger.
//
// A Logger is a cheap-to-copy handle: a shared core (level, formatter,
// output, clock) plus the handle's own fields. WithField and friends return
// child loggers that share the core and add fields; the parent is unchanged.
//
//   log::Logger logger(log::Options{.level = log::Level::kDebug});
//   log::Logger mon = logger.WithField("subsys", "monitor");
//   mon.WithFields({{"csid", 5}, {"node_name", "n1"}}).Info("discovered new CS");
//   mon.WithError(err).Warnf("query {} failed", name);
//   if (mon.IsLevelEnabled(log::Level::kTrace)) mon.Trace(expensiveDump());
//
// A record is written when its level is at most as verbose as the logger's
// level. Each record is formatted and handed to the output with a single
// Write under the core's lock, so records from concurrent threads never
// interleave. When that Write fails, "Failed to write to log, <error>\n" goes
// to the error output (standard error) and logging goes on.
//
// All methods are safe to call from any thread, on any copy.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/error/error.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/log/formatter.h"
#include "pkg/platform/log/level.h"
#include "pkg/platform/log/timestamp.h"
#include "pkg/platform/log/value.h"

namespace diskmon::log {

struct Options {
  Level level = Level::kInfo;
  // Null: TextFormatter with TerminalMode::kAuto.
  std::shared_ptr<const Formatter> formatter{};
  // Null: standard error.
  std::shared_ptr<io::Writer> output{};
  // Where failed writes to output are reported. Null: standard error.
  std::shared_ptr<io::Writer> errorOutput{};
  // The clock of the records. Null: Now(), the real time in the local zone.
  // The logger's start time (for the terminal form) is its first reading.
  std::function<Timestamp()> now{};
};

class Logger {
 public:
  // Info level, text form, standard error, real clock.
  Logger() : Logger(Options{}) {}
  explicit Logger(Options options);

  // A child logger with the field added (replacing one with the same key).
  Logger WithField(std::string key, Value value) const;
  Logger WithFields(std::initializer_list<Field> fields) const;
  Logger WithFields(const std::vector<Field>& fields) const;
  // WithField("error", err).
  Logger WithError(diskmon::Error err) const;

  // The handle's own fields, sorted by key.
  const std::vector<Field>& Fields() const { return *fields_; }

  bool IsLevelEnabled(Level level) const;

  // Writes a record at level if enabled. Never exits, whatever the level.
  void Log(Level level, std::string_view msg) const;
  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (IsLevelEnabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  // Writes the record (at level panic) and aborts the process.
  [[noreturn]] void Panic(std::string_view msg) const;
  // Writes the record if enabled, then ends the process with exit status 1
  // without running destructors or exit handlers (stdio is flushed).
  [[noreturn]] void Fatal(std::string_view msg) const;
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }

  template <class... Args>
  [[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) const {
    Panic(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    Fatal(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kError, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kWarning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kTrace, f, std::forward<Args>(args)...);
  }

  // These change the shared core: they affect every logger derived from the
  // same root. A null formatter or output means the default, as in Options.
  Level GetLevel() const;
  void SetLevel(Level level);
  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  // The terminal form of the text formatter is used when output is an
  // io::FdWriter on a terminal.
  void SetOutput(std::shared_ptr<io::Writer> output);

 private:
  class Core;
  Logger(std::shared_ptr<Core> core, std::shared_ptr<const std::vector<Field>> fields)
      : core_(std::move(core)), fields_(std::move(fields)) {}
  Logger withFields(const Field* begin, const Field* end) const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

}  // namespace diskmon::log
