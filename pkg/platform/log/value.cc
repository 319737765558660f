/*
 * Turns a Value into text by visiting its variant with one overload per alternative; Text() is
 * AppendText() into an empty string, so both give the same form.
 */
#include "pkg/platform/log/value.h"

#include <charconv>

#include "pkg/platform/strconv/strconv.h"

namespace diskmon::log {
namespace {

template <class T>
void appendInteger(std::string& out, T v) {
  // The longest results, "-9223372036854775808" and "18446744073709551615", take 20 characters, so
  // to_chars cannot run out of room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

struct TextAppender {
  std::string& out;
  void operator()(const std::string& s) const { out.append(s); }
  void operator()(int64_t i) const { appendInteger(out, i); }
  void operator()(uint64_t u) const { appendInteger(out, u); }
  void operator()(double d) const { strconv::AppendFloatG(out, d); }
  void operator()(bool b) const { out.append(b ? "true" : "false"); }
  void operator()(const Error& e) const { out.append(e ? e.Text() : "<nil>"); }
  void operator()(const Value::Strings& list) const {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.append(list[i]);
    }
    out.push_back(']');
  }
};

}  // namespace

void Value::AppendText(std::string& out) const { std::visit(TextAppender{out}, v_); }

std::string Value::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

}  // namespace diskmon::log
