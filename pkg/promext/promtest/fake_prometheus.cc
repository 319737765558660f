/*
 * Serves canned HTTP/1.1 answers on a loopback socket, with one thread accepting connections and a
 * thread for each connection. A connection thread alternates readRequest and handle; handle takes
 * a copy of the configured Answer from answerFor, and the answer's kind picks the method that
 * writes the bytes. mu_ guards the configured answers, the records and the counters watched
 * through cv_, while connsMu_ guards the connection list. Stopping is signalled through stopFd_,
 * an eventfd that is written once and not read back, so it stays readable for the accept loop and
 * the connection threads alike.
 */
#include "pkg/promext/promtest/fake_prometheus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "pkg/platform/json/writer.h"

namespace diskmon::promext::promtest {
namespace {

constexpr std::string_view kQueryPath = "/api/v1/query";
constexpr std::string_view kConfigPath = "/api/v1/status/config";
constexpr std::string_view kDefaultConfigYAML = "global:\n  scrape_interval: 1m\n";
// The evaluation time written into canned answers.
constexpr std::string_view kTimestamp = "1700000000.123";
// Tested before each receive of at most 16384 bytes, so an unfinished head can reach 65536 + 16384
// = 81920 bytes before it is given up.
constexpr size_t kMaxHeaderBytes = 64 << 10;

// Reads errno, so it has to run before any cleanup call such as close, which may overwrite it.
Error SysError(std::string_view op) { return Errorf("{}: {}", op, std::strerror(errno)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, and char may be signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's characters and lives no longer than they do.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Gives 0 to 15 for a hex digit in either case, and -1 for anything else, which FormUnescape uses
// as its validity test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form-encoded component; bad escapes stay as they are.
std::string FormUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, a '+'. Decoded characters are not looked at again, so
      // that '+' does not turn into a space.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Appends to out, keeping order and duplicates, so the query string and the body can be parsed
// into one list. Splitting comes before decoding, so an escaped '&' or '=' stays part of its text.
// For example, "a=1&&b" gives ("a", "1") and ("b", "").
void ParseForm(std::string_view s, std::vector<std::pair<std::string, std::string>>* out) {
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' separates, so "query=a=b" has the value "a=b".
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out->emplace_back(FormUnescape(part), "");
    } else {
      out->emplace_back(FormUnescape(part.substr(0, eq)), FormUnescape(part.substr(eq + 1)));
    }
  }
}

std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Compresses in one call. On false, out may hold partial data and must not be used.
bool Gzip(std::string_view in, std::string* out) {
  z_stream zs{};
  // For zlib, 15 is the largest window and adding 16 asks for a gzip header and trailer instead of
  // the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  // deflateBound needs the initialised stream. With this much room a single deflate with Z_FINISH
  // can complete, so no output loop is needed.
  out->resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is the number of bytes really written; the spare room is dropped here.
  out->resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Builds an object such as {"job":"a"}, in the order given and without merging repeated names. No
// labels give {}.
std::string Labels(const LabelList& labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ",";
    out += QuoteJSON(labels[i].first) + ":" + QuoteJSON(labels[i].second);
  }
  return out + "}";
}

// Puts result in as it stands, so it must already be valid JSON; only the warnings are escaped
// here. The warnings key is left out when there are none.
std::string Success(std::string_view resultType, std::string_view result,
                    const std::vector<std::string>& warnings) {
  std::string out = R"({"status":"success","data":{"resultType":")";
  out += resultType;
  out += R"(","result":)";
  out += result;
  out += "}";
  if (!warnings.empty()) {
    out += R"(,"warnings":[)";
    for (size_t i = 0; i < warnings.size(); ++i) {
      if (i > 0) out += ",";
      out += QuoteJSON(warnings[i]);
    }
    out += "]";
  }
  return out + "}";
}

}  // namespace

std::string QuoteJSON(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::string VectorJSON(const std::vector<SampleSpec>& samples,
                       const std::vector<std::string>& warnings) {
  std::string result = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) result += ",";
    // The time is a bare number and the value a quoted string, as in [1700000000.123,"1.5"].
    // Quoting is what allows values such as NaN, which JSON numbers cannot express.
    result += R"({"metric":)" + Labels(samples[i].labels) + R"(,"value":[)" +
              std::string(kTimestamp) + "," + QuoteJSON(samples[i].value) + "]}";
  }
  result += "]";
  return Success("vector", result, warnings);
}

