/*
 * Builds errors as a chain: each wrap allocates a new node holding its full text and a copy of the
 * error below, and Is walks that chain by identity.
 */
#include "pkg/platform/error/error.h"

namespace diskmon {
namespace {

class TextRep : public ErrorRep {
 public:
  TextRep(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  // Points into this node, so it is valid only while the node lives; Error::Cause returns a copy
  // instead.
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<TextRep>(std::move(text), Error()));
}

Error Error::Cause() const {
  if (!rep_) return {};
  const Error* c = rep_->Cause();
  return c ? *c : Error();
}

Error Wrap(const Error& err, std::string_view prefix) {
  if (!err) return {};
  return WrapWithText(err, fmt::format("{}: {}", prefix, err.Text()));
}

// Unlike Wrap, an empty err still gives a failure here, one without a cause.
Error WrapWithText(const Error& err, std::string text) {
  return Error(std::make_shared<TextRep>(std::move(text), err));
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace diskmon
