// Housekeeping of rotated files.
#pragma once

#include <stop_token>
#include <string>

#include "pkg/platform/error/error.h"

namespace diskmon::rotate {

// One pass over the rotated files of `filename` (the entries of its directory
// that ParseBackupName accepts; nothing else is touched):
//   1. Keeps the max_backups newest by the time in their names and deletes
//      the others, compressed or not. max_backups <= 0 keeps all.
//   2. With compress, gzips every kept file that is not compressed yet
//      (GzipFile). An uncompressed file whose ".gz" twin already exists is a
//      leftover of an interrupted pass and is just removed.
// A failure on one file does not stop the pass; the first error is returned.
// Returns early, without error, when stop is requested.
Error CleanUpBackups(const std::string& filename, int max_backups, bool compress,
                     std::stop_token stop);

}  // namespace diskmon::rotate
