// A flag value holding a duration in the Prometheus notation ("0", "30s",
// "1m", "1m30s", "2h"), the notation of the Prometheus settings it sits
// beside.
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/cli/value.h"
#include "pkg/platform/clock/clock.h"

namespace diskmon::cmd {

struct durationValue : cli::Value {
  explicit durationValue(Duration d) : Value(d) {}

  // Parses the text (promext::ParsePromDuration); fails with its error.
  Error Set(std::string_view text) override;
  // As Prometheus prints it: "0s", "1m", "1m30s".
  std::string String() const override;

  Duration Value;
};

}  // namespace diskmon::cmd
