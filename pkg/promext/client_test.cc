#include "pkg/promext/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/http/gzip.h"
#include "pkg/platform/http/httptest/cut_answer.h"
#include "pkg/platform/http/httptest/ports.h"
#include "pkg/platform/thread/thread.h"
#include "pkg/promext/body_pool.h"
#include "pkg/promext/promtest/fake_prometheus.h"

namespace diskmon::promext {
namespace {

using namespace std::chrono_literals;
using promtest::Answer;
using promtest::FakePrometheus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

std::unique_ptr<FakePrometheus> StartFake(FakePrometheus::Options options = {}) {
  auto fake = FakePrometheus::Start(std::move(options));
  EXPECT_TRUE(fake) << fake.error().Text();
  return fake ? std::move(*fake) : nullptr;
}

std::shared_ptr<API> Client(const std::string& address, ClientOptions options = {}) {
  auto api = NewClient(address, options);
  EXPECT_TRUE(api) << api.error().Text();
  return api ? *api : nullptr;
}

using http::httptest::FullBacklogPort;
using http::httptest::RefusingPort;

using http::httptest::CutAnswerOnIPv6;

TEST(NewClientTest, FailsOnlyForTextThatIsNoURL) {
  for (const char* bad : {"http://127.0.0.1:abc", "http://h/%zz", "http://h\n"}) {
    auto api = NewClient(bad);
    ASSERT_FALSE(api) << bad;
    EXPECT_THAT(api.error().Text(), StartsWith("parse ")) << bad;
  }
  for (const char* good : {"http://127.0.0.1:9090", "https://prom.example/prom/", "localhost:9090",
                           "/relative/path"}) {
    EXPECT_TRUE(NewClient(good)) << good;
  }
}

TEST(ClientTest, AddressesWithoutHTTPFailOnUse) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"localhost:9090", "Post \"localhost:9090\": unsupported protocol scheme \"localhost\""},
      {"/prom", "Post \"/prom/api/v1/query\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1/",
       "Post \"ftp://127.0.0.1/api/v1/query\": unsupported protocol scheme "
       "\"ftp\""},
  };
  for (const Case& c : cases) {
    auto api = Client(c.address);
    auto res = api->Query(Context::Background(), "up");
    ASSERT_FALSE(res) << c.address;
    EXPECT_EQ(res.error().Text(), c.want);
  }
}

TEST(ClientTest, QueryDecodesAVector) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetQuery("cluster_csd_disk_info",
                 Answer::Vector({{{{"csid", "1025"}, {"node", "n1"}, {"device", "sda"}}, "1"},
                                 {{{"csid", "1026"}, {"odd", "a\"b\\c\n<&>\u00e9"}}, "NaN"},
                                 {{{"v", "+"}}, "+Inf"},
                                 {{{"v", "-"}}, "-Inf"}}));
  auto api = Client(fake->Address());
  auto res = api->Query(Context::Background(), "cluster_csd_disk_info");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->type, ValueType::kVector);
  ASSERT_EQ(res->vector.size(), 4u);
  EXPECT_EQ(res->vector[0].Get("csid"), "1025");
  EXPECT_EQ(res->vector[0].Get("node"), "n1");
  EXPECT_EQ(res->vector[0].Get("device"), "sda");
  EXPECT_EQ(res->vector[0].value, 1);
  EXPECT_EQ(res->vector[1].Get("odd"), "a\"b\\c\n<&>\u00e9");
  EXPECT_TRUE(std::isnan(res->vector[1].value));
  EXPECT_EQ(res->vector[2].value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(res->vector[3].value, -std::numeric_limits<double>::infinity());
}

TEST(ClientTest, QueryIsAFormPostWithOnlyTheQueryText) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  auto api = Client(fake->Address());
  const std::string query =
      "avg_over_time((instance_device:node_disk_read_time_seconds:rate5m /\n\t\t"
      "instance_device:node_disk_reads_completed:rate5m>0)[15m:]) + "
      "smart_command_timeout{value=\"raw\"} & 100% = ÿ?#";
  ASSERT_TRUE(api->Query(Context::Background(), query));
  ASSERT_TRUE(api->Query(Context::Background(), "up"));

  EXPECT_THAT(fake->Queries(), ElementsAre(query, "up"));
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/query");
  EXPECT_THAT(reqs[0].params, ElementsAre(Pair("query", query)));
  EXPECT_THAT(reqs[0].headers["content-type"], StartsWith("application/x-www-form-urlencoded"));
}

