// The "alerts" command: lists the alerts recorded in the CSV alert log
// log.dir/alerts.csv as an aligned table on standard output. The cell
// printer and the table's reading columns are shared with the "health"
// command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cmd/dravik-disks-monitor/sidecar.h"
#include "pkg/analyzer/metrics/readings.h"
#include "pkg/logger/csvlog/alert.h"
#include "pkg/platform/cli/app.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/tabwriter/tabwriter.h"

namespace diskmon::cmd {

cli::Command alertsCommand(ProcessLogger logger);

// A table cell's value; std::monostate when it is missing.
using CellValue = std::variant<std::monostate, int64_t, std::string, double, bool>;

// v, or missing.
template <class T>
CellValue Maybe(const std::optional<T>& v) {
  return v ? CellValue(*v) : CellValue();
}

// Writes one cell: "n/a\t" for a missing value, else format with the value
// in place of its one verb. The verbs are %d (int64_t), %s (text), %.<n>f
// (double, fixed point with n decimals rounded half to even; NaN, +Inf,
// -Inf) and %t (bool as true or false):
//
//   printCell(tw, " %d\t", int64_t{7});                    // " 7\t"
//   printCell(tw, "%.0f\t", 12.5);                         // "12\t"
//   printCell(tw, "%.2f\t", Maybe(std::optional<double>())); // "n/a\t"
void printCell(tabwriter::Writer& w, std::string_view format, const CellValue& v);

// A column of a listing: its header, and how a row's cell prints (the
// printCell format and the cell's value).
template <class Row>
struct Column {
  std::string_view header;
  std::string_view format;
  CellValue (*value)(const Row&);
};

// The columns that end both listings, one per reading of the row's disk
// (analyzer/metrics/readings.h), each missing value printed as "n/a":
//
//   "SCSI Failures"   SCSIFailures          "%.0f\t"
//   "CS IOLAT(s)"     CSAVGLatency          "%.2f\t"
//   "Disk RD_LAT(s)"  DiskReadAVGLatency    "%.2f\t"
//   "WR_LAT(s)"       DiskWriteAVGLatency   "%.2f\t"
//   "SMART 5", "187", "188", "197", "198", "233"
//                     SMART5 ... SMART233   "%.0f\t"
//   "Healthy"         SMARTSelfcheck        "%t\t"
std::span<const Column<analyzer::metrics::DiskReadings>> readingColumns();

// The table of a listing: the row's own leading columns, then
// readingColumns(). Row holds the disk's readings by deriving from
// DiskReadings.
template <class Row>
class Table {
  static_assert(std::is_base_of_v<analyzer::metrics::DiskReadings, Row>);

 public:
  // lead must outlive the table.
  explicit Table(std::span<const Column<Row>> lead) : lead_(lead) {}

  // The header texts in column order.
  std::vector<std::string_view> Headers() const {
    std::vector<std::string_view> headers;
    for (const Column<Row>& c : lead_) headers.push_back(c.header);
    for (const auto& c : readingColumns()) headers.push_back(c.header);
    return headers;
  }

  // The header line: a space, each header followed by a tab, a line feed.
  void PrintHeader(tabwriter::Writer& w) const {
    std::string line = " ";
    for (std::string_view h : Headers()) {
      line += h;
      line += '\t';
    }
    line += '\n';
    w.Write(line);
  }

  // The row's cells in column order through printCell, then a line feed.
  void PrintRow(tabwriter::Writer& w, const Row& row) const {
    for (const Column<Row>& c : lead_) printCell(w, c.format, c.value(row));
    const analyzer::metrics::DiskReadings& readings = row;
    for (const auto& c : readingColumns()) printCell(w, c.format, c.value(readings));
    w.Write("\n");
  }

 private:
  const std::span<const Column<Row>> lead_;
};

// The table of the alerts listing: "CS", "Node", "Disk", "Status" (the
// alert type), "Time" (as in the file) and "Health(%)" (the health times
// 100, "%.0f\t"), then the reading columns.
const Table<csvlog::Alert>& alertsTable();

// The listing: reads the alerts of dir/alerts.csv in file order and prints
// the header line and one line per alert to out. Fails with the reader's
// error (nothing printed when the file cannot be opened or its header is
// wrong; the earlier rows printed when a later row is bad).
Error listAlerts(const std::string& dir, io::Writer& out);

}  // namespace diskmon::cmd
