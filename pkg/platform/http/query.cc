#include "pkg/platform/http/query.h"

#include <fmt/format.h>

namespace diskmon::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreservedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// Decodes s into out (cleared first); the error as Unescape gives it.
Error unescapeInto(std::string_view s, bool plusAsSpace, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return {};
}

}  // namespace

Result<std::string> Unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  if (Error err = unescapeInto(s, plusAsSpace, out)) return Fail(err);
  return out;
}

void VisitQueryValues(std::string_view raw,
                      const std::function<void(std::string_view key, std::string_view value,
                                               const Error& valueErr)>& fn,
                      Error* firstErr) {
  auto fail = [&](Error err) {
    if (firstErr != nullptr && !*firstErr) *firstErr = std::move(err);
  };
  // Reused for every pair.
  std::string key;
  std::string value;
  const Error none;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      fail(Error::New("invalid semicolon separator in query"));
      continue;
    }
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (Error err = unescapeInto(rawKey, true, key)) {
      fail(err);
      continue;
    }
    if (Error err = unescapeInto(rawValue, true, value)) {
      fail(err);
      fn(key, std::string_view(), err);
      continue;
    }
    fn(key, value, none);
  }
}

void VisitQuery(std::string_view raw,
                const std::function<void(std::string_view key, std::string_view value)>& fn,
                Error* firstErr) {
  VisitQueryValues(
      raw,
      [&](std::string_view key, std::string_view value, const Error& valueErr) {
        if (!valueErr) fn(key, value);
      },
      firstErr);
}

Query ParseQuery(std::string_view raw, Error* firstErr) {
  Query q;
  VisitQuery(
      raw, [&](std::string_view key, std::string_view value) { q.emplace(key, value); }, firstErr);
  return q;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (unreservedInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace diskmon::http
