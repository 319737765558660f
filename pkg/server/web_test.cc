/*
 * Drives webServer through its router, mostly without a socket: a request is built by hand, given
 * to ServeHTTPForTest, and the answer's status, headers and bytes are checked. Tests of the
 * answers shared between requests also start Run on a thread, with a hook that sends on a channel
 * after each look at the provider's records, and must receive from that channel before they
 * assert. A fake clock or the provider's notices decide when the next look comes. The last tests
 * use real loopback connections, for shutdown, a client that goes away, a refused body and a taken
 * port.
 */
#include "pkg/server/web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <atomic>
#include <map>
#include <thread>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/clock/clock.h"
#include "pkg/platform/gziptest/gunzip.h"
#include "pkg/platform/http/httptest/client.h"
#include "pkg/platform/http/pprof.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/log/formatter.h"
#include "pkg/platform/metrics/encoded_family.h"
#include "pkg/platform/metrics/gauge.h"
#include "pkg/platform/metrics/text.h"
#include "pkg/server/servertest/fake_cs_provider.h"

namespace diskmon::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two distinct node IDs that parse as UUIDs. Several records share kNodeB, so that one node filter
// can select more than one of them.
const char kNodeA[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const char kNodeB[] = "00000000-0000-0000-0000-0000000000ff";

// A record with one metric of its own and one for each device. The scrape time stays as newCS
// leaves it, which CSListAndFilters expects to print as 1970-01-01T00:00:00Z. Without devices
// there are no device metrics, and so no health row.
std::shared_ptr<const monitor::CS> record(int64_t id, const char* nodeName, const char* node,
                                          std::vector<std::string> devices) {
  monitor::CS cs = monitor::newCS(id);
  cs.NodeName = nodeName;
  cs.NodeID = uuid::Parse(node).value();
  cs.Devices = devices;
  cs.Metrics.Set("cs_op_time", monitor::MetricSingleValue{"The mean time per IO request", 0.25});
  for (const std::string& d : devices) {
    // An Error is true when it holds a failure, so false means the metric was taken. EXPECT rather
    // than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_FALSE(cs.AddDeviceMetric("disk_read_time", "Disk read time", d, 0.004));
  }
  return std::make_shared<const monitor::CS>(std::move(cs));
}

// Derives from Gatherer alone, so the dynamic_cast in serveMetrics gives null and the request
// takes the path through Gather and SerializeText.
class FailingGatherer : public metrics::Gatherer {
 public:
  Result<std::vector<prometheus::MetricFamily>> Gather() override {
    return Fail(Error::New("collected metric \"x\" was collected before with the same labels"));
  }
};

// GoogleTest makes a new fixture for each test, so the registry, provider and log start fresh.
// Servers are locals of a test body and are destroyed before these members, which they share.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One gauge with a known value, so that /metrics has a line to look for in every test.
    auto g = metrics::NewGaugeFamily(*registry, "diskmon_cs_disk_health", "Health of the disk.");
    ASSERT_TRUE(g);
    (*g)->Add({{"csid", "1"}, {"device", "sda"}}).Set(0.5);
  }

  // A server without a fencing source or explanations: /v1/fencing and /v1/explain are not
  // registered on it. Port 0 lets the system choose a free port, and a null gatherer stands for
  // the fixture's registry.
  std::unique_ptr<webServer> make(bool pprof = false,
                                  std::shared_ptr<metrics::Gatherer> gatherer = nullptr,
                                  std::string address = "127.0.0.1:0") {
    return newWebServer(logger, std::move(address), gatherer ? gatherer : registry, pprof,
                        provider);
  }

  // Answers one request on the calling thread, whether or not Run has been started. The answerFits
  // hook stays unset; tests of the answer budget build their requests themselves to set it.
  http::Response serve(webServer& web, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request req;
    req.method = method;
    req.target = target;
    // Splits at the first question mark: "/v1/cs?id=1" gives the path "/v1/cs" and the query
    // "id=1". Without one, q is npos, substr takes the whole target as the path and the query is
    // empty.
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    http::Response resp;
    web.ServeHTTPForTest(req, resp);
    return resp;
  }

  // Declared before logger, whose initializer uses it: members are initialized in the order of
  // their declaration. Tests read it to see what was logged, or that nothing was.
  std::shared_ptr<io::StringWriter> logOut = std::make_shared<io::StringWriter>();
  log::Logger logger{
      log::Options{.formatter = std::make_shared<log::TextFormatter>(log::TerminalMode::kNever),
                   .output = logOut}};
  std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<servertest::FakeCSProvider> provider =
      std::make_shared<servertest::FakeCSProvider>();
};

// Run is not started, so no records are held and the requests go to the provider. Both encoders
// write null for nothing to list, with a filter or without.
TEST_F(WebTest, NoCSIsNull) {
  auto web = make();
  for (const char* target : {"/v1/cs", "/v1/health", "/v1/cs?id=1"}) {
    http::Response resp = serve(*web, "GET", target);
    EXPECT_EQ(resp.status, 200) << target;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json") << target;
    EXPECT_EQ(resp.Body(), "null\n") << target;
  }
}

