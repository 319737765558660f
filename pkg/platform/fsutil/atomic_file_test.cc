#include "pkg/platform/fsutil/atomic_file.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

namespace diskmon::fsutil {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string tmpl = (base / "fsutil-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The names in a folder (not recursive).
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Loads path, keeping what decode was given.
struct Loaded {
  LoadResult result;
  std::string text;
  int calls = 0;
};
Loaded Load(const std::string& path, Error refuse = {}) {
  Loaded l;
  l.result = LoadFile(path, [&](std::string_view text) {
    ++l.calls;
    l.text = text;
    return refuse;
  });
  return l;
}

TEST(WriteFileAtomicTest, RoundTripCreatesFoldersAndReplacesWhole) {
  TempDir dir;
  const std::string path = dir.File("state/dc1/memory.json");
  ASSERT_FALSE(WriteFileAtomic(path, "a longer first content\n"));
  ASSERT_FALSE(WriteFileAtomic(path, "second"));
  Loaded l = Load(path);
  EXPECT_EQ(l.result.outcome, LoadOutcome::kLoaded);
  EXPECT_FALSE(l.result.error);
  EXPECT_EQ(l.calls, 1);
  EXPECT_EQ(l.text, "second") << "the old content is gone, not overwritten in place";
  EXPECT_EQ(ModeOf(path), 0644u);
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(ModeOf(dir.File("state/dc1")), 0755u & ~umask);
  EXPECT_EQ(Names(dir.File("")), std::set<std::string>{"state"});
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Empty content and another mode.
  ASSERT_FALSE(WriteFileAtomic(path, "", 0600));
  EXPECT_EQ(Load(path).text, "");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(WriteFileAtomicTest, OverwritesATemporaryFileLeftByACrash) {
  TempDir dir;
  const std::string path = dir.File("memory.json");
  WriteFile(path + ".tmp", std::string(4096, 'x'));
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0), 0);
  ASSERT_FALSE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(Names(dir.File("")), std::set<std::string>{"memory.json"});
}

TEST(WriteFileAtomicTest, FailuresNameTheStepAndKeepTheOldFile) {
  TempDir dir;
  WriteFile(dir.File("plain"), "a file, not a folder");
  fs::create_directories(dir.File("folder/inside"));
  WriteFile(dir.File("kept"), "old");
  struct Case {
    const char* name;
    std::string path;
    std::string wantError;
  };
  const Case cases[] = {
      {"a file where a folder should be", dir.File("plain/dc1/memory.json"),
       "mkdir " + dir.File("plain") + ": Not a directory"},
      {"a folder where the file should be", dir.File("folder"),
       "rename " + dir.File("folder.tmp") + " " + dir.File("folder") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    Error err = WriteFileAtomic(c.path, "new");
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.wantError) << c.name;
    EXPECT_FALSE(fs::exists(c.path + ".tmp")) << c.name << ": the temporary file is removed";
  }
  // A temporary file that cannot be opened leaves the old file as it was.
  fs::create_directories(dir.File("kept.tmp"));
  Error err = WriteFileAtomic(dir.File("kept"), "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + dir.File("kept.tmp") + ": Is a directory");
  EXPECT_EQ(ReadFile(dir.File("kept")), "old");
}

TEST(LoadFileTest, MissingFileIsNotDecoded) {
  TempDir dir;
  for (const std::string& path : {dir.File("none.json"), dir.File("no/folder/none.json")}) {
    Loaded l = Load(path);
    EXPECT_EQ(l.result.outcome, LoadOutcome::kMissing) << path;
    EXPECT_FALSE(l.result.error) << path;
    EXPECT_EQ(l.calls, 0) << path;
  }
}

TEST(LoadFileTest, RefusedOrUnreadableFileIsMovedAside) {
  TempDir dir;
  const Error refused = Error::New("bad version");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // puts something at the path
    Error refuse;
    int wantCalls;
    std::string wantError;  // {path} stands for the path
  };
  const Case cases[] = {
      {"decode refuses the content", [](const std::string& p) { WriteFile(p, "{\"version\":9}"); },
       refused, 1, "bad version"},
      {"a folder in the file's place",
       [](const std::string& p) { fs::create_directories(p + "/x"); },
       {},
       0,
       "read {path}: Is a directory"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(std::string(c.name) + ".json");
    c.make(path);
    // An earlier file moved aside is replaced (a folder can replace only
    // a folder).
    if (fs::is_regular_file(path)) WriteFile(path + ".corrupt", "older");
    const std::string before = fs::is_regular_file(path) ? ReadFile(path) : "";
    Loaded l = Load(path, c.refuse);
    EXPECT_EQ(l.result.outcome, LoadOutcome::kMovedAside) << c.name;
    EXPECT_EQ(l.calls, c.wantCalls) << c.name;
    std::string want = c.wantError;
    if (size_t at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(l.result.error.Text(), want) << c.name;
    if (c.refuse) {
      EXPECT_EQ(l.result.error, c.refuse) << c.name << ": decode's error as it is";
    }
    EXPECT_EQ(l.result.movedTo, path + ".corrupt") << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
    if (fs::is_regular_file(path + ".corrupt")) {
      EXPECT_EQ(ReadFile(path + ".corrupt"), before) << c.name;
    }
    // The next load starts afresh.
    EXPECT_EQ(Load(path).result.outcome, LoadOutcome::kMissing) << c.name;
  }
}

TEST(LoadFileTest, FileStaysWhenItCannotBeMovedAside) {
  TempDir dir;
  const std::string path = dir.File("memory.json");
  WriteFile(path, "garbage");
  fs::create_directories(path + ".corrupt/occupied");
  Loaded l = Load(path, Error::New("not JSON"));
  EXPECT_EQ(l.result.outcome, LoadOutcome::kMovedAside);
  EXPECT_EQ(l.result.error.Text(),
            "not JSON; moving it aside: rename " + path + " " + path + ".corrupt: Is a directory");
  EXPECT_EQ(l.result.movedTo, "");
  EXPECT_EQ(ReadFile(path), "garbage");
}

// The content of version n of the file in the crash test: its number, then
// tens of kilobytes that depend on it (a torn file mixes two versions or ends
// early, and differs from every version). Cheap to make, so that the writer
// spends its time writing.
std::string Version(uint64_t n) {
  const size_t size = 48 * 1024 + (n % 5) * 4096;
  return "version " + std::to_string(n) + "\n" + std::string(size, static_cast<char>('a' + n % 26));
}

// The version number of a file's content, or -1 when the content is not
// exactly one of the versions.
int64_t VersionOf(const std::string& text) {
  if (!text.starts_with("version ")) return -1;
  const uint64_t n = std::strtoull(text.c_str() + 8, nullptr, 10);
  return Version(n) == text ? static_cast<int64_t>(n) : -1;
}

// A child rewrites the file in a loop and is killed with SIGKILL at a
// different moment each round: what is left is always one whole version,
// never older than the last one seen. In memory (/dev/shm) where there is
// one: the flushes then cost nothing, so each round's kill lands somewhere
// among dozens of rewrites, in any of their steps, rather than nearly always
// in a flush to a disk (a SIGKILL does not undo what reached the page cache
// in either case).
TEST(WriteFileAtomicTest, KilledWriterLeavesOldOrNewContentNeverTorn) {
  TempDir dir(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const std::string path = dir.File("dc1/memory.json");
  ASSERT_FALSE(WriteFileAtomic(path, Version(0)));
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> delayUs(0, 3000);
  int64_t last = 0;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // Goes on from the version on disk; tells the parent once it has
      // written one, so that every round replaces the file at least once.
      uint64_t n = static_cast<uint64_t>(VersionOf(ReadFile(path))) + 1;
      for (bool told = false;; ++n) {
        if (WriteFileAtomic(path, Version(n))) ::_exit(2);
        if (!told) told = ::write(ready[1], "x", 1) == 1;
      }
    }
    ::close(ready[1]);
    pollfd p{.fd = ready[0], .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "round " << round;
    ::usleep(static_cast<useconds_t>(delayUs(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the writer failed, status " << status;

    const int64_t n = VersionOf(ReadFile(path));
    ASSERT_GE(n, 0) << "round " << round << ": torn file";
    EXPECT_GT(n, last) << "round " << round << ": the child's first write is kept";
    last = n;
    // Nothing but the file and perhaps the temporary file of the killed write.
    std::set<std::string> names = Names(dir.File("dc1"));
    names.erase("memory.json.tmp");
    EXPECT_EQ(names, std::set<std::string>{"memory.json"}) << "round " << round;
  }
}

}  // namespace
}  // namespace diskmon::fsutil
