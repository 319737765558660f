/*
 * Keeps the error list flat as it grows, so that counting and joining its members need no
 * recursion.
 */
#include "pkg/errors/multi.h"

#include <memory>

namespace diskmon::errors {

void MultiError::Add(const Error& e) {
  if (!e) return;
  if (const auto* m = e.As<MultiError>()) {
    // One level is enough, since m's list was itself built through Add.
    errs_.insert(errs_.end(), m->errs_.begin(), m->errs_.end());
    return;
  }
  errs_.push_back(e);
}

Error MultiError::Err() const {
  if (errs_.empty()) return {};
  return Error(std::make_shared<const MultiError>(*this));
}

std::string MultiError::Text() const {
  std::string text;
  if (errs_.size() > 1) text = fmt::format("{} errors: ", errs_.size());
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i > 0) text += "; ";
    text += errs_[i].Text();
  }
  return text;
}

}  // namespace diskmon::errors
