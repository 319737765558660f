// The "sidecar" command: process logging set-up and the service run.
#pragma once

#include <memory>
#include <vector>

#include "pkg/platform/cli/app.h"
#include "pkg/platform/log/logger.h"

namespace diskmon::cmd {

// The process logger shared by the commands of one application; the Before
// step replaces its settings.
using ProcessLogger = std::shared_ptr<log::Logger>;

// The logging flags shared with the "alerts" command, in their order:
// log.level, log.formatter, log.file, log.dir.
std::vector<cli::Flag> logFlags();

// Builds the process logger from the running command's flags log.level,
// log.formatter, log.stdout, log.dir, dc.name and log.file. Without
// log.stdout, records go to log.dir/dc.name/log.file, opened at the first
// record and rotated at 500 MB with 3 compressed backups.
Error setupLogging(cli::CommandContext& c, log::Logger& logger);

// Runs the service until it fails or the command's token is cancelled.
Error sidecar(cli::CommandContext& c, const log::Logger& logger);

cli::Command sidecarCommand(ProcessLogger logger);

}  // namespace diskmon::cmd
