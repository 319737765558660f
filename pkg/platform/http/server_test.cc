#include "pkg/platform/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/http/httptest/client.h"
#include "pkg/platform/http/router.h"

namespace diskmon::http {
namespace {

using httptest::Fetch;
using httptest::RawConn;
using httptest::RequestText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Context cancelled() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  return ctx;
}

// A server on 127.0.0.1 with a free port, serving on a thread of its own.
class Running {
 public:
  explicit Running(Handler h, std::string address = "127.0.0.1:0")
      : srv_(std::make_unique<Server>(Server::Options{.address = address, .handler = h})) {
    thread_ = std::jthread([this] { served_.Send(srv_->ListenAndServe()); });
    Result<std::string> a = srv_->WaitListening(Context::Background());
    if (a) addr = *a;
    listenErr = a ? Error() : a.error();
  }
  ~Running() {
    srv_->Shutdown(cancelled());
    thread_.join();
  }

  Server& srv() { return *srv_; }
  // What ListenAndServe returned; blocks until it returns.
  Error Served() { return *served_.Recv(); }
  std::string URL(const std::string& path) const { return "http://" + addr + path; }

  std::string addr;
  Error listenErr;

 private:
  std::unique_ptr<Server> srv_;
  Chan<Error> served_{1};
  std::jthread thread_;
};

// A handler for /slow that reports when it has been entered and then waits
// for release (or its request's context).
struct SlowHandler {
  Chan<Unit> entered{1};
  Chan<Unit> release{0};

  Handler handler() {
    return [this](Request& req, Response& resp) {
      entered.Send(Unit{});
      Select(Recv(release), Recv(req.ctx.Done()));
      resp.body = req.ctx.Err() ? "cancelled" : "slow done";
    };
  }
};

Router echoRouter(SlowHandler* slow) {
  Router r;
  r.GET("/echo/:word", [](Request& req, Response& resp) {
    resp.headers.Set("Content-Type", "text/plain");
    resp.body = std::string(req.Param("word")) + "|" + req.rawQuery + "|" +
                std::string(req.headers.Get("X-Test")) + "|" + req.path;
  });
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
    ASSERT_FALSE(c->Send(RequestText("GET", "/echo/" + word + "?a=1&b", {"X-Test: yes"})));
    Result<httptest::Reply> reply = c->ReadResponse();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Connection"), "");
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain");
    EXPECT_NE(reply->Header("Date"), "");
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
  EXPECT_TRUE(bad->WaitClosed());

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

  Server second({.address = first.addr, .handler = r.AsHandler()});
  Error err = second.ListenAndServe();
  EXPECT_EQ(err.Text(), "listen tcp " + first.addr + ": bind: Address already in use");
  EXPECT_EQ(second.WaitListening(Context::Background()).error(), err);

  // The first server is unaffected.
  EXPECT_EQ(Fetch("GET", first.URL("/echo/x")).status, 200);
}

TEST(ServerTest, BadAddressesFail) {
  Server noPort({.address = "127.0.0.1", .handler = nullptr});
  EXPECT_EQ(noPort.Listen().Text(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  Server badHost({.address = "256.1.1.1:80", .handler = nullptr});
  EXPECT_THAT(badHost.Listen().Text(), StartsWith("listen tcp 256.1.1.1:80: lookup 256.1.1.1: "));
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndEndsServing) {
  Router r = echoRouter(nullptr);
  Running s(r.AsHandler());
  ASSERT_FALSE(s.listenErr) << s.listenErr.Text();

  Result<RawConn> idle = RawConn::Dial(s.addr);
  ASSERT_TRUE(idle);
  ASSERT_FALSE(idle->Send(RequestText("GET", "/echo/x")));
  ASSERT_TRUE(idle->ReadResponse());
  Result<RawConn> fresh = RawConn::Dial(s.addr);  // connected, nothing sent
  ASSERT_TRUE(fresh);

  s.srv().Shutdown(Context::Background());
  EXPECT_EQ(s.Served(), ErrServerClosed());
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(fresh->WaitClosed());
  EXPECT_FALSE(RawConn::Dial(s.addr)) << "the listener is still open";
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
  slow.entered.Recv();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Fetch("GET", s.URL("/echo/fast")).status, 200);
  }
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
  std::jthread shutdown([&] {
    s.srv().Shutdown(Context::Background());
    shutdownReturned = true;
  });
  // Serving ends at once; the request in progress goes on.
  EXPECT_EQ(s.Served(), ErrServerClosed());
  EXPECT_FALSE(shutdownReturned.load());
  slow.release.Send(Unit{});

  Result<httptest::Reply> reply = c->ReadResponse();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "slow done");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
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
  slow.release.Send(Unit{});
  Result<httptest::Reply> reply = c->ReadResponse();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "slow done");
}

TEST(ServerTest, DestroyingTheServerEndsTheContextsOfRequestsInProgress) {
  SlowHandler slow;
  Router r = echoRouter(&slow);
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
  EXPECT_EQ(*served.Recv(), ErrServerClosed());
  srv.reset();  // returns only once the handler has seen its context end
  EXPECT_TRUE(c->WaitClosed());
}

TEST(ServerTest, ShutdownBeforeListen) {
  Server srv({.address = "127.0.0.1:0", .handler = nullptr});
  srv.Shutdown(cancelled());
  EXPECT_EQ(srv.ListenAndServe(), ErrServerClosed());
  EXPECT_EQ(srv.WaitListening(Context::Background()).error(), ErrServerClosed());
}

}  // namespace
}  // namespace diskmon::http
