/*
 * Checks flag parsing through the public interface of FlagSet. A shared list of flags covers the
 * text, switch, integer and custom kinds, and the table-driven cases build a new FlagSet for each
 * argument list, since a set is parsed once. Accepted input is compared as one text that shows the
 * flag values and the positional arguments, rejected input by its exact error text. The remaining
 * tests cover help requests, the record of which flags were set, undefined names, reads across
 * kinds and fresh defaults.
 */
#include "pkg/platform/cli/flag_set.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace diskmon::cli {
namespace {

// A value restricted to a list of texts, as commands define them.
class ChoiceValue : public Value {
 public:
  ChoiceValue(std::vector<std::string> allowed, std::string v)
      : allowed_(std::move(allowed)), v_(std::move(v)) {}
  // Keeps the old text when nothing matches. The match is exact, so "A" is refused although "a" is
  // allowed, and the error lists the choices for the parser to put after its own prefix.
  Error Set(std::string_view text) override {
    for (const std::string& a : allowed_) {
      if (a == text) {
        v_ = a;
        return {};
      }
    }
    return Errorf("supported values: {}", fmt::join(allowed_, ", "));
  }
  std::string String() const override { return v_; }

 private:
  std::vector<std::string> allowed_;
  std::string v_;
};

// Except for "b", the defaults differ from false, 0 and the empty text, so a lost default shows up
// in the snapshot. One switch starts off and one starts on, so a change can be seen in both
// directions.
std::vector<Flag> TestFlags() {
  return {
      Flag::Text("s", "def", "a text"),
      Flag::Switch("b", false, "a switch"),
      Flag::Switch("on", true, "a switch that is on"),
      Flag::Integer("n", 1, "a number"),
      Flag::Custom(
          "e",
          [] {
            return std::make_unique<ChoiceValue>(std::vector<std::string>{"a", "b"}, "a");
          },
          "a choice"),
  };
}

// The state of the set after parsing, in one comparable text.
std::string Snapshot(const FlagSet& fs) {
  return fmt::format("s={} b={} on={} n={} e={} args=[{}]", fs.String("s"), fs.Bool("b"),
                     fs.Bool("on"), fs.Int("n"), fs.String("e"), fmt::join(fs.Args(), " "));
}

TEST(FlagSetTest, ParsesValidArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // For "-n 2 -n 3" the last value wins, since each occurrence calls Set again on the same value
  // object. "--s=" gives an empty text, because the "=" already counts as a value.
  const Case cases[] = {
      {{}, "s=def b=false on=true n=1 e=a args=[]"},
      {{"-s", "x"}, "s=x b=false on=true n=1 e=a args=[]"},
      {{"--s", "x"}, "s=x b=false on=true n=1 e=a args=[]"},
      {{"-s=x"}, "s=x b=false on=true n=1 e=a args=[]"},
      {{"--s=x=y"}, "s=x=y b=false on=true n=1 e=a args=[]"},
      {{"--s="}, "s= b=false on=true n=1 e=a args=[]"},
      // The next argument is the value even when it looks like a flag.
      {{"-s", "-b"}, "s=-b b=false on=true n=1 e=a args=[]"},
      {{"-b"}, "s=def b=true on=true n=1 e=a args=[]"},
      {{"--b"}, "s=def b=true on=true n=1 e=a args=[]"},
      {{"-b=true", "-on=false"}, "s=def b=true on=false n=1 e=a args=[]"},
      {{"--on=0"}, "s=def b=false on=false n=1 e=a args=[]"},
      // A switch never takes the next argument.
      {{"-on", "false"}, "s=def b=false on=true n=1 e=a args=[false]"},
      {{"-n", "-5"}, "s=def b=false on=true n=-5 e=a args=[]"},
      {{"--n=0x10"}, "s=def b=false on=true n=16 e=a args=[]"},
      {{"-e", "b"}, "s=def b=false on=true n=1 e=b args=[]"},
      {{"-n", "2", "-n", "3"}, "s=def b=false on=true n=3 e=a args=[]"},
      // Parsing stops at the first non-flag.
      {{"-b", "pos", "-n", "5"}, "s=def b=true on=true n=1 e=a args=[pos -n 5]"},
      {{"pos", "-b"}, "s=def b=false on=true n=1 e=a args=[pos -b]"},
      {{"-", "-b"}, "s=def b=false on=true n=1 e=a args=[- -b]"},
      // "--" ends the flags and is dropped; a later "--" is positional.
      {{"--", "-b"}, "s=def b=false on=true n=1 e=a args=[-b]"},
      {{"-b", "--", "--", "x"}, "s=def b=true on=true n=1 e=a args=[-- x]"},
  };
  for (const Case& c : cases) {
    FlagSet fs(TestFlags());
    Error err = fs.Parse(c.args);
    EXPECT_FALSE(err) << fmt::format("{}", fmt::join(c.args, " ")) << ": " << err.Text();
    EXPECT_EQ(Snapshot(fs), c.want) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(FlagSetTest, EmptyArgumentIsPositional) {
  FlagSet fs(TestFlags());
  // The empty string is shorter than two characters, so parsing ends before it is consumed, and
  // the "-b" after it is left positional as well.
  ASSERT_FALSE(fs.Parse({"", "-b"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"", "-b"}));
  EXPECT_FALSE(fs.Bool("b"));
}

TEST(FlagSetTest, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Names are reported with one dash however many were given, and without the value, as "--x=1"
  // shows. The integer cases tell text that is no number from a number above the largest int64_t,
  // 9223372036854775807.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-b", "--log.level", "info"}, "flag provided but not defined: -log.level"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"--n=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-b=maybe"}, "invalid value \"maybe\" for flag -b: parse error"},
      {{"--on="}, "invalid value \"\" for flag -on: parse error"},
      {{"-e", "A"}, "invalid value \"A\" for flag -e: supported values: a, b"},
      {{"-n", "a\"b\t\x01"}, "invalid value \"a\\\"b\\t\\x01\" for flag -n: parse error"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--n"}, "flag needs an argument: -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    FlagSet fs(TestFlags());
    EXPECT_EQ(fs.Parse(c.args).Text(), c.want) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(FlagSetTest, HelpFlagsRequestHelp) {
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    FlagSet fs(TestFlags());
    // The undefined "-x" comes after the help flag, so getting ErrHelp() shows that parsing stops
    // there and does not go on to report "-x".
    EXPECT_EQ(fs.Parse({"-b", arg, "-x"}), ErrHelp()) << arg;
  }
  // Not when a command defines a flag of that name.
  FlagSet own({Flag::Switch("h", false, "human-readable")});
  EXPECT_FALSE(own.Parse({"-h"}));
  EXPECT_TRUE(own.Bool("h"));
}

TEST(FlagSetTest, RecordsWhichFlagsWereSet) {
  FlagSet fs(TestFlags());
  // Both arguments repeat the defaults, "def" and true, so the values alone could not tell these
  // flags from untouched ones.
  ASSERT_FALSE(fs.Parse({"-s", "def", "--on=true"}));
  EXPECT_TRUE(fs.IsSet("s")) << "set to its default is still set";
  EXPECT_TRUE(fs.IsSet("on"));
  EXPECT_FALSE(fs.IsSet("b"));
  EXPECT_FALSE(fs.IsSet("n"));
  EXPECT_FALSE(fs.IsSet("undefined"));
}

TEST(FlagSetTest, UndefinedFlagsReadAsZeroValues) {
  FlagSet fs(TestFlags());
  ASSERT_FALSE(fs.Parse({}));
  EXPECT_FALSE(fs.Has("log.stdout"));
  EXPECT_EQ(fs.String("log.stdout"), "");
  EXPECT_FALSE(fs.Bool("log.stdout"));
  EXPECT_EQ(fs.Int("log.stdout"), 0);
  EXPECT_EQ(fs.Value("log.stdout"), nullptr);
  // ValueAs gives nullptr here because a dynamic_cast of a null pointer yields a null pointer.
  EXPECT_EQ(fs.ValueAs<ChoiceValue>("log.stdout"), nullptr);
}

TEST(FlagSetTest, ReadsValuesAcrossKinds) {
  // None of these flags holds a BoolValue or an IntValue, so Bool and Int must take their fallback
  // path through the value's text.
  FlagSet fs({Flag::Text("count", "", ""), Flag::Text("enabled", "", ""),
              Flag::Custom(
                  "level",
                  [] {
                    return std::make_unique<ChoiceValue>(std::vector<std::string>{"x", "y"}, "x");
                  },
                  "")});
  ASSERT_FALSE(fs.Parse({"-count", "0x20", "-enabled=T", "-level=y"}));
  // The text "0x20" is read as hexadecimal: 2 * 16 + 0 = 32.
  EXPECT_EQ(fs.Int("count"), 32);
  EXPECT_TRUE(fs.Bool("enabled"));
  EXPECT_FALSE(fs.Bool("level")) << "a text that is no switch value reads false";
  // The text "y" is no integer, so the fallback supplies 0.
  EXPECT_EQ(fs.Int("level"), 0);
  const ChoiceValue* level = fs.ValueAs<ChoiceValue>("level");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->String(), "y");
  // ChoiceValue derives from Value directly and not from StringValue, so the cast fails.
  EXPECT_EQ(fs.ValueAs<StringValue>("level"), nullptr);
}

TEST(FlagSetTest, EachParseStartsFromFreshDefaults) {
  std::vector<Flag> flags = TestFlags();
  // Both sets are built from the same Flag objects. If the factories handed out shared values, the
  // "b" and "x" of the first parse would show up in the second set.
  FlagSet first(flags);
  ASSERT_FALSE(first.Parse({"-e", "b", "-s", "x"}));
  FlagSet second(flags);
  ASSERT_FALSE(second.Parse({}));
  EXPECT_EQ(second.String("e"), "a");
  EXPECT_EQ(second.String("s"), "def");
}

}  // namespace
}  // namespace diskmon::cli
