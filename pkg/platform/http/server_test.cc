/*
 * Tests an HTTP server end to end over loopback TCP. A typical test builds a router, starts the
 * server on a thread of its own and talks to it through raw connections, where framing, reuse or
 * closing matters, or through a one-shot fetch. Tests keep in step with the server through
 * channels instead of sleeping: handlers report that they were entered and wait for release, and a
 * hook turns the server's internal events into messages that can be waited for or counted. Objects
 * that handlers and hooks point to are declared before the server, so that they outlive its
 * threads.
 */
#include "pkg/platform/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/http/httptest/client.h"
#include "pkg/platform/http/router.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::http {
namespace {

using httptest::Fetch;
using httptest::RawConn;
using httptest::RequestText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The context has already ended when the caller gets it. Given to Shutdown, it asks for the stop
// without the wait for requests in progress.
Context cancelled() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  return ctx;
}

// A server on 127.0.0.1 with a free port, serving on a thread of its own.
class Running {
 public:
  // Port 0 makes the system choose a free port, so the tests don't compete for a fixed one. The
  // port chosen is known only from addr.
  explicit Running(Handler h, std::string address = "127.0.0.1:0")
      : Running(Server::Options{.address = std::move(address), .handler = std::move(h)}) {}
  // Returns once the server listens or has failed to, so one of addr and listenErr is settled by
  // then. Tests check listenErr first, because addr stays empty after a failure.
  explicit Running(Server::Options opts) : srv_(std::make_unique<Server>(std::move(opts))) {
    // ListenAndServe blocks until the server is shut down, hence the thread. It is started in the
    // body, when the members it uses have been constructed.
    thread_ = std::jthread([this] { served_.Send(srv_->ListenAndServe()); });
    Result<std::string> a = srv_->WaitListening(Context::Background());
    if (a) addr = *a;
    listenErr = a ? Error() : a.error();
  }
  // Shutdown has to come before join: it is what makes ListenAndServe return and the thread end.
  // The ended context keeps a handler that is still blocked from holding up this step. It also
  // runs after tests that have shut the server down themselves.
  ~Running() {
    srv_->Shutdown(cancelled());
    thread_.join();
  }

  Server& srv() { return *srv_; }
  // What ListenAndServe returned; blocks until it returns.
  Error Served() { return *served_.Recv(); }
  std::string URL(const std::string& path) const { return "http://" + addr + path; }

  // The address actually bound, with the real port in place of 0.
  std::string addr;
  Error listenErr;

 private:
  // Declared before served_ and thread_, so it is destroyed after them: the thread uses both the
  // server and the channel.
  std::unique_ptr<Server> srv_;
  // Room for one result lets the serving thread finish even if no test asks for it; without it the
  // join in the destructor would hang. Served takes the result out, so a second call would block.
  Chan<Error> served_{1};
  std::jthread thread_;
};

// A handler for /slow that reports when it has been entered and then waits
// for release (or its request's context).
struct SlowHandler {
  // With room for one, the first handler can report before the test is waiting for it.
  Chan<Unit> entered{1};
  // No room, so a Send hands over to one waiting handler. Two requests at /slow need two Sends.
  Chan<Unit> release{0};

  Handler handler() {
    // Captures this, so the SlowHandler has to outlive the server that runs the handler.
    return [this](Request& req, Response& resp) {
      entered.Send(Unit{});
      // The second case is the way out when nobody sends release: the client has gone or the
      // server is being destroyed.
      Select(Recv(release), Recv(req.ctx.Done()));
      // The body depends on the state of the context, not on which of the two channels was ready,
      // so "slow done" also tells a test that the context was still live.
      resp.body = req.ctx.Err() ? "cancelled" : "slow done";
    };
  }
};

