/*
 * Checks the decoder by round trip: a body goes through decodeHealths, and Encode writes the
 * resulting rows back as JSON text to compare with what the service would write. One table holds
 * bodies that must decode, another holds bodies that must fail, with the error text wanted for
 * each. A further test reads the decoded fields directly, so that order and non-finite values are
 * also checked without the writer. The name of a case goes into its assertion messages, because
 * all cases of a table run inside one test.
 */
#include "cmd/dravik-disks-monitor/health_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pkg/platform/json/writer.h"

namespace diskmon::cmd {
namespace {

using server::DeviceHealth;

// Comparing this one text covers the fields of a row together, including which of them are
// missing. The brackets are written here, around what each row appends, so no rows give "[]", the
// same text for the bodies "null" and "[]".
std::string Encode(const std::vector<DeviceHealth>& rows) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& r : rows) r.AppendJSON(w);
  w.EndArray();
  return out;
}

// A row with every field present, as the service writes it.
const std::string kFullRow =
    R"({"CSID":12,"Node":"n2","Device":"sdb","CSStatus":"active","CSAVGLatency":0.125,)"
    R"("Health":0.5,"SCSIFailures":3,"DiskReadAVGLatency":0.005,"DiskWriteAVGLatency":1.234,)"
    R"("SMART5":0,"SMART187":2.5,"SMART188":3.5,"SMART197":1,"SMART198":0,"SMART233":99,)"
    R"("SMARTSelfcheck":true})";

// The cases cover what may differ between the body and the rows read from it: white space, null in
// place of a list, a row or a field, the case and escapes of keys, repeated keys and unknown keys.
// A null row must not be dropped: "[null,{}]" has to give two rows, both with every field missing.
TEST(DecodeHealthsTest, Accepts) {
  // CSID, Node and Device have no missing state, so they come back as 0 and empty texts, while the
  // other fields come back as null. This is why a null after a value clears Health but leaves CSID
  // at 3 and Node at "a" in the case of repeated keys.
  const std::string allMissing =
      R"({"CSID":0,"Node":"","Device":"","CSStatus":null,"CSAVGLatency":null,"Health":null,)"
      R"("SCSIFailures":null,"DiskReadAVGLatency":null,"DiskWriteAVGLatency":null,"SMART5":null,)"
      R"("SMART187":null,"SMART188":null,"SMART197":null,"SMART198":null,"SMART233":null,)"
      R"("SMARTSelfcheck":null})";
  // want is in the writer's own form, which can differ from the body though the value is the same:
  // 1e300 in a body is 1e+300 in want, while -0 keeps its sign and 100000000000000000000 keeps its
  // digits. The CS ID -9223372036854775808 is the smallest 64-bit integer, so it must still be
  // accepted.
  struct Case {
    std::string name;
    std::string body;
    // The rows as the service would write them.
    std::string want;
  } cases[] = {
      {"null", "null\n", "[]"},
      {"null with white space", " \t\r\nnull \n", "[]"},
      {"empty list", "[]", "[]"},
      {"a full row reads back to itself", "[" + kFullRow + "]\n", "[" + kFullRow + "]"},
      {"null row and empty row", "[null,{}]", "[" + allMissing + "," + allMissing + "]"},
      {"null fields", R"([{"CSID":null,"Node":null,"CSStatus":null,"Health":null}])",
       "[" + allMissing + "]"},
      {"keys in any case, escaped keys",
       R"([{"csid":5,"NODE":"n","dEvIcE":"sda","\u0043SStatus":"active","health":0.25,)"
       R"("smartSELFCHECK":false}])",
       R"([{"CSID":5,"Node":"n","Device":"sda","CSStatus":"active","CSAVGLatency":null,)"
       R"("Health":0.25,"SCSIFailures":null,"DiskReadAVGLatency":null,"DiskWriteAVGLatency":null,)"
       R"("SMART5":null,"SMART187":null,"SMART188":null,"SMART197":null,"SMART198":null,)"
       R"("SMART233":null,"SMARTSelfcheck":false}])"},
      {"the later of two keys counts; null clears only the fields that may be missing",
       R"([{"Health":0.5,"health":null,"SMART5":1,"smart5":2,"Node":"a","NODE":null,)"
       R"("CSID":3,"csid":null}])",
       R"([{"CSID":3,"Node":"a","Device":"","CSStatus":null,"CSAVGLatency":null,"Health":null,)"
       R"("SCSIFailures":null,"DiskReadAVGLatency":null,"DiskWriteAVGLatency":null,"SMART5":2,)"
       R"("SMART187":null,"SMART188":null,"SMART197":null,"SMART198":null,"SMART233":null,)"
       R"("SMARTSelfcheck":null}])"},
      {"unknown keys of any kind",
       R"([{"x":{"a":[1,{"b":null}],"c":"\u00e9"},"y":[],"z":-1.5e3,"t":true,"CSID":4,"n":null}])",
       R"([{"CSID":4,"Node":"","Device":"","CSStatus":null,"CSAVGLatency":null,"Health":null,)"
       R"("SCSIFailures":null,"DiskReadAVGLatency":null,"DiskWriteAVGLatency":null,"SMART5":null,)"
       R"("SMART187":null,"SMART188":null,"SMART197":null,"SMART198":null,"SMART233":null,)"
       R"("SMARTSelfcheck":null}])"},
      {"non-finite numbers and large numbers",
       R"([{"Health":"NaN","CSAVGLatency":"+Inf","DiskReadAVGLatency":"-Inf",)"
       R"("SMART5":100000000000000000000,"SMART187":1e300,"SMART188":-0,"CSID":-9223372036854775808}])",
       R"([{"CSID":-9223372036854775808,"Node":"","Device":"","CSStatus":null,)"
       R"("CSAVGLatency":"+Inf","Health":"NaN","SCSIFailures":null,"DiskReadAVGLatency":"-Inf",)"
       R"("DiskWriteAVGLatency":null,"SMART5":100000000000000000000,"SMART187":1e+300,)"
       R"("SMART188":-0,"SMART197":null,"SMART198":null,"SMART233":null,"SMARTSelfcheck":null}])"},
  };
  for (const Case& c : cases) {
    auto rows = decodeHealths(c.body);
    // Ends the test at the first body that is refused, because the next line dereferences rows. A
    // mere difference in the text lets the remaining cases run.
    ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().Text();
    EXPECT_EQ(Encode(*rows), c.want) << c.name;
  }
}

