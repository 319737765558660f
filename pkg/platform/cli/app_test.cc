/*
 * Runs applications inside the test process and checks their exit status, output and the state
 * their commands saw. A test stores hooks in the fixture, which builds an application around them
 * with in-memory writers and runs it; the commands record flags and arguments, then call the
 * hooks, whose errors decide the outcome. Expected help text comes from the same help functions,
 * applied to the application just run. The signal tests send real signals to the process itself,
 * so these must be blocked before they are sent, and one left pending would be taken by the next
 * run.
 */
#include "pkg/platform/cli/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "pkg/platform/cli/exit_error.h"
#include "pkg/platform/cli/help.h"
#include "pkg/platform/cli/signal_watcher.h"

namespace diskmon::cli {
namespace {

using namespace std::chrono_literals;

// A generous bound for waits that end at once when the code works.
constexpr auto kBound = 30s;

// A flag value with its own rule, so that the usage tests can follow a message from Set into the
// output.
class LevelValue : public Value {
 public:
  Error Set(std::string_view text) override {
    // The comparison is exact, so "DEBUG" is refused. The check comes before the assignment:
    // refused text leaves the old value in place.
    if (text != "debug" && text != "info") return Error::New("supported values: debug, info");
    v_ = std::string(text);
    return {};
  }
  std::string String() const override { return v_; }

 private:
  std::string v_ = "debug";
};

// Runs an application with one command whose Before and Action the test sets,
// and records what they saw.
class AppTest : public ::testing::Test {
 protected:
  // What the last run did. Everything starts false or empty, so a step that was skipped shows.
  struct Seen {
    bool before = false;
    bool action = false;
    std::string values;
    std::vector<std::string> args;
  };

  // The commands capture the fixture and look up the hooks only when they run. The application
  // holds plain pointers to the current writers, so it must be built anew after Reset has replaced
  // them.
  App MakeApp() {
    Command serve{
        .name = "serve",
        .usage = "run the service",
        .flags = {Flag::Custom(
                      "log.level", [] { return std::make_unique<LevelValue>(); }, "log level"),
                  Flag::Switch("log.stdout", false, "log to stderr"),
                  Flag::Integer("fencing.max", 1, "maximum"),
                  Flag::Text("dc.name", "", "datacenter")},
        .before =
            [this](CommandContext& c) {
              seen_.before = true;
              // An unset hook counts as success; calling an empty std::function would throw.
              return before_ ? before_(c) : Error();
            },
        .action =
            [this](CommandContext& c) {
              seen_.action = true;
              // Recorded before the hook is called, so the values are there even when the hook
              // returns an error.
              seen_.values = fmt::format("log.level={} log.stdout={} fencing.max={} dc.name={}",
                                         c.String("log.level"), c.Bool("log.stdout"),
                                         c.Int("fencing.max"), c.String("dc.name"));
              seen_.args = c.Args();
              return action_ ? action_(c) : Error();
            },
    };
    // Has neither flags nor a Before, and does not call action_.
    Command plain{.name = "plain", .usage = "no before step", .action = [this](CommandContext&) {
                    seen_.action = true;
                    return Error();
                  }};
    return App{.name = "dravik-disks-monitor",
               .usage = "<unspecified> Storage disks monitoring service",
               .commands = {serve, plain},
               .stdout_writer = out_.get(),
               .stderr_writer = err_.get()};
  }

  // Puts a program name in front, since App::Run skips the first argument. The application stays
  // in app_ so that the expected help can be made from it afterwards.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    app_ = MakeApp();
    return app_.Run(args);
  }

  // Valid only once app_ has been built: before that it has no commands to index. Index 0 is
  // "serve", the first in MakeApp's list.
  std::string ServeHelp() const { return CommandHelp(app_, app_.commands[0]); }

  // Forgets the output and what the commands saw.
  void Reset() {
    // Only output and records are renewed; before_ and action_ stay set. The writers app_ pointed
    // to are gone from here on, until the next MakeApp.
    out_ = std::make_unique<io::StringWriter>();
    err_ = std::make_unique<io::StringWriter>();
    seen_ = {};
  }
  std::string Out() const { return out_->Contents(); }
  std::string Err() const { return err_->Contents(); }