// With a null slow there is no /slow route. Otherwise the route keeps using the object behind the
// pointer after this function has returned.
Router echoRouter(SlowHandler* slow) {
  Router r;
  r.GET("/echo/:word", [](Request& req, Response& resp) {
    resp.headers.Set("Content-Type", "text/plain");
    // Four fields joined by bars: the decoded parameter, the query as sent, the X-Test field and
    // the decoded path. What is absent leaves its place empty, so a plain GET of /echo/x gives
    // "x|||/echo/x".
    resp.body = std::string(req.Param("word")) + "|" + req.rawQuery + "|" +
                std::string(req.headers.Get("X-Test")) + "|" + req.path;
  });
  // Sends back the body as the handler sees it, so a chunked request shows whether its framing was
  // removed.
  r.Handle("POST", "/echo", [](Request& req, Response& resp) { resp.body = req.body; });
  r.GET("/throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
  if (slow != nullptr) r.GET("/slow", slow->handler());
  return r;
}

TEST(ServerTest, ServesRequestsOverOneKeepAliveConnection) {
  Router r = echoRouter(nullptr);
  Running s(r.AsHandler());
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  EXPECT_THAT(s.addr, StartsWith("127.0.0.1:"));

  Result<RawConn> c = RawConn::Dial(s.addr);
  ASSERT_TRUE(c) << c.error().Text();
  for (std::string word : {"one", "two%20words"}) {
    // The two result styles read in opposite ways: Send returns an Error, which is true on
    // failure, while a Result such as the reply is true on success.
    ASSERT_FALSE(c->Send(RequestText("GET", "/echo/" + word + "?a=1&b", {"X-Test: yes"})));
    Result<httptest::Reply> reply = c->ReadResponse();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    // The server doesn't announce a close, which is what lets the second round use the same
    // connection.
    EXPECT_EQ(reply->Header("Connection"), "");
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain");
    EXPECT_NE(reply->Header("Date"), "");
    // The word is sent percent-encoded and comes back decoded in both the parameter and the path.
    // The second round expects "two words|a=1&b|yes|/echo/two words", with the query left as it
    // was sent.
    std::string decoded = word == "one" ? "one" : "two words";
    EXPECT_EQ(reply->body, decoded + "|a=1&b|yes|/echo/" + decoded);
  }

  httptest::Reply posted = Fetch("POST", s.URL("/echo"), {}, "payload");
  EXPECT_EQ(posted.status, 200) << posted.error;
  EXPECT_EQ(posted.body, "payload");
}

TEST(ServerTest, AnswersBadRequestsAndHandlerFailures) {
  Router r = echoRouter(nullptr);
  Running s(r.AsHandler());
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();

  Result<RawConn> bad = RawConn::Dial(s.addr);
  ASSERT_TRUE(bad);
  ASSERT_FALSE(bad->Send("NOT AN HTTP REQUEST\r\n\r\n"));
  Result<httptest::Reply> reply = bad->ReadResponse();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "400 Bad Request\n");
  // After a request that can't be parsed there is no telling where the next one would begin, so
  // the connection must not be reused.
  EXPECT_TRUE(bad->WaitClosed());

  // An exception from a handler becomes a 500 with a fixed body that doesn't reveal "boom". The
  // request after it shows that the server goes on.
  httptest::Reply thrown = Fetch("GET", s.URL("/throw"));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "500 Internal Server Error\n");

  httptest::Reply missing = Fetch("GET", s.URL("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(ServerTest, TakenPortFailsWithTheAddressAndTheSystemsReason) {
  Router r = echoRouter(nullptr);
  Running first(r.AsHandler());
  ASSERT_FALSE(first.listenErr) << first.listenErr.Text();

  // Takes the first server's resolved address, not port 0, so that both want the same port.
  Server second({.address = first.addr, .handler = r.AsHandler()});
  Error err = second.ListenAndServe();
  EXPECT_EQ(err.Text(), "listen tcp " + first.addr + ": bind: Address already in use");
  // The failure is kept: WaitListening, called after ListenAndServe has already returned, reports
  // the same error instead of blocking.
  EXPECT_EQ(second.WaitListening(Context::Background()).error(), err);

  // The first server is unaffected.
  EXPECT_EQ(Fetch("GET", first.URL("/echo/x")).status, 200);
}

TEST(ServerTest, BadAddressesFail) {
  // The null handler does no harm, as Listen fails before a request could arrive.
  Server noPort({.address = "127.0.0.1", .handler = nullptr});
  EXPECT_EQ(noPort.Listen().Text(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  // 256 doesn't fit in an IPv4 octet, so the text is treated as a host name and looked up. The
  // resolver's message differs between systems, so just the start is compared.
  Server badHost({.address = "256.1.1.1:80", .handler = nullptr});
  EXPECT_THAT(badHost.Listen().Text(), StartsWith("listen tcp 256.1.1.1:80: lookup 256.1.1.1: "));
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndEndsServing) {
  Router r = echoRouter(nullptr);
  Running s(r.AsHandler());
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();

  // Two kinds of quiet connection are tried: this one has had an answer and could send another
  // request, the next one has sent nothing.
  Result<RawConn> idle = RawConn::Dial(s.addr);
  ASSERT_TRUE(idle);
  ASSERT_FALSE(idle->Send(RequestText("GET", "/echo/x")));
  ASSERT_TRUE(idle->ReadResponse());
  Result<RawConn> fresh = RawConn::Dial(s.addr);  // connected, nothing sent
  ASSERT_TRUE(fresh);

  // The context given here doesn't end, so the return itself shows that neither quiet connection
  // counts as a request in progress.
  s.srv().Shutdown(Context::Background());
  EXPECT_EQ(s.Served(), ErrServerClosed());
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(fresh->WaitClosed());
  EXPECT_FALSE(RawConn::Dial(s.addr)) << "the listener is still open";
  // A shutdown is final: the same server can't be made to listen again.
  EXPECT_EQ(s.srv().Listen(), ErrServerClosed());
}

TEST(ServerTest, SlowHandlerDoesNotHoldUpOtherRequests) {
  SlowHandler slow;
  Router r = echoRouter(&slow);
  Running s(r.AsHandler());
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();

  std::jthread slowClient([&] {
    httptest::Reply reply = Fetch("GET", s.URL("/slow"));
    EXPECT_EQ(reply.body, "slow done");
  });
  // Waits until /slow is being handled, so that the requests below really overlap it. They need a
  // second handler thread; with one they would queue behind /slow.
  slow.entered.Recv();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Fetch("GET", s.URL("/echo/fast")).status, 200);
  }
  // Has to come before the end of the test: slowClient is joined when it goes out of scope, and
  // its request can't finish without the release.
  slow.release.Send(Unit{});
}

TEST(ServerTest, ShutdownWaitsForActiveRequestsWhichThenClose) {
  SlowHandler slow;
  Router r = echoRouter(&slow);
  Running s(r.AsHandler());
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();

  Result<RawConn> c = RawConn::Dial(s.addr);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(RequestText("GET", "/slow")));
  slow.entered.Recv();

  std::atomic<bool> shutdownReturned{false};
  // Shutdown blocks until the request at /slow is done, so it needs a thread of its own while the
  // test goes on to release that request.
  std::jthread shutdown([&] {
    s.srv().Shutdown(Context::Background());
    shutdownReturned = true;
  });
  // Serving ends at once; the request in progress goes on.
  EXPECT_EQ(s.Served(), ErrServerClosed());
  // Served has returned, so the shutdown is under way, and /slow is still held, so it can't be
  // complete. Checked after the release, the flag could have either value.
  EXPECT_FALSE(shutdownReturned.load());
  slow.release.Send(Unit{});

  Result<httptest::Reply> reply = c->ReadResponse();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "slow done");
  // The client didn't ask for a close; the server announces it because it is shutting down.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
  // The answer can reach the client before Shutdown has returned, so the flag is read only after
  // the join.
  shutdown.join();
  EXPECT_TRUE(shutdownReturned.load());
}

