// Checks of the JSON values a decoder of the service's answers reads but
// does not keep, so that every part of a body is checked as thoroughly as
// the kept ones. For the decoders that include simdjson already.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>

#include "pkg/platform/error/error.h"

namespace diskmon::cmd::jsoncheck {

// Values nested deeper than this fail the body; simdjson itself does not go
// beyond 1024 levels.
inline constexpr int kMaxDepth = 1000;

// "decoding <body>: <text>", where body names what is decoded ("health
// rows").
Error Malformed(std::string_view body, std::string_view text);
Error Malformed(std::string_view body, simdjson::error_code code);

// Whether v is null; a value that only starts like null is an error.
Result<bool> IsNull(simdjson::ondemand::value& v, std::string_view body);

// The number a text stands for where JSON numbers cannot hold it: "NaN",
// "+Inf" or "-Inf"; none for any other text.
std::optional<double> NonFiniteNumber(std::string_view text);

// Reads v and everything in it; v is nested depth levels deep.
Error CheckValue(simdjson::ondemand::value v, int depth, std::string_view body);

}  // namespace diskmon::cmd::jsoncheck
