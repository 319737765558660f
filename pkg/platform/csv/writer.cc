#include "pkg/platform/csv/writer.h"

#include <cstdint>

namespace diskmon::csv {
namespace {

// The first code point of s when it is well-formed UTF-8 of up to three
// bytes (every white space character fits), else -1.
int32_t firstRune(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return -1;
  if (b(0) < 0x80) return b(0);
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if ((b(0) & 0xE0) == 0xC0 && cont(1)) {
    const int32_t r = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    return r >= 0x80 ? r : -1;
  }
  if ((b(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const int32_t r = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return r >= 0x800 && (r < 0xD800 || r > 0xDFFF) ? r : -1;
  }
  return -1;
}

// The Unicode White_Space characters.
bool isSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return isSpace(firstRune(field));
}

void AppendField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendRow(std::string& out, const std::vector<std::string>& fields) {
  // A lone empty field would make an empty line, which readers skip.
  if (fields.size() == 1 && fields[0].empty()) {
    out.append("\"\"\n");
    return;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendField(out, fields[i]);
  }
  out.push_back('\n');
}

Error Writer::Write(const std::vector<std::string>& fields) {
  buf_.clear();
  AppendRow(buf_, fields);
  return out_.Write(buf_);
}

}  // namespace diskmon::csv
