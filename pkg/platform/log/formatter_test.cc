/*
 * Pins the exact text that the key=value, terminal and JSON forms write for a record. The tests
 * build an Entry with entryAt from one fixed instant and a chosen zone offset, change single
 * members such as level or terminal where a case needs it, and render it with format. No clock,
 * logger or output is involved, so the expected strings are constant. Where whole lines are
 * compared, key order, separators, padding and the final newline are checked along with the
 * values.
 */
#include "pkg/platform/log/formatter.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace diskmon::log {
namespace {

using namespace std::chrono;

// 2021-03-04 02:06:07 UTC.
const sys_seconds kInstant = sys_days(2021y / 3 / 4) + 2h + 6min + 7s;

// The Entry only views msg and fields, so both must outlive it; callers therefore keep the vector
// in a named variable. Level stays at info, and recordFields, terminal and secondsSinceStart keep
// their defaults until a test sets them.
Entry entryAt(seconds offset, std::string_view msg, const std::vector<Field>& fields) {
  Entry e;
  e.time = Timestamp{kInstant, offset};
  e.message = msg;
  e.fields = fields;
  return e;
}

// Format appends, so each call starts from an empty string and the result holds this record alone.
std::string format(const Formatter& f, const Entry& e) {
  std::string out;
  f.Format(e, out);
  return out;
}

// Listed in key order because Entry requires sorted, unique keys and entryAt does not sort.
const std::vector<Field> kMonitorFields = {{"csid", 5}, {"node_name", "n1"}, {"subsys", "monitor"}};

TEST(TextFormatterTest, LineInUTCAndInAnOffsetZone) {
  TextFormatter f(TerminalMode::kNever);
  EXPECT_EQ(format(f, entryAt(0s, "discovered new CS", kMonitorFields)),
            "time=\"2021-03-04T02:06:07Z\" level=info msg=\"discovered new CS\" csid=5 "
            "node_name=n1 subsys=monitor\n");
  // Same instant as above: the offset moves the written clock from 02 to 05 hours and replaces the
  // Z with +03:00.
  EXPECT_EQ(format(f, entryAt(3h, "discovered new CS", kMonitorFields)),
            "time=\"2021-03-04T05:06:07+03:00\" level=info msg=\"discovered new CS\" csid=5 "
            "node_name=n1 subsys=monitor\n");
}

TEST(TextFormatterTest, LevelsAndEmptyMessage) {
  TextFormatter f(TerminalMode::kNever);
  const std::vector<Field> none;
  Entry e = entryAt(0s, "", none);
  e.level = Level::kWarning;
  // An empty message drops the msg key together with its separating space.
  EXPECT_EQ(format(f, e), "time=\"2021-03-04T02:06:07Z\" level=warning\n");
  e.message = "started";
  e.level = Level::kTrace;
  EXPECT_EQ(format(f, e), "time=\"2021-03-04T02:06:07Z\" level=trace msg=started\n");
}

TEST(TextFormatterTest, QuotingRule) {
  struct Case {
    std::string value;
    bool quoted;
    const char* written;
  };
  // Quoting and escaping are separate steps: the valid UTF-8 letters get quotes but stay as they
  // are, while the lone byte 0xff, which is not valid UTF-8, is written as the four characters
  // \xff.
  const Case cases[] = {
      {"letters", false, "letters"},
      {"MixedCase09", false, "MixedCase09"},
      {"a b", true, "\"a b\""},
      {"a=b", true, "\"a=b\""},
      {"", false, ""},
      {"a\"b", true, R"("a\"b")"},
      {"/dev/sda", false, "/dev/sda"},
      {"x@y^z+1.2_3-4", false, "x@y^z+1.2_3-4"},
      {"a\nb", true, R"("a\nb")"},
      {"a:b", true, "\"a:b\""},
      {"d\xc3\xa9j\xc3\xa0", true, "\"d\xc3\xa9j\xc3\xa0\""},  // non-ASCII letters are quoted
      {"\xff", true, R"("\xff")"},
  };
  TextFormatter f(TerminalMode::kNever);
  // Each value serves both as message and as field value, so one rule is checked in both places.
  // The empty value shows the difference between them: msg disappears, while the field is still
  // written as key= with nothing after it.
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsQuoting(c.value), c.quoted) << ::testing::PrintToString(c.value);
    const std::vector<Field> fields = {{"key", c.value}};
    EXPECT_EQ(format(f, entryAt(0s, c.value, fields)),
              fmt::format("time=\"2021-03-04T02:06:07Z\" level=info{}{} key={}\n",
                          c.value.empty() ? "" : " msg=", c.written, c.written))
        << ::testing::PrintToString(c.value);
  }
}

TEST(TextFormatterTest, NonTextValues) {
  // Quoting looks at the converted text, not at the kind of value: 1e+06 stays bare because + is
  // allowed, but [sda] is quoted for its brackets although it has no space. The last value is the
  // largest uint64_t, which would not survive a signed conversion.
  const std::vector<Field> fields = {
      {"big", 1e6},
      {"devices", Value::Strings{"sda", "sdb"}},
      {"error", Error::New("dial tcp: connection refused")},
      {"fenced", true},
      {"health", 0.25},
      {"n", -3},
      {"none", Error()},
      {"one", Value::Strings{"sda"}},
      {"u", uint64_t{18446744073709551615u}},
  };
  TextFormatter f(TerminalMode::kNever);
  EXPECT_EQ(format(f, entryAt(0s, "x", fields)),
            "time=\"2021-03-04T02:06:07Z\" level=info msg=x big=1e+06 devices=\"[sda sdb]\" "
            "error=\"dial tcp: connection refused\" fenced=true health=0.25 n=-3 "
            "none=\"<nil>\" one=\"[sda]\" u=18446744073709551615\n");
}

