/*
 * Comparison, type names, the two shared error values and the default batch write of the event
 * types live here. Equality is settled by identity first, then by type, and only then by the held
 * values.
 */
#include "pkg/events/event.h"

#include <cxxabi.h>

#include <cstdlib>

namespace diskmon::events {
namespace event_internal {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // When demangling fails, the mangled name still serves as the text.
  if (status != 0 || name == nullptr) return t.name();
  std::string out(name);
  std::free(name);
  return out;
}

std::string Address(const void* p) { return fmt::format("{}", p); }

}  // namespace event_internal

bool Equal(const Event& a, const Event& b) {
  if (a.h_ == b.h_) return true;  // both empty, or copies of one event
  if (!a.h_ || !b.h_ || a.h_->Type() != b.h_->Type()) return false;
  // The types match by now, which the downcast in Model::Equals relies on. A type without a
  // comparison gives nullopt and counts as different.
  return a.h_->Equals(*b.h_).value_or(false);
}

const Error& ErrSinkClosed() {
  static const Error err = Error::New("events: sink is closed");
  return err;
}

bool IsSinkClosed(const Error& err) { return err == ErrSinkClosed(); }

const Error& ErrEmptyEvent() {
  static const Error err = Error::New("events: empty event");
  return err;
}

std::vector<Error> Sink::WriteBatch(const Context& ctx, std::span<const Event> evs) {
  std::vector<Error> errs(evs.size());
  for (size_t i = 0; i < evs.size(); ++i) errs[i] = Write(ctx, evs[i]);
  return BatchResult(std::move(errs));
}

std::vector<Error> BatchResult(std::vector<Error> perEvent) {
  for (const Error& err : perEvent) {
    if (err) return perEvent;
  }
  return {};
}

}  // namespace diskmon::events
