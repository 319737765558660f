/*
 * Runs Transfer against real sockets on the loopback interface and checks the answers and the
 * exact error texts. Most tests script a ScriptedServer with a function that writes raw HTTP
 * bytes, then call Transfer, directly or through Get, and compare the result with what the server
 * sent and recorded. The server thread appends requests under a mutex, and tests read them as
 * copies or wait for their number. An eventfd ends each wait of the server on its sockets, so a
 * test may leave an answer unfinished. The last tests pass a BodyBuffers of their own to see when
 * room is asked for and what happens when it is refused.
 */
#include "pkg/platform/curl/transfer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/http/gzip.h"
#include "pkg/platform/http/httptest/cut_answer.h"
#include "pkg/platform/http/httptest/ports.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::curl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One request as the server received it.
struct Received {
  std::string head;  // request line and header lines
  std::string body;
  int connection = 0;  // the number of the connection it came on, from 1

  // The value of the first header named name (as written), or "".
  std::string Header(std::string_view name) const {
    // The leading line break ties the match to the start of a header line, so text inside the
    // request line or inside another header's value is not taken for the name. The comparison is
    // case-sensitive.
    const std::string key = "\r\n" + std::string(name) + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    // For the last header no line break follows, because head ends before the blank line. find
    // then gives npos, and substr cuts the oversized count at the end of head.
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// An HTTP/1.1 server on 127.0.0.1 that answers with a script: for every
// request, answer(request, conn) writes what it likes to the connection and
// returns whether the connection stays open for the next request. It serves
// one connection at a time on a thread of its own; destruction stops it,
// also in the middle of an answer.
class ScriptedServer {
 public:
  // The answerer's view of a connection. It does not own its descriptors: serve closes the
  // connection and the server's destructor closes stopFd_.
  class Conn {
   public:
    // Writes data; false when the client is gone.
    bool Send(std::string_view data) {
      while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; without it SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // Waits until the client closes the connection or the server stops.
    void Hang() {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      char buf[256];
      while (poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN)) {
        // Bytes the client still sends are read and dropped, otherwise poll would report them
        // again at once. A result of 0 or less means the connection is closed or broken.
        if (::read(fd_, buf, sizeof buf) <= 0) return;
      }
    }
    // Pauses for d; false when the server stops meanwhile.
    bool Pause(std::chrono::milliseconds d) {
      pollfd p = {stopFd_, POLLIN, 0};
      // poll gives 0 only when the time ran out; a readable stopFd_ gives 1, which makes the pause
      // false and ends the answerer's loop.
      return poll(&p, 1, static_cast<int>(d.count())) == 0;
    }

   private:
    friend class ScriptedServer;
    Conn(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
    const int fd_;
    const int stopFd_;
  };
  using Answerer = std::function<bool(const Received&, Conn&)>;

  explicit ScriptedServer(Answerer answer) : answer_(std::move(answer)) {
    // The address is left with port 0, so the system picks a free port, and getsockname reads back
    // which one. Tests running side by side therefore do not collide.
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(listenFd_, 8), 0);
    EXPECT_EQ(getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and port_ is set. A client may connect as soon as the
    // constructor returns; it waits in the backlog until serve accepts it.
    serving_ = thread::Start("scripted-http", [this] { serve(); });
  }
  ~ScriptedServer() {
    // Nobody reads the eventfd, so after this one write it stays readable and every later poll on
    // it returns at once, whether in serve, readRequest, Hang or Pause.
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    // The thread must be done before the descriptors are closed, since it still polls them; a
    // closed number could be given to another socket meanwhile.
    serving_.join();
    close(listenFd_);
    close(stopFd_);
  }

  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // A copy, so that the caller can walk through it while the server thread adds further requests.
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks (real time, at most 10 s) until n requests came; whether they
  // did.
  bool WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    // The count runs from the server's start over all connections, so requests that came before
    // the call count too and the wait then returns at once.
    return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
  }

 private:
  // Answers run on this thread, so while one hangs or its connection stays open no other
  // connection is accepted. A client has to close its connection before the next one gets served.
  void serve() {
    int connections = 0;
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections;
      Conn conn(fd, stopFd_);
      // Kept for the whole connection, because one read may bring bytes of the following request
      // along.
      std::string buf;
      Received req;
      while (readRequest(fd, &buf, &req)) {
        req.connection = connections;
        {
          // The request is recorded before it is answered. WaitForRequests can thus return while
          // the answer still hangs, and a test that has its answer finds the request in
          // Requests().
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        cv_.notify_all();
        if (!answer_(req, conn)) break;
      }
      close(fd);
    }
  }

  // Reads the next request (head and Content-Length body); false when the
  // connection ends or the server stops.
  bool readRequest(int fd, std::string* buf, Received* req) {
    // Adds what one read brings to buf. It waits for the stop event as well, so an idle kept-open
    // connection does not block the destructor's join.
    auto fill = [&] {
      pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return false;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf->append(chunk, static_cast<size_t>(n));
      return true;
    };
    size_t end;
    // The head may arrive in pieces, so the whole buffer is searched again after each read.
    while ((end = buf->find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    req->head = buf->substr(0, end);
    // The 4 bytes of the blank line go too, so buf now starts with the body.
    buf->erase(0, end + 4);
    // Header searches req->head, which must be set by now. A request without the header, such as a
    // GET, has a body of size 0.
    const std::string length = req->Header("Content-Length");
    const size_t size = length.empty() ? 0 : std::stoul(length);
    while (buf->size() < size) {
      if (!fill()) return false;
    }
    req->body = buf->substr(0, size);
    // Only this request's body is removed; anything after it stays for the next call.
    buf->erase(0, size);
    return true;
  }

  const Answerer answer_;
  int listenFd_ = -1;
  // Starts at 0, which is not readable, until the destructor writes to it.
  const int stopFd_ = eventfd(0, EFD_CLOEXEC);
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> requests_;  // guarded by mu_
  std::jthread serving_;
};

// A complete answer with a Content-Length body.
std::string Reply(int status, std::string_view body, std::vector<std::string> headers = {}) {
  // The length counts the body as sent, so for a gzip body it is the compressed size. Reply(200,
  // "ok") announces 2 bytes, and the client knows the answer's end without the connection being
  // closed.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// A server that answers every request with the same bytes.
ScriptedServer::Answerer Always(std::string answer) {
  // The closure owns the bytes, so the caller's string may go. Returning Send's result keeps the
  // connection open as long as the client takes the answer.
  return [answer = std::move(answer)](const Received&, ScriptedServer::Conn& c) {
    return c.Send(answer);
  };
}

// Compresses to the zlib format, which is what HTTP calls "deflate". size goes in as the room
// available, the worst case from compressBound, and comes out as the bytes written, to which the
// string is then cut.
std::string Deflate(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
            Z_OK);
  out.resize(size);
  return out;
}

Result<Answer> Get(const std::string& url, const Options& options = {},
                   const Context& ctx = Context::Background()) {
  // A new handle for each call: its connection closes on return, which frees the one-at-a-time
  // server for the next call.
  Handle h;
  return Transfer(ctx, h, {.url = url}, options);
}

// The cases cover a masked URL given as shown, which replaces url in the text, a form, which turns
// Get into Post, and control characters, which come out as escapes inside the quotes.
TEST(RequestTest, NameStartsEveryErrorText) {
  struct Case {
    Request req;
    std::string want;
  } cases[] = {
      {{.url = "http://h/x"}, "Get \"http://h/x\""},
      {{.url = "http://u:pw@h/x", .shown = "http://u:xxxxx@h/x"}, "Get \"http://u:xxxxx@h/x\""},
      {{.url = "http://h/q", .form = "query=up"}, "Post \"http://h/q\""},
      {{.url = "http://h/\a\x01"}, "Get \"http://h/\\a\\x01\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.req.Name(), c.want);
}

// A unit is used only if it divides the size: 1025 stays in bytes, and 1 MiB plus 1024 bytes is
// 1025 KiB. MiB is the largest unit, so 3 GiB reads 3072 MiB.
TEST(SizeTextTest, LargestWholeUnit) {
  struct Case {
    size_t n;
    const char* want;
  } cases[] = {
      {0, "0 bytes"},         {1000, "1000 bytes"},          {1024, "1 KiB"},
      {1025, "1025 bytes"},   {16 << 10, "16 KiB"},          {(1 << 20) + 1024, "1025 KiB"},
      {256 << 20, "256 MiB"}, {size_t{3} << 30, "3072 MiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(SizeText(c.n), c.want) << c.n;
}

TEST(TransferTest, GetsAndPostsAndReturnsEveryStatus) {
  ScriptedServer server([](const Received& r, ScriptedServer::Conn& c) {
    // The status depends on the method so that a 500 is checked to come back as an answer and not
    // as an error. The body echoes the request line and the form, which shows that the form is
    // sent as given.
    const int status = r.head.starts_with("POST") ? 500 : 201;
    return c.Send(Reply(status, r.head.substr(0, r.head.find("\r\n")) + "|" + r.body));
  });
  struct Case {
    std::optional<std::string> form;
    long wantStatus;
    std::string wantBody;
  } cases[] = {
      {std::nullopt, 201, "GET /path?a=1 HTTP/1.1|"},
      {"query=up+1", 500, "POST /path?a=1 HTTP/1.1|query=up+1"},
  };
  for (const Case& c : cases) {
    Handle h;
    auto a = Transfer(Context::Background(), h, {.url = server.URL("/path?a=1"), .form = c.form});
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->status, c.wantStatus);
    EXPECT_EQ(a->body, c.wantBody);
  }
  const std::vector<Received> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].Header("Content-Type"), StartsWith("application/x-www-form-urlencoded"));
  // Clients that send "Expect: 100-continue" may hold the body back for an interim answer, which
  // this server never gives.
  for (const Received& r : reqs) EXPECT_THAT(r.head, Not(HasSubstr("Expect:")));
}

TEST(TransferTest, AHandleKeepsItsConnection) {
  ScriptedServer server(Always(Reply(200, "ok")));
  {
    Handle h;
    for (int i = 0; i < 3; ++i) {
      auto a = Transfer(Context::Background(), h, {.url = server.URL()});
      ASSERT_TRUE(a) << a.error().Text();
    }
  }  // closes the connection: the server serves one at a time
  auto fresh = Get(server.URL());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  std::vector<int> connections;
  for (const Received& r : server.Requests()) connections.push_back(r.connection);
  // The three transfers on one handle share connection 1; the fresh handle in Get opens connection
  // 2.
  EXPECT_THAT(connections, ElementsAre(1, 1, 1, 2));
}

TEST(TransferTest, RedirectsAreFollowedWithinTheProtocols) {
  ScriptedServer server([](const Received& r, ScriptedServer::Conn& c) {
    // The space after the path makes the match exact, so the redirect's target /new falls through
    // to the 200 answer.
    if (r.head.starts_with("GET /old ")) return c.Send(Reply(302, "", {"Location: /new"}));
    if (r.head.starts_with("GET /ftp ")) {
      return c.Send(Reply(302, "", {"Location: ftp://127.0.0.1/x"}));
    }
    return c.Send(Reply(200, "moved here"));
  });
  auto a = Get(server.URL("/old"));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->body, "moved here");
  auto ftp = Get(server.URL("/ftp"));
  ASSERT_FALSE(ftp);
  // The error names the URL that was requested, not the redirect's target.
  EXPECT_THAT(ftp.error().Text(), StartsWith("Get \"" + server.URL("/ftp") + "\": "));
  EXPECT_THAT(Get("ftp://127.0.0.1/x").error().Text(), HasSubstr("ftp"));
}

TEST(TransferTest, GzipIsAskedForUnlessToldAndDecodedEitherWay) {
  const std::string body = "a body worth compressing, a body worth compressing";
  // The server sends gzip whatever the request asked for, so the second case shows decoding after
  // "identity" was asked for.
  ScriptedServer server(Always(Reply(200, *http::Gzip(body), {"Content-Encoding: gzip"})));
  struct Case {
    bool askGzip;
    std::string wantAsked;
  } cases[] = {{true, "gzip"}, {false, "identity"}};
  for (const Case& c : cases) {
    auto a = Get(server.URL(), {.askGzip = c.askGzip});
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->body, body);
    EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), c.wantAsked);
  }
}

TEST(TransferTest, ContentEncodings) {
  const std::string body = "encoded text";
  // Names match in any case, and identity in a list does not count as a coding, so "identity,
  // gzip" is gzip once. "gzip, gzip" is refused under kIdentityOrGzip but decoded under
  // kDecodable. The "br" case sends plain text: the header alone must decide.
  struct Case {
    Encodings encodings;
    std::string encoding;
    std::string sent;  // the body as sent
    bool ok;
  } cases[] = {
      {Encodings::kIdentityOrGzip, "identity", body, true},
      {Encodings::kIdentityOrGzip, "GZIP", *http::Gzip(body), true},
      {Encodings::kIdentityOrGzip, "x-gzip", *http::Gzip(body), true},
      {Encodings::kIdentityOrGzip, "identity, gzip", *http::Gzip(body), true},
      {Encodings::kIdentityOrGzip, "gzip, gzip", *http::Gzip(*http::Gzip(body)), false},
      {Encodings::kIdentityOrGzip, "deflate", Deflate(body), false},
      {Encodings::kIdentityOrGzip, "br", body, false},
      {Encodings::kDecodable, "deflate", Deflate(body), true},
      {Encodings::kDecodable, "gzip, gzip", *http::Gzip(*http::Gzip(body)), true},
  };
  for (const Case& c : cases) {
    ScriptedServer server(Always(Reply(200, c.sent, {"Content-Encoding: " + c.encoding})));
    auto a = Get(server.URL(), {.encodings = c.encodings});
    if (c.ok) {
      ASSERT_TRUE(a) << c.encoding << ": " << a.error().Text();
      EXPECT_EQ(a->body, body) << c.encoding;
      continue;
    }
    ASSERT_FALSE(a) << c.encoding;
    EXPECT_EQ(a.error().Text(),
              "Get \"" + server.URL() + "\": unsupported content encoding \"" + c.encoding + "\"");
  }
}

TEST(TransferTest, SizeLimits) {
  constexpr size_t kLimit = 16 << 10;
  const std::string full(kLimit, 'x');
  // 1 MiB is 64 times the limit once decoded, while gzip makes a single repeated digit very small.
  // The case therefore fails only if decoded bytes are counted.
  const std::string zeros(1 << 20, '0');
  // The value alone is 16384 bytes, the whole limit, so with its name the header is past it.
  const std::string longHeader = "X-Long: " + std::string(kLimit, 'h');
  struct Case {
    std::string title;
    std::string answer;
    std::optional<size_t> maxHeaderBytes;
    bool ok;
  } cases[] = {
      {"body at the limit", Reply(200, full), kLimit, true},
      {"body past the limit", Reply(200, full + "x"), kLimit, false},
      {"gzip body decoding past the limit",
       Reply(200, *http::Gzip(zeros), {"Content-Encoding: gzip"}), kLimit, false},
      {"headers past the limit", Reply(200, "", {longHeader}), kLimit, false},
      {"headers without a limit", Reply(200, "", {longHeader}), std::nullopt, true},
  };
  for (const Case& c : cases) {
    ScriptedServer server(Always(c.answer));
    auto a = Get(server.URL(), {.maxBodyBytes = kLimit, .maxHeaderBytes = c.maxHeaderBytes});
    if (c.ok) {
      ASSERT_TRUE(a) << c.title << ": " << a.error().Text();
      continue;
    }
    ASSERT_FALSE(a) << c.title;
    EXPECT_EQ(a.error().Text(),
              "Get \"" + server.URL() + "\": answer larger than the limit of 16 KiB")
        << c.title;
  }
}

TEST(TransferTest, ConnectionRefusedNamesTheSystemsReason) {
  http::httptest::RefusingPort port;
  const std::string url = fmt::format("http://127.0.0.1:{}/x", port.Port());
  auto a = Get(url);
  ASSERT_FALSE(a);
  std::string text = a.error().Text();
  EXPECT_THAT(text, StartsWith("Get \"" + url + "\": "));
  // Lowercased because curl's wording and the system's may differ in case. The reason must then
  // occur exactly once: a second hit would mean it was appended although curl's text already had
  // it.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = text.find("connection refused");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("connection refused", at + 1), std::string::npos) << "told twice: " << text;
}

TEST(TransferTest, ConnectionNotMadeInTime) {
  http::httptest::FullBacklogPort port;
  const std::string url = fmt::format("http://127.0.0.1:{}/x", port.Port());
  auto a = Get(url, {.connectTimeout = 100ms});
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().Text(), StartsWith("Get \"" + url + "\": no connection within 100ms ("));
}

