// The implementation of Server, shared by its source files:
//  - server.cc: the server's life (Listen, Serve, Shutdown, its threads);
//  - server_acceptor.cc: accepting connections and the limits on them (the
//    connection cap, the receive budget and the answer budget);
//  - server_conn.cc: serving one connection, request after request;
//  - server_handler_pool.cc: running the handlers on the handler threads.
// Only those files include this header: it brings in Boost.Asio and Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/platform/http/server.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using BeastRequest = bhttp::request<bhttp::string_body>;
// Answers are sent from the handler's Response, which outlives the write: its
// own body or bytes it shares with other answers, without a copy.
using BeastResponse = bhttp::response<bhttp::span_body<const char>>;

struct Server::Impl {
  struct Conn {
    explicit Conn(Socket s)
        : socket(std::move(s)),
          budgetTimer(socket.get_executor()),
          writeTimer(socket.get_executor()) {}
    Socket socket;
    // Touched only on the connection's strand.
    beast::flat_buffer buffer;
    asio::steady_timer budgetTimer;                         // waits for room in the budget
    asio::steady_timer writeTimer;                          // ends a write that makes no progress
    bool writing = false;                                   // an answer is being written
    std::chrono::steady_clock::time_point writeProgress{};  // the last bytes written
    bool idle = true;
    bool closeRequested = false;
    // Guarded by mu: the place in idleConns while idle.
    std::optional<std::list<std::shared_ptr<Conn>>::iterator> idleAt;
  };
  using ConnPtr = std::shared_ptr<Conn>;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  // The bytes one request has read from its client, and how many of them
  // are charged to the budget. Touched only on the connection's strand.
  struct Hold {
    size_t bytes = 0;
    size_t charged = 0;
  };

  // Shared by a request and the task that watches its client meanwhile.
  struct ClientWatch {
    bool stop = false;  // the answer is being written: stop watching
    bool gone = false;  // the client closed or reset the connection
  };

  // What chargeAnswer charged for one answer, given back when it goes.
  struct AnswerCharge {
    explicit AnswerCharge(Impl* i) : impl(i) {}
    AnswerCharge(const AnswerCharge&) = delete;
    AnswerCharge& operator=(const AnswerCharge&) = delete;
    ~AnswerCharge() { impl->releaseAnswer(bytes); }
    Impl* impl;
    size_t bytes = 0;
  };

  enum class Outcome { kRan, kDropped, kBusy };

  // A request waiting for a handler thread.
  struct Job {
    Request* req;
    Response* resp;
    Outcome* outcome;
    std::move_only_function<void()> done;  // resumes the connection
  };

  using Parser = bhttp::request_parser<bhttp::string_body>;

  // The server's life (server.cc).

  explicit Impl(Options o);

  void hook(std::string_view event) const;

  // Starts the network and handler threads.
  void startThreadsLocked() REQUIRES(mu);

  // Runs ctx on this thread; whatever escapes a completion is logged and the
  // thread runs on.
  void runGuarded(asio::io_context& ctx, std::string_view what);

  void logError(const std::string& msg) const;

  static std::string describe(const std::exception_ptr& e);

  // Marks Listen as finished for WaitListening.
  void settleListenLocked() REQUIRES(mu);

  // Marks serving as ended for Stopped().
  void settleStoppedLocked() REQUIRES(mu);

  // Stops accepting: closes the listening socket.
  void closeListenerLocked() REQUIRES(mu);

  bool isShuttingDown();

  // Closes everything and joins the threads.
  void terminate();

  // Acceptor and limits (server_acceptor.cc).

  // Opens the listening socket for address: the errors Listen returns.
  static Result<tcp::acceptor> bindAcceptor(asio::io_context& ioc, const std::string& address);
  // "127.0.0.1:9988", "[::1]:9988".
  static std::string formatEndpoint(const tcp::endpoint& ep);

  asio::awaitable<void> acceptLoop();

  void finishAccept(Error err);

  // Registers a new connection, closing the longest-idle one at the cap;
  // false when the new one must be closed instead.
  bool admit(const ConnPtr& c);

  // Logs that the connection cap is reached, at most once a minute.
  void warnCapLocked() REQUIRES(mu);

