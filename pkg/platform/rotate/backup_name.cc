/*
 * Builds and recognises the names of rotated files. BackupName puts a UTC stamp from FormatStamp
 * between stem and extension; ParseBackupName strips the same parts from a directory entry and
 * hands the rest to ParseStamp. The two directions must stay in step: a change to the stamp's
 * layout or to the hyphen on one side makes existing backups unrecognisable on the other.
 */
#include "pkg/platform/rotate/backup_name.h"

#include <fmt/format.h>

#include <filesystem>

namespace diskmon::rotate {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// "YYYY-MM-DDThh-mm-ss.mmm"
constexpr std::string_view kStampLayout = "0000-00-00T00-00-00.000";

struct NameParts {
  std::string stem;  // directory and base name
  std::string ext;   // extension with its dot, or empty
};

// Splits off the last extension only: "dir/app.tar.gz" gives "dir/app.tar" and ".gz".
NameParts splitName(std::string_view filename) {
  fs::path p(filename);
  return {(p.parent_path() / p.stem()).string(), p.extension().string()};
}

// Reads the decimal number in s[pos, pos+len); digits were checked before.
int number(std::string_view s, size_t pos, size_t len) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::string FormatStamp(TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 also get a time of day that isn't
  // negative.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd(day);
  hh_mm_ss tod(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

std::optional<TimePoint> ParseStamp(std::string_view s) {
  using namespace std::chrono;
  // The length (23) is checked first, which keeps the fixed positions read below in range.
  if (s.size() != kStampLayout.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // A '0' in the layout stands for any digit; other characters must match themselves.
    if (kStampLayout[i] == '0' ? !digit : s[i] != kStampLayout[i]) return std::nullopt;
  }
  year_month_day ymd{year{number(s, 0, 4)}, month{static_cast<unsigned>(number(s, 5, 2))},
                     day{static_cast<unsigned>(number(s, 8, 2))}};
  int h = number(s, 11, 2), m = number(s, 14, 2), sec = number(s, 17, 2);
  // The date check catches days such as 2021-02-30 that have the right shape. Milliseconds need no
  // check, since three digits can't exceed 999.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return TimePoint(sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) +
                   milliseconds(number(s, 20, 3)));
}

std::string BackupName(std::string_view filename, TimePoint t) {
  NameParts parts = splitName(filename);
  return parts.stem + "-" + FormatStamp(t) + parts.ext;
}

std::optional<Backup> ParseBackupName(std::string_view filename, std::string_view entry) {
  fs::path p(filename);
  const std::string prefix = p.stem().string() + "-";
  const std::string ext = p.extension().string();
  // The stamp of base-<stamp>.ext, when name has that form.
  auto stampOf = [&](std::string_view name) -> std::optional<TimePoint> {
    // The length test ensures that both removals below stay within the name.
    if (name.size() < prefix.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
      return std::nullopt;
    }
    name.remove_prefix(prefix.size());
    name.remove_suffix(ext.size());
    return ParseStamp(name);
  };

  // The plain form is tried first because the current file may itself end in ".gz": for "app.gz",
  // "app-<stamp>.gz" is uncompressed. For "app" the same entry leaves 26 characters instead of 23,
  // fails here and matches as compressed below.
  if (std::optional<TimePoint> t = stampOf(entry)) return Backup{std::string(entry), *t, false};
  if (entry.ends_with(kCompressSuffix)) {
    if (std::optional<TimePoint> t =
            stampOf(entry.substr(0, entry.size() - kCompressSuffix.size()))) {
      return Backup{std::string(entry), *t, true};
    }
  }
  return std::nullopt;
}

}  // namespace diskmon::rotate
