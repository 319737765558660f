// The "health" command: lists the per-disk health of a running service.
#pragma once

#include "pkg/platform/cli/app.h"

namespace diskmon::cmd {

cli::Command healthCommand();

}  // namespace diskmon::cmd
