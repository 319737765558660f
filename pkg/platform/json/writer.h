// A compact JSON writer that appends straight to a caller's string.
//
//   std::string out;
//   json::Writer w(out);
//   w.BeginObject().Key("csid").Int(5).Key("devices").BeginArray();
//   w.String("sda").String("sdb").EndArray().EndObject();
//   // out == R"({"csid":5,"devices":["sda","sdb"]})"
//
// The writer places the commas and colons; the caller is responsible for a
// well-formed sequence (a Key before every value inside an object, balanced
// Begin/End). Values written one after another outside any container are
// separated by commas too. The writer keeps no per-value state beyond one
// flag, so writing allocates only when the output string grows.
//
// Strings are escaped so the output is safe to embed in HTML: \" \\ \n \r \t,
// other bytes below 0x20 and the characters < > & as \u00XX, U+2028 and
// U+2029 as \u2028 and \u2029, and every byte that is not part of
// well-formed UTF-8 as \ufffd. All other characters, DEL included, are
// copied as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace diskmon::json {

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  // Appends to out, which must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // Finite values as the shortest round-trip number (fixed notation from
  // 1e-6 up to 1e21, exponent form outside, see strconv::FormatFloatJSON);
  // NaN, +Inf and -Inf as the strings "NaN", "+Inf" and "-Inf".
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Writes already encoded JSON as one value.
  Writer& Raw(std::string_view json);

  std::string& Out() { return out_; }

 private:
  void beforeValue() {
    if (needComma_) out_.push_back(',');
  }

  std::string& out_;
  // True after a complete value or member: the next one needs a comma.
  bool needComma_ = false;
};

}  // namespace diskmon::json
