/*
 * Opens the alert log, consumes its first row as the header, then turns each later row into an
 * Alert. CSV errors, end of file included, pass through unchanged, so callers can compare them
 * with csv::ErrEOF().
 */
#include "pkg/logger/csvlog/csv_alert_reader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace diskmon::csvlog {

std::string AlertLogPath(const std::string& dir) {
  return (std::filesystem::path(dir) / "alerts.csv").lexically_normal().string();
}

Result<std::unique_ptr<AlertReader>> NewAlertReader(const std::string& dir) {
  const std::string path = AlertLogPath(dir);
  std::unique_ptr<AlertReader> r(new AlertReader());
  // Cleared so that a stale errno cannot end up in the message; ENOENT stands in if the failed
  // open leaves it 0.
  errno = 0;
  r->file_.open(path, std::ios::binary);
  if (!r->file_.is_open()) {
    return Fail(Errorf("open {}: {}", path, std::strerror(errno != 0 ? errno : ENOENT)));
  }
  auto header = r->reader_.Read();
  if (!header) return Fail(header.error());
  if (header->size() != Alert::Headers().size()) {
    return Fail(Errorf("invalid CSV header format: [{}]", fmt::join(*header, " ")));
  }
  return r;
}

Result<Alert> AlertReader::Read() {
  auto fields = reader_.Read();
  if (!fields) return Fail(fields.error());
  return FromRecord(*fields);
}

}  // namespace diskmon::csvlog
