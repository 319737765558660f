#include "pkg/platform/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <time.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/platform/http/query.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const Error& ErrServerClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using BeastRequest = bhttp::request<bhttp::string_body>;
// Answers are sent from the handler's Response, which outlives the write: its
// own body or bytes it shares with other answers, without a copy.
using BeastResponse = bhttp::response<bhttp::span_body<const char>>;

std::string formatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Accept failures that pass: the server backs off and accepts again.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:
      return true;
    default:
      return false;
  }
}

Result<tcp::acceptor> bindAcceptor(asio::io_context& ioc, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", address, address));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  if (port.empty()) port = "0";

  error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Fail(
        Errorf("listen tcp {}: lookup {}: {}", address, host, ec ? ec.message() : "no such host"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(ep.protocol(), ec); ec) {
    return Fail(Errorf("listen tcp {}: socket: {}", address, ec.message()));
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return Fail(Errorf("listen tcp {}: setsockopt: {}", address, ec.message()));
  }
  if (acceptor.bind(ep, ec); ec) {
    return Fail(Errorf("listen tcp {}: bind: {}", address, ec.message()));
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(Errorf("listen tcp {}: listen: {}", address, ec.message()));
  }
  return acceptor;
}

// Fills req from the wire request; false when its target is unusable.
bool toRequest(BeastRequest&& in, Request& req) {
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  std::string_view t = req.target;
  if (t != "*" && !t.starts_with("/")) {
    // Absolute form: "http://host/path?query".
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = t.find_first_of("/?", scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (t.starts_with("?")) return false;
  }
  size_t q = t.find('?');
  Result<std::string> path = Unescape(t.substr(0, q), false);
  if (!path) return false;
  req.path = std::move(*path);
  req.rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  for (const auto& field : in) {
    req.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string_view(field.value().data(), field.value().size()));
  }
  req.body = std::move(in.body());
  return true;
}

// Whether the request's Host fields are as HTTP/1.1 requires (RFC 9112,
// section 3.2): at most one, present in HTTP/1.1, and a host with an
// optional port ("example.com:9988", "[::1]", empty) as its value.
bool hostFieldSound(const BeastRequest& in) {
  auto [first, last] = in.equal_range(bhttp::field::host);
  if (first == last) return in.version() < 11;
  if (std::next(first) != last) return false;
  for (char ch : first->value()) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~%!$&'()*+,;=:[]").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// The wire form of resp, whose body it refers to: resp must outlive it.
BeastResponse toWire(const Response& resp, unsigned version, bool keepAlive, bool head) {
  BeastResponse out;
  out.version(version);
  out.result(static_cast<unsigned>(resp.status));
  if (std::string_view reason = StatusText(resp.status); !reason.empty()) {
    out.reason(reason);
  }
  for (const Header::Field& f : resp.headers.Fields()) out.insert(f.first, f.second);
  if (!resp.headers.Has("Date")) out.set(bhttp::field::date, httpDate());
  const std::string_view body = resp.Body();
  if (!resp.headers.Has("Content-Type") && !body.empty()) {
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  if (head) {
    out.set(bhttp::field::content_length, std::to_string(body.size()));
  } else {
    out.body() = boost::beast::span<const char>(body.data(), body.size());
    out.prepare_payload();
  }
  out.keep_alive(keepAlive);
  return out;
}

// The answer to a request that could not be read, in the form "400 Bad
// Request" with Connection: close.
Response readFailure(int code) {
  Response resp;
  WriteError(resp, fmt::format("{} {}", code, StatusText(code)), code);
  resp.headers.Del("X-Content-Type-Options");
  return resp;
}

}  // namespace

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

  explicit Impl(Options o) : opts(std::move(o)), acceptStrand(asio::make_strand(ioc)) {
    std::tie(baseCtx, cancelBase) = WithCancel(Context::Background());
    if (opts.ioThreads < 1) opts.ioThreads = 1;
    if (opts.handlerThreads < 1) opts.handlerThreads = 1;
    if (opts.handlerQueue < 0) opts.handlerQueue = 0;
    if (opts.maxConns < 1) opts.maxConns = 1;
    connCap = static_cast<size_t>(opts.maxConns);
    if (struct rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      size_t fds = rl.rlim_cur > kReservedFDs ? rl.rlim_cur - kReservedFDs : 1;
      connCap = std::min(connCap, std::max<size_t>(fds, 1));
    }
  }

  void hook(std::string_view event) const {
    if (opts.eventHookForTest) opts.eventHookForTest(event);
  }

  // Starts the network and handler threads. Requires mu.
  void startThreadsLocked() {
    if (!ioThreads.empty()) return;
    ioGuard.emplace(ioc.get_executor());
    handlerGuard.emplace(handlerCtx.get_executor());
    for (int i = 0; i < opts.ioThreads; ++i) {
      ioThreads.push_back(
          thread::Start(fmt::format("http-io-{}", i), [this] { runGuarded(ioc, "network"); }));
    }
    for (int i = 0; i < opts.handlerThreads; ++i) {
      handlerThreads.push_back(thread::Start(fmt::format("http-handler-{}", i),
                                             [this] { runGuarded(handlerCtx, "handler"); }));
    }
  }

  // Runs ctx on this thread; whatever escapes a completion is logged and the
  // thread runs on.
  void runGuarded(asio::io_context& ctx, std::string_view what) {
    if (Error err = thread::LowerPriority(opts.niceness); err && opts.log) {
      opts.log->WithError(err).Warnf("http: {} thread keeps its priority", what);
    }
    while (true) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        logError(fmt::format("http: {} thread: {}", what, e.what()));
      } catch (...) {
        logError(fmt::format("http: {} thread: unknown exception", what));
      }
    }
  }

  void logError(const std::string& msg) const {
    if (opts.log) opts.log->Error(msg);
  }

  // Marks Listen as finished for WaitListening. Requires mu.
  void settleListenLocked() {
    if (listenSettled) return;
    listenSettled = true;
    listenDone.Close();
  }

  // Marks serving as ended for Stopped(). Requires mu.
  void settleStoppedLocked() {
    if (stoppedSettled) return;
    stoppedSettled = true;
    stopped.Close();
  }

  // Stops accepting: closes the listening socket. Requires mu.
  void closeListenerLocked() {
    shuttingDown = true;
    settleStoppedLocked();
    settleListenLocked();
    if (!acceptor) return;
    if (serving) {
      // The accept loop owns the acceptor now; close it on its strand.
      asio::post(acceptStrand, [this] {
        error_code ec;
        acceptor->close(ec);
        std::lock_guard lk(mu);
        listenerClosed = true;
        cv.notify_all();
      });
    } else {
      error_code ec;
      acceptor->close(ec);
      listenerClosed = true;
    }
    cv.notify_all();
  }

  // Closes c when it is idle (or always, with force); otherwise it closes
  // after its current response.
  static void closeConn(const ConnPtr& c, bool force) {
    asio::post(c->socket.get_executor(), [c, force] {
      if (force || c->idle) {
        error_code ec;
        c->socket.shutdown(tcp::socket::shutdown_both, ec);
        c->socket.close(ec);
        c->budgetTimer.cancel();
        c->writeTimer.cancel();
      } else {
        c->closeRequested = true;
      }
    });
  }

  bool isShuttingDown() {
    std::lock_guard lk(mu);
    return shuttingDown;
  }

  void finishAccept(Error err) {
    std::lock_guard lk(mu);
    acceptDone = true;
    acceptErr = std::move(err);
    settleStoppedLocked();
    cv.notify_all();
  }

  // Logs that the connection cap is reached, at most once a minute. Requires
  // mu.
  void warnCapLocked() {
    if (!dueLocked(lastCapWarning)) return;
    if (opts.log) {
      opts.log->WithField("limit", connCap)
          .Warn("http: connection limit reached, closing idle or new connections");
    }
  }

  // Whether a warning last given at last may be given again (at most once a
  // minute); if so, last becomes now. Requires mu.
  static bool dueLocked(std::optional<std::chrono::steady_clock::time_point>& last) {
    auto now = std::chrono::steady_clock::now();
    if (last && now - *last < std::chrono::minutes(1)) return false;
    last = now;
    return true;
  }

  // Registers a new connection, closing the longest-idle one at the cap;
  // false when the new one must be closed instead.
  bool admit(const ConnPtr& c) {
    ConnPtr victim;
    {
      std::lock_guard lk(mu);
      if (shuttingDown) return false;
      if (conns.size() >= connCap) {
        warnCapLocked();
        if (idleConns.empty()) return false;
        victim = idleConns.front();
        idleConns.pop_front();
        victim->idleAt.reset();
      }
      conns.insert(c);
      peakConns = std::max(peakConns, conns.size());
      c->idleAt = idleConns.insert(idleConns.end(), c);
    }
    if (victim) {
      closeConn(victim, false);
      hook("evicted");
    }
    return true;
  }

  asio::awaitable<void> acceptLoop() {
    std::chrono::milliseconds backoff{0};
    asio::steady_timer timer(acceptStrand);
    while (true) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ioc),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || isShuttingDown()) {
          finishAccept(ErrServerClosed());
          co_return;
        }
        if (!temporaryAcceptError(ec)) {
          finishAccept(Errorf("accept tcp {}: {}", addr, ec.message()));
          co_return;
        }
        backoff = std::min<std::chrono::milliseconds>(
            backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2,
            std::chrono::seconds(1));
        timer.expires_after(backoff);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      error_code ignored;
      // Reads on the strand must never block a network thread.
      socket.non_blocking(true, ignored);
      // An answer goes out in one write; holding back its last segment
      // until the client acknowledges the ones before (Nagle's algorithm
      // meeting a delayed ACK) would only add latency.
      socket.set_option(tcp::no_delay(true), ignored);
      // A bounded send buffer takes each answer in parts, so that the
      // connections with answers to write take turns (the system would let
      // the buffer of each grow to megabytes, and which answer completes
      // first would be up to the order the clients read them in).
      if (opts.sendBuffer > 0) {
        socket.set_option(asio::socket_base::send_buffer_size(
                              static_cast<int>(std::min<size_t>(opts.sendBuffer, INT_MAX))),
                          ignored);
      }
      auto c = std::make_shared<Conn>(std::move(socket));
      if (!admit(c)) {
        c->socket.close(ignored);
        hook("refused");
        continue;
      }
      asio::co_spawn(c->socket.get_executor(), serveConn(c), [this](std::exception_ptr e) {
        if (e) logError("http: connection task: " + describe(e));
      });
    }
  }

  static std::string describe(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  // Turns an idle connection active; false when the server is shutting down
  // and the connection should close instead.
  bool setActive(Conn& c) {
    std::lock_guard lk(mu);
    if (shuttingDown || c.closeRequested || !c.socket.is_open()) return false;
    if (c.idleAt) {
      idleConns.erase(*c.idleAt);
      c.idleAt.reset();
    } else {
      // Chosen for eviction meanwhile: its close is on the way.
      return false;
    }
    c.idle = false;
    ++active;
    return true;
  }

  // Turns an active connection idle; false when it should close instead
  // because a shutdown began meanwhile.
  bool setIdle(const ConnPtr& c) {
    std::lock_guard lk(mu);
    c->idle = true;
    if (--active == 0) cv.notify_all();
    if (shuttingDown || c->closeRequested) return false;
    c->idleAt = idleConns.insert(idleConns.end(), c);
    return true;
  }

  asio::awaitable<void> serveConn(ConnPtr c) {
    std::string remote;
    {
      error_code ec;
      if (auto ep = c->socket.remote_endpoint(ec); !ec) remote = formatEndpoint(ep);
    }
    Hold hold;
    try {
      while (true) {
        if (c->buffer.size() == 0) {
          auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        if (!setActive(*c)) break;
        bool keepAlive = co_await serveRequest(c, hold, remote);
        if (!setIdle(c) || !keepAlive) break;
      }
    } catch (const std::exception& e) {
      logError(fmt::format("http: serving {}: {}", remote, e.what()));
    } catch (...) {
      logError(fmt::format("http: serving {}: unknown exception", remote));
    }
    release(hold);
    error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    c->socket.close(ec);
    std::lock_guard lk(mu);
    if (c->idleAt) {
      idleConns.erase(*c->idleAt);
      c->idleAt.reset();
    }
    if (!c->idle) {
      c->idle = true;
      if (--active == 0) cv.notify_all();
    }
    conns.erase(c);
    cv.notify_all();
    if (peakConns >= kBurstConns && conns.size() <= peakConns / 4) {
      peakConns = conns.size();
      // Runs once this connection's frame and buffers have been freed.
      asio::post(ioc, [this] { trimHeap(); });
    }
  }

  // Hands the heap's free pages back to the system. glibc keeps what a
  // burst of connections freed in its per-thread arenas, so without this
  // the resident memory stays at the burst's peak.
  void trimHeap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    hook("trimmed");
  }

  // Charges what h holds beyond the first kFreeBytes plus want more bytes
  // to the budget, waiting for room; false when the connection closed or
  // the server is stopping meanwhile.
  asio::awaitable<bool> reserve(const ConnPtr& c, Hold& h, size_t want) {
    while (true) {
      size_t total = h.bytes + want;
      size_t excess = total > kFreeBytes ? total - kFreeBytes : 0;
      if (excess <= h.charged) co_return true;
      size_t need = excess - h.charged;
      {
        std::lock_guard lk(mu);
        if (shuttingDown) co_return false;
        if (budgetUsed + need <= opts.receiveBudget) {
          budgetUsed += need;
          h.charged += need;
          co_return true;
        }
        budgetWaiters.push_back(c);
      }
      hook("budget-wait");
      // A release wakes it; the time limit only guards against a lost wake.
      c->budgetTimer.expires_after(std::chrono::seconds(1));
      co_await c->budgetTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      // A client that left while its request waits gives its bytes back.
      if (!c->socket.is_open() || peerClosed(c->socket)) co_return false;
    }
  }

  // Whether the client has closed or reset the connection, whatever is
  // still unread (its TCP state has left ESTABLISHED).
  static bool peerClosed(Socket& socket) {
    struct tcp_info info {};
    socklen_t len = sizeof info;
    if (getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    return info.tcpi_state != TCP_ESTABLISHED;
  }

  // Returns what h has charged to the budget and wakes the connections
  // waiting for room.
  void release(Hold& h) {
    if (h.charged == 0) return;
    std::vector<std::weak_ptr<Conn>> waiters;
    {
      std::lock_guard lk(mu);
      budgetUsed -= h.charged;
      waiters.swap(budgetWaiters);
    }
    h.charged = 0;
    for (const std::weak_ptr<Conn>& w : waiters) {
      if (ConnPtr c = w.lock()) {
        asio::post(c->socket.get_executor(), [c] { c->budgetTimer.cancel(); });
      }
    }
  }

  using Parser = bhttp::request_parser<bhttp::string_body>;

  // The status for a request whose Transfer-Encoding the body cannot be
  // framed by: 501 for a coding this server does not know, 400 when the
  // last coding is not chunked (or chunked comes twice, or beside
  // Content-Length, or in HTTP/1.0); 0 when the framing is sound.
  static int framingFailure(const Parser::value_type& h) {
    std::vector<std::string> codings;
    bool present = false;
    for (const auto& field : h) {
      if (field.name() != bhttp::field::transfer_encoding) continue;
      present = true;
      std::string_view v(field.value().data(), field.value().size());
      while (true) {
        size_t comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        item = item.substr(0, item.find(';'));
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
          item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) {
          std::string lower(item);
          for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          codings.push_back(std::move(lower));
        }
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    if (!present) return 0;
    static constexpr std::string_view kKnown[] = {"chunked",  "gzip",       "x-gzip",  "deflate",
                                                  "compress", "x-compress", "identity"};
    for (const std::string& coding : codings) {
      if (std::find(std::begin(kKnown), std::end(kKnown), coding) == std::end(kKnown)) return 501;
    }
    if (codings.empty() || codings.back() != "chunked") return 400;
    if (std::count(codings.begin(), codings.end(), "chunked") > 1) return 400;
    if (h.version() < 11 || h.count(bhttp::field::content_length) > 0) return 400;
    return 0;
  }

  // Reads one request into parser: 0 when it is complete, the status to
  // answer before closing, or -1 to close without an answer (the client
  // went away or the server is stopping).
  asio::awaitable<int> readRequest(const ConnPtr& c, Parser& parser, Hold& hold) {
    Conn& conn = *c;
    size_t headerBytes = 0;
    bool headerChecked = false;
    while (true) {
      while (conn.buffer.size() > 0 && !parser.is_done()) {
        error_code ec;
        size_t n = 0;
        try {
          n = parser.put(conn.buffer.data(), ec);
        } catch (const std::length_error&) {
          co_return 431;  // a single field too long to store
        }
        conn.buffer.consume(n);
        if (!headerChecked && parser.is_header_done()) {
          headerChecked = true;
          headerBytes = n;
          if (int code = framingFailure(parser.get())) co_return code;
        }
        if (ec == bhttp::error::need_more) break;
        if (ec == bhttp::error::header_limit) co_return 431;
        if (ec == bhttp::error::body_limit) co_return 413;
        if (ec) co_return 400;
        if (n == 0) break;
      }
      if (parser.is_done()) co_return 0;
      // Unparsed bytes are a header, a chunk line or trailers: all of them
      // count toward the header limit.
      size_t limit =
          std::max<size_t>(opts.headerLimit - std::min(headerBytes, opts.headerLimit), 1024);
      if (conn.buffer.size() >= limit) co_return 431;
      size_t want = std::min(kReadChunk, limit - conn.buffer.size());
      if (!co_await reserve(c, hold, want)) co_return -1;
      auto [ec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(want),
                                                          asio::as_tuple(asio::use_awaitable));
      conn.buffer.commit(n);
      hold.bytes += n;
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await conn.socket.async_wait(tcp::socket::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
        if (wec) co_return -1;
        continue;
      }
      if (ec) co_return -1;
    }
  }

  // Answers code and closes: the rest of what the client sends is read and
  // dropped for a short while, so that the answer is not lost to a reset.
  asio::awaitable<void> refuse(const ConnPtr& c, int code) {
    const Response failure = readFailure(code);
    BeastResponse res = toWire(failure, 11, false, false);
    error_code wec = co_await writeAnswer(c, res);
    if (wec) co_return;
    error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer limit(c->socket.get_executor());
    limit.expires_after(kLingerTime);
    limit.async_wait([c](error_code tec) {
      if (!tec) {
        error_code ignored;
        c->socket.close(ignored);
      }
    });
    std::array<char, 4096> scratch;
    size_t dropped = 0;
    while (dropped < kLingerBytes) {
      auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(scratch),
                                                         asio::as_tuple(asio::use_awaitable));
      dropped += n;
      if (rec == asio::error::would_block || rec == asio::error::try_again) {
        auto [xec] = co_await c->socket.async_wait(tcp::socket::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
        if (xec) break;
        continue;
      }
      if (rec) break;
    }
    limit.cancel();
  }

  // Reads one request, has it handled and writes the answer; true when the
  // connection stays open for another request.
  asio::awaitable<bool> serveRequest(const ConnPtr& c, Hold& hold, const std::string& remote) {
    Parser parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.headerLimit, UINT32_MAX)));
    parser.body_limit(opts.bodyLimit);
    hold.bytes = c->buffer.size();
    int code = co_await readRequest(c, parser, hold);
    // The request is received (or given up): its bytes leave the budget.
    release(hold);
    if (c->buffer.capacity() > 2 * kReadChunk) c->buffer.shrink_to_fit();
    if (code != 0) {
      if (code > 0) co_await refuse(c, code);
      co_return false;
    }

    BeastRequest in = parser.release();
    unsigned version = in.version();
    bool keepAlive = in.keep_alive();
    bool head = in.method() == bhttp::verb::head;
    Request req;
    Response resp;
    if (!hostFieldSound(in) || !toRequest(std::move(in), req)) {
      co_await refuse(c, 400);
      co_return false;
    }
    req.remoteAddr = remote;
    req.answerFits = [this](size_t n) { return answerFits(n); };
    auto [reqCtx, cancelReq] = WithCancel(baseCtx);
    req.ctx = reqCtx;

    auto watch = std::make_shared<ClientWatch>();
    asio::co_spawn(c->socket.get_executor(), watchClient(c, watch, cancelReq),
                   [this](std::exception_ptr e) {
                     if (e) logError("http: client watch: " + describe(e));
                   });
    // A client that sent its request and left at once (its end of stream
    // is already here) is not served.
    Outcome outcome = peerClosed(c->socket) ? Outcome::kDropped : co_await runHandler(req, resp);
    watch->stop = true;
    error_code ec;
    c->socket.cancel(ec);
    cancelReq();
    switch (outcome) {
      case Outcome::kRan:
        if (watch->gone) keepAlive = false;
        break;
      case Outcome::kDropped:
        hook("dropped");
        co_return false;
      case Outcome::kBusy:
        hook("busy");
        resp = Response{};
        WriteError(resp, "503 Service Unavailable", 503);
        keepAlive = false;
        break;
    }

    // The answer's own bytes take room in the answer budget until they are
    // written; without room the client is told to come back later.
    AnswerCharge charged{this};
    if (outcome == Outcome::kRan && !head && !chargeAnswer(resp.body.size(), charged.bytes)) {
      hook("over-budget");
      resp = Response{};
      WriteError(resp, "503 Service Unavailable", 503);
      keepAlive = false;
    }
    keepAlive = keepAlive && !c->closeRequested && !isShuttingDown() &&
                !EqualFold(resp.headers.Get("Connection"), "close");
    BeastResponse res = toWire(resp, version, keepAlive, head);
    if (head) {
      // The answer to HEAD has its length, not its bytes.
      resp.body = std::string();
      resp.shared.reset();
    }
    error_code writeErr = co_await writeAnswer(c, res);
    co_return !writeErr && keepAlive;
  }

  // Writes res to c's client. A write that makes no progress for
  // writeTimeout (the client reads nothing) closes the connection and ends
  // with timed_out.
  asio::awaitable<error_code> writeAnswer(const ConnPtr& c, BeastResponse& res) {
    bhttp::serializer<false, bhttp::span_body<const char>> sr(res);
    c->writing = true;
    c->writeProgress = std::chrono::steady_clock::now();
    armWriteTimer(c);
    error_code ec;
    while (!sr.is_done()) {
      auto [wec, n] =
          co_await bhttp::async_write_some(c->socket, sr, asio::as_tuple(asio::use_awaitable));
      if (n > 0) c->writeProgress = std::chrono::steady_clock::now();
      if (wec == asio::error::would_block || wec == asio::error::try_again) {
        auto [xec] = co_await c->socket.async_wait(tcp::socket::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
        if (!xec) continue;
        wec = xec;
      }
      if (wec) {
        ec = wec;
        break;
      }
    }
    const bool timedOut = !c->writing;
    c->writing = false;
    c->writeTimer.cancel();
    if (timedOut) co_return asio::error::timed_out;
    if (ec) hook("write-failed");
    co_return ec;
  }

  // Waits for the write limit of c's current write: when it passes with no
  // progress, the connection is closed (which ends the write); otherwise
  // the wait starts again from the last progress. Runs on c's strand.
  void armWriteTimer(const ConnPtr& c) {
    c->writeTimer.expires_at(c->writeProgress + opts.writeTimeout);
    c->writeTimer.async_wait([this, c](error_code ec) {
      if (ec || !c->writing) return;
      if (std::chrono::steady_clock::now() - c->writeProgress < opts.writeTimeout) {
        armWriteTimer(c);
        return;
      }
      c->writing = false;
      error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_both, ignored);
      c->socket.close(ignored);
      {
        std::lock_guard lk(mu);
        if (dueLocked(lastWriteWarning) && opts.log) {
          opts.log->Warnf(
              "http: a client took none of its answer for {} ms, closing its connection",
              opts.writeTimeout.count());
        }
      }
      hook("write-timeout");
    });
  }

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
  bool chargeAnswer(size_t n, size_t& charged) {
    charged = 0;
    if (n <= kFreeBytes) return true;
    std::lock_guard lk(mu);
    if (!answerFitsLocked(n)) {
      warnAnswerBudgetLocked();
      return false;
    }
    (n > opts.answerBudget / 64 ? largeAnswerBytes : smallAnswerBytes) += n - kFreeBytes;
    charged = n;
    return true;
  }

  // Whether chargeAnswer would charge an answer of n bytes now. Requires mu.
  bool answerFitsLocked(size_t n) const {
    if (n <= kFreeBytes) return true;
    const size_t cost = n - kFreeBytes;
    const size_t largeShare = opts.answerBudget / 4 * 3;
    if (n > opts.answerBudget / 64) {
      return largeAnswerBytes == 0 || largeAnswerBytes + cost <= largeShare;
    }
    return smallAnswerBytes + std::min(largeAnswerBytes, largeShare) + cost <= opts.answerBudget;
  }

  bool answerFits(size_t n) const {
    std::lock_guard lk(mu);
    return answerFitsLocked(n);
  }

  // What chargeAnswer charged for one answer, given back when it goes.
  struct AnswerCharge {
    explicit AnswerCharge(Impl* i) : impl(i) {}
    AnswerCharge(const AnswerCharge&) = delete;
    AnswerCharge& operator=(const AnswerCharge&) = delete;
    ~AnswerCharge() { impl->releaseAnswer(bytes); }
    Impl* impl;
    size_t bytes = 0;
  };

  // Gives back what chargeAnswer charged for an answer of charged bytes.
  void releaseAnswer(size_t charged) {
    if (charged == 0) return;
    std::lock_guard lk(mu);
    if (charged > opts.answerBudget / 64) {
      largeAnswerBytes -= charged - kFreeBytes;
    } else {
      smallAnswerBytes -= charged - kFreeBytes;
    }
  }

  // Logs that an answer was refused for the answer budget, at most once a
  // minute. Requires mu.
  void warnAnswerBudgetLocked() {
    if (!dueLocked(lastAnswerBudgetWarning) || !opts.log) return;
    opts.log->WithField("budget", opts.answerBudget)
        .Warn("http: answers not yet read by their clients fill the answer budget, answering 503");
  }

  // Watches the client while its request is being handled: ends the
  // request's context when the client closes or resets the connection.
  // What the client sends meanwhile (its next request) is kept, up to
  // kFreeBytes in the buffer; past that the watch ends.
  asio::awaitable<void> watchClient(ConnPtr c, std::shared_ptr<ClientWatch> w, CancelFunc cancel) {
    while (true) {
      auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (w->stop) co_return;
      if (!ec) {
        size_t room = kFreeBytes > c->buffer.size() ? kFreeBytes - c->buffer.size() : 0;
        if (room == 0) co_return;
        size_t n = c->socket.read_some(c->buffer.prepare(room), ec);
        c->buffer.commit(n);
        if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) continue;
      }
      w->gone = true;
      cancel();
      hook("client-gone");
      co_return;
    }
  }

  enum class Outcome { kRan, kDropped, kBusy };

  // A request waiting for a handler thread.
  struct Job {
    Request* req;
    Response* resp;
    Outcome* outcome;
    std::move_only_function<void()> done;  // resumes the connection
  };

  // Queues a job for the handler threads: kBusy at once when every handler
  // thread is busy and the queue is full even without the jobs whose
  // clients have gone (which are dropped to make room).
  void enqueue(Job job) {
    std::vector<Job> gone;
    bool busy = false;
    {
      std::lock_guard lk(mu);
      // A connection has at most one request here: with a queue as long as
      // the connection cap, every open connection's request gets a place.
      size_t capacity = static_cast<size_t>(opts.handlerThreads) +
                        std::min(static_cast<size_t>(opts.handlerQueue), connCap);
      if (static_cast<size_t>(handlersRunning) + jobs.size() >= capacity) {
        for (auto it = jobs.begin(); it != jobs.end();) {
          if (it->req->ctx.Err()) {
            gone.push_back(std::move(*it));
            it = jobs.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (static_cast<size_t>(handlersRunning) + jobs.size() >= capacity) {
        busy = true;
      } else {
        jobs.push_back(std::move(job));
      }
    }
    for (Job& j : gone) {
      *j.outcome = Outcome::kDropped;
      j.done();
    }
    if (busy) {
      *job.outcome = Outcome::kBusy;
      job.done();
      return;
    }
    hook("queued");
    asio::post(handlerCtx, [this] { runJob(); });
  }

  // Runs the oldest queued job on this handler thread, unless its client
  // has gone; nothing when it was dropped meanwhile.
  void runJob() {
    Job job;
    {
      std::lock_guard lk(mu);
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
      ++handlersRunning;
    }
    if (job.req->ctx.Err()) {
      *job.outcome = Outcome::kDropped;
    } else {
      *job.outcome = Outcome::kRan;
      invoke(*job.req, *job.resp);
    }
    {
      std::lock_guard lk(mu);
      --handlersRunning;
    }
    job.done();
  }

  // Has the handler run on a handler thread and resumes on the connection's
  // strand once it has returned, or once the request is dropped or refused.
  asio::awaitable<Outcome> runHandler(Request& req, Response& resp) {
    Outcome outcome = Outcome::kDropped;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &req, &resp, &outcome](auto completion) {
          auto resume = asio::get_associated_executor(completion);
          auto work = asio::make_work_guard(resume);
          enqueue(
              Job{&req, &resp, &outcome,
                  [resume, work = std::move(work), completion = std::move(completion)]() mutable {
                    asio::post(resume, std::move(completion));
                  }});
        },
        asio::use_awaitable);
    co_return outcome;
  }

  void invoke(Request& req, Response& resp) {
    try {
      opts.handler(req, resp);
    } catch (const std::exception& e) {
      logError(fmt::format("http: handler for {} {}: {}", req.method, req.path, e.what()));
      failed(resp);
    } catch (...) {
      logError(fmt::format("http: handler for {} {}: unknown exception", req.method, req.path));
      failed(resp);
    }
  }

  static void failed(Response& resp) {
    resp = Response{};
    WriteError(resp, "500 Internal Server Error", 500);
    resp.headers.Set("Connection", "close");
  }

  // Closes everything and joins the threads.
  void terminate() {
    std::vector<ConnPtr> all;
    {
      std::lock_guard lk(mu);
      closeListenerLocked();
      all.assign(conns.begin(), conns.end());
    }
    // Close first: a handler that returns once its context ends then finds
    // its connection closed (the close is ahead of it on the strand).
    for (const ConnPtr& c : all) closeConn(c, true);
    cancelBase();
    // Handlers first: each one hands its connection back to the network
    // threads, which then find the connection closed and finish.
    handlerGuard.reset();
    for (std::jthread& t : handlerThreads) t.join();
    ioGuard.reset();
    for (std::jthread& t : ioThreads) t.join();
  }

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

  mutable std::mutex mu;
  std::condition_variable cv;  // signals changes of the state below
  // Guarded by mu. The acceptor is set once by Listen and then used only on
  // acceptStrand (or, before Serve, under mu).
  std::optional<tcp::acceptor> acceptor;
  std::string addr;
  Error listenErr;
  bool listenCalled = false;
  bool listenSettled = false;
  bool stoppedSettled = false;
  bool serving = false;
  bool shuttingDown = false;
  bool acceptDone = false;
  bool listenerClosed = false;  // the listening socket is closed
  Error acceptErr;
  std::unordered_set<ConnPtr> conns;
  std::list<ConnPtr> idleConns;  // longest idle first
  size_t peakConns = 0;          // most connections open since the last trim
  int active = 0;                // connections with a request in progress
  std::optional<std::chrono::steady_clock::time_point> lastCapWarning;
  std::optional<std::chrono::steady_clock::time_point> lastWriteWarning;
  std::optional<std::chrono::steady_clock::time_point> lastAnswerBudgetWarning;
  // Bytes charged to the answer budget by large and by small answers.
  size_t largeAnswerBytes = 0;
  size_t smallAnswerBytes = 0;
  size_t budgetUsed = 0;
  std::vector<std::weak_ptr<Conn>> budgetWaiters;
  std::deque<Job> jobs;  // waiting for a handler thread, oldest first
  int handlersRunning = 0;

  std::vector<std::jthread> ioThreads;
  std::vector<std::jthread> handlerThreads;
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { impl_->terminate(); }

Error Server::ListenAndServe() {
  if (Error err = Listen()) return err;
  return Serve();
}

Error Server::Listen() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->shuttingDown) return ErrServerClosed();
    if (impl_->listenCalled) return Error::New("http: Listen called twice");
    impl_->listenCalled = true;
  }
  Result<tcp::acceptor> acceptor = bindAcceptor(impl_->ioc, impl_->opts.address);
  std::lock_guard lk(impl_->mu);
  if (!acceptor) {
    impl_->listenErr = acceptor.error();
    impl_->settleListenLocked();
    return acceptor.error();
  }
  if (impl_->shuttingDown) {
    error_code ec;
    acceptor->close(ec);
    return ErrServerClosed();
  }
  error_code ec;
  impl_->addr = formatEndpoint(acceptor->local_endpoint(ec));
  impl_->acceptor.emplace(std::move(*acceptor));
  impl_->settleListenLocked();
  return {};
}

