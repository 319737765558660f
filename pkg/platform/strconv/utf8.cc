/*
 * Decodes and encodes single UTF-8 characters and tells which code points are printable.
 * DecodeRune picks a length from the lead byte, gathers the continuation bits and then checks the
 * finished value. IsPrint answers ASCII directly and searches range tables for the rest.
 */
#include "pkg/platform/strconv/utf8.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace diskmon::strconv {
namespace {

#include "pkg/platform/strconv/isprint_table.inc"

// The table must be sorted with inclusive, non-overlapping ranges, since the binary search
// compares range ends only.
template <class T, std::size_t N>
bool inRanges(const T (&table)[N][2], char32_t r) {
  // The first range whose end is >= r is the only one that can hold r.
  const T(*it)[2] = std::lower_bound(std::begin(table), std::end(table), r,
                                     [](const T(&range)[2], char32_t v) { return range[1] < v; });
  return it != std::end(table) && (*it)[0] <= r;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};

  // n is the sequence length and min the smallest value that needs it.
  std::size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // Each byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    r = (r << 6) | (b & 0x3F);
  }
  // E0 9F BF decodes to 0x7FF, below min 0x800, and is refused as overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

// Nothing is checked here: a surrogate would be written as three bytes that DecodeRune refuses.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0x10000) return inRanges(kPrint16, r);
  return inRanges(kPrint32, r);
}

}  // namespace diskmon::strconv
