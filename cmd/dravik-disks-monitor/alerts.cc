/*
 * Prints the CSV alert log as an aligned table and builds the command that does so. listAlerts
 * reads one alert at a time and passes it to the table, which prints the alert's own columns and
 * then the shared reading columns. Each cell goes through printCell, which cuts the format around
 * its verb and leaves the value's text to formatVerb. All cells go into one tabwriter, so Flush
 * has to follow the last row.
 */
#include "cmd/dravik-disks-monitor/alerts.h"

#include <cassert>

#include "cmd/dravik-disks-monitor/app.h"
#include "pkg/logger/csvlog/alert.h"
#include "pkg/logger/csvlog/csv_alert_reader.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::cmd {
namespace {

// The text of v under verb ("d", "s", "t" or ".<n>f").
std::string formatVerb(std::string_view verb, const CellValue& v) {
  // Nothing is converted between types: the variant must hold exactly the verb's type. With
  // assertions compiled out, std::get still throws std::bad_variant_access on a mismatch.
  if (verb == "d") {
    assert(std::holds_alternative<int64_t>(v));
    return std::to_string(std::get<int64_t>(v));
  }
  if (verb == "s") {
    assert(std::holds_alternative<std::string>(v));
    return std::get<std::string>(v);
  }
  if (verb == "t") {
    assert(std::holds_alternative<bool>(v));
    return std::get<bool>(v) ? "true" : "false";
  }
  // The precision is a single digit: ".2f" gives '2' - '0' = 2 decimals, while ".10f" has four
  // characters and fails the assertion.
  assert(verb.size() == 3 && verb[0] == '.' && verb[2] == 'f' && verb[1] >= '0' && verb[1] <= '9');
  assert(std::holds_alternative<double>(v));
  return strconv::FormatFloatF(std::get<double>(v), verb[1] - '0');
}

using analyzer::metrics::DiskReadings;

const Column<DiskReadings> kReadingColumns[] = {
    {"SCSI Failures", "%.0f\t", [](const DiskReadings& r) { return Maybe(r.SCSIFailures); }},
    {"CS IOLAT(s)", "%.2f\t", [](const DiskReadings& r) { return Maybe(r.CSAVGLatency); }},
    {"Disk RD_LAT(s)", "%.2f\t", [](const DiskReadings& r) { return Maybe(r.DiskReadAVGLatency); }},
    {"WR_LAT(s)", "%.2f\t", [](const DiskReadings& r) { return Maybe(r.DiskWriteAVGLatency); }},
    {"SMART 5", "%.0f\t", [](const DiskReadings& r) { return Maybe(r.SMART5); }},
    {"187", "%.0f\t", [](const DiskReadings& r) { return Maybe(r.SMART187); }},
    {"188", "%.0f\t", [](const DiskReadings& r) { return Maybe(r.SMART188); }},
    {"197", "%.0f\t", [](const DiskReadings& r) { return Maybe(r.SMART197); }},
    {"198", "%.0f\t", [](const DiskReadings& r) { return Maybe(r.SMART198); }},
    {"233", "%.0f\t", [](const DiskReadings& r) { return Maybe(r.SMART233); }},
    {"Healthy", "%t\t", [](const DiskReadings& r) { return Maybe(r.SMARTSelfcheck); }},
};

// The blank before %d matches the one PrintHeader puts before the first header, which keeps the
// first column aligned.
const Column<csvlog::Alert> kAlertColumns[] = {
    {"CS", " %d\t", [](const csvlog::Alert& a) { return CellValue(a.CSID); }},
    {"Node", "%s\t", [](const csvlog::Alert& a) { return CellValue(a.Node); }},
    {"Disk", "%s\t", [](const csvlog::Alert& a) { return CellValue(a.Device); }},
    {"Status", "%s\t", [](const csvlog::Alert& a) { return CellValue(a.Alert); }},
    {"Time", "%s\t", [](const csvlog::Alert& a) { return CellValue(csvlog::FormatTime(a.Time)); }},
    {"Health(%)", "%.0f\t", [](const csvlog::Alert& a) { return CellValue(a.Health * 100); }},
};

}  // namespace

std::span<const Column<DiskReadings>> readingColumns() { return kReadingColumns; }

const Table<csvlog::Alert>& alertsTable() {
  // The table keeps only a span, which stays valid because kAlertColumns has static storage.
  static const Table<csvlog::Alert> table(kAlertColumns);
  return table;
}

void printCell(tabwriter::Writer& w, std::string_view format, const CellValue& v) {
  // The format is ignored here, its leading text included: a missing value under " %d\t" prints
  // without the blank.
  if (std::holds_alternative<std::monostate>(v)) {
    w.Write("n/a\t");
    return;
  }
  // For " %.2f\t", pct is 1 and the scan passes ".2" to stop at the f. The cell is then " ", the
  // value under ".2f", and "\t".
  const size_t pct = format.find('%');
  assert(pct != std::string_view::npos);
  size_t end = pct + 1;
  while (end < format.size() &&
         (format[end] == '.' || (format[end] >= '0' && format[end] <= '9'))) {
    ++end;
  }
  assert(end < format.size());
  ++end;  // the verb's letter
  std::string cell(format.substr(0, pct));
  cell += formatVerb(format.substr(pct + 1, end - pct - 1), v);
  cell += format.substr(end);
  w.Write(cell);
}

Error listAlerts(const std::string& dir, io::Writer& out) {
  auto reader = csvlog::NewAlertReader(dir);
  if (!reader) return reader.error();

  tabwriter::Writer w(out, 0, 1, ' ');
  alertsTable().PrintHeader(w);
  Error err;
  for (;;) {
    auto a = (*reader)->Read();
    if (!a) {
      // End of file is the normal way out of the loop and is not reported.
      if (a.error() != csv::ErrEOF()) err = a.error();
      break;
    }
    alertsTable().PrintRow(w, *a);
  }
  // The rows read so far are printed also when a later one failed.
  Error flushErr = w.Flush();
  // A read error takes precedence over a flush error, as only one can be returned.
  return err ? err : flushErr;
}

cli::Command alertsCommand(ProcessLogger logger) {
  return {
      .name = "alerts",
      .usage = "list alerts from alerts.csv log",
      .flags = logFlags(),
      .before = exitOnError([logger](cli::CommandContext& c) { return setupLogging(c, *logger); }),
      .action = exitOnError(
          [](cli::CommandContext& c) { return listAlerts(c.String("log.dir"), c.Stdout()); }),
  };
}

}  // namespace diskmon::cmd
