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
// handlerThreads handlers run at the same time. A connection has at most one
// request past its reading at a time (it reads the next one once the answer
// is written), so requests wait for a free handler thread in the order they
// arrived, at most one per open connection and at most handlerQueue in all;
// a request beyond handlerQueue is answered "503 Service Unavailable" at
// once. With the default handlerQueue a client that keeps its connections
// open is never refused: its requests wait their turn.
//
// Answers are written in parts of at most sendBuffer bytes per connection
// in turn, so that large answers to many clients finish in about the order
// their requests came, rather than in the order the clients read them from
// the kernel's buffers. The network and handler threads run niceness steps
// below the process's priority, so that serving yields the CPU to the
// process's other work. Requests and responses are held in memory whole;
// there are no read or idle time-outs, but writing an answer that makes no
// progress for writeTimeout (its client reads none of it) closes the
// connection.
//
// Every client is untrusted:
//  - a malformed request is answered "400 Bad Request" (among them an
//    HTTP/1.1 request without Host, and any request with two Host fields or
//    a Host that is no host and port; 431 for a header or
//    trailer section over headerLimit or a single field over 64 KiB, 413 for
//    a body over bodyLimit, 501 for an unknown transfer coding, 400 for a
//    Transfer-Encoding whose last coding is not chunked) and its connection
//    closed;
//  - at most maxConns connections are open (fewer when the descriptor limit
//    would not leave 128 descriptors for the rest of the process); a new
//    connection beyond that closes the longest-idle one, or is itself closed
//    at once when no connection is idle, with a warning at most once a
//    minute;
//  - the bytes held for requests still being received stay within
//    receiveBudget, apart from the first 8 KiB of each request: a connection
//    that needs more waits until other requests complete;
//  - the bytes of answers built for one request each (Response::body) and
//    not yet written stay within answerBudget, apart from the first 8 KiB of
//    each answer; answers over a sixty-fourth of the budget take at most
//    three quarters of it (or one answer alone), so that answers never read
//    by their clients cannot hold up small ones (the metrics). A request
//    whose answer does not fit is answered "503 Service Unavailable" and its
//    connection closed: its answer is already built, and holding it while
//    it waits for room would undo the bound, while the room may be held by
//    clients that never read, for as long as writeTimeout. Bytes shared
//    with other answers (Response::shared) exist once whatever the number
//    of answers that send them, and are not charged;
//  - a request's context ends when its client disconnects, and a request
//    whose client has gone before a handler thread takes it is dropped;
//  - whatever is thrown while serving a connection ends that connection and
//    is logged at error level.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/http/message.h"
#include "pkg/platform/log/logger.h"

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
    // More than the connections open at a time is the same as no limit.
    int handlerQueue = 10000;
    int maxConns = 10000;
    size_t receiveBudget = 64 << 20;
    size_t answerBudget = 64 << 20;
    size_t headerLimit = 1 << 20;
    size_t bodyLimit = 8 << 20;
    // The kernel's send buffer of each connection (SO_SNDBUF); 0 leaves it
    // to the system's own sizing.
    size_t sendBuffer = 256 << 10;
    // How long writing an answer may make no progress before the connection
    // is closed.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
    // Nice steps of the network and handler threads (0: the process's own
    // priority).
    int niceness = 0;
    // Where failures and reached limits are reported; none: nowhere.
    std::optional<log::Logger> log{};
    // Called on the network threads at the moments tests wait for:
    // "budget-wait" (a connection waits for room in the budget),
    // "over-budget" (a 503 for an answer over the answer budget),
    // "write-timeout" (a connection closed for a write without progress),
    // "write-failed" (writing an answer failed otherwise), "evicted"
    // (an idle connection closed to admit a new one), "refused" (a new
    // connection closed at the cap), "dropped" (a request whose client went
    // away before its handler ran), "busy" (a 503 for a full queue),
    // "queued" (a request took a place in the handler queue), "client-gone"
    // (a client left while its request was queued or handled), "trimmed"
    // (the heap was trimmed after a burst of connections closed), "idle" (a
    // connection finished its answer and waits for the next request).
    std::function<void(std::string_view)> eventHookForTest{};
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

  // Serve without the wait: starts accepting and serving and returns at
  // once, with the error Serve would return at once. Stopped() then tells
  // when Serve would return, and ServeResult() what.
  Error Start();
  // Closed once serving has ended: Shutdown began or accepting failed for
  // good.
  Chan<Unit> Stopped() const;
  // What Serve returns, once Stopped() is closed: ErrServerClosed() after
  // Shutdown, else the accept error.
  Error ServeResult() const;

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
