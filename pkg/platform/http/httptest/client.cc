/*
 * Sends HTTP requests from tests in two ways. Fetch hands a whole request to libcurl, whose
 * callbacks append body bytes and header lines to the Reply. RawConn works on the bare socket: its
 * reading methods share buffered_, which holds bytes received but not yet handed out, so a read
 * that takes in more than one response loses nothing. A caller dials, sends, then reads, and the
 * destructor closes the socket.
 */
#include "pkg/platform/http/httptest/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "pkg/platform/http/message.h"

namespace diskmon::http::httptest {

namespace {

// libcurl calls this for each piece of the body. Returning anything but the full byte count would
// make it abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t appendHeader(char* data, size_t size, size_t n, void* out) {
  auto* headers = static_cast<std::vector<std::string>*>(out);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A new status line (after a 100 Continue) starts the headers afresh.
  if (line.starts_with("HTTP/")) headers->clear();
  if (!line.empty() && !line.starts_with("HTTP/")) headers->push_back(line);
  return size * n;
}

std::string headerValue(const std::vector<std::string>& headers, const std::string& name) {
  for (const std::string& h : headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos || !EqualFold(h.substr(0, colon), name)) continue;
    size_t start = h.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : h.substr(start);
  }
  return "";
}

}  // namespace

std::string Reply::Header(const std::string& name) const { return headerValue(headers, name); }

Reply Fetch(const std::string& method, const std::string& url,
            const std::vector<std::string>& extraHeaders, const std::string& body) {
  static std::once_flag init;
  // libcurl needs its global setup before the first handle is made; call_once keeps it to one run
  // even when several threads call Fetch.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Reply r;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : extraHeaders) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // With only the method name changed, libcurl would wait for the body that a HEAD answer may
  // announce but does not carry.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // libcurl keeps a pointer to the body, not a copy, so body must live until the transfer ends.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // The status stays 0 here, while headers and body keep whatever arrived before the failure.
    r.error = curl_easy_strerror(rc);
  } else {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    r.status = static_cast<int>(code);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

Result<RawConn> RawConn::Dial(const std::string& addr, int receiveBuffer) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("bad address {}", addr));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return Fail(Errorf("bad address {}", addr));
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", strerror(errno)));
  if (receiveBuffer > 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
    // The message is built before close, which may overwrite errno.
    Error err = Errorf("setsockopt: {}", strerror(errno));
    close(fd);
    return Fail(err);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error err = Errorf("connect {}: {}", addr, strerror(errno));
    close(fd);
    return Fail(err);
  }
  return RawConn(fd);
}

RawConn::RawConn(RawConn&& other) noexcept : fd_(other.fd_), buffered_(std::move(other.buffered_)) {
  // -1 marks the moved-from object as owning no socket, so its destructor does not close the
  // descriptor a second time.
  other.fd_ = -1;
}

RawConn::~RawConn() {
  if (fd_ >= 0) close(fd_);
}

Error RawConn::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, so off advances by what it took. MSG_NOSIGNAL makes a
    // closed connection show up as an error instead of a SIGPIPE, which by default would end the
    // test process.
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) return Errorf("send: {}", strerror(errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

void RawConn::CloseWrite() { shutdown(fd_, SHUT_WR); }

Result<Reply> RawConn::ReadResponse() {
  auto fill = [&]() -> bool {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  // The whole buffer is searched again after each read, so an end mark split across two reads is
  // still found.
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return Fail(Error::New("connection closed before the response headers"));
  }
  Reply r;
  std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the three digits of the code starting at offset 9.
  if (status.size() < 12) return Fail(Errorf("bad status line {}", status));
  r.status = std::stoi(status.substr(9, 3));
  while (lineEnd != std::string::npos) {
    size_t next = head.find("\r\n", lineEnd + 2);
    // lineEnd is where the line break before this header starts, so the text begins 2 further on.
    // With lineEnd 15 and next 34, the header is the 17 characters from 17; the last header has no
    // next and takes the rest.
    r.headers.push_back(head.substr(
        lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2));
    lineEnd = next;
  }
  std::string length = r.Header("Content-Length");
  size_t n = length.empty() ? 0 : std::stoul(length);
  while (buffered_.size() < n) {
    if (!fill()) return Fail(Error::New("connection closed before the end of the body"));
  }
  r.body = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return r;
}

bool RawConn::WaitClosed() {
  char buf[256];
  while (true) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return buffered_.empty();
    // A reset counts as a close too. Either way, bytes left in buffered_, even from an earlier
    // read, make the answer false.
    if (n < 0) return errno == ECONNRESET && buffered_.empty();
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

Error RawConn::ReadAtLeast(size_t n) {
  char buf[4096];
  while (buffered_.size() < n) {
    // Asking only for what is missing leaves later bytes in the kernel's receive buffer, so this
    // call does not drain more of the server's output than the test wants.
    ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - buffered_.size()), 0);
    if (got == 0) return Error::New("connection closed");
    if (got < 0) return Errorf("recv: {}", strerror(errno));
    buffered_.append(buf, static_cast<size_t>(got));
  }
  return {};
}

std::string RawConn::ReadUntilClosed() {
  char buf[65536];
  while (true) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    buffered_.append(buf, static_cast<size_t>(n));
  }
  // The exchange empties buffered_, so the same bytes are not handed out twice.
  return std::exchange(buffered_, std::string());
}

std::string RequestText(const std::string& method, const std::string& path,
                        const std::vector<std::string>& extraHeaders) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: test\r\n";
  for (const std::string& h : extraHeaders) text += h + "\r\n";
  return text + "\r\n";
}

}  // namespace diskmon::http::httptest
