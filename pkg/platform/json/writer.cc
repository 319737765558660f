#include "pkg/platform/json/writer.h"

#include <charconv>
#include <cmath>

#include "pkg/platform/strconv/strconv.h"
#include "pkg/platform/strconv/utf8.h"

namespace diskmon::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that need an escape; bytes >= 0x80 are checked separately.
constexpr bool needsEscape(unsigned char b) {
  return b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
}

struct EscapeTable {
  bool escape[128];
  constexpr EscapeTable() : escape() {
    for (int b = 0; b < 128; ++b) escape[b] = needsEscape(static_cast<unsigned char>(b));
  }
};
constexpr EscapeTable kEscape;

void appendEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
  }
  const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
  out.append(esc, sizeof esc);
}

template <class T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Safe bytes are copied in runs from s[start, i).
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!kEscape.escape[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      appendEscapedByte(out, b);
      start = ++i;
      continue;
    }
    const strconv::DecodedRune dr = strconv::DecodeRune(s.substr(i));
    if (dr.width == 1 && dr.rune == strconv::kRuneError) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (dr.rune == 0x2028 || dr.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(dr.rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + dr.width;
    }
    i += dr.width;
  }
  out.append(s.data() + start, s.size() - start);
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
