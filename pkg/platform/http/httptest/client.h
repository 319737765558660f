// Test clients for HTTP servers on this machine.
//
// Fetch makes one request with libcurl (which decodes nothing unless asked):
//
//   httptest::Reply r = httptest::Fetch("GET", "http://" + addr + "/v1/cs");
//   EXPECT_EQ(r.status, 200);
//
// RawConn is a plain TCP connection for what a full client hides: keeping a
// connection idle, sending malformed requests, seeing the server close it.
#pragma once

#include <string>
#include <vector>

#include "pkg/platform/error/error.h"

namespace diskmon::http::httptest {

struct Reply {
  int status = 0;  // 0 when the request failed; error then says why
  std::string error;
  // Header lines of the final response, as "Name: value".
  std::vector<std::string> headers;
  std::string body;

  // The value of the first header named name (any case), or "".
  std::string Header(const std::string& name) const;
};

// Sends one request; extraHeaders are "Name: value" lines. Redirects are
// not followed; the body is returned as received (compressed when the server
// compressed it).
Reply Fetch(const std::string& method, const std::string& url,
            const std::vector<std::string>& extraHeaders = {}, const std::string& body = "");

class RawConn {
 public:
  // Connects to "host:port" (IPv4); a receiveBuffer above 0 is set as the
  // socket's SO_RCVBUF before connecting, for a client that holds little of
  // what the server sends.
  static Result<RawConn> Dial(const std::string& addr, int receiveBuffer = 0);
  RawConn(RawConn&& other) noexcept;
  RawConn& operator=(RawConn&&) = delete;
  ~RawConn();

  Error Send(const std::string& data);
  // Ends the sending direction (the server reads end of stream); replies
  // can still be read.
  void CloseWrite();
  // Reads one response (headers and a Content-Length body).
  Result<Reply> ReadResponse();
  // Blocks until the server closes the connection; true when it closed
  // without sending anything more.
  bool WaitClosed();
  // Reads until at least n bytes have come (kept for ReadResponse); fails
  // when the connection closes first.
  Error ReadAtLeast(size_t n);
  // Reads until the server closes or resets the connection: every byte
  // received, those read before included.
  std::string ReadUntilClosed();

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffered_;
};

// A request line and headers for RawConn: "GET path HTTP/1.1" with Host and
// the extra lines, ended by an empty line.
std::string RequestText(const std::string& method, const std::string& path,
                        const std::vector<std::string>& extraHeaders = {});

}  // namespace diskmon::http::httptest
