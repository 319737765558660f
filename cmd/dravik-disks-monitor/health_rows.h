// The decoder of the health rows a service answers on /v1/health.
//
//   Result<std::vector<server::DeviceHealth>> rows = decodeHealths(std::move(body));
//
// The body must be one JSON value, a list of rows or null (no rows), with
// nothing but white space around it. A row is an object; null stands for a
// row with every field missing. Keys name the fields of DeviceHealth without
// regard to ASCII letter case ("csid" is CSID); other keys are ignored, but
// their values must be well-formed JSON too. A key that is absent or null
// leaves its field missing (the texts empty and the CS ID 0); when a key
// comes twice the later value counts. CSID takes an integer, Node, Device and
// CSStatus a text, SMARTSelfcheck true or false, and the other fields a
// number or one of the texts "NaN", "+Inf" and "-Inf", as the service writes
// the values that JSON numbers cannot hold.
//
// Anything else fails the whole body, with an error that starts with
// "decoding health rows: " and says what was wrong and where:
//   decoding health rows: expected a list of rows, found an object
//   decoding health rows: row 2: "Health": expected a number, found "high"
#pragma once

#include <string>
#include <vector>

#include "pkg/platform/error/error.h"
#include "pkg/server/device_health.h"

namespace diskmon::cmd {

Result<std::vector<server::DeviceHealth>> decodeHealths(std::string body);

}  // namespace diskmon::cmd
