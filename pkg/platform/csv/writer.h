// A writer of comma-separated values, the counterpart of Reader.
//
// A field is enclosed in double quotes only when it contains a comma, a
// double quote, a carriage return or a line feed, or begins with white space
// (ASCII or Unicode); inside quotes a double quote is doubled. Text is
// otherwise written unchanged. Every row ends with a single line feed.
//
//   std::string row;
//   csv::AppendRow(row, {"a", "b,c", " d"});  // row == "a,\"b,c\",\" d\"\n"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error/error.h"
#include "pkg/platform/io/writer.h"

namespace diskmon::csv {

// Whether field is written in quotes.
bool NeedsQuotes(std::string_view field);

// Appends field, quoted as needed, without a separator.
void AppendField(std::string& out, std::string_view field);

// Appends the row: the fields separated by commas, then a line feed. A row
// of one empty field is written as "" so that it is not an empty line.
void AppendRow(std::string& out, const std::vector<std::string>& fields);

// Writes rows to an io::Writer, each row with one Write call, so that an
// output which writes each call whole (such as a file opened for appending)
// never holds part of a row. Not safe for concurrent use.
class Writer {
 public:
  // out must outlive the writer.
  explicit Writer(io::Writer& out) : out_(out) {}

  // Writes one row; gives the output's error unchanged.
  Error Write(const std::vector<std::string>& fields);

 private:
  io::Writer& out_;
  std::string buf_;  // reused between rows
};

}  // namespace diskmon::csv