TEST(ClientTest, OtherResultTypesAreReported) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetQuery("m", Answer::JSON(promtest::MatrixJSON({{{{"a", "b"}}, "1"}})));
  fake->SetQuery("s", Answer::JSON(promtest::ScalarJSON("1")));
  fake->SetQuery("t", Answer::JSON(promtest::StringJSON("x")));
  auto api = Client(fake->Address());
  struct Case {
    const char* query;
    ValueType want;
  } cases[] = {{"m", ValueType::kMatrix}, {"s", ValueType::kScalar}, {"t", ValueType::kString}};
  for (const Case& c : cases) {
    auto res = api->Query(Context::Background(), c.query);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->type, c.want) << c.query;
    EXPECT_TRUE(res->vector.empty());
  }
}

TEST(ClientTest, WarningsAreReturned) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetQuery("q", Answer::Vector({{{{"a", "1"}}, "2"}}, {"results truncated", "slow"}));
  auto api = Client(fake->Address());
  auto res = api->Query(Context::Background(), "q");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(res->warnings, ElementsAre("results truncated", "slow"));
  EXPECT_EQ(res->vector.size(), 1u);
}

TEST(ClientTest, PathOfTheAddressPrefixesTheAPI) {
  auto fake = StartFake({.pathPrefix = "/prom"});
  ASSERT_TRUE(fake);
  fake->SetQuery("up", Answer::Vector({{{{"job", "x"}}, "1"}}));
  fake->SetConfigYAML("global:\n  scrape_interval: 15s\n");

  for (const std::string& address : {fake->Address(), fake->Address() + "/"}) {
    auto api = Client(address);
    auto res = api->Query(Context::Background(), "up");
    ASSERT_TRUE(res) << address << ": " << res.error().Text();
    EXPECT_EQ(res->vector.size(), 1u);
    auto cfg = api->Config(Context::Background());
    ASSERT_TRUE(cfg) << address << ": " << cfg.error().Text();
  }
  for (const auto& req : fake->Requests()) {
    EXPECT_THAT(req.path, StartsWith("/prom/api/v1/"));
  }

  // Without the prefix the server does not know the path.
  auto bare = Client(fmt::format("http://127.0.0.1:{}", fake->Port()));
  auto res = bare->Query(Context::Background(), "up");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), HasSubstr("server returned HTTP status 404"));
}

TEST(ClientTest, FailedAnswers) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/query", fake->Port());
  fake->SetQuery("bad", Answer::APIError("bad_data", "1:4: parse error: unexpected <EOF>"));
  fake->SetQuery("timeout", Answer::APIError("timeout", "query timed out", 503));
  fake->SetQuery("ok-status-error", Answer::APIError("execution", "too many samples", 200));
  fake->SetQuery("500", Answer::Text(500, "something broke\n"));
  fake->SetQuery("garbage", Answer::Text(200, "<html>hello</html>"));
  fake->SetQuery("close", Answer::Close());
  struct Case {
    const char* query;
    std::string want;  // the error text, or its start when prefix is set
    bool prefix;
  } cases[] = {
      {"bad", "bad_data: 1:4: parse error: unexpected <EOF>", false},
      {"timeout", "timeout: query timed out", false},
      {"ok-status-error", "execution: too many samples", false},
      {"500", "Post \"" + url + "\": server returned HTTP status 500: something broke", false},
      {"garbage", "decoding answer: ", true},
      {"close", "Post \"" + url + "\": ", true},
  };
  auto api = Client(fake->Address());
  for (const Case& c : cases) {
    auto res = api->Query(Context::Background(), c.query);
    ASSERT_FALSE(res) << c.query;
    if (c.prefix) {
      EXPECT_THAT(res.error().Text(), StartsWith(c.want)) << c.query;
    } else {
      EXPECT_EQ(res.error().Text(), c.want) << c.query;
    }
  }
}