  App app_;
  // The fixture owns the writers; app_ only points to them.
  std::unique_ptr<io::StringWriter> out_ = std::make_unique<io::StringWriter>();
  std::unique_ptr<io::StringWriter> err_ = std::make_unique<io::StringWriter>();
  // Optional hooks, run inside "serve" with the run's context. The error they return becomes the
  // result of that step.
  CommandFunc before_;
  CommandFunc action_;
  Seen seen_;
};

TEST_F(AppTest, ActionSeesFlagsAndArguments) {
  std::optional<Error> ctx_err;
  action_ = [&](CommandContext& c) {
    ctx_err = c.Context().Err();
    return Error();
  };
  // Covers a value as the next argument, a single dash and the "=" form. Parsing of flags ends at
  // "a", so "-b" arrives as an argument and is not rejected as undefined.
  EXPECT_EQ(Run({"serve", "--log.level", "info", "-log.stdout", "--fencing.max=3", "a", "-b"}), 0);
  EXPECT_TRUE(seen_.before);
  EXPECT_TRUE(seen_.action);
  EXPECT_EQ(seen_.values, "log.level=info log.stdout=true fencing.max=3 dc.name=");
  EXPECT_EQ(seen_.args, (std::vector<std::string>{"a", "-b"}));
  // An empty optional would mean that the action never ran, which a plain Error could not tell
  // from "not cancelled".
  ASSERT_TRUE(ctx_err.has_value());
  EXPECT_FALSE(*ctx_err) << "the token is not cancelled without a signal";
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), "");
}

TEST_F(AppTest, UndefinedFlagsReadAsZeroValues) {
  std::string seen;
  action_ = [&](CommandContext& c) {
    seen = fmt::format("{}|{}|{}|{}|{}", c.String("log.dir"), c.Bool("pprof.enable"), c.Int("max"),
                       c.Value("log.dir") == nullptr, c.IsSet("log.dir"));
    return Error();
  };
  EXPECT_EQ(Run({"serve"}), 0);
  // The text starts with "|" because the undefined string flag reads as empty; the "true" says
  // that Value returned nullptr.
  EXPECT_EQ(seen, "|false|0|true|false");
}

// Flags are parsed before the command is executed, so neither Before nor Action may run, and both
// message and help go to stdout. Messages name the flag with one dash even when two were typed.
TEST_F(AppTest, UsageErrorsPrintMessageAndHelpAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"serve", "--log.level", "DEBUG"},
       "invalid value \"DEBUG\" for flag -log.level: supported values: debug, info"},
      {{"serve", "--fencing.max=x"}, "invalid value \"x\" for flag -fencing.max: parse error"},
      {{"serve", "--log.stdout=no"}, "invalid value \"no\" for flag -log.stdout: parse error"},
      {{"serve", "--nope"}, "flag provided but not defined: -nope"},
      {{"serve", "--dc.name"}, "flag needs an argument: -dc.name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Reset();
    EXPECT_EQ(Run(c.args), kUsageStatus);
    EXPECT_EQ(Out(), "Incorrect Usage: " + c.message + "\n\n" + ServeHelp());
    EXPECT_EQ(Err(), "");
    EXPECT_FALSE(seen_.before);
    EXPECT_FALSE(seen_.action);
  }
}

// Flags ahead of the command name are parsed as global ones. "log.level" belongs to "serve", so
// here it is undefined, and the application's help is printed, not the command's.
TEST_F(AppTest, UndefinedGlobalFlagIsAUsageError) {
  EXPECT_EQ(Run({"--log.level", "info", "serve"}), kUsageStatus);
  EXPECT_EQ(Out(),
            "Incorrect Usage: flag provided but not defined: -log.level\n\n" + AppHelp(app_));
  EXPECT_FALSE(seen_.action);
}

TEST_F(AppTest, BeforeFailurePrintsHelpAndErrorAndSkipsAction) {
  struct Case {
    Error err;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {ExitError(Errorf("parse level: bad"), 1), "parse level: bad\n", 1},
      {Errorf("unsupported log formatter"), "unsupported log formatter\n", 1},
      {ExitError(Errorf("odd"), 4), "odd\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reset();
    // Set anew for each case, since the hook refers to the loop variable.
    before_ = [&](CommandContext&) { return c.err; };
    EXPECT_EQ(Run({"serve"}), c.status);
    EXPECT_EQ(Out(), ServeHelp());
    EXPECT_EQ(Err(), c.text);
    EXPECT_TRUE(seen_.before);
    EXPECT_FALSE(seen_.action);
  }
}

// The code survives wrapping: "inner" with 5 inside "outer" still gives 5. Text and status are
// independent: an empty error with code 2 prints nothing, and one with code 0 prints its text yet
// ends with 0.
TEST_F(AppTest, ActionFailurePrintsErrorAndExitsWithItsCode) {
  struct Case {
    Error err;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {ExitError(Errorf("server.New: listen tcp: address already in use"), 1),
       "server.New: listen tcp: address already in use\n", 1},
      {Errorf("no code"), "no code\n", 1},
      {ExitError(Errorf("seven"), 7), "seven\n", 7},
      {Wrap(ExitError(Errorf("inner"), 5), "outer"), "outer: inner\n", 5},
      {ExitError(Error(), 2), "", 2},
      {ExitError(Errorf("quiet success"), 0), "quiet success\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reset();
    action_ = [&](CommandContext&) { return c.err; };
    EXPECT_EQ(Run({"serve"}), c.status);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), c.text);
  }
}

