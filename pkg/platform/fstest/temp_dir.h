// A temporary folder for tests and benchmarks.
//
//   fstest::TempDir dir;                       // /tmp/diskmon-test-XXXXXX
//   WriteConfig(dir.File("analyzers.yml"));    // a path inside it
//   ...                                        // removed with all it holds
//                                              // at the end of the scope
//
// The folder is made fresh (mkdtemp) under the system's temporary folder
// ($TMPDIR, else /tmp). A folder that cannot be made ends the process with
// the reason: nothing of a test could be trusted without it.
#pragma once

#include <string>

namespace diskmon::fstest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace diskmon::fstest