TEST_F(WebTest, CSListAndFilters) {
  auto cs1 = record(1, "n1", kNodeA, {"sda"});
  auto cs2 = record(2, "n2", kNodeB, {"sdb"});
  auto cs3 = record(3, "n3", kNodeB, {});
  provider->Add(cs1);
  provider->Add(cs2);
  provider->Add(cs3);
  // Run is not started here either: the provider applies the matcher itself, in GetCSes.
  auto web = make();

  // One record in full, to the byte.
  EXPECT_EQ(serve(*web, "GET", "/v1/cs?id=2").Body(),
            R"([{"id":2,"node_name":"n2","node_id":"00000000-0000-0000-0000-0000000000ff",)"
            R"("devices":["sdb"],"last_scrape":"1970-01-01T00:00:00Z","metrics":{"cs_op_time":)"
            R"({"description":"The mean time per IO request","value":0.25}},"devices_metrics":)"
            R"({"sdb":{"disk_read_time":{"description":"Disk read time","value":0.004}}}}])"
            "\n");

  // Builds the expected list from the records' own JSON. The size is above 1 once a record follows
  // the bracket, so commas fall only between records. No records would give "[]", which the server
  // does not answer, so the empty cases below spell out null.
  auto list = [](std::initializer_list<std::shared_ptr<const monitor::CS>> cses) {
    std::string out = "[";
    for (const auto& cs : cses) out.append(out.size() > 1 ? "," : "").append(cs->JSON());
    return out + "]\n";
  };
  struct TestCase {
    std::string target;
    std::string want;
  };
  // The two keys widen each other: id=1 with kNodeB gives cs1 by its ID and cs2 and cs3 by their
  // node. An empty node adds nothing, so id=3&node= gives cs3 alone, and an unknown key such as
  // foo is no filter. The order is that of adding.
  const TestCase cases[] = {
      {"/v1/cs", list({cs1, cs2, cs3})},
      {"/v1/cs?foo=1", list({cs1, cs2, cs3})},
      {"/v1/cs?id=7", "null\n"},
      {"/v1/cs?id=7&node=", "null\n"},
      {"/v1/cs?id=1,2", list({cs1, cs2})},
      {"/v1/cs?id=3&node=", list({cs3})},
      {std::string("/v1/cs?node=") + kNodeB, list({cs2, cs3})},
      {std::string("/v1/cs?id=1&node=") + kNodeB, list({cs1, cs2, cs3})},
  };
  for (const TestCase& tc : cases) {
    http::Response resp = serve(*web, "GET", tc.target);
    EXPECT_EQ(resp.status, 200) << tc.target;
    EXPECT_EQ(resp.Body(), tc.want) << tc.target;
  }
}

// One row for each device that has metrics. A field whose metric was not set is null, and
// smart_device_healthy set to 1 turns SMARTSelfcheck into true for sdb, while sda keeps null.
TEST_F(WebTest, HealthRows) {
  monitor::CS cs = monitor::newCS(5);
  cs.NodeName = "n5";
  cs.Devices = {"sda", "sdb"};
  ASSERT_FALSE(cs.AddDeviceMetric("disk_health", "Health", "sda", 1));
  ASSERT_FALSE(cs.AddDeviceMetric("disk_health", "Health", "sdb", 0.125));
  ASSERT_FALSE(cs.AddDeviceMetric("smart_device_healthy", "Healthy", "sdb", 1));
  provider->Add(std::make_shared<const monitor::CS>(std::move(cs)));
  provider->Add(record(6, "n6", kNodeA, {}));  // no device metrics: no row
  auto web = make();

  // The fields between Health and SMARTSelfcheck, for which neither device has a metric; their
  // order is part of the bytes compared.
  const std::string nulls =
      R"("SCSIFailures":null,"DiskReadAVGLatency":null,"DiskWriteAVGLatency":null,)"
      R"("SMART5":null,"SMART187":null,"SMART188":null,"SMART197":null,"SMART198":null,)"
      R"("SMART233":null,)";
  http::Response resp = serve(*web, "GET", "/v1/health");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(resp.Body(),
            R"([{"CSID":5,"Node":"n5","Device":"sda","CSStatus":null,"CSAVGLatency":null,)"
            R"("Health":1,)" +
                nulls + R"("SMARTSelfcheck":null},)" +
                R"({"CSID":5,"Node":"n5","Device":"sdb","CSStatus":null,"CSAVGLatency":null,)"
                R"("Health":0.125,)" +
                nulls + R"("SMARTSelfcheck":true}])" + "\n");
  // The filter does select a record here, but it yields no rows, and encodeHealth decides on the
  // rows, not the records.
  EXPECT_EQ(serve(*web, "GET", "/v1/health?id=6").Body(), "null\n");
}

