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

// Appends t as RFC 3339 in its own zone with seconds precision:
// "2021-03-04T05:06:07+03:00", or "...07Z" for a zero offset. Fractions of a
// second are cut off, not rounded.
void AppendRFC3339(std::string& out, const Timestamp& t);

// The same with up to nine fraction digits, trailing zeros dropped:
// "2021-03-04T05:06:07.5+03:00", "2021-03-04T02:06:07Z".
void AppendRFC3339Nano(std::string& out, const Timestamp& t);

}  // namespace diskmon::log
