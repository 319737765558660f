#include "cmd/dravik-disks-monitor/alerts.h"

#include <cassert>

#include "cmd/dravik-disks-monitor/app.h"
#include "pkg/logger/csvlog/csv_alert_reader.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::cmd {
namespace {

// The text of v under verb ("d", "s", "t" or ".<n>f").
std::string formatVerb(std::string_view verb, const CellValue& v) {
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
  assert(verb.size() == 3 && verb[0] == '.' && verb[2] == 'f' && verb[1] >= '0' && verb[1] <= '9');
  assert(std::holds_alternative<double>(v));
  return strconv::FormatFloatF(std::get<double>(v), verb[1] - '0');
}

}  // namespace

void printCell(tabwriter::Writer& w, std::string_view format, const CellValue& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    w.Write("n/a\t");
    return;
  }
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
  w.Write(
      " CS\tNode\tDisk\tStatus\tTime\tHealth(%)\tSCSI Failures\tCS IOLAT(s)\tDisk RD_LAT(s)\t"
      "WR_LAT(s)\tSMART 5\t187\t188\t197\t198\t233\tHealthy\t\n");
  Error err;
  for (;;) {
    auto a = (*reader)->Read();
    if (!a) {
      if (a.error() != csv::ErrEOF()) err = a.error();
      break;
    }
    printCell(w, " %d\t", a->CSID);
    printCell(w, "%s\t", a->Node);
    printCell(w, "%s\t", a->Device);
    printCell(w, "%s\t", a->Alert);
    printCell(w, "%s\t", csvlog::FormatTime(a->Time));
    printCell(w, "%.0f\t", a->Health * 100);
    printCell(w, "%.0f\t", Maybe(a->SCSIFailures));
    printCell(w, "%.2f\t", Maybe(a->CSAVGLatency));
    printCell(w, "%.2f\t", Maybe(a->DiskReadAVGLatency));
    printCell(w, "%.2f\t", Maybe(a->DiskWriteAVGLatency));
    printCell(w, "%.0f\t", Maybe(a->SMART5));
    printCell(w, "%.0f\t", Maybe(a->SMART187));
    printCell(w, "%.0f\t", Maybe(a->SMART188));
    printCell(w, "%.0f\t", Maybe(a->SMART197));
    printCell(w, "%.0f\t", Maybe(a->SMART198));
    printCell(w, "%.0f\t", Maybe(a->SMART233));
    printCell(w, "%t\t", Maybe(a->SMARTSelfcheck));
    w.Write("\n");
  }
  // The rows read so far are printed also when a later one failed.
  Error flushErr = w.Flush();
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
