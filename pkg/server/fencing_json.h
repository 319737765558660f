// The JSON answer of GET /v1/fencing: the fencer's settings, the CSes it
// counts as ILL and its last decisions, newest first.
//
//   {"Enabled":true,"DryRun":false,"Limit":1,"Ill":[{"CSID":7,"Source":"fencer"}],
//    "Recent":[{"Time":"2026-12-16T21:02:12.5Z","CSID":7,"Alert":"Slow CS","Result":"success"}]}
//
// Written like the other answers (/v1/cs): compact, an empty list as null,
// times in RFC 3339 with up to nine fraction digits in the local zone.
#pragma once

#include <string>

#include "pkg/fencer/fencer.h"

namespace diskmon::server {

// The answer's JSON text, without the trailing newline.
std::string encodeFencing(const fencer::State& s);

}  // namespace diskmon::server
