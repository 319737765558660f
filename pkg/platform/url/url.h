// URL parsing and formatting for command-line values and the Prometheus
// address: an absolute or relative URL split into its parts, with the same
// validation rules as the usual permissive parsers (a scheme is optional, a
// bad percent escape, a bad port or a control character is refused).
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/error/error.h"

namespace diskmon::url {

struct URL {
  std::string scheme;    // lower case, without "://"
  std::string opaque;    // e.g. "x@y" of "mailto:x@y"
  std::string userinfo;  // as written, without "@"
  std::string host;      // host or host:port; IPv6 literals keep their brackets
  std::string path;      // decoded
  std::string raw_path;  // the path as written, when decoding changed it
  std::string raw_query;
  std::string fragment;  // decoded
  bool has_authority = false;
  bool force_query = false;  // a "?" with nothing after it

  // The host without the port.
  std::string Hostname() const;
  // The port, empty when none is given.
  std::string Port() const;
  // The path as it goes on the wire.
  std::string EscapedPath() const;
  // The URL's canonical text.
  std::string String() const;
};

// Errors read `parse "<text>": <reason>`.
Result<URL> Parse(std::string_view text);

// s with every byte but the unreserved ones (letters, digits, "-", ".", "_",
// "~") percent-escaped: the form of a user name or password in a URL's user
// information.
std::string EscapeUnreserved(std::string_view s);

}  // namespace diskmon::url
