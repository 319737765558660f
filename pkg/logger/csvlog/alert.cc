/*
 * Converts an analyzer alert into the texts of one CSV row, and such texts back into a row.
 * NewAlert gathers the values, Record prints them and FromRecord parses them. Printing and parsing
 * walk the same table of member pointers, so the order of the number columns is set in one place,
 * while the header texts have to be kept in step by hand. Times are printed as local digits and
 * read back as UTC, so a round trip moves the instant by the zone's offset.
 */
#include "pkg/logger/csvlog/alert.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>

#include "pkg/analyzer/metrics/disk.h"
#include "pkg/platform/cli/value.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::csvlog {
namespace {

namespace am = analyzer::metrics;

// Gives the offset in force at t, not now, so a summer alert keeps summer time when converted in
// winter. East is positive: three hours east is 10800 s. If the time cannot be broken down, the
// offset is 0 and the row shows UTC.
std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  if (localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

// The number readings in column order, from column 7 ("SCSI Failures") to
// column 16 ("SMART 233"); SMARTSelfcheck follows in column 17.
constexpr std::optional<double> am::DiskReadings::*kNumberColumns[] = {
    &am::DiskReadings::SCSIFailures,
    &am::DiskReadings::CSAVGLatency,
    &am::DiskReadings::DiskReadAVGLatency,
    &am::DiskReadings::DiskWriteAVGLatency,
    &am::DiskReadings::SMART5,
    &am::DiskReadings::SMART187,
    &am::DiskReadings::SMART188,
    &am::DiskReadings::SMART197,
    &am::DiskReadings::SMART198,
    &am::DiskReadings::SMART233,
};
// Counted from 0, so index 6 is column 7.
constexpr size_t kFirstNumberColumn = 6;
// 6 leading columns + 10 numbers + 1 self-check = 17. A reading added to the table without raising
// kColumns stops the build.
static_assert(kFirstNumberColumn + std::size(kNumberColumns) + 1 == kColumns);

// A NaN that is present is still a value and prints as "NaN"; "n/a" is for an absent one.
std::string formatOptional(const std::optional<double>& v) {
  return v ? strconv::FormatFloatF(*v, 6) : std::string(kNotAvailable);
}

}  // namespace

const std::vector<std::string>& Alert::Headers() {
  // Built on the first call and kept, so the returned reference stays valid. FromRecord takes its
  // field count from here.
  static const std::vector<std::string> headers = {
      "CS ID",
      "Node",
      "Device",
      "Status",
      "Time",
      "Health",
      "SCSI Failures",
      "CS AVG IOLAT",
      "DISK READ AVG LAT",
      "DISK WRITE AVG LAT",
      "SMART 5",
      "SMART 187",
      "SMART 188",
      "SMART 197",
      "SMART 198",
      "SMART 233",
      "SMART Healthy",
  };
  return headers;
}

std::vector<std::string> Alert::Record() const {
  std::vector<std::string> r;
  r.reserve(kColumns);
  r.push_back(std::to_string(CSID));
  r.push_back(Node);
  r.push_back(Device);
  r.push_back(Alert);
  r.push_back(FormatTime(Time));
  r.push_back(strconv::FormatFloatF(Health, 6));
  for (auto field : kNumberColumns) r.push_back(formatOptional(this->*field));
  // Three states: the outer test asks whether there is a value, the inner one what it is, so a
  // known false does not become "n/a".
  r.push_back(SMARTSelfcheck ? (*SMARTSelfcheck ? "true" : "false") : std::string(kNotAvailable));
  return r;
}

Alert NewAlert(const analyzer::Alert& alert) {
  // Precondition: alert.CS is set, since it is dereferenced without a test.
  const monitor::CS& cs = *alert.CS;
  Alert a;
  a.CSID = cs.ID;
  a.Node = cs.NodeName;
  a.Device = alert.Device;
  a.Alert = alert.DeviceAlert::Alert;
  a.Time = log::Timestamp{alert.Time, localOffset(alert.Time)};
  a.Health = alert.Health;
  // Assigns the base part alone: all readings are replaced at once and the row's own fields set
  // above stay.
  static_cast<am::DiskReadings&>(a) = am::ReadDisk(cs, am::DeviceMetrics(cs, alert.Device));
  return a;
}

Result<Alert> FromRecord(const std::vector<std::string>& fields) {
  // Comes first, because it keeps every index used below in range.
  if (fields.size() != Alert::Headers().size()) {
    return Fail(Error::New("invalid record format of Alert"));
  }
  Alert a;
  std::optional<int64_t> id = strconv::ParseDecimal(fields[0]);
  if (!id) return Fail(Errorf("parsing CS ID {}: invalid integer", strconv::Quote(fields[0])));
  a.CSID = *id;
  a.Node = fields[1];
  a.Device = fields[2];
  a.Alert = fields[3];
  auto t = ParseTime(fields[4]);
  if (!t) return Fail(t.error());
  a.Time = *t;
  std::optional<double> health = strconv::ParseFloat(fields[5]);
  if (!health) return Fail(Errorf("parsing health {}: invalid number", strconv::Quote(fields[5])));
  a.Health = *health;
  for (size_t i = 0; i < std::size(kNumberColumns); ++i) {
    // A text that is no number, "n/a" among them, gives an empty optional and no error.
    a.*kNumberColumns[i] = strconv::ParseFloat(fields[kFirstNumberColumn + i]);
  }
  a.SMARTSelfcheck = cli::ParseBool(fields[kFirstNumberColumn + std::size(kNumberColumns)]);
  return a;
}

std::string FormatTime(const log::Timestamp& t) {
  using namespace std::chrono;
  // floor goes towards the past before 1970 too: -0.5 s becomes -1 s, where a cast would give 0.
  const auto local = floor<seconds>(t.instant) + t.utcOffset;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  // day is floored as well, so the rest lies between 0 and 24 h and no part is negative.
  const hh_mm_ss hms(local - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

Result<log::Timestamp> ParseTime(std::string_view text) {
  using namespace std::chrono;
  // "YYYY-MM-DD hh:mm:ss": digits everywhere but at the separators.
  constexpr std::string_view kLayout = "0000-00-00 00:00:00";
  // A wrong length skips the loop below, and num runs only once every character has been checked.
  bool ok = text.size() == kLayout.size();
  for (size_t i = 0; ok && i < text.size(); ++i) {
    ok = kLayout[i] == '0' ? text[i] >= '0' && text[i] <= '9' : text[i] == kLayout[i];
  }
  const auto num = [&text](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  if (ok) {
    const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                             day(static_cast<unsigned>(num(8, 2)))};
    const int h = num(11, 2), m = num(14, 2), s = num(17, 2);
    // ymd.ok() knows the calendar and refuses 2023-02-29. A leap second, :60, is refused too.
    if (ymd.ok() && h < 24 && m < 60 && s < 60) {
      // In seconds first: a time point counts nanoseconds in 64 bits, which
      // reach only from the years 1677 to 2262.
      const sys_seconds t = sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
      using Instant = std::chrono::system_clock::time_point;
      // Both limits are rounded inwards to whole seconds, so the conversion to the clock's finer
      // unit cannot overflow.
      if (t < ceil<seconds>(Instant::min()) || t > floor<seconds>(Instant::max())) {
        return Fail(Errorf("parsing time {}: out of range", strconv::Quote(text)));
      }
      return log::Timestamp{time_point_cast<Instant::duration>(t), seconds(0)};
    }
  }
  return Fail(
      Errorf("parsing time {}: not a valid time as YYYY-MM-DD hh:mm:ss", strconv::Quote(text)));
}

}  // namespace diskmon::csvlog