TEST(ClientTest, ConnectionRefusedNamesTheURLAndTheReason) {
  RefusingPort port;
  const std::string address = fmt::format("http://127.0.0.1:{}", port.Port());
  auto api = Client(address);
  auto res = api->Query(Context::Background(), "up");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), StartsWith("Post \"" + address + "/api/v1/query\": "));
  EXPECT_THAT(res.error().Text(), HasSubstr("connection refused"));

  auto cfg = api->Config(Context::Background());
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Text(), StartsWith("Get \"" + address + "/api/v1/status/config\": "));
  EXPECT_THAT(cfg.error().Text(), HasSubstr("connection refused"));
}

// The system keeps the reason of the last failed connection attempt: here
// 127.0.0.1's refusal before ::1 answered. It is no cause of a transfer
// that was connected and then cut short.
TEST(ClientTest, AReasonOfAnEarlierAttemptIsNotAppended) {
  CutAnswerOnIPv6 server;
  if (server.Port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  const std::string address = fmt::format("http://localhost:{}", server.Port());
  auto res = Client(address)->Query(Context::Background(), "up");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Post \"" + address +
                                    "/api/v1/query\": transfer closed with 97 bytes remaining to "
                                    "read");
}

TEST(ClientTest, PasswordIsMaskedInErrors) {
  RefusingPort port;
  auto api = Client(fmt::format("http://user:secret@127.0.0.1:{}", port.Port()));
  auto res = api->Query(Context::Background(), "up");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), HasSubstr("user:xxxxx@127.0.0.1"));
  EXPECT_THAT(res.error().Text(), ::testing::Not(HasSubstr("secret")));
}

TEST(ClientTest, CancellingTheContextAbortsAHangingRequest) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetQuery("hang", Answer::Hang());
  auto api = Client(fake->Address());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    if (fake->WaitForHanging(1)) cancel();
  });
  auto res = api->Query(ctx, "hang");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled()));
  EXPECT_EQ(
      res.error().Text(),
      fmt::format("Post \"http://127.0.0.1:{}/api/v1/query\": context canceled", fake->Port()));
}

TEST(ClientTest, DeadlineAbortsAHangingRequest) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetConfig(Answer::Hang());
  auto api = Client(fake->Address());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto res = api->Config(ctx);
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded())) << res.error().Text();
  EXPECT_THAT(res.error().Text(), HasSubstr("context deadline exceeded"));
}

TEST(ClientTest, DeadlineOnTheContextsOwnClock) {
  // The deadline counts on the context's clock, here a fake one far in the
  // past of the real clock.
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetConfig(Answer::Hang());
  auto api = Client(fake->Address());
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithTimeout(WithClock(Context::Background(), clock), 5s);
  std::jthread advancer([&] {
    if (fake->WaitForHanging(1)) clock->Advance(5s);
  });
  auto res = api->Config(ctx);
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded())) << res.error().Text();
  EXPECT_EQ(fake->ConfigRequests(), 1);
}

TEST(ClientTest, EndedContextSendsNothing) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  auto api = Client(fake->Address());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto res = api->Query(ctx, "up");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled()));
  EXPECT_TRUE(fake->Requests().empty());
}

TEST(ClientTest, GzipAnswersAreAccepted) {
  auto fake = StartFake({.pathPrefix = "", .gzip = true});
  ASSERT_TRUE(fake);
  std::vector<promtest::SampleSpec> samples;
  for (int i = 0; i < 500; ++i) samples.push_back({{{"csid", std::to_string(i)}}, "0.5"});
  fake->SetQuery("many", Answer::Vector(samples));
  auto api = Client(fake->Address(), {.compression = Compression::kGzip});
  auto res = api->Query(Context::Background(), "many");
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->vector.size(), 500u);
  EXPECT_EQ(res->vector[499].Get("csid"), "499");
  EXPECT_EQ(fake->GzipReplies(), 1);
  EXPECT_THAT(fake->Requests()[0].headers["accept-encoding"], HasSubstr("gzip"));
}