// CS ID 9 stands before 2 in the body and must stay there: the decoder keeps the order of the
// list, and sorting is left to the code that prints it.
TEST(DecodeHealthsTest, KeepsOrderAndNonFiniteValues) {
  auto rows = decodeHealths(R"([{"CSID":9,"Health":"NaN"},{"CSID":2,"Health":"-Inf"}])");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].CSID, 9);
  // NaN compares unequal to itself, so an equality check could not pass here; the infinity below
  // can be compared directly.
  EXPECT_TRUE(std::isnan((*rows)[0].Health.value()));
  EXPECT_EQ((*rows)[1].CSID, 2);
  EXPECT_EQ((*rows)[1].Health, -std::numeric_limits<double>::infinity());
}

// An error names the row counted from 0, so "[{},1]" fails at row 1, and shows the key as the body
// spells it, "smart233" and not "SMART233". The CS ID 9223372036854775808 is one above the largest
// 64-bit integer and is refused like a fraction.
TEST(DecodeHealthsTest, Refuses) {
  // The brackets are balanced and the key is unknown, so depth is the one thing wrong with this
  // body. Its 2000 levels lie well past the limit of 1000 that the error names.
  const std::string deep = R"([{"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}]";
  // A text shown in an error is cut after at most 64 bytes, and never inside a character. With 63
  // times "a" followed by the two bytes of U+00E9, a cut at 64 would split that character, so the
  // text ends after the 63 letters.
  struct Case {
    std::string name;
    std::string body;
    // The whole error text; empty when only the common start is checked
    // (the JSON reader's own wording).
    std::string want;
  } cases[] = {
      {"empty body", "", ""},
      {"not JSON", "<html>oops</html>", ""},
      {"bad literal", "nul", ""},
      {"trailing content", "[] []", ""},
      {"trailing content after null", "null x", ""},
      {"unclosed list", "[{}", ""},
      {"the error object of an error answer",
       R"({"code":500,"message":"monitor is stopped"})"
       "\n",
       "decoding health rows: expected a list of rows, found an object"},
      {"a text", R"("rows")", R"(decoding health rows: expected a list of rows, found "rows")"},
      {"a number", "7", "decoding health rows: expected a list of rows, found 7"},
      {"a row that is no object", "[{},1]",
       "decoding health rows: row 1: expected an object, found 1"},
      {"a number field holding another text", R"([{"CSID":1,"Health":"high"}])",
       R"(decoding health rows: row 0: "Health": expected a number, found "high")"},
      {"non-finite texts are exact", R"([{"smart233":"nan"}])",
       R"(decoding health rows: row 0: "smart233": expected a number, found "nan")"},
      {"infinity needs its sign", R"([{"SMART5":"Inf"}])",
       R"(decoding health rows: row 0: "SMART5": expected a number, found "Inf")"},
      {"a number field holding true", R"([{"SCSIFailures":true}])",
       R"(decoding health rows: row 0: "SCSIFailures": expected a number, found true)"},
      {"a fractional CS ID", R"([{"CSID":1.5}])",
       R"(decoding health rows: row 0: "CSID": expected an integer, found 1.5)"},
      {"a CS ID as text", R"([{"CSID":"5"}])",
       R"(decoding health rows: row 0: "CSID": expected an integer, found "5")"},
      {"a CS ID beyond 64 bits", R"([{"CSID":9223372036854775808}])",
       R"(decoding health rows: row 0: "CSID": expected an integer, found 9223372036854775808)"},
      {"a text field holding a number", R"([{"node":5}])",
       R"(decoding health rows: row 0: "node": expected a text, found 5)"},
      {"a status holding a list", R"([{"CSStatus":[]}])",
       R"(decoding health rows: row 0: "CSStatus": expected a text, found a list)"},
      {"a self-check holding a number", R"([{"SMARTSelfcheck":1}])",
       R"(decoding health rows: row 0: "SMARTSelfcheck": expected true or false, found 1)"},
      {"a long text is cut short", R"([{"Health":")" + std::string(100, 'x') + R"("}])",
       R"(decoding health rows: row 0: "Health": expected a number, found ")" +
           std::string(64, 'x') + R"("...)"},
      // The reader has room to decode each text once; the error's text
      // must not decode it again.
      {"a long text in a number field", R"([{"SMART5":")" + std::string(5000, 'y') + R"("}])",
       R"(decoding health rows: row 0: "SMART5": expected a number, found ")" +
           std::string(64, 'y') + R"("...)"},
      {"a cut text keeps whole characters",
       R"([{"CSID":")" + std::string(63, 'a') + "\u00e9" + std::string(10, 'b') + R"("}])",
       R"(decoding health rows: row 0: "CSID": expected an integer, found ")" +
           std::string(63, 'a') + R"("...)"},
      {"control characters are shown escaped", "[{\"SMART5\":1\x01}]",
       R"(decoding health rows: row 0: "SMART5": expected a number, found "1\x01")"},
      {"a number out of range", R"([{"Health":1e400}])", ""},
      {"a malformed number", R"([{"Health":01}])", ""},
      {"a malformed value under an unknown key", R"([{"x":tru}])", ""},
      {"a malformed number under an unknown key", R"([{"x":[1x]}])", ""},
      {"a malformed text under an unknown key", R"([{"x":"\q"}])", ""},
      {"nesting too deep under an unknown key", deep,
       "decoding health rows: nesting deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    auto rows = decodeHealths(c.body);
    // The message dereferences rows, which is valid because it is built just when the assertion
    // fails, that is when the body did decode.
    ASSERT_FALSE(rows.has_value()) << c.name << ": decoded " << Encode(*rows);
    const std::string text = rows.error().Text();
    // The wording of the JSON reader belongs to the library and may change with it, so those cases
    // fix the common start alone.
    if (c.want.empty()) {
      EXPECT_TRUE(text.starts_with("decoding health rows: ")) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace diskmon::cmd
