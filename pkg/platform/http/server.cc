/*
 * Takes the server from construction through listening and serving to its end, with the state in
 * Impl guarded by mu and changes to it announced on one condition variable. Listen binds and
 * stores the acceptor, Start creates the threads and spawns the accept loop, and Serve is Start
 * plus a wait. Shutdown and the destructor both go through closeListenerLocked, whose shuttingDown
 * flag makes later Listen and Start calls fail. While serving, sockets are closed by work that the
 * network threads run, so the destructor joins those threads last.
 */
#include "pkg/platform/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "pkg/platform/http/server_internal.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::http {

const Error& ErrServerClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

Server::Impl::Impl(Options o) : opts(std::move(o)), acceptStrand(asio::make_strand(ioc)) {
  std::tie(baseCtx, cancelBase) = WithCancel(Context::Background());
  if (opts.ioThreads < 1) opts.ioThreads = 1;
  if (opts.handlerThreads < 1) opts.handlerThreads = 1;
  if (opts.handlerQueue < 0) opts.handlerQueue = 0;
  if (opts.maxConns < 1) opts.maxConns = 1;
  connCap = static_cast<size_t>(opts.maxConns);
  // Caps connections by the soft descriptor limit as well. With a limit of 1024 and 128 reserved,
  // maxConns 10000 gives a connCap of 896; a limit at or below the reserve still gives 1.
  if (struct rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    size_t fds = rl.rlim_cur > kReservedFDs ? rl.rlim_cur - kReservedFDs : 1;
    connCap = std::min(connCap, std::max<size_t>(fds, 1));
  }
}

void Server::Impl::hook(std::string_view event) const {
  if (opts.eventHookForTest) opts.eventHookForTest(event);
}

