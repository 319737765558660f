/*
 * Converts flag text to a duration and back in the Prometheus notation.
 */
#include "cmd/dravik-disks-monitor/flag_duration.h"

#include "pkg/promext/config.h"

namespace diskmon::cmd {

Error durationValue::Set(std::string_view text) {
  Result<Duration> d = promext::ParsePromDuration(text);
  // A failed parse leaves Value untouched.
  if (!d) return d.error();
  Value = *d;
  return {};
}

std::string durationValue::String() const { return promext::FormatPromDuration(Value); }

}  // namespace diskmon::cmd
