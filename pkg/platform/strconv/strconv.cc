/*
 * Converts doubles to text and back, parses decimal integers, quotes strings and compares them
 * without regard to ASCII case. The two shortest-digit formatters deal with non-finite values
 * first, then write the sign, split the magnitude into a Decimal and pick exponent or fixed layout
 * from its size. FormatFloatF goes straight to std::to_chars instead. Quote hands QuoteRules to
 * the shared walk in AppendEscaped. The parsers strip the sign themselves and accept a number only
 * when std::from_chars consumes the whole rest.
 */
#include "pkg/platform/strconv/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "pkg/platform/strconv/escape.h"
#include "pkg/platform/strconv/utf8.h"

namespace diskmon::strconv {
namespace {

// A finite non-negative double as its shortest round-trip decimal digits:
// value = 0.d1d2...dn × 10^dp. Zero is the single digit "0" with dp 1.
struct Decimal {
  // Holds nd characters without a terminating NUL; a double needs at most 17 shortest digits.
  char digits[24];
  int nd = 0;
  // 12.5 is digits "125" with dp 2, and 0.001 is digit "1" with dp -2.
  int dp = 0;
};

// abs must be finite and carry no sign, since the loop copies everything before 'e' except the
// point as digits. 1234.5 prints as "1.2345e+03", giving digits "12345" and dp 4.
Decimal shortestDecimal(double abs) {
  // The shortest scientific form is "d[.ddd]e±XX".
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.nd++] = *p;
  }
  // p is at 'e', followed by a sign and the exponent digits.
  const bool negExp = p[1] == '-';
  int exp = 0;
  // Parsing starts behind the sign because from_chars does not accept a '+'.
  std::from_chars(p + 2, res.ptr, exp);
  // The printed point follows the first digit while Decimal's precedes it, hence the extra 1.
  d.dp = (negExp ? -exp : exp) + 1;
  return d;
}

void appendExponentForm(std::string& out, const Decimal& d, bool padExponent) {
  out.push_back(d.digits[0]);
  if (d.nd > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.nd - 1);
  }
  out.push_back('e');
  int exp = d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  // Padding turns 1e-5 into "1e-05"; exponents of two or more digits are unaffected.
  if (exp < 10 && padExponent) out.push_back('0');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, res.ptr);
}

void appendFixedForm(std::string& out, const Decimal& d) {
  // The value is below 1: digits "12" with dp -3 give "0." + "000" + "12".
  if (d.dp <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.dp), '0');
    out.append(d.digits, d.nd);
    return;
  }
  // No fraction is left: digit "1" with dp 7 gets six zeros and becomes "1000000". Zero, with nd
  // and dp both 1, comes out as "0".
  if (d.dp >= d.nd) {
    out.append(d.digits, d.nd);
    out.append(static_cast<std::size_t>(d.dp - d.nd), '0');
    return;
  }
  out.append(d.digits, d.dp);
  out.push_back('.');
  out.append(d.digits + d.dp, d.nd - d.dp);
}

// Appends the sign and returns the shortest digits of |v|; v is finite.
Decimal signAndDigits(std::string& out, double v) {
  // signbit also sees the sign of negative zero, which v < 0 would miss.
  if (std::signbit(v)) out.push_back('-');
  return shortestDecimal(std::fabs(v));
}

// Returns true when it has written the whole text, so the caller must stop. It has to run before
// signAndDigits, which needs a finite value.
bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    return false;
  }
  return true;
}

// The escapes of Quote.
struct QuoteRules {
  static bool EscapeASCII(unsigned char b) {
    return b < 0x20 || b == 0x7F || b == '"' || b == '\\';
  }
  static bool EscapeRune(char32_t r) { return !IsPrint(r); }

  static void AppendEscape(std::string& out, char32_t r) {
    if (AppendShortEscape(out, r, "\"\\abfnrtv")) return;
    if (r < 0x20 || r == 0x7F) {
      out.append("\\x");
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out.append("\\u");
      AppendHex(out, r, 4);
    } else {
      out.append("\\U");
      AppendHex(out, r, 8);
    }
  }

  static void AppendInvalid(std::string& out, unsigned char b) {
    out.append("\\x");
    AppendHex(out, b, 2);
  }
};

}  // namespace

void AppendFloatG(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  const Decimal d = signAndDigits(out, v);
  const int exp = d.dp - 1;
  // 999999 has dp 6, so exp 5 and fixed form; 1e6 has dp 7, so exp 6 and exponent form.
  if (exp < -4 || exp >= 6) {
    appendExponentForm(out, d, /*padExponent=*/true);
  } else {
    appendFixedForm(out, d);
  }
}

std::string FormatFloatG(double v) {
  std::string out;
  AppendFloatG(out, v);
  return out;
}

void AppendFloatJSON(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  const double abs = std::fabs(v);
  const Decimal d = signAndDigits(out, v);
  // Zero needs its own test, as it is below 1e-6 but must print as "0".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Positive exponents here are >= 21, so only negative ones lose padding.
    appendExponentForm(out, d, /*padExponent=*/false);
  } else {
    appendFixedForm(out, d);
  }
}

std::string FormatFloatJSON(double v) {
  std::string out;
  AppendFloatJSON(out, v);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped<QuoteRules>(out, s);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

}  // namespace diskmon::strconv

namespace diskmon::strconv {
namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes are what make indexing b with a's bound valid.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string FormatFloatF(double v, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits.
  std::string buf(static_cast<size_t>(320 + prec), '\0');
  // The sign, 309 integer digits, the point and prec decimals need at most 311 + prec characters,
  // so the buffer suffices.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
  buf.resize(static_cast<size_t>(res.ptr - buf.data()));
  return buf;
}

std::optional<double> ParseFloat(std::string_view text) {
  bool neg = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (EqualFold(body, "nan")) {
    // A body shorter than the text means that a sign was removed.
    if (body.size() != text.size()) return std::nullopt;  // no sign on NaN
    return std::nan("");
  }
  // from_chars takes no sign of its own here and no names.
  if (body.empty() || !(body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The end check refuses "1.5x", and "0x10", where parsing stops after the 0. An out-of-range
  // number such as "1e400" fails through ec.
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
  // Negating at the end lets "-0" give negative zero.
  return neg ? -v : v;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  // The magnitude is unsigned so that 2^63, the size of the smallest int64_t, fits.
  uint64_t mag = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), mag, 10);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (mag > kLimit) return std::nullopt;
    // The unsigned subtraction wraps, so a magnitude of 2^63 yields the smallest int64_t without a
    // signed overflow.
    return static_cast<int64_t>(0 - mag);
  }
  if (mag >= kLimit) return std::nullopt;
  return static_cast<int64_t>(mag);
}

}  // namespace diskmon::strconv
