// The Prometheus HTTP API client, over the shared libcurl transfer
// (pkg/platform/curl/transfer.h).
//
//   auto api = NewClient("http://127.0.0.1:9090");
//   if (!api) return Wrap(api.error(), "promext.NewClient");
//   auto res = (*api)->Query(ctx, "up");
//
// A path in the address is a prefix of the API paths ("http://h:9090/prom/"
// queries "http://h:9090/prom/api/v1/query"). Query sends a form-encoded POST
// with only the "query" parameter, so the server evaluates it at its current
// time; Config sends GET /api/v1/status/config. Answers are asked for gzip
// compressed unless the server is on this host (ClientOptions::compression),
// and a gzip answer is taken either way.
//
// Requests end when the context ends (cancelled or past its deadline): the
// request is aborted at once. Every request also has limits of its own,
// counted in real time, that no context can lift (ClientOptions): the
// connection must be made in time, bytes must keep arriving, the whole
// request must end in time, and the answer must fit the size limit; the
// answers received at once share a budget of bytes (below). Answers
// may come in the identity or the gzip encoding only. An answer past the size
// limit is aborted as soon as it passes it: neither the received text nor a
// gzip answer's decompressed text is kept or decoded beyond the limit. The
// client does not retry. Its error texts:
//   transport   `Post "<url>": <curl's reason>`; when no connection could
//               be made, with the system's reason in parentheses if curl's
//               text lacks it ("... Couldn't connect to server (connection
//               refused)")
//   context end `Post "<url>": context canceled` (or "context deadline
//               exceeded"), wrapping the context's error
//   HTTP status `Post "<url>": server returned HTTP status 500: <start of
//               the body>`
//   API error   `<errorType>: <error>` (whatever the HTTP status)
//   bad body    `decoding answer: <reason>`
//   no HTTP     `Post "<url>": unsupported protocol scheme "<scheme>"`
//   limits      `Post "<url>": no connection within 10s (<curl's reason>)`,
//               `Post "<url>": nothing received for 1m0s`,
//               `Post "<url>": request not done within 5m0s`,
//               `Post "<url>": answer larger than the limit of 256 MiB`,
//               `Post "<url>": no room within the limit of 512 MiB for
//               answers received at once` (the context's end while waiting
//               for room: that text, ": context deadline exceeded"),
//               `Post "<url>": unsupported content encoding "br"`
// ("Get" for Config; a password in the URL shows as "xxxxx").
//
// The client is safe for concurrent use; each request runs on its own
// connection handle, and idle handles (with their open connections) are
// kept for later requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/error/error.h"
#include "pkg/promext/api.h"
#include "pkg/promext/receive_budget.h"

namespace diskmon::promext {

// Which encoding the answers are asked for in.
enum class Compression {
  // gzip, unless the server's host is a loopback name or address: the
  // answers of a scrape are tens of megabytes, and compressing them there
  // costs the server and the client CPU and saves nothing.
  kAuto,
  kGzip,
  kIdentity,
};

// Whether host (a URL's host name without port or brackets) names this
// machine's loopback interface: "localhost", 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

// The limits of every request. The defaults are the production values;
// tests shorten them.
struct ClientOptions {
  // The connection (name resolution included) must be made within this.
  Duration connectTimeout = std::chrono::seconds(10);
  // A request fails when no byte arrives for this long.
  Duration idleTimeout = std::chrono::seconds(60);
  // The whole request, from its start to the last byte of the answer.
  Duration requestTimeout = std::chrono::minutes(5);
  // The largest answer body, counted after gzip decoding (and, separately,
  // the largest size of the answer's headers).
  size_t maxAnswerBytes = size_t{256} << 20;
  // The most bytes all answers being received at once may hold together
  // (their receive buffers, counted by capacity, from the first byte until
  // the answer is decoded or fails). An answer that would pass it waits for
  // room while another answer that holds bytes goes on, within the
  // request's limits and its context; it fails when waiting cannot help.
  size_t maxReceivingBytes = size_t{512} << 20;
  // A budget shared with other clients (or watched by a test); when set,
  // maxReceivingBytes is not used.
  std::shared_ptr<ReceiveBudget> receiveBudget = nullptr;
  Compression compression = Compression::kAuto;
};

// A client for the server at address. Fails only when address does not
// parse as a URL; an unreachable or unsupported address shows in the
// requests' errors.
Result<std::shared_ptr<API>> NewClient(std::string_view address, ClientOptions options = {});

}  // namespace diskmon::promext