TEST_F(WebTest, Failures) {
  provider->Add(record(1, "n1", kNodeA, {"sda"}));
  auto web = make();
  struct TestCase {
    std::string target;
    std::string wantBody;
  };
  // These fail in decodeCSFilter, before the provider is asked. The index counts the values of one
  // key: in id=1&id=y the second value is at index 1. With two bad keys one is named and the other
  // counted; node=abc&id=z names id though node comes first in the query.
  const TestCase cases[] = {
      {"/v1/cs?id=x",
       R"({"code":500,"message":"schema: error converting value for index 0 of \"id\""})"
       "\n"},
      {"/v1/health?id=1&id=y",
       R"({"code":500,"message":"schema: error converting value for index 1 of \"id\""})"
       "\n"},
      {"/v1/cs?node=abc&id=z",
       "{\"code\":500,\"message\":\"schema: error converting value for index 0 of \\\"id\\\" "
       "(and 1 other error)\"}\n"},
      {"/v1/cs?node=abc",
       R"({"code":500,"message":"schema: error converting value for index 0 of \"node\". )"
       R"(Details: invalid UUID length: 3"})"
       "\n"},
  };
  for (const TestCase& tc : cases) {
    http::Response resp = serve(*web, "GET", tc.target);
    EXPECT_EQ(resp.status, 500) << tc.target;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json") << tc.target;
    EXPECT_EQ(resp.body, tc.wantBody) << tc.target;
  }

  // With Run not started nothing is held, so the requests meet the provider's error at once and
  // pass on its text.
  provider->SetError(Error::New("monitor is stopped"));
  for (const char* target : {"/v1/cs", "/v1/health"}) {
    http::Response resp = serve(*web, "GET", target);
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, "{\"code\":500,\"message\":\"monitor is stopped\"}\n");
  }
  // Holds only because Run was not started: Run logs a line of its own before it listens.
  EXPECT_EQ(logOut->Contents(), "") << "error answers are not logged";
}

TEST_F(WebTest, Metrics) {
  auto web = make();
  // The expected text comes from the same registry and serializer, so the check for a known line
  // makes sure that it is not an empty text compared with another.
  std::string want = metrics::SerializeText(registry->Gather().value());
  ASSERT_THAT(want, HasSubstr("diskmon_cs_disk_health{csid=\"1\",device=\"sda\"} 0.5\n"));

  http::Response plain = serve(*web, "GET", "/metrics");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  EXPECT_EQ(plain.body, want);

  // Gzip is one of several codings offered here. The compressed bytes are not compared, only what
  // they unpack to, which must equal the plain text.
  http::Response gz = serve(*web, "GET", "/metrics", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gziptest::Gunzip(gz.body), want);

  // A failure to gather is answered as the error's plain text and a newline, not as the JSON
  // object of the /v1 routes.
  auto failing = make(false, std::make_shared<FailingGatherer>());
  http::Response failed = serve(*failing, "GET", "/metrics");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "collected metric \"x\" was collected before with the same labels\n");
}

