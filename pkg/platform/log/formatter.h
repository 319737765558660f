// Record formatters: the key=value text form (with a coloured short form for
// terminals) and the JSON form.
//
// Fields named "time", "level" or "msg" would clash with the record's own
// keys; both forms write them as "fields.time", "fields.level" and
// "fields.msg" instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/platform/log/level.h"
#include "pkg/platform/log/timestamp.h"
#include "pkg/platform/log/value.h"

namespace diskmon::log {

// One record as handed to a formatter.
struct Entry {
  Timestamp time;
  Level level = Level::kInfo;
  std::string_view message;
  // The logger's fields, sorted by key, keys unique.
  std::span<const Field> fields;
  // Fields of this record alone, sorted by key, keys unique. A key in both
  // lists is written once, with the value from this one.
  std::span<const Field> recordFields;
  // The output is a terminal.
  bool terminal = false;
  // Whole seconds since the logger was created.
  int64_t secondsSinceStart = 0;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the record, with its final newline, to out.
  virtual void Format(const Entry& entry, std::string& out) const = 0;
};

// True when the text form writes s quoted: s holds a character other than an
// ASCII letter or digit or one of "-", ".", "_", "/", "@", "^", "+". The empty
// text is written without quotes.
bool NeedsQuoting(std::string_view s);

// Which text form to write.
enum class TerminalMode {
  kAuto,    // the short coloured form when the output is a terminal
  kAlways,  // always the short coloured form
  kNever,   // always the key=value form
};

// The key=value form, one line per record:
//
//   time="2021-03-04T05:06:07+03:00" level=info msg="discovered new CS" csid=5 subsys=monitor
//
// time (RFC 3339), level, msg (left out when the message is empty), then the
// fields in key order. Values are written as Value::AppendText and quoted
// with strconv::Quote when NeedsQuoting.
//
// The short coloured form for terminals:
//
//   INFO[0012] discovered new CS                            csid=5 subsys=monitor
//
// the upper-case level cut to four letters in the level's colour, the
// seconds since the logger started in four digits, the message (trailing
// newlines removed) padded to 44 columns, then the fields with coloured keys.
class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(TerminalMode mode = TerminalMode::kAuto) : mode_(mode) {}
  void Format(const Entry& entry, std::string& out) const override;

 private:
  void formatLine(const Entry& entry, std::string& out) const;
  void formatTerminal(const Entry& entry, std::string& out) const;

  const TerminalMode mode_;
};

// One JSON object per line with the keys "level", "msg" (always present),
// "time" and one per field, all sorted:
//
//   {"csid":5,"level":"info","msg":"discovered new CS","subsys":"monitor","time":"..."}
//
// Texts as JSON strings, integers and bools as such, doubles as JSON numbers
// (NaN and infinities as the strings "NaN", "+Inf", "-Inf"), lists of texts
// as arrays, errors as their text (an empty error as null).
class JSONFormatter : public Formatter {
 public:
  void Format(const Entry& entry, std::string& out) const override;
};

}  // namespace diskmon::log