TEST(ServerTest, ShutdownWithAnEndedContextDoesNotWait) {
  SlowHandler slow;
  Router r = echoRouter(&slow);
  Running s(r.AsHandler());
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();

  Result<RawConn> c = RawConn::Dial(s.addr);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(RequestText("GET", "/slow")));
  slow.entered.Recv();

  s.srv().Shutdown(cancelled());  // returns although /slow is still running
  EXPECT_EQ(s.Served(), ErrServerClosed());
  // Shutdown gave up waiting but didn't cut the request off. The handler can still be released,
  // and "slow done" rather than "cancelled" shows that its context was not ended.
  slow.release.Send(Unit{});
  Result<httptest::Reply> reply = c->ReadResponse();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "slow done");
}

TEST(ServerTest, DestroyingTheServerEndsTheContextsOfRequestsInProgress) {
  SlowHandler slow;
  Router r = echoRouter(&slow);
  // Built by hand instead of with Running, because the server has to be destroyed in the middle of
  // the test while the client connection stays open.
  auto srv =
      std::make_unique<Server>(Server::Options{.address = "127.0.0.1:0", .handler = r.AsHandler()});
  Chan<Error> served{1};
  std::jthread serving([&] { served.Send(srv->ListenAndServe()); });
  Result<std::string> addr = srv->WaitListening(Context::Background());
  ASSERT_TRUE(addr) << addr.error().Text();

  Result<RawConn> c = RawConn::Dial(*addr);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(RequestText("GET", "/slow")));
  slow.entered.Recv();
  srv->Shutdown(cancelled());
  // Besides checking the result, this makes sure that the serving thread has finished with srv
  // before it is reset below.
  EXPECT_EQ(*served.Recv(), ErrServerClosed());
  // The test sends no release, so the end of its context is the handler's one way out. If the
  // destructor didn't end it, the reset would hang.
  srv.reset();  // returns only once the handler has seen its context end
  EXPECT_TRUE(c->WaitClosed());
}

TEST(ServerTest, ShutdownBeforeListen) {
  Server srv({.address = "127.0.0.1:0", .handler = nullptr});
  // The shutdown is remembered: a later ListenAndServe returns at once instead of serving, and
  // WaitListening reports the same error instead of waiting for an address.
  srv.Shutdown(cancelled());
  EXPECT_EQ(srv.ListenAndServe(), ErrServerClosed());
  EXPECT_EQ(srv.WaitListening(Context::Background()).error(), ErrServerClosed());
}

// The server's test events, each on a channel of its own.
class Events {
 public:
  // The channels are created here and the map isn't changed afterwards, so server threads can look
  // events up at the same time without a lock. The room of 1024 keeps events that happen before a
  // test waits for them.
  Events() {
    for (const char* name :
         {"budget-wait", "evicted", "refused", "dropped", "busy", "client-gone", "queued",
          "trimmed", "over-budget", "write-timeout", "write-failed", "idle"}) {
      chans_.emplace(name, Chan<Unit>(1024));
    }
  }
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view event) {
      auto it = chans_.find(std::string(event));
      // An event missing from the list fails the test, and the assertion leaves the lambda before
      // the iterator is used. A new event in the server therefore has to be added to the
      // constructor's list.
      ASSERT_NE(it, chans_.end()) << event;
      // TrySend, not Send: a full channel must not block the server thread that reports the event.
      it->second.TrySend(Unit{});
    };
  }
  // Blocks until the event has happened once more.
  void Wait(const std::string& event) { chans_.at(event).Recv(); }
  // Blocks until one of two events has happened once more; which one.
  std::string WaitEither(const std::string& a, const std::string& b) {
    // Select returns the index of the case that was ready, so 0 stands for a. The event is taken
    // out just as Wait does.
    return Select(Recv(chans_.at(a)), Recv(chans_.at(b))) == 0 ? a : b;
  }
  // Counts the events not yet taken by a Wait. Zero after one Wait thus means that the event has
  // happened exactly once so far.
  size_t Pending(const std::string& event) { return chans_.at(event).Len(); }

 private:
  std::map<std::string, Chan<Unit>> chans_;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Chunked framing: one chunk with body, the last chunk, then trailers.
std::string chunked(const std::string& body, const std::string& trailers) {
  // The size is in hexadecimal: a body of 70,000 bytes starts with 11170. Trailers must bring
  // their own CRLF, as the last one here is the empty line that ends the message. The body must
  // not be empty, since its size line of 0 would already mark the last chunk.
  return fmt::format("{:x}\r\n{}\r\n0\r\n{}\r\n", body.size(), body, trailers);
}

