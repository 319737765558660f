/*
 * Checks the text format of the alert memory and the path of its file. Encoding is compared with
 * literal text, then fed back to the decoder; hand-written documents cover what the encoder would
 * not produce, both accepted and refused. Decoding takes the current time as an argument, so the
 * tests measure ages from one fixed moment and do not depend on when they run. The refusal tests
 * also pin the error texts, which name the entry by its index from 0 and the key at fault.
 */
#include "pkg/state/alert_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace diskmon::state {
namespace {

using namespace std::chrono_literals;

// 2026-12-16T21:02:12Z
const TimePoint kNow = TimePoint(std::chrono::seconds(1797454932));

// text must be a valid UUID: the parse result is dereferenced unchecked.
uuid::UUID Node(std::string_view text) { return *uuid::Parse(text); }

TEST(AlertMemoryTest, EncodesOneAlertToALine) {
  // The two entries show both forms of each optional part. A time with nanoseconds gets nine
  // digits and a whole second gets none; a missing node or health leaves its key out, while an
  // empty device is still written. 36 hours before 21:02:12 on the 16th is 09:02:12 on the 15th.
  const AlertMemoryEntry entries[] = {
      {kNow + 123456789ns, "Slow Disk", 7, "sda", Node("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
       0.1},
      {kNow - 36h, "Slow CS", 9, "", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(
      EncodeAlertMemory(entries),
      "{\"version\":1,\"alerts\":[\n"
      "{\"time\":\"2026-12-16T21:02:12.123456789Z\",\"alert\":\"Slow Disk\",\"csid\":7,"
      "\"device\":\"sda\",\"node\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\"health\":0.1},\n"
      "{\"time\":\"2026-12-15T09:02:12Z\",\"alert\":\"Slow CS\",\"csid\":9,\"device\":\"\"}\n"
      "]}\n");
  // With no entries the brackets close on the same line.
  EXPECT_EQ(EncodeAlertMemory({}), "{\"version\":1,\"alerts\":[]}\n");
}

TEST(AlertMemoryTest, RoundTrip) {
  // Values that a careless number or text conversion would change: the largest int64_t does not
  // fit a double exactly, 0.30000000000000004 needs all 17 digits, and a health of 0 must not turn
  // into a missing one. The times are not sorted, so the comparison also proves that the order is
  // kept. The oldest entry is 6 days and 1 ns old, inside the 7 days, or decoding would drop it.
  const std::vector<AlertMemoryEntry> cases[] = {
      {},
      {
          {kNow, "Failed CS", 1025, "sdb", Node("00000000-0000-0000-0000-000000000001"), 0},
          {kNow - 1ns, "Slow Disk", -1, "nvme0n1", std::nullopt, 0.30000000000000004},
          {kNow - 6 * 24h - 1ns, "Slow CS", std::numeric_limits<int64_t>::max(), "d\"ev\\ice\n<&>é",
           std::nullopt, 1},
          {kNow - 5min, "Slow Disk", 7, "sda", std::nullopt, 1e-7},
          // The same alert twice stays twice: the file keeps what it is given.
          {kNow - 5min, "Slow Disk", 7, "sda", std::nullopt, 1e-7},
      },
  };
  for (const auto& entries : cases) {
    const std::string text = EncodeAlertMemory(entries);
    auto got = DecodeAlertMemory(text, kNow);
    ASSERT_TRUE(got) << text << "\n" << got.error().Text();
    EXPECT_EQ(*got, entries) << text;
  }
}

// JSON has no way to write NaN or infinity, so a health like that would make the whole file
// unreadable. Only the key goes; the entry itself still comes back.
TEST(AlertMemoryTest, HealthThatIsNoNumberIsLeftOut) {
  for (double h : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    const AlertMemoryEntry e{kNow, "Slow CS", 1, "sda", std::nullopt, h};
    const std::string text = EncodeAlertMemory({&e, 1});
    EXPECT_EQ(text.find("health"), std::string::npos) << text;
    auto got = DecodeAlertMemory(text, kNow);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_FALSE((*got)[0].Health.has_value());
  }
}

// Entries older than 7 days at load are dropped, as the memory forgets them;
// entries from the future count from now.
TEST(AlertMemoryTest, SevenDayCutAtLoad) {
  struct Case {
    const char* name;
    TimePoint time;
    bool kept;
    TimePoint wantTime;
  };
  // The cut is inclusive: an entry exactly 7 days old stays, one a nanosecond older goes. A time
  // ahead of now is pulled back to now, so an hour ahead comes back as kNow. wantTime is not
  // looked at for dropped entries.
  const Case cases[] = {
      {"an hour old", kNow - 1h, true, kNow - 1h},
      {"6 days old", kNow - 6 * 24h, true, kNow - 6 * 24h},
      {"exactly 7 days old", kNow - kAlertMemoryAge, true, kNow - kAlertMemoryAge},
      {"7 days and 1 ns old", kNow - kAlertMemoryAge - 1ns, false, {}},
      {"7 days and 1 s old", kNow - kAlertMemoryAge - 1s, false, {}},
      {"a year old", kNow - 365 * 24h, false, {}},
      {"an hour ahead", kNow + 1h, true, kNow},
  };
  for (const Case& c : cases) {
    // The first entry is as new as can be and must survive in each case, which shows that dropping
    // the second leaves its neighbour alone.
    const AlertMemoryEntry entries[] = {
        {kNow, "Slow CS", 1, "sda", std::nullopt, std::nullopt},
        {c.time, "Slow Disk", 2, "sdb", std::nullopt, std::nullopt},
    };
    auto got = DecodeAlertMemory(EncodeAlertMemory(entries), kNow);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    ASSERT_EQ(got->size(), c.kept ? 2u : 1u) << c.name;
    EXPECT_EQ((*got)[0], entries[0]) << c.name;
    if (c.kept) {
      EXPECT_EQ((*got)[1].CSID, 2) << c.name;
      EXPECT_EQ((*got)[1].Time, c.wantTime) << c.name;
    }
  }
}

TEST(AlertMemoryTest, ReadsAnyJSONLayoutAndTimeZone) {
  // The version comes last, unknown keys with nested values are skipped, and a null node or health
  // reads as a missing one. The second node has braces and capitals, yet equals the plain
  // lower-case form.
  const std::string text = R"(  {
    "comment": {"by": ["hand", 1]},
    "alerts": [
      {"alert": "Slow CS", "csid": 3, "device": "sdc", "time": "2026-12-16T23:02:11.5+02:00",
       "node": null, "health": null, "extra": [{}]},
      {"device": "sdd", "time": "2026-12-16T20:00:00.000000001-01:02", "csid": 4,
       "alert": "Slow Disk", "node": "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", "health": 1e-3}
    ],
    "version": 1
  }
)";
  auto got = DecodeAlertMemory(text, kNow);
  ASSERT_TRUE(got) << got.error().Text();
  // Offsets are taken off to get UTC: 23:02:11.5 at +02:00 is 21:02:11.5, half a second before
  // kNow; 20:00:00.000000001 at -01:02 is 21:02:00.000000001, which is 12 seconds before it plus 1
  // ns.
  const std::vector<AlertMemoryEntry> want = {
      {kNow - 500ms, "Slow CS", 3, "sdc", std::nullopt, std::nullopt},
      {kNow - 12s + 1ns, "Slow Disk", 4, "sdd", Node("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
       0.001},
  };
  EXPECT_EQ(*got, want);
}

// A file that is not whole, not of this format or of another version is
// refused: the caller moves it aside.
TEST(AlertMemoryTest, RefusesWhatItCannotTrust) {
  const std::string entry =
      R"({"time":"2026-12-16T21:00:00Z","alert":"Slow CS","csid":1,"device":"sda")";
  // entry lacks its closing brace, which is added here. The fields under test therefore form the
  // second entry, after a good one, and their errors must say "alert 1".
  auto doc = [&](const std::string& fields) {
    return R"({"version":1,"alerts":[)" + entry + "},{" + fields + "}]}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string wantError;  // a prefix when it ends with "..."
  };
  // A newer version is reported even when its list comes first and has another shape, so the
  // reader learns the real reason rather than a complaint about the list. Null is refused for the
  // list and the device, unlike for node and health.
  const Case cases[] = {
      {"a newer version", R"({"version":2,"alerts":[]})",
       "format version 2 is newer than this program's 1"},
      {"a newer version whose list differs", R"({"alerts":{"x":[1]},"version":3})",
       "format version 3 is newer than this program's 1"},
      {"version 0", R"({"version":0,"alerts":[]})", "unknown format version 0"},
      {"no version", R"({"alerts":[]})", "no format version"},
      {"version as a text", R"({"version":"1","alerts":[]})", "\"version\": expected an integer"},
      {"version as a fraction", R"({"version":1.5,"alerts":[]})",
       "\"version\": expected an integer"},
      {"empty", "", "invalid JSON: ..."},
      {"blanks", " \n", "invalid JSON: ..."},
      {"a list", "[]", "expected an object"},
      {"not JSON", "version=1", "expected an object"},
      {"trailing bytes", R"({"version":1,"alerts":[]} x)", "invalid JSON: ..."},
      {"two documents", R"({"version":1,"alerts":[]}{"version":1,"alerts":[]})",
       "invalid JSON: ..."},
      {"no list", R"({"version":1})", "no \"alerts\" list"},
      {"list as null", R"({"version":1,"alerts":null})", "\"alerts\": expected a list"},
      {"two lists", R"({"version":1,"alerts":[],"alerts":[]})", "\"alerts\": given twice"},
      {"entry not an object", R"({"version":1,"alerts":[[]]})", "alert 0: expected an object"},
      {"no time", R"({"version":1,"alerts":[{"alert":"Slow CS","csid":1,"device":"sda"}]})",
       "alert 0: no \"time\""},
      {"no device",
       R"({"version":1,"alerts":[{"time":"2026-12-16T21:00:00Z","alert":"Slow CS","csid":1}]})",
       "alert 0: no \"device\""},
      {"csid as a text", doc(R"("time":"2026-12-16T21:00:00Z","alert":"a","device":"","csid":"1")"),
       "alert 1: \"csid\": expected an integer"},
      {"csid as a fraction",
       doc(R"("time":"2026-12-16T21:00:00Z","alert":"a","device":"","csid":1.5)"),
       "alert 1: \"csid\": expected an integer"},
      {"empty alert", doc(R"("time":"2026-12-16T21:00:00Z","alert":"","device":"","csid":1)"),
       "alert 1: \"alert\": empty"},
      {"device as null", doc(R"("time":"2026-12-16T21:00:00Z","alert":"a","device":null,"csid":1)"),
       "alert 1: \"device\": expected a text"},
      {"key twice",
       doc(R"("time":"2026-12-16T21:00:00Z","alert":"a","device":"","csid":1,"csid":2)"),
       "alert 1: \"csid\": given twice"},
      {"bad node",
       doc(R"("time":"2026-12-16T21:00:00Z","alert":"a","device":"","csid":1,"node":"n-1")"),
       "alert 1: \"node\": invalid UUID length: 3"},
      {"health as a text",
       doc(R"("time":"2026-12-16T21:00:00Z","alert":"a","device":"","csid":1,"health":"1")"),
       "alert 1: \"health\": expected a number"},
      {"time as a number", doc(R"("time":1797368532,"alert":"a","device":"","csid":1)"),
       "alert 1: \"time\": expected a text"},
  };
  for (const Case& c : cases) {
    auto got = DecodeAlertMemory(c.text, kNow);
    ASSERT_FALSE(got) << c.name;
    const std::string text = got.error().Text();
    // The three dots are cut off and the rest compared as a prefix, which leaves the detail after
    // "invalid JSON: " open. Other messages must match in full.
    if (c.wantError.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.wantError.substr(0, c.wantError.size() - 3)))
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.wantError) << c.name;
    }
  }
}

