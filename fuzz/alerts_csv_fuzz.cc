// The CSV reader and the alert rows on any bytes: reading never fails other
// than with its own errors, every row read has the first row's number of
// fields, rows written back read back the same, and an alert read from a
// row prints a row that reads back to the same alert.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "pkg/logger/csvlog/alert.h"
#include "pkg/platform/csv/reader.h"
#include "pkg/platform/csv/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace diskmon;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  csv::Reader reader(in);
  std::vector<std::vector<std::string>> rows;
  // A reader goes on after an error; each error takes at least one line.
  for (size_t errors = 0; errors <= size;) {
    auto row = reader.Read();
    if (!row) {
      if (row.error() == csv::ErrEOF()) break;
      const std::string msg = row.error().Text();
      FUZZ_CHECK(msg.starts_with("line "));
      ++errors;
      continue;
    }
    FUZZ_CHECK(!row->empty());
    if (!rows.empty()) FUZZ_CHECK(row->size() == rows.front().size());
    rows.push_back(*row);

    auto alert = csvlog::FromRecord(*row);
    FUZZ_CHECK(alert.has_value() || !alert.error().Text().empty());
    if (alert) {
      auto again = csvlog::FromRecord(alert->Record());
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(again->Record() == alert->Record());
    }
  }

  std::string written;
  for (const auto& row : rows) csv::AppendRow(written, row);
  std::istringstream back(written);
  csv::Reader again(back);
  for (const auto& row : rows) {
    auto r = again.Read();
    FUZZ_CHECK(r.has_value());
    FUZZ_CHECK(*r == row);
  }
  auto end = again.Read();
  FUZZ_CHECK(!end && end.error() == csv::ErrEOF());
  return 0;
}
