// The "alerts" command: lists the alerts recorded in the CSV alert log
// log.dir/alerts.csv as an aligned table on standard output. The cell
// printer is shared with the "health" command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/dravik-disks-monitor/sidecar.h"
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

// The listing: reads the alerts of dir/alerts.csv in file order and prints
// the header line and one line per alert to out. Fails with the reader's
// error (nothing printed when the file cannot be opened or its header is
// wrong; the earlier rows printed when a later row is bad).
Error listAlerts(const std::string& dir, io::Writer& out);

}  // namespace diskmon::cmd
