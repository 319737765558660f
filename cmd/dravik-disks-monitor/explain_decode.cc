// The decoder of /v1/explain answers (declared in explain.h).
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <utility>

#include "cmd/dravik-disks-monitor/explain.h"
#include "cmd/dravik-disks-monitor/json_check.h"
#include "pkg/platform/http/message.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::cmd {

namespace {

namespace sj = simdjson;
namespace od = simdjson::ondemand;

constexpr std::string_view kBody = "explanations";
// Texts from the body shown in errors are cut to this many bytes.
constexpr size_t kMaxShown = 64;

Error malformed(std::string_view what) { return jsoncheck::Malformed(kBody, what); }
Error malformed(sj::error_code code) { return jsoncheck::Malformed(kBody, code); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// s for an error: cut short at a character boundary, quoted when asked or
// when it holds control characters.
std::string shown(std::string_view s, bool quote) {
  std::string_view cut = s;
  if (cut.size() > kMaxShown) {
    size_t n = kMaxShown;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    cut = s.substr(0, n);
  }
  quote = quote || std::any_of(cut.begin(), cut.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
          });
  const char* more = cut.size() < s.size() ? "..." : "";
  return quote ? fmt::format("{}{}", strconv::Quote(cut), more) : fmt::format("{}{}", cut, more);
}

// What v holds, for an error: "an object", "a list", a text in quotes, or
// the JSON of any other value. A text is decoded here, so v must not be one
// that was decoded before.
std::string found(od::value& v) {
  od::json_type t;
  if (v.type().get(t)) return "an invalid value";
  if (t == od::json_type::object) return "an object";
  if (t == od::json_type::array) return "a list";
  if (t == od::json_type::string) {
    std::string_view s;
    if (v.get_string().get(s)) return "an invalid text";
    return shown(s, true);
  }
  return shown(trimSpace(v.raw_json_token()), false);
}

// Reads the values of one body, each under the path of where it is ("disk
// 2: check 0: ").
class reader {
 public:
  static Result<bool> isNull(od::value& v) { return jsoncheck::IsNull(v, kBody); }
  // Checks a value that is not kept as thoroughly as the kept ones.
  static Error skip(od::value v, int depth) { return jsoncheck::CheckValue(v, depth, kBody); }

  // Calls field(key, value) for each member of the object v (null: none).
  // what names the object in errors.
  template <typename F>
  Error object(od::value& v, const std::string& where, F&& field) {
    auto null = isNull(v);
    if (!null) return null.error();
    if (*null) return {};
    od::object obj;
    if (v.get_object().get(obj)) {
      return malformed(fmt::format("{}expected an object, found {}", where, found(v)));
    }
    for (auto item : obj) {
      od::field f;
      if (auto e = std::move(item).get(f)) return malformed(e);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return malformed(e);
      od::value value = f.value();
      if (Error err = field(key, value)) return err;
    }
    return {};
  }

  // Calls elem(index, value) for each element of the list v (null: none).
  template <typename F>
  Error list(od::value& v, const std::string& where, std::string_view key, F&& elem) {
    auto null = isNull(v);
    if (!null) return null.error();
    if (*null) return {};
    od::array arr;
    if (v.get_array().get(arr)) return wrong(where, key, found(v), "a list");
    size_t i = 0;
    for (auto item : arr) {
      od::value e;
      if (auto code = item.get(e)) return malformed(code);
      if (Error err = elem(i++, e)) return err;
    }
    return {};
  }

  static Error wrong(const std::string& where, std::string_view key, const std::string& what,
                     std::string_view want) {
    return malformed(
        fmt::format("{}{}: expected {}, found {}", where, strconv::Quote(key), want, what));
  }

  static Error text(od::value& v, const std::string& where, std::string_view key,
                    std::string* out) {
    auto null = isNull(v);
    if (!null) return null.error();
    if (*null) return {};
    od::json_type t;
    if (auto e = v.type().get(t)) return malformed(e);
    if (t != od::json_type::string) return wrong(where, key, found(v), "a text");
    std::string_view s;
    if (auto e = v.get_string().get(s)) return malformed(e);
    *out = s;
    return {};
  }

  // A number, or the text of a value that JSON numbers cannot hold.
  static Error number(od::value& v, const std::string& where, std::string_view key,
                      std::optional<double>* out) {
    auto null = isNull(v);
    if (!null) return null.error();
    if (*null) {
      out->reset();
      return {};
    }
    od::json_type t;
    if (auto e = v.type().get(t)) return malformed(e);
    if (t == od::json_type::string) {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return malformed(e);
      std::optional<double> n = jsoncheck::NonFiniteNumber(s);
      if (!n) return wrong(where, key, shown(s, true), "a number");
      *out = n;
      return {};
    }
    double d;
    if (v.get_double().get(d)) return wrong(where, key, found(v), "a number");
    *out = d;
    return {};
  }

