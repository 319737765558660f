/*
 * Fetches the health rows of a running service and prints them as a table. The command's action
 * calls listHealths, which gets the rows through getHealths, sorts them and hands them to
 * printHealths; healthURL turns the given address into the request URL first. Nothing is written
 * until every row has been decoded, so a failed fetch leaves the output empty.
 */
#include "cmd/dravik-disks-monitor/health.h"

#include <algorithm>

#include "cmd/dravik-disks-monitor/alerts.h"
#include "cmd/dravik-disks-monitor/app.h"
#include "cmd/dravik-disks-monitor/health_rows.h"
#include "cmd/dravik-disks-monitor/http_get.h"
#include "pkg/platform/strconv/strconv.h"
#include "pkg/platform/tabwriter/tabwriter.h"
#include "pkg/platform/url/url.h"

namespace diskmon::cmd {

Result<std::string> healthURL(std::string_view address) {
  if (address.find("://") == std::string_view::npos) {
    return "http://" + std::string(address) + "/v1/health";
  }
  Result<url::URL> u = url::Parse(address);
  if (u && u->scheme != "http") {
    return Fail(
        Errorf("monitor address {}: unsupported scheme \"{}\" (the service answers "
               "plain http; give host:port or http://host:port)",
               strconv::Quote(address), u->scheme));
  }
  if (!u || u->host.empty() || !u->userinfo.empty() || (!u->path.empty() && u->path != "/") ||
      !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return Fail(Errorf("monitor address {}: expected http://host:port", strconv::Quote(address)));
  }
  return "http://" + u->host + "/v1/health";
}

Result<std::vector<server::DeviceHealth>> getHealths(const Context& ctx,
                                                     const std::string& address) {
  Result<std::string> url = healthURL(address);
  if (!url) return Fail(url.error());
  auto body = httpGet(ctx, *url);
  if (!body) return Fail(body.error());
  return decodeHealths(std::move(*body));
}

namespace {

using server::DeviceHealth;

const Column<DeviceHealth> kHealthColumns[] = {
    {"CS", " %d\t", [](const DeviceHealth& r) { return CellValue(r.CSID); }},
    {"Status", "%s\t", [](const DeviceHealth& r) { return Maybe(r.CSStatus); }},
    {"Node", "%s\t", [](const DeviceHealth& r) { return CellValue(r.Node); }},
    {"Disk", "%s\t", [](const DeviceHealth& r) { return CellValue(r.Device); }},
    {"Health", "%.2f\t", [](const DeviceHealth& r) { return Maybe(r.Health); }},
};

}  // namespace

const Table<DeviceHealth>& healthTable() {
  // Built on the first call and shared by later ones.
  static const Table<DeviceHealth> table(kHealthColumns);
  return table;
}

Error printHealths(const std::vector<DeviceHealth>& rows, io::Writer& out) {
  tabwriter::Writer w(out, 0, 1, ' ');
  healthTable().PrintHeader(w);
  for (const DeviceHealth& r : rows) healthTable().PrintRow(w, r);
  // Column widths depend on all rows, so the flush comes last, and its result is the result of
  // printing.
  return w.Flush();
}

Error listHealths(const Context& ctx, const std::string& address, io::Writer& out) {
  auto rows = getHealths(ctx, address);
  if (!rows) return rows.error();
  // A stop requested while the rows came in: the listing is not wanted.
  if (Error err = ctx.Err()) return err;
  // The sort is stable, so disks of one CS stay in the order the service gave.
  std::stable_sort(rows->begin(), rows->end(),
                   [](const auto& a, const auto& b) { return a.CSID < b.CSID; });
  return printHealths(*rows, out);
}

cli::Command healthCommand() {
  return {
      .name = "health",
      .usage = "list disk's health",
      .flags = {cli::Flag::Text("monitor.address", "127.0.0.1:9988",
                                "address on which disk monitor API listen")},
      .action = exitOnError([](cli::CommandContext& c) -> Error {
        Error err = listHealths(c.Context(), c.String("monitor.address"), c.Stdout());
        // The error is dropped only when the context has ended; any other failure goes on to
        // exitOnError.
        if (err && c.Context().Err()) return {};  // a requested stop
        return err;
      }),
  };
}

}  // namespace diskmon::cmd