TEST_F(AppTest, CommandHelpFlags) {
  for (const char* flag : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(flag);
    Reset();
    // The help flag ends parsing, so the undefined "--nope" behind it is not reported, while the
    // valid flag before it does no harm.
    EXPECT_EQ(Run({"serve", "--log.stdout", flag, "--nope"}), 0);
    EXPECT_EQ(Out(), ServeHelp());
    EXPECT_EQ(Err(), "");
    EXPECT_FALSE(seen_.before);
    EXPECT_FALSE(seen_.action);
  }
}

// The empty case runs with the program name alone.
TEST_F(AppTest, ApplicationHelp) {
  const std::vector<std::string> cases[] = {
      {}, {"-h"}, {"--help"}, {"-help"}, {"--h"}, {"help"}, {"h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    Reset();
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(Out(), AppHelp(app_));
    EXPECT_EQ(Err(), "");
    EXPECT_FALSE(seen_.action);
  }
  // The loop compares the output with AppHelp itself, so the wording is checked separately here.
  // No version may appear, because hide_version is true by default.
  const std::string help = AppHelp(app_);
  EXPECT_NE(help.find("dravik-disks-monitor - <unspecified> Storage disks monitoring service\n"),
            std::string::npos);
  EXPECT_NE(help.find("   serve    run the service\n"), std::string::npos) << help;
  EXPECT_NE(help.find("   plain    no before step\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("version"), std::string::npos) << help;
}

TEST_F(AppTest, HelpCommandShowsCommandHelp) {
  for (const char* help : {"help", "h"}) {
    Reset();
    EXPECT_EQ(Run({help, "serve"}), 0);
    EXPECT_EQ(Out(), ServeHelp());
  }
}

TEST_F(AppTest, UnknownCommand) {
  // Names match in full only: "serv" does not select "serve".
  EXPECT_EQ(Run({"serv"}), 3);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), "No help topic for 'serv'\n");
  Reset();
  EXPECT_EQ(Run({"help", "nope"}), 3);
  EXPECT_EQ(Err(), "No help topic for 'nope'\n");
}

// Execute must test for an empty Before and go straight to the Action.
TEST_F(AppTest, CommandWithoutBefore) {
  EXPECT_EQ(Run({"plain", "x"}), 0);
  EXPECT_TRUE(seen_.action);
}

TEST_F(AppTest, VersionFlagWhenNotHidden) {
  // Calls App::Run directly, because the fixture's Run would rebuild app_ and lose the version
  // settings.
  auto run = [&](bool hide, const char* arg) {
    Reset();
    app_ = MakeApp();
    app_.hide_version = hide;
    app_.version = "1.0";
    return app_.Run({"prog", arg});
  };
  for (const char* arg : {"-v", "--version"}) {
    EXPECT_EQ(run(false, arg), 0);
    EXPECT_EQ(Out(), "dravik-disks-monitor version 1.0\n");
  }
  // A hidden version leaves "-v" undefined, so it fails like any unknown global flag.
  EXPECT_EQ(run(true, "-v"), kUsageStatus);
  EXPECT_EQ(Out(), "Incorrect Usage: flag provided but not defined: -v\n\n" + AppHelp(app_));
}

// Takes a pending SIGINT or SIGTERM without waiting; 0 when none is pending.
int TakePendingStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  timespec zero{};
  // The zero timeout makes this a poll that removes at most one signal per call. It needs the
  // signals blocked, or they would be delivered instead of staying pending.
  int sig = sigtimedwait(&set, nullptr, &zero);
  return sig < 0 ? 0 : sig;
}

TEST_F(AppTest, SigtermCancelsTheRunAndASecondOneForcesIt) {
  bool cancelled = false;
  bool forced = false;
  Error ctx_err;
  Error force_err_after_first;
  action_ = [&](CommandContext& c) {
    EXPECT_FALSE(c.Context().Err());
    EXPECT_EQ(kill(getpid(), SIGTERM), 0);
    // The wait ensures that the first signal has been handled; without it, finding the force token
    // untouched just below would prove nothing.
    cancelled = c.Context().WaitFor(kBound);
    ctx_err = c.Context().Err();
    force_err_after_first = c.ForceContext().Err();
    // A second signal during the run ends the force token only.
    EXPECT_EQ(kill(getpid(), SIGINT), 0);
    forced = c.ForceContext().WaitFor(kBound);
    return Error();
  };
  // Cancellation alone is no failure: the action returned no error, so the status is 0.
  EXPECT_EQ(Run({"serve"}), 0);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ctx_err, ErrCanceled());
  EXPECT_FALSE(force_err_after_first) << "one signal does not force the stop";
  EXPECT_TRUE(forced);
  EXPECT_EQ(Err(), "");

  // After the run the signals stay caught: they wait, blocked, and do not end
  // the process.
  EXPECT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(kill(getpid(), SIGINT), 0);
  int first = TakePendingStopSignal();
  int second = TakePendingStopSignal();
  // Compared as a pair, so the test does not depend on which signal is taken first.
  EXPECT_EQ(std::min(first, second), SIGINT);
  EXPECT_EQ(std::max(first, second), SIGTERM);
  // Nothing may stay pending, or a later run would start out cancelled.
  EXPECT_EQ(TakePendingStopSignal(), 0);
}