// The system keeps the reason of the last failed connection attempt: here
// 127.0.0.1's refusal before ::1 answered. It is no cause of a transfer
// that was connected and then cut short.
TEST(TransferTest, AReasonOfAnEarlierAttemptIsNotAppended) {
  http::httptest::CutAnswerOnIPv6 server;
  if (server.Port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  const std::string url = fmt::format("http://localhost:{}/x", server.Port());
  auto a = Get(url);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(),
            "Get \"" + url + "\": transfer closed with 97 bytes remaining to read");
}

TEST(TransferTest, SilenceAndSlowness) {
  // The announced 100000 bytes are never reached: hang stops after 4, and trickle, at one byte per
  // 5 ms or more, would need over 500 s.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  auto hang = [head](const Received&, ScriptedServer::Conn& c) {
    if (c.Send(head + "half")) c.Hang();
    return false;
  };
  auto trickle = [head](const Received&, ScriptedServer::Conn& c) {
    if (!c.Send(head)) return false;
    while (c.Send("x") && c.Pause(5ms)) {
    }
    return false;
  };
  struct Case {
    std::string title;
    ScriptedServer::Answerer answer;
    Options options;
    std::string want;  // after the request's name
  } cases[] = {
      {"silent", hang, {.idleTimeout = 100ms}, "nothing received for 100ms"},
      {"slow",
       trickle,
       {.idleTimeout = 1s, .requestTimeout = 300ms},
       "request not done within 300ms"},
      // Without limits only the context ends the request.
      {"silent without limits",
       hang,
       {.idleTimeout = std::nullopt, .requestTimeout = std::nullopt},
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.answer);
    // Longer than the 100 ms and 300 ms limits of the first two cases, so only the case without
    // limits gets as far as the context's deadline.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
    auto a = Get(server.URL(), c.options, ctx);
    cancel();
    ASSERT_FALSE(a) << c.title;
    EXPECT_EQ(a.error().Text(), "Get \"" + server.URL() + "\": " + c.want) << c.title;
  }
}