TEST(ClientTest, AsksForGzipUnlessTheServerIsOnThisHost) {
  struct Case {
    Compression compression;
    std::string_view asked;
    int gzipReplies;
  } cases[] = {
      {Compression::kAuto, "identity", 0},  // the fake listens on 127.0.0.1
      {Compression::kIdentity, "identity", 0},
      {Compression::kGzip, "gzip", 1},
  };
  for (const Case& c : cases) {
    auto fake = StartFake({.pathPrefix = "", .gzip = true});
    ASSERT_TRUE(fake);
    fake->SetQuery("up", Answer::Vector({{{{"csid", "7"}}, "1"}}));
    auto res =
        Client(fake->Address(), {.compression = c.compression})->Query(Context::Background(), "up");
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->vector.size(), 1u);
    EXPECT_EQ(fake->Requests()[0].headers["accept-encoding"], c.asked) << c.asked;
    EXPECT_EQ(fake->GzipReplies(), c.gzipReplies) << c.asked;
  }
}

TEST(ClientTest, LoopbackHosts) {
  for (std::string_view host :
       {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (std::string_view host : {"", "prometheus", "localhost.example", "10.0.0.1", "128.0.0.1",
                                "::", "::2", "[::1]", "127.0.0.1.example"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(ClientTest, ConfigReturnsTheYAMLText) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  const std::string yaml = "global:\n  scrape_interval: 15s\n  external_labels:\n    dc: \"a b\"\n";
  fake->SetConfigYAML(yaml);
  auto api = Client(fake->Address());
  auto cfg = api->Config(Context::Background());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(*cfg, yaml);
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/status/config");

  fake->SetConfig(Answer::APIError("internal", "config unavailable", 500));
  auto failed = api->Config(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "internal: config unavailable");
}

TEST(ClientTest, ConcurrentQueriesGetTheirOwnAnswers) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  for (int t = 0; t < kThreads; ++t) {
    fake->SetQuery("q" + std::to_string(t),
                   Answer::Vector({{{{"thread", std::to_string(t)}}, std::to_string(t)}}));
  }
  auto api = Client(fake->Address());
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          auto res = api->Query(Context::Background(), fmt::format("q{}", t));
          if (!res) {
            failures[t] = res.error().Text();
          } else if (res->vector.size() != 1 || res->vector[0].Get("thread") != std::to_string(t) ||
                     res->vector[0].value != t) {
            failures[t] = "wrong answer";
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(fake->Queries().size(), static_cast<size_t>(kThreads * kRounds));
}

TEST(ClientLimitsTest, ProductionDefaults) {
  const ClientOptions o;
  EXPECT_EQ(o.connectTimeout, 10s);
  EXPECT_EQ(o.idleTimeout, 60s);
  EXPECT_EQ(o.requestTimeout, 5min);
  EXPECT_EQ(o.maxAnswerBytes, size_t{256} << 20);
}

TEST(ClientLimitsTest, ConnectionNotMadeInTime) {
  FullBacklogPort port;
  const std::string address = fmt::format("http://127.0.0.1:{}", port.Port());
  auto api = Client(address, {.connectTimeout = 100ms, .idleTimeout = 1s});
  auto res = api->Query(Context::Background(), "up");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(),
              StartsWith("Post \"" + address + "/api/v1/query\": no connection within 100ms ("));
  auto cfg = api->Config(Context::Background());
  ASSERT_FALSE(cfg);
  EXPECT_THAT(
      cfg.error().Text(),
      StartsWith("Get \"" + address + "/api/v1/status/config\": no connection within 100ms ("));
}

TEST(ClientLimitsTest, SilentAndStalledAnswersFail) {
  const Answer vector = Answer::Vector({{{{"csid", "1"}, {"node", "n"}}, "1"}});
  struct Case {
    const char* title;
    bool config;  // Config rather than Query
    Answer answer;
    bool gzip;
  } cases[] = {
      {"query never answered", false, Answer::Hang(), false},
      {"config never answered", true, Answer::Hang(), false},
      {"half a query answer", false, Answer::Stall(vector), false},
      {"half a gzip query answer", false, Answer::Stall(vector), true},
      {"half a config answer", true, Answer::Stall(Answer::Config("global: {}\n")), false},
  };
  for (const Case& c : cases) {
    auto fake = StartFake({.pathPrefix = "", .gzip = c.gzip});
    ASSERT_TRUE(fake);
    fake->SetQuery("q", c.answer);
    fake->SetConfig(c.answer);
    auto api = Client(fake->Address(), {.idleTimeout = 100ms, .compression = Compression::kGzip});
    Error err = c.config ? api->Config(Context::Background()).error()
                         : api->Query(Context::Background(), "q").error();
    const std::string want =
        c.config ? fmt::format("Get \"http://127.0.0.1:{}/api/v1/status/config\"", fake->Port())
                 : fmt::format("Post \"http://127.0.0.1:{}/api/v1/query\"", fake->Port());
    EXPECT_EQ(err.Text(), want + ": nothing received for 100ms") << c.title;
    EXPECT_FALSE(Is(err, ErrDeadlineExceeded())) << c.title;

    // The client goes on with the next request.
    fake->SetQuery("q", vector);
    fake->SetConfig(Answer::Config("global: {}\n"));
    auto again = api->Query(Context::Background(), "q");
    ASSERT_TRUE(again) << c.title << ": " << again.error().Text();
    EXPECT_EQ(again->vector.size(), 1u) << c.title;
  }
}

TEST(ClientLimitsTest, BytesKeepTheRequestAliveUntilItsLimit) {
  std::vector<promtest::SampleSpec> samples;
  for (int i = 0; i < 20; ++i) samples.push_back({{{"csid", std::to_string(i)}}, "1"});
  for (bool gzip : {false, true}) {
    auto fake = StartFake({.pathPrefix = "", .gzip = gzip});
    ASSERT_TRUE(fake);
    fake->SetQuery("q", Answer::Trickle(Answer::Vector(samples), 5ms));
    auto api =
        Client(fake->Address(),
               {.idleTimeout = 250ms, .requestTimeout = 500ms, .compression = Compression::kGzip});
    auto res = api->Query(Context::Background(), "q");
    ASSERT_FALSE(res) << "gzip " << gzip;
    EXPECT_EQ(
        res.error().Text(),
        fmt::format("Post \"http://127.0.0.1:{}/api/v1/query\": request not done within 500ms",
                    fake->Port()))
        << "gzip " << gzip;
  }
}

// A body of exactly size bytes: an answer padded with blanks.
std::string BodyOfSize(size_t size) {
  std::vector<promtest::SampleSpec> samples;
  for (int i = 0; i < 50; ++i) samples.push_back({{{"csid", std::to_string(i)}}, "1"});
  std::string body = promtest::VectorJSON(samples);
  EXPECT_LE(body.size(), size);
  body.resize(size, ' ');
  return body;
}

TEST(ClientLimitsTest, AnswerSizeLimit) {
  constexpr size_t kLimit = 16 << 10;
  struct Case {
    bool gzip;
    size_t size;
    bool ok;
  } cases[] = {
      {false, kLimit, true},
      {false, kLimit + 1, false},
      {true, kLimit, true},
      {true, kLimit + 1, false},
  };
  for (const Case& c : cases) {
    auto fake = StartFake({.pathPrefix = "", .gzip = c.gzip});
    ASSERT_TRUE(fake);
    fake->SetQuery("q", Answer::JSON(BodyOfSize(c.size)));
    fake->SetConfig(Answer::JSON(BodyOfSize(c.size)));
    auto api =
        Client(fake->Address(), {.maxAnswerBytes = kLimit, .compression = Compression::kGzip});
    auto res = api->Query(Context::Background(), "q");
    EXPECT_EQ(fake->GzipReplies(), c.gzip ? 1 : 0);
    if (c.ok) {
      ASSERT_TRUE(res) << c.size << ": " << res.error().Text();
      EXPECT_EQ(res->vector.size(), 50u);
      continue;
    }
    ASSERT_FALSE(res) << c.size << " gzip " << c.gzip;
    EXPECT_EQ(res.error().Text(),
              fmt::format("Post \"http://127.0.0.1:{}/api/v1/query\": answer larger than the "
                          "limit of 16 KiB",
                          fake->Port()));
    auto cfg = api->Config(Context::Background());
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Text(), HasSubstr("/api/v1/status/config\": answer larger than the "
                                              "limit of 16 KiB"));
  }
}

TEST(ClientLimitsTest, GzipBombIsAbortedAtTheLimit) {
  // An endless stream of compressed zeros: only aborting the transfer at the
  // limit ends the request (the whole-request limit is far away).
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetQuery("bomb", Answer::GzipStream());
  auto api = Client(fake->Address(), {.requestTimeout = 5s, .maxAnswerBytes = 1 << 20});
  auto res = api->Query(Context::Background(), "bomb");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            fmt::format("Post \"http://127.0.0.1:{}/api/v1/query\": answer larger than the limit "
                        "of 1 MiB",
                        fake->Port()));
  EXPECT_TRUE(fake->WaitForAbandonedStreams(1)) << "the client is still reading the stream";
}

TEST(ClientLimitsTest, OnlyIdentityAndGzipEncodings) {
  const std::string body = promtest::VectorJSON({{{{"csid", "7"}}, "1"}});
  struct Case {
    std::string encoding;
    bool gzipBody;  // send the body gzip compressed
    bool ok;
  } cases[] = {
      {"identity", false, true},   {"gzip", true, true},           {"GZIP", true, true},
      {"x-gzip", true, true},      {"identity, gzip", true, true}, {"br", false, false},
      {"deflate", false, false},   {"compress", false, false},     {"gzip, br", true, false},
      {"gzip, gzip", true, false}, {"zstd", false, false},
  };
  for (const Case& c : cases) {
    auto fake = StartFake({.pathPrefix = "", .gzip = false});
    ASSERT_TRUE(fake);
    fake->SetQuery("q", Answer::Encoded(c.encoding, c.gzipBody ? *http::Gzip(body) : body));
    auto api = Client(fake->Address(), {.compression = Compression::kGzip});
    auto res = api->Query(Context::Background(), "q");
    EXPECT_EQ(fake->Requests()[0].headers["accept-encoding"], "gzip");
    if (c.ok) {
      ASSERT_TRUE(res) << c.encoding << ": " << res.error().Text();
      ASSERT_EQ(res->vector.size(), 1u) << c.encoding;
      EXPECT_EQ(res->vector[0].Get("csid"), "7");
      continue;
    }
    ASSERT_FALSE(res) << c.encoding;
    EXPECT_EQ(res.error().Text(),
              fmt::format("Post \"http://127.0.0.1:{}/api/v1/query\": unsupported content "
                          "encoding \"{}\"",
                          fake->Port(), c.encoding));
  }
}

}  // namespace
}  // namespace diskmon::promext