std::string MatrixJSON(const std::vector<SampleSpec>& series) {
  std::string result = "[";
  for (size_t i = 0; i < series.size(); ++i) {
    if (i > 0) result += ",";
    // The double brackets make a list of points holding one point, where a vector has a bare pair
    // under "value".
    result += R"({"metric":)" + Labels(series[i].labels) + R"(,"values":[[)" +
              std::string(kTimestamp) + "," + QuoteJSON(series[i].value) + "]]}";
  }
  result += "]";
  return Success("matrix", result, {});
}

std::string ScalarJSON(std::string_view value) {
  // The result is the pair itself, with no surrounding list and no labels.
  return Success("scalar", "[" + std::string(kTimestamp) + "," + QuoteJSON(value) + "]", {});
}

std::string StringJSON(std::string_view value) {
  return Success("string", "[" + std::string(kTimestamp) + "," + QuoteJSON(value) + "]", {});
}

std::string ErrorJSON(std::string_view errorType, std::string_view error) {
  return R"({"status":"error","errorType":)" + QuoteJSON(errorType) + R"(,"error":)" +
         QuoteJSON(error) + "}";
}

std::string ConfigJSON(std::string_view yaml) {
  return R"({"status":"success","data":{"yaml":)" + QuoteJSON(yaml) + "}}";
}

// Leaves kind at kReply and the content type at its JSON default, so the answer is sent as an
// ordinary reply.
Answer Answer::JSON(std::string body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::Vector(const std::vector<SampleSpec>& samples,
                      const std::vector<std::string>& warnings) {
  return JSON(VectorJSON(samples, warnings));
}

Answer Answer::APIError(std::string_view errorType, std::string_view error, int status) {
  return JSON(ErrorJSON(errorType, error), status);
}

Answer Answer::Text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.contentType = "text/plain; charset=utf-8";
  a.body = std::move(body);
  return a;
}

Answer Answer::Config(std::string_view yaml) { return JSON(ConfigJSON(yaml)); }

Answer Answer::Close() {
  Answer a;
  a.kind = Kind::kClose;
  return a;
}

Answer Answer::Hang() {
  Answer a;
  a.kind = Kind::kHang;
  return a;
}

// Changes only the kind, so status, body and encoding are those of full. An answer has one kind:
// in Stall(Cut(x)) the outer wrapper replaces the inner one.
Answer Answer::Stall(Answer full) {
  full.kind = Kind::kStall;
  return full;
}

Answer Answer::Trickle(Answer full, std::chrono::milliseconds every) {
  full.kind = Kind::kTrickle;
  full.trickleEvery = every;
  return full;
}

// The body must already be in the named encoding, or deliberately not be. A non-empty
// contentEncoding also keeps render from compressing it.
Answer Answer::Encoded(std::string contentEncoding, std::string body) {
  Answer a = JSON(std::move(body));
  a.contentEncoding = std::move(contentEncoding);
  return a;
}

Answer Answer::Cut(Answer full) {
  full.kind = Kind::kCut;
  return full;
}

Answer Answer::Gated(Answer full) {
  full.kind = Kind::kGated;
  return full;
}

// Status, body and headers of this answer are not used; streamGzip writes a fixed head of its own.
Answer Answer::GzipStream() {
  Answer a;
  a.kind = Kind::kGzipStream;
  return a;
}

Result<std::unique_ptr<FakePrometheus>> FakePrometheus::Start() { return Start(Options{}); }

Result<std::unique_ptr<FakePrometheus>> FakePrometheus::Start(Options options) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket"));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below then writes the chosen one back
  // into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error text is taken before close can change errno.
    Error err = SysError("listen on 127.0.0.1:0");
    close(fd);
    return Fail(err);
  }
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    Error err = SysError("eventfd");
    close(fd);
    return Fail(err);
  }
  // From here the object owns both descriptors and its destructor closes them; the failure paths
  // above close fd by hand.
  std::unique_ptr<FakePrometheus> fake(
      new FakePrometheus(std::move(options), fd, stopFd, ntohs(addr.sin_port)));
  // Started only once the object is fully built. The raw pointer stays good when the unique_ptr is
  // moved, because the object itself stays in place on the heap.
  fake->acceptThread_ = std::jthread([p = fake.get()] { p->acceptLoop(); });
  return fake;
}

FakePrometheus::FakePrometheus(Options options, int listenFd, int stopFd, uint16_t port)
    : options_(std::move(options)),
      listenFd_(listenFd),
      stopFd_(stopFd),
      port_(port),
      defaultQuery_(Answer::Vector({})),
      config_(Answer::Config(kDefaultConfigYAML)) {}

