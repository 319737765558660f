// A command-line application made of named commands, each with its own flags,
// an optional Before step and an Action.
//
//   cli::App app{.name = "tool", .usage = "does things", .commands = {
//       {.name = "serve", .usage = "run the service",
//        .flags = {cli::Flag::Integer("workers", 4, "number of workers")},
//        .action = [](cli::CommandContext& c) -> Error {
//          return Serve(c.Context(), c.Int("workers"));
//        }}}};
//   return app.Run(std::vector<std::string>(argv, argv + argc));
//
// Run takes the whole argument vector, program name first, and returns the
// process exit status; it never ends the process itself. What it does:
//
//   tool                      application help on stdout, status 0
//   tool -h | --help | help | h
//                             the same
//   tool help CMD | h CMD     CMD's help, status 0
//   tool -v | --version       "tool version V" (only when hide_version is false)
//   tool CMD -h | --help      CMD's help, status 0; Before and Action do not run
//   tool CMD [flags] [args]   parses CMD's flags, runs Before, then Action
//
// Outcomes of a command run:
//   - flag rejected or undefined: stdout gets "Incorrect Usage: " + message +
//     "\n\n" + the command's help; status kUsageStatus (2), so that a
//     service manager or a script sees the failure. (The same for a global
//     flag other than help/version, with the application help.)
//   - unknown command name (also after "help"): stderr gets
//     "No help topic for 'NAME'\n"; status 3.
//   - Before fails: the command's help on stdout, then the error text + "\n"
//     on stderr; status ExitCode(err) (see exit_error.h: the exit error's
//     code, 1 for an error without one). The Action does not run.
//   - Action fails: the error text + "\n" on stderr; status ExitCode(err).
//     An error with an empty text prints nothing.
//   - otherwise status 0.
//
// Cancellation: for each command run, Run makes a cancellable Context and
// starts a SignalWatcher (signal_watcher.h) whose first SIGINT or SIGTERM
// cancels it; the Context reaches Before and Action through CommandContext.
// Each SIGHUP puts a reload request into CommandContext::Reloads(); a command
// that does not read them ignores SIGHUP. The watcher is stopped and joined
// before Run returns. Run blocks SIGINT, SIGTERM and SIGHUP for good in the
// calling thread: call it on the main thread before other threads exist, or
// call BlockSignals() first thing in main.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/cli/flag_set.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/io/writer.h"

namespace diskmon::cli {

struct App;
struct Command;

// The exit status of a rejected or undefined flag.
inline constexpr int kUsageStatus = 2;

// What Before and Action get: the parsed flags and positional arguments, the
// output streams and the run's cancellation token. Flag accessors are those
// of FlagSet: a flag the command does not define reads as the zero value.
class CommandContext {
 public:
  CommandContext(const cli::App& app, const cli::Command& command, const FlagSet& flags,
                 diskmon::Context ctx, io::Writer& out, io::Writer& err,
                 diskmon::Context force = diskmon::Context::Background(),
                 Chan<Unit> reloads = Chan<Unit>(1))
      : app_(app),
        command_(command),
        flags_(flags),
        ctx_(std::move(ctx)),
        force_(std::move(force)),
        reloads_(std::move(reloads)),
        out_(out),
        err_(err) {}

  const cli::App& App() const { return app_; }
  const cli::Command& Command() const { return command_; }
  const FlagSet& Flags() const { return flags_; }
  const std::vector<std::string>& Args() const { return flags_.Args(); }

  std::string String(std::string_view name) const { return flags_.String(name); }
  bool Bool(std::string_view name) const { return flags_.Bool(name); }
  int64_t Int(std::string_view name) const { return flags_.Int(name); }
  const cli::Value* Value(std::string_view name) const { return flags_.Value(name); }
  bool IsSet(std::string_view name) const { return flags_.IsSet(name); }

  // Cancelled by the first SIGINT or SIGTERM of the run.
  const diskmon::Context& Context() const { return ctx_; }
  // Cancelled by a second SIGINT or SIGTERM: what the stop still waits for
  // is to be given up at once.
  const diskmon::Context& ForceContext() const { return force_; }
  // A value for each SIGHUP of the run, to be received by whoever reloads.
  // Capacity 1: requests made while one is waiting count as one, and one
  // made before the receiver first looks (while the command starts up, or
  // before the run, see signal_watcher.h) waits for it.
  const Chan<Unit>& Reloads() const { return reloads_; }

  io::Writer& Stdout() const { return out_; }
  io::Writer& Stderr() const { return err_; }

 private:
  const cli::App& app_;
  const cli::Command& command_;
  const FlagSet& flags_;
  const diskmon::Context ctx_;
  const diskmon::Context force_;
  const Chan<Unit> reloads_;
  io::Writer& out_;
  io::Writer& err_;
};

using CommandFunc = std::function<Error(CommandContext&)>;

struct Command {
  std::string name{};
  std::string usage{};
  // In the order the help lists them.
  std::vector<Flag> flags{};
  // Optional; runs after the flags are parsed, before action.
  CommandFunc before{};
  CommandFunc action{};
};

struct App {
  std::string name{};
  std::string usage{};
  // When false and version is not empty, the help shows the version and
  // "-v"/"--version" print it.
  bool hide_version = true;
  std::string version{};
  // In the order the help lists them; names must be unique.
  std::vector<Command> commands{};
  // Where output goes; nullptr means the process's standard output / error.
  io::Writer* stdout_writer = nullptr;
  io::Writer* stderr_writer = nullptr;

  // See the top of this file. args[0] is the program name.
  int Run(const std::vector<std::string>& args) const;
};

}  // namespace diskmon::cli
