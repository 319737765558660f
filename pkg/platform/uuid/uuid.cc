/*
 * Turns UUID text into 16 bytes and back, and hashes those bytes. Parse chooses the form by length
 * alone, strips any wrapper and passes the 36-character core to parseHyphenated; 32 bare digits
 * are read directly. Both paths decode through hexByte, and AppendTo writes at the same offsets
 * that parsing reads from.
 */
#include "pkg/platform/uuid/uuid.h"

#include <cstring>

#include "pkg/platform/strconv/strconv.h"

namespace diskmon::uuid {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Offsets of the two hex digits of each byte in the 36-character form.
constexpr int kByteOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// The value of each byte as a hex digit, or -1.
struct HexTable {
  int8_t value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = -1;
      if (c >= '0' && c <= '9') value[c] = static_cast<int8_t>(c - '0');
      if (c >= 'a' && c <= 'f') value[c] = static_cast<int8_t>(c - 'a' + 10);
      if (c >= 'A' && c <= 'F') value[c] = static_cast<int8_t>(c - 'A' + 10);
    }
  }
};
constexpr HexTable kHexValue;

// Decodes the two characters at p, which the caller must know to exist. A non-digit yields -1 and
// or-ing keeps its sign, so one test covers both; out is written only on success. "6b" gives 6 <<
// 4 | 11 = 0x6b.
bool hexByte(const char* p, uint8_t* out) {
  // Without the cast, bytes from 0x80 up would be negative indexes where char is signed.
  const int hi = kHexValue.value[static_cast<unsigned char>(p[0])];
  const int lo = kHexValue.value[static_cast<unsigned char>(p[1])];
  if ((hi | lo) < 0) return false;
  *out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

Error errFormat() {
  static const Error err = Error::New("invalid UUID format");
  return err;
}

// Parses the hyphenated 36-character form.
Result<UUID> parseHyphenated(std::string_view s) {
  // Indexing relies on s having 36 characters, which Parse ensures. The hyphens need their own
  // check because the digit loop never looks at these four positions.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail(errFormat());
  UUID u;
  for (int i = 0; i < 16; ++i) {
    if (!hexByte(s.data() + kByteOffsets[i], &u.bytes[i])) return Fail(errFormat());
  }
  return u;
}

}  // namespace

Result<UUID> Parse(std::string_view text) {
  constexpr std::string_view kURN = "urn:uuid:";
  switch (text.size()) {
    case 36:
      return parseHyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return Fail(errFormat());
      return parseHyphenated(text.substr(1, 36));
    case 45:
      if (!strconv::EqualFold(text.substr(0, kURN.size()), kURN)) {
        return Fail(Errorf("invalid urn prefix: {}", strconv::Quote(text.substr(0, kURN.size()))));
      }
      return parseHyphenated(text.substr(kURN.size()));
    // A hyphen in this form is simply a non-digit, so hexByte refuses it.
    case 32: {
      UUID u;
      for (int i = 0; i < 16; ++i) {
        if (!hexByte(text.data() + 2 * i, &u.bytes[i])) return Fail(errFormat());
      }
      return u;
    }
    default:
      return Fail(Errorf("invalid UUID length: {}", text.size()));
  }
}

void UUID::AppendTo(std::string& out) const {
  char buf[36];
  // The digit pairs below overwrite everything except positions 8, 13, 18 and 23, which keep their
  // hyphens.
  std::memset(buf, '-', sizeof buf);
  for (int i = 0; i < 16; ++i) {
    buf[kByteOffsets[i]] = kHex[bytes[i] >> 4];
    buf[kByteOffsets[i] + 1] = kHex[bytes[i] & 0xF];
  }
  out.append(buf, sizeof buf);
}

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  AppendTo(out);
  return out;
}

bool UUID::IsZero() const { return *this == UUID{}; }

}  // namespace diskmon::uuid

// Copies the halves with memcpy because a byte array need not be aligned for uint64_t. The result
// depends on the machine's byte order, so it suits in-memory tables, not storage.
size_t std::hash<diskmon::uuid::UUID>::operator()(const diskmon::uuid::UUID& u) const noexcept {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Mix both halves so that UUIDs differing only in a few bits spread well.
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
  // Multiplication carries differences only toward higher bits; the shifts fold them back into the
  // low bits.
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}