FakePrometheus::~FakePrometheus() {
  uint64_t one = 1;
  // Makes stopFd_ readable, which wakes the threads polling it. An interrupted write is repeated,
  // since the joins below depend on it.
  while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // The accept thread goes first, so no connection can be added after the list is taken below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<Conn> conns;
  {
    sync::MutexLock lock(connsMu_);
    // The list is moved out so that the joins run without connsMu_: serve locks it as its last
    // step, and joining under the lock would deadlock. Swapping a std::list keeps its elements in
    // place, so the Conn pointers held by the threads stay valid.
    conns.swap(conns_);
  }
  for (Conn& c : conns) {
    if (c.thread.joinable()) c.thread.join();
    close(c.fd);
  }
  // Closed only after the joins, because the threads poll these descriptors until they end.
  close(listenFd_);
  close(stopFd_);
}

std::string FakePrometheus::Address() const {
  return fmt::format("http://127.0.0.1:{}{}", port_, options_.pathPrefix);
}

void FakePrometheus::SetQuery(std::string query, Answer answer) {
  sync::MutexLock lock(mu_);
  // Replaces an earlier answer for the same text. Requests already being answered go on with their
  // own copy.
  queries_.insert_or_assign(std::move(query), std::move(answer));
}

void FakePrometheus::SetDefaultQuery(Answer answer) {
  sync::MutexLock lock(mu_);
  defaultQuery_ = std::move(answer);
}

void FakePrometheus::SetConfig(Answer answer) {
  sync::MutexLock lock(mu_);
  config_ = std::move(answer);
}

std::vector<std::string> FakePrometheus::Queries() const {
  sync::MutexLock lock(mu_);
  return queryTexts_;
}

std::vector<Request> FakePrometheus::Requests() const {
  sync::MutexLock lock(mu_);
  return requests_;
}

int FakePrometheus::ConfigRequests() const {
  sync::MutexLock lock(mu_);
  return configRequests_;
}

int FakePrometheus::GzipReplies() const {
  sync::MutexLock lock(mu_);
  return gzipReplies_;
}

int FakePrometheus::Hanging() const {
  sync::MutexLock lock(mu_);
  return hanging_;
}

int FakePrometheus::AbandonedStreams() const {
  sync::MutexLock lock(mu_);
  return abandonedStreams_;
}

bool FakePrometheus::WaitForAbandonedStreams(int n, std::chrono::milliseconds limit) const {
  sync::MutexLock lock(mu_);
  // The count only grows, so streams abandoned before this call count as well.
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return abandonedStreams_ >= n; });
}

bool FakePrometheus::WaitForHanging(int n, std::chrono::milliseconds limit) const {
  sync::MutexLock lock(mu_);
  // hanging_ falls again when a client leaves, so this waits for n requests held at the same time,
  // not n in total.
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return hanging_ >= n; });
}

bool FakePrometheus::WaitForConfigRequests(int n, std::chrono::milliseconds limit) const {
  sync::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return configRequests_ >= n; });
}

int FakePrometheus::Gated() const {
  sync::MutexLock lock(mu_);
  return gated_;
}

bool FakePrometheus::WaitForGated(int n, std::chrono::milliseconds limit) const {
  sync::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return gated_ >= n; });
}

void FakePrometheus::OpenGates() {
  sync::MutexLock lock(mu_);
  // Nothing sets this back to false, so the gates stay open for the life of the object.
  gatesOpen_ = true;
  notify();
}

// Wakes all waiters because waits for different conditions share cv_; waking just one could pick a
// thread whose condition has not changed. Callers hold mu_ while they change the state and call
// this.
void FakePrometheus::notify() { cv_.NotifyAll(); }

void FakePrometheus::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop is looked at before accepting, so a pending connection does not delay the shutdown.
    if (fds[1].revents != 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sync::MutexLock lock(connsMu_);
    // Finished connections are joined and closed here; the rest at the end.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        // Joining with connsMu_ held does not deadlock: done is set under that lock in the
        // thread's last step, and the thread does not ask for it again.
        it->thread.join();
        close(it->fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // A std::list keeps elements at their addresses while others come and go, which the pointer
    // handed to the thread relies on.
    Conn& c = conns_.emplace_back();
    // Set before the thread starts, since serve reads it without taking the lock.
    c.fd = fd;
    c.thread = std::jthread([this, conn = &c] { serve(conn); });
  }
}

