/*
 * Checks a flag's text against its allowed list and words the refusal.
 */
#include "cmd/dravik-disks-monitor/flag_enum.h"

#include <fmt/format.h>

#include <algorithm>

namespace diskmon::cmd {

std::string JoinAllowed(const std::vector<std::string>& allowed) {
  return fmt::format("{}", fmt::join(allowed, ", "));
}

Error enumValue::Set(std::string_view text) {
  // Compares whole texts; a refused one leaves Value unchanged.
  if (std::find(Allowed.begin(), Allowed.end(), text) == Allowed.end()) {
    return Error::New("supported values: " + JoinAllowed(Allowed));
  }
  Value = std::string(text);
  return {};
}

}  // namespace diskmon::cmd
