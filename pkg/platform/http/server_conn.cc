// Serving one connection: reading its requests, having them handled and
// writing the answers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <climits>
#include <iterator>
#include <stdexcept>

#include "pkg/platform/http/query.h"
#include "pkg/platform/http/server_internal.h"

namespace diskmon::http {

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string httpDate() {
  // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), keep the
  // process locale out of the header.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Fills req from the wire request; false when its target is unusable.
bool toRequest(BeastRequest&& in, Request& req) {
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  // t is a view into req.target, so req.target must stay unchanged until the path and query have
  // been taken from it.
  std::string_view t = req.target;
  if (t != "*" && !t.starts_with("/")) {
    // Absolute form: "http://host/path?query".
    size_t scheme = t.find("://");
    // A target with neither a leading slash nor a scheme, such as "example.com:443", ends here and
    // is answered with 400.
    if (scheme == std::string_view::npos) return false;
    size_t slash = t.find_first_of("/?", scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (t.starts_with("?")) return false;
  }
  size_t q = t.find('?');
  // Only the path is unescaped; the query stays raw. "/a%20b?c=%31" gives the path "/a b" and the
  // rawQuery "c=%31". Without a "?", q is npos and substr takes the whole target.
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
  // Beast writes versions as 11 for HTTP/1.1 and 10 for HTTP/1.0, so a missing Host passes only
  // for the older versions.
  if (first == last) return in.version() < 11;
  if (std::next(first) != last) return false;
  // This checks characters, not structure: "a/b" or a space fails, while an empty value passes
  // because the loop never runs.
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
  // insert, unlike set, keeps fields of the same name apart, so a handler can send several
  // Set-Cookie lines.
  for (const Header::Field& f : resp.headers.Fields()) out.insert(f.first, f.second);
  if (!resp.headers.Has("Date")) out.set(bhttp::field::date, httpDate());
  const std::string_view body = resp.Body();
  if (!resp.headers.Has("Content-Type") && !body.empty()) {
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  if (head) {
    // The body stays unset for HEAD, so the length is given by hand: a body of 1234 bytes yields
    // Content-Length: 1234 and no bytes after the header.
    out.set(bhttp::field::content_length, std::to_string(body.size()));
  } else {
    out.body() = boost::beast::span<const char>(body.data(), body.size());
    out.prepare_payload();
  }
  // Beast turns the flag into what the version needs: "Connection: close" to end an HTTP/1.1
  // connection, "keep-alive" to hold an HTTP/1.0 one open.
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

void Server::Impl::closeConn(const ConnPtr& c, bool force) {
  // The socket, the timers and the flags belong to the connection's strand, so the work is posted
  // there whichever thread calls. The copy of c keeps the connection alive until it has run.
  asio::post(c->socket.get_executor(), [c, force] {
    if (force || c->idle) {
      error_code ec;
      c->socket.shutdown(tcp::socket::shutdown_both, ec);
      c->socket.close(ec);
      c->budgetTimer.cancel();
      c->writeTimer.cancel();
    } else {
      // serveRequest reads this flag once the handler is done and then answers without keep-alive.
      c->closeRequested = true;
    }
  });
}

asio::awaitable<void> Server::Impl::serveConn(ConnPtr c) {
  std::string remote;
  {
    error_code ec;
    if (auto ep = c->socket.remote_endpoint(ec); !ec) remote = formatEndpoint(ep);
  }
  // Declared outside the try block so that the release after the loop also gives back what a
  // request had charged when it threw.
  Hold hold;
  try {
    while (true) {
      // Bytes of the next request may already be in the buffer, read along with the last one or by
      // watchClient. The socket need not become readable again for them, so waiting here could
      // hang.
      if (c->buffer.size() == 0) {
        auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      if (!setActive(*c)) break;
      bool keepAlive = co_await serveRequest(c, hold, remote);
      // setIdle comes first in the condition so that it runs even when the connection is about to
      // close.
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
  sync::MutexLock lk(mu);
  // A connection can end while idle or in the middle of a request. The first case has to leave
  // idleConns, the second still counts in active, and whoever waits on cv for active to reach zero
  // must be woken.
  if (c->idleAt) {
    idleConns.erase(*c->idleAt);
    c->idleAt.reset();
  }
  if (!c->idle) {
    c->idle = true;
    if (--active == 0) cv.NotifyAll();
  }
  conns.erase(c);
  cv.NotifyAll();
  // With a peak of 100, the trim comes when 25 connections are left. The peak then drops to 25,
  // below kBurstConns, so further closes trim nothing until a new burst builds up.
  if (peakConns >= kBurstConns && conns.size() <= peakConns / 4) {
    peakConns = conns.size();
    // Runs once this connection's frame and buffers have been freed.
    asio::post(ioc, [this] { trimHeap(); });
  }
}

asio::awaitable<bool> Server::Impl::serveRequest(const ConnPtr& c, Hold& hold,
                                                 const std::string& remote) {
  Parser parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.headerLimit, UINT32_MAX)));
  parser.body_limit(opts.bodyLimit);
  // Bytes left over from the previous request or read by watchClient count toward this request's
  // hold from the start.
  hold.bytes = c->buffer.size();
  int code = co_await readRequest(c, parser, hold);
  // The request is received (or given up): its bytes leave the budget.
  release(hold);
  // After a large read the buffer is cut down to its unread bytes, so a connection that stays open
  // does not keep more than 16 KiB of capacity for nothing.
  if (c->buffer.capacity() > 2 * kReadChunk) c->buffer.shrink_to_fit();
  if (code != 0) {
    if (code > 0) co_await refuse(c, code);
    co_return false;
  }

  BeastRequest in = parser.release();
  // These three are read before toRequest moves the request away.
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
  // Lets the handler ask whether an answer of n bytes would fit before it builds one.
  req.answerFits = [this](size_t n) { return answerFits(n); };
  auto [reqCtx, cancelReq] = WithCancel(baseCtx);
  req.ctx = reqCtx;

  // Shared ownership, because the watch may wake after this coroutine has gone on or returned.
  // Both run on the same strand, so the flags need no lock.
  auto watch = std::make_shared<ClientWatch>();
  asio::co_spawn(c->socket.get_executor(), watchClient(c, watch, cancelReq),
                 [this](std::exception_ptr e) {
                   if (e) logError("http: client watch: " + describe(e));
                 });
  // A client that sent its request and left at once (its end of stream
  // is already here) is not served.
  Outcome outcome = peerClosed(c->socket) ? Outcome::kDropped : co_await runHandler(req, resp);
  // stop must be set before the cancel: the watch then wakes, sees it and leaves without reporting
  // the client as gone. It also covers a wait that had already completed and that cancel can no
  // longer reach. The cancel itself must precede the write, since it ends every pending operation
  // on the socket.
  watch->stop = true;
  error_code ec;
  c->socket.cancel(ec);
  cancelReq();
  switch (outcome) {
    case Outcome::kRan:
      // The handler's answer is still written, but the connection is not used again.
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
  // Only the answer's own body is charged; bytes it shares with other answers are not, and HEAD
  // sends none. On refusal the fresh Response frees the large body before the 503 is written.
  if (outcome == Outcome::kRan && !head && !chargeAnswer(resp.body.size(), charged.bytes)) {
    hook("over-budget");
    resp = Response{};
    WriteError(resp, "503 Service Unavailable", 503);
    keepAlive = false;
  }
  keepAlive = keepAlive && !c->closeRequested && !isShuttingDown() &&
              !EqualFold(resp.headers.Get("Connection"), "close");
  BeastResponse res = toWire(resp, version, keepAlive, head);
  // Must follow toWire, which measures the body for Content-Length. For HEAD, res holds no
  // reference to these bytes, so they can be freed before the write.
  if (head) {
    // The answer to HEAD has its length, not its bytes.
    resp.body = std::string();
    resp.shared.reset();
  }
  error_code writeErr = co_await writeAnswer(c, res);
  co_return !writeErr && keepAlive;
}

asio::awaitable<int> Server::Impl::readRequest(const ConnPtr& c, Parser& parser, Hold& hold) {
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
      // The call that completes the header reports its size in n. The framing is checked at once,
      // so a request whose body length is in doubt is refused before its body is read.
      if (!headerChecked && parser.is_header_done()) {
        headerChecked = true;
        headerBytes = n;
        if (int code = framingFailure(parser.get())) co_return code;
      }
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::header_limit) co_return 431;
      if (ec == bhttp::error::body_limit) co_return 413;
      if (ec) co_return 400;
      // No progress and no error means the parser needs more input; going round again would loop
      // forever.
      if (n == 0) break;
    }
    if (parser.is_done()) co_return 0;
    // Unparsed bytes are a header, a chunk line or trailers: all of them
    // count toward the header limit.
    size_t limit =
        std::max<size_t>(opts.headerLimit - std::min(headerBytes, opts.headerLimit), 1024);
    // With a header limit of 8192 and a parsed header of 3000 bytes, 5192 bytes may wait unparsed.
    // The inner min keeps the subtraction from wrapping, and 1024 bytes remain allowed even when
    // the header used up its limit.
    if (conn.buffer.size() >= limit) co_return 431;
    size_t want = std::min(kReadChunk, limit - conn.buffer.size());
    // Room is reserved before the read, so bytes are never taken from the socket ahead of their
    // place in the budget.
    if (!co_await reserve(c, hold, want)) co_return -1;
    auto [ec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(want),
                                                        asio::as_tuple(asio::use_awaitable));
    conn.buffer.commit(n);
    hold.bytes += n;
    // Not a failure: the socket just had nothing to give, so wait until it is readable and try
    // again.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await conn.socket.async_wait(tcp::socket::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
      if (wec) co_return -1;
      continue;
    }
    // The end of the stream arrives here too: a client that leaves in the middle of a request gets
    // no answer.
    if (ec) co_return -1;
  }
}

int Server::Impl::framingFailure(const Parser::value_type& h) {
  // Codings are gathered across all Transfer-Encoding fields in order, so "gzip" and "chunked" in
  // two fields count the same as "gzip, chunked" in one.
  std::vector<std::string> codings;
  bool present = false;
  for (const auto& field : h) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view v(field.value().data(), field.value().size());
    while (true) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      // Parameters after ";" are cut off, and empty list items, as in "gzip,,chunked", are skipped
      // below.
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) {
        std::string lower(item);
        // Coding names are case-insensitive. The cast matters because tolower is undefined for
        // negative char values.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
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
  // "gzip, chunked" passes and "chunked, gzip" gets 400, as does a field with no coding in it.
  // "br, chunked" has already got 501 above.
  if (codings.empty() || codings.back() != "chunked") return 400;
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return 400;
  // A Content-Length beside chunked would give the body two different ends.
  if (h.version() < 11 || h.count(bhttp::field::content_length) > 0) return 400;
  return 0;
}

asio::awaitable<void> Server::Impl::refuse(const ConnPtr& c, int code) {
  // toWire only refers to the body, so failure has to be a local that lives until writeAnswer is
  // done.
  const Response failure = readFailure(code);
  BeastResponse res = toWire(failure, 11, false, false);
  error_code wec = co_await writeAnswer(c, res);
  if (wec) co_return;
  error_code ec;
  // Ending only the sending side tells the client that the answer is complete while its remaining
  // bytes can still be read.
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer limit(c->socket.get_executor());
  limit.expires_after(kLingerTime);
  // Closing the socket makes the pending read below fail, which ends the loop. A cancelled timer
  // arrives with an error and leaves the socket alone.
  limit.async_wait([c](error_code tec) {
    if (!tec) {
      error_code ignored;
      c->socket.close(ignored);
    }
  });
  std::array<char, 4096> scratch;
  size_t dropped = 0;
  // Draining stops at 256 KiB, after 500 ms or when the client closes, whichever comes first.
  // serveConn closes the socket afterwards.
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

asio::awaitable<error_code> Server::Impl::writeAnswer(const ConnPtr& c, BeastResponse& res) {
  bhttp::serializer<false, bhttp::span_body<const char>> sr(res);
  // writing also carries the timer's verdict: armWriteTimer clears it when it closes the
  // connection. writeProgress must be set before the timer is armed, as the deadline is computed
  // from it.
  c->writing = true;
  c->writeProgress = std::chrono::steady_clock::now();
  armWriteTimer(c);
  error_code ec;
  while (!sr.is_done()) {
    // The serializer remembers its position, so each pass continues where the last partial write
    // stopped.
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
  // If the flag is already false, the timer closed the socket. The caller then gets timed_out
  // instead of the error the closing caused, and no "write-failed" event is raised.
  const bool timedOut = !c->writing;
  c->writing = false;
  c->writeTimer.cancel();
  if (timedOut) co_return asio::error::timed_out;
  if (ec) hook("write-failed");
  co_return ec;
}

void Server::Impl::armWriteTimer(const ConnPtr& c) {
  c->writeTimer.expires_at(c->writeProgress + opts.writeTimeout);
  c->writeTimer.async_wait([this, c](error_code ec) {
    // The second test covers a wait that had completed just before the write ended, too late for
    // cancel.
    if (ec || !c->writing) return;
    // With a limit of 30 s and bytes written at 0 s and 20 s, the timer fires at 30 s, finds
    // progress 10 s old and waits again until 50 s.
    if (std::chrono::steady_clock::now() - c->writeProgress < opts.writeTimeout) {
      armWriteTimer(c);
      return;
    }
    c->writing = false;
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    {
      // The connection runs on its own strand, but lastWriteWarning is shared by all connections
      // and needs mu.
      sync::MutexLock lk(mu);
      if (dueLocked(lastWriteWarning) && opts.log) {
        opts.log->Warnf("http: a client took none of its answer for {} ms, closing its connection",
                        opts.writeTimeout.count());
      }
    }
    hook("write-timeout");
  });
}

asio::awaitable<void> Server::Impl::watchClient(ConnPtr c, std::shared_ptr<ClientWatch> w,
                                                CancelFunc cancel) {
  while (true) {
    auto [ec] =
        co_await c->socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    // Checked before ec, because serveRequest's cancel also ends the wait with an error.
    if (w->stop) co_return;
    if (!ec) {
      // With 3000 bytes buffered, 5192 more may be read. At zero the watch ends, since a socket
      // with unread data would keep reporting itself readable.
      size_t room = kFreeBytes > c->buffer.size() ? kFreeBytes - c->buffer.size() : 0;
      if (room == 0) co_return;
      size_t n = c->socket.read_some(c->buffer.prepare(room), ec);
      c->buffer.commit(n);
      if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    // Reached at the end of the stream or on a real error. The cancel ends req.ctx, by which the
    // handler pool knows to drop the job if it is still queued.
    w->gone = true;
    cancel();
    hook("client-gone");
    co_return;
  }
}

bool Server::Impl::peerClosed(Socket& socket) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  // A client's FIN moves the socket to CLOSE_WAIT even while its request lies unread, which a
  // plain read would not show yet. A failed query counts as closed.
  if (getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

}  // namespace diskmon::http
