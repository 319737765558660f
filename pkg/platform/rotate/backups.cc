/*
 * Thins out and compresses the rotated files of one current file. listBackups reads the directory
 * and joins the plain and ".gz" names of one rotation into a single record; CleanUpBackups sorts
 * the records newest first, deletes those past the limit and then compresses the rest. Deleting
 * comes first, so no time goes into compressing files that are about to be removed.
 */
#include "pkg/platform/rotate/backups.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "pkg/platform/rotate/backup_name.h"
#include "pkg/platform/rotate/gzip_file.h"

namespace diskmon::rotate {
namespace {

namespace fs = std::filesystem;

// A rotated file with the names it exists under (plain, compressed or both).
struct Rotated {
  TimePoint time;
  std::string plain;       // uncompressed name, when present
  std::string compressed;  // ".gz" name, when present
  std::string key;         // plain form of the name, for ordering and lookup
};

Result<std::vector<Rotated>> listBackups(const std::string& filename, const fs::path& dir) {
  std::map<std::string, Rotated> byKey;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Errorf("read dir {}: {}", dir.string(), ec.message()));
  // On a failed increment the iterator becomes the end iterator and the loop stops, so the error
  // is looked at after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    std::optional<Backup> b = ParseBackupName(filename, entry);
    if (!b) continue;
    // Both "app-<stamp>.log" and "app-<stamp>.log.gz" get the key "app-<stamp>.log" and so share
    // one record.
    std::string key =
        b->compressed ? entry.substr(0, entry.size() - kCompressSuffix.size()) : entry;
    Rotated& r = byKey[key];
    r.time = b->time;
    r.key = key;
    (b->compressed ? r.compressed : r.plain) = entry;
  }
  if (ec) return Fail(Errorf("read dir {}: {}", dir.string(), ec.message()));
  std::vector<Rotated> out;
  for (auto& [key, r] : byKey) out.push_back(std::move(r));
  return out;
}

// A file that is already gone counts as removed.
Error removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove {}: {}", path.string(), std::strerror(errno));
  }
  return {};
}

}  // namespace

Error CleanUpBackups(const std::string& filename, int max_backups, bool compress,
                     std::stop_token stop) {
  fs::path dir = fs::path(filename).parent_path();
  // A bare name such as "app.log" has no parent path, and an empty path can't be listed.
  if (dir.empty()) dir = ".";
  Result<std::vector<Rotated>> listed = listBackups(filename, dir);
  if (!listed) return listed.error();
  std::vector<Rotated>& all = *listed;
  // Newest first.
  std::sort(all.begin(), all.end(), [](const Rotated& a, const Rotated& b) {
    return a.time != b.time ? a.time > b.time : a.key > b.key;
  });

  Error first;
  // Remembers the first error and drops later ones, so the pass can go on.
  auto note = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  // Counts rotations, not files: a plain and compressed pair takes one place. With a limit of 3
  // and five rotations, indexes 3 and 4 are deleted; without a limit keep equals the size and the
  // loop does nothing.
  size_t keep = max_backups > 0 ? static_cast<size_t>(max_backups) : all.size();
  for (size_t i = keep; i < all.size(); ++i) {
    if (!all[i].plain.empty()) note(removeFile(dir / all[i].plain));
    if (!all[i].compressed.empty()) note(removeFile(dir / all[i].compressed));
  }
  if (!compress) return first;

  // A stop request is noticed between files here and between chunks inside GzipFile. A file left
  // plain is picked up by the next pass that compresses.
  for (size_t i = 0; i < std::min(keep, all.size()) && !stop.stop_requested(); ++i) {
    const Rotated& r = all[i];
    if (r.plain.empty()) continue;
    if (!r.compressed.empty()) {
      // A ".gz" only appears once complete, so the plain copy is redundant.
      note(removeFile(dir / r.plain));
      continue;
    }
    note(GzipFile((dir / r.plain).string(),
                  (dir / (r.plain + std::string(kCompressSuffix))).string(), stop));
  }
  return first;
}

}  // namespace diskmon::rotate
