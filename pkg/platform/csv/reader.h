// A reader of comma-separated values.
//
//   std::ifstream in(path, std::ios::binary);
//   csv::Reader r(in);
//   for (;;) {
//     auto row = r.Read();
//     if (!row) { if (row.error() == csv::ErrEOF()) break; return row.error(); }
//     ...
//   }
//
// The rules:
//   - fields are separated by commas and rows end with a line feed; a
//     carriage return right before the line feed is dropped, and the last
//     row may lack its line feed;
//   - a field that begins with a double quote is quoted: it runs to the next
//     lone double quote and may hold commas, carriage returns and line
//     feeds; "" inside it stands for one double quote; the closing quote must
//     be followed by a comma or the end of the row;
//   - a double quote anywhere in an unquoted field is an error;
//   - spaces are kept as they are; empty lines are skipped; there are no
//     comment lines;
//   - every row must have as many fields as the first one.
//
// Errors name the line (counted from 1, the line where the row starts for a
// wrong number of fields) and, for syntax errors, the column (in bytes,
// counted from 1):
//   "line 3: wrong number of fields: 16, want 17"
//   "line 2, column 5: bare \" in unquoted field"
//   "line 2, column 7: \" in quoted field not followed by a separator"
//   "line 4, column 1: quoted field not closed before the end of the input"
// After an error the reader goes on with the line after the one where the
// error was found.
//
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "pkg/platform/error/error.h"

namespace diskmon::csv {

// What Read gives once every row is read.
const Error& ErrEOF();

class Reader {
 public:
  // Reads from in, which must outlive the reader.
  explicit Reader(std::istream& in) : in_(*in.rdbuf()) {}

  // The next row, ErrEOF() after the last one, or a syntax or field-count
  // error. Reading errors of the stream end the input like its end.
  Result<std::vector<std::string>> Read();

 private:
  // Reads one row's fields into fields; false at the end of the input when
  // no row was started.
  Result<bool> readRow(std::vector<std::string>& fields);
  // The next physical line with its line feed, if any; false at the end.
  bool readLine(std::string& line);

  std::streambuf& in_;
  std::string line_buf_;  // the line being parsed
  int64_t line_ = 0;      // number of the line in line_buf_
  // The number of fields of the first row; -1 before it.
  int64_t fieldsPerRow_ = -1;
};

}  // namespace diskmon::csv
