// Names of rotated files.
//
// A rotated file keeps the directory, base name and extension of the current
// file, with a hyphen and the rotation time in UTC between base name and
// extension; compression appends ".gz":
//
//   BackupName("/var/log/app.log", t)   -> "/var/log/app-2021-03-04T05-06-07.089.log"
//   after compression                   -> "/var/log/app-2021-03-04T05-06-07.089.log.gz"
//
// The time stamp is "YYYY-MM-DDThh-mm-ss.mmm" (milliseconds, truncated).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace diskmon::rotate {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kCompressSuffix = ".gz";

// t in UTC as "YYYY-MM-DDThh-mm-ss.mmm"; years 0 to 9999.
std::string FormatStamp(TimePoint t);

// The time a stamp of FormatStamp's form stands for (millisecond precision),
// or nullopt when s is not exactly such a stamp of a valid date and time.
std::optional<TimePoint> ParseStamp(std::string_view s);

// The path a file rotated at time t is moved to.
std::string BackupName(std::string_view filename, TimePoint t);

// A rotated file found in the current file's directory.
struct Backup {
  std::string name;  // directory entry name, without the directory
  TimePoint time;    // rotation time from the stamp
  bool compressed;   // name ends in ".gz"
};

// Whether the directory entry `entry` (a bare name) is a rotated file of
// `filename`, i.e. exactly base-<stamp>.ext or base-<stamp>.ext.gz.
std::optional<Backup> ParseBackupName(std::string_view filename, std::string_view entry);

}  // namespace diskmon::rotate
