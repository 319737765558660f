/*
 * Turns remembered alerts into versioned JSON text and back, and builds the path of the file that
 * holds them. Encoding appends one object per entry to a string. Decoding walks the text with
 * simdjson's forward-only on-demand reader: a first pass finds the version, the document is
 * rewound, and a second pass reads the alerts, checks their fields and drops the old ones. The
 * first error ends decoding, and each layer can add its context, so a message can name both the
 * alert's index and the key.
 */
#include "pkg/state/alert_memory.h"

#include <simdjson.h>

#include <cmath>

#include "pkg/platform/json/writer.h"
#include "pkg/platform/log/timestamp.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::state {
namespace {

namespace sj = simdjson;
namespace od = simdjson::ondemand;

Error syntaxError(sj::error_code code) {
  return Errorf("invalid JSON: {}", sj::error_message(code));
}

// Reads the digits text[pos, pos+len) as a number; false when one is not a
// digit.
bool digits(std::string_view text, size_t pos, size_t len, int& out) {
  // There is no bounds check here, so callers must first make sure pos + len lies within text. At
  // most four digits are asked for, so the int cannot overflow.
  out = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDThh:mm:ss", an optional fraction of 1 to 9 digits, then "Z" or
// an offset "+hh:mm"/"-hh:mm".
Result<TimePoint> parseTime(std::string_view text) {
  using namespace std::chrono;
  const Error bad = Errorf("not an RFC 3339 time: {}", strconv::Quote(text));
  int y, mo, d, h, mi, s;
  // The size test must come first, as it makes the fixed indexes after it valid: 19 characters of
  // date and time plus at least one for the zone. The numbers are all set only if the whole
  // condition is false.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || !digits(text, 0, 4, y) || !digits(text, 5, 2, mo) ||
      !digits(text, 8, 2, d) || !digits(text, 11, 2, h) || !digits(text, 14, 2, mi) ||
      !digits(text, 17, 2, s)) {
    return Fail(bad);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    size_t n = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n) {
      // A tenth digit is refused rather than rounded or cut off.
      if (n == 9) return Fail(bad);
      nanos = nanos * 10 + (text[pos] - '0');
    }
    if (n == 0) return Fail(bad);
    // Pads the fraction to nine places: ".5" gives n = 1 and nanos = 5, and eight more steps make
    // it 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  seconds offset{0};
  // When the text ends after the fraction, pos equals its size and zone is empty, which the length
  // test below turns into an error.
  const std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return Fail(bad);
    }
    offset = hours(oh) + minutes(om);
    if (zone[0] == '-') offset = -offset;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() catches days a month does not have, such as 30 February. A second of 60 is refused, so
  // leap seconds do not parse.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return Fail(bad);
  // In seconds first: a time point counts nanoseconds in 64 bits, which
  // reach only from the years 1677 to 2262.
  const sys_seconds t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - offset;
  // The strict limits in whole seconds leave room for the fraction, which is under one second, so
  // the sum below cannot overflow.
  if (t <= ceil<seconds>(TimePoint::min()) || t >= floor<seconds>(TimePoint::max())) {
    return Fail(Errorf("time out of range: {}", strconv::Quote(text)));
  }
  return time_point_cast<TimePoint::duration>(t) + nanoseconds(nanos);
}

// The fields of an entry, as bits of a set.
enum Field : unsigned {
  kTime = 1,
  kAlert = 2,
  kCSID = 4,
  kDevice = 8,
  kNode = 16,
  kHealth = 32,
};
// The sum of the first four bits, 15. Node and health stay outside it and may be absent.
constexpr unsigned kRequired = kTime | kAlert | kCSID | kDevice;

struct FieldName {
  Field field;
  std::string_view key;
};
constexpr FieldName kFields[] = {{kTime, "time"},     {kAlert, "alert"}, {kCSID, "csid"},
                                 {kDevice, "device"}, {kNode, "node"},   {kHealth, "health"}};

