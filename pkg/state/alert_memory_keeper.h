// Keeps an Analyzer's 7-day alert memory (analyzer::AlertMemory) in a file
// (alert_memory.h) across restarts, so that a restart does not let out again
// what was let out within the last 7 days.
//
//   auto keeper = std::make_shared<state::AlertMemoryKeeper>(
//       log, state::AlertMemoryPath(stateDir, dcName), analyzer->AlertRegistry());
//   keeper->Load(clock.Now());                            // before Run
//   analyzer->SetAfterBatch([keeper] { keeper->Save(); });
//
// Load puts the file's alerts that still count into the memory. A missing
// file leaves the memory empty; one that cannot be read, is broken or of
// another format version is moved aside (fsutil::LoadFile) and logged at
// warning level, "Unreadable alert memory moved aside" with the fields
// "error", "file" and "moved_to", and the memory is left as it is (empty at
// start): a start never fails for it. Save writes the memory (fsutil::WriteFileAtomic) when it
// changed since the last write or load; a failed write is logged at error
// level, "Failed to save the alert memory" with "error" and "file", and
// tried again at the next Save.
//
// Load and Save are called by one thread at a time (Load before the
// Analyzer's task starts, Save on that task); the memory itself may change
// on any thread meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/analyzer/alerts.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/log/logger.h"

namespace diskmon::state {

inline constexpr std::string_view kAlertMemoryMovedAsideMessage =
    "Unreadable alert memory moved aside";
inline constexpr std::string_view kAlertMemorySaveFailedMessage = "Failed to save the alert memory";

class AlertMemoryKeeper {
 public:
  // Keeps memory, which must outlive the keeper, in the file at path.
  AlertMemoryKeeper(log::Logger log, std::string path, analyzer::AlertMemory& memory);
  AlertMemoryKeeper(const AlertMemoryKeeper&) = delete;
  AlertMemoryKeeper& operator=(const AlertMemoryKeeper&) = delete;

  // Replaces what the memory holds with the file's alerts that still count
  // at now (those let out less than 7 days before it). Logs at info level
  // "Restored the alert memory" with "file" and "alerts" (their number) when
  // it read a file.
  void Load(TimePoint now);

  // Writes the memory to the file when it changed since the last
  // successful write or Load (or since construction).
  void Save();

 private:
  // Constant after construction.
  const log::Logger log;
  const std::string path;
  analyzer::AlertMemory& memory;

  // Touched only by the thread that calls Load or Save.
  uint64_t saved;  // the memory's Version() that the file holds
};

}  // namespace diskmon::state
