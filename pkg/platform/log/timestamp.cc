/*
 * Pairs system clock instants with the local UTC offset and writes them as RFC 3339 text. Offsets
 * come from LocalOffset, which CachedZoneClock asks again only when the whole second changes. Both
 * public append functions share one formatter; the one without a fraction also keeps its last text
 * per thread.
 */
#include "pkg/platform/log/timestamp.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>

namespace diskmon::log {

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  // A failed conversion yields offset 0, so the time is later printed as UTC.
  if (localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

Timestamp Now() {
  const auto now = std::chrono::system_clock::now();
  return Timestamp{now, LocalOffset(now)};
}

Timestamp CachedZoneClock::At(std::chrono::system_clock::time_point t) {
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  if (second != second_) {
    offset_ = LocalOffset(second);
    second_ = second;
  }
  return Timestamp{t, offset_};
}

namespace {

void appendRFC3339(std::string& out, const Timestamp& t, bool fraction) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so the fraction is not negative even before 1970.
  const auto secs = floor<seconds>(t.instant);
  const auto local = secs + t.utcOffset;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count());
  int64_t nanos = fraction ? duration_cast<nanoseconds>(t.instant - secs).count() : 0;
  if (nanos != 0) {
    char digits[9];
    int n = 9;
    // Ends only because nanos is not 0. For 0.05 s, 50000000 shrinks to 5 with n = 2, and the next
    // loop fills in the leading zero: ".05".
    while (nanos % 10 == 0) {
      nanos /= 10;
      --n;
    }
    for (int i = n - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  const long offset = static_cast<long>(t.utcOffset.count());
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is printed separately: -12600 s gives 3 hours and 210 % 60 = 30 minutes, so "-03:30".
  const long abs = std::labs(offset);
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600,
                 abs / 60 % 60);
}

}  // namespace

void AppendRFC3339(std::string& out, const Timestamp& t) {
  // The last whole second this thread wrote, with its text.
  struct lastText {
    std::chrono::sys_seconds second = std::chrono::sys_seconds::min();
    std::chrono::seconds offset{0};
    char text[40];
    size_t size = 0;
  };
  thread_local lastText last;
  const auto second = std::chrono::floor<std::chrono::seconds>(t.instant);
  // The offset is part of the key, since one instant reads differently in another zone.
  if (second != last.second || t.utcOffset != last.offset) {
    std::string text;
    appendRFC3339(text, t, false);
    if (text.size() > sizeof last.text) {
      out.append(text);  // a year beyond four digits; not kept
      return;
    }
    text.copy(last.text, text.size());
    last.size = text.size();
    last.second = second;
    last.offset = t.utcOffset;
  }
  out.append(last.text, last.size);
}

void AppendRFC3339Nano(std::string& out, const Timestamp& t) { appendRFC3339(out, t, true); }

}  // namespace diskmon::log