// Whether v is null; a value that only starts like null is an error.
Result<bool> isNull(od::value& v) {
  od::json_type t;
  if (auto e = v.type().get(t)) return Fail(syntaxError(e));
  // type() judges by the first character only, so the whole word still has to be checked by
  // is_null().
  if (t != od::json_type::null) return false;
  bool null = false;
  if (auto e = v.is_null().get(null)) return Fail(syntaxError(e));
  if (!null) return Fail(syntaxError(sj::N_ATOM_ERROR));
  return true;
}

// The view points into the parser's memory, so a caller that keeps the text must copy it, as the
// entry's strings do. A malformed string gets the same message as a value of another kind.
Result<std::string_view> getText(od::value& v, std::string_view key) {
  std::string_view s;
  if (v.get_string().get(s)) return Fail(Errorf("{}: expected a text", strconv::Quote(key)));
  return s;
}

// Reads one field of an entry into e.
Error readField(Field f, std::string_view key, od::value v, AlertMemoryEntry& e) {
  switch (f) {
    case kTime: {
      auto s = getText(v, key);
      if (!s) return s.error();
      auto t = parseTime(*s);
      if (!t) return Wrap(t.error(), strconv::Quote(key));
      e.Time = *t;
      return {};
    }
    case kAlert: {
      auto s = getText(v, key);
      if (!s) return s.error();
      // The alert text is part of what identifies an entry, so it may not be empty; an empty
      // device is accepted.
      if (s->empty()) return Errorf("{}: empty", strconv::Quote(key));
      e.Alert = *s;
      return {};
    }
    case kCSID: {
      int64_t id;
      if (v.get_int64().get(id)) return Errorf("{}: expected an integer", strconv::Quote(key));
      e.CSID = id;
      return {};
    }
    case kDevice: {
      auto s = getText(v, key);
      if (!s) return s.error();
      e.Device = *s;
      return {};
    }
    case kNode: {
      auto null = isNull(v);
      if (!null) return null.error();
      // A null counts as unset, as if the key were absent, but the caller has already marked the
      // key as seen, so giving it again is still an error.
      if (*null) return {};
      auto s = getText(v, key);
      if (!s) return s.error();
      auto node = uuid::Parse(*s);
      if (!node) return Wrap(node.error(), strconv::Quote(key));
      e.Node = *node;
      return {};
    }
    case kHealth: {
      auto null = isNull(v);
      if (!null) return null.error();
      if (*null) return {};
      double h;
      if (v.get_double().get(h)) return Errorf("{}: expected a number", strconv::Quote(key));
      e.Health = h;
      return {};
    }
  }
  return {};
}

// Takes the keys in whatever order they come and keeps a bit for each known one in seen. After
// "time" and "csid" seen is 5, so a second "csid" finds bit 4 set and fails.
Result<AlertMemoryEntry> readEntry(od::value v) {
  od::object obj;
  if (v.get_object().get(obj)) return Fail(Error::New("expected an object"));
  AlertMemoryEntry e;
  unsigned seen = 0;
  for (auto item : obj) {
    od::field field;
    if (auto err = std::move(item).get(field)) return Fail(syntaxError(err));
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return Fail(syntaxError(err));
    // A key that matches no row is left unread, and the reader skips its value on the next step.
    for (const FieldName& f : kFields) {
      if (f.key != key) continue;
      if (seen & f.field) return Fail(Errorf("{}: given twice", strconv::Quote(key)));
      seen |= f.field;
      if (Error err = readField(f.field, key, field.value(), e)) return Fail(err);
    }
  }
  // Can only run after the loop, since a required key may come last. The first one missing in
  // table order is the one reported.
  for (const FieldName& f : kFields) {
    if ((kRequired & f.field) && !(seen & f.field)) {
      return Fail(Errorf("no {}", strconv::Quote(f.key)));
    }
  }
  return e;
}

Result<int64_t> readVersion(od::document& doc) {
  od::object obj;
  if (auto e = doc.get_object().get(obj)) {
    return Fail(e == sj::INCORRECT_TYPE ? Error::New("expected an object") : syntaxError(e));
  }
  od::value v;
  // The search does not depend on key order, so "version" may also stand after "alerts".
  if (auto e = obj.find_field_unordered("version").get(v)) {
    return Fail(e == sj::NO_SUCH_FIELD ? Error::New("no format version") : syntaxError(e));
  }
  int64_t version;
  if (v.get_int64().get(version)) return Fail(Error::New("\"version\": expected an integer"));
  return version;
}

