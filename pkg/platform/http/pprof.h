// Profiling endpoints, served under a route with the parameter "name"
// ("/debug/pprof/:name"), and their index page:
//
//   router.GET("/debug/pprof/", http::pprof::Index);
//   router.GET("/debug/pprof/:name", http::pprof::Serve);
//
//  - the index: an HTML page (text/html) linking the endpoints below;
//  - cmdline: the process's command line, arguments separated by NUL bytes
//    (text/plain), with the password of every URL in it shown as "xxxxx"
//    ("http://user:xxxxx@host"), as the log shows it;
//  - profile: a CPU profile of the whole process for the query parameter
//    "seconds" (default 30; a value that is not a positive integer counts as
//    30; above 3600 it answers 400 "profile duration exceeds the maximum of
//    3600 seconds"), in the gperftools CPU profile format
//    (application/octet-stream);
//    the request blocks for that long or until its context ends. One profile
//    at a time: a second request meanwhile answers 500 "Could not enable CPU
//    profiling: CPU profiling already in use". In builds without the
//    profiler (sanitizer builds) it answers 501 "profiling not available in
//    this build";
//  - symbol: "num_symbols: 1" (symbol look-up by address is not offered);
//  - trace: 501, execution traces are not supported;
//  - any other name is a named profile; none is offered (there is no heap
//    profile without tcmalloc), so each answers 404 "Unknown profile".
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/http/message.h"

namespace diskmon::http::pprof {

// Dispatches on req.Param("name") to the handlers below.
void Serve(Request& req, Response& resp);

void Index(Request& req, Response& resp);
void Cmdline(Request& req, Response& resp);
void Profile(Request& req, Response& resp);
void Symbol(Request& req, Response& resp);
void Trace(Request& req, Response& resp);
// A named profile: req.Param("name").
void Named(Request& req, Response& resp);

// The text Cmdline shows for a command line with NUL-separated arguments.
std::string HidePasswordsForTest(std::string_view cmdline);

// Whether this build can take CPU profiles.
bool CPUProfileAvailable();

// Whether a CPU profile is being taken right now.
bool CPUProfileRunningForTest();

}  // namespace diskmon::http::pprof
