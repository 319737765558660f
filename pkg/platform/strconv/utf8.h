// UTF-8 decoding and the printable-character test shared by the quoting and
// JSON escaping code.
#pragma once

#include <cstddef>
#include <string_view>

namespace diskmon::strconv {

// The replacement character U+FFFD, returned for undecodable input.
inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  // Bytes consumed: 1..4, or 0 for empty input.
  std::size_t width;
};

// Decodes the first character of s. Input that is not well-formed UTF-8
// (a stray continuation byte, a truncated or overlong sequence, an encoded
// surrogate or a value above U+10FFFF) yields {kRuneError, 1}, so a caller
// can step over one bad byte at a time. An encoded U+FFFD yields width 3.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (which must be a valid code point).
void AppendRune(std::string& out, char32_t r);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space;
// false for control and format characters, other spaces, line and paragraph
// separators, surrogates, private-use and unassigned code points.
bool IsPrint(char32_t r);

}  // namespace diskmon::strconv
