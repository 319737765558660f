// The Prometheus HTTP API v1 client over libcurl.
//
//   auto api = NewClient("http://127.0.0.1:9090");
//   if (!api) return Wrap(api.error(), "promext.NewClient");
//   auto res = (*api)->Query(ctx, "up");
//
// A path in the address is a prefix of the API paths ("http://h:9090/prom/"
// queries "http://h:9090/prom/api/v1/query"). Query sends a form-encoded POST
// with only the "query" parameter, so the server evaluates it at its current
// time; Config sends GET /api/v1/status/config. Answers may come gzip
// compressed.
//
// Requests end when the context ends: a cancelled request is aborted at once,
// and the context's deadline is also the transfer's time limit. The client
// does not retry. Its error texts:
//   transport   `Post "<url>": <curl's reason>`, with the system's reason
//               in parentheses when curl's text lacks it ("... Couldn't
//               connect to server (connection refused)")
//   context end `Post "<url>": context canceled` (or "context deadline
//               exceeded"), wrapping the context's error
//   HTTP status `Post "<url>": server returned HTTP status 500: <start of
//               the body>`
//   API error   `<errorType>: <error>` (whatever the HTTP status)
//   bad body    `decoding answer: <reason>`
//   no HTTP     `Post "<url>": unsupported protocol scheme "<scheme>"`
// ("Get" for Config; a password in the URL shows as "xxxxx").
//
// The client is safe for concurrent use; each request runs on its own
// connection handle, and idle handles (with their open connections) are
// kept for later requests.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/platform/error/error.h"
#include "pkg/promext/api.h"

namespace diskmon::promext {

// A client for the server at address. Fails only when address does not
// parse as a URL; an unreachable or unsupported address shows in the
// requests' errors.
Result<std::shared_ptr<API>> NewClient(std::string_view address);

}  // namespace diskmon::promext
