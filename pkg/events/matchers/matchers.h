// Ready-made matchers. Each factory returns a new matcher.
//
//   auto m = matchers::AnyOf({byID, byNode});
//   if (m->Match(ev)) ...
#pragma once

#include <memory>
#include <vector>

#include "pkg/events/event.h"

namespace diskmon::events::matchers {

// Accepts every event.
std::shared_ptr<Matcher> All();

// Accepts an event unless it is deeply equal (events::Equal) to the last
// event this matcher accepted; the first event is always accepted. Each call
// makes a matcher with a memory of its own. Not safe for concurrent use (a
// Filter serialises its calls).
std::shared_ptr<Matcher> Changed();

// Accepts an event that at least one of ms accepts, asking them in order and
// stopping at the first that accepts; with no matchers it accepts nothing.
std::shared_ptr<Matcher> AnyOf(std::vector<std::shared_ptr<Matcher>> ms);

}  // namespace diskmon::events::matchers
