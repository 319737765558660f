// Readers of the Linux process information files under a proc root
// ("/proc" in production, a directory of fixture files in tests).
//
// Each reader reads one file and fails with an Error naming it when the file
// cannot be read or does not have the expected form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/platform/error/error.h"

namespace diskmon::metrics::procfs {

// The fields of <root>/self/stat that the collectors use. Times are in clock
// ticks, sizes as the kernel reports them.
struct Stat {
  std::uint64_t utime = 0;       // user CPU time
  std::uint64_t stime = 0;       // system CPU time
  std::int64_t num_threads = 0;  //
  std::uint64_t starttime = 0;   // since boot
  std::uint64_t vsize = 0;       // virtual memory, bytes
  std::int64_t rss = 0;          // resident set, pages
};

// Parses <root>/self/stat. The command name in parentheses may contain any
// characters, including blanks and parentheses.
Result<Stat> ReadStat(const std::string& root);

// The value of "unlimited" in <root>/self/limits.
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;

// The soft limit of the named line of <root>/self/limits (e.g. "Max open
// files"); kUnlimited for "unlimited".
Result<std::uint64_t> ReadSoftLimit(const std::string& root, std::string_view limit);

// The number of entries in <root>/self/fd.
Result<std::int64_t> CountOpenFds(const std::string& root);

// The system boot time in seconds since the Unix epoch ("btime" of
// <root>/stat).
Result<std::uint64_t> ReadBootTime(const std::string& root);

}  // namespace diskmon::metrics::procfs
