/*
 * Wraps each matcher's test in a MatcherFunc lambda that owns its captures, so a matcher's state
 * lives as long as the matcher.
 */
#include "pkg/events/matchers/matchers.h"

namespace diskmon::events::matchers {

std::shared_ptr<Matcher> All() {
  return std::make_shared<MatcherFunc>([](const Event&) { return true; });
}

std::shared_ptr<Matcher> Changed() {
  // last is replaced only on acceptance; mutable permits that on the captured copy.
  return std::make_shared<MatcherFunc>([last = Event()](const Event& ev) mutable {
    if (Equal(ev, last)) return false;
    last = ev;
    return true;
  });
}

std::shared_ptr<Matcher> AnyOf(std::vector<std::shared_ptr<Matcher>> ms) {
  return std::make_shared<MatcherFunc>([ms = std::move(ms)](const Event& ev) {
    for (const std::shared_ptr<Matcher>& m : ms) {
      if (m->Match(ev)) return true;
    }
    return false;
  });
}

}  // namespace diskmon::events::matchers
