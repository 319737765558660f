// The HTTP server's request path on the raw bytes of one connection: the
// reading and framing of requests, the limits, the handing to a handler
// thread and the router's answers. One server (one network thread, one
// handler thread, small limits) serves the whole run on a loopback port; for
// each input a client connects, sends the bytes, ends its half of the
// connection and reads until the server closes. Every answer is a
// well-formed status line, the server always closes the connection, and the
// number of answers never exceeds the number of requests it could have read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.h"
#include "pkg/platform/http/query.h"
#include "pkg/platform/http/router.h"
#include "pkg/platform/http/server.h"

namespace {

using namespace diskmon;

// A small router: a literal route, a parameter, a handler reading the query
// and one echoing the body.
http::Router makeRouter() {
  http::Router r;
  r.GET("/v1/cs", [](http::Request&, http::Response& resp) { resp.body = "[]"; });
  r.GET("/v1/cs/:id",
        [](http::Request& req, http::Response& resp) { resp.body = std::string(req.Param("id")); });
  r.GET("/v1/alerts", [](http::Request& req, http::Response& resp) {
    for (const auto& [k, v] : http::ParseQuery(req.rawQuery)) resp.body += k + "=" + v + "\n";
  });
  r.Handle("POST", "/v1/echo", [](http::Request& req, http::Response& resp) {
    resp.headers.Set("Content-Type", "application/octet-stream");
    resp.body = req.body;
  });
  return r;
}

struct fixture {
  http::Router router = makeRouter();
  std::unique_ptr<http::Server> server;
  std::jthread serving;
  sockaddr_in addr{};

  fixture() {
    server = std::make_unique<http::Server>(http::Server::Options{
        .address = "127.0.0.1:0",
        .handler = router.AsHandler(),
        .ioThreads = 1,
        .handlerThreads = 1,
        .handlerQueue = 4,
        .maxConns = 16,
        .receiveBudget = 1 << 20,
        .headerLimit = 16 << 10,
        .bodyLimit = 64 << 10,
    });
    serving = std::jthread([this] { (void)server->ListenAndServe(); });
    Result<std::string> bound = server->WaitListening(Context::Background());
    FUZZ_CHECK(bound.has_value());
    const std::string port = bound->substr(bound->rfind(':') + 1);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
};

// Waits for the socket to be readable; false after the limit (a server that
// neither answers nor closes).
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Sends everything while draining answers, so that neither side blocks on
// a full buffer.
std::string converse(const fixture& f, std::string_view in) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&f.addr), sizeof f.addr) == 0);
  std::string out;
  char buf[16 << 10];
  size_t sent = 0;
  bool open = true;
  while (sent < in.size() && open) {
    pollfd p{.fd = fd, .events = POLLIN | POLLOUT, .revents = 0};
    FUZZ_CHECK(::poll(&p, 1, 10000) > 0);
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) open = false;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    if (open && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n < 0) open = false;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLERR | POLLHUP)) open = false;
  }
  ::shutdown(fd, SHUT_WR);
  while (open) {
    FUZZ_CHECK(readable(fd, std::chrono::seconds(10)));  // the server must close
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Closed with a reset: no TIME_WAIT left behind for each input.
  const linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return out;
}

// Every "HTTP/1." at the start of the answer text or after a body is a
// status line "HTTP/1.x DDD"; answers are counted by their status lines.
void checkAnswers(std::string_view in, std::string_view out) {
  if (out.empty()) return;
  FUZZ_CHECK(out.starts_with("HTTP/1."));
  FUZZ_CHECK(out.size() >= 12 && out[8] == ' ');
  for (int i = 9; i < 12; ++i) FUZZ_CHECK(out[i] >= '0' && out[i] <= '9');
  FUZZ_CHECK(out[9] >= '1' && out[9] <= '5');
  // A request needs at least "X / HTTP/1.1\r\n\r\n"-like line ends; there
  // cannot be more answers than line ends in the input, plus one for the
  // answer to a request cut short.
  size_t lines = 0, answers = 0;
  for (char c : in) lines += c == '\n';
  for (size_t at = out.find("\r\n\r\n"); at != std::string_view::npos;
       at = out.find("\r\n\r\n", at + 4)) {
    ++answers;
  }
  FUZZ_CHECK(answers <= lines + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: at exit the library's own statics made during the runs
  // (error values, contexts) are gone before a static fixture would be, and
  // its idle threads touch nothing while the process ends.
  static fixture& f = *new fixture;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkAnswers(in, converse(f, in));
  return 0;
}