Error Server::Serve() {
  if (Error err = Start()) return err;
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->acceptDone || impl_->shuttingDown; });
  if (impl_->shuttingDown) return ErrServerClosed();
  return impl_->acceptErr;
}

Error Server::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->shuttingDown) return ErrServerClosed();
  if (!impl_->acceptor || impl_->serving) {
    return Error::New("http: Serve needs one successful Listen first");
  }
  impl_->serving = true;
  impl_->startThreadsLocked();
  asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::detached);
  return {};
}

Chan<Unit> Server::Stopped() const { return impl_->stopped; }

Error Server::ServeResult() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->shuttingDown) return ErrServerClosed();
  return impl_->acceptErr;
}

Result<std::string> Server::WaitListening(const Context& ctx) const {
  if (Select(Recv(impl_->listenDone), Recv(ctx.Done())) == 1) return Fail(ctx.Err());
  std::lock_guard lk(impl_->mu);
  if (!impl_->addr.empty()) return impl_->addr;
  if (impl_->listenErr) return Fail(impl_->listenErr);
  return Fail(ErrServerClosed());
}

void Server::Shutdown(const Context& ctx) {
  std::vector<Impl::ConnPtr> all;
  {
    std::unique_lock lk(impl_->mu);
    impl_->closeListenerLocked();
    all.assign(impl_->conns.begin(), impl_->conns.end());
    // The accept loop closes the socket on its strand; once Shutdown
    // returns, new connections must be refused. The network threads run
    // while serving, so this wait is short.
    impl_->cv.wait(lk, [&] { return impl_->listenerClosed || !impl_->acceptor; });
  }
  for (const Impl::ConnPtr& c : all) Impl::closeConn(c, false);
  if (ctx.Err()) return;
  auto stopWaking = ctx.AfterFunc([this] {
    std::lock_guard lk(impl_->mu);
    impl_->cv.notify_all();
  });
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->active == 0 || ctx.Err(); });
  }
  stopWaking();
}

}  // namespace diskmon::http