TEST_F(AppTest, SignalSentBeforeTheRunCancelsIt) {
  // Needed before kill: the run has not blocked the signals yet, and an unblocked SIGINT would end
  // the test process.
  BlockSignals();
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  bool cancelled = false;
  action_ = [&](CommandContext& c) {
    cancelled = c.Context().WaitFor(kBound);
    // Passes the cancellation on as a failure with code 1, which is where the status and the
    // stderr text below come from.
    return c.Context().Err() ? ExitError(c.Context().Err(), 1) : Error();
  };
  EXPECT_EQ(Run({"serve"}), 1);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Err(), "context canceled\n");
  EXPECT_EQ(TakePendingStopSignal(), 0) << "the run's watcher took the signal";
}

// Waits for a reload request of the run; false at the bound.
bool ReceiveReload(const CommandContext& c) {
  auto [bound, cancel] = WithTimeout(Context::Background(), kBound);
  // Select gives the index of the case that was ready: 0 is the reload, 1 the time limit. The
  // limit hangs on a background context, so stopping the run does not cut the wait short.
  const bool got = Select(Recv(c.Reloads()), Recv(bound.Done())) == 0;
  cancel();
  return got;
}

TEST_F(AppTest, SighupIsAReloadRequestThatCancelsNothing) {
  bool first = false, second = false;
  std::optional<int> waiting;
  action_ = [&](CommandContext& c) {
    EXPECT_EQ(kill(getpid(), SIGHUP), 0);
    first = ReceiveReload(c);
    // Sent only after the first request was received; two sent together could merge into one, and
    // the second wait would run to its bound.
    EXPECT_EQ(kill(getpid(), SIGHUP), 0);
    second = ReceiveReload(c);
    waiting = static_cast<int>(c.Reloads().Len());
    EXPECT_FALSE(c.Context().Err());
    EXPECT_FALSE(c.ForceContext().Err());
    return Error();
  };
  EXPECT_EQ(Run({"serve"}), 0);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(Err(), "");
}

// A SIGHUP sent while the program starts, before the run's watcher exists,
// neither ends the process nor is lost: the request waits for the command.
TEST_F(AppTest, SighupBeforeTheRunWaitsForTheCommand) {
  BlockSignals();
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  bool got = false;
  action_ = [&](CommandContext& c) {
    got = ReceiveReload(c);
    return Error();
  };
  EXPECT_EQ(Run({"serve"}), 0);
  EXPECT_TRUE(got);
}

// A command that takes no reload requests ignores SIGHUP.
TEST_F(AppTest, SighupEndsNoCommand) {
  // Starts as true so that the test fails if the action never gets to set it.
  bool cancelled = true;
  action_ = [&](CommandContext& c) {
    EXPECT_EQ(kill(getpid(), SIGHUP), 0);
    EXPECT_EQ(kill(getpid(), SIGTERM), 0);
    // The watcher takes SIGHUP before SIGTERM (lowest number first).
    EXPECT_TRUE(c.Context().WaitFor(kBound));
    // Had SIGHUP counted as a stop, SIGTERM would have been the second one and cancelled the force
    // token.
    cancelled = c.ForceContext().Err() != Error();
    return Error();
  };
  EXPECT_EQ(Run({"serve"}), 0);
  EXPECT_FALSE(cancelled) << "SIGHUP counted as a second stop signal";
  EXPECT_EQ(TakePendingStopSignal(), 0);
}

TEST_F(AppTest, EachRunHasItsOwnToken) {
  bool cancelled = false;
  action_ = [&](CommandContext& c) {
    EXPECT_EQ(kill(getpid(), SIGTERM), 0);
    cancelled = c.Context().WaitFor(kBound);
    return Error();
  };
  EXPECT_EQ(Run({"serve"}), 0);
  ASSERT_TRUE(cancelled);
  // Also a condition for the next run: a SIGTERM still pending would cancel its token too.
  EXPECT_EQ(TakePendingStopSignal(), 0) << "the watcher took the signal";

  std::optional<Error> second;
  action_ = [&](CommandContext& c) {
    second = c.Context().Err();
    return Error();
  };
  EXPECT_EQ(Run({"serve"}), 0);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace diskmon::cli
