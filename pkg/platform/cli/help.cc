/*
 * Builds the help texts of an application and of one command as strings; nothing is printed here.
 * Both functions collect pairs of label and description as rows, add the built-in help entry, and
 * let Table align them. The version section and the version option depend on the same test, so
 * they appear or vanish together.
 */
#include "pkg/platform/cli/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace diskmon::cli {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Two aligned columns, each line indented by three blanks.
std::string Table(const Rows& rows) {
  // The longest left entry sets the width: with "--help, -h" (10) and "--version, -v" (13), the
  // first gets 3 blanks of padding before the 2 that separate the columns.
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    out += fmt::format("   {:<{}}  {}\n", left, width, right);
  }
  return out;
}

bool ShowsVersion(const App& app) { return !app.hide_version && !app.version.empty(); }

}  // namespace

std::string AppHelp(const App& app) {
  std::string out = fmt::format("NAME:\n   {} - {}\n\n", app.name, app.usage);
  out += fmt::format("USAGE:\n   {} [global options] command [command options] [arguments...]\n\n",
                     app.name);
  if (ShowsVersion(app)) out += fmt::format("VERSION:\n   {}\n\n", app.version);
  Rows commands;
  for (const Command& c : app.commands) commands.emplace_back(c.name, c.usage);
  commands.emplace_back("help, h", "Shows a list of commands or help for one command");
  out += "COMMANDS:\n" + Table(commands) + "\n";
  Rows options = {{"--help, -h", "show help"}};
  if (ShowsVersion(app)) options.emplace_back("--version, -v", "print the version");
  out += "GLOBAL OPTIONS:\n" + Table(options);
  return out;
}

std::string CommandHelp(const App& app, const Command& command) {
  std::string out = fmt::format("NAME:\n   {} {} - {}\n\n", app.name, command.name, command.usage);
  out +=
      fmt::format("USAGE:\n   {} {} [command options] [arguments...]\n\n", app.name, command.name);
  Rows options;
  for (const Flag& f : command.flags) {
    // A fresh value is made just to learn the flag's kind and default text, so no parsed value is
    // involved.
    std::unique_ptr<Value> v = f.NewValue();
    std::string left = "--" + f.Name() + (v->IsBoolFlag() ? "" : " value");
    std::string right = f.Usage();
    if (std::string def = v->String(); !def.empty()) right += fmt::format(" (default: {})", def);
    options.emplace_back(std::move(left), std::move(right));
  }
  options.emplace_back("--help, -h", "show help");
  out += "OPTIONS:\n" + Table(options);
  return out;
}

}  // namespace diskmon::cli