  // Whether a warning last given at last may be given again (at most once a
  // minute); if so, last becomes now. Requires mu.
  static bool dueLocked(std::optional<std::chrono::steady_clock::time_point>& last);

  // Turns an idle connection active; false when the server is shutting down
  // and the connection should close instead.
  bool setActive(Conn& c);

  // Turns an active connection idle; false when it should close instead
  // because a shutdown began meanwhile.
  bool setIdle(const ConnPtr& c);

  // Hands the heap's free pages back to the system. glibc keeps what a
  // burst of connections freed in its per-thread arenas, so without this
  // the resident memory stays at the burst's peak.
  void trimHeap();

  // Charges what h holds beyond the first kFreeBytes plus want more bytes
  // to the budget, waiting for room; false when the connection closed or
  // the server is stopping meanwhile.
  asio::awaitable<bool> reserve(const ConnPtr& c, Hold& h, size_t want);

  // Returns what h has charged to the budget and wakes the connections
  // waiting for room.
  void release(Hold& h);

  // Charges an answer of n bytes of its own to the answer budget: false,
  // and nothing charged, when it does not fit. The first kFreeBytes of each
  // answer are free, so that small answers (errors, redirects) always go
  // out. A large answer (over a sixty-fourth of the budget) fits when no
  // other large answer is held or when the large ones stay within three
  // quarters of the budget; a small one fits when it and the other small
  // ones stay within the rest, with the large ones counted up to their
  // three quarters. Clients that never read large answers thus cannot hold
  // up the small ones (a scrape of /metrics), and a single answer larger
  // than the budget is still sent when it is the only large one.
  bool chargeAnswer(size_t n, size_t& charged);

  // Whether chargeAnswer would charge an answer of n bytes now.
  bool answerFitsLocked(size_t n) const REQUIRES(mu);

  bool answerFits(size_t n) const;

  // Gives back what chargeAnswer charged for an answer of charged bytes.
  void releaseAnswer(size_t charged);

  // Logs that an answer was refused for the answer budget, at most once a
  // minute.
  void warnAnswerBudgetLocked() REQUIRES(mu);

  // One connection (server_conn.cc).

  // Closes c when it is idle (or always, with force); otherwise it closes
  // after its current response.
  static void closeConn(const ConnPtr& c, bool force);

  asio::awaitable<void> serveConn(ConnPtr c);

  // Reads one request, has it handled and writes the answer; true when the
  // connection stays open for another request.
  asio::awaitable<bool> serveRequest(const ConnPtr& c, Hold& hold, const std::string& remote);

  // Reads one request into parser: 0 when it is complete, the status to
  // answer before closing, or -1 to close without an answer (the client
  // went away or the server is stopping).
  asio::awaitable<int> readRequest(const ConnPtr& c, Parser& parser, Hold& hold);

  // The status for a request whose Transfer-Encoding the body cannot be
  // framed by: 501 for a coding this server does not know, 400 when the
  // last coding is not chunked (or chunked comes twice, or beside
  // Content-Length, or in HTTP/1.0); 0 when the framing is sound.
  static int framingFailure(const Parser::value_type& h);

  // Answers code and closes: the rest of what the client sends is read and
  // dropped for a short while, so that the answer is not lost to a reset.
  asio::awaitable<void> refuse(const ConnPtr& c, int code);

  // Writes res to c's client. A write that makes no progress for
  // writeTimeout (the client reads nothing) closes the connection and ends
  // with timed_out.
  asio::awaitable<error_code> writeAnswer(const ConnPtr& c, BeastResponse& res);

  // Waits for the write limit of c's current write: when it passes with no
  // progress, the connection is closed (which ends the write); otherwise
  // the wait starts again from the last progress. Runs on c's strand.
  void armWriteTimer(const ConnPtr& c);

  // Watches the client while its request is being handled: ends the
  // request's context when the client closes or resets the connection.
  // What the client sends meanwhile (its next request) is kept, up to
  // kFreeBytes in the buffer; past that the watch ends.
  asio::awaitable<void> watchClient(ConnPtr c, std::shared_ptr<ClientWatch> w, CancelFunc cancel);