TEST(TransferTest, TheContextsEndAbortsTheTransfer) {
  auto hang = [](const Received&, ScriptedServer::Conn& c) {
    c.Hang();
    return false;
  };
  {
    ScriptedServer server(hang);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Waiting for the request makes the cancel hit a transfer under way rather than one not yet
    // begun. The thread is declared after server and ctx, so it is joined before they are
    // destroyed.
    std::jthread canceller = thread::Start("canceller", [&, cancel = cancel] {
      if (server.WaitForRequests(1)) cancel();
    });
    auto a = Get(server.URL(), {}, ctx);
    ASSERT_FALSE(a);
    EXPECT_TRUE(Is(a.error(), ErrCanceled()));
    EXPECT_EQ(a.error().Text(), "Get \"" + server.URL() + "\": context canceled");
  }
  {
    // A deadline on the context's own clock, far from the real one.
    ScriptedServer server(hang);
    auto clock = std::make_shared<FakeClock>();
    auto [ctx, cancel] = WithTimeout(WithClock(Context::Background(), clock), 5s);
    std::jthread advancer = thread::Start("advancer", [&] {
      // The fake clock jumps the full 5 s at once, so the deadline passes while hardly any real
      // time does.
      if (server.WaitForRequests(1)) clock->Advance(5s);
    });
    auto a = Get(server.URL(), {}, ctx);
    cancel();
    ASSERT_FALSE(a);
    EXPECT_TRUE(Is(a.error(), ErrDeadlineExceeded())) << a.error().Text();
    EXPECT_EQ(a.error().Text(), "Get \"" + server.URL() + "\": context deadline exceeded");
  }
  {
    ScriptedServer server(hang);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto a = Get(server.URL(), {}, ctx);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), "Get \"" + server.URL() + "\": context canceled");
    auto clock = std::make_shared<FakeClock>();
    // A negative timeout puts the deadline in the past, so this context has ended before Transfer
    // is called, like the cancelled one above.
    auto [past, cancelPast] = WithTimeout(WithClock(Context::Background(), clock), -1s);
    a = Get(server.URL(), {}, past);
    cancelPast();
    ASSERT_FALSE(a);
    EXPECT_TRUE(Is(a.error(), ErrDeadlineExceeded())) << a.error().Text();
    EXPECT_TRUE(server.Requests().empty()) << "an ended context sent a request";
  }
}

