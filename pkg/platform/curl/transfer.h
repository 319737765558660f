// One HTTP request over libcurl, with the limits every request to a peer
// has. The clients of this program (the Prometheus API client, the listing
// commands) send their requests through it.
//
//   curl::Handle handle;  // reusable; keeps its connection between requests
//   curl::Request req{.url = "http://127.0.0.1:9090/api/v1/query", .form = "query=up"};
//   Result<curl::Answer> a = curl::Transfer(ctx, handle, req, {.idleTimeout = 60s});
//   if (!a) return Fail(a.error());
//   Use(a->status, a->body);
//
// The request is a GET, or a form-encoded POST when a form is given.
// Redirects are followed (at most 10, within the allowed protocols), and the
// answer comes back whatever its status. Gzip answers are decoded: they are
// asked for unless Options::askGzip is off, and taken either way.
//
// The transfer ends at once when ctx ends (cancelled or past its deadline,
// also one on a clock of the context's own). Its limits (Options) count in
// real time, and no context lifts them: the connection must be made in time,
// bytes must keep arriving, the whole request must end in time, and the
// answer must fit the size limit; an answer past it is aborted as soon as it
// passes it, so neither the received text nor a gzip answer's decoded text is
// kept beyond the limit. A transfer is never retried.
//
// Error texts start with the request's name, `Get "<shown>"` or
// `Post "<shown>"` (Request::Name):
//   transport    `<name>: <curl's reason>`; when no connection could be
//                made, with the system's reason in parentheses if curl's
//                text lacks it ("... Couldn't connect to server (connection
//                refused)")
//   context end  `<name>: context canceled` (or "context deadline
//                exceeded"), wrapping the context's error
//   limits       `<name>: no connection within 10s (<curl's reason>)`,
//                `<name>: nothing received for 1m0s`,
//                `<name>: request not done within 5m0s`,
//                `<name>: answer larger than the limit of 256 MiB`,
//                `<name>: unsupported content encoding "br"`
//   buffers      `<name>: <the error of BodyBuffers::Hold>`
//   no handle    `<name>: cannot create a transfer handle`
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"

namespace diskmon::curl {

// A libcurl transfer handle inside a multi handle of its own, so that the
// wait for network events can be woken from another thread when a context
// ends. It keeps its connection open between transfers. One transfer at a
// time; a pool of handles serves concurrent requests.
class Handle {
 public:
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Whether libcurl could create the handles; a transfer on a handle that
  // is not fails.
  bool Ok() const { return multi_ != nullptr && easy_ != nullptr; }

 private:
  friend class Transferring;
  // libcurl's CURLM* and CURL*, kept as void* so that this header needs no
  // curl header.
  void* multi_;
  void* easy_;
};

struct Request {
  std::string url = {};
  // The URL as error texts show it (with a password masked); url when
  // empty.
  std::string shown = {};
  // A form-encoded body: the request is a POST of it; a GET without.
  std::optional<std::string> form = std::nullopt;

  // `Get "<shown>"` or `Post "<shown>"`, the start of every error text.
  std::string Name() const;
};

// Which Content-Encodings an answer may come in.
enum class Encodings {
  // identity, and gzip applied once ("x-gzip" is its old name); any other
  // fails the request before any of the body is decoded.
  kIdentityOrGzip,
  // whatever libcurl decodes.
  kDecodable,
};

// The limits of a request and what it asks for. The defaults are the limits
// of every request to a peer; std::nullopt lifts a limit.
struct Options {
  // The schemes of the request and of the redirects it follows.
  std::string protocols = "http,https";
  // The connection (name resolution included) must be made within this.
  Duration connectTimeout = std::chrono::seconds(10);
  // A request fails when no byte arrives for this long.
  std::optional<Duration> idleTimeout = std::chrono::seconds(60);
  // The whole request, from its start to the last byte of the answer.
  std::optional<Duration> requestTimeout = std::chrono::minutes(5);
  // The largest body, counted after decoding.
  size_t maxBodyBytes = size_t{256} << 20;
  // The largest size of the answer's headers (those of redirects included).
  std::optional<size_t> maxHeaderBytes = size_t{256} << 20;
  Encodings encodings = Encodings::kIdentityOrGzip;
  // Whether gzip answers are asked for; off, "Accept-Encoding: identity"
  // is sent (a gzip answer is still decoded).
  bool askGzip = true;
  // Spare bytes the body's buffer keeps beyond its end (for a reader that
  // reads past the end of its input), not counted against maxBodyBytes.
  size_t spareBytes = 0;
};

// Where an answer's body is received. The default takes a fresh string and
// counts nothing; a caller may reuse buffers and count their memory.
class BodyBuffers {
 public:
  virtual ~BodyBuffers() = default;

  // The string to receive into (emptied, with any capacity). Asked for with
  // the first bytes of the body, not before: a request that still waits for
  // its answer holds no buffer.
  virtual std::string Take() { return {}; }
  // Asked before the buffer's capacity becomes capacity bytes: once for the
  // string Take gave, then before each growth. An error ends the transfer
  // with it; an error that wraps the context's error (a wait for room that
  // the context's end cut short) stands in for the context's end. The time
  // spent here is not counted as the server's silence.
  virtual Error Hold(size_t capacity) {
    (void)capacity;
    return {};
  }
  // The buffer of a failed transfer, given back.
  virtual void Give(std::string&& body) { (void)body; }
};

struct Answer {
  long status = 0;
  std::string body;
};

// Sends req on handle and receives the whole answer, within options' limits
// and until ctx ends. buffers may be nullptr (fresh strings).
Result<Answer> Transfer(const Context& ctx, Handle& handle, const Request& req,
                        const Options& options = {}, BodyBuffers* buffers = nullptr);

// "256 MiB", "64 KiB", "1000 bytes": a size as the error texts give it.
std::string SizeText(size_t n);

}  // namespace diskmon::curl
