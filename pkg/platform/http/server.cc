#include "pkg/platform/http/server.h"

#include <time.h>

#include <algorithm>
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
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/platform/http/query.h"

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

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = 8 << 20;

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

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

BeastResponse toWire(Response&& resp, unsigned version, bool keepAlive, bool head) {
  BeastResponse out;
  out.version(version);
  out.result(static_cast<unsigned>(resp.status));
  if (std::string_view reason = StatusText(resp.status); !reason.empty()) {
    out.reason(reason);
  }
  for (const Header::Field& f : resp.headers.Fields()) out.insert(f.first, f.second);
  if (!resp.headers.Has("Date")) out.set(bhttp::field::date, httpDate());
  if (!resp.headers.Has("Content-Type") && !resp.body.empty()) {
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  if (head) {
    out.set(bhttp::field::content_length, std::to_string(resp.body.size()));
  } else {
    out.body() = std::move(resp.body);
    out.prepare_payload();
  }
  out.keep_alive(keepAlive);
  return out;
}

// The answer to a request that could not be read, in the form "400 Bad
// Request" with Connection: close.
BeastResponse readFailure(int code) {
  Response resp;
  WriteError(resp, fmt::format("{} {}", code, StatusText(code)), code);
  resp.headers.Del("X-Content-Type-Options");
  return toWire(std::move(resp), 11, false, false);
}

}  // namespace

struct Server::Impl {
  struct Conn {
    explicit Conn(Socket s) : socket(std::move(s)) {}
    Socket socket;
    // Touched only on the connection's strand.
    bool idle = true;
    bool closeRequested = false;
  };
  using ConnPtr = std::shared_ptr<Conn>;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit Impl(Options o) : opts(std::move(o)), acceptStrand(asio::make_strand(ioc)) {
    std::tie(baseCtx, cancelBase) = WithCancel(Context::Background());
    if (opts.ioThreads < 1) opts.ioThreads = 1;
    if (opts.handlerThreads < 1) opts.handlerThreads = 1;
  }

  // Starts the network and handler threads. Requires mu.
  void startThreadsLocked() {
    if (!ioThreads.empty()) return;
    ioGuard.emplace(ioc.get_executor());
    handlerGuard.emplace(handlerCtx.get_executor());
    for (int i = 0; i < opts.ioThreads; ++i) ioThreads.emplace_back([this] { ioc.run(); });
    for (int i = 0; i < opts.handlerThreads; ++i) {
      handlerThreads.emplace_back([this] { handlerCtx.run(); });
    }
  }

  // Marks Listen as finished for WaitListening. Requires mu.
  void settleListenLocked() {
    if (listenSettled) return;
    listenSettled = true;
    listenDone.Close();
  }

  // Stops accepting: closes the listening socket. Requires mu.
  void closeListenerLocked() {
    shuttingDown = true;
    settleListenLocked();
    if (!acceptor) return;
    if (serving) {
      // The accept loop owns the acceptor now; close it on its strand.
      asio::post(acceptStrand, [this] {
        error_code ec;
        acceptor->close(ec);
      });
    } else {
      error_code ec;
      acceptor->close(ec);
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
    cv.notify_all();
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
      auto c = std::make_shared<Conn>(std::move(socket));
      {
        std::lock_guard lk(mu);
        if (shuttingDown) {
          error_code ignored;
          c->socket.close(ignored);
          continue;
        }
        conns.insert(c);
      }
      asio::co_spawn(c->socket.get_executor(), serveConn(c), asio::detached);
    }
  }

  // Turns an idle connection active; false when the server is shutting down
  // and the connection should close instead.
  bool setActive(Conn& c) {
    std::lock_guard lk(mu);
    if (shuttingDown || c.closeRequested) return false;
    c.idle = false;
    ++active;
    return true;
  }

  // Turns an active connection idle; false when it should close instead
  // because a shutdown began meanwhile.
  bool setIdle(Conn& c) {
    std::lock_guard lk(mu);
    c.idle = true;
    if (--active == 0) cv.notify_all();
    return !shuttingDown && !c.closeRequested;
  }

