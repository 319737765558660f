// The command-line application: its record and its four commands.
#pragma once

#include <functional>

#include "pkg/platform/cli/app.h"

namespace diskmon::cmd {

// The application with the commands version, sidecar, alerts and health.
cli::App NewApp();

// Wraps a command step so that any error it returns ends the process with
// exit status 1.
cli::CommandFunc exitOnError(std::function<Error(cli::CommandContext&)> f);

}  // namespace diskmon::cmd
