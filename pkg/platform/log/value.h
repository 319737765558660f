// Values of log record fields.
//
// A Value holds text, a signed or unsigned integer, a double, a bool, an
// Error or a list of texts, and converts implicitly from each of them so
// fields read naturally:
//
//   logger.WithFields({{"csid", cs.id}, {"node_name", cs.node}, {"ratio", 0.5}})
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/platform/error/error.h"

namespace diskmon::log {

class Value {
 public:
  using Strings = std::vector<std::string>;
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, Error, Strings>;

  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T u)
      : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(Error e) : v_(std::move(e)) {}
  Value(Strings list) : v_(std::move(list)) {}

  const Variant& Get() const { return v_; }

  // Appends the text form: integers in decimal, doubles as
  // strconv::FormatFloatG, true/false, an error's text ("<nil>" for an empty
  // one), a list as "[a b c]".
  void AppendText(std::string& out) const;
  std::string Text() const;

 private:
  Variant v_;
};

struct Field {
  std::string key;
  Value value;
};

}  // namespace diskmon::log
