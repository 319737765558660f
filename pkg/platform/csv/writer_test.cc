/*
 * Checks the exact bytes that AppendField and AppendRow produce, and that Writer hands each row to
 * its output in a single Write call, seen through an output that records its calls.
 */
#include "pkg/platform/csv/writer.h"

#include <gtest/gtest.h>

namespace diskmon::csv {
namespace {

TEST(WriterTest, Quoting) {
  struct TestCase {
    std::string field;
    std::string want;
  };
  // A blank forces quotes only at the start of a field, so the trailing one stays bare. The bytes
  // e2 80 8b decode to U+200B, one past the range of spaces that ends at U+200A, and ff starts no
  // valid UTF-8, so neither field is quoted.
  const TestCase cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a b", "a b"},
      {"trailing ", "trailing "},
      {"n/a", "n/a"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},
      {"a\rb", "\"a\rb\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xc2\x85next line", "\"\xc2\x85next line\""},
      {"\xe3\x80\x80ideographic", "\"\xe3\x80\x80ideographic\""},
      {"\xe2\x80\x8bzero width", "\xe2\x80\x8bzero width"},  // not white space
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xff bad utf-8", "\xff bad utf-8"},
  };
  for (const TestCase& tc : cases) {
    std::string got;
    AppendField(got, tc.field);
    EXPECT_EQ(got, tc.want) << "field " << tc.field;
  }
}

TEST(WriterTest, Rows) {
  std::string out;
  AppendRow(out, {"a", "b,c", ""});
  AppendRow(out, {""});
  AppendRow(out, {"", ""});
  EXPECT_EQ(out, "a,\"b,c\",\n\"\"\n,\n");
}

// Counts the calls, so that a row is seen to arrive in one piece.
class CallWriter : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    calls.emplace_back(data);
    return err;
  }
  std::vector<std::string> calls;
  Error err;
};

TEST(WriterTest, OneWritePerRow) {
  CallWriter out;
  Writer w(out);
  const std::string big(10000, 'x');
  EXPECT_FALSE(w.Write({"a", big}));
  EXPECT_FALSE(w.Write({"b", "c"}));
  EXPECT_EQ(out.calls, (std::vector<std::string>{"a," + big + "\n", "b,c\n"}));

  // From here on the output fails, and Write must give back that same error.
  out.err = Error::New("disk full");
  EXPECT_EQ(w.Write({"d"}), out.err);
}

}  // namespace
}  // namespace diskmon::csv
