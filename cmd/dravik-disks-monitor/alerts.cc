#include "cmd/dravik-disks-monitor/alerts.h"

#include "cmd/dravik-disks-monitor/app.h"

namespace diskmon::cmd {

cli::Command alertsCommand(ProcessLogger logger) {
  return {
      .name = "alerts",
      .usage = "list alerts from alerts.csv log",
      .flags = logFlags(),
      .before = exitOnError([logger](cli::CommandContext& c) { return setupLogging(c, *logger); }),
      // The listing needs the CSV alert log reader, which this build does
      // not have yet.
      .action = exitOnError([](cli::CommandContext&) {
        return Error::New("alerts: listing is not available yet in this build");
      }),
  };
}

}  // namespace diskmon::cmd
