/*
 * Parses comma-separated rows from a stream buffer, one physical line at a time. Read calls
 * readRow, which pulls lines through readLine into line_buf_ and cuts them into fields; a quoted
 * field still open at the end of a line has the next line loaded into the same buffer and goes on
 * there. The line counter and the field count of the first well-formed row last from call to call.
 */
#include "pkg/platform/csv/reader.h"

namespace diskmon::csv {

const Error& ErrEOF() {
  static const Error err = Error::New("EOF");
  return err;
}

namespace {

// Length of line without its line feed and a carriage return before it.
size_t contentEnd(const std::string& line) {
  size_t end = line.size();
  if (end > 0 && line[end - 1] == '\n') {
    --end;
    if (end > 0 && line[end - 1] == '\r') --end;
  }
  return end;
}

}  // namespace

bool Reader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    const int c = in_.sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // A last line without a line feed still has bytes and counts; only reading nothing at all is the
  // end.
  if (line.empty()) return false;
  ++line_;
  return true;
}

Result<bool> Reader::readRow(std::vector<std::string>& fields) {
  fields.clear();
  do {
    if (!readLine(line_buf_)) return false;
  } while (contentEnd(line_buf_) == 0);
  const int64_t startLine = line_;

  std::string& line = line_buf_;
  size_t end = contentEnd(line);
  size_t pos = 0;
  for (;;) {
    if (pos < end && line[pos] == '"') {
      const int64_t quoteLine = line_;
      const size_t quoteColumn = pos + 1;
      std::string field;
      ++pos;
      for (;;) {
        // Searches past end as well, because inside quotes the line ending is data.
        const size_t q = line.find('"', pos);
        if (q == std::string::npos || q >= line.size()) {
          // The field goes on in the next line.
          field.append(line, pos);
          if (!readLine(line)) {
            return Fail(
                Errorf("line {}, column {}: quoted field not closed before the end of "
                       "the input",
                       quoteLine, quoteColumn));
          }
          end = contentEnd(line);
          pos = 0;
          continue;
        }
        field.append(line, pos, q - pos);
        pos = q + 1;
        // For "a""b" the quote at index 2 is followed by another, so one quote is kept and the
        // search goes on at index 4.
        if (pos < line.size() && line[pos] == '"') {
          field.push_back('"');
          ++pos;
          continue;
        }
        break;
      }
      fields.push_back(std::move(field));
      if (pos == end) break;
      if (line[pos] == ',') {
        ++pos;
        continue;
      }
      return Fail(Errorf("line {}, column {}: \" in quoted field not followed by a separator",
                         line_, pos + 1));
    }

    size_t comma = line.find(',', pos);
    if (comma == std::string::npos || comma > end) comma = end;
    const std::string_view field(line.data() + pos, comma - pos);
    if (const size_t q = field.find('"'); q != std::string_view::npos) {
      return Fail(Errorf("line {}, column {}: bare \" in unquoted field", line_, pos + q + 1));
    }
    fields.emplace_back(field);
    if (comma == end) break;
    // After a trailing comma pos equals end, so one more round adds the empty last field: "a,"
    // gives two fields.
    pos = comma + 1;
  }

  const auto n = static_cast<int64_t>(fields.size());
  if (fieldsPerRow_ < 0) {
    fieldsPerRow_ = n;
  } else if (n != fieldsPerRow_) {
    return Fail(
        Errorf("line {}: wrong number of fields: {}, want {}", startLine, n, fieldsPerRow_));
  }
  return true;
}

Result<std::vector<std::string>> Reader::Read() {
  std::vector<std::string> fields;
  auto ok = readRow(fields);
  if (!ok) return Fail(ok.error());
  if (!*ok) return Fail(ErrEOF());
  return fields;
}

}  // namespace diskmon::csv
