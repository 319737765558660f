// The "health" command: fetches the per-disk health rows of a running
// service from http://<monitor.address>/v1/health (the address as host:port
// or http://host:port) and prints them as an
// aligned table on standard output, sorted by CS ID.
//
// The fetch has no time limit; SIGINT or SIGTERM aborts it, and the command
// then ends with status 0 (a requested stop, as for every command) without
// printing anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/dravik-disks-monitor/alerts.h"
#include "pkg/platform/cli/app.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/io/writer.h"
#include "pkg/server/device_health.h"

namespace diskmon::cmd {

cli::Command healthCommand();

// The URL of the health rows of the service at address: host:port, or
// http://host:port (the scheme in any case, a trailing slash allowed). Any
// other scheme, or a path, fails with a text that names the address.
Result<std::string> healthURL(std::string_view address);

// The rows of http://<address>/v1/health, in the order the service gave
// them. Fails with the HTTP client's error (which names the URL; a context
// error when ctx ends first) or the decoder's error (health_rows.h), whatever
// the answer's status code.
Result<std::vector<server::DeviceHealth>> getHealths(const Context& ctx,
                                                     const std::string& address);

// The table of the health listing: "CS", "Status" (the CS status), "Node",
// "Disk" and "Health" (the fraction 0 to 1, "%.2f\t"), then the reading
// columns of the alerts listing.
const Table<server::DeviceHealth>& healthTable();

// Prints the header line and one line per row, in the order given.
Error printHealths(const std::vector<server::DeviceHealth>& rows, io::Writer& out);

// The listing: fetches the rows, sorts them by CS ID and prints them. On
// failure, and when ctx ends before the rows are in, nothing is printed.
Error listHealths(const Context& ctx, const std::string& address, io::Writer& out);

}  // namespace diskmon::cmd
