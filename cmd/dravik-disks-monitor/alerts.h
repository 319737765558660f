// The "alerts" command: lists the alerts recorded in the CSV alert log.
#pragma once

#include "cmd/dravik-disks-monitor/sidecar.h"
#include "pkg/platform/cli/app.h"

namespace diskmon::cmd {

cli::Command alertsCommand(ProcessLogger logger);

}  // namespace diskmon::cmd
