// The decoders of Prometheus HTTP API answers on any body. Each body is
// decoded twice, once without spare capacity and once with the reader's
// padding already there (the in-place path). A decoded query result is read
// through a copy after the original and the body are gone, so a label that
// points outside the storage the result owns is reported.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/promext/decode.h"

namespace {

using namespace diskmon;
using namespace diskmon::promext;

// Reads every byte of every label; returns a sum so that the reads stay.
size_t Touch(const QueryResult& res) {
  size_t sum = 0;
  for (const Sample& s : res.vector) {
    for (uint32_t i = 0; i < s.labelCount; ++i) {
      for (char c : s.labels[i].name) sum += static_cast<unsigned char>(c);
      for (char c : s.labels[i].value) sum += static_cast<unsigned char>(c);
    }
  }
  return sum;
}

void DecodeAll(std::string body) {
  std::string copy1 = body, copy2 = body;
  std::optional<QueryResult> kept;
  {
    Result<QueryResult> res = DecodeQueryResponse(std::move(body));
    if (res) {
      FUZZ_CHECK(res->type != ValueType::kNone);
      FUZZ_CHECK(res->type == ValueType::kVector || res->vector.empty());
      kept = *res;
      FUZZ_CHECK(Touch(*kept) == Touch(*res));
    } else {
      FUZZ_CHECK(!res.error().Text().empty());
    }
  }
  if (kept) {
    volatile size_t sink = Touch(*kept);
    (void)sink;
  }

  Result<std::string> yaml = DecodeConfigResponse(std::move(copy1));
  FUZZ_CHECK(yaml || !yaml.error().Text().empty());

  std::optional<Error> apiError = DecodeErrorResponse(std::move(copy2));
  if (apiError) FUZZ_CHECK(!apiError->Text().empty());
  // A success answer is no error answer.
  if (kept) FUZZ_CHECK(!apiError);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  DecodeAll(std::string(input));
  std::string padded;
  padded.reserve(size + kBodyPadding);
  padded.assign(input);
  DecodeAll(std::move(padded));
  return 0;
}