// /metrics with a family that keeps its text encoded: the same bytes as
// encoding every family afresh, its gzip form one member of them, and a
// change of a value shows in both.
TEST_F(WebTest, MetricsWithAnEncodedFamily) {
  auto enc = metrics::NewEncodedGaugeFamily(*registry, "diskmon_encoded", "Kept encoded.",
                                            {"node", "csid", "device"});
  ASSERT_TRUE(enc);
  // The values follow the order of the names above: node, csid, device. The text lists the labels
  // sorted by name, so csid comes first in the line expected below.
  metrics::EncodedGaugeFamily::Gauge& g = (*enc)->Add({kNodeA, "7", "sdb"});
  auto web = make();
  // The second 0.5 repeats the first, so that round asks again with nothing changed; 0.25 then has
  // to replace the kept text and its compressed form.
  for (double v : {0.5, 0.5, 0.25}) {
    g.Set(v);
    const std::string want = metrics::SerializeText(registry->Gather().value());
    ASSERT_THAT(want, HasSubstr("diskmon_encoded{csid=\"7\",device=\"sdb\",node=\"" +
                                std::string(kNodeA) + "\"} " + (v == 0.5 ? "0.5" : "0.25")));
    EXPECT_EQ(serve(*web, "GET", "/metrics").body, want);
    http::Response gz = serve(*web, "GET", "/metrics", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(gziptest::Gunzip(gz.body), want);
  }
}

// Once Run holds the records, the answers without filters are bytes shared by
// every request: byte for byte the answers made from the provider's records,
// in gzip form too; they change when the records change and not otherwise,
// and filtered answers select from the same records.
TEST_F(WebTest, SharedAnswersFollowTheRecords) {
  auto cs1 = record(1, "n1", kNodeA, {"sda"});
  auto cs2 = record(2, "n2", kNodeB, {"sdb", "sdc"});
  provider->Add(cs1);
  auto web = make();
  // The last target has a query but no filter the decoder knows, so it must get the very bytes
  // shared for /v1/cs.
  const std::vector<std::string> targets = {"/v1/cs", "/v1/health", "/v1/cs?foo=1"};
  std::map<std::string, std::string> direct;
  // Taken before Run starts, when each answer is still encoded from the provider's records: the
  // reference for the shared bytes later.
  for (const std::string& t : targets) direct[t] = std::string(serve(*web, "GET", t).Body());

  // Room for 16 looks, more than the test causes, so the hook never holds up Run's task waiting
  // for the test to receive.
  Chan<Unit> refreshed{16};
  // Both hooks are set before the thread starts, since Run's task and the handlers read them
  // without a lock.
  web->refreshedHookForTest = [&] { refreshed.Send(Unit{}); };
  std::atomic<int> encoded{0};
  web->AnswersForTest().encodedHookForTest = [&](answerCache::Kind) { ++encoded; };
  auto clock = std::make_shared<FakeClock>();
  // The thread is declared after all that it uses, so its destructor joins it before those are
  // destroyed. The join waits for Run to return, which takes the Stop at the end of the test.
  std::jthread t([&] { static_cast<void>(web->Run(WithClock(Context::Background(), clock))); });
  // Waits for the first look. Before it a request would still be answered from the provider, with
  // no shared body.
  refreshed.Recv();

  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    http::Response plain = serve(*web, "GET", target);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers.Fields(),
              (std::vector<http::Header::Field>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(plain.Body(), direct[target]);
    EXPECT_TRUE(plain.shared);
    http::Response gz = serve(*web, "GET", target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(gziptest::Gunzip(gz.Body()), direct[target]);
    // Compares pointers, not bytes: two requests must get the same buffer, not equal copies.
    EXPECT_EQ(serve(*web, "GET", target).shared, plain.shared);
  }
  // One for the list and one for the health rows. The third target shares the list, and a gzip
  // form is made from the encoded bytes, not from the records.
  EXPECT_EQ(encoded.load(), 2) << "one encoding per answer";

  // A look at unchanged records keeps the bytes.
  const auto before = serve(*web, "GET", "/v1/cs").shared;
  // Run makes its ticker before its first look, so the ticker exists by now; one second is
  // kRefreshPeriod and brings exactly one more look.
  clock->Advance(std::chrono::seconds(1));
  refreshed.Recv();
  EXPECT_EQ(serve(*web, "GET", "/v1/cs").shared, before);
  EXPECT_EQ(encoded.load(), 2);

  // Changed records are encoded once more.
  provider->Add(cs2);
  clock->Advance(std::chrono::seconds(1));
  refreshed.Recv();
  http::Response changed = serve(*web, "GET", "/v1/cs");
  EXPECT_NE(changed.shared, before);
  EXPECT_EQ(changed.Body(), "[" + cs1->JSON() + "," + cs2->JSON() + "]\n");
  http::Response filtered = serve(*web, "GET", "/v1/cs?id=2");
  EXPECT_EQ(filtered.Body(), "[" + cs2->JSON() + "]\n");
  // Built for its request alone: the server charges it to its answer budget.
  EXPECT_FALSE(filtered.shared);
  // Two before the change and one for the new list. The filtered answer is encoded outside the
  // cache, and nobody has asked for the new health rows, which are encoded only on request.
  EXPECT_EQ(encoded.load(), 3);

  // A failing provider: requests ask it and answer its error.
  provider->SetError(Error::New("monitor is stopped"));
  clock->Advance(std::chrono::seconds(1));
  refreshed.Recv();
  // The failed look cleared the held records, so the old health rows are not served in place of
  // the error.
  EXPECT_EQ(serve(*web, "GET", "/v1/health").Body(),
            "{\"code\":500,\"message\":\"monitor is stopped\"}\n");
  web->Stop(Context::Background());
}

// A filtered answer that the server's answer budget has no room for is
// refused before it is built, by its size estimated from the shared answer;
// the shared answers and the gzip forms are built as ever.
TEST_F(WebTest, FilteredAnswerWithoutRoomInTheAnswerBudgetIs503) {
  auto cs1 = record(1, "n1", kNodeA, {"sda"});
  auto cs2 = record(2, "n2", kNodeB, {"sdb", "sdc"});
  provider->Add(cs1);
  provider->Add(cs2);
  auto web = make();
  Chan<Unit> refreshed{16};
  web->refreshedHookForTest = [&] { refreshed.Send(Unit{}); };
  auto clock = std::make_shared<FakeClock>();
  std::jthread t([&] { static_cast<void>(web->Run(WithClock(Context::Background(), clock))); });
  refreshed.Recv();
  // Besides giving the reference, this request has the shared answer encoded; its size is what the
  // estimates below are taken from.
  const std::string whole(serve(*web, "GET", "/v1/cs").Body());

  // The same requests with a budget that takes any answer and one that takes none; asked starts
  // empty each time.
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "room" : "no room");
    std::vector<size_t> asked;
    auto request = [&](const std::string& rawQuery, bool gzip) {
      http::Request req;
      req.method = "GET";
      req.target = "/v1/cs?" + rawQuery;
      req.path = "/v1/cs";
      req.rawQuery = rawQuery;
      if (gzip) req.headers.Add("Accept-Encoding", "gzip");
      // Stands in for the server's budget and notes each size it is asked about, so the test sees
      // the estimate as well as whether there was one.
      req.answerFits = [&](size_t n) {
        asked.push_back(n);
        return room;
      };
      http::Response resp;
      web->ServeHTTPForTest(req, resp);
      return resp;
    };
    http::Response both = request("id=1,2", false);
    ASSERT_EQ(asked.size(), 1u);
    // Each record takes about its share of the whole list.
    EXPECT_GE(asked[0], whole.size() * 3 / 4);
    // serveAnswer divides before it multiplies, so rounding can only make the estimate smaller: a
    // whole of 801 bytes with both of two records selected gives 801 / 2 * 2 = 800.
    EXPECT_LE(asked[0], whole.size());
    if (room) {
      EXPECT_EQ(both.status, 200);
      EXPECT_EQ(both.Body(), whole);
    } else {
      // The refusal is plain text and ends the connection, unlike the JSON errors of this route,
      // which are 500.
      EXPECT_EQ(both.status, 503);
      EXPECT_EQ(both.body, "503 Service Unavailable\n");
      EXPECT_EQ(both.headers.Get("Connection"), "close");
    }
    // None of these asks the budget, so they are answered even with no room: the first is the
    // shared answer, the second is gzip, for which no estimate is made, and the third selects no
    // record, so its answer is just null.
    EXPECT_EQ(request("", false).status, 200);
    EXPECT_EQ(request("id=1", true).status, 200);
    EXPECT_EQ(request("id=99", false).status, 200);
    EXPECT_EQ(asked.size(), 1u) << "asked only for the filtered identity answer with records";
  }
  web->Stop(Context::Background());
}