namespace diskmon::promext {
namespace {

// The receive buffers kept from earlier tests would count against the small
// budgets below.
void EmptyBodyPool() {
  while (AnswerBodies().Buffers() > 0) AnswerBodies().Take();
}

// Two answers of 60 KiB under a budget of 96 KiB: the second waits until
// the first, held back before its last byte, is done.
TEST(ClientBudgetTest, AnAnswerWaitsForRoomAndThenIsReceived) {
  EmptyBodyPool();
  auto fake = StartFake({.pathPrefix = "", .gzip = false});
  ASSERT_TRUE(fake);
  fake->SetQuery("a", Answer::Gated(Answer::JSON(BodyOfSize(60 << 10))));
  fake->SetQuery("b", Answer::JSON(BodyOfSize(60 << 10)));
  auto budget = std::make_shared<ReceiveBudget>(96 << 10);
  auto api = Client(fake->Address(), {.maxAnswerBytes = 64 << 10, .receiveBudget = budget});

  Result<QueryResult> a = Fail(Error::New("not run"));
  Result<QueryResult> b = Fail(Error::New("not run"));
  std::jthread first =
      thread::Start("query-a", [&] { a = api->Query(Context::Background(), "a"); });
  ASSERT_TRUE(fake->WaitForGated(1));
  ASSERT_TRUE(budget->WaitForTest([](size_t held, int) { return held >= (60 << 10) - 1; }));
  std::jthread second =
      thread::Start("query-b", [&] { b = api->Query(Context::Background(), "b"); });
  ASSERT_TRUE(budget->WaitForTest([](size_t, int waiting) { return waiting == 1; }));
  fake->OpenGates();
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->vector.size(), 50u);
  EXPECT_EQ(b->vector.size(), 50u);
  EXPECT_LE(budget->PeakForTest(), size_t{96} << 10);
  EXPECT_EQ(budget->HeldForTest(), 0u);
}

TEST(ClientBudgetTest, TheContextsEndWhileWaitingNamesTheLimit) {
  EmptyBodyPool();
  auto fake = StartFake({.pathPrefix = "", .gzip = false});
  ASSERT_TRUE(fake);
  fake->SetQuery("a", Answer::Gated(Answer::JSON(BodyOfSize(60 << 10))));
  fake->SetQuery("b", Answer::JSON(BodyOfSize(60 << 10)));
  auto budget = std::make_shared<ReceiveBudget>(96 << 10);
  auto api = Client(fake->Address(), {.maxAnswerBytes = 64 << 10, .receiveBudget = budget});

  Result<QueryResult> a = Fail(Error::New("not run"));
  std::jthread first =
      thread::Start("query-a", [&] { a = api->Query(Context::Background(), "a"); });
  ASSERT_TRUE(fake->WaitForGated(1));
  ASSERT_TRUE(budget->WaitForTest([](size_t held, int) { return held >= (60 << 10) - 1; }));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller = thread::Start("canceller", [&, cancel = cancel] {
    if (budget->WaitForTest([](size_t, int waiting) { return waiting == 1; })) cancel();
  });
  auto b = api->Query(ctx, "b");
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrCanceled()));
  EXPECT_EQ(b.error().Text(),
            fmt::format("Post \"http://127.0.0.1:{}/api/v1/query\": no room within the limit of "
                        "96 KiB for answers received at once: context canceled",
                        fake->Port()));
  fake->OpenGates();
  first.join();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(budget->HeldForTest(), 0u);
}

