#include "cmd/dravik-disks-monitor/health.h"

#include "cmd/dravik-disks-monitor/app.h"

namespace diskmon::cmd {

cli::Command healthCommand() {
  return {
      .name = "health",
      .usage = "list disk's health",
      .flags = {cli::Flag::Text("monitor.address", "127.0.0.1:9988",
                                "address on which disk monitor API listen")},
      // The listing needs the service's health endpoint, which this build
      // does not serve yet.
      .action = exitOnError([](cli::CommandContext&) {
        return Error::New("health: listing is not available yet in this build");
      }),
  };
}

}  // namespace diskmon::cmd
