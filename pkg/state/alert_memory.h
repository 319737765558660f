// The file that keeps the 7-day alert memory across restarts: which alerts
// were let out, for which CS and device, and when.
//
// The file is UTF-8 JSON, one alert to a line (written that way; any JSON
// layout reads):
//
//   {"version":1,"alerts":[
//   {"time":"2026-12-16T21:02:12.123456789Z","alert":"Slow
//   Disk","csid":7,"device":"sda","node":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","health":0.1},
//   {"time":"2026-12-17T08:00:00Z","alert":"Slow CS","csid":9,"device":"sdb"}
//   ]}
//
//   version  the format version, 1; a file of a later version is refused
//   alerts   the remembered alerts, in the order they were given to the
//            encoder; each has
//     time    when the alert was let out: RFC 3339 in UTC with up to nine
//             fraction digits ("Z"; a reader also takes "+hh:mm"/"-hh:mm")
//     alert   the alert type's text ("Failed CS", "Slow CS", "Slow Disk")
//     csid    the CS's ID
//     device  the device name (may be empty)
//     node    optional: the CS's node UUID in its canonical form
//     health  optional: the device's health when the alert was let out
// What identifies a remembered alert is (csid, device, alert); node and
// health are there for a person reading the file. Keys the reader does not
// know are ignored; a known key given twice in one object is an error.
//
//   std::string text = state::EncodeAlertMemory(entries);
//   auto loaded = state::DecodeAlertMemory(text, clock.Now());
//   if (!loaded) ...;  // a corrupt file or another version: move it aside
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/uuid/uuid.h"

namespace diskmon::state {

// The format version this code writes and the only one it reads.
inline constexpr int64_t kAlertMemoryVersion = 1;
// The file's name inside <state dir>/<dc name>/.
inline constexpr std::string_view kAlertMemoryFile = "alerts-memory.json";
// How long a remembered alert counts: the Analyzer's alert memory holds an
// alert back for as long as its registration is younger than this.
inline constexpr Duration kAlertMemoryAge = std::chrono::hours(7 * 24);

// One remembered alert.
struct AlertMemoryEntry {
  TimePoint Time{};      // when it was let out
  std::string Alert{};   // the alert type's text
  int64_t CSID = 0;      //
  std::string Device{};  //
  std::optional<uuid::UUID> Node{};
  std::optional<double> Health{};  // written only when finite

  friend bool operator==(const AlertMemoryEntry&, const AlertMemoryEntry&) = default;
};

// stateDir + "/" + dcName + "/alerts-memory.json": like the process log, one
// folder per data-centre name ("/var/lib/x//alerts-memory.json" without one).
std::string AlertMemoryPath(std::string_view stateDir, std::string_view dcName);

// The file's text for entries, in their order, ending with a newline.
std::string EncodeAlertMemory(std::span<const AlertMemoryEntry> entries);

// The entries of a file's text that still count at now, in the file's order:
// an entry whose time lies more than kAlertMemoryAge before now is dropped
// (as the memory itself forgets it), and one whose time lies after now is
// taken as let out at now (a clock that was ahead does not hold alerts back
// for longer than kAlertMemoryAge). Fails, with a text naming the entry and
// key, when the text is not one JSON object of this format (truncated,
// trailing bytes, a missing or wrong-kind field, a time or node that does not
// parse), and when its version is not kAlertMemoryVersion: "format version 2
// is newer than this program's 1".
Result<std::vector<AlertMemoryEntry>> DecodeAlertMemory(std::string_view text, TimePoint now);

}  // namespace diskmon::state