TEST(TextFormatterTest, FieldsNamedLikeRecordKeysAreRenamed) {
  const std::vector<Field> fields = {{"a", 1}, {"level", "x"}, {"msg", "y"}, {"time", "z"}};
  TextFormatter f(TerminalMode::kNever);
  EXPECT_EQ(format(f, entryAt(0s, "m", fields)),
            "time=\"2021-03-04T02:06:07Z\" level=info msg=m a=1 fields.level=x fields.msg=y "
            "fields.time=z\n");
}

TEST(TextFormatterTest, TerminalForm) {
  const std::vector<Field> fields = {{"csid", 5}, {"error", Error::New("a b")}};
  Entry e = entryAt(0s, "discovered new CS\n", fields);
  e.secondsSinceStart = 12;
  e.terminal = true;
  // The message is padded to 44 columns; its trailing newline is dropped.
  const std::string want = "\x1b[36mINFO\x1b[0m[0012] discovered new CS" +
                           std::string(44 - 17, ' ') +
                           " \x1b[36mcsid\x1b[0m=5 \x1b[36merror\x1b[0m=\"a b\"\n";
  // The same entry is rendered under several modes: kAuto follows the terminal flag, while kNever
  // and kAlways each give their form against it.
  EXPECT_EQ(format(TextFormatter(TerminalMode::kAuto), e), want);
  EXPECT_EQ(format(TextFormatter(TerminalMode::kNever), e).substr(0, 5), "time=");
  e.terminal = false;
  EXPECT_EQ(format(TextFormatter(TerminalMode::kAlways), e), want);
  EXPECT_EQ(format(TextFormatter(TerminalMode::kAuto), e).substr(0, 5), "time=");
}

TEST(TextFormatterTest, TerminalLevelLabels) {
  struct Case {
    Level level;
    const char* prefix;
  };
  const Case cases[] = {
      {Level::kPanic, "\x1b[31mPANI\x1b[0m[0000] "},
      {Level::kFatal, "\x1b[31mFATA\x1b[0m[0000] "},
      {Level::kError, "\x1b[31mERRO\x1b[0m[0000] "},
      {Level::kWarning, "\x1b[33mWARN\x1b[0m[0000] "},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m[0000] "},
      {Level::kDebug, "\x1b[37mDEBU\x1b[0m[0000] "},
      {Level::kTrace, "\x1b[37mTRAC\x1b[0m[0000] "},
  };
  const std::vector<Field> none;
  TextFormatter f(TerminalMode::kAlways);
  for (const auto& c : cases) {
    Entry e = entryAt(0s, "m", none);
    e.level = c.level;
    const std::string got = format(f, e);
    EXPECT_EQ(got.substr(0, std::string_view(c.prefix).size()), c.prefix);
    // For info the prefix is 20 bytes, 9 of them colour codes, so the line has 20 + 44 + 1 = 65
    // bytes: the message padded with 43 spaces, then the newline. Without fields no separator
    // follows the padding.
    EXPECT_EQ(got.size(), std::string_view(c.prefix).size() + 44 + 1) << "message padded to 44";
  }
}

TEST(JSONFormatterTest, ObjectWithSortedKeys) {
  JSONFormatter f;
  EXPECT_EQ(format(f, entryAt(3h, "discovered new CS", kMonitorFields)),
            R"({"csid":5,"level":"info","msg":"discovered new CS","node_name":"n1",)"
            R"("subsys":"monitor","time":"2021-03-04T05:06:07+03:00"})"
            "\n");
  const std::vector<Field> none;
  // Unlike the text form, JSON keeps msg when the message is empty.
  EXPECT_EQ(format(f, entryAt(0s, "", none)),
            R"({"level":"info","msg":"","time":"2021-03-04T02:06:07Z"})"
            "\n");
}

TEST(JSONFormatterTest, ValueKinds) {
  const std::vector<Field> fields = {
      {"a<b", "x&y"},
      {"devices", Value::Strings{"sda", "sdb"}},
      {"error", Error::New("query \"x\" failed")},
      {"fenced", false},
      {"health", 0.5},
      {"inf", std::numeric_limits<double>::infinity()},
      {"level", "clash"},
      {"n", -3},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"none", Error()},
      {"tiny", 1e-7},
      {"u", 7u},
      {"zz", 1},
  };
  Entry e = entryAt(0s, "m", fields);
  e.level = Level::kError;
  EXPECT_EQ(format(JSONFormatter(), e),
            R"({"a\u003cb":"x\u0026y","devices":["sda","sdb"],"error":"query \"x\" failed",)"
            R"("fenced":false,"fields.level":"clash","health":0.5,"inf":"+Inf","level":"error",)"
            R"("msg":"m","n":-3,"nan":"NaN","none":null,"time":"2021-03-04T02:06:07Z",)"
            R"("tiny":1e-7,"u":7,"zz":1})"
            "\n");
}

}  // namespace
}  // namespace diskmon::log
