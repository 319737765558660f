// Helpers shared by this package's tests: file writing, gzip files, folder
// listings and a disk that fills up. Temporary folders come from
// fstest::TempDir, file reading from io::ReadFile.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pkg/platform/gziptest/gunzip.h"
#include "pkg/platform/io/file.h"

namespace diskmon::rotate::testing {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out) << "can't write " << path;
}

// The content of a gzip file; fails the test when it is not one (a plain
// file is not accepted).
inline std::string Gunzip(const fs::path& path) {
  SCOPED_TRACE(path.string());
  Result<std::string> data = io::ReadFile(path.string());
  EXPECT_TRUE(data) << data.error().Text();
  return gziptest::Gunzip(data.value_or(""));
}

// Names of the entries of dir, sorted.
inline std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file system that runs out of room, as Options::write_file: once
// filled, writes take what still fits (room bytes in all) and then fail
// with ENOSPC, as write(2) does on a full disk; Free gives room again. Used
// by one thread at a time.
class FullDisk {
 public:
  void Fill(int64_t room) { room_ = room; }
  void Free() { room_ = -1; }
  std::function<ssize_t(int, const void*, size_t)> Fn() {
    return [this](int fd, const void* buf, size_t n) -> ssize_t {
      if (room_ < 0) return ::write(fd, buf, n);
      if (room_ == 0) {
        errno = ENOSPC;
        return -1;
      }
      const size_t take = std::min(n, static_cast<size_t>(room_));
      ssize_t got = ::write(fd, buf, take);
      if (got > 0) room_ -= got;
      return got;
    };
  }

 private:
  int64_t room_ = -1;  // bytes that still fit; -1 without limit
};

}  // namespace diskmon::rotate::testing