// A provider that tells its changes is asked again at each notice and not
// otherwise: no timer runs.
TEST_F(WebTest, SharedAnswersFollowTheNoticesOfTheProvider) {
  auto cs1 = record(1, "n1", kNodeA, {"sda"});
  auto cs2 = record(2, "n2", kNodeB, {"sdb"});
  provider->Add(cs1);
  // Has to precede Run: had Changes given nothing at that moment, Run would have made a ticker and
  // stayed with it.
  provider->TellChanges();
  auto web = make();
  Chan<Unit> refreshed{16};
  web->refreshedHookForTest = [&] { refreshed.Send(Unit{}); };
  auto clock = std::make_shared<FakeClock>();
  std::jthread t([&] { static_cast<void>(web->Run(WithClock(Context::Background(), clock))); });
  refreshed.Recv();
  // The first look is over, so Run has already chosen its loop; with a ticker there would be a
  // timer pending on the fake clock.
  EXPECT_EQ(clock->PendingTimers(), 0);
  EXPECT_EQ(serve(*web, "GET", "/v1/cs").Body(), "[" + cs1->JSON() + "]\n");

  provider->Add(cs2);
  EXPECT_EQ(serve(*web, "GET", "/v1/cs").Body(), "[" + cs1->JSON() + "]\n")
      << "the records held until a notice";
  // The notice comes after the record is added. The other way round, Run could look before the
  // addition and then wait for a notice that never comes.
  provider->Notify();
  refreshed.Recv();
  EXPECT_EQ(serve(*web, "GET", "/v1/cs").Body(), "[" + cs1->JSON() + "," + cs2->JSON() + "]\n");
  web->Stop(Context::Background());
}

