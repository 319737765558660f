// A flag value restricted to a fixed list of texts.
#pragma once

#include <string>
#include <vector>

#include "pkg/platform/cli/value.h"

namespace diskmon::cmd {

struct enumValue : cli::Value {
  enumValue(std::vector<std::string> allowed, std::string value)
      : Allowed(std::move(allowed)), Value(std::move(value)) {}

  // Accepts exactly one of Allowed (case matters); otherwise fails with
  // "supported values: " and the allowed values joined with ", ".
  Error Set(std::string_view text) override;
  std::string String() const override { return Value; }

  std::vector<std::string> Allowed;
  std::string Value;
};

// "a, b, c"
std::string JoinAllowed(const std::vector<std::string>& allowed);

}  // namespace diskmon::cmd
