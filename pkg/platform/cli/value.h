// Flag values: the interface every command-line flag value implements, the
// three built-in kinds (text, switch, integer) and the text parsers they use.
//
// A Value holds the current value of one flag of one run. Set receives the
// text given on the command line and either stores it or returns an error
// whose text ends up after "invalid value %q for flag -%s: " in the usage
// message. String gives the value's current text form; on a freshly made
// value it is the default shown in help ("" means no default is shown).
//
//   class LevelValue : public cli::Value {
//    public:
//     Error Set(std::string_view text) override;  // accept or reject
//     std::string String() const override { return level_; }
//    private:
//     std::string level_ = "debug";
//   };
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/error/error.h"

namespace diskmon::cli {

class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A switch: given alone ("-name") it is set to "true", and it never takes
  // the next argument as its value.
  virtual bool IsBoolFlag() const { return false; }
};

// A text flag; every text is accepted.
class StringValue : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return v_; }
  const std::string& Get() const { return v_; }

 private:
  std::string v_;
};

// A switch. Accepts the texts of ParseBool; a rejected text gives the error
// "parse error".
class BoolValue : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  bool Get() const { return v_; }

 private:
  bool v_;
};

// A 64-bit signed integer flag. Accepts the texts of ParseInt; a rejected
// text gives "parse error" or, for a number that does not fit, "value out of
// range". String is the decimal form.
class IntValue : public Value {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  Error Set(std::string_view text) override;
  std::string String() const override;
  int64_t Get() const { return v_; }

 private:
  int64_t v_;
};

// "1", "t", "T", "true", "TRUE", "True" are true; "0", "f", "F", "false",
// "FALSE", "False" are false; anything else is nullopt.
std::optional<bool> ParseBool(std::string_view text);

enum class IntParseError { kSyntax, kRange };

// Parses a signed 64-bit integer written as an integer literal: an optional
// sign, then a base prefix "0x"/"0X" (hexadecimal), "0o"/"0O" or a bare
// leading "0" (octal), "0b"/"0B" (binary), or none (decimal). Single
// underscores may separate digits, or a prefix from a digit ("1_000",
// "0x_ff"). Returns kRange when the number does not fit in 64 bits (found
// while reading digits left to right), kSyntax for any other malformed text.
std::expected<int64_t, IntParseError> ParseInt(std::string_view text);

}  // namespace diskmon::cli