// Buffers that record what the transfer asks of them and refuse room past
// a limit.
class RecordingBuffers final : public BodyBuffers {
 public:
  std::function<Error(size_t)> refuse = [](size_t) { return Error(); };
  int taken = 0;
  std::vector<size_t> held;
  std::vector<std::string> given;

  std::string Take() override {
    ++taken;
    std::string s;
    // A known minimum capacity, so that the first Hold can be told apart from later ones asked for
    // growth.
    s.reserve(100);
    return s;
  }
  Error Hold(size_t capacity) override {
    // Recorded before refuse runs, so sizes that are then refused are listed too.
    held.push_back(capacity);
    return refuse(capacity);
  }
  void Give(std::string&& body) override { given.push_back(std::move(body)); }
};

TEST(TransferTest, BodyBuffersAreAskedForRoom) {
  const std::string body(5000, 'b');
  ScriptedServer server(Always(Reply(200, body)));
  Handle h;
  RecordingBuffers buffers;
  auto a = Transfer(Context::Background(), h, {.url = server.URL()}, {.spareBytes = 64}, &buffers);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->body, body);
  EXPECT_EQ(buffers.taken, 1);
  ASSERT_FALSE(buffers.held.empty());
  EXPECT_GE(buffers.held.front(), 100u) << "the taken string's capacity comes first";
  EXPECT_TRUE(std::is_sorted(buffers.held.begin(), buffers.held.end()));
  // The room asked for covers the body and the spare bytes together, here at least 5000 + 64 =
  // 5064.
  EXPECT_GE(buffers.held.back(), body.size() + 64);
  EXPECT_GE(a->body.capacity(), body.size() + 64);
  // On success the buffer leaves as the answer's body; Give is for failed transfers.
  EXPECT_TRUE(buffers.given.empty());
}

