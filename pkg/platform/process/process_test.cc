#include "pkg/platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/process/processtest/fake_tool.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::process {
namespace {

using namespace std::chrono_literals;
using fstest::TempDir;
using testing::RecordingScript;
using testing::WriteFile;
using testing::WriteScript;

constexpr Duration kLimit = 30s;

// No child of this test process is left unreaped.
void ExpectNoChildren() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunTest, PassesArgumentsAsTheyAreWithNullDescriptors) {
  TempDir dir;
  std::string tool = dir.File("tool"), out = dir.File("out");
  WriteScript(tool, RecordingScript(out, 0));

  Error err =
      process::Run(tool, {"-c", "alpha beta", "rm-cs", "--ill", "7", "$HOME;`x`", ""}, kLimit);

  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(io::ReadFile(out).value_or(""),
            "arg=-c\narg=alpha beta\narg=rm-cs\narg=--ill\narg=7\narg=$HOME;`x`\narg=\n"
            "fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ExpectNoChildren();
}

TEST(RunTest, ErrorTexts) {
  TempDir dir;
  WriteFile(dir.File("plain"), "not a program\n");
  struct TestCase {
    std::string name;
    std::string body;  // empty: no script is written
    std::string want;  // "{path}" stands for the tool's path
  } cases[] = {
      {"exit0", "exit 0\n", ""},
      {"exit1", "exit 1\n", "exit status 1"},
      {"exit42", "exit 42\n", "exit status 42"},
      {"term", "kill -TERM $$\n", "signal: terminated"},
      {"kill", "kill -KILL $$\n", "signal: killed"},
      {"missing", "", "start {path}: No such file or directory"},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string tool = dir.File(tc.name);
    if (!tc.body.empty()) WriteScript(tool, tc.body);
    std::string want = tc.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, tool);

    Error err = process::Run(tool, {}, kLimit);

    EXPECT_EQ(err.Text(), want);
    EXPECT_FALSE(Is(err, process::ErrTimedOut));
  }
  // A file without the execute bit cannot be started.
  EXPECT_EQ(process::Run(dir.File("plain"), {}, kLimit).Text(),
            "start " + dir.File("plain") + ": Permission denied");
  ExpectNoChildren();
}

TEST(RunTest, KillsAndReapsAHangingToolAtTheLimit) {
  TempDir dir;
  std::string tool = dir.File("hang");
  WriteScript(tool, "exec sleep 1000\n");

  Error err = process::Run(tool, {}, 200ms);

  EXPECT_EQ(err.Text(), tool + " timed out after 200ms: signal: killed");
  EXPECT_TRUE(Is(err, process::ErrTimedOut));
  ExpectNoChildren();
}

// A stop that comes while the tool runs is told once, with the tool's PID
// and the time left, and the wait goes on until the tool ends.
TEST(RunTest, StopIsToldOnceAndTheWaitGoesOn) {
  TempDir dir;
  std::string tool = dir.File("tool"), go = dir.File("go"), pidFile = dir.File("pid");
  WriteScript(tool, "echo $$ > '" + pidFile + "'\nwhile [ ! -e '" + go +
                        "' ]; do sleep 0.01; done\nexit 3\n");
  auto [stop, cancel] = WithCancel(Context::Background());
  cancel();
  int calls = 0;
  int toldPid = 0;
  Duration toldLeft{};
  Watch watch{.stop = stop, .onStop = [&](int pid, Duration left) {
                ++calls;
                toldPid = pid;
                toldLeft = left;
                WriteFile(go, "");
              }};

  Error err = process::Run(tool, {}, kLimit, watch);

  EXPECT_EQ(err.Text(), "exit status 3") << "the tool ran to its end";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::to_string(toldPid) + "\n", io::ReadFile(pidFile).value_or(""));
  EXPECT_GT(toldLeft, Duration::zero());
  EXPECT_LE(toldLeft, kLimit);
  ExpectNoChildren();
}

// An abort from another thread while the tool runs kills it at once.
TEST(RunTest, AbortFromAnotherThreadKillsTheToolAtOnce) {
  TempDir dir;
  std::string tool = dir.File("hang"), fifo = dir.File("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WriteScript(tool, "echo started > '" + fifo + "'\nexec sleep 1000\n");
  auto [stop, cancelStop] = WithCancel(Context::Background());
  auto [abort, cancelAbort] = WithCancel(Context::Background());
  bool told = false;
  Watch watch{.stop = stop, .onStop = [&](int, Duration) { told = true; }, .abort = abort};
  // Stops and then aborts once the tool has started (opening the fifo waits
  // for the tool to open it too).
  std::jthread stopper =
      thread::Start("stopper", [&, cancelStop = cancelStop, cancelAbort = cancelAbort] {
        std::ifstream started(fifo);
        std::string line;
        std::getline(started, line);
        cancelStop();
        cancelAbort();
      });

  Error err = process::Run(tool, {}, kLimit, watch);

  stopper.join();
  EXPECT_EQ(err.Text(), tool + " aborted: signal: killed");
  EXPECT_FALSE(Is(err, process::ErrTimedOut));
  EXPECT_TRUE(told);
  ExpectNoChildren();
}

TEST(RunTest, ChildGetsEmptySignalMaskDefaultDispositionsAndNoStrayDescriptor) {
  TempDir dir;
  std::string tool = dir.File("tool"), out = dir.File("out");
  // Besides recording, tells whether the descriptor named by $1 is open.
  WriteScript(tool, "if [ -e /proc/$$/fd/$1 ]; then echo leaked; else echo closed; fi > '" + out +
                        ".fd'\n" + RecordingScript(out, 0));

  // What a service thread looks like: signals blocked, one ignored, and a
  // descriptor opened without close-on-exec.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, oldUsr2{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &oldUsr2), 0);
  int stray = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(stray, 3);

  Error err = process::Run(tool, {std::to_string(stray)}, kLimit);

  ::close(stray);
  sigaction(SIGUSR2, &oldUsr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(io::ReadFile(out + ".fd").value_or(""), "closed\n");
  std::string got = io::ReadFile(out).value_or("");
  EXPECT_NE(got.find("SigBlk:\t0000000000000000\n"), std::string::npos) << got;
  EXPECT_NE(got.find("SigIgn:\t0000000000000000\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace diskmon::process