TEST(ClientBudgetTest, AnAnswerLargerThanTheWholeBudgetFails) {
  EmptyBodyPool();
  auto fake = StartFake({.pathPrefix = "", .gzip = false});
  ASSERT_TRUE(fake);
  fake->SetQuery("q", Answer::JSON(BodyOfSize(40 << 10)));
  auto api = Client(fake->Address(), {.maxAnswerBytes = 64 << 10, .maxReceivingBytes = 32 << 10});
  auto res = api->Query(Context::Background(), "q");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            fmt::format("Post \"http://127.0.0.1:{}/api/v1/query\": no room within the limit of "
                        "32 KiB for answers received at once",
                        fake->Port()));
}

// Every query answered with an endless gzip stream, eight at once, as a
// scrape runs them: the answers never hold more than the budget together,
// and each fails at its own limit or for want of room.
TEST(ClientBudgetTest, ManyHugeAnswersAtOnceStayWithinTheBudget) {
  EmptyBodyPool();
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetDefaultQuery(Answer::GzipStream());
  constexpr size_t kAnswer = 1 << 20;
  auto budget = std::make_shared<ReceiveBudget>(3 * kAnswer);
  auto api = Client(
      fake->Address(),
      {.maxAnswerBytes = kAnswer, .receiveBudget = budget, .compression = Compression::kGzip});
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/query", fake->Port());
  std::vector<Result<QueryResult>> results(8, Fail(Error::New("not run")));
  {
    std::vector<std::jthread> queries;
    for (size_t i = 0; i < results.size(); ++i) {
      queries.push_back(thread::Start(fmt::format("query-{}", i), [&, i] {
        results[i] = api->Query(Context::Background(), fmt::format("q{}", i));
      }));
    }
  }
  int tooLarge = 0;
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    if (r.error().Text() == "Post \"" + url + "\": answer larger than the limit of 1 MiB") {
      ++tooLarge;
      continue;
    }
    EXPECT_EQ(
        r.error().Text(),
        "Post \"" + url + "\": no room within the limit of 3 MiB for answers received at once");
  }
  EXPECT_GE(tooLarge, 1);
  EXPECT_GT(budget->PeakForTest(), kAnswer);
  EXPECT_LE(budget->PeakForTest(), 3 * kAnswer);
  EXPECT_EQ(budget->HeldForTest(), 0u);
}

}  // namespace
}  // namespace diskmon::promext
