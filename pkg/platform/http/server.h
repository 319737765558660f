// An HTTP/1.1 server with graceful shutdown.
//
//   http::Server srv({.address = "0.0.0.0:9988", .handler = router.AsHandler()});
//   std::jthread t([&] { Error err = srv.ListenAndServe(); ... });  // blocks
//   ...
//   srv.Shutdown(ctx);  // ListenAndServe now returns ErrServerClosed()
//
// Connections are served with keep-alive; an idle connection holds no
// thread. Handlers run on a fixed pool of handler threads, apart from the
// threads that do the network work, so a handler may block (for the length
// of a CPU profile, say) without holding up other connections; at most
// handlerThreads handlers run at the same time and further requests wait
// for a free handler thread. Requests and responses are held in memory
// whole; there are no read, write or idle time-outs.
//
// A malformed request is answered "400 Bad Request" (431 for headers over
// 1 MiB, 413 for a body over 8 MiB) and its connection closed.
#pragma once

#include <memory>
#include <string>

#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/http/message.h"

namespace diskmon::http {

// "http: Server closed": what ListenAndServe and Serve return after Shutdown.
const Error& ErrServerClosed();

class Server {
 public:
  struct Options {
    // "host:port"; host may be empty (all IPv4 interfaces), an IP address
    // ("[::1]" for IPv6) or a name; port 0 picks a free port.
    std::string address;
    Handler handler;
    int ioThreads = 2;
    int handlerThreads = 8;
  };

  explicit Server(Options options);
  // Closes every connection, ends the contexts of requests in progress and
  // waits for their handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen, then Serve.
  Error ListenAndServe();

  // Binds the listening socket (with SO_REUSEADDR, so a port still held by
  // closed connections can be bound, but a port another socket listens on
  // cannot). Errors name the address and the system's reason:
  // "listen tcp 0.0.0.0:9988: bind: Address already in use". Called at most
  // once; ErrServerClosed() after Shutdown.
  Error Listen();

  // Accepts and serves connections on the bound socket until Shutdown, then
  // returns ErrServerClosed() at once (requests in progress go on). Returns
  // another error only when accepting fails for good. Called once, after a
  // successful Listen.
  Error Serve();

  // Waits until Listen has finished: the bound address ("127.0.0.1:40123",
  // with the port chosen for port 0), Listen's error, ErrServerClosed() when
  // Shutdown came first, or ctx's error.
  Result<std::string> WaitListening(const Context& ctx) const;

  // Closes the listening socket and every idle connection at once, lets each
  // active connection close after its current response, and waits until no
  // request is in progress or ctx ends, whichever comes first. With an ended
  // ctx it does not wait. Safe to call from any thread, more than once.
  void Shutdown(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace diskmon::http
