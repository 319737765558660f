/*
 * Turns a log entry into key=value text, coloured terminal text or a JSON object, each appended to
 * the caller's string and ended by a newline. The three layouts take their fields from
 * forEachField, which merges the entry's two field lists into one stream in key order. Both lists
 * must already be sorted by key for that. TextFormatter chooses its layout per entry, while
 * JSONFormatter slots the record's own keys into the stream.
 */
#include "pkg/platform/log/formatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "pkg/platform/json/writer.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::log {
namespace {

constexpr std::string_view kFieldClashPrefix = "fields.";
// Shorter messages are padded to this width so that the fields after them line up; longer ones are
// not cut.
constexpr std::size_t kMessageWidth = 44;

bool isReservedKey(std::string_view key) { return key == "time" || key == "level" || key == "msg"; }

// Calls f(key, value) for every field of the entry (its fields merged with
// its record fields, which win on equal keys) in key order, with reserved
// keys renamed. Renaming can change the order, so then the fields are
// re-sorted.
template <class F>
void forEachField(const Entry& entry, F&& f) {
  const std::span<const Field> a = entry.fields;
  const std::span<const Field> b = entry.recordFields;
  const auto reserved = [](const Field& fl) { return isReservedKey(fl.key); };
  // With no reserved key in either list, a two-way merge is enough and nothing is allocated. For a
  // = disk, host and b = host, id it passes on disk from a, host from b and id from b.
  if (std::none_of(a.begin(), a.end(), reserved) && std::none_of(b.begin(), b.end(), reserved)) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      if (j == b.size() || (i < a.size() && a[i].key < b[j].key)) {
        f(std::string_view(a[i].key), a[i].value);
        ++i;
      } else {
        // On equal keys the entry's field is stepped over and the record's is passed on instead.
        if (i < a.size() && a[i].key == b[j].key) ++i;
        f(std::string_view(b[j].key), b[j].value);
        ++j;
      }
    }
    return;
  }
  // Keys are copied because some are new strings; values are pointers into the entry, which
  // outlives this call.
  std::vector<std::pair<std::string, const Value*>> renamed;
  renamed.reserve(a.size() + b.size());
  const auto add = [&renamed](const Field& fl) {
    renamed.emplace_back(isReservedKey(fl.key) ? std::string(kFieldClashPrefix) + fl.key : fl.key,
                         &fl.value);
  };
  for (const Field& fl : a) {
    // The original keys are compared, so a record field replaces the entry's field of the same
    // name even when that name is about to be changed.
    if (std::none_of(b.begin(), b.end(), [&fl](const Field& r) { return r.key == fl.key; })) {
      add(fl);
    }
  }
  for (const Field& fl : b) add(fl);
  // For example, host and time become host and fields.time, which now sorts first.
  std::stable_sort(renamed.begin(), renamed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [key, value] : renamed) f(std::string_view(key), *value);
}

void appendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    strconv::AppendQuote(out, s);
  } else {
    out.append(s);
  }
}

void appendTextValue(std::string& out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.Get())) {
    appendMaybeQuoted(out, *s);
    return;
  }
  // The value is written straight into out and then examined there, so a value that needs no
  // quotes costs no temporary string.
  const std::size_t start = out.size();
  v.AppendText(out);
  if (NeedsQuoting(std::string_view(out).substr(start))) {
    // The text is copied out before the resize because the quoted form is written over the same
    // place.
    const std::string text = out.substr(start);
    out.resize(start);
    strconv::AppendQuote(out, text);
  }
}

// Visitor for the alternatives of a Value: numbers and booleans stay bare JSON values, and an
// Error that holds no error becomes null.
struct JSONValueWriter {
  json::Writer& w;
  void operator()(const std::string& s) const { w.String(s); }
  void operator()(int64_t i) const { w.Int(i); }
  void operator()(uint64_t u) const { w.Uint(u); }
  void operator()(double d) const { w.Float(d); }
  void operator()(bool b) const { w.Bool(b); }
  void operator()(const Error& e) const {
    if (e) {
      w.String(e.Text());
    } else {
      w.Null();
    }
  }
  void operator()(const Value::Strings& list) const {
    w.BeginArray();
    for (const std::string& s : list) w.String(s);
    w.EndArray();
  }
};

