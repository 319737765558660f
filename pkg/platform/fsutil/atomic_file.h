// State files that a crash never leaves half-written.
//
// WriteFileAtomic replaces a file as a whole: the new content goes to a
// temporary file in the same folder, is flushed to disk, and is renamed over
// the old file; the folder is flushed too, so the rename itself survives a
// power loss. Whatever moment the process or the machine stops at, the file
// holds either its old content (or does not exist, when it did not before)
// or the new one.
//
// LoadFile is the other half: it reads such a file and hands it to a decoder;
// a file that cannot be read or decoded is moved aside with the suffix
// ".corrupt" (kept for a person to look at) so that the caller can go on as
// if there were none, and so that the next write does not destroy it.
//
//   if (Error err = fsutil::WriteFileAtomic(dir + "/dc1/state.json", text)) {
//     log.WithError(err).Error("Failed to save the state");
//   }
//
//   fsutil::LoadResult r = fsutil::LoadFile(path, [&](std::string_view text) {
//     auto s = Decode(text);
//     if (!s) return s.error();
//     state = *std::move(s);
//     return Error();
//   });
//   if (r.outcome == fsutil::LoadOutcome::kMovedAside) {
//     log.WithError(r.error).Warn("Unreadable state file moved aside");
//   }
//
// One writer per path at a time: all writers of a path use the same
// temporary file (path + ".tmp"). A temporary file that a crash left behind
// is overwritten by the next write.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "pkg/platform/error/error.h"

namespace diskmon::fsutil {

// What a temporary file's name adds to the path it replaces.
inline constexpr std::string_view kTempSuffix = ".tmp";
// What LoadFile adds to the name of a file it moves aside.
inline constexpr std::string_view kCorruptSuffix = ".corrupt";

// Creates the folder dir and every missing folder above it with mode 0755
// (less the process's umask); an existing folder is left as it is. Fails,
// naming the folder that could not be made, when a component exists and is
// no folder or cannot be created: "mkdir /var/lib/x: Permission denied".
Error MakeDirs(const std::string& dir);

// Replaces the file at path with data, as described at the top:
//   1. creates path's folder as MakeDirs does;
//   2. writes data to path + ".tmp" (created or truncated, then given mode
//      exactly) and flushes it to disk (fsync);
//   3. renames it over path;
//   4. flushes the folder (fsync), so that the rename is on disk.
// Errors name the step and the file: "open /d/f.tmp: No space left on
// device", "write ...", "fsync ...", "rename /d/f.tmp /d/f: Is a directory",
// "fsync folder /d: ...". When a step before the rename fails, the temporary
// file is removed and path is untouched; when only the folder's flush fails,
// path already holds data, which may not yet be safe from a power loss.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

enum class LoadOutcome {
  kMissing,    // no file at path; decode was not called
  kLoaded,     // read and decode succeeded
  kMovedAside  // unreadable or refused by decode: see error and movedTo
};

struct LoadResult {
  LoadOutcome outcome = LoadOutcome::kMissing;
  // kMovedAside: why the file was not used, the reading error ("read /d/f:
  // Is a directory") or decode's error as it is; when the move failed as
  // well, that failure follows: "<reason>; moving it aside: rename /d/f
  // /d/f.corrupt: ...". Empty otherwise.
  Error error{};
  // kMovedAside: the file's new path (path + ".corrupt"), or empty when the
  // move failed and the file is still at path.
  std::string movedTo{};
};

// Reads the whole file at path and calls decode with its content. A file
// that cannot be read (other than a missing one) or that decode refuses
// (returns an error) is renamed to path + ".corrupt", replacing a file that
// an earlier load moved there. decode is called at most once; whatever it
// kept from a refused content is the caller's to discard.
LoadResult LoadFile(const std::string& path, const std::function<Error(std::string_view)>& decode);

}  // namespace diskmon::fsutil
