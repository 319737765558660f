// The time of a log record: an instant plus the UTC offset of the zone it is
// shown in.
#pragma once

#include <chrono>
#include <string>

namespace diskmon::log {

struct Timestamp {
  std::chrono::system_clock::time_point instant;
  // Local time minus UTC.
  std::chrono::seconds utcOffset{0};
};

// The current time with the offset of the process's local time zone.
Timestamp Now();

// The offset of the process's local time zone at t.
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t);

// Now() for callers that read the clock very often (the logger does, once
// per record): it asks the zone for the offset at most once per second of
// the instants it sees and keeps it for the rest of that second. A zone's
// offset changes only on whole seconds, so its times are those of Now() as
// long as the process's zone setting (TZ) does not change while it is in
// use; the service sets its zone only at start. Not safe for concurrent use:
// one user at a time (the logger reads it under its lock).
class CachedZoneClock {
 public:
  Timestamp Now() { return At(std::chrono::system_clock::now()); }
  // The Timestamp of the instant t, as Now() would give it at t.
  Timestamp At(std::chrono::system_clock::time_point t);

 private:
  std::chrono::sys_seconds second_ = std::chrono::sys_seconds::min();
  std::chrono::seconds offset_{0};
};

// Appends t as RFC 3339 in its own zone with seconds precision:
// "2021-03-04T05:06:07+03:00", or "...07Z" for a zero offset. Fractions of a
// second are cut off, not rounded. Each thread keeps the last text it made,
// so records written within one second convert the date only once.
void AppendRFC3339(std::string& out, const Timestamp& t);

// The same with up to nine fraction digits, trailing zeros dropped:
// "2021-03-04T05:06:07.5+03:00", "2021-03-04T02:06:07Z".
void AppendRFC3339Nano(std::string& out, const Timestamp& t);

}  // namespace diskmon::log