TEST_F(WebTest, RouterAnswersAndProfiling) {
  auto off = make(false);
  // With profiling off the routes are not registered at all, so the router answers as for any
  // unknown path.
  http::Response profile = serve(*off, "GET", "/debug/pprof/profile");
  EXPECT_EQ(profile.status, 404);
  EXPECT_EQ(profile.body, "404 page not found\n");

  // A trailing slash is redirected to the registered path with the query kept. GET gets 301, while
  // POST gets 307, which has the client repeat the same method.
  http::Response redirect = serve(*off, "GET", "/v1/health/?id=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/v1/health?id=1");
  // The path is known but not for POST, so the answer is 405 with the methods allowed, not 404.
  http::Response post = serve(*off, "POST", "/v1/cs");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET, OPTIONS");
  // The second path differs only in case: it is redirected too, to the spelling registered.
  for (std::string_view path : {"/v1/health/", "/V1/Health"}) {
    http::Response postRedirect = serve(*off, "POST", std::string(path));
    EXPECT_EQ(postRedirect.status, 307) << path;
    EXPECT_EQ(postRedirect.headers.Get("Location"), "/v1/health") << path;
  }

  // A second server on the same fixture, so that each path can be asked with profiling on and off.
  auto on = make(true);
  EXPECT_EQ(serve(*on, "GET", "/debug/pprof/cmdline").status, 200);
  EXPECT_EQ(serve(*on, "GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");
  EXPECT_EQ(serve(*on, "GET", "/debug/pprof/nonsense").status, 404);
  // The index page, and the bare prefix redirected to it.
  http::Response index = serve(*on, "GET", "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(serve(*on, "GET", "/debug/pprof").headers.Get("Location"), "/debug/pprof/");
  EXPECT_EQ(serve(*off, "GET", "/debug/pprof/").status, 404);
  // HEAD is answered on every GET route.
  for (std::string_view path : {"/metrics", "/v1/cs", "/v1/health", "/debug/pprof/"}) {
    EXPECT_EQ(serve(*on, "HEAD", std::string(path)).status, 200) << path;
  }
  // Where no CPU profile can be taken the route still exists and answers 501 rather than 404.
  // Where it can, no profile is asked for here.
  if (!http::pprof::CPUProfileAvailable()) {
    EXPECT_EQ(serve(*on, "GET", "/debug/pprof/profile?seconds=1").status, 501);
  }
}

// /v1/fencing answers what the fencer's state source gives at the time of
// the request; without a source the route does not exist.
TEST_F(WebTest, FencingState) {
  // The temporary server lives to the end of this full expression, long enough because serve
  // returns the response by value.
  EXPECT_EQ(serve(*make(), "GET", "/v1/fencing").status, 404);

  // Captured by reference below, so a later change of state shows in the next answer without a new
  // server. It is declared before web and outlives it.
  fencer::State state{.Enabled = true, .DryRun = true, .Limit = 2, .Ill = {}, .Recent = {}};
  auto web =
      newWebServer(logger, "127.0.0.1:0", registry, false, provider, [&state] { return state; });
  http::Response empty = serve(*web, "GET", "/v1/fencing");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.Body(), R"({"Enabled":true,"DryRun":true,"Limit":2,"Ill":null,"Recent":null})"
                          "\n");

  // No Run and no look is needed for the change to show: getFencing calls the source for each
  // request and keeps nothing.
  state.Ill = {{.CSID = 7, .Source = fencer::kSourceFencer}};
  http::Response one = serve(*web, "GET", "/v1/fencing");
  EXPECT_NE(one.Body().find(R"("Ill":[{"CSID":7,"Source":"fencer"}])"), std::string::npos)
      << one.Body();
  EXPECT_EQ(serve(*web, "POST", "/v1/fencing").status, 405);
}

// The explanation of a CS whose devices the slow disk checker judged.
std::shared_ptr<const analyzer::explain::CS> explained(int64_t id, const char* node,
                                                       std::vector<std::string> devices) {
  static const analyzer::explain::Name checker("Slow Disk Checker"), read("disk_read_time");
  analyzer::explain::Builder b(id, uuid::Parse(node).value(), {});
  for (const std::string& d : devices) {
    const analyzer::explain::Input in[] = {analyzer::explain::Input::Pair(read, 0.06, 0.02, 0.1)};
    b.Add(d, checker, 0.5, in, {});
    // The health of the device itself, set apart from the checker's verdict; both are 0.5 here,
    // since this checker is the only one to judge it.
    b.SetHealth(d, 0.5);
  }
  return b.Finish();
}

// /v1/explain answers the provider's latest explanations, with the filters
// and errors of /v1/health; without a provider the route does not exist.
TEST_F(WebTest, ExplainAnswersAndFilters) {
  EXPECT_EQ(serve(*make(), "GET", "/v1/explain").status, 404);

  auto holder = std::make_shared<analyzer::explain::Holder>();
  // The provider has no records, yet every explanation is answered: Run is not started, so no list
  // is held and currentExplanations gives the latest set uncut.
  auto web = newWebServer(logger, "127.0.0.1:0", registry, false, provider, nullptr,
                          holderExplanationProvider(holder));
  http::Response empty = serve(*web, "GET", "/v1/explain");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.Body(), "null\n");

  // Four devices in three CSes, two of them on CS 2; the estimate at the end of this test rests on
  // these counts. The empty set was already answered above, so the shared answer has to follow the
  // new set by itself.
  holder->Update({explained(1, kNodeA, {"sda"}), explained(2, kNodeB, {"sdb", "sdc"}),
                  explained(3, kNodeB, {"sdd"})});
  // One snapshot serves for all expected answers. The search below makes sure that the encoding
  // holds a checker's verdict, so that the comparisons are not between empty lists.
  const auto set = holder->Latest();
  const std::string whole = encodeExplanations(*set);
  ASSERT_NE(whole.find(R"("Checker":"Slow Disk Checker","Health":0.5,)"), std::string::npos);

  // Without a filter: one encoding shared by every request, gzip when asked.
  http::Response plain = serve(*web, "GET", "/v1/explain");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Body(), whole);
  EXPECT_TRUE(plain.shared);
  EXPECT_EQ(serve(*web, "GET", "/v1/explain?foo=1").shared, plain.shared);
  http::Response gz = serve(*web, "GET", "/v1/explain", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gziptest::Gunzip(gz.Body()), whole);

  struct TestCase {
    std::string query;
    int status;
    std::string body;  // "" for the encoder's answer to the query's filter
  };
  const TestCase cases[] = {
      {"id=7", 200, "null\n"},
      {"id=2", 200, ""},
      {"id=3,1&node=", 200, ""},
      {std::string("node=") + kNodeB, 200, ""},
      {"id=x", 500,
       R"({"code":500,"message":"schema: error converting value for index 0 of \"id\""})"
       "\n"},
      {"node=abc", 500,
       R"({"code":500,"message":"schema: error converting value for index 0 of \"node\". )"
       R"(Details: invalid UUID length: 3"})"
       "\n"},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.query);
    http::Response resp = serve(*web, "GET", "/v1/explain?" + tc.query);
    EXPECT_EQ(resp.status, tc.status);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
    std::string want = tc.body;
    // The expected bytes come from the encoder and decoder that getExplain itself uses, so these
    // cases check the choice of filter and set, not the encoder's format.
    if (want.empty()) want = encodeExplanations(*set, decodeCSFilter(tc.query).value());
    EXPECT_EQ(resp.Body(), want);
    EXPECT_FALSE(resp.shared) << "built for its request alone";
  }
  EXPECT_EQ(serve(*web, "HEAD", "/v1/explain").status, 200);
  EXPECT_EQ(serve(*web, "POST", "/v1/explain").status, 405);
  EXPECT_EQ(logOut->Contents(), "") << "error answers are not logged";

  // A filtered answer with no room in the answer budget is refused by its
  // share of the shared answer.
  http::Request req;
  // Built by hand because serve cannot set answerFits. The shared answer must exist by now:
  // getExplain takes it from Ready, which does not build one, and would skip the estimate without
  // it. The requests without a filter above have made it.
  req.method = "GET";
  req.target = "/v1/explain?id=2";
  req.path = "/v1/explain";
  req.rawQuery = "id=2";
  std::vector<size_t> asked;
  req.answerFits = [&](size_t n) {
    asked.push_back(n);
    return false;
  };
  http::Response refused;
  web->ServeHTTPForTest(req, refused);
  EXPECT_EQ(refused.status, 503);
  ASSERT_EQ(asked.size(), 1u);
  // CS 2 has two of the four devices. The division comes first, as in getExplain: 1001 bytes would
  // give 1001 / 4 * 2 = 500.
  EXPECT_EQ(asked[0], whole.size() / 4 * 2);
}

