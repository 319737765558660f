/*
 * Tests the command line at two levels. In-process tests run the application or one command with
 * captured output, or call the flag and password helpers directly. BinaryTest starts the built
 * program as a child process, because signals, exit codes and the stop sequence can only be seen
 * from outside. Its tests share one pattern: start the child, wait until a file, a signal mask or
 * a connection shows how far it has got, send a signal if needed, then reap it with Wait before
 * reading what it wrote.
 */
#include "cmd/dravik-disks-monitor/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "buildvar/buildvar.h"
#include "cmd/dravik-disks-monitor/flag_duration.h"
#include "cmd/dravik-disks-monitor/flag_url.h"
#include "cmd/dravik-disks-monitor/sidecar.h"
#include "pkg/platform/fstest/temp_dir.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/io/writer.h"

namespace diskmon::cmd {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult RunApp(std::vector<std::string> args) {
  io::StringWriter out, err;
  cli::App app = NewApp();
  app.stdout_writer = &out;
  app.stderr_writer = &err;
  // The program name goes first, as in argv, so callers pass only what follows it.
  args.insert(args.begin(), "dravik-disks-monitor");
  int status = app.Run(args);
  return {status, out.Contents(), err.Contents()};
}

using fstest::TempDir;

TEST(VersionTest, PrintsFourLines) {
  // ToolchainVersion is empty until this call, and the last expected line needs its text.
  buildvar::InitToolchainVersion();
  RunResult r = RunApp({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "dravik-disks-monitor, version <unspecified>\n"
            "  build user:\t<unspecified>\n"
            "  build date:\t<unspecified>\n"
            "  toolchain:\t" +
                buildvar::CurrentToolchainVersion() + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(AppTest, HelpListsCommandsInOrder) {
  RunResult r = RunApp({"--help"});
  EXPECT_EQ(r.status, 0);
  size_t v = r.out.find("version"), s = r.out.find("sidecar"), a = r.out.find("alerts"),
         h = r.out.find("health"), e = r.out.find("explain");
  // npos is the largest size_t, so a command missing in the middle fails the comparison with the
  // one after it. The last command has no successor, which is why e gets its own check.
  ASSERT_NE(v, std::string::npos);
  EXPECT_LT(v, s);
  EXPECT_LT(s, a);
  EXPECT_LT(a, h);
  EXPECT_LT(h, e);
  EXPECT_NE(e, std::string::npos);
  EXPECT_NE(r.out.find("<unspecified> Storage disks monitoring service"), std::string::npos);
  EXPECT_NE(r.out.find("start sidecar service and monitor disks"), std::string::npos);
}

TEST(SidecarTest, SidecarHelpShowsEveryFlagWithItsUsage) {
  RunResult r = RunApp({"sidecar", "--help"});
  EXPECT_EQ(r.status, 0);
  // Only the presence of each text is checked, so the help's layout and order may change freely.
  for (const char* text : {
           "log level: panic, fatal, error, warn, info, debug, trace",
           "log formatter: text, json",
           "log filename",
           "log directory",
           "print log messages to stdout/stderr",
           "enable CSV logger for alerts",
           "address to listen on for API and telemetry",
           "address of Prometheus API",
           "file holding the password for the Prometheus address, read at start",
           "datacenter name. Will be used as label in prometheus metrics",
           "enable pprof HTTP endpoints",
           "enable slow CS isolation",
           "maximum number of ILL CSes",
           "--fencing.dry-run",
           "decide and log slow CS isolation without running the cluster tool",
           "--prometheus.recorded-queries",
           "ask for the 15-minute averages that the recording rules",
           "--prometheus.slow-query-period",
           "ask for SMART attributes and SCSI failures",
           "--state.dir",
           "directory where the 7-day alert memory is kept across restarts "
           "(<dir>/<dc.name>/alerts-memory.json); empty: not kept",
       }) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

// Usage errors go to standard output with the command's help and exit 0.
TEST(SidecarTest, RejectedFlagsAreUsageErrors) {
  // The cases cover values outside a fixed list, an unknown flag, a broken URL, and durations with
  // a fraction or a sign. The last two show that a flag of one command is unknown to another and
  // that a flag at the end of the line still needs its value.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"sidecar", "--log.level=DEBUG"},
       "invalid value \"DEBUG\" for flag -log.level: supported values: panic, fatal, error, "
       "warn, info, debug, trace"},
      {{"sidecar", "--log.formatter", "xml"},
       "invalid value \"xml\" for flag -log.formatter: supported values: text, json"},
      {{"sidecar", "--no.such.flag"}, "flag provided but not defined: -no.such.flag"},
      {{"sidecar", "--prometheus.address=http://[::1"},
       "invalid value \"http://[::1\" for flag -prometheus.address: failed to parse URL: parse "
       "\"http://[::1\": missing ']' in host"},
      {{"sidecar", "--prometheus.slow-query-period=1.5m"},
       "invalid value \"1.5m\" for flag -prometheus.slow-query-period: not a valid duration "
       "string: \"1.5m\""},
      {{"sidecar", "--prometheus.slow-query-period=-1m"},
       "invalid value \"-1m\" for flag -prometheus.slow-query-period: not a valid duration "
       "string: \"-1m\""},
      {{"alerts", "--dc.name=x"}, "flag provided but not defined: -dc.name"},
      {{"health", "--monitor.address"}, "flag needs an argument: -monitor.address"},
  };
  for (const auto& c : cases) {
    RunResult r = RunApp(c.args);
    EXPECT_EQ(r.status, cli::kUsageStatus) << c.message;
    // rfind with position 0 can match only at the start, so this tests for a prefix and requires
    // the blank line before the help.
    EXPECT_EQ(r.out.rfind("Incorrect Usage: " + c.message + "\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("USAGE"), std::string::npos) << "help follows";
    EXPECT_EQ(r.err, "");
  }
}

TEST(FlagDurationTest, PrometheusNotation) {
  durationValue v(Duration::zero());
  EXPECT_EQ(v.String(), "0s");
  // A bare "0" needs no unit, and the shown text is normalized: 90s comes back as 1m30s.
  struct Case {
    std::string text;
    Duration want;
    std::string shown;
  } cases[] = {
      {"1m", std::chrono::minutes(1), "1m"},
      {"90s", std::chrono::seconds(90), "1m30s"},
      {"0", Duration::zero(), "0s"},
      {"2h", std::chrono::hours(2), "2h"},
  };
  // One value is reused for all cases, so it still holds the last one, two hours, when the
  // rejected text is tried below.
  for (const Case& c : cases) {
    EXPECT_FALSE(v.Set(c.text)) << c.text;
    EXPECT_EQ(v.Value, c.want) << c.text;
    EXPECT_EQ(v.String(), c.shown) << c.text;
  }
  EXPECT_EQ(v.Set("10x").Text(), "not a valid duration string: \"10x\"");
  EXPECT_EQ(v.Value, std::chrono::hours(2)) << "a rejected value changes nothing";
}

TEST(FlagURLTest, AcceptsTrailingSlashAndKeepsCanonicalText) {
  urlValue v("http://127.0.0.1:9090");
  EXPECT_EQ(v.String(), "http://127.0.0.1:9090");
  // Set returns an empty Error on success, which is what EXPECT_FALSE checks here.
  EXPECT_FALSE(v.Set("http://prom:9090/"));
  EXPECT_EQ(v.String(), "http://prom:9090/");
  Error err = v.Set("://x");
  EXPECT_EQ(err.Text(), "failed to parse URL: parse \"://x\": missing protocol scheme");
  EXPECT_EQ(v.String(), "http://prom:9090/") << "a rejected value changes nothing";
}

// setupLogging through a command run whose action writes one record.
RunResult RunWithLogging(std::vector<std::string> args, std::string msg) {
  io::StringWriter out, err;
  auto logger = std::make_shared<log::Logger>();
  cli::Command cmd = sidecarCommand(logger);
  // Only the action is replaced. The flags and the logging set-up of the real command stay in
  // place, and the shared logger is the one that set-up configures.
  cmd.action = [logger, msg](cli::CommandContext&) -> Error {
    logger->WithField("subsys", "monitor").Info(msg);
    return {};
  };
  // The application holds just this command, so the arguments need its name after the program
  // name.
  cli::App app{.name = "dravik-disks-monitor", .commands = {cmd}};
  app.stdout_writer = &out;
  app.stderr_writer = &err;
  args.insert(args.begin(), {"dravik-disks-monitor", "sidecar"});
  int status = app.Run(args);
  return {status, out.Contents(), err.Contents()};
}

TEST(PasswordFileTest, ThePasswordGoesIntoTheAddress) {
  TempDir tmp;
  const std::string dir = tmp.path();
  // One line ending is removed from the file's text, whether LF or CRLF: "pw\n\n" keeps its second
  // newline, which shows up as %0A. Characters with a meaning in a URL are escaped, so "a:b@c/d%e
  // f" becomes a%3Ab%40c%2Fd%25e%20f. An address without a user name gets an empty one before the
  // colon.
  struct Case {
    std::string name;
    std::string address;
    std::optional<std::string> file;  // its contents; none: no such file
    std::string wantURL;              // empty: an error is expected
    std::string wantError;
  } cases[] = {
      {"user and newline", "http://admin@h:9090/prom", "s3cret\n",
       "http://admin:s3cret@h:9090/prom", ""},
      {"one newline only", "http://admin@h:9090", "pw\n\n", "http://admin:pw%0A@h:9090", ""},
      {"CRLF", "http://admin@h:9090", "pw\r\n", "http://admin:pw@h:9090", ""},
      {"no user name", "http://h:9090", "pw", "http://:pw@h:9090", ""},
      {"escaped", "http://u@h:9090", "a:b@c/d%e f", "http://u:a%3Ab%40c%2Fd%25e%20f@h:9090", ""},
      {"password in both", "http://u:old@h:9090", "pw", "",
       "--prometheus.address holds a password and --prometheus.password-file is given: give the "
       "password in one place"},
      {"missing file", "http://u@h:9090", std::nullopt, "",
       "open " + dir +
           "/missing: no such "
           "file or directory"},
  };
  for (const Case& c : cases) {
    // This path stays in use when the case has no contents, and no case creates a file of that
    // name.
    std::string path = dir + "/missing";
    if (c.file) {
      path = dir + "/password-" + std::to_string(&c - cases);
      // The stream is a temporary, closed at the end of the statement, so the contents are on disk
      // before they are read. Binary mode keeps the line endings exactly as given.
      std::ofstream(path, std::ios::binary) << *c.file;
    }
    auto u = url::Parse(c.address);
    ASSERT_TRUE(u.has_value()) << c.name;
    Error err = setPasswordFromFile(*u, path);
    // A case that expects an error ends here; its URL is not looked at again.
    if (c.wantURL.empty()) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text(), c.wantError) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(u->String(), c.wantURL) << c.name;
    // What the client is given parses back to the same URL.
    auto again = url::Parse(u->String());
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(again->userinfo, u->userinfo) << c.name;
  }
}

TEST(SetupLoggingTest, WritesToDirDcFileInChosenFormat) {
  TempDir dir;
  // The logs directory does not exist yet, so the run has to create both it and the dc1 directory
  // below it.
  RunResult r = RunWithLogging({"--log.dir=" + dir.path() + "/logs", "--dc.name=dc1",
                                "--log.file=x.log", "--log.formatter=json"},
                               "discovered new CS");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string path = dir.path() + "/logs/dc1/x.log";
  std::string line = io::ReadFile(path).value_or("");
  // Only the start of the line is compared, since the time that follows differs from run to run.
  EXPECT_EQ(
      line.rfind(
          "{\"level\":\"info\",\"msg\":\"discovered new CS\",\"subsys\":\"monitor\",\"time\":\"",
          0),
      0u)
      << line;
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/logs/dc1").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SetupLoggingTest, LevelFiltersRecords) {
  TempDir dir;
  // No --dc.name is given, so the log would lie directly in log.dir under its default name. An
  // info record is below warn and must not create it.
  RunResult r = RunWithLogging({"--log.dir=" + dir.path(), "--log.level=warn"}, "hidden");
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(dir.path() + "/disks-monitor.log"))
      << "the file opens at the first record";
}

// The stop signals and an unwritable log directory, on the real binary.
class BinaryTest : public ::testing::Test {
 protected:
  // Starts the binary with stdout/stderr sent to files in dir.
  pid_t Start(const std::vector<std::string>& args) { return Exec(DISKMON_BINARY, args); }

  // Starts the binary through the end-to-end test's namespace wrapper, which
  // supplies /etc/disks-monitor/analyzers.yml (a copy of analyzers) without
  // touching the host. The binary keeps the wrapper's PID.
  pid_t StartWithConfig(const std::string& analyzers, const std::vector<std::string>& args) {
    // The arguments before "--" are for the wrapper; those after it are the program to run and its
    // own arguments.
    std::vector<std::string> all = {"--state", dir_.path() + "/ns", "--analyzers", analyzers,
                                    "--",      DISKMON_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return Exec(DISKMON_NS_EXEC, all);
  }

  pid_t Exec(const char* program, const std::vector<std::string>& args) {
    // The child works on its own copy of this process's memory, so the pointers into program and
    // args stay valid until execv replaces it.
    pid_t pid = fork();
    if (pid == 0) {
      std::string out = dir_.path() + "/stdout", err = dir_.path() + "/stderr";
      // Redirecting the streams before execv also captures what the wrapper prints, and the "w"
      // mode empties the files, so a second start in one test would overwrite the first one's
      // output.
      freopen(out.c_str(), "w", stdout);
      freopen(err.c_str(), "w", stderr);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program, argv.data());
      // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
      // the buffers copied from the test process.
      _exit(127);
    }
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives a negative number, for example -15 for SIGTERM, so it
    // cannot be mistaken for a clean exit with status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // GoogleTest builds a new fixture for each test, so each one gets its own directory and output
  // files.
  TempDir dir_;
};

TEST_F(BinaryTest, VersionExitsZero) {
  EXPECT_EQ(Wait(Start({"version"})), 0);
  std::string out = io::ReadFile(dir_.path() + "/stdout").value_or("");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
}

// The service runs until SIGTERM and then exits 0; its log goes to
// log.dir/dc.name/log.file from the first record on.
TEST_F(BinaryTest, SidecarRunsUntilSigtermAndExitsZero) {
  const std::string logDir = dir_.path() + "/logs";
  // Port 0 lets the kernel choose a free port, so parallel runs do not collide, and the service
  // has to keep running although its Prometheus address is not expected to answer.
  pid_t pid =
      StartWithConfig(DISKMON_SHIPPED_ANALYZERS, {"sidecar", "--log.dir=" + logDir, "--dc.name=dc1",
                                                  "--prometheus.address=http://127.0.0.1:1",
                                                  "--web.listen-address=127.0.0.1:0"});
  const std::string logFile = logDir + "/dc1/disks-monitor.log";
  // The log file appears with the first record, which makes it the sign that the service is up.
  // The wait ends after about 500 times 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && !fs::exists(logFile); ++i) usleep(10'000);
  ASSERT_TRUE(fs::exists(logFile)) << io::ReadFile(dir_.path() + "/stderr").value_or("");
  EXPECT_EQ(kill(pid, SIGTERM), 0);
  // Waiting for the exit also makes sure that the log is complete before it is read.
  EXPECT_EQ(Wait(pid), 0) << io::ReadFile(dir_.path() + "/stderr").value_or("");
  const std::string logged = io::ReadFile(logFile).value_or("");
  EXPECT_NE(logged.find("level=debug msg=starting subsys=prom-cfg-watcher"), std::string::npos);
  // The first line names the version and where the service listens; a clean
  // stop is the last line.
  EXPECT_NE(
      logged.find("level=info msg=\"Starting dravik-disks-monitor\" "
                  "listen_address=\"127.0.0.1:0\" prometheus=\"http://127.0.0.1:1\" version="),
      std::string::npos)
      << logged;
  EXPECT_TRUE(logged.ends_with("level=info msg=\"Stopped dravik-disks-monitor\"\n")) << logged;
}

// Whether the process pid runs this program and has sig blocked: main does
// that first, so from then on the program is starting.
bool ProgramBlocks(pid_t pid, int sig) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // Right after the fork the process is still the test program and then the wrapper, whose signal
  // masks say nothing about the service. If the link cannot be read, the path is empty and the
  // answer is false.
  if (fs::read_symlink(proc + "/exe", ec).filename() != fs::path(DISKMON_BINARY).filename()) {
    return false;
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) {
      // The mask is hexadecimal, with signal n at bit n - 1. SIGHUP is 1 and SIGTERM is 15, so a
      // mask of 4001 has both blocked: shifting it by 0 or by 14 leaves the lowest bit set.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
  }
  return false;
}

// SIGHUP ends the service neither while it starts nor while it runs; SIGTERM
// still stops it cleanly.
TEST_F(BinaryTest, SidecarSurvivesSighup) {
  const std::string logDir = dir_.path() + "/logs";
  pid_t pid = StartWithConfig(DISKMON_SHIPPED_ANALYZERS, {"sidecar", "--log.dir=" + logDir,
                                                          "--prometheus.address=http://127.0.0.1:1",
                                                          "--web.listen-address=127.0.0.1:0"});
  bool blocked = false;
  // Polling each millisecond, ten times finer than for the log file, is meant to catch the program
  // while it is still starting. It gives up after 5000 tries.
  for (int i = 0; i < 5000 && !(blocked = ProgramBlocks(pid, SIGHUP)); ++i) usleep(1'000);
  ASSERT_TRUE(blocked) << io::ReadFile(dir_.path() + "/stderr").value_or("");
  // This signal falls into the start-up; the one sent after the log file exists reaches the
  // running service.
  EXPECT_EQ(kill(pid, SIGHUP), 0);
  const std::string logFile = logDir + "/disks-monitor.log";
  for (int i = 0; i < 500 && !fs::exists(logFile); ++i) usleep(10'000);
  ASSERT_TRUE(fs::exists(logFile)) << io::ReadFile(dir_.path() + "/stderr").value_or("");
  EXPECT_EQ(kill(pid, SIGHUP), 0);
  // A successful kill does not prove survival, as it also succeeds on a child that has ended but
  // is not yet reaped. The proof is the status below: death by SIGHUP would give -1 instead of 0.
  EXPECT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(Wait(pid), 0) << io::ReadFile(dir_.path() + "/stderr").value_or("");
  EXPECT_TRUE(io::ReadFile(logFile).value_or("").ends_with(
      "level=info msg=\"Stopped dravik-disks-monitor\"\n"));
}

// A configuration the analyzer refuses stops the service before it runs.
TEST_F(BinaryTest, SidecarWithBadAnalyzerConfigurationExitsOne) {
  const std::string bad = dir_.path() + "/analyzers.yml";
  // The faulty value "fast" begins at column 25 of this line, the position the expected message
  // names. Changing the text before it moves that column.
  std::ofstream(bad) << "Slow CS: {latency: {ok: fast}}\n";
  pid_t pid = StartWithConfig(bad, {"sidecar", "--log.stdout", "--web.listen-address=127.0.0.1:0"});
  EXPECT_EQ(Wait(pid), 1);
  // The whole of standard error is compared, so the message must be the only thing printed there.
  EXPECT_EQ(io::ReadFile(dir_.path() + "/stderr").value_or(""),
            "server.New: analyzer.New: failed to unmarshal: line 1, column 25: Slow CS > latency > "
            "ok: expected a number, found \"fast\"\n");
}

TEST_F(BinaryTest, ActionFailureGoesToStderrWithStatusOne) {
  EXPECT_EQ(Wait(Start({"health", "--monitor.address=127.0.0.1:1"})), 1);
  EXPECT_EQ(io::ReadFile(dir_.path() + "/stdout").value_or(""), "");
  const std::string err = io::ReadFile(dir_.path() + "/stderr").value_or("");
  // Only the start and the end of the message are fixed; the wording between them is left open.
  EXPECT_TRUE(err.starts_with("Get \"http://127.0.0.1:1/v1/health\": ")) << err;
  EXPECT_TRUE(err.ends_with("(connection refused)\n")) << err;
}

// The health listing waits for the service without a time limit; SIGTERM
// ends the wait, and the command exits 0 without printing anything.
TEST_F(BinaryTest, HealthStoppedBySigtermExitsZeroAndPrintsNothing) {
  // Close-on-exec keeps the socket out of the started program, so this test alone holds the
  // listening end.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the zeroed address is 0, so the kernel picks a free one. getsockname then reads it
  // back in network byte order, hence the ntohs below.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  pid_t pid = Start({"health", "--monitor.address=127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  // The request has reached the service that never answers.
  pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
  // Wait at most 10 seconds for the command to connect, so a command that never does fails the
  // test instead of hanging it.
  ASSERT_EQ(poll(&p, 1, 10'000), 1);
  // The connection is accepted but stays open and unanswered until the child has been reaped.
  // Closing it earlier would end the command's wait by itself, and the test would no longer show
  // the effect of SIGTERM.
  const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(conn, 0);
  EXPECT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(io::ReadFile(dir_.path() + "/stdout").value_or(""), "");
  EXPECT_EQ(io::ReadFile(dir_.path() + "/stderr").value_or(""), "");
  close(conn);
  close(listener);
}

}  // namespace
}  // namespace diskmon::cmd
