// Accepting connections, and the limits on them: the connection cap, the
// receive budget and the answer budget.
#include <cerrno>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>

#include "pkg/platform/http/server_internal.h"

namespace diskmon::http {

namespace {

// Accept failures that pass: the server backs off and accepts again.
bool temporaryAcceptError(const error_code& ec) {
  // The values below are errno numbers, which mean something else in another error category.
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

}  // namespace

Result<tcp::acceptor> Server::Impl::bindAcceptor(asio::io_context& ioc,
                                                 const std::string& address) {
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:80" gives "[::1]"
  // and "80", and the brackets are then removed.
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
  // Only the first resolved address is bound, even when a name has several.
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(ep.protocol(), ec); ec) {
    return Fail(Errorf("listen tcp {}: socket: {}", address, ec.message()));
  }
  // Has to come before bind, which is where the option takes effect.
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

std::string Server::Impl::formatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  // Listen set both before Serve started this loop; neither changes after.
  tcp::acceptor* listener;
  std::string address;
  {
    sync::MutexLock lk(mu);
    listener = &*acceptor;
    address = addr;
  }
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer(acceptStrand);
  while (true) {
    // Each socket gets a strand of its own, so work for one connection never runs on two network
    // threads at once, while different connections can run in parallel.
    auto [ec, socket] = co_await listener->async_accept(asio::make_strand(ioc),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closing the acceptor in closeListenerLocked aborts the pending accept. The flag also
      // covers a different error that arrives during shutdown.
      if (ec == asio::error::operation_aborted || isShuttingDown()) {
        finishAccept(ErrServerClosed());
        co_return;
      }
      if (!temporaryAcceptError(ec)) {
        finishAccept(Errorf("accept tcp {}: {}", address, ec.message()));
        co_return;
      }
      // Consecutive failures wait 5, 10, 20 ms and so on up to 640 ms, then 1 s each time. Without
      // the pause, a lasting shortage of descriptors would make this loop spin.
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
      // The option takes an int, so a larger size_t is clamped rather than wrapped.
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

// Ends serving for either reason: closes the channel behind Stopped() and wakes Serve, which
// returns the error stored here unless Shutdown has begun.
void Server::Impl::finishAccept(Error err) {
  sync::MutexLock lk(mu);
  acceptDone = true;
  acceptErr = std::move(err);
  settleStoppedLocked();
  cv.NotifyAll();
}

bool Server::Impl::admit(const ConnPtr& c) {
  ConnPtr victim;
  {
    sync::MutexLock lk(mu);
    // Checked under the same lock as the insertion below, so a connection is either in the list
    // that Shutdown copies or refused here; none slips in between.
    if (shuttingDown) return false;
    if (conns.size() >= connCap) {
      warnCapLocked();
      if (idleConns.empty()) return false;
      // Connections join idleConns at the back, so the front one has been idle longest. Clearing
      // idleAt tells setActive that this connection was chosen. It stays in conns for now, so the
      // set can briefly exceed connCap.
      victim = idleConns.front();
      idleConns.pop_front();
      victim->idleAt.reset();
    }
    conns.insert(c);
    peakConns = std::max(peakConns, conns.size());
    // A new connection counts as idle until setActive, so one that never sends a request can be
    // evicted too.
    c->idleAt = idleConns.insert(idleConns.end(), c);
  }
  if (victim) {
    closeConn(victim, false);
    hook("evicted");
  }
  return true;
}

void Server::Impl::warnCapLocked() {
  if (!dueLocked(lastCapWarning)) return;
  if (opts.log) {
    opts.log->WithField("limit", connCap)
        .Warn("http: connection limit reached, closing idle or new connections");
  }
}

// The caller holds mu. Calls at 0, 30 and 61 seconds give true, false and true; a refused call
// leaves last alone, so steady calls cannot put off the next warning.
bool Server::Impl::dueLocked(std::optional<std::chrono::steady_clock::time_point>& last) {
  auto now = std::chrono::steady_clock::now();
  if (last && now - *last < std::chrono::minutes(1)) return false;
  last = now;
  return true;
}

// Moves a connection from idle to active, and returns false when it must not go on to serve a
// request. Each true result needs one later setIdle, or active never returns to 0 and Shutdown
// waits until its context ends.
bool Server::Impl::setActive(Conn& c) {
  sync::MutexLock lk(mu);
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

bool Server::Impl::setIdle(const ConnPtr& c) {
  {
    sync::MutexLock lk(mu);
    c->idle = true;
    // Counted down before the check for shutdown, so that Shutdown's wait ends even when this
    // connection is about to close.
    if (--active == 0) cv.NotifyAll();
    if (shuttingDown || c->closeRequested) return false;
    c->idleAt = idleConns.insert(idleConns.end(), c);
  }
  hook("idle");
  return true;
}

void Server::Impl::trimHeap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  hook("trimmed");
}

// Charges the receive budget for want more bytes, waiting while there is no room. It does not
// change h.bytes. With 8 KiB free, 6 KiB held, 4 KiB wanted and nothing charged, the total is 10
// KiB and 2 KiB are charged. False means that the request should be given up.
asio::awaitable<bool> Server::Impl::reserve(const ConnPtr& c, Hold& h, size_t want) {
  while (true) {
    size_t total = h.bytes + want;
    size_t excess = total > kFreeBytes ? total - kFreeBytes : 0;
    if (excess <= h.charged) co_return true;
    size_t need = excess - h.charged;
    {
      sync::MutexLock lk(mu);
      if (shuttingDown) co_return false;
      if (budgetUsed + need <= opts.receiveBudget) {
        budgetUsed += need;
        h.charged += need;
        co_return true;
      }
      // Held weakly, so waiting here does not keep a connection alive. After a time-out the loop
      // may add the same connection again; the extra entry costs only one more wake.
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

void Server::Impl::release(Hold& h) {
  if (h.charged == 0) return;
  std::vector<std::weak_ptr<Conn>> waiters;
  {
    sync::MutexLock lk(mu);
    budgetUsed -= h.charged;
    // Takes all waiters at once. Each one works out its need again, and those that still find no
    // room put themselves back on the list.
    waiters.swap(budgetWaiters);
  }
  h.charged = 0;
  for (const std::weak_ptr<Conn>& w : waiters) {
    if (ConnPtr c = w.lock()) {
      // Posted to the connection's strand because the timer is used there, and a timer must not be
      // touched by two threads at once.
      asio::post(c->socket.get_executor(), [c] { c->budgetTimer.cancel(); });
    }
  }
}

// On success charged is the full size n, not the cost added to the counters, because releaseAnswer
// needs n to pick the same counter again. It stays 0 for an answer within the free bytes or one
// refused, and releasing 0 does nothing.
bool Server::Impl::chargeAnswer(size_t n, size_t& charged) {
  charged = 0;
  if (n <= kFreeBytes) return true;
  sync::MutexLock lk(mu);
  if (!answerFitsLocked(n)) {
    warnAnswerBudgetLocked();
    return false;
  }
  (n > opts.answerBudget / 64 ? largeAnswerBytes : smallAnswerBytes) += n - kFreeBytes;
  charged = n;
  return true;
}

// With a 64 MiB budget, answers over 1 MiB are large and share 48 MiB, though the first is
// admitted whatever its size.
bool Server::Impl::answerFitsLocked(size_t n) const {
  if (n <= kFreeBytes) return true;
  const size_t cost = n - kFreeBytes;
  const size_t largeShare = opts.answerBudget / 4 * 3;
  if (n > opts.answerBudget / 64) {
    return largeAnswerBytes == 0 || largeAnswerBytes + cost <= largeShare;
  }
  // Large answers count for at most their share here, so even a single 100 MiB answer leaves 16
  // MiB of a 64 MiB budget for small ones.
  return smallAnswerBytes + std::min(largeAnswerBytes, largeShare) + cost <= opts.answerBudget;
}

// Reserves nothing, so the answer can be out of date as soon as mu is released; chargeAnswer
// decides again when it charges.
bool Server::Impl::answerFits(size_t n) const {
  sync::MutexLock lk(mu);
  return answerFitsLocked(n);
}

void Server::Impl::releaseAnswer(size_t charged) {
  if (charged == 0) return;
  sync::MutexLock lk(mu);
  // Must use the same threshold as chargeAnswer, or bytes would be taken from the counter that
  // never received them.
  if (charged > opts.answerBudget / 64) {
    largeAnswerBytes -= charged - kFreeBytes;
  } else {
    smallAnswerBytes -= charged - kFreeBytes;
  }
}

void Server::Impl::warnAnswerBudgetLocked() {
  if (!dueLocked(lastAnswerBudgetWarning) || !opts.log) return;
  opts.log->WithField("budget", opts.answerBudget)
      .Warn("http: answers not yet read by their clients fill the answer budget, answering 503");
}

}  // namespace diskmon::http
