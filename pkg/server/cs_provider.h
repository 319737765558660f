// The source of current CS records for the HTTP API: the Monitor's
// GetCSes behind a small interface, so the web server can be tested with a
// fake.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "pkg/events/event.h"
#include "pkg/monitor/cs.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"

namespace diskmon::monitor {
class Monitor;
}

namespace diskmon::server {

class csProvider {
 public:
  virtual ~csProvider() = default;
  // The current records that matcher accepts (all of them when matcher is
  // null), in no particular order. Each event given to the matcher holds a
  // std::shared_ptr<const monitor::CS>. Fails when the source has stopped or
  // ctx ends.
  virtual Result<std::vector<std::shared_ptr<const monitor::CS>>> GetCSes(
      const Context& ctx, std::shared_ptr<events::Matcher> matcher) = 0;

  // Every current record, as GetCSes without a matcher gives them, as one
  // shared list. A source that keeps its records as such a list gives the
  // same list (the same pointer) until they change, so a caller that polls
  // tells "unchanged" by comparing pointers; this default makes a new list
  // from GetCSes each time.
  virtual Result<std::shared_ptr<const std::vector<std::shared_ptr<const monitor::CS>>>> GetAllCSes(
      const Context& ctx);

  // A channel that receives a notice each time the records change, for one
  // caller that keeps a list of GetAllCSes; none when the source sends no
  // notices (the caller then asks again from time to time). This default
  // sends none.
  virtual std::optional<Chan<Unit>> Changes() { return std::nullopt; }
};

// The Monitor as a csProvider; it keeps the Monitor alive.
std::shared_ptr<csProvider> monitorCSProvider(std::shared_ptr<monitor::Monitor> m);

}  // namespace diskmon::server
