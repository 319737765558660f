/*
 * Compares the generated help with literal text, so a change in wording, spacing or section order
 * makes a test fail. TestApp supplies one command with flags of several kinds and one without
 * flags; the tests that need a version set it on their own copy. Full comparisons pin the whole
 * layout, while the searches check just the part that a version or an empty flag list affects.
 */
#include "pkg/platform/cli/help.h"

#include <gtest/gtest.h>

namespace diskmon::cli {
namespace {

// Gives an empty default text from a custom kind, the case in which CommandHelp leaves out the
// "(default: ...)" part.
class NoDefault : public Value {
 public:
  Error Set(std::string_view) override { return {}; }
  std::string String() const override { return ""; }
};

App TestApp() {
  return App{
      .name = "tool",
      .usage = "does things",
      .commands = {
          {.name = "serve",
           .usage = "run the service",
           .flags = {Flag::Text("log.dir", "/var/log/tool", "log directory"),
                     Flag::Switch("log.stdout", false, "log to stderr"),
                     Flag::Switch("pprof.enable", true, "enable profiling"),
                     Flag::Integer("max", 1, "maximum"), Flag::Text("dc.name", "", "datacenter"),
                     Flag::Custom(
                         "url", [] { return std::make_unique<NoDefault>(); }, "an address")}},
          {.name = "version", .usage = "print version information"},
      }};
}

TEST(HelpTest, AppHelp) {
  EXPECT_EQ(AppHelp(TestApp()),
            "NAME:\n"
            "   tool - does things\n"
            "\n"
            "USAGE:\n"
            "   tool [global options] command [command options] [arguments...]\n"
            "\n"
            "COMMANDS:\n"
            "   serve    run the service\n"
            "   version  print version information\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --help, -h  show help\n");
}

TEST(HelpTest, AppHelpWithVersion) {
  App app = TestApp();
  // Two conditions must hold for the version to show: hide_version is false and the version text
  // is not empty.
  app.hide_version = false;
  app.version = "1.2.3";
  std::string help = AppHelp(app);
  EXPECT_NE(help.find("VERSION:\n   1.2.3\n\n"), std::string::npos) << help;
  // The longer "--version, -v" now sets the column width, so "--help, -h" is followed by 5 blanks
  // instead of 2.
  EXPECT_NE(help.find("   --help, -h     show help\n   --version, -v  print the version\n"),
            std::string::npos)
      << help;
}

TEST(HelpTest, HiddenVersionIsNotShown) {
  App app = TestApp();
  // hide_version keeps its default here, so the version must stay out of the text although one is
  // given.
  app.version = "1.2.3";
  std::string help = AppHelp(app);
  EXPECT_EQ(help.find("1.2.3"), std::string::npos) << help;
  EXPECT_EQ(help.find("--version"), std::string::npos) << help;
}

TEST(HelpTest, CommandHelp) {
  App app = TestApp();
  // The widest entries, such as "--log.dir value", have 15 characters, so the 14 of
  // "--pprof.enable" are followed by 3 blanks.
  EXPECT_EQ(CommandHelp(app, app.commands[0]),
            "NAME:\n"
            "   tool serve - run the service\n"
            "\n"
            "USAGE:\n"
            "   tool serve [command options] [arguments...]\n"
            "\n"
            "OPTIONS:\n"
            "   --log.dir value  log directory (default: /var/log/tool)\n"
            "   --log.stdout     log to stderr (default: false)\n"
            "   --pprof.enable   enable profiling (default: true)\n"
            "   --max value      maximum (default: 1)\n"
            "   --dc.name value  datacenter\n"
            "   --url value      an address\n"
            "   --help, -h       show help\n");
}

TEST(HelpTest, CommandWithoutFlags) {
  App app = TestApp();
  std::string help = CommandHelp(app, app.commands[1]);
  EXPECT_NE(help.find("   tool version - print version information\n"), std::string::npos);
  EXPECT_NE(help.find("OPTIONS:\n   --help, -h  show help\n"), std::string::npos) << help;
}

}  // namespace
}  // namespace diskmon::cli