void Server::Impl::startThreadsLocked() {
  if (!ioThreads.empty()) return;
  // The guards keep run() from returning whenever a context has nothing to do, which would end its
  // threads at the first quiet moment. terminate resets them to let the threads finish.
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

void Server::Impl::runGuarded(asio::io_context& ctx, std::string_view what) {
  if (Error err = thread::LowerPriority(opts.niceness); err && opts.log) {
    opts.log->WithError(err).Warnf("http: {} thread keeps its priority", what);
  }
  // An exception thrown by a piece of work leaves run() without stopping the context, so calling
  // run() again goes on with the remaining work. The loop ends when run() returns normally.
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

void Server::Impl::logError(const std::string& msg) const {
  if (opts.log) opts.log->Error(msg);
}

std::string Server::Impl::describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void Server::Impl::settleListenLocked() {
  if (listenSettled) return;
  listenSettled = true;
  listenDone.Close();
}

void Server::Impl::settleStoppedLocked() {
  if (stoppedSettled) return;
  stoppedSettled = true;
  stopped.Close();
}

// The caller holds mu. Shutdown followed by the destructor runs this twice, which the settle flags
// allow: each channel is closed once.
void Server::Impl::closeListenerLocked() {
  shuttingDown = true;
  settleStoppedLocked();
  settleListenLocked();
  if (!acceptor) return;
  if (serving) {
    // The accept loop owns the acceptor now; close it on its strand.
    asio::post(acceptStrand, [this, listener = &*acceptor] {
      error_code ec;
      listener->close(ec);
      sync::MutexLock lk(mu);
      listenerClosed = true;
      cv.NotifyAll();
    });
  } else {
    // No accept loop uses the acceptor yet, so it can be closed right here under mu.
    error_code ec;
    acceptor->close(ec);
    listenerClosed = true;
  }
  cv.NotifyAll();
}

bool Server::Impl::isShuttingDown() {
  sync::MutexLock lk(mu);
  return shuttingDown;
}

void Server::Impl::terminate() {
  std::vector<ConnPtr> all;
  {
    sync::MutexLock lk(mu);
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
  // The closes posted to the network threads count as work, so run() carries them out before it
  // returns, even with the guard gone.
  ioGuard.reset();
  for (std::jthread& t : ioThreads) t.join();
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { impl_->terminate(); }

Error Server::ListenAndServe() {
  if (Error err = Listen()) return err;
  return Serve();
}

Error Server::Listen() {
  {
    sync::MutexLock lk(impl_->mu);
    if (impl_->shuttingDown) return ErrServerClosed();
    if (impl_->listenCalled) return Error::New("http: Listen called twice");
    // Set before binding, so a Listen that failed cannot be tried again on the same server.
    impl_->listenCalled = true;
  }
  // Runs without mu because resolving a name may block. Shutdown can come in meanwhile, hence the
  // second look at shuttingDown below.
  Result<tcp::acceptor> acceptor = Impl::bindAcceptor(impl_->ioc, impl_->opts.address);
  sync::MutexLock lk(impl_->mu);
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
  // Asked of the socket rather than taken from the options, so that port 0 shows up as the port
  // the system chose.
  impl_->addr = Impl::formatEndpoint(acceptor->local_endpoint(ec));
  impl_->acceptor.emplace(std::move(*acceptor));
  impl_->settleListenLocked();
  return {};
}

Error Server::Serve() {
  if (Error err = Start()) return err;
  sync::MutexLock lk(impl_->mu);
  impl_->cv.Wait(impl_->mu,
                 [&]() REQUIRES(impl_->mu) { return impl_->acceptDone || impl_->shuttingDown; });
  // Shutdown takes precedence over an accept error that was recorded before it.
  if (impl_->shuttingDown) return ErrServerClosed();
  return impl_->acceptErr;
}

Error Server::Start() {
  sync::MutexLock lk(impl_->mu);
  if (impl_->shuttingDown) return ErrServerClosed();
  if (!impl_->acceptor || impl_->serving) {
    return Error::New("http: Serve needs one successful Listen first");
  }
  // Set under the same lock as the check above: from here on closeListenerLocked posts the close
  // to the strand instead of closing the acceptor under the running loop.
  impl_->serving = true;
  impl_->startThreadsLocked();
  asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::detached);
  return {};
}

Chan<Unit> Server::Stopped() const { return impl_->stopped; }

Error Server::ServeResult() const {
  sync::MutexLock lk(impl_->mu);
  if (impl_->shuttingDown) return ErrServerClosed();
  return impl_->acceptErr;
}

Result<std::string> Server::WaitListening(const Context& ctx) const {
  if (Select(Recv(impl_->listenDone), Recv(ctx.Done())) == 1) return Fail(ctx.Err());
  sync::MutexLock lk(impl_->mu);
  // The address is looked at first, so a server that was bound and then shut down still reports
  // where it listened.
  if (!impl_->addr.empty()) return impl_->addr;
  if (impl_->listenErr) return Fail(impl_->listenErr);
  return Fail(ErrServerClosed());
}

void Server::Shutdown(const Context& ctx) {
  std::vector<Impl::ConnPtr> all;
  {
    sync::MutexLock lk(impl_->mu);
    impl_->closeListenerLocked();
    all.assign(impl_->conns.begin(), impl_->conns.end());
    // The accept loop closes the socket on its strand; once Shutdown
    // returns, new connections must be refused. The network threads run
    // while serving, so this wait is short.
    impl_->cv.Wait(impl_->mu,
                   [&]() REQUIRES(impl_->mu) { return impl_->listenerClosed || !impl_->acceptor; });
  }
  for (const Impl::ConnPtr& c : all) Impl::closeConn(c, false);
  // An ended ctx skips only the wait for requests; the wait for the listener above has already
  // happened.
  if (ctx.Err()) return;
  // The condition variable knows nothing of contexts, so this wakes the wait below when ctx ends.
  // Taking mu keeps the notification from falling between the wait's check and its sleep.
  auto stopWaking = ctx.AfterFunc([this] {
    sync::MutexLock lk(impl_->mu);
    impl_->cv.NotifyAll();
  });
  {
    sync::MutexLock lk(impl_->mu);
    impl_->cv.Wait(impl_->mu,
                   [&]() REQUIRES(impl_->mu) { return impl_->active == 0 || ctx.Err(); });
  }
  stopWaking();
}

}  // namespace diskmon::http
