/*
 * Bridges an in-memory alert registry and its file by comparing version counters. Load decodes the
 * file into entries, turns them into remembered alerts and hands them to the memory in one
 * Restore; Save goes the other way, from Entries to an atomic write. Both end by setting saved,
 * the version the file stands for, and Save returns early while the memory still has that version.
 */
#include "pkg/state/alert_memory_keeper.h"

#include "pkg/platform/fsutil/atomic_file.h"
#include "pkg/state/alert_memory.h"

namespace diskmon::state {

// What the file keeps is what the memory holds back.
static_assert(kAlertMemoryAge == analyzer::kAlertMemory,
              "the alert memory file and the Analyzer's memory must count the same 7 days");

// Starting saved at the current version makes an untouched memory count as already written, so a
// Save before any change creates no file.
AlertMemoryKeeper::AlertMemoryKeeper(log::Logger log, std::string path,
                                     analyzer::AlertMemory& memory)
    : log(std::move(log)), path(std::move(path)), memory(memory), saved(memory.Version()) {}

void AlertMemoryKeeper::Load(TimePoint now) {
  std::vector<AlertMemoryEntry> entries;
  // entries is filled only once the whole text has decoded; a decode error goes back to LoadFile
  // instead.
  fsutil::LoadResult r = fsutil::LoadFile(path, [&](std::string_view text) {
    auto decoded = DecodeAlertMemory(text, now);
    if (!decoded) return decoded.error();
    entries = std::move(*decoded);
    return Error();
  });
  switch (r.outcome) {
    case fsutil::LoadOutcome::kMissing:
      return;
    case fsutil::LoadOutcome::kMovedAside:
      log.WithFields({{"error", r.error}, {"file", path}, {"moved_to", r.movedTo}})
          .Warn(kAlertMemoryMovedAsideMessage);
      return;
    case fsutil::LoadOutcome::kLoaded:
      break;
  }
  std::vector<analyzer::RememberedAlert> remembered;
  remembered.reserve(entries.size());
  for (AlertMemoryEntry& e : entries) {
    remembered.push_back(analyzer::RememberedAlert{
        e.CSID, analyzer::DeviceAlert{std::move(e.Device), std::move(e.Alert), e.Time}});
  }
  memory.Restore(remembered, now);
  saved = memory.Version();
  log.WithFields({{"file", path}, {"alerts", static_cast<int64_t>(remembered.size())}})
      .Info("Restored the alert memory");
}

void AlertMemoryKeeper::Save() {
  // The version first: a change made while the entries are listed is
  // written by the next Save at the latest.
  const uint64_t version = memory.Version();
  if (version == saved) return;
  const std::vector<analyzer::RememberedAlert> remembered = memory.Entries();
  std::vector<AlertMemoryEntry> entries;
  entries.reserve(remembered.size());
  for (const analyzer::RememberedAlert& r : remembered) {
    entries.push_back(AlertMemoryEntry{.Time = r.Alert.Time,
                                       .Alert = r.Alert.Alert,
                                       .CSID = r.CSID,
                                       .Device = r.Alert.Device,
                                       .Node = std::nullopt,
                                       .Health = std::nullopt});
  }
  if (Error err = fsutil::WriteFileAtomic(path, EncodeAlertMemory(entries))) {
    log.WithFields({{"error", err}, {"file", path}}).Error(kAlertMemorySaveFailedMessage);
    // saved stays behind version, so the next Save gets past the check above.
    return;
  }
  saved = version;
}

}  // namespace diskmon::state