TEST(TransferTest, BodyBuffersMayRefuse) {
  const std::string body(5000, 'b');
  ScriptedServer server(Always(Reply(200, body)));
  {
    RecordingBuffers buffers;
    const Error noRoom = Error::New("no room");
    // 1000 lies between the capacity of about 100 that Take reserves and the 5000 the body needs.
    // The first Hold passes and a growth is refused, so there is a taken buffer to give back.
    buffers.refuse = [&](size_t capacity) { return capacity > 1000 ? noRoom : Error(); };
    Handle h;
    auto a = Transfer(Context::Background(), h, {.url = server.URL()}, {}, &buffers);
    ASSERT_FALSE(a);
    EXPECT_TRUE(Is(a.error(), noRoom));
    EXPECT_EQ(a.error().Text(), "Get \"" + server.URL() + "\": no room");
    EXPECT_EQ(buffers.given.size(), 1u) << "the buffer is given back";
  }
  {
    // A wait for room that the context's end cut short tells both.
    RecordingBuffers buffers;
    auto [ctx, cancel] = WithCancel(Context::Background());
    buffers.refuse = [&, cancel = cancel](size_t capacity) {
      if (capacity <= 1000) return Error();
      // The context ends inside Hold, so the transfer has two reasons to stop. Hold's error has to
      // win, as it wraps the context's error and also says what was being waited for.
      cancel();
      return Wrap(ctx.Err(), "no room");
    };
    Handle h;
    auto a = Transfer(ctx, h, {.url = server.URL()}, {}, &buffers);
    ASSERT_FALSE(a);
    EXPECT_TRUE(Is(a.error(), ErrCanceled()));
    EXPECT_EQ(a.error().Text(), "Get \"" + server.URL() + "\": no room: context canceled");
  }
}

}  // namespace
}  // namespace diskmon::curl
