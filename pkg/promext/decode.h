// Decoders of the Prometheus HTTP API v1 answers the client reads.
//
//   Result<QueryResult> res = DecodeQueryResponse(std::move(body));
//
// Every answer is an envelope {"status": "success"|"error", "data": ...,
// "errorType": ..., "error": ..., "warnings": [...]}. An error answer becomes
// an Error with the text "<errorType>: <error>"; a body that is not such an
// envelope becomes an Error starting with "decoding answer: ".
//
// The query decoder reads samples straight from the text into the flat
// QueryResult form, without building a document tree. The result keeps the
// body: label texts without escapes are views into it, escaped ones are
// decoded into storage the result also owns. A body whose spare capacity is
// at least kBodyPadding bytes is decoded in place; a shorter spare capacity
// costs one reallocation.
//
// The decoders are safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "pkg/platform/error/error.h"
#include "pkg/promext/api.h"

namespace diskmon::promext {

// Spare bytes the JSON reader needs past the end of a body.
inline constexpr size_t kBodyPadding = 64;

// The answer of /api/v1/query. For a vector the samples are decoded; for the
// other result types only the type is recorded. Sample values are the texts
// of Go's float formatting, "NaN", "+Inf" and "-Inf" included; a sample
// without such a value (a native histogram) fails the answer.
Result<QueryResult> DecodeQueryResponse(std::string body);

// The YAML text (data.yaml) of the answer of /api/v1/status/config.
Result<std::string> DecodeConfigResponse(std::string body);

// The error of an error answer; nullopt when the body is no error answer
// (for example the HTML or text body that came with an HTTP error status).
std::optional<Error> DecodeErrorResponse(std::string body);

}  // namespace diskmon::promext
