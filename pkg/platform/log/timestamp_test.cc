#include "pkg/platform/log/timestamp.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace diskmon::log {
namespace {

using namespace std::chrono;

Timestamp at(sys_seconds utc, seconds offset, milliseconds frac = {}) {
  return Timestamp{utc + frac, offset};
}

TEST(RFC3339Test, Table) {
  const sys_seconds base = sys_days(2021y / 3 / 4) + 2h + 6min + 7s;  // 02:06:07 UTC
  struct Case {
    Timestamp t;
    const char* want;
  };
  const Case cases[] = {
      {at(base, 0s), "2021-03-04T02:06:07Z"},
      {at(base, 3h), "2021-03-04T05:06:07+03:00"},
      {at(base, -7h), "2021-03-03T19:06:07-07:00"},
      {at(base, 5h + 30min), "2021-03-04T07:36:07+05:30"},
      {at(base, 0s, 999ms), "2021-03-04T02:06:07Z"},
      {at(sys_days(1999y / 12 / 31) + 23h + 59min + 59s, 1h), "2000-01-01T00:59:59+01:00"},
      {at(sys_days(2024y / 2 / 29), 0s), "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    std::string out = "t=";
    AppendRFC3339(out, c.t);
    EXPECT_EQ(out, std::string("t=") + c.want);
  }
}

// Now takes the offset from the process's zone; the test sets a fixed zone
// and puts the old one back.
TEST(NowTest, UsesTheLocalZoneOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    seconds want;
  };
  for (const Case& c :
       {Case{"<+03>-3", 3h}, Case{"<-0930>9:30", -(9h + 30min)}, Case{"UTC0", 0s}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(Now().utcOffset, c.want) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(AppendRFC3339NanoTest, Forms) {
  struct Case {
    Timestamp t;
    std::string want;
  };
  const sys_time<nanoseconds> base(1'614'823'567s);  // 2021-03-04T02:06:07Z
  const Case cases[] = {
      {{base, 0s}, "2021-03-04T02:06:07Z"},
      {{base + 1ns, 0s}, "2021-03-04T02:06:07.000000001Z"},
      {{base + 123456789ns, 0s}, "2021-03-04T02:06:07.123456789Z"},
      {{base + 500ms, 0s}, "2021-03-04T02:06:07.5Z"},
      {{base + 10us, 3h}, "2021-03-04T05:06:07.00001+03:00"},
      {{base, -(5h + 30min)}, "2021-03-03T20:36:07-05:30"},
      {{sys_time<nanoseconds>(-1500ms), 0s}, "1969-12-31T23:59:58.5Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendRFC3339Nano(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace diskmon::log