// ANSI colour codes per level.
int levelColor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;  // red
    case Level::kWarning:
      return 33;  // yellow
    case Level::kInfo:
      return 36;  // cyan
    case Level::kDebug:
    case Level::kTrace:
      return 37;  // grey
  }
  // Reached for a value outside the enumerators; 0 is the ANSI code for default attributes.
  return 0;
}

}  // namespace

// An empty string needs no quotes. A space, a quote, '=', ':' or a byte of a non-ASCII character
// does, so sda1 stays bare while 12:30 is quoted.
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    if (!plain) return true;
  }
  return false;
}

void TextFormatter::Format(const Entry& entry, std::string& out) const {
  // The entry's own terminal flag counts only in kAuto mode.
  const bool terminal =
      mode_ == TerminalMode::kAlways || (mode_ == TerminalMode::kAuto && entry.terminal);
  if (terminal) {
    formatTerminal(entry, out);
  } else {
    formatLine(entry, out);
  }
}

void TextFormatter::formatLine(const Entry& entry, std::string& out) const {
  // An RFC 3339 time always holds ':' and nothing that needs an escape, so
  // quoting it is just wrapping it in quotes.
  out.append("time=\"");
  AppendRFC3339(out, entry.time);
  out.append("\" level=");
  out.append(LevelName(entry.level));
  if (!entry.message.empty()) {
    out.append(" msg=");
    appendMaybeQuoted(out, entry.message);
  }
  forEachField(entry, [&out](std::string_view key, const Value& value) {
    out.push_back(' ');
    out.append(key);
    out.push_back('=');
    appendTextValue(out, value);
  });
  out.push_back('\n');
}

void TextFormatter::formatTerminal(const Entry& entry, std::string& out) const {
  const int color = levelColor(entry.level);
  std::string_view level = LevelName(entry.level).substr(0, 4);
  char upper[4];
  // The arithmetic holds for lower-case ASCII letters only, so level names must be made of them:
  // "warning" would give WARN. The buffer has no ending NUL, hence the explicit length below.
  std::transform(level.begin(), level.end(), upper, [](char c) { return c - 'a' + 'A'; });
  std::string_view message = entry.message;
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Colour covers the level and, below, the keys; each is reset at once so messages and values
  // keep the terminal's own colour. Seven seconds after the start shows as [0007], and a negative
  // time as [0000].
  fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m[{:04}] {:<{}}", color,
                 std::string_view(upper, level.size()),
                 std::max<int64_t>(entry.secondsSinceStart, 0), message, kMessageWidth);
  forEachField(entry, [&out, color](std::string_view key, const Value& value) {
    fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", color, key);
    appendTextValue(out, value);
  });
  out.push_back('\n');
}

void JSONFormatter::Format(const Entry& entry, std::string& out) const {
  json::Writer w(out);
  w.BeginObject();
  // The record's own keys in sorted order, merged in among the fields. No
  // field has one of these names (they are renamed), so no key repeats.
  constexpr std::array<std::string_view, 3> kOwnKeys = {"level", "msg", "time"};
  std::size_t nextOwn = 0;
  // Writes the own keys that sort before key (all remaining ones if key is
  // null).
  auto writeOwnBefore = [&](const std::string_view* key) {
    for (; nextOwn < kOwnKeys.size() && (key == nullptr || kOwnKeys[nextOwn] < *key); ++nextOwn) {
      w.Key(kOwnKeys[nextOwn]);
      if (nextOwn == 0) {
        w.String(LevelName(entry.level));
      } else if (nextOwn == 1) {
        w.String(entry.message);
      } else {
        // An RFC 3339 time needs no escapes.
        std::string quoted = "\"";
        AppendRFC3339(quoted, entry.time);
        quoted.push_back('"');
        w.Raw(quoted);
      }
    }
  };
  // Shares w with the key writing, so commas stay right across both.
  JSONValueWriter writeValue{w};
  forEachField(entry, [&](std::string_view key, const Value& value) {
    writeOwnBefore(&key);
    w.Key(key);
    std::visit(writeValue, value.Get());
  });
  // Writes the own keys that sort after the last field, or all three when the entry has no fields.
  writeOwnBefore(nullptr);
  w.EndObject();
  out.push_back('\n');
}

}  // namespace diskmon::log