// The shared answer of explanations that changed is let go at Run's next
// look at the records, whether or not anybody asked for the new one.
TEST_F(WebTest, ExplainAnswerIsLetGoOnceStale) {
  provider->Add(record(1, "n1", kNodeA, {"sda"}));
  provider->Add(record(2, "n2", kNodeB, {"sdb"}));
  auto holder = std::make_shared<analyzer::explain::Holder>();
  holder->Update({explained(1, kNodeA, {"sda"})});
  auto web = newWebServer(logger, "127.0.0.1:0", registry, false, provider, nullptr,
                          holderExplanationProvider(holder));
  Chan<Unit> refreshed{16};
  web->refreshedHookForTest = [&] { refreshed.Send(Unit{}); };
  auto clock = std::make_shared<FakeClock>();
  std::jthread t([&] { static_cast<void>(web->Run(WithClock(Context::Background(), clock))); });
  refreshed.Recv();

  // A request is needed to have the answer encoded at all: Run's looks only let answers go, they
  // make none.
  const auto first = serve(*web, "GET", "/v1/explain").shared;
  ASSERT_TRUE(first);
  clock->Advance(std::chrono::seconds(1));
  refreshed.Recv();
  // With neither the explanations nor the held records changed, currentExplanations gives the same
  // set again and Trim keeps its answer.
  EXPECT_EQ(web->ExplainAnswersForTest().Ready()->Identity(), *first) << "still the latest";

  holder->Update({explained(2, kNodeB, {"sdb"})});
  clock->Advance(std::chrono::seconds(1));
  refreshed.Recv();
  // No request was made between the update and the look, so it was the look's Trim that dropped
  // the old answer, not a request for the new one.
  EXPECT_EQ(web->ExplainAnswersForTest().Ready(), nullptr);
  EXPECT_EQ(serve(*web, "GET", "/v1/explain").Body(), encodeExplanations(*holder->Latest()));
  web->Stop(Context::Background());
}

// A CS the Monitor no longer holds (removed from the cluster) is explained
// no more, though its last explanation is still the Analyzer's latest.
TEST_F(WebTest, ExplainListsOnlyTheCSesHeld) {
  // The explanations are set once and stay the same to the end; only the provider's records
  // change, so any change in the answer comes from the held list.
  auto holder = std::make_shared<analyzer::explain::Holder>();
  holder->Update({explained(1, kNodeA, {"sda"}), explained(2, kNodeB, {"sdb"})});
  provider->Add(record(1, "n1", kNodeA, {"sda"}));
  provider->Add(record(2, "n2", kNodeB, {"sdb"}));
  // Looks follow notices here, so Run uses no timer and the test needs no fake clock.
  provider->TellChanges();
  auto web = newWebServer(logger, "127.0.0.1:0", registry, false, provider, nullptr,
                          holderExplanationProvider(holder));
  Chan<Unit> refreshed{16};
  web->refreshedHookForTest = [&] { refreshed.Send(Unit{}); };
  std::jthread t([&] { static_cast<void>(web->Run(Context::Background())); });
  refreshed.Recv();
  // Both CSes are held, so cutting the set down to the held IDs drops nothing and the bytes are
  // those of the full set.
  EXPECT_EQ(serve(*web, "GET", "/v1/explain").Body(), encodeExplanations(*holder->Latest()));

  provider->Replace({record(1, "n1", kNodeA, {"sda"})});
  provider->Notify();
  refreshed.Recv();
  // A holder that was told of CS 1 alone gives the bytes wanted: the cut set must read as if CS 2
  // had never been explained.
  analyzer::explain::Holder only1;
  only1.Update({explained(1, kNodeA, {"sda"})});
  const std::string want = encodeExplanations(*only1.Latest());
  EXPECT_EQ(serve(*web, "GET", "/v1/explain").Body(), want);
  // The filter is applied to the set already cut, so asking for CS 2 by its ID does not bring it
  // back.
  EXPECT_EQ(serve(*web, "GET", "/v1/explain?id=2").Body(), "null\n");
  EXPECT_EQ(
      gziptest::Gunzip(serve(*web, "GET", "/v1/explain", {{"Accept-Encoding", "gzip"}}).Body()),
      want);
  web->Stop(Context::Background());
}

