/*
 * Runs the health listing against real sockets on the loopback interface. FakeService gives a
 * canned status and body and records the requests it got; listHealths or httpGet is pointed at its
 * address, and the printed table or the error text is compared. SilentListener serves the cases a
 * canned answer cannot produce: a port that refuses connections once the listener is gone, and a
 * connection that stays unanswered while the caller cancels.
 */
#include "cmd/dravik-disks-monitor/health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "cmd/dravik-disks-monitor/cmdtest/fake_service.h"
#include "cmd/dravik-disks-monitor/http_get.h"
#include "pkg/platform/http/httptest/cut_answer.h"
#include "pkg/platform/http/server.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::cmd {
namespace {

using cmdtest::FakeService;

// A listening socket on 127.0.0.1 that accepts connections only when asked
// and never answers.
class SilentListener {
 public:
  // Leaves the port at 0 for bind, so the kernel picks a free one and tests running side by side
  // do not collide. From listen on, the kernel completes connections by itself, so a client can
  // connect before Accept is called. A failed step is recorded as a test failure, but the
  // constructor goes on.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    // Overwrites a with the address really bound, which is the way to learn the port the kernel
    // chose.
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  // Closing the listening socket makes later connections to the port fail as refused, which
  // FailuresPrintNothing relies on.
  ~SilentListener() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Waits (at most 10 s) for a client to connect; true when one did.
  bool Accept() {
    // accept4 alone would block for good if no client came; poll puts a bound on the wait. It
    // returns 0 on a timeout and -1 on an error, so anything but 1 counts as no client.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 10'000) != 1) return false;
    // The connection is kept open until the destructor. Closing it earlier would end the client's
    // transfer with an error of its own, not with the cancellation under test.
    conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

using http::httptest::CutAnswerOnIPv6;

// With no rows to widen them, the columns are as narrow as their titles. The space before the line
// break belongs to the output.
const std::string kHeaderLine =
    " CS Status Node Disk Health SCSI Failures CS IOLAT(s) Disk RD_LAT(s) WR_LAT(s) SMART 5 187 "
    "188 197 198 233 Healthy \n";

// Rows out of order; keys in the service's case and in others; missing,
// null and unknown keys; non-finite values.
const std::string kRows =
    R"([{"CSID":12,"Node":"n2","Device":"sdb","CSStatus":"active","CSAVGLatency":0.125,)"
    R"("Health":0.5,"SCSIFailures":3,"DiskReadAVGLatency":0.005,"DiskWriteAVGLatency":1.234,)"
    R"("SMART5":0,"SMART187":2.5,"SMART188":3.5,"SMART197":1,"SMART198":0,"SMART233":99,)"
    R"("SMARTSelfcheck":true},)"
    R"({"csid":3,"node":"n1","DEVICE":"nvme0n1","csstatus":null,"health":"NaN",)"
    R"("smartselfcheck":false,"extra":{"a":[1,2]}},)"
    R"({"CSID":7,"Node":"n3","Device":"sda","CSStatus":"inactive","Health":1,)"
    R"("CSAVGLatency":"+Inf","DiskReadAVGLatency":"-Inf","SMART5":null}])"
    "\n";

// The rows arrive as 12, 3, 7 and must print as 3, 7, 12, in the order of numbers; as texts, "12"
// would come first. The values also fix the rounding: 0.125 lies exactly between two results and
// goes to the even 0.12, as 2.5 goes to 2 and 3.5 to 4, while 0.005 prints as 0.01 because its
// nearest double is slightly larger than 0.005.
TEST(HealthCommandTest, ListsRowsSortedByCSID) {
  FakeService svc(200, kRows);
  io::StringWriter out;
  Error err = listHealths(Context::Background(), svc.Address(), out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.Contents(),
            " CS Status   Node Disk    Health SCSI Failures CS IOLAT(s) Disk RD_LAT(s) WR_LAT(s) "
            "SMART 5 187 188 197 198 233 Healthy \n"
            " 3  n/a      n1   nvme0n1 NaN    n/a           n/a         n/a            n/a       "
            "n/a     n/a n/a n/a n/a n/a false   \n"
            " 7  inactive n3   sda     1.00   n/a           +Inf        -Inf           n/a       "
            "n/a     n/a n/a n/a n/a n/a n/a     \n"
            " 12 active   n2   sdb     0.50   3             0.12        0.01           1.23      "
            "0       2   4   1   0   99  true    \n");
  // Compares the whole list, so a second request or another path would fail too.
  EXPECT_EQ(svc.Targets(), std::vector<std::string>{"GET /v1/health"});
}

// The scheme is matched without regard to case and a lone trailing slash is dropped, but a longer
// path is refused even when it is the very path that healthURL adds.
TEST(HealthCommandTest, AddressWithOrWithoutHTTPScheme) {
  struct Case {
    std::string address;
    std::string want;  // the URL, or the error text
    bool ok;
  } cases[] = {
      {"127.0.0.1:9988", "http://127.0.0.1:9988/v1/health", true},
      {"http://127.0.0.1:9988", "http://127.0.0.1:9988/v1/health", true},
      {"HTTP://[::1]:9988/", "http://[::1]:9988/v1/health", true},
      {"https://127.0.0.1:9988",
       R"(monitor address "https://127.0.0.1:9988": unsupported scheme "https" (the service )"
       "answers plain http; give host:port or http://host:port)",
       false},
      {"ftp://h:1",
       R"(monitor address "ftp://h:1": unsupported scheme "ftp" (the service answers plain )"
       "http; give host:port or http://host:port)",
       false},
      {"http://", R"(monitor address "http://": expected http://host:port)", false},
      {"http://h:1/v1/health",
       R"(monitor address "http://h:1/v1/health": expected http://host:port)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<std::string> got = healthURL(c.address);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Text());
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }

  // The form with the scheme reaches the service.
  FakeService svc(200, "null\n");
  io::StringWriter out;
  Error err = listHealths(Context::Background(), "http://" + svc.Address(), out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.Contents(), kHeaderLine);
}

// null means no rows and is not a failure, so the header must still appear.
TEST(HealthCommandTest, NullBodyPrintsTheHeaderAlone) {
  FakeService svc(200, "null\n");
  io::StringWriter out;
  Error err = listHealths(Context::Background(), svc.Address(), out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.Contents(), kHeaderLine);
}

// Nothing may reach out before the whole body has been fetched and decoded, or a failure would
// leave part of a table behind. The case with status 500 fails on the shape of its body, not on
// the status.
TEST(HealthCommandTest, FailuresPrintNothing) {
  // A port that was just free: nothing listens on it.
  std::string closedAddress;
  {
    // The listener is destroyed at the end of this block, so the port is closed before any case
    // uses it.
    SilentListener l;
    closedAddress = l.Address();
  }
  struct Case {
    std::string name;
    int status;        // of the fake service; 0: no service
    std::string body;  // of its answer
    std::string wantStart;
    std::string wantPart;  // also in the text, when not empty
  } cases[] = {
      {"nothing listening", 0, "",
       "Get \"http://" + closedAddress + "/v1/health\": ", "connection refused"},
      {"a body that is not JSON", 200, "<html>oops</html>", "decoding health rows: ", ""},
      {"an error answer", 500,
       R"({"code":500,"message":"monitor is stopped"})"
       "\n",
       "decoding health rows: expected a list of rows, found an object", ""},
      {"a number field holding another text", 200, R"([{"CSID":1,"Health":"high"}])",
       R"(decoding health rows: row 0: "Health": expected a number, found "high")", ""},
  };
  for (const Case& c : cases) {
    // Declared outside the branch so that the service lives until listHealths has returned.
    std::unique_ptr<FakeService> svc;
    std::string address = closedAddress;
    if (c.status != 0) {
      svc = std::make_unique<FakeService>(c.status, c.body);
      address = svc->Address();
    }
    io::StringWriter out;
    Error err = listHealths(Context::Background(), address, out);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Text().starts_with(c.wantStart)) << c.name << ": " << err.Text();
    // Searching for an empty text finds it at position 0, so cases without a wantPart pass here.
    EXPECT_NE(err.Text().find(c.wantPart), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_EQ(out.Contents(), "") << c.name;
  }
}

// An answer is held in memory whole, so its size has a limit.
TEST(HTTPGetTest, AnswersPastTheSizeLimitFail) {
  // The body is 100 spaces and the 4 letters of "null", 104 bytes in all. The limit is inclusive:
  // 104 lets the body through, 103 fails it.
  FakeService svc(200, std::string(100, ' ') + "null");
  const std::string url = "http://" + svc.Address() + "/v1/health";
  auto body = httpGet(Context::Background(), url, {.maxBodyBytes = 104});
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(body->size(), 104u);
  body = httpGet(Context::Background(), url, {.maxBodyBytes = 103});
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Text(), "Get \"" + url + "\": answer larger than the limit of 103 bytes");
}

// A connection that was made and then failed says what happened, without
// the reason of an earlier refused attempt at another address.
TEST(HTTPGetTest, AReasonOfAnEarlierAttemptIsNotAppended) {
  CutAnswerOnIPv6 svc;
  if (svc.Port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  // The name localhost, unlike a literal address, can stand for both an IPv4 and an IPv6 address,
  // so curl may be refused at one before it connects to the other.
  const std::string url = fmt::format("http://localhost:{}/v1/health", svc.Port());
  auto body = httpGet(Context::Background(), url);
  ASSERT_FALSE(body.has_value());
  // The comparison is exact, so a reason such as "(connection refused)" added at the end would
  // fail it.
  EXPECT_EQ(body.error().Text(),
            "Get \"" + url + "\": transfer closed with 97 bytes remaining to read");
}

// A stop requested while the service has not answered aborts the transfer:
// the listing ends with the context's error and prints nothing.
TEST(HealthCommandTest, CancellationAbortsTheFetch) {
  // The listener, err and out are declared before the thread that refers to them, so they outlive
  // it also when an assertion leaves the test early: a jthread joins when it is destroyed.
  SilentListener l;
  auto [ctx, cancel] = WithCancel(Context::Background());
  io::StringWriter out;
  Error err;
  std::jthread listing =
      thread::Start("listing", [&, ctx = ctx] { err = listHealths(ctx, l.Address(), out); });
  // Waits for the connection, so that the cancellation meets a transfer under way and not one that
  // has yet to start.
  ASSERT_TRUE(l.Accept());
  cancel();
  // err and out are written by the other thread and may be read only after this join.
  listing.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Text();
  EXPECT_EQ(err.Text(), "Get \"http://" + l.Address() + "/v1/health\": context canceled");
  EXPECT_EQ(out.Contents(), "");
}

}  // namespace
}  // namespace diskmon::cmd