TEST(AlertMemoryTest, RefusesTimesThatDoNotParse) {
  // Each text goes into an entry that is otherwise complete, so the error can only come from the
  // time. A signed 64-bit count of nanoseconds from 1970 reaches from about 1677 to 2262, which
  // leaves out the years 1600 and 2300.
  const char* const times[] = {
      "yesterday",
      "2026-12-16 21:02:12Z",             // a blank for the T
      "2026-12-16T21:02:12",              // no zone
      "2026-12-16T21:02:12z",             //
      "2026-12-16T21:02:12.Z",            // a point without digits
      "2026-12-16T21:02:12.1234567890Z",  // ten digits
      "2026-02-30T21:02:12Z",             // no such day
      "2026-12-16T24:00:00Z",             //
      "2026-12-16T21:60:00Z",             //
      "2026-12-16T21:02:12+3:00",         //
      "2026-12-16T21:02:12+03:00 ",       //
      "2026-12-16T21:02:12+24:00",        //
      "1600-01-01T00:00:00Z",             // beyond the nanosecond clock
      "2300-01-01T00:00:00Z",             //
  };
  for (const char* t : times) {
    const std::string text = std::string(R"({"version":1,"alerts":[{"time":")") + t +
                             R"(","alert":"a","csid":1,"device":"sda"}]})";
    auto got = DecodeAlertMemory(text, kNow);
    ASSERT_FALSE(got) << t;
    EXPECT_TRUE(got.error().Text().starts_with("alert 0: \"time\": ")) << got.error().Text();
  }
}

