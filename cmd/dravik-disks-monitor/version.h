#pragma once

#include "pkg/platform/cli/app.h"

namespace diskmon::cmd {

// The "version" command: four lines of build information on standard output.
cli::Command versionCommand();

}  // namespace diskmon::cmd
