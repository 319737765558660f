/*
 * Checks ReadFile on real files in a temporary directory: contents come back byte for byte, and
 * failures give the operation, path and errno.
 */
#include "pkg/platform/io/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "pkg/platform/fstest/temp_dir.h"

namespace diskmon::io {
namespace {

TEST(ReadFileTest, ReadsTheWholeFile) {
  fstest::TempDir dir;
  // At 200,000 bytes or more this exceeds the 64 KiB read buffer, so the result must be joined
  // from several reads.
  std::string big;
  for (int i = 0; big.size() < 200'000; ++i) big += std::to_string(i) + '\n';
  // The explicit length 5 keeps what follows the NUL byte.
  const std::string withNul("a\0b\r\n", 5);
  for (const std::string& content : {std::string(), withNul, big}) {
    const std::string path = dir.File("f");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    Result<std::string> got = ReadFile(path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, content);
  }
}

TEST(ReadFileTest, ErrorsNameTheOperationPathAndReason) {
  fstest::TempDir dir;
  // Opening a directory read-only succeeds on Linux and the read then fails, so the second case
  // reaches the read error.
  struct Case {
    std::string path;
    std::string wantText;
    std::string wantOp;
    int wantErrno;
  } cases[] = {
      {dir.File("missing"), "open " + dir.File("missing") + ": No such file or directory", "open",
       ENOENT},
      {dir.path(), "read " + dir.path() + ": Is a directory", "read", EISDIR},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ReadFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.wantText);
    const PathError* e = got.error().As<PathError>();
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->op, c.wantOp);
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->errnum, c.wantErrno);
  }
}

}  // namespace
}  // namespace diskmon::io