TEST(ServerTest, HostileRequestsAreAnsweredOrClosedAndTheServerStaysUp) {
  struct TestCase {
    std::string name;
    std::string sent;
    int wantStatus;  // 0: closed without an answer
    bool wantClosed;
    bool closeWrite = false;  // the client ends its side after sending
  };
  // Stops before the empty line that ends the header section, so that a case can add its own
  // fields.
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  // The refusals fall into groups: 431 for header, trailer or extension bytes past a limit, 413
  // for the body, 400 for malformed or ambiguous framing, and 501 for a coding the server doesn't
  // know. They close the connection, because the bytes that follow might otherwise be read as
  // another request. The identity case carries such a second request, which must stay unanswered.
  const TestCase cases[] = {
      {"a field of 70,000 bytes", RequestText("GET", "/echo/x", {"X-Long: " + repeat('a', 70000)}),
       431, true},
      {"a field name of 70,000 bytes", RequestText("GET", "/echo/x", {repeat('n', 70000) + ": v"}),
       431, true},
      {"a header section over 1 MiB",
       RequestText("GET", "/echo/x", std::vector<std::string>(17, "X-F: " + repeat('b', 64000))),
       431, true},
      {"a request line over 1 MiB", "GET /" + repeat('c', (1 << 20) + 10) + " HTTP/1.1\r\n\r\n",
       431, true},
      {"trailers over 1 MiB",
       post + "Transfer-Encoding: chunked\r\n\r\n" +
           chunked("hi",
                   [] {
                     std::string t;
                     // Seventeen fields of 64,000 bytes come to 1,088,000, past 1 MiB (1,048,576),
                     // while a single one stays below the 70,000 that is refused on its own. The
                     // header section case uses the same sum.
                     for (int i = 0; i < 17; ++i) t += "X-T: " + repeat('d', 64000) + "\r\n";
                     return t;
                   }()),
       431, true},
      {"a trailer field of 70,000 bytes",
       post + "Transfer-Encoding: chunked\r\n\r\n" +
           chunked("hi", "X-T: " + repeat('e', 70000) + "\r\n"),
       431, true},
      {"chunk extensions over 1 MiB",
       post + "Transfer-Encoding: chunked\r\n\r\n2;" + repeat('f', (1 << 20) + 10) +
           "\r\nhi\r\n0\r\n\r\n",
       431, true},
      {"a body over the limit", post + "Content-Length: 70000\r\n\r\n" + repeat('g', 70000), 413,
       true},
      {"a chunked body over the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(repeat('h', 70000), ""), 413, true},
      {"Transfer-Encoding identity (smuggling)",
       post + "Transfer-Encoding: identity\r\n\r\n" + RequestText("GET", "/echo/smuggled"), 400,
       true},
      {"a last coding other than chunked",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked("hi", ""), 400, true},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked("hi", ""),
       400, true},
      {"chunked beside Content-Length",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hi", ""), 400,
       true},
      {"chunked in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hi", ""), 400, true},
      {"an unknown coding",
       post + "Transfer-Encoding: sparkle, chunked\r\n\r\n" + chunked("hi", ""), 501, true},
      {"a bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n", 400,
       true},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, true},
      {"a half-sent header, then the end", "GET /echo/x HTTP/1.1\r\nHost: t\r\nX-A: 1", 0, true,
       true},
      {"a half-sent body, then the end", post + "Content-Length: 10\r\n\r\nabc", 0, true, true},
      // Sound requests among them.
      {"chunked with small trailers",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunked("hello", "X-T: 1\r\n"), 200, false},
      {"a handler that throws", RequestText("GET", "/throw"), 500, true},
  };
  Router r = echoRouter(nullptr);
  auto logs = std::make_shared<io::StringWriter>();
  // The body limit of 64 KiB is 65,536 bytes, so the bodies of 70,000 bytes in the cases pass it.
  Running s({.address = "127.0.0.1:0",
             .handler = r.AsHandler(),
             .bodyLimit = 64 << 10,
             .log = log::Logger(log::Options{.output = logs})});
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<RawConn> c = RawConn::Dial(s.addr);
    ASSERT_TRUE(c) << c.error().Text();
    // The server may close before it has read everything.
    (void)c->Send(tc.sent);
    // Ends just the sending side. The server sees the end of the input, while the client can still
    // read and so can tell a plain close from an answer.
    if (tc.closeWrite) c->CloseWrite();
    if (tc.wantStatus != 0) {
      Result<httptest::Reply> reply = c->ReadResponse();
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(reply->status, tc.wantStatus);
      if (tc.wantStatus == 200) {
        EXPECT_EQ(reply->body, "hello");
      }
      if (tc.wantClosed) {
        EXPECT_EQ(reply->Header("Connection"), "close");
      }
    }
    if (tc.wantClosed) {
      EXPECT_TRUE(c->WaitClosed()) << "more was answered, or nothing closed";
    }
    // Asked on a new connection after each case, so that damage to the server shows up under the
    // name of the case that caused it.
    EXPECT_EQ(Fetch("GET", s.URL("/echo/after")).status, 200);
  }
  // The thrown exception is logged once, at error level.
  EXPECT_THAT(logs->Contents(), HasSubstr("level=error"));
  EXPECT_THAT(logs->Contents(), HasSubstr("boom"));
}

// A handler that reports whether its request's context ended, and why.
struct ContextWatcher {
  Chan<Unit> entered{1};
  // Room for one lets the handler finish at once after storing the reason, whether or not the test
  // is already waiting.
  Chan<std::string> ended{1};
  Handler handler() {
    return [this](Request& req, Response&) {
      entered.Send(Unit{});
      // There is no release here: if the server failed to end the context, the handler would stay
      // blocked and the test would hang.
      req.ctx.Wait();
      ended.Send(req.ctx.Err().Text());
    };
  }
};

TEST(ServerTest, ClientThatGoesAwayEndsItsRequestsContext) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    ContextWatcher w;
    Router r;
    r.GET("/wait", w.handler());
    r.GET("/x", [](Request&, Response& resp) { resp.body = "x"; });
    Running s(r.AsHandler());
    ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
    {
      // The connection lives in a block of its own; leaving the block closes it while /wait is
      // still being handled.
      Result<RawConn> c = RawConn::Dial(s.addr);
      ASSERT_TRUE(c);
      ASSERT_FALSE(c->Send(RequestText("GET", "/wait")));
      w.entered.Recv();
      // Unread bytes make the close a reset.
      if (reset) {
        ASSERT_FALSE(c->Send(RequestText("GET", "/x")));
      }
    }
    // Both ways of leaving give the same reason, cancellation.
    EXPECT_EQ(*w.ended.Recv(), ErrCanceled().Text());
    EXPECT_EQ(Fetch("GET", s.URL("/x")).status, 200);
  }
}