namespace {

// Waits until fd is ready for events; false when the fake stops first.
bool WaitReady(int fd, int stopFd, short events) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop wins when both descriptors are ready.
    if (fds[1].revents != 0) return false;
    // Errors and hang-ups count as ready too; the caller's next send or recv then reports them.
    if (fds[0].revents != 0) return true;
  }
}

// Tries to send first and waits only when the socket is full. True means the kernel has taken all
// the bytes, not that the peer has read them; empty data gives true at once.
bool SendAll(int fd, int stopFd, std::string_view data) {
  while (!data.empty()) {
    // MSG_DONTWAIT keeps blocking inside WaitReady, where a stop is noticed. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE, whose default action ends
    // the process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitReady(fd, stopFd, POLLOUT)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Appends what arrives to buf; false when the peer closed or the fake stops.
bool ReceiveMore(int fd, int stopFd, std::string* buf) {
  for (;;) {
    char chunk[16 << 10];
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf->append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno != EAGAIN && errno != EINTR) return false;
    if (!WaitReady(fd, stopFd, POLLIN)) return false;
  }
}

}  // namespace

void FakePrometheus::serve(Conn* conn) {
  // Lives as long as the connection, so bytes received beyond one request are kept for the next.
  std::string buf;
  Request req;
  bool keepAlive = false;
  while (readRequest(conn->fd, &buf, &req, &keepAlive) && handle(conn->fd, req, keepAlive)) {
  }
  // The peer sees the end now; the descriptor is closed when the thread is
  // joined, so it cannot be reused while others may still refer to it.
  shutdown(conn->fd, SHUT_RDWR);
  sync::MutexLock lock(connsMu_);
  // Has to be the last use of conn: once the lock is released, the accept loop may join this
  // thread and erase the element.
  conn->done = true;
}

