// A flag value holding a parsed URL.
#pragma once

#include <string>

#include "pkg/platform/cli/value.h"
#include "pkg/platform/url/url.h"

namespace diskmon::cmd {

struct urlValue : cli::Value {
  // The default must parse.
  explicit urlValue(std::string_view defaultURL);

  // Parses the text; fails with "failed to parse URL: %v".
  Error Set(std::string_view text) override;
  // The URL's canonical text.
  std::string String() const override { return Value.String(); }

  url::URL Value;
};

// Puts the password read from the file at path into u's user information
// (percent-escaped; the user name stays as written, empty when u has none).
// One trailing newline ("\n" or "\r\n") of the file is not part of the
// password. A URL that already holds a password is refused: the password
// is given in one place only.
Error setPasswordFromFile(url::URL& u, const std::string& path);

}  // namespace diskmon::cmd