TEST(ServerTest, PipelinedRequestDoesNotEndTheContextOfTheCurrentOne) {
  SlowHandler slow;
  Router r = echoRouter(&slow);
  Running s(r.AsHandler());
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  Result<RawConn> c = RawConn::Dial(s.addr);
  ASSERT_TRUE(c);
  // Both requests go out in one write, so more input can arrive while the first is being handled.
  // The server must take that as a waiting request, not as a sign that the client has left.
  ASSERT_FALSE(c->Send(RequestText("GET", "/slow") + RequestText("GET", "/echo/next")));
  slow.entered.Recv();
  slow.release.Send(Unit{});
  Result<httptest::Reply> first = c->ReadResponse();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->body, "slow done");
  Result<httptest::Reply> second = c->ReadResponse();
  ASSERT_TRUE(second) << second.error().Text();
  // The second answer follows on the same connection, in the order of the requests. Its query and
  // X-Test places are empty.
  EXPECT_EQ(second->body, "next|||/echo/next");
}

TEST(ServerTest, QueueLimitAndRequestsWhoseClientLeft) {
  SlowHandler slow;
  Events events;
  std::atomic<int> counted{0};
  Router r = echoRouter(&slow);
  r.GET("/count", [&](Request&, Response& resp) {
    ++counted;
    resp.body = "counted";
  });
  // One thread and one place in the queue: the first request runs, the second waits and a third
  // finds no room.
  Running s({.address = "127.0.0.1:0",
             .handler = r.AsHandler(),
             .handlerThreads = 1,
             .handlerQueue = 1,
             .eventHookForTest = events.Hook()});
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();

  Result<RawConn> busy = RawConn::Dial(s.addr);
  ASSERT_TRUE(busy);
  ASSERT_FALSE(busy->Send(RequestText("GET", "/slow")));
  slow.entered.Recv();  // the only handler thread is taken
  // A request that goes straight to a free handler reports "queued" too. Taking that event here
  // makes the next Wait stand for the next request.
  events.Wait("queued");

  // Held by pointer so that the test can close the connection at a chosen moment with reset.
  auto leaving = std::make_unique<Result<RawConn>>(RawConn::Dial(s.addr));
  ASSERT_TRUE(*leaving);
  ASSERT_FALSE((*leaving)->Send(RequestText("GET", "/count")));
  events.Wait("queued");

  // The queue's one place is taken: the next request is refused at once.
  Result<RawConn> refused = RawConn::Dial(s.addr);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->Send(RequestText("GET", "/echo/x")));
  Result<httptest::Reply> reply = refused->ReadResponse();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->Header("Connection"), "close");
  events.Wait("busy");

  // The queued client leaves; its request is dropped, not handled, and its
  // place goes to the next request although every handler is still busy.
  leaving.reset();
  // The next request may be sent only after the server has noticed the departure. Sent earlier, it
  // could find the place still taken and get a 503.
  events.Wait("client-gone");
  Result<RawConn> next = RawConn::Dial(s.addr);
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->Send(RequestText("GET", "/count")));
  events.Wait("dropped");
  events.Wait("queued");
  // /slow still holds the one handler thread, so neither request for /count can have run.
  EXPECT_EQ(counted.load(), 0);

  slow.release.Send(Unit{});
  Result<httptest::Reply> slowReply = busy->ReadResponse();
  ASSERT_TRUE(slowReply) << slowReply.error().Text();
  EXPECT_EQ(slowReply->body, "slow done");
  Result<httptest::Reply> nextReply = next->ReadResponse();
  ASSERT_TRUE(nextReply) << nextReply.error().Text();
  EXPECT_EQ(nextReply->body, "counted");
  // Two requests for /count were sent and one was handled: the one whose client stayed.
  EXPECT_EQ(counted.load(), 1);
}

TEST(ServerTest, RequestsOfOpenConnectionsWaitTheirTurnInArrivalOrder) {
  // With the default queue every open connection's request gets a place:
  // more requests than handler threads wait, none is refused, and they are
  // handled in the order they came.
  constexpr int kWaiting = 70;
  SlowHandler slow;
  Events events;
  std::mutex mu;
  std::vector<int> handled;
  Router r = echoRouter(&slow);
  r.GET("/order/:n", [&](Request& req, Response& resp) {
    // Guards handled, which the handler thread writes and the test reads at the end.
    std::lock_guard lk(mu);
    handled.push_back(std::stoi(std::string(req.Param("n"))));
    resp.body = std::string(req.Param("n"));
  });
  // A single handler thread makes the order of handling visible. The cap on connections leaves
  // room for the 70 that wait and the one at /slow.
  Running s({.address = "127.0.0.1:0",
             .handler = r.AsHandler(),
             .handlerThreads = 1,
             .maxConns = kWaiting + 1,
             .eventHookForTest = events.Hook()});
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();

  Result<RawConn> first = RawConn::Dial(s.addr);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->Send(RequestText("GET", "/slow")));
  slow.entered.Recv();  // the only handler thread is taken
  events.Wait("queued");
  std::vector<RawConn> waiting;
  // Arrival order differs from the order of the connections.
  for (int i = 0; i < kWaiting; ++i) {
    Result<RawConn> c = RawConn::Dial(s.addr);
    ASSERT_TRUE(c);
    waiting.push_back(std::move(*c));
  }
  std::vector<int> sent;
  // Gives 69, 67, ... 1 and then 68, 66, ... 0: every index once, in an order that neither follows
  // the connections nor simply reverses them.
  for (int i = kWaiting - 1; i >= 0; i -= 2) sent.push_back(i);
  for (int i = kWaiting - 2; i >= 0; i -= 2) sent.push_back(i);
  for (int i : sent) {
    ASSERT_FALSE(waiting[i].Send(RequestText("GET", fmt::format("/order/{}", i))));
    // Waiting after each send fixes the order of arrival; otherwise requests on different
    // connections could overtake one another. Listening for "busy" as well turns a refusal into a
    // failed assertion instead of a hang.
    ASSERT_EQ(events.WaitEither("queued", "busy"), "queued") << i;
  }
  EXPECT_EQ(events.Pending("busy"), 0u);

  slow.release.Send(Unit{});
  Result<httptest::Reply> slowReply = first->ReadResponse();
  ASSERT_TRUE(slowReply) << slowReply.error().Text();
  EXPECT_EQ(slowReply->body, "slow done");
  // The answers are read in connection order, not in the order of handling; those that are ready
  // early wait on their own connections.
  for (int i = 0; i < kWaiting; ++i) {
    Result<httptest::Reply> reply = waiting[i].ReadResponse();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::to_string(i));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(handled, sent);
  EXPECT_EQ(events.Pending("busy"), 0u);
}