  Error input(od::value& v, const std::string& where, ExplainedInput* in) {
    return object(v, where, [&](std::string_view key, od::value& value) -> Error {
      if (http::EqualFold(key, "Metric")) return text(value, where, key, &in->Metric);
      if (http::EqualFold(key, "Value")) return number(value, where, key, &in->Value);
      if (http::EqualFold(key, "Ok")) return number(value, where, key, &in->Ok);
      if (http::EqualFold(key, "Fatal")) return number(value, where, key, &in->Fatal);
      if (http::EqualFold(key, "Limit")) return number(value, where, key, &in->Limit);
      return skip(value, 4);
    });
  }

  Error check(od::value& v, const std::string& where, ExplainedCheck* c) {
    return object(v, where, [&](std::string_view key, od::value& value) -> Error {
      if (http::EqualFold(key, "Checker")) return text(value, where, key, &c->Checker);
      if (http::EqualFold(key, "Health")) return number(value, where, key, &c->Health);
      if (http::EqualFold(key, "Inputs")) {
        c->Inputs.clear();
        return list(value, where, key, [&](size_t i, od::value& e) {
          return input(e, fmt::format("{}input {}: ", where, i), &c->Inputs.emplace_back());
        });
      }
      if (http::EqualFold(key, "Missing")) {
        c->Missing.clear();
        return list(value, where, key, [&](size_t i, od::value& e) {
          return text(e, where, fmt::format("Missing[{}]", i), &c->Missing.emplace_back());
        });
      }
      if (http::EqualFold(key, "Lost")) {
        auto null = isNull(value);
        if (!null) return null.error();
        if (*null) return {};
        bool b;
        if (value.get_bool().get(b)) return wrong(where, key, found(value), "true or false");
        c->Lost = b;
        return {};
      }
      return skip(value, 3);
    });
  }

  Error device(od::value& v, const std::string& where, ExplainedDevice* d) {
    return object(v, where, [&](std::string_view key, od::value& value) -> Error {
      if (http::EqualFold(key, "CSID")) {
        auto null = isNull(value);
        if (!null) return null.error();
        if (*null) return {};
        int64_t id;
        if (value.get_int64().get(id)) return wrong(where, key, found(value), "an integer");
        d->CSID = id;
        return {};
      }
      if (http::EqualFold(key, "Node")) return text(value, where, key, &d->Node);
      if (http::EqualFold(key, "Device")) return text(value, where, key, &d->Device);
      if (http::EqualFold(key, "Health")) return number(value, where, key, &d->Health);
      if (http::EqualFold(key, "Updated")) return text(value, where, key, &d->Updated);
      if (http::EqualFold(key, "Checks")) {
        d->Checks.clear();
        return list(value, where, key, [&](size_t i, od::value& e) {
          return check(e, fmt::format("{}check {}: ", where, i), &d->Checks.emplace_back());
        });
      }
      return skip(value, 2);
    });
  }
};

// What a body that is not a list holds, for the error.
std::string foundRoot(od::document& doc, od::json_type t) {
  if (t == od::json_type::object) return "an object";
  if (t == od::json_type::string) {
    std::string_view s;
    if (doc.get_string().get(s)) return "an invalid text";
    return shown(s, true);
  }
  std::string_view raw;
  if (doc.raw_json_token().get(raw)) return "an invalid value";
  return shown(trimSpace(raw), false);
}

}  // namespace

Result<std::vector<ExplainedDevice>> decodeExplanations(std::string body) {
  // The reader's own test for a null document looks past the end of the
  // text when white space follows it.
  if (trimSpace(body) == "null") return std::vector<ExplainedDevice>();
  // The reader looks into the padding after the text at times, so the
  // padding is blank rather than whatever the memory held.
  const size_t size = body.size();
  body.append(sj::SIMDJSON_PADDING, ' ');
  sj::padded_string_view text(body.data(), size, body.size());
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(text).get(doc)) return Fail(malformed(e));
  od::json_type t;
  if (auto e = doc.type().get(t)) return Fail(malformed(e));
  if (t == od::json_type::null) return Fail(malformed(sj::N_ATOM_ERROR));
  if (t != od::json_type::array) {
    return Fail(malformed(fmt::format("expected a list of disks, found {}", foundRoot(doc, t))));
  }
  od::array arr;
  if (auto e = doc.get_array().get(arr)) return Fail(malformed(e));
  std::vector<ExplainedDevice> devices;
  reader r;
  for (auto item : arr) {
    od::value v;
    if (auto e = item.get(v)) return Fail(malformed(e));
    const size_t i = devices.size();
    if (Error err = r.device(v, fmt::format("disk {}: ", i), &devices.emplace_back())) {
      return Fail(err);
    }
  }
  // After the list only white space may follow.
  auto rest = doc.current_location();
  if (rest.error() == sj::OUT_OF_BOUNDS) return devices;
  return Fail(malformed(rest.error() ? rest.error() : sj::TRAILING_CONTENT));
}

}  // namespace diskmon::cmd