  // Whether the client has closed or reset the connection, whatever is
  // still unread (its TCP state has left ESTABLISHED).
  static bool peerClosed(Socket& socket);

  // The handler pool (server_handler_pool.cc).

  // Queues a job for the handler threads: kBusy at once when every handler
  // thread is busy and the queue is full even without the jobs whose
  // clients have gone (which are dropped to make room).
  void enqueue(Job job);

  // Runs the oldest queued job on this handler thread, unless its client
  // has gone; nothing when it was dropped meanwhile.
  void runJob();

  // Has the handler run on a handler thread and resumes on the connection's
  // strand once it has returned, or once the request is dropped or refused.
  asio::awaitable<Outcome> runHandler(Request& req, Response& resp);

  void invoke(Request& req, Response& resp);

  static void failed(Response& resp);

  // Bytes of each request that need no room in the budget, so that ordinary
  // requests always get through; also the size of one read.
  static constexpr size_t kFreeBytes = 8 << 10;
  static constexpr size_t kReadChunk = 8 << 10;
  // Connections open at once that make a burst: when their number falls
  // back to a quarter of its peak, the heap is trimmed.
  static constexpr size_t kBurstConns = 64;
  // Descriptors left for the rest of the process (Prometheus queries, log
  // files, /proc) when the descriptor limit caps the connections.
  static constexpr size_t kReservedFDs = 128;
  // How long and how much a refused client's remaining bytes are drained.
  static constexpr std::chrono::milliseconds kLingerTime{500};
  static constexpr size_t kLingerBytes = 256 << 10;

  // Constant after construction.
  Options opts;
  size_t connCap = 0;

  asio::io_context ioc;         // the acceptor and the connections
  asio::io_context handlerCtx;  // the handlers
  Strand acceptStrand;
  std::optional<Guard> ioGuard;             // set while the threads run
  std::optional<Guard> handlerGuard;        // set while the threads run
  Context baseCtx = Context::Background();  // the parent of every request's context
  CancelFunc cancelBase;
  Chan<Unit> listenDone{0};  // closed once Listen has finished
  Chan<Unit> stopped{0};     // closed once serving has ended

  mutable sync::Mutex mu;
  sync::CondVar cv;  // signals changes of the state below
  // The acceptor is set once by Listen and then used only on acceptStrand
  // (or, before Serve, under mu).
  std::optional<tcp::acceptor> acceptor GUARDED_BY(mu);
  std::string addr GUARDED_BY(mu);
  Error listenErr GUARDED_BY(mu);
  bool listenCalled GUARDED_BY(mu) = false;
  bool listenSettled GUARDED_BY(mu) = false;
  bool stoppedSettled GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;
  bool shuttingDown GUARDED_BY(mu) = false;
  bool acceptDone GUARDED_BY(mu) = false;
  bool listenerClosed GUARDED_BY(mu) = false;  // the listening socket is closed
  Error acceptErr GUARDED_BY(mu);
  std::unordered_set<ConnPtr> conns GUARDED_BY(mu);
  std::list<ConnPtr> idleConns GUARDED_BY(mu);  // longest idle first
  size_t peakConns GUARDED_BY(mu) = 0;          // most connections open since the last trim
  int active GUARDED_BY(mu) = 0;                // connections with a request in progress
  std::optional<std::chrono::steady_clock::time_point> lastCapWarning GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> lastWriteWarning GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> lastAnswerBudgetWarning GUARDED_BY(mu);
  // Bytes charged to the answer budget by large and by small answers.
  size_t largeAnswerBytes GUARDED_BY(mu) = 0;
  size_t smallAnswerBytes GUARDED_BY(mu) = 0;
  size_t budgetUsed GUARDED_BY(mu) = 0;
  std::vector<std::weak_ptr<Conn>> budgetWaiters GUARDED_BY(mu);
  std::deque<Job> jobs GUARDED_BY(mu);  // waiting for a handler thread, oldest first
  int handlersRunning GUARDED_BY(mu) = 0;

  std::vector<std::jthread> ioThreads;
  std::vector<std::jthread> handlerThreads;
};

}  // namespace diskmon::http
