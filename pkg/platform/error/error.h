// Error values.
//
// An Error is an immutable, cheap-to-copy value that is either empty (no
// error, the default) or holds a failure with its text. Errors compare by
// identity: two errors are equal only when they are copies of the same value,
// so sentinels such as a package's "closed" error are tested with ==, never
// by their text.
//
//   Error Open(const std::string& path) {
//     if (...) return Errorf("can't open {}: {}", path, reason);
//     return {};  // success
//   }
//   if (Error err = Open(p)) return Wrap(err, "config.Load");
//
// Wrap prefixes an error with the name of the failed operation ("name: text")
// and keeps the original as its cause, so Is() still finds sentinels below it.
// Result<T> carries a value or an Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace diskmon {

// The shared, immutable part of an error. Subclasses add data (a MultiError's
// members, an exit code) and may compute their text.
class ErrorRep {
 public:
  virtual ~ErrorRep() = default;
  virtual std::string Text() const = 0;
  // The wrapped error, or nullptr.
  virtual const class Error* Cause() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  // A new error with its own identity.
  static Error New(std::string text);

  explicit operator bool() const { return rep_ != nullptr; }
  // The error's text; empty for no error.
  std::string Text() const { return rep_ ? rep_->Text() : std::string(); }
  // The error this one wraps, or an empty error.
  Error Cause() const;

  // The representation as T when it is one, else nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(rep_.get());
  }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

// A value or an error. Like Error, a Result must not be dropped unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// An unexpected-value wrapper so that `return Fail(err);` works in functions
// returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: text of err", keeping err as the cause. An empty err stays empty.
Error Wrap(const Error& err, std::string_view prefix);

// A new error with the given text whose cause is err (for texts that do not
// follow the "prefix: text" pattern).
Error WrapWithText(const Error& err, std::string text);

// True when err or any error it wraps is target.
bool Is(const Error& err, const Error& target);

}  // namespace diskmon

template <>
struct fmt::formatter<diskmon::Error> : fmt::formatter<std::string_view> {
  auto format(const diskmon::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.Text() : "<nil>", ctx);
  }
};
