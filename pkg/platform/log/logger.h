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
// level. Each record is formatted under the core's lock and handed to the
// output with a single Write, so records from concurrent threads never
// interleave.
//
// When that Write fails (a full or read-only file system), the record is
// kept, and so is every record after it while any wait: at most
// kLogWaitingRecords records and kLogWaitingBytes bytes, beyond which the
// oldest are dropped and counted as lost. The waiting records are written
// in order, ahead of the new one, by the first record logged once
// kLogRetryInterval has passed since the last failed try. A failure is
// reported on the error output (standard error) at most once per
// kLogReportInterval, as
//   "Failed to write to log, <error> (<n> lines lost, <m> waiting)\n"
// with the records lost since the previous report and those waiting now;
// logging goes on either way. Records still waiting when the process ends
// are lost.
//
// A thread that writes many records at once (one per disk of a scrape) opens
// a Batch around that work: its records are then gathered and handed to the
// output, still whole and in order, in a few large Writes instead of one
// each (see Batch for what that changes).
//
// A hot path that adds per-record fields (a device, an ID) passes them with
// the record instead of making a child logger for each one:
//
//   log.LogWithf(log::Level::kDebug, {{"csid", id}, {"device", dev}}, "health {}", h);
//
// The record's time is the real time in the process's local zone
// (CachedZoneClock: the zone's offset is looked up once per second) unless
// Options::now gives another clock.
//
// All methods are safe to call from any thread, on any copy.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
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

// What the logger keeps while its output fails (see Logger).
inline constexpr std::size_t kLogWaitingRecords = 10000;
inline constexpr std::size_t kLogWaitingBytes = std::size_t{16} << 20;
inline constexpr std::chrono::seconds kLogRetryInterval{10};
inline constexpr std::chrono::minutes kLogReportInterval{1};

struct Options {
  Level level = Level::kInfo;
  // Null: TextFormatter with TerminalMode::kAuto.
  std::shared_ptr<const Formatter> formatter{};
  // Null: standard error.
  std::shared_ptr<io::Writer> output{};
  // Where failed writes to output are reported. Null: standard error.
  std::shared_ptr<io::Writer> errorOutput{};
  // The clock of the records. Null: the real time in the local zone, read
  // through a CachedZoneClock.
  // The logger's start time (for the terminal form) is its first reading.
  std::function<Timestamp()> now{};
};

// The records a Batch gathers (logger.cc).
struct PendingRecords;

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
    if (!IsLevelEnabled(level)) return;
    fmt::memory_buffer msg;
    fmt::format_to(std::back_inserter(msg), f, std::forward<Args>(args)...);
    Log(level, std::string_view(msg.data(), msg.size()));
  }

  // Writes the record that WithFields(fields).Log(level, msg) writes, without
  // making a child logger: fields are added to the handle's own for this
  // record only (a later one replaces an earlier one with the same key, and
  // any replaces the handle's field with that key).
  void LogWith(Level level, std::initializer_list<Field> fields, std::string_view msg) const;
  template <class... Args>
  void LogWithf(Level level, std::initializer_list<Field> fields, fmt::format_string<Args...> f,
                Args&&... args) const {
    if (!IsLevelEnabled(level)) return;
    fmt::memory_buffer msg;
    fmt::format_to(std::back_inserter(msg), f, std::forward<Args>(args)...);
    LogWith(level, fields, std::string_view(msg.data(), msg.size()));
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
  friend class Batch;
  friend struct PendingRecords;
  class Core;
  Logger(std::shared_ptr<Core> core, std::shared_ptr<const std::vector<Field>> fields)
      : core_(std::move(core)), fields_(std::move(fields)) {}
  Logger withFields(const Field* begin, const Field* end) const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// Gathers the records that the calling thread writes through loggers of one
// root (the logger given and every logger derived from the same root) while
// the Batch lives, and hands them to the output together: in one Write when
// the Batch ends, and whenever kBatchBytes have gathered before.
// A thread that logs a record per disk of a scrape thus costs the output a
// few Writes per scrape instead of one per record.
//
//   {
//     log::Batch batch(logger);
//     for (const auto& cs : records) judge(cs);  // logs through children of logger
//   }  // the records are written here, also when judge throws
//
// What stays as without a Batch: every record is written whole, on lines of
// its own, never split between Writes nor interleaved with another thread's;
// one thread's records keep their order; records of other threads are never
// held back; a panic or fatal record is written with everything gathered
// before it, before the process ends. What changes: the records of a batch
// reach the output when it is handed over, so records that other threads
// write meanwhile come before them in the output although their times are
// later; and when a Write of gathered records fails, they wait and are
// counted as a Logger's records do. A crash of the process (a signal)
// loses what it had gathered.
//
// A Batch belongs to the thread that made it and must end on it, in the
// reverse order of the Batches it opened (a scoped object does). A Batch
// made while one of the same root is open on the thread adds nothing: the
// outer one gathers.
class Batch {
 public:
  // Gathered records are handed over once they reach this size.
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  explicit Batch(const Logger& logger);
  // Hands over what was gathered.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  std::unique_ptr<PendingRecords> pending_;  // null when an outer Batch gathers
};

}  // namespace diskmon::log
