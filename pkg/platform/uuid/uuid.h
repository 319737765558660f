// UUIDs: 16-byte identifiers, parsed from their usual textual forms and
// written in the canonical one.
//
//   Result<UUID> node = uuid::Parse("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
//   if (!node) return Wrap(node.error(), "uuid.Parse");
//   node->String();  // "6ba7b810-9dad-11d1-80b4-00c04fd430c8"
//
// UUID is a plain value (trivially copyable, 16 bytes); the default value is
// the all-zero UUID. It orders and hashes by its bytes so it can key both
// ordered and unordered containers.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/platform/error/error.h"

namespace diskmon::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // The canonical form: 36 lower-case characters, hex digits in groups of
  // 8-4-4-4-12 joined by hyphens.
  std::string String() const;
  // Appends String() to out.
  void AppendTo(std::string& out) const;
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// Parses any of the four textual forms, hex digits in either case:
//
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx            (36 characters)
//   {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}          (38)
//   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx   (45, prefix in any case)
//   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx                (32 hex digits)
//
// Errors: "invalid UUID length: N" for any other length, "invalid urn
// prefix: "<first 9 characters>"" for a 45-character text without the URN
// prefix, "invalid UUID format" for anything else that does not fit.
Result<UUID> Parse(std::string_view text);

}  // namespace diskmon::uuid

template <>
struct std::hash<diskmon::uuid::UUID> {
  size_t operator()(const diskmon::uuid::UUID& u) const noexcept;
};