  asio::awaitable<void> serveConn(ConnPtr c) {
    beast::flat_buffer buffer;
    while (true) {
      if (buffer.size() == 0) {
        auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      if (!setActive(*c)) break;
      bool keepAlive = co_await serveRequest(*c, buffer);
      if (!setIdle(*c) || !keepAlive) break;
    }
    error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    c->socket.close(ec);
    std::lock_guard lk(mu);
    conns.erase(c);
    cv.notify_all();
  }

  // Reads one request, has it handled and writes the answer; true when the
  // connection stays open for another request.
  asio::awaitable<bool> serveRequest(Conn& c, beast::flat_buffer& buffer) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [readErr, n] =
        co_await bhttp::async_read(c.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (readErr) {
      int code = 0;
      if (readErr == bhttp::error::header_limit) {
        code = 431;
      } else if (readErr == bhttp::error::body_limit) {
        code = 413;
      } else if (readErr.category() ==
                     bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 readErr != bhttp::error::end_of_stream &&
                 readErr != bhttp::error::partial_message) {
        code = 400;
      }
      if (code != 0) {
        BeastResponse res = readFailure(code);
        co_await bhttp::async_write(c.socket, res, asio::as_tuple(asio::use_awaitable));
      }
      co_return false;
    }

    BeastRequest in = parser.release();
    unsigned version = in.version();
    bool keepAlive = in.keep_alive();
    bool head = in.method() == bhttp::verb::head;
    Request req;
    Response resp;
    if (!toRequest(std::move(in), req)) {
      BeastResponse res = readFailure(400);
      co_await bhttp::async_write(c.socket, res, asio::as_tuple(asio::use_awaitable));
      co_return false;
    }
    error_code ec;
    if (auto ep = c.socket.remote_endpoint(ec); !ec) req.remoteAddr = formatEndpoint(ep);
    req.ctx = baseCtx;

    co_await runHandler(req, resp);

    keepAlive = keepAlive && !c.closeRequested && !isShuttingDown();
    BeastResponse res = toWire(std::move(resp), version, keepAlive, head);
    auto [writeErr, written] =
        co_await bhttp::async_write(c.socket, res, asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !writeErr && keepAlive;
  }

  // Runs the handler on a handler thread and resumes on the connection's
  // strand when it has returned.
  asio::awaitable<void> runHandler(Request& req, Response& resp) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &req, &resp](auto completion) {
          auto resume = asio::get_associated_executor(completion);
          auto work = asio::make_work_guard(resume);
          asio::post(handlerCtx, [this, &req, &resp, resume, work = std::move(work),
                                  completion = std::move(completion)]() mutable {
            invoke(req, resp);
            asio::post(resume, std::move(completion));
          });
        },
        asio::use_awaitable);
  }

  void invoke(Request& req, Response& resp) {
    try {
      opts.handler(req, resp);
    } catch (...) {
      resp = Response{};
      WriteError(resp, "500 Internal Server Error", 500);
      resp.headers.Set("Connection", "close");
    }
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

  Options opts;
  asio::io_context ioc;         // the acceptor and the connections
  asio::io_context handlerCtx;  // the handlers
  Strand acceptStrand;
  std::optional<Guard> ioGuard;             // set while the threads run
  std::optional<Guard> handlerGuard;        // set while the threads run
  Context baseCtx = Context::Background();  // every request's context
  CancelFunc cancelBase;
  Chan<Unit> listenDone{0};  // closed once Listen has finished

  mutable std::mutex mu;
  std::condition_variable cv;  // signals changes of the state below
  // Guarded by mu. The acceptor is set once by Listen and then used only on
  // acceptStrand (or, before Serve, under mu).
  std::optional<tcp::acceptor> acceptor;
  std::string addr;
  Error listenErr;
  bool listenCalled = false;
  bool listenSettled = false;
  bool serving = false;
  bool shuttingDown = false;
  bool acceptDone = false;
  Error acceptErr;
  std::unordered_set<ConnPtr> conns;
  int active = 0;  // connections with a request in progress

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
  std::unique_lock lk(impl_->mu);
  if (impl_->shuttingDown) return ErrServerClosed();
  if (!impl_->acceptor || impl_->serving) {
    return Error::New("http: Serve needs one successful Listen first");
  }
  impl_->serving = true;
  impl_->startThreadsLocked();
  asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::detached);
  impl_->cv.wait(lk, [&] { return impl_->acceptDone || impl_->shuttingDown; });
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
    std::lock_guard lk(impl_->mu);
    impl_->closeListenerLocked();
    all.assign(impl_->conns.begin(), impl_->conns.end());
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
