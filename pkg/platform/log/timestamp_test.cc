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
  // Each thread keeps its last text: the cases follow one another with the
  // same second in other zones and with a fraction, and all come twice.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      std::string out = "t=";
      AppendRFC3339(out, c.t);
      EXPECT_EQ(out, std::string("t=") + c.want);
    }
  }
}

// Sets the process's zone for one test and puts the old one back.
class zoneSetting {
 public:
  zoneSetting() {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
  }
  ~zoneSetting() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Now takes the offset from the process's zone.
TEST(NowTest, UsesTheLocalZoneOffset) {
  zoneSetting zone;
  struct Case {
    const char* tz;
    seconds want;
  };
  for (const Case& c :
       {Case{"<+03>-3", 3h}, Case{"<-0930>9:30", -(9h + 30min)}, Case{"UTC0", 0s}}) {
    zone.Set(c.tz);
    EXPECT_EQ(Now().utcOffset, c.want) << c.tz;
  }
}

// The cached clock gives the zone's offset of every instant, also across a
// change of the offset, when the same second comes again and when time runs
// backwards.
TEST(CachedZoneClockTest, FollowsTheZoneAcrossOffsetChanges) {
  zoneSetting zone;
  // Central European time: +01:00, and +02:00 from 2021-03-28 01:00:00 UTC
  // to 2021-10-31 01:00:00 UTC.
  zone.Set("CET-1CEST,M3.5.0,M10.5.0/3");
  const sys_seconds spring = sys_days(2021y / 3 / 28) + 1h;
  const sys_seconds autumn = sys_days(2021y / 10 / 31) + 1h;
  struct Case {
    system_clock::time_point t;
    seconds want;
  };
  const Case cases[] = {
      {spring - 1s, 1h},
      {spring - 1s + 999ms, 1h},  // the same second again
      {spring, 2h},
      {spring + 500ms, 2h},
      {spring - 1s + 1ms, 1h},  // backwards, into the cached-before second
      {autumn - 1s, 2h},
      {autumn, 1h},
      {spring, 2h},
  };
  CachedZoneClock clock;
  for (const Case& c : cases) {
    const Timestamp got = clock.At(c.t);
    EXPECT_EQ(got.instant, c.t);
    EXPECT_EQ(got.utcOffset, c.want) << c.t.time_since_epoch().count();
    EXPECT_EQ(got.utcOffset, LocalOffset(c.t));
  }
  const Timestamp now = clock.Now();
  EXPECT_EQ(now.utcOffset, LocalOffset(now.instant));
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