TEST_F(WebTest, RunServesUntilStopClosesIdleConnections) {
  provider->Add(record(1, "n1", kNodeA, {"sda"}));
  auto web = make();
  // Room for one result, so the thread can finish before the test receives it.
  Chan<Error> ran{1};
  std::jthread t([&] { ran.Send(web->Run(Context::Background())); });
  // Returns the address with the port the system chose in place of 0; the test can dial only once
  // it has it.
  Result<std::string> addr = web->WaitListeningForTest(Context::Background());
  ASSERT_TRUE(addr) << addr.error().Text();
  // The line names the address as configured, port 0 included, because Run logs it before it
  // listens. For that reason it is already there once the wait returns.
  EXPECT_THAT(logOut->Contents(), HasSubstr("msg=\"starting listen on 127.0.0.1:0\""));

  http::httptest::Reply metricsReply =
      http::httptest::Fetch("GET", "http://" + *addr + "/metrics", {"Accept-Encoding: gzip"});
  EXPECT_EQ(metricsReply.status, 200) << metricsReply.error;
  EXPECT_EQ(metricsReply.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gziptest::Gunzip(metricsReply.body),
            metrics::SerializeText(registry->Gather().value()));

  // A connection that stays open after its answer, to see below that Stop closes it.
  Result<http::httptest::RawConn> idle = http::httptest::RawConn::Dial(*addr);
  ASSERT_TRUE(idle);
  ASSERT_FALSE(idle->Send(http::httptest::RequestText("GET", "/v1/cs?id=1")));
  Result<http::httptest::Reply> reply = idle->ReadResponse();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  // No wait for the first look: the record is the same whether the answer comes from the provider
  // or from the held list.
  EXPECT_THAT(reply->body, StartsWith("[{\"id\":1,"));

  // With a context that has already ended, Stop waits for no request in progress, so the test does
  // not depend on how fast handlers finish.
  auto [stopCtx, cancel] = WithCancel(Context::Background());
  cancel();
  web->Stop(stopCtx);
  EXPECT_EQ(ran.Recv()->Text(), "http: Server closed");
  EXPECT_TRUE(idle->WaitClosed());
}

// A csProvider whose look-up for a filter waits until its context ends; the
// web server's own look-ups of every record fail, so that requests come to
// the provider.
class BlockingProvider final : public csProvider {
 public:
  // Each channel has room for one, so the handler's thread can leave its message and go on before
  // the test receives it.
  Chan<Unit> entered{1};
  Chan<Error> returned{1};
  Result<std::vector<std::shared_ptr<const monitor::CS>>> GetCSes(
      const Context& ctx, std::shared_ptr<events::Matcher> matcher) override {
    if (matcher == nullptr) return Fail(Error::New("monitor is stopped"));
    entered.Send(Unit{});
    // Nothing but the end of the request's context releases this call. The error sent next tells
    // the test why it ended.
    ctx.Wait();
    returned.Send(ctx.Err());
    return Fail(ctx.Err());
  }
};

TEST_F(WebTest, SlowQueryEndsWhenItsClientGoesAwayAndBodiesAreRefused) {
  auto blocking = std::make_shared<BlockingProvider>();
  auto web = newWebServer(logger, "127.0.0.1:0", registry, false, blocking);
  Chan<Error> ran{1};
  std::jthread t([&] { ran.Send(web->Run(Context::Background())); });
  Result<std::string> addr = web->WaitListeningForTest(Context::Background());
  ASSERT_TRUE(addr) << addr.error().Text();

  // Both routes pass their filter through queryCSes with the request's context, so both must end
  // in the same way.
  for (const char* path : {"/v1/cs?id=1", "/v1/health?id=1"}) {
    SCOPED_TRACE(path);
    {
      Result<http::httptest::RawConn> c = http::httptest::RawConn::Dial(*addr);
      ASSERT_TRUE(c);
      ASSERT_FALSE(c->Send(http::httptest::RequestText("GET", path)));
      // The connection must not close before the handler is inside the provider, or there would be
      // no waiting call to cancel.
      blocking->entered.Recv();
    }  // the client goes away
    EXPECT_EQ(*blocking->returned.Recv(), ErrCanceled());
  }

  // No route takes a body: a large one is refused, not held.
  http::httptest::Reply posted = http::httptest::Fetch("POST", "http://" + *addr + "/v1/cs",
                                                       {"Expect:"}, std::string(64 << 10, 'x'));
  // 64 << 10 is 65536 bytes against a limit of 4 << 10, 4096. The size is refused first: a POST
  // without such a body gets 405 on this route.
  EXPECT_EQ(posted.status, 413) << posted.error;
  // The refusal ends that one connection; the server still answers on a new one.
  EXPECT_EQ(http::httptest::Fetch("GET", "http://" + *addr + "/metrics").status, 200);

  auto [stopCtx, cancel] = WithCancel(Context::Background());
  cancel();
  web->Stop(stopCtx);
  EXPECT_EQ(ran.Recv()->Text(), "http: Server closed");
}

TEST_F(WebTest, RunFailsOnATakenPort) {
  auto first = make();
  // What the first server's Run returns once stopped is checked above.
  std::jthread t([&] { static_cast<void>(first->Run(Context::Background())); });
  Result<std::string> addr = first->WaitListeningForTest(Context::Background());
  ASSERT_TRUE(addr) << addr.error().Text();

  // Given the first server's real address, so the port is certain to be in use.
  auto second = make(false, nullptr, *addr);
  // Runs on the test's own thread: a failed Listen makes Run return before it serves or looks at
  // any records.
  EXPECT_EQ(second->Run(Context::Background()).Text(),
            "listen tcp " + *addr + ": bind: Address already in use");
  // Lets the first Run return, which the thread's destructor waits for at the end of the scope.
  first->Stop(Context::Background());
}

}  // namespace
}  // namespace diskmon::server