// Every cut of a file short of its closing bracket is refused, wherever the
// writer stopped.
TEST(AlertMemoryTest, RefusesEveryTruncation) {
  const AlertMemoryEntry entries[] = {
      {kNow - 1s, "Slow Disk", 7, "sda", Node("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), 0.25},
      {kNow - 2s, "Slow CS", 12, "sdb", std::nullopt, std::nullopt},
  };
  const std::string text = EncodeAlertMemory(entries);
  // The last brace closes the whole document and only a line break follows it. A cut of n bytes
  // leaves out the byte at index n, so the longest one tried, n equal to closing, lacks just that
  // brace.
  const size_t closing = text.rfind('}');
  for (size_t n = 0; n <= closing; ++n) {
    auto got = DecodeAlertMemory(std::string_view(text).substr(0, n), kNow);
    EXPECT_FALSE(got) << "cut after " << n << " bytes: " << text.substr(0, n);
  }
  // One byte more makes the document whole: the final line break is not required.
  EXPECT_TRUE(DecodeAlertMemory(std::string_view(text).substr(0, closing + 1), kNow));
}

TEST(AlertMemoryTest, PathHasOneFolderPerDataCentre) {
  EXPECT_EQ(AlertMemoryPath("/var/lib/dravik-disks-monitor", "dc1"),
            "/var/lib/dravik-disks-monitor/dc1/alerts-memory.json");
  // An empty name is not refused or replaced; it leaves two slashes in a row, which POSIX systems
  // read as one.
  EXPECT_EQ(AlertMemoryPath("/var/lib/dravik-disks-monitor", ""),
            "/var/lib/dravik-disks-monitor//alerts-memory.json");
}

}  // namespace
}  // namespace diskmon::state
