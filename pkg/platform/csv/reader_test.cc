/*
 * Runs the reader over strings held in memory and compares the rows and error texts that come out.
 * readAll collects rows until the first error or the end, so the two tables can state whole
 * inputs; the later tests call Read step by step, or feed the reader with AppendRow's output to
 * check that both sides agree on quoting.
 */
#include "pkg/platform/csv/reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/platform/csv/writer.h"

namespace diskmon::csv {
namespace {

using Rows = std::vector<std::vector<std::string>>;

struct ReadResult {
  Rows rows;
  std::string err;  // the error that ended the reading; empty at the end
};

ReadResult readAll(const std::string& input) {
  std::istringstream in(input);
  Reader r(in);
  ReadResult res;
  for (;;) {
    auto row = r.Read();
    if (!row) {
      // The end of the input arrives as an error value too; it is left out so that an empty err
      // means the input was read to its end.
      if (row.error() != ErrEOF()) res.err = row.error().Text();
      return res;
    }
    res.rows.push_back(*row);
  }
}

TEST(ReaderTest, Rows) {
  struct TestCase {
    std::string name;
    std::string input;
    Rows want;
  };
  // A line holding only CR LF counts as empty, so the input with empty lines gives just a and b. A
  // carriage return is dropped only right before the line feed that ends a row; inside quotes or
  // in the middle of a field it stays.
  const TestCase cases[] = {
      {"empty input", "", {}},
      {"one row without line feed", "a,b,c", {{"a", "b", "c"}}},
      {"two rows", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"crlf endings", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"empty fields", ",,\n", {{"", "", ""}}},
      {"spaces kept", " a , b \n", {{" a ", " b "}}},
      {"empty lines skipped", "\na\n\r\n\nb\n", {{"a"}, {"b"}}},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quote", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
      {"empty quoted field", "\"\",x\n", {{"", "x"}}},
      {"quoted line feed", "\"a\nb\",c\nd,e\n", {{"a\nb", "c"}, {"d", "e"}}},
      {"quoted crlf kept", "\"a\r\nb\",c\r\n", {{"a\r\nb", "c"}}},
      {"quoted field last without line feed", "a,\"b\"", {{"a", "b"}}},
      {"lone carriage return is data", "a\rb,c\n", {{"a\rb", "c"}}},
      {"hash is no comment", "#a,b\n", {{"#a", "b"}}},
      {"utf-8 unchanged", "é,ü\n", {{"é", "ü"}}},
  };
  for (const TestCase& tc : cases) {
    ReadResult got = readAll(tc.input);
    EXPECT_EQ(got.err, "") << tc.name;
    EXPECT_EQ(got.rows, tc.want) << tc.name;
  }
}

TEST(ReaderTest, Failures) {
  struct TestCase {
    std::string name;
    std::string input;
    Rows before;  // rows read before the error
    std::string err;
  };
  // Columns count from 1 in the line at fault: in ab"c,d the quote has index 2, hence column 3,
  // and after "a" the b has index 3, hence column 4. An unclosed field is reported where its quote
  // opened, not where the input ended.
  const TestCase cases[] = {
      {"fewer fields",
       "a,b,c\nd,e\n",
       {{"a", "b", "c"}},
       "line 2: wrong number of fields: 2, want 3"},
      {"more fields", "a\nb\nc,d\n", {{"a"}, {"b"}}, "line 3: wrong number of fields: 2, want 1"},
      {"count names the row's first line",
       "a,b\n\"x\ny\",z,w\n",
       {{"a", "b"}},
       "line 2: wrong number of fields: 3, want 2"},
      {"bare quote", "ab\"c,d\n", {}, "line 1, column 3: bare \" in unquoted field"},
      {"bare quote in later field",
       "a,b\nc,d\"\n",
       {{"a", "b"}},
       "line 2, column 4: bare \" in unquoted field"},
      {"text after closing quote",
       "\"a\"b,c\n",
       {},
       "line 1, column 4: \" in quoted field not followed by a separator"},
      {"space after closing quote",
       "x,\"a\" \n",
       {},
       "line 1, column 6: \" in quoted field not followed by a separator"},
      {"unclosed quote",
       "a,b\nc,\"d\ne\n",
       {{"a", "b"}},
       "line 2, column 3: quoted field not closed before the end of the input"},
  };
  for (const TestCase& tc : cases) {
    ReadResult got = readAll(tc.input);
    EXPECT_EQ(got.err, tc.err) << tc.name;
    EXPECT_EQ(got.rows, tc.before) << tc.name;
  }
}

TEST(ReaderTest, GoesOnAfterAnError) {
  std::istringstream in("a,b\nc\"d,e\nf,g\n");
  Reader r(in);
  ASSERT_TRUE(r.Read());
  EXPECT_FALSE(r.Read());
  // The bad second line was read whole before it was parsed, so this call starts at f,g.
  auto row = r.Read();
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(*row, (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(r.Read().error(), ErrEOF());
  EXPECT_EQ(r.Read().error(), ErrEOF());
}

TEST(ReaderTest, ReadsBackWhatTheWriterWrote) {
  const Rows rows = {
      {"plain", "with,comma", "with \"quotes\"", "", " leading space"},
      {"line\nfeed", "cr\rhere", "crlf\r\ninside", "\ttab", "trailing space "},
      {"\xc2\xa0nbsp", "\"", ",", "\n", "x"},
  };
  std::string out;
  for (const auto& row : rows) AppendRow(out, row);
  ReadResult got = readAll(out);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.rows, rows);

  // Needs an input of its own, as one field after rows of five would be a count error. It is
  // written as a pair of quotes, since a bare line feed would be skipped as an empty line.
  std::string single;
  AppendRow(single, {""});
  EXPECT_EQ(readAll(single).rows, Rows{{""}});
}

}  // namespace
}  // namespace diskmon::csv
