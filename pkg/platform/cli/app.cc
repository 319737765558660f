#include "pkg/platform/cli/app.h"

#include <fmt/format.h>

#include "pkg/platform/cli/exit_error.h"
#include "pkg/platform/cli/help.h"
#include "pkg/platform/cli/signal_watcher.h"

namespace diskmon::cli {
namespace {

// Output goes to the user's terminal; a failed write has nowhere to be
// reported, so the writers' errors are dropped here on purpose.
void Print(io::Writer& w, std::string_view text) { (void)w.Write(text); }

void PrintError(io::Writer& w, const Error& err) {
  if (std::string text = err.Text(); !text.empty()) Print(w, text + "\n");
}

int NoHelpTopic(io::Writer& err, std::string_view name) {
  Print(err, fmt::format("No help topic for '{}'\n", name));
  return 3;
}

const Command* FindCommand(const App& app, std::string_view name) {
  for (const Command& c : app.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Runs Before and Action with a token that the first SIGINT or SIGTERM
// cancels, a second one that a later signal cancels, and the channel of
// reload requests that SIGHUP fills. Returns the exit status.
int Execute(const App& app, const Command& cmd, const FlagSet& flags, io::Writer& out,
            io::Writer& err) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [force, cancelForce] = WithCancel(Context::Background());
  Chan<Unit> reloads(1);
  Result<std::unique_ptr<SignalWatcher>> watcher = SignalWatcher::Start({
      .on_stop = cancel,
      .on_repeat = cancelForce,
      // A request is dropped when one is still waiting: it will reload
      // what this one would.
      .on_reload = [reloads] { (void)reloads.TrySend(Unit{}); },
  });
  if (!watcher) {
    PrintError(err, Wrap(watcher.error(), "watching signals"));
    cancel();
    cancelForce();
    return 1;
  }
  CommandContext c(app, cmd, flags, ctx, out, err, force, reloads);
  Error e;
  if (cmd.before) {
    if (e = cmd.before(c); e) Print(out, CommandHelp(app, cmd));
  }
  if (!e && cmd.action) e = cmd.action(c);
  PrintError(err, e);
  watcher->reset();  // stops and joins the watcher task
  cancel();
  cancelForce();
  return ExitCode(e);
}

}  // namespace

int App::Run(const std::vector<std::string>& args) const {
  BlockSignals();
  io::FdWriter default_out(1);
  io::FdWriter default_err(2);
  io::Writer& out = stdout_writer ? *stdout_writer : default_out;
  io::Writer& err = stderr_writer ? *stderr_writer : default_err;

  const bool shows_version = !hide_version && !version.empty();
  std::vector<Flag> global_flags;
  if (shows_version) {
    global_flags.push_back(Flag::Switch("version", false, "print the version"));
    global_flags.push_back(Flag::Switch("v", false, "print the version"));
  }
  FlagSet global(global_flags);
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  if (Error e = global.Parse(rest)) {
    if (e == ErrHelp()) {
      Print(out, AppHelp(*this));
    } else {
      Print(out, fmt::format("Incorrect Usage: {}\n\n{}", e.Text(), AppHelp(*this)));
      return kUsageStatus;
    }
    return 0;
  }
  if (global.Bool("version") || global.Bool("v")) {
    Print(out, fmt::format("{} version {}\n", name, version));
    return 0;
  }
  const std::vector<std::string>& positional = global.Args();
  if (positional.empty()) {
    Print(out, AppHelp(*this));
    return 0;
  }

  const std::string& cmd_name = positional[0];
  const Command* cmd = FindCommand(*this, cmd_name);
  if (cmd == nullptr && (cmd_name == "help" || cmd_name == "h")) {
    if (positional.size() < 2) {
      Print(out, AppHelp(*this));
      return 0;
    }
    const Command* topic = FindCommand(*this, positional[1]);
    if (topic == nullptr) return NoHelpTopic(err, positional[1]);
    Print(out, CommandHelp(*this, *topic));
    return 0;
  }
  if (cmd == nullptr) return NoHelpTopic(err, cmd_name);

  FlagSet flags(cmd->flags);
  if (Error e = flags.Parse({positional.begin() + 1, positional.end()})) {
    if (e == ErrHelp()) {
      Print(out, CommandHelp(*this, *cmd));
    } else {
      Print(out, fmt::format("Incorrect Usage: {}\n\n{}", e.Text(), CommandHelp(*this, *cmd)));
      return kUsageStatus;
    }
    return 0;
  }
  return Execute(*this, *cmd, flags, out, err);
}

}  // namespace diskmon::cli
