/*
 * Checks that each folder starts empty and distinct, and that nested content goes with it when the
 * scope ends.
 */
#include "pkg/platform/fstest/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace diskmon::fstest {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, AFreshFolderRemovedWithItsContents) {
  // Declared outside the inner scope so that the path can still be checked after dir is destroyed.
  std::string path;
  {
    TempDir dir;
    TempDir other;
    path = dir.path();
    EXPECT_NE(dir.path(), other.path());
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_EQ(dir.File("a.txt"), path + "/a.txt");
    fs::create_directories(dir.File("sub/deeper"));
    std::ofstream(dir.File("sub/deeper/file")) << "text";
    ASSERT_TRUE(fs::exists(dir.File("sub/deeper/file")));
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace diskmon::fstest
