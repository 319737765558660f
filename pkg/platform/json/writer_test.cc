/*
 * Compares the exact text made by AppendString and Writer with expected literals, covering
 * escapes, malformed UTF-8, comma placement and the limits of the number types.
 */
#include "pkg/platform/json/writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace diskmon::json {
namespace {

TEST(AppendStringTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The U+2028 input is split into pieces because a hex escape takes in as many hex digits as
  // follow, and b and c are hex digits. The bytes ed a0 80 would encode the surrogate U+D800,
  // which UTF-8 forbids, so each of the three is replaced.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text/1.5", R"("plain text/1.5")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is copied
      {"x\xffy", R"("x\ufffdy")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated: one replacement per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is copied
  };
  for (const auto& c : cases) {
    // Starting from a filled string shows that the function appends and leaves earlier text alone.
    std::string out = "prefix";
    AppendString(out, c.in);
    EXPECT_EQ(out, std::string("prefix") + c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(WriterTest, NestedContainersGetCommasAndColons) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("id").Int(5);
  // An empty container writes no value inside, yet the next member still needs a comma.
  w.Key("empty_obj").BeginObject().EndObject();
  w.Key("empty_arr").BeginArray().EndArray();
  w.Key("list").BeginArray();
  w.BeginObject().Key("a").Null().EndObject();
  w.BeginArray().Bool(true).Bool(false).EndArray();
  w.String("s");
  w.EndArray();
  w.Key("raw").Raw(R"({"x":1})");
  w.Key("last").Uint(7);
  w.EndObject();
  EXPECT_EQ(out, R"({"id":5,"empty_obj":{},"empty_arr":[],"list":[{"a":null},[true,false],"s"],)"
                 R"("raw":{"x":1},"last":7})");
}

TEST(WriterTest, Numbers) {
  std::string out;
  Writer w(out);
  // 1e21 and 1e-7 fall outside the fixed notation range and take exponent form, while 123456789
  // stays fixed. The three non-finite values must come out as strings, with one comma between
  // them.
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(-1)
      .Uint(std::numeric_limits<uint64_t>::max())
      .Float(0)
      .Float(0.25)
      .Float(1e21)
      .Float(1e-7)
      .Float(123456789)
      .Float(std::numeric_limits<double>::quiet_NaN())
      .Float(std::numeric_limits<double>::infinity())
      .Float(-std::numeric_limits<double>::infinity())
      .EndArray();
  EXPECT_EQ(out, R"([-9223372036854775808,-1,18446744073709551615,0,0.25,1e+21,1e-7,123456789,)"
                 R"("NaN","+Inf","-Inf"])");
}

TEST(WriterTest, KeysAreEscaped) {
  std::string out;
  // The temporary writer lives to the end of this statement, and the text stays in out.
  Writer(out).BeginObject().Key("a\"<b>").String("v").EndObject();
  EXPECT_EQ(out, R"({"a\"\u003cb\u003e":"v"})");
}

}  // namespace
}  // namespace diskmon::json
