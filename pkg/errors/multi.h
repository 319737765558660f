// MultiError: several errors carried as one.
//
// A MultiError is an ordered list of errors that is itself an error. It never
// holds an empty entry and it is flat: adding a MultiError adds its members,
// not itself.
//
//   errors::MultiError errs;
//   for (auto& s : sinks) errs.Add(s->Close(ctx));
//   return errs.Err();  // empty when nothing failed
//
// Its text is the members' texts in order, separated by "; "; with more than
// one member it begins with the count ("2 errors: a; b"). A caller that
// receives the error finds the members again with
// err.As<errors::MultiError>()->Errors().
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/platform/error/error.h"

namespace diskmon::errors {

class MultiError : public ErrorRep {
 public:
  MultiError() = default;

  // Appends e; nothing for an empty e; the members of e when e is a
  // MultiError.
  void Add(const Error& e);

  // Empty when the list is empty, else an error holding a copy of this list
  // (also with one member).
  Error Err() const;

  // "" for no member, the member's own text for one, else
  // "<n> errors: " followed by the texts joined with "; ".
  std::string Text() const override;

  const std::vector<Error>& Errors() const { return errs_; }
  size_t Len() const { return errs_.size(); }

 private:
  std::vector<Error> errs_;
};

// Adds each argument in order (empty ones are skipped) and returns Err().
template <class... Errs>
Error NewMultiError(const Errs&... errs) {
  MultiError m;
  (m.Add(errs), ...);
  return m.Err();
}

}  // namespace diskmon::errors
