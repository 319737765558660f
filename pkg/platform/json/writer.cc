/*
 * Appends JSON tokens to a caller's string. One flag carries the state from call to call: a key or
 * value first lets beforeValue add a comma if one is due, then sets the flag for what follows.
 * Strings and keys share AppendString, where JSONRules tells the strconv escaper what to escape
 * and how.
 */
#include "pkg/platform/json/writer.h"

#include <charconv>
#include <cmath>

#include "pkg/platform/strconv/escape.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::json {
namespace {

// ASCII bytes that need an escape; bytes >= 0x80 are checked separately.
constexpr bool needsEscape(unsigned char b) {
  return b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
}

// Filled at compile time, so testing a byte is one lookup. The index must be below 128.
struct EscapeTable {
  bool escape[128];
  constexpr EscapeTable() : escape() {
    for (int b = 0; b < 128; ++b) escape[b] = needsEscape(static_cast<unsigned char>(b));
  }
};
constexpr EscapeTable kEscape;

// The escapes of JSON strings (see writer.h).
struct JSONRules {
  static bool EscapeASCII(unsigned char b) { return kEscape.escape[b]; }
  // Both are legal in JSON strings but ended a line in older JavaScript string literals.
  static bool EscapeRune(char32_t r) { return r == 0x2028 || r == 0x2029; }

  static void AppendEscape(std::string& out, char32_t r) {
    if (strconv::AppendShortEscape(out, r, "\"\\nrt")) return;
    out.append("\\u");
    strconv::AppendHex(out, r, 4);
  }

  static void AppendInvalid(std::string& out, unsigned char) { out.append("\\ufffd"); }
};

template <class T>
void appendInteger(std::string& out, T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  strconv::AppendEscaped<JSONRules>(out, s);
  out.push_back('"');
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // An empty container leaves the flag false, but the closed container is itself a value, so the
  // flag is set here.
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  beforeValue();
  AppendString(out_, name);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  needComma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  appendInteger(out_, v);
  needComma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
  needComma_ = true;
  return *this;
}

Writer& Writer::Float(double v) {
  // String calls beforeValue itself, so these returns must come before the call below or two
  // commas would be written.
  if (std::isnan(v)) return String("NaN");
  if (std::isinf(v)) return String(v > 0 ? "+Inf" : "-Inf");
  beforeValue();
  strconv::AppendFloatJSON(out_, v);
  needComma_ = true;
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  needComma_ = true;
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null");
  needComma_ = true;
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  needComma_ = true;
  return *this;
}

}  // namespace diskmon::json
