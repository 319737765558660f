/*
 * Splits URL text into its parts and puts them together again. Parse cuts pieces off one string
 * view in a fixed order: fragment, scheme, query, authority, then path, so a delimiter inside a
 * later part is not taken for an earlier one. Path, host and fragment are stored decoded, while
 * user info, query and opaque text stay as written. raw_path keeps a path's original spelling
 * where escaping the decoded path would give another, and EscapedPath and String rely on it.
 */
#include "pkg/platform/url/url.h"

#include <cctype>

#include "pkg/platform/strconv/strconv.h"

namespace diskmon::url {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Needs a character that IsHex accepts. Both cases work: 'c' and 'C' give 2 + 10 = 12.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Decodes %XX escapes. Returns the reason on failure.
bool Unescape(std::string_view s, std::string* out, std::string* reason) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Two characters must follow the '%'. In "a%4" i is 1 and 1 + 2 reaches the size 3, so it
    // fails; substr clips the quoted text to "%4".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      *reason = "invalid URL escape " + strconv::Quote(bad);
      return false;
    }
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    out->push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
    i += 2;
  }
  return true;
}

// Characters kept as they are in an escaped path.
bool PathSafe(unsigned char c) {
  // Characters missing here, such as '%', '?' and '#', get escaped, so they cannot be read as an
  // escape or a delimiter when the text is parsed again.
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
      return true;
    default:
      return false;
  }
}

// s with every byte that safe refuses written as "%XX".
std::string escape(std::string_view s, bool (*safe)(unsigned char)) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps the table index within 0 to 15: byte 0xE9 gives 14 and 9,
  // written "%E9".
  for (unsigned char c : s) {
    if (safe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Stricter than PathSafe: '/', '&' and '=' are escaped too, so the result can stand inside one
// path segment or query value.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string EscapePath(std::string_view s) { return escape(s, PathSafe); }

// True for an empty port as well, so "host:" is accepted.
bool ValidPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ParseHost(std::string_view host, std::string* out, std::string* reason) {
  // Colons inside brackets belong to the address. In "[::1]:80" only ":80" after the bracket is
  // checked as a port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *reason = "missing ']' in host";
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !ValidPort(rest.substr(1)))) {
      *reason = "invalid port " + strconv::Quote(rest) + " after host";
      return false;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidPort(port.substr(1))) {
      *reason = "invalid port " + strconv::Quote(port) + " after host";
      return false;
    }
  }
  // The decoded host keeps its brackets and port; Hostname and Port split them on demand.
  return Unescape(host, out, reason);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    // For "[::1]:80" close is 4, so three characters from index 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  // Starting at the bracket skips the colons of the address. The result is empty both without a
  // colon and with nothing after it.
  size_t start = (!h.empty() && h[0] == '[') ? h.find(']') : 0;
  if (start == std::string_view::npos) return "";
  size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty()) {
    std::string decoded, reason;
    // raw_path counts only while it still decodes to path. If a caller changes path alone, the
    // stale spelling is passed over and path is escaped afresh.
    if (Unescape(raw_path, &decoded, &reason) && decoded == path) return raw_path;
  }
  return EscapePath(path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !host.empty() || !userinfo.empty()) {
      out += "//";
      if (!userinfo.empty()) out.append(userinfo).append("@");
      out += host;
    }
    std::string p = EscapedPath();
    // Keeps a path without a leading slash from running into the host.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) out.append("#").append(EscapePath(fragment));
  return out;
}

std::string EscapeUnreserved(std::string_view s) { return escape(s, Unreserved); }

Result<URL> Parse(std::string_view text) {
  auto fail = [text](const std::string& reason) {
    return Fail(Error::New("parse " + strconv::Quote(text) + ": " + reason));
  };
  for (unsigned char c : text) {
    // Checked on the whole text before any splitting. The unsigned type lets bytes from 0x80 up,
    // as in UTF-8, pass.
    if (c < 0x20 || c == 0x7f) {
      return Fail(Error::New("parse " + strconv::Quote(text) +
                             ": net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = text;
  std::string reason;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!Unescape(rest.substr(hash + 1), &u.fragment, &reason)) return fail(reason);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the text is then read as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s))));
      }
      rest = rest.substr(i + 1);
    }
    // Also reached by any other character: in "/a:b" the slash ends the scan, and the later colon
    // is no scheme separator.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Remembers a bare "?" so that String can write it back.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // With a scheme but no leading slash, as in "mailto:a", the remainder is kept undecoded and
      // host and path stay empty.
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    // "1a:b" ends here: its leading digit rules out a scheme. Without a slash find gives npos,
    // which is above any colon position.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // Taken before authority is shortened on the next line, which would lose the path.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.has_authority = true;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!ParseHost(authority, &u.host, &reason)) return fail(reason);
  }
  if (!Unescape(rest, &u.path, &reason)) return fail(reason);
  // "/a%2Fb" decodes to "/a/b", which escapes to itself, so the original is kept. "/a%20b" is
  // reproduced exactly and leaves raw_path empty.
  if (EscapePath(u.path) != rest) u.raw_path = std::string(rest);
  return u;
}

}  // namespace diskmon::url
