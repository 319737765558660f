/*
 * Puts the command-line application together from its commands and supplies the wrapper that turns
 * a step's error into an exit status.
 */
#include "cmd/dravik-disks-monitor/app.h"

#include "buildvar/buildvar.h"
#include "cmd/dravik-disks-monitor/alerts.h"
#include "cmd/dravik-disks-monitor/explain.h"
#include "cmd/dravik-disks-monitor/health.h"
#include "cmd/dravik-disks-monitor/sidecar.h"
#include "cmd/dravik-disks-monitor/version.h"
#include "pkg/platform/cli/exit_error.h"

namespace diskmon::cmd {

cli::CommandFunc exitOnError(std::function<Error(cli::CommandContext&)> f) {
  return [f = std::move(f)](cli::CommandContext& c) -> Error {
    // An empty Error is false, so a successful step falls through to the empty result.
    if (Error err = f(c)) return cli::ExitError(err, 1);
    return {};
  };
}

cli::App NewApp() {
  // The commands that log share this one logger, and shared ownership keeps it alive after NewApp
  // returns.
  auto logger = std::make_shared<log::Logger>();
  return {
      .name = "dravik-disks-monitor",
      .usage = buildvar::ProductName + " Storage disks monitoring service",
      .hide_version = true,
      .version = buildvar::Version,
      .commands = {versionCommand(), sidecarCommand(logger), alertsCommand(logger), healthCommand(),
                   explainCommand()},
  };
}

}  // namespace diskmon::cmd
