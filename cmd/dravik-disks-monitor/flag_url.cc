#include "cmd/dravik-disks-monitor/flag_url.h"

#include <cassert>

namespace diskmon::cmd {

urlValue::urlValue(std::string_view defaultURL) {
  Error err = Set(defaultURL);
  assert(!err && "default URL must parse");
  (void)err;
}

Error urlValue::Set(std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed) return Wrap(parsed.error(), "failed to parse URL");
  Value = std::move(*parsed);
  return {};
}

}  // namespace diskmon::cmd