bool FakePrometheus::readRequest(int fd, std::string* buf, Request* req, bool* keepAlive) {
  size_t end;
  // The buffer is searched before receiving, so a request that has already arrived behind the
  // previous one is served without waiting for the socket.
  while ((end = buf->find("\r\n\r\n")) == std::string::npos) {
    if (buf->size() > kMaxHeaderBytes || !ReceiveMore(fd, stopFd_, buf)) return false;
  }
  *req = Request{};
  // head and the views cut from it point into buf, so whatever is kept must be copied into req
  // before the erase below.
  std::string_view head(buf->data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // Rejects a line with fewer than two spaces; with exactly one, both searches find the same
  // position.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req->method = std::string(line.substr(0, sp1));
  // In "GET /api/v1/query?query=up HTTP/1.1" the spaces are at 3 and 26, so the target is the 26 -
  // 3 - 1 = 22 characters between them.
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const bool http11 = line.substr(sp2 + 1) == "HTTP/1.1";
  size_t qmark = target.find('?');
  req->path = std::string(target.substr(0, qmark));
  if (qmark != std::string_view::npos) ParseForm(target.substr(qmark + 1), &req->params);
  std::string_view rest =
      lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits, so a port in a Host value survives. A repeated header
    // overwrites the earlier one.
    req->headers[Lower(Trim(h.substr(0, colon)))] = std::string(Trim(h.substr(colon + 1)));
  }
  // Drops the head and its four-byte terminator; buf now starts at the body.
  buf->erase(0, end + 4);

  if (req->headers.contains("transfer-encoding")) {
    // The length of such a body is unknown here, so the start of a next request could not be
    // found; the connection ends after the reply.
    reply(fd, *req, Answer::Text(501, "chunked bodies are not supported"), false);
    return false;
  }
  // Without a Content-Length header the body counts as empty.
  size_t length = 0;
  if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
    length = std::strtoull(it->second.c_str(), nullptr, 10);
  }
  if (auto it = req->headers.find("expect");
      it != req->headers.end() && Lower(it->second) == "100-continue") {
    // A client that sent this header may hold its body back until it sees this interim reply, so
    // it goes out before the wait for the body.
    if (!SendAll(fd, stopFd_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  while (buf->size() < length) {
    if (!ReceiveMore(fd, stopFd_, buf)) return false;
  }
  std::string_view body(buf->data(), length);
  auto ct = req->headers.find("content-type");
  // A prefix test, so a charset parameter after the type is accepted. Body parameters are appended
  // behind those of the query string.
  if (ct != req->headers.end() && ct->second.starts_with("application/x-www-form-urlencoded")) {
    ParseForm(body, &req->params);
  }
  // Removes just this body; bytes of a following request stay in buf.
  buf->erase(0, length);
  *keepAlive = http11;
  // HTTP/1.1 connections stay open by default and others do not. A Connection header overrides
  // that: "close" ends the connection and any other value keeps it.
  if (auto it = req->headers.find("connection"); it != req->headers.end()) {
    *keepAlive = Lower(it->second) != "close";
  }
  return true;
}

bool FakePrometheus::handle(int fd, const Request& req, bool keepAlive) {
  // A copy, so mu_ is not held during the slow socket work and a later change of the answers does
  // not affect this request.
  Answer a = answerFor(req);
  switch (a.kind) {
    case Answer::Kind::kClose:
      return false;
    case Answer::Kind::kHang:
      return hang(fd);
    case Answer::Kind::kStall:
      return stall(fd, req, a);
    case Answer::Kind::kTrickle:
      return trickle(fd, req, a);
    case Answer::Kind::kGzipStream:
      return streamGzip(fd);
    case Answer::Kind::kCut:
      return cut(fd, req, a);
    case Answer::Kind::kGated:
      return gated(fd, req, a);
    case Answer::Kind::kReply:
      break;
  }
  // Only a plain reply can leave the connection open; the special kinds all return false.
  return reply(fd, req, a, keepAlive) && keepAlive;
}

Answer FakePrometheus::answerFor(const Request& req) {
  sync::MutexLock lock(mu_);
  std::string_view path = req.path;
  if (!path.starts_with(options_.pathPrefix)) return Answer::Text(404, "404 page not found\n");
  path.remove_prefix(options_.pathPrefix.size());
  if (path == kConfigPath) {
    // Recorded before the answer is sent, so a client that has its reply can count on the request
    // showing in Requests.
    requests_.push_back(req);
    ++configRequests_;
    notify();
    return config_;
  }
  if (path != kQueryPath) return Answer::Text(404, "404 page not found\n");
  requests_.push_back(req);
  // The first parameter named "query" is used, so one in the URL wins over one in the body.
  const std::string* query = nullptr;
  for (const auto& [k, v] : req.params) {
    if (k == "query") {
      query = &v;
      break;
    }
  }
  notify();
  // Such a request appears in Requests but not in Queries. A parameter that is present but empty
  // is recorded and looked up as the empty text.
  if (!query) return Answer::APIError("bad_data", "invalid parameter \"query\": missing");
  queryTexts_.push_back(*query);
  auto it = queries_.find(*query);
  return it != queries_.end() ? it->second : defaultQuery_;
}

bool FakePrometheus::hang(int fd) {
  {
    sync::MutexLock lock(mu_);
    // Stalled answers come through here too, so they are included in the count.
    ++hanging_;
    notify();
  }
  // Held until the client closes the connection (readable with nothing to
  // read) or the fake stops.
  std::string ignored;
  while (ReceiveMore(fd, stopFd_, &ignored)) ignored.clear();
  {
    sync::MutexLock lock(mu_);
    --hanging_;
    notify();
  }
  return false;
}

// Builds the whole reply in memory so that callers can cut it at any byte. It may lock mu_, so
// callers must not hold it.
std::string FakePrometheus::render(const Request& req, const Answer& a, bool keepAlive,
                                   size_t* headSize) {
  std::string body = a.body;
  bool gzipped = false;
  // Compression needs the option, an answer without an encoding of its own and a non-empty body.
  // If the client does not accept gzip or Gzip fails, the plain body is used.
  if (options_.gzip && a.contentEncoding.empty() && !body.empty()) {
    auto it = req.headers.find("accept-encoding");
    std::string compressed;
    if (it != req.headers.end() && it->second.find("gzip") != std::string::npos &&
        Gzip(body, &compressed)) {
      body = std::move(compressed);
      gzipped = true;
    }
  }
  // body is final by now, so Content-Length counts the bytes that are sent, compressed or not.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                                a.status, Reason(a.status), a.contentType, body.size());
  if (gzipped) out += "Content-Encoding: gzip\r\n";
  if (!a.contentEncoding.empty()) out += "Content-Encoding: " + a.contentEncoding + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  *headSize = out.size();
  out += body;
  if (gzipped) {
    sync::MutexLock lock(mu_);
    // Counted when rendered, before sending, so stalled and cut replies are included.
    ++gzipReplies_;
  }
  return out;
}

bool FakePrometheus::reply(int fd, const Request& req, const Answer& a, bool keepAlive) {
  size_t head = 0;
  return SendAll(fd, stopFd_, render(req, a, keepAlive, &head));
}

bool FakePrometheus::stall(int fd, const Request& req, const Answer& a) {
  size_t head = 0;
  const std::string out = render(req, a, false, &head);
  // With a head of 100 bytes and 141 in all, this is 100 + 41 / 2 = 120. The head still announces
  // the full 41, so the client keeps expecting the rest.
  const size_t half = head + (out.size() - head) / 2;
  if (!SendAll(fd, stopFd_, std::string_view(out).substr(0, half))) return false;
  return hang(fd);
}

bool FakePrometheus::trickle(int fd, const Request& req, const Answer& a) {
  size_t head = 0;
  const std::string out = render(req, a, false, &head);
  if (!SendAll(fd, stopFd_, std::string_view(out).substr(0, head))) return false;
  for (size_t i = head; i < out.size(); ++i) {
    pollfd stop = {stopFd_, POLLIN, 0};
    // The poll doubles as the pause: 0 means the time ran out without a stop, and anything else
    // ends the reply. It comes before each byte, so three bytes at 10 ms take about 30 ms.
    if (poll(&stop, 1, static_cast<int>(a.trickleEvery.count())) != 0) return false;
    if (!SendAll(fd, stopFd_, std::string_view(out).substr(i, 1))) return false;
  }
  return false;
}

bool FakePrometheus::streamGzip(int fd) {
  // There is no Content-Length, so the body lasts until the connection closes.
  constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
      "Connection: close\r\n\r\n";
  if (!SendAll(fd, stopFd_, kHead)) return false;
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // Shared by all connection threads, which only read it; the const_cast below is there because
  // zlib's input pointer may not be const.
  static const std::string zeros(64 << 10, '\0');
  std::string out(16 << 10, '\0');
  bool sent = true;
  while (sent) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(zeros.size());
    // deflate may need several output buffers for one input block, so it is called until the block
    // is used up.
    while (sent && zs.avail_in > 0) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, Z_NO_FLUSH);
      const size_t n = out.size() - zs.avail_out;
      // deflate often keeps input back and yields nothing, so empty output is skipped. SendAll
      // waits while the socket is full, which holds the stream to the client's reading speed.
      if (n > 0) sent = SendAll(fd, stopFd_, std::string_view(out.data(), n));
    }
  }
  deflateEnd(&zs);
  // The loop ends when the client leaves or the fake stops; only the first counts as abandoned.
  if (!stopped()) {
    sync::MutexLock lock(mu_);
    ++abandonedStreams_;
    notify();
  }
  return false;
}