// The nice value of every thread of this process whose name starts with
// prefix.
std::vector<int> threadNiceness(const std::string& prefix) {
  // Reads Linux's /proc. The kernel keeps at most 15 characters of a thread name, so a longer
  // prefix would match nothing; "http-handler-" has 13. The values come in directory order, which
  // says nothing about which thread is which.
  std::vector<int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix)) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    // The name may itself hold spaces or parentheses, so counting starts after the last closing
    // one; adding 2 skips it and the space behind it.
    std::getline(stat, line);
    // After the name in parentheses: state and 15 more fields, then nice.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    // State is field 3 of the line, so these sixteen reads use up fields 3 to 18 and leave nice,
    // field 19, as the next.
    for (int i = 0; i < 16; ++i) rest >> field;
    int nice = 0;
    rest >> nice;
    out.push_back(nice);
  }
  return out;
}

TEST(ServerTest, NetworkAndHandlerThreadsRunAtTheLowerPriority) {
  const int base = thread::Niceness();
  // 19 is the highest nice value on Linux: from a base of 0 the threads run at 3, from a base of
  // 18 at 19 and not 21.
  const int want = std::min(base + 3, 19);
  Router r = echoRouter(nullptr);
  // Runs on a handler thread and so reports that thread's own value.
  r.GET("/nice", [](Request&, Response& resp) { resp.body = std::to_string(thread::Niceness()); });
  Running s({.address = "127.0.0.1:0",
             .handler = r.AsHandler(),
             .ioThreads = 2,
             .handlerThreads = 2,
             .niceness = 3});
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  httptest::Reply reply = Fetch("GET", s.URL("/nice"));
  EXPECT_EQ(reply.body, std::to_string(want)) << reply.error;
  // Every thread has started once it has served a request on each kind.
  EXPECT_THAT(threadNiceness("http-io-"), ::testing::ElementsAre(want, want));
  // The matcher checks the number of threads as well as their values, so no other server may be
  // running in this process at the time.
  EXPECT_THAT(threadNiceness("http-handler-"), ::testing::ElementsAre(want, want));
  // On Linux niceness belongs to a thread; the one running the test must keep its own.
  EXPECT_EQ(thread::Niceness(), base);
}

TEST(ServerTest, ConnectionCapClosesTheLongestIdleOrTheNewcomer) {
  SlowHandler slow;
  Router r = echoRouter(&slow);
  Events events;
  auto logs = std::make_shared<io::StringWriter>();
  Running s({.address = "127.0.0.1:0",
             .handler = r.AsHandler(),
             .maxConns = 2,
             .log = log::Logger(log::Options{.output = logs}),
             .eventHookForTest = events.Hook()});
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  // Sends one request and reports whether a 200 came back. A true value from Send is an error,
  // hence the early false.
  auto served = [](RawConn& c, const std::string& word) {
    if (c.Send(RequestText("GET", "/echo/" + word))) return false;
    Result<httptest::Reply> reply = c.ReadResponse();
    return reply && reply->status == 200;
  };

  Result<RawConn> oldest = RawConn::Dial(s.addr);
  ASSERT_TRUE(oldest);
  ASSERT_TRUE(served(*oldest, "a"));
  // The client may read an answer before the server files its connection as
  // idle: wait for that, so that the idle order is the order of the answers.
  events.Wait("idle");
  Result<RawConn> younger = RawConn::Dial(s.addr);
  ASSERT_TRUE(younger);
  ASSERT_TRUE(served(*younger, "b"));
  events.Wait("idle");

  // At the cap: the longest-idle connection makes room.
  Result<RawConn> third = RawConn::Dial(s.addr);
  ASSERT_TRUE(third);
  // Takes the one eviction expected, so that the count of zero further down proves there was no
  // second.
  events.Wait("evicted");
  EXPECT_TRUE(oldest->WaitClosed());
  EXPECT_TRUE(served(*third, "c"));
  EXPECT_TRUE(served(*younger, "d"));

  // With no idle connection the newcomer is closed at once.
  ASSERT_FALSE(younger->Send(RequestText("GET", "/slow")));
  ASSERT_FALSE(third->Send(RequestText("GET", "/slow")));
  // Both connections must be inside the handler before the next dial; one that still counted as
  // idle would be evicted in place of the newcomer being refused.
  slow.entered.Recv();
  slow.entered.Recv();
  Result<RawConn> refused = RawConn::Dial(s.addr);
  // The dial succeeds although the server won't keep the connection: the system completes the TCP
  // handshake before the server decides. The refusal shows as a close.
  ASSERT_TRUE(refused);
  events.Wait("refused");
  EXPECT_TRUE(refused->WaitClosed());
  EXPECT_EQ(events.Pending("evicted"), 0u);
  // One warning, however often the cap was reached within the minute.
  std::string logged = logs->Contents();
  EXPECT_THAT(logged, HasSubstr("level=warning"));
  EXPECT_THAT(logged, HasSubstr("connection limit reached"));
  // The first and the last occurrence are at the same position, so the message was logged once,
  // although the cap was reached twice: at the eviction and at the refusal.
  EXPECT_EQ(logged.find("connection limit reached"), logged.rfind("connection limit reached"));

  // The busy connections finish their requests.
  slow.release.Send(Unit{});
  slow.release.Send(Unit{});
  for (RawConn* c : {&*younger, &*third}) {
    Result<httptest::Reply> reply = c->ReadResponse();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, "slow done");
  }
}

