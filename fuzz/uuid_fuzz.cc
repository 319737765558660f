// The UUID parser on any text: it never reads outside the text, and what it
// accepts prints in the canonical form and parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/platform/uuid/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace diskmon;
  // A copy of exactly the input's size, so that a read past its end is
  // reported.
  const std::string text(reinterpret_cast<const char*>(data), size);
  Result<uuid::UUID> u = uuid::Parse(text);
  if (!u) {
    const std::string msg = u.error().Text();
    FUZZ_CHECK(msg == "invalid UUID format" || msg.starts_with("invalid UUID length: ") ||
               msg.starts_with("invalid urn prefix: "));
    return 0;
  }
  FUZZ_CHECK(size == 32 || size == 36 || size == 38 || size == 45);
  const std::string canonical = u->String();
  FUZZ_CHECK(canonical.size() == 36);
  for (size_t i = 0; i < canonical.size(); ++i) {
    const char c = canonical[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    FUZZ_CHECK(hyphen ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  Result<uuid::UUID> again = uuid::Parse(canonical);
  FUZZ_CHECK(again && *again == *u);
  std::string appended = "x";
  u->AppendTo(appended);
  FUZZ_CHECK(appended == "x" + canonical);
  FUZZ_CHECK(u->IsZero() == (*u == uuid::UUID{}));
  return 0;
}
