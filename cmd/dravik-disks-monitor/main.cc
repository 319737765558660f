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
  // First, before any thread starts, so that every thread inherits the mask
  // and only the signal watcher receives SIGINT, SIGTERM and SIGHUP (which
  // then never ends the process, also while it starts).
  diskmon::cli::BlockSignals();
  // The allocator would give each busy thread an arena of its own (up to
  // eight per core); every scrape allocates its answers on eight querier
  // workers, and the pages they free stayed resident in as many arenas
  // (about 340 MB at 10,000 disks against 150 MB with two). Two arenas
  // cost no measurable scrape time.
  mallopt(M_ARENA_MAX, 2);
  // Blocks of 1 MiB and more (the shared HTTP answers, up to tens of
  // megabytes at 10,000 disks, and their gzip forms; Prometheus's answers)
  // are mapped on their own and given back to the system when freed. Left
  // to itself the allocator raises this threshold to the size of every
  // such block freed (up to 32 MiB), so that the next answers come from the
  // arenas, whose freed pages stay resident: the memory a burst of requests
  // and the answers they held did not return after the load.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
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
