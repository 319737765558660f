#include "cmd/dravik-disks-monitor/health_rows.h"

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "cmd/dravik-disks-monitor/json_check.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::cmd {
namespace {

namespace sj = simdjson;
namespace od = simdjson::ondemand;

using server::DeviceHealth;
using strconv::EqualFold;

constexpr std::string_view kBody = "health rows";

Error Malformed(std::string_view what) { return jsoncheck::Malformed(kBody, what); }
Error Malformed(sj::error_code code) { return jsoncheck::Malformed(kBody, code); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Texts from the body shown in errors are cut to this many bytes.
constexpr size_t kMaxShown = 64;

// s, cut short at a character boundary.
std::string_view Shorten(std::string_view s) {
  if (s.size() <= kMaxShown) return s;
  size_t n = kMaxShown;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}
std::string_view Ellipsis(std::string_view s) { return s.size() > kMaxShown ? "..." : ""; }

// A text of the body, for an error.
std::string Quoted(std::string_view s) {
  return fmt::format("{}{}", strconv::Quote(Shorten(s)), Ellipsis(s));
}

// A value other than a text as the body has it, for an error; quoted when it
// holds control characters.
std::string Raw(std::string_view raw) {
  raw = TrimSpace(raw);
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Quoted(raw);
  }
  return fmt::format("{}{}", Shorten(raw), Ellipsis(raw));
}

// "an object", "a list", a text in quotes, or the JSON of any other value
// as the body has it (long ones cut short). A text is decoded here, so v
// must not be one that was decoded before: the reader keeps room for
// decoding each text of the body once.
std::string Found(od::value& v) {
  od::json_type t;
  if (v.type().get(t)) return "an invalid value";
  if (t == od::json_type::object) return "an object";
  if (t == od::json_type::array) return "a list";
  if (t == od::json_type::string) {
    std::string_view s;
    if (v.get_string().get(s)) return "an invalid text";
    return Quoted(s);
  }
  return Raw(v.raw_json_token());
}

Result<bool> IsNull(od::value& v) { return jsoncheck::IsNull(v, kBody); }

// Reads a value that is not kept, so that it is checked as thoroughly as
// the kept ones.
Error CheckValue(od::value v, int depth) { return jsoncheck::CheckValue(v, depth, kBody); }

// Reads the fields of one row. Each reader leaves the field as it is for
// null (the optional ones: missing) and fails with the reason otherwise.
class RowReader {
 public:
  RowReader(size_t index, DeviceHealth* row) : index_(index), row_(row) {}

  Error Read(od::object obj) {
    for (auto item : obj) {
      od::field f;
      if (auto e = std::move(item).get(f)) return Malformed(e);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return Malformed(e);
      if (Error err = field(key, f.value())) return err;
    }
    return {};
  }

 private:
  // The fields that hold a number, by key.
  static constexpr std::pair<std::string_view, std::optional<double> DeviceHealth::*> kNumbers[] = {
      {"CSAVGLatency", &DeviceHealth::CSAVGLatency},
      {"Health", &DeviceHealth::Health},
      {"SCSIFailures", &DeviceHealth::SCSIFailures},
      {"DiskReadAVGLatency", &DeviceHealth::DiskReadAVGLatency},
      {"DiskWriteAVGLatency", &DeviceHealth::DiskWriteAVGLatency},
      {"SMART5", &DeviceHealth::SMART5},
      {"SMART187", &DeviceHealth::SMART187},
      {"SMART188", &DeviceHealth::SMART188},
      {"SMART197", &DeviceHealth::SMART197},
      {"SMART198", &DeviceHealth::SMART198},
      {"SMART233", &DeviceHealth::SMART233},
  };

  Error field(std::string_view key, od::value v) {
    auto null = IsNull(v);
    if (!null) return null.error();
    if (EqualFold(key, "CSID")) {
      if (*null) return {};
      int64_t id;
      if (v.get_int64().get(id)) return wrong(key, Found(v), "an integer");
      row_->CSID = id;
      return {};
    }
    if (EqualFold(key, "Node")) return text(key, v, *null, &row_->Node);
    if (EqualFold(key, "Device")) return text(key, v, *null, &row_->Device);
    if (EqualFold(key, "CSStatus")) {
      if (*null) {
        row_->CSStatus.reset();
        return {};
      }
      std::string s;
      if (Error err = text(key, v, false, &s)) return err;
      row_->CSStatus = std::move(s);
      return {};
    }
    if (EqualFold(key, "SMARTSelfcheck")) {
      if (*null) {
        row_->SMARTSelfcheck.reset();
        return {};
      }
      bool b;
      if (v.get_bool().get(b)) return wrong(key, Found(v), "true or false");
      row_->SMARTSelfcheck = b;
      return {};
    }
    for (const auto& [name, member] : kNumbers) {
      if (EqualFold(key, name)) return number(key, v, *null, &(row_->*member));
    }
    return CheckValue(v, 2);
  }

