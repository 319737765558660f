// The walk over a text that every escaped string form shares (Quote, the
// JSON writer's strings): runs of characters that stay as they are are
// copied with one append, and a rules type says which characters are
// escaped and how.
//
//   struct Rules {
//     // True when the ASCII byte b (< 0x80) is written as an escape.
//     static bool EscapeASCII(unsigned char b);
//     // True when the well-formed character r (>= 0x80) is written as an
//     // escape.
//     static bool EscapeRune(char32_t r);
//     // Writes the escape of a character the two above select.
//     static void AppendEscape(std::string& out, char32_t r);
//     // Writes the escape of byte b, which is not part of well-formed UTF-8.
//     static void AppendInvalid(std::string& out, unsigned char b);
//   };
//   strconv::AppendEscaped<Rules>(out, text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/platform/strconv/utf8.h"

namespace diskmon::strconv {

// Appends the digits lowest hex digits of v, lower case, leading zeros kept.
inline void AppendHex(std::string& out, uint32_t v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends the two-character escape of r (\" \\ \a \b \f \n \r \t \v) when its
// letter is one of letters; false, appending nothing, otherwise.
inline bool AppendShortEscape(std::string& out, char32_t r, std::string_view letters) {
  char letter;
  switch (r) {
    case '"':
    case '\\':
      letter = static_cast<char>(r);
      break;
    case '\a':
      letter = 'a';
      break;
    case '\b':
      letter = 'b';
      break;
    case '\f':
      letter = 'f';
      break;
    case '\n':
      letter = 'n';
      break;
    case '\r':
      letter = 'r';
      break;
    case '\t':
      letter = 't';
      break;
    case '\v':
      letter = 'v';
      break;
    default:
      return false;
  }
  if (letters.find(letter) == std::string_view::npos) return false;
  out.push_back('\\');
  out.push_back(letter);
  return true;
}

// Appends s with the characters that Rules selects escaped (see above).
template <class Rules>
void AppendEscaped(std::string& out, std::string_view s) {
  // Bytes that stay as they are are copied in runs from s[start, i).
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (Rules::EscapeASCII(b)) {
        out.append(s.data() + start, i - start);
        Rules::AppendEscape(out, b);
        start = i + 1;
      }
      ++i;
      continue;
    }
    const DecodedRune dr = DecodeRune(s.substr(i));
    if (dr.width == 1 && dr.rune == kRuneError) {
      out.append(s.data() + start, i - start);
      Rules::AppendInvalid(out, b);
      start = ++i;
      continue;
    }
    if (Rules::EscapeRune(dr.rune)) {
      out.append(s.data() + start, i - start);
      Rules::AppendEscape(out, dr.rune);
      start = i + dr.width;
    }
    i += dr.width;
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace diskmon::strconv