bool FakePrometheus::cut(int fd, const Request& req, const Answer& a) {
  size_t head = 0;
  const std::string out = render(req, a, false, &head);
  const size_t half = head + (out.size() - head) / 2;
  // The result does not matter, as the connection is closed either way. The client gets fewer
  // bytes than Content-Length announced.
  SendAll(fd, stopFd_, std::string_view(out).substr(0, half));
  return false;
}

bool FakePrometheus::gated(int fd, const Request& req, const Answer& a) {
  size_t head = 0;
  const std::string out = render(req, a, false, &head);
  // out ends with at least the blank line of the head, so it is not empty; for an empty body the
  // byte held back is the last one of that blank line.
  if (!SendAll(fd, stopFd_, std::string_view(out).substr(0, out.size() - 1))) return false;
  sync::MutexLock lock(mu_);
  // If the gates are already open, the count goes up and down under one hold of the lock, so Gated
  // and WaitForGated do not see this answer.
  ++gated_;
  notify();
  // The stop is seen through its descriptor: looked at between short waits.
  while (!gatesOpen_ && !stopped()) cv_.WaitFor(mu_, std::chrono::milliseconds(20));
  --gated_;
  notify();
  // Copied while mu_ is held, because the send below runs without it: SendAll can block, and other
  // threads need the lock meanwhile.
  const bool open = gatesOpen_;
  lock.Unlock();
  // When the fake stops with the gates closed, the last byte is not sent.
  if (open) SendAll(fd, stopFd_, std::string_view(out).substr(out.size() - 1));
  return false;
}

bool FakePrometheus::stopped() const {
  // A zero timeout makes this a check that does not wait, so gated can call it while holding mu_.
  pollfd stop = {stopFd_, POLLIN, 0};
  return poll(&stop, 1, 0) > 0;
}

}  // namespace diskmon::promext::promtest