TEST(ServerTest, ReceiveBudgetHoldsBackLargeRequestsNotSmallOnes) {
  Router r = echoRouter(nullptr);
  Events events;
  // A budget of 16 KiB. The first client's 30 KiB less the free 8 KiB leave 22 KiB to be charged,
  // more than the whole budget.
  Running s({.address = "127.0.0.1:0",
             .handler = r.AsHandler(),
             .receiveBudget = 16 << 10,
             .eventHookForTest = events.Hook()});
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  auto greedy = std::make_unique<Result<RawConn>>(RawConn::Dial(s.addr));
  ASSERT_TRUE(*greedy);
  // An unfinished header of 30 KiB: past its free 8 KiB it takes the whole
  // budget and then waits for room.
  ASSERT_FALSE((*greedy)->Send("GET /echo/a HTTP/1.1\r\nHost: t\r\nX-A: " + repeat('a', 30 << 10)));
  events.Wait("budget-wait");

  // Ordinary requests still get through.
  EXPECT_EQ(Fetch("GET", s.URL("/echo/small")).status, 200);

  // Another large one waits too...
  Result<RawConn> large = RawConn::Dial(s.addr);
  ASSERT_TRUE(large);
  // Less the free 8 KiB this needs about 12 KiB, which fits the budget once it is empty but not
  // while the first client holds it.
  ASSERT_FALSE(
      large->Send("GET /echo/b HTTP/1.1\r\nHost: t\r\nX-B: " + repeat('b', 20 << 10) + "\r\n\r\n"));
  events.Wait("budget-wait");
  // ...until the first client leaves and its bytes come back.
  greedy.reset();
  Result<httptest::Reply> reply = large->ReadResponse();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "b|||/echo/b");
}

TEST(ServerTest, HostFieldIsRequiredOnceInHTTP11) {
  struct TestCase {
    std::string name;
    std::string sent;
    int wantStatus;
  };
  // One Host field is required in HTTP/1.1 and may be empty; HTTP/1.0 can do without. Two are
  // refused in either version, even with equal values or in different letter case.
  const TestCase cases[] = {
      {"HTTP/1.1 with one Host", "GET /echo/x HTTP/1.1\r\nHost: example.com:9988\r\n\r\n", 200},
      {"HTTP/1.1 with an IPv6 Host", "GET /echo/x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200},
      {"HTTP/1.1 with an empty Host", "GET /echo/x HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /echo/x HTTP/1.0\r\n\r\n", 200},
      {"HTTP/1.1 without Host", "GET /echo/x HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.1 with two Host fields", "GET /echo/x HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"HTTP/1.1 with two Host fields apart",
       "GET /echo/x HTTP/1.1\r\nHost: a\r\nX-Test: 1\r\nhost: b\r\n\r\n", 400},
      {"HTTP/1.0 with two Host fields", "GET /echo/x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a Host with a path", "GET /echo/x HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"a Host with a space", "GET /echo/x HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"a Host with user information", "GET /echo/x HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
  };
  Router r = echoRouter(nullptr);
  Running s(r.AsHandler());
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<RawConn> c = RawConn::Dial(s.addr);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_FALSE(c->Send(tc.sent));
    Result<httptest::Reply> reply = c->ReadResponse();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, tc.wantStatus);
    if (tc.wantStatus == 400) {
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(c->WaitClosed());
    } else {
      EXPECT_EQ(reply->body, "x|||/echo/x");
    }
  }
}

// Routes with answers of the given sizes: "/own/N" builds N bytes for its
// request, "/shared" sends bytes shared by every answer.
Router sizedRouter(std::shared_ptr<const std::string> shared) {
  // The pointer may be null as long as the test doesn't ask for /shared.
  Router r;
  r.GET("/own/:size", [](Request& req, Response& resp) {
    resp.body = repeat('o', std::stoul(std::string(req.Param("size"))));
  });
  // The answer refers to the one string instead of copying it, and this is what keeps it out of
  // the answer budget.
  r.GET("/shared", [shared](Request&, Response& resp) { resp.shared = shared; });
  r.GET("/fits/:size", [](Request& req, Response& resp) {
    // Asks whether an answer of that size would be accepted now, without building it.
    resp.body = req.AnswerFits(std::stoul(std::string(req.Param("size")))) ? "yes" : "no";
  });
  r.GET("/echo/:word",
        [](Request& req, Response& resp) { resp.body = std::string(req.Param("word")); });
  return r;
}

// A client that asks for path and reads only the first bytes of the answer,
// with a receive buffer too small to take much more: the rest of the answer
// stays with the server.
Result<RawConn> nonReader(const std::string& addr, const std::string& path) {
  Result<RawConn> c = RawConn::Dial(addr, 4096);
  if (!c) return c;
  if (Error err = c->Send(RequestText("GET", path))) return Fail(err);
  // Waiting for the first byte makes sure that the server has begun to send before the caller goes
  // on. The caller must keep the returned connection, as destroying it closes it.
  if (Error err = c->ReadAtLeast(1)) return Fail(err);
  return c;
}

TEST(ServerTest, WriteWithoutProgressClosesTheConnection) {
  Router r = sizedRouter(nullptr);
  Events events;
  // Small buffers at both ends hold only a little of the 4 MiB answer, so the write soon stops
  // making progress and the 50 ms limit applies.
  Running s({.address = "127.0.0.1:0",
             .handler = r.AsHandler(),
             .sendBuffer = 4 << 10,
             .writeTimeout = std::chrono::milliseconds(50),
             .eventHookForTest = events.Hook()});
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  const size_t size = 4 << 20;
  Result<RawConn> stuck = nonReader(s.addr, "/own/" + std::to_string(size));
  ASSERT_TRUE(stuck) << stuck.error().Text();
  events.Wait("write-timeout");
  // The connection is closed with the answer unfinished.
  std::string got = stuck->ReadUntilClosed();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  // What was received includes the header section, so a total below the body's size proves that
  // the answer was cut short.
  EXPECT_LT(got.size(), size);
  EXPECT_EQ(Fetch("GET", s.URL("/echo/after")).status, 200);
}

