// Helpers shared by this package's tests: a temporary directory and file
// reading, including gzip files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/platform/gziptest/gunzip.h"

namespace diskmon::rotate::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rotate-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "can't read " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out) << "can't write " << path;
}

// The content of a gzip file; fails the test when it is not one (a plain
// file is not accepted).
inline std::string Gunzip(const fs::path& path) {
  SCOPED_TRACE(path.string());
  return gziptest::Gunzip(ReadFile(path));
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
