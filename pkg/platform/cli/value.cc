/*
 * Turns the text given for a flag into a typed value. The switch and integer setters parse first
 * and assign only on success, so a rejected text leaves the previous value in place. An integer
 * goes from ParseInt, which takes the sign and applies the signed limits, to ParseMagnitude, which
 * reads prefix and digits as an unsigned number and leaves the placement of underscores to
 * UnderscoresOK.
 */
#include "pkg/platform/cli/value.h"

#include <limits>

namespace diskmon::cli {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the underscores in an unsigned literal (with its base prefix) only
// separate digits: each one follows a digit or the prefix and precedes a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_ff" passes, while "_1" is refused from the start state.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an integer literal without its sign.
std::expected<uint64_t, IntParseError> ParseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(IntParseError::kSyntax);
  // Kept whole for UnderscoresOK: in "0_7" the leading 0, stripped below, is what makes the
  // underscore legal.
  const std::string_view literal = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" therefore falls through to octal, where
    // x has digit value 33 and fails as a syntax error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For a lone "0" nothing remains, the loop does not run and the result is 0.
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base overflows. In base 10 it is 1844674407370955162; ten times
  // that is 18446744073709551620, just past the maximum 18446744073709551615.
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return std::unexpected(IntParseError::kSyntax);
    }
    if (d >= base) return std::unexpected(IntParseError::kSyntax);
    if (n >= cutoff) return std::unexpected(IntParseError::kRange);
    n *= base;
    // Compared before adding, because an unsigned sum would wrap silently.
    if (n > kMax - d) return std::unexpected(IntParseError::kRange);
    n += d;
  }
  if (underscores && !UnderscoresOK(literal)) return std::unexpected(IntParseError::kSyntax);
  return n;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::expected<int64_t, IntParseError> ParseInt(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    // Only one sign is removed, so "+-1" arrives in ParseMagnitude as "-1" and fails there.
    text.remove_prefix(1);
  }
  auto mag = ParseMagnitude(text);
  if (!mag) return std::unexpected(mag.error());
  // A magnitude of exactly 2^63 is valid only with a minus sign, as int64_t reaches one further
  // below zero than above it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (*mag > kLimit) return std::unexpected(IntParseError::kRange);
    return static_cast<int64_t>(0 - *mag);  // wraps to INT64_MIN for kLimit
  }
  if (*mag >= kLimit) return std::unexpected(IntParseError::kRange);
  return static_cast<int64_t>(*mag);
}

Error StringValue::Set(std::string_view text) {
  v_ = std::string(text);
  return {};
}

Error BoolValue::Set(std::string_view text) {
  std::optional<bool> b = ParseBool(text);
  if (!b) return Error::New("parse error");
  v_ = *b;
  return {};
}

Error IntValue::Set(std::string_view text) {
  auto n = ParseInt(text);
  if (!n) {
    return Error::New(n.error() == IntParseError::kRange ? "value out of range" : "parse error");
  }
  v_ = *n;
  return {};
}

std::string IntValue::String() const { return std::to_string(v_); }

}  // namespace diskmon::cli
