// Help texts of an application and of its commands.
//
// Application help:
//
//   NAME:
//      tool - does things
//
//   USAGE:
//      tool [global options] command [command options] [arguments...]
//
//   VERSION:                     (only when the version is shown)
//      1.2.3
//
//   COMMANDS:
//      serve    run the service
//      help, h  Shows a list of commands or help for one command
//
//   GLOBAL OPTIONS:
//      --help, -h     show help
//      --version, -v  print the version   (only when the version is shown)
//
// Command help:
//
//   NAME:
//      tool serve - run the service
//
//   USAGE:
//      tool serve [command options] [arguments...]
//
//   OPTIONS:
//      --workers value  number of workers (default: 4)
//      --verbose        log more (default: false)
//      --help, -h       show help
//
// Columns are padded with blanks to the widest entry plus two. A switch shows
// no "value"; a flag whose default text is empty shows no "(default: ...)".
#pragma once

#include <string>

#include "pkg/platform/cli/app.h"

namespace diskmon::cli {

std::string AppHelp(const App& app);
std::string CommandHelp(const App& app, const Command& command);

}  // namespace diskmon::cli