Result<std::vector<AlertMemoryEntry>> decode(od::document& doc, TimePoint now) {
  auto version = readVersion(doc);
  if (!version) return Fail(version.error());
  if (*version > kAlertMemoryVersion) {
    return Fail(
        Errorf("format version {} is newer than this program's {}", *version, kAlertMemoryVersion));
  }
  if (*version != kAlertMemoryVersion) return Fail(Errorf("unknown format version {}", *version));

  // The version search has moved the reader into the object, so it must start over. Only an
  // integer was kept from the first pass, so no view is left dangling.
  doc.rewind();
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return Fail(syntaxError(e));
  std::vector<AlertMemoryEntry> out;
  // Tells a missing list, which is an error, from an empty one, which gives no entries.
  bool haveAlerts = false;
  for (auto item : obj) {
    od::field field;
    if (auto e = std::move(item).get(field)) return Fail(syntaxError(e));
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return Fail(syntaxError(e));
    if (key == "version") continue;  // read above; skipped here
    if (key != "alerts") continue;
    if (haveAlerts) return Fail(Error::New("\"alerts\": given twice"));
    haveAlerts = true;
    od::array arr;
    if (field.value().get_array().get(arr)) return Fail(Error::New("\"alerts\": expected a list"));
    size_t index = 0;
    for (auto elem : arr) {
      od::value v;
      if (auto e = elem.get(v)) return Fail(syntaxError(e));
      auto entry = readEntry(v);
      if (!entry) return Fail(Wrap(entry.error(), fmt::format("alert {}", index)));
      // Counted before the age test, so the index in an error is the alert's position in the file,
      // dropped ones included.
      ++index;
      // Done before the age is taken, so a time in the future gives age zero rather than a
      // negative one.
      if (entry->Time > now) entry->Time = now;
      // An entry exactly 168 hours old is kept.
      if (now - entry->Time > kAlertMemoryAge) continue;
      out.push_back(*std::move(entry));
    }
  }
  if (!haveAlerts) return Fail(Error::New("no \"alerts\" list"));
  // Past the object the reader is out of bounds unless more follows.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == sj::SUCCESS) {
    return Fail(Error::New("invalid JSON: trailing content"));
  }
  return out;
}

}  // namespace

std::string AlertMemoryPath(std::string_view stateDir, std::string_view dcName) {
  return fmt::format("{}/{}/{}", stateDir, dcName, kAlertMemoryFile);
}

std::string EncodeAlertMemory(std::span<const AlertMemoryEntry> entries) {
  std::string out = fmt::format("{{\"version\":{},\"alerts\":[", kAlertMemoryVersion);
  for (size_t i = 0; i < entries.size(); ++i) {
    const AlertMemoryEntry& e = entries[i];
    // The separator goes before each entry, so no comma follows the last one, which JSON would not
    // allow.
    out += i == 0 ? "\n" : ",\n";
    std::string time;
    log::AppendRFC3339Nano(time, log::Timestamp{e.Time, std::chrono::seconds(0)});
    json::Writer w(out);
    w.BeginObject().Key("time").String(time).Key("alert").String(e.Alert);
    w.Key("csid").Int(e.CSID).Key("device").String(e.Device);
    if (e.Node) w.Key("node").String(e.Node->String());
    // JSON has no NaN or infinity, so such a health is left out and reads back as unset.
    if (e.Health && std::isfinite(*e.Health)) w.Key("health").Float(*e.Health);
    w.EndObject();
  }
  // Without entries the brackets close on the same line: {"version":1,"alerts":[]}.
  out += entries.empty() ? "]}\n" : "\n]}\n";
  return out;
}

Result<std::vector<AlertMemoryEntry>> DecodeAlertMemory(std::string_view text, TimePoint now) {
  // simdjson may read past the end of its input, so it needs this padded copy. The copy and the
  // parser must outlive doc; the returned entries own their strings and do not depend on either.
  const sj::padded_string padded(text);
  sj::ondemand::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return Fail(syntaxError(e));
  return decode(doc, now);
}

}  // namespace diskmon::state
