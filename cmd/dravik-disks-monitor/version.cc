/*
 * Formats the build variables into one string and hands it to the command's standard output in a
 * single write, so the action has one failure to handle: a write error, returned as an exit error
 * with code 1.
 */
#include "cmd/dravik-disks-monitor/version.h"

#include <fmt/format.h>

#include "buildvar/buildvar.h"
#include "pkg/platform/cli/exit_error.h"

namespace diskmon::cmd {

cli::Command versionCommand() {
  return {
      .name = "version",
      .usage = "print version information",
      .action = [](cli::CommandContext& c) -> Error {
        std::string out = fmt::format(
            "dravik-disks-monitor, version {}\n"
            "  build user:\t{}\n"
            "  build date:\t{}\n"
            "  toolchain:\t{}\n",
            buildvar::Version, buildvar::BuildUser, buildvar::BuildDate,
            buildvar::ToolchainVersion);
        if (Error err = c.Stdout().Write(out)) return cli::ExitError(err, 1);
        return {};
      },
  };
}

}  // namespace diskmon::cmd
