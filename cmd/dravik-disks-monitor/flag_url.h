// A flag value holding a parsed URL.
#pragma once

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

}  // namespace diskmon::cmd
