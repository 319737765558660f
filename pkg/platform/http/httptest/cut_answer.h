// A one-shot HTTP server for tests of what a client reports when an answer
// is cut short after a connection that needed a second try.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "pkg/platform/thread/thread.h"

namespace diskmon::http::httptest {

// A one-shot server on [::1] only, reached as "localhost": a client tries
// 127.0.0.1 first, is refused there, and connects to ::1. It answers the
// first request with a head that promises more body than it sends, then
// closes the connection.
class CutAnswerOnIPv6 {
 public:
  CutAnswerOnIPv6() {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin6_port);
    serving_ = thread::Start("cut-answer", [this] {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 10'000) != 1) return;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);
      const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
      (void)!write(c, answer.data(), answer.size());
      close(c);
    });
  }
  ~CutAnswerOnIPv6() {
    if (serving_.joinable()) serving_.join();
    if (fd_ >= 0) close(fd_);
  }
  // 0 when ::1 cannot be listened on here.
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread serving_;
};

}  // namespace diskmon::http::httptest