  Error text(std::string_view key, od::value& v, bool null, std::string* out) {
    if (null) return {};
    od::json_type t;
    if (auto e = v.type().get(t)) return Malformed(e);
    if (t != od::json_type::string) return wrong(key, Found(v), "a text");
    std::string_view s;
    if (auto e = v.get_string().get(s)) return Malformed(e);
    *out = s;
    return {};
  }

  // A number, or the text of a value that JSON numbers cannot hold.
  Error number(std::string_view key, od::value& v, bool null, std::optional<double>* out) {
    if (null) {
      out->reset();
      return {};
    }
    od::json_type t;
    if (auto e = v.type().get(t)) return Malformed(e);
    if (t == od::json_type::string) {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return Malformed(e);
      std::optional<double> n = jsoncheck::NonFiniteNumber(s);
      if (!n) return wrong(key, Quoted(s), "a number");
      *out = n;
      return {};
    }
    double d;
    if (v.get_double().get(d)) return wrong(key, Found(v), "a number");
    *out = d;
    return {};
  }

  Error wrong(std::string_view key, const std::string& found, std::string_view want) {
    return Malformed(
        fmt::format("row {}: {}: expected {}, found {}", index_, strconv::Quote(key), want, found));
  }

  const size_t index_;
  DeviceHealth* const row_;
};

// What a body that is not a list holds, for the error.
std::string FoundRoot(od::document& doc, od::json_type t) {
  if (t == od::json_type::object) return "an object";
  if (t == od::json_type::string) {
    std::string_view s;
    if (doc.get_string().get(s)) return "an invalid text";
    return Quoted(s);
  }
  std::string_view raw;
  if (doc.raw_json_token().get(raw)) return "an invalid value";
  return Raw(raw);
}

// The body, other than the text null (done by the caller).
Result<std::vector<DeviceHealth>> decodeList(od::document& doc) {
  od::json_type t;
  if (auto e = doc.type().get(t)) return Fail(Malformed(e));
  if (t == od::json_type::null) return Fail(Malformed(sj::N_ATOM_ERROR));
  if (t != od::json_type::array) {
    return Fail(Malformed(fmt::format("expected a list of rows, found {}", FoundRoot(doc, t))));
  }
  od::array arr;
  if (auto e = doc.get_array().get(arr)) return Fail(Malformed(e));
  std::vector<DeviceHealth> rows;
  for (auto item : arr) {
    od::value v;
    if (auto e = item.get(v)) return Fail(Malformed(e));
    auto null = IsNull(v);
    if (!null) return Fail(null.error());
    DeviceHealth& row = rows.emplace_back();
    if (*null) continue;
    od::object obj;
    if (v.get_object().get(obj)) {
      return Fail(Malformed(
          fmt::format("row {}: expected an object, found {}", rows.size() - 1, Found(v))));
    }
    if (Error err = RowReader(rows.size() - 1, &row).Read(obj)) return Fail(err);
  }
  // After the list only white space may follow.
  auto rest = doc.current_location();
  if (rest.error() == sj::OUT_OF_BOUNDS) return rows;
  return Fail(Malformed(rest.error() ? rest.error() : sj::TRAILING_CONTENT));
}

}  // namespace

Result<std::vector<DeviceHealth>> decodeHealths(std::string body) {
  // The reader's own test for a null document looks past the end of the
  // text when white space follows it.
  if (TrimSpace(body) == "null") return std::vector<DeviceHealth>();
  // The reader looks into the padding after the text at times, so the
  // padding is blank rather than whatever the memory held.
  const size_t size = body.size();
  body.append(sj::SIMDJSON_PADDING, ' ');
  sj::padded_string_view text(body.data(), size, body.size());
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(text).get(doc)) return Fail(Malformed(e));
  return decodeList(doc);
}

}  // namespace diskmon::cmd