TEST(ServerTest, AnswerBudgetRefusesLargeAnswersWhileClientsHoldThemNotSmallOrSharedOnes) {
  // A budget of 4 MiB: answers over 64 KiB are large and take at most
  // 3 MiB of it.
  const size_t budget = 4 << 20;
  const size_t large = 2 << 20;
  auto shared = std::make_shared<const std::string>(large, 's');
  Router r = sizedRouter(shared);
  Events events;
  Running s({.address = "127.0.0.1:0",
             .handler = r.AsHandler(),
             .answerBudget = budget,
             .sendBuffer = 4 << 10,
             .eventHookForTest = events.Hook()});
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  const std::string largePath = "/own/" + std::to_string(large);

  // Holds 2 MiB of the 3 MiB open to large answers; a second answer of that size would bring them
  // to 4 MiB.
  auto holder = std::make_unique<Result<RawConn>>(nonReader(s.addr, largePath));
  ASSERT_TRUE(*holder) << holder->error().Text();

  // A second large answer would pass the large answers' share.
  httptest::Reply refused = Fetch("GET", s.URL(largePath));
  EXPECT_EQ(refused.status, 503) << refused.error;
  EXPECT_EQ(refused.body, "503 Service Unavailable\n");
  EXPECT_EQ(refused.Header("Connection"), "close");
  // Pending leaves the event in the channel. The loop further down relies on the count still being
  // 1 when it starts.
  EXPECT_EQ(events.Pending("over-budget"), 1u);

  // A handler can ask before it builds its answer.
  EXPECT_EQ(Fetch("GET", s.URL("/fits/" + std::to_string(large))).body, "no");
  // 65,536 bytes is exactly 64 KiB and still counts as small, as only answers over that size are
  // large.
  EXPECT_EQ(Fetch("GET", s.URL("/fits/65536")).body, "yes");

  // Small answers have the rest, and shared bytes are not charged.
  httptest::Reply small = Fetch("GET", s.URL("/own/65536"));
  EXPECT_EQ(small.status, 200) << small.error;
  EXPECT_EQ(small.body.size(), 65536u);
  httptest::Reply sharedReply = Fetch("GET", s.URL("/shared"));
  EXPECT_EQ(sharedReply.status, 200) << sharedReply.error;
  EXPECT_EQ(sharedReply.body, *shared);

  // Small answers held by clients that do not read fill the rest in turn.
  std::vector<std::unique_ptr<Result<RawConn>>> smallHolders;
  while (events.Pending("over-budget") == 1) {
    // Bounds the loop, which would otherwise go on opening connections if the server refused
    // nothing.
    ASSERT_LT(smallHolders.size(), 64u) << "small answers are never refused";
    auto c = std::make_unique<Result<RawConn>>(RawConn::Dial(s.addr, 4096));
    ASSERT_TRUE(*c);
    ASSERT_FALSE((*c)->Send(RequestText("GET", "/own/65536")));
    // Twelve bytes reach to the end of the status code, as in "HTTP/1.1 200", so by then the
    // server has decided whether this answer fits.
    ASSERT_FALSE((*c)->ReadAtLeast(12));
    smallHolders.push_back(std::move(c));
  }
  // The large answer held and the 56 KiB charged for each small one (the
  // first 8 KiB of an answer are free) stay within the budget.
  EXPECT_LE(large + (smallHolders.size() - 1) * (56 << 10), budget);
  EXPECT_GT(large + smallHolders.size() * (56 << 10), budget);

  // Once the large answer's client leaves, its room comes back: a single
  // answer larger than the whole budget then goes out too.
  holder.reset();
  // The server learns from a failed write that the client has left, and the room comes back only
  // then; asking earlier could still give a 503.
  events.Wait("write-failed");
  // At 5 MiB this passes both the large answers' share and the whole budget. It goes out because
  // no other large answer is held, even though the small ones still are.
  const size_t huge = budget + (1 << 20);
  httptest::Reply alone = Fetch("GET", s.URL("/own/" + std::to_string(huge)));
  EXPECT_EQ(alone.status, 200) << alone.error;
  EXPECT_EQ(alone.body.size(), huge);
}

}  // namespace
}  // namespace diskmon::http

namespace diskmon::http {
namespace {

TEST(ServerTest, HeapIsTrimmedAfterABurstOfConnectionsCloses) {
  Router r = echoRouter(nullptr);
  Events events;
  Running s(
      {.address = "127.0.0.1:0", .handler = r.AsHandler(), .eventHookForTest = events.Hook()});
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();
  // Opens n connections, has each served once (so that the server holds
  // all of them), then closes them all.
  auto burst = [&](int n) {
    // The connections are kept until the lambda returns and then closed together, which makes the
    // burst. A failed assertion in here leaves just the lambda, not the test.
    std::vector<RawConn> conns;
    for (int i = 0; i < n; ++i) {
      Result<RawConn> c = RawConn::Dial(s.addr);
      ASSERT_TRUE(c);
      ASSERT_FALSE(c->Send(RequestText("GET", "/echo/x")));
      Result<httptest::Reply> reply = c->ReadResponse();
      ASSERT_TRUE(reply) << reply.error().Text();
      conns.push_back(std::move(*c));
    }
  };
  // A few connections are no burst; 64 are, and their closing trims once.
  burst(8);
  EXPECT_EQ(Fetch("GET", s.URL("/echo/a")).status, 200);
  EXPECT_EQ(events.Pending("trimmed"), 0u);
  burst(64);
  events.Wait("trimmed");
  EXPECT_EQ(Fetch("GET", s.URL("/echo/b")).status, 200);
  // The Wait above took one event, so zero here means that 64 closings led to a single trim and
  // not to one per connection.
  EXPECT_EQ(events.Pending("trimmed"), 0u);
}

}  // namespace
}  // namespace diskmon::http
