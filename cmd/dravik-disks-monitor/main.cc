#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "buildvar/buildvar.h"
#include "cmd/dravik-disks-monitor/app.h"
#include "pkg/analyzer/checkers.h"
#include "pkg/monitor/querier.h"
#include "pkg/platform/cli/signal_watcher.h"

int main(int argc, char** argv) {
  // The allocator would give each busy thread an arena of its own (up to
  // eight per core); every scrape allocates its answers on eight querier
  // workers, and the pages they free stayed resident in as many arenas
  // (about 340 MB at 10,000 disks against 150 MB with two). Two arenas
  // cost no measurable scrape time.
  mallopt(M_ARENA_MAX, 2);
  // Before any thread starts, so that every thread inherits the mask and
  // only the signal watcher receives SIGINT and SIGTERM.
  diskmon::cli::BlockStopSignals();
  diskmon::buildvar::InitToolchainVersion();
  // The program-wide registries are filled before any task runs.
  if (diskmon::Error err = diskmon::monitor::RegisterQueriers()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  if (diskmon::Error err = diskmon::analyzer::RegisterCheckers()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  diskmon::cli::App app = diskmon::cmd::NewApp();
  return app.Run(std::vector<std::string>(argv, argv + argc));
}
