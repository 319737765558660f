// Text forms of numbers and strings with fixed, byte-exact rules, used by the
// log formatters, the metrics text format and the JSON writer.
//
// Every float form starts from the shortest decimal digit string that reads
// back as the same double, so the text is exact and as short as possible:
//
//   FormatFloatG(0.1)     == "0.1"
//   FormatFloatG(1e6)     == "1e+06"
//   FormatFloatJSON(1e6)  == "1000000"
//   FormatFloatJSON(1e-7) == "1e-7"
//   Quote("a\tb")         == "\"a\\tb\""
//
// The Append forms write to the end of out and allocate only when out grows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace diskmon::strconv {

// The shortest round-trip digits of v, written with an exponent
// ("d.ddde±XX", at least two exponent digits) when the decimal exponent x of
// d.ddd×10^x is below -4 or at least 6, in plain decimal notation otherwise.
// Non-finite values print as "NaN", "+Inf" and "-Inf"; negative zero as "-0".
std::string FormatFloatG(double v);
void AppendFloatG(std::string& out, double v);

// A JSON number for a finite v: the shortest round-trip digits in plain
// decimal notation when v is 0 or 1e-6 <= |v| < 1e21, otherwise with an
// exponent ("1e+21", "1.5e-7": a single-digit negative exponent has no
// leading zero). Negative zero prints as "-0". For NaN and infinities the
// result is the FormatFloatG text, which is not valid JSON: callers decide
// how to represent those.
std::string FormatFloatJSON(double v);
void AppendFloatJSON(std::string& out, double v);

// s as a double-quoted literal: backslash and double quote escaped with a
// backslash; \a \b \f \n \r \t \v for those controls; other bytes below 0x20
// and DEL as \xHH; bytes that are not part of well-formed UTF-8 as \xHH, one
// escape per byte; printable characters (see IsPrint in utf8.h) copied as
// they are; other characters as \uHHHH or, above U+FFFF, \UHHHHHHHH.
// Hex digits are lower case.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

}  // namespace diskmon::strconv

namespace diskmon::strconv {

// v in fixed-point notation with prec digits after the point (none and no
// point for 0), never with an exponent, rounded to the nearest
// representable text with an exact half going to the even digit:
//
//   FormatFloatF(0.75, 6)  == "0.750000"
//   FormatFloatF(12.5, 0)  == "12"
//   FormatFloatF(0.125, 2) == "0.12"
//
// Non-finite values print as "NaN", "+Inf" and "-Inf".
std::string FormatFloatF(double v, int prec);

// A decimal floating-point number: an optional sign, then digits with an
// optional point and an optional exponent ("1", "-0.5", "1e-3", ".5", "5."),
// or, in any letter case, "inf", "infinity" or "nan" (with an optional sign
// for the infinities). Nothing else may surround the number. nullopt when
// the text is not such a number or its magnitude is beyond the range of a
// double.
std::optional<double> ParseFloat(std::string_view text);

// A decimal integer with an optional sign, within 64 bits; nullopt
// otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);

// Whether a and b are equal without regard to the case of ASCII letters
// ("Content-Encoding" and "content-encoding"); other bytes compare as they
// are.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace diskmon::strconv
