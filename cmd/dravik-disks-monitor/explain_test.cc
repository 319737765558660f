/*
 * Drives the explain command from the address to the printed text, against a fake service with a
 * fixed answer, a closed port and a bare socket that stays silent. The tests go through three
 * functions: explainURL builds the request address, decodeExplanations reads the body, and
 * explainHealths fetches, decodes, picks, orders and prints. The command tests compare the whole
 * output, so spacing and blank lines count too, and on failure they expect an empty output. One
 * shared answer feeds both the printing tests and the field-by-field decoder test, so an edit to
 * it must be carried into both.
 */
#include "cmd/dravik-disks-monitor/explain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/dravik-disks-monitor/cmdtest/fake_service.h"
#include "pkg/platform/http/server.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::cmd {
namespace {

using cmdtest::FakeService;

// Disks out of order; keys in the service's case and in others; a NaN
// health, a lost checker on a disk of health 1, a reversed pair, a limit, a
// value without thresholds, null lists and an unknown key.
const std::string kAnswer =
    R"([{"CSID":12,"Node":"n-b","Device":"sdb","Health":1,"Updated":"2021-03-04T05:06:07Z",)"
    R"("Checks":[{"Checker":"Slow Disk Checker","Health":1.125,"Inputs":[{"Metric":)"
    R"("disk_read_time","Value":0.01,"Ok":0.02,"Fatal":0.1}],"Missing":null,"Lost":false}]},)"
    R"({"CSID":3,"Node":"n-a","Device":"sda","Health":0.42,"Updated":"2021-03-04T05:06:07Z",)"
    R"("Checks":[{"Checker":"Slow Disk Checker","Health":0.58,"Inputs":[{"Metric":)"
    R"("disk_read_time","Value":0.113,"Ok":0.05,"Fatal":0.2}],"Missing":["disk_write_time"],)"
    R"("Lost":false},{"Checker":"SCSI failures checker","Health":0.72,"Inputs":[{"Metric":)"
    R"("scsi_failures","Value":7,"Limit":70}],"Missing":null,"Lost":false},)"
    R"({"Checker":"SMART Checker","Health":null,"Inputs":null,)"
    R"("Missing":["smart_device_enabled"],"Lost":true}]},)"
    R"({"CSID":3,"Node":"n-a","Device":"sdc","Health":1,"Checks":[{"Checker":"SMART Checker",)"
    R"("Health":null,"Inputs":null,"Missing":["smart_device_enabled"],"Lost":true}]},)"
    R"({"csid":5,"node":"n-c","device":"nvme0n1","health":"NaN","checks":[{"checker":)"
    R"("Slow CS checker","health":-0.37,"inputs":[{"metric":"cs_op_time","value":0.4,"ok":0.03,)"
    R"("fatal":0.3}],"extra":{"a":[1,2]}}]},)"
    R"({"CSID":5,"Node":"n-c","Device":"sdq","Health":0,"Checks":[{"Checker":"SMART Checker",)"
    R"("Health":0.8,"Inputs":[{"Metric":"smart_device_enabled","Value":1},{"Metric":)"
    R"("smart_media_wearout_indicator","Value":80,"Ok":100,"Fatal":0}]}]}])"
    "\n";

// Expected order is NaN first, then 0, 0.42 and 1. The last disk is shown only because a checker
// is lost. The health printed is the one in the answer, not one worked out from the checks: sdq
// shows 0 although its only check gave 0.8. The wording of the thresholds follows their order:
// 0.05 before 0.2 reads "ok below", while 100 down to 0 reads "ok above".
const std::string kBelowOneOrLost =
    "CS 5, node n-c, disk nvme0n1: health NaN\n"
    "  Slow CS checker: -0.37 (cs_op_time 0.4 s: ok below 0.03, fatal at 0.3)\n"
    "\n"
    "CS 5, node n-c, disk sdq: health 0\n"
    "  SMART Checker: 0.8 (smart_device_enabled 1; smart_media_wearout_indicator 80: ok above "
    "100, fatal at 0)\n"
    "\n"
    "CS 3, node n-a, disk sda: health 0.42\n"
    "  Slow Disk Checker: 0.58 (disk_read_time 0.113 s: ok below 0.05, fatal at 0.2)\n"
    "  SCSI failures checker: 0.72 (scsi_failures 7: limit 70)\n"
    "  SMART Checker: lost (judged before, no input now)\n"
    "  missing: disk_write_time (Slow Disk Checker), smart_device_enabled (SMART Checker)\n"
    "\n"
    "CS 3, node n-a, disk sdc: health 1\n"
    "  SMART Checker: lost (judged before, no input now)\n"
    "  missing: smart_device_enabled (SMART Checker)\n";

// With all off, CS 12 must not appear: its disk has health 1 and its only checker is not lost.
TEST(ExplainCommandTest, PrintsTheDisksBelowOneOrWithLostCheckersLowestFirst) {
  FakeService svc(200, kAnswer);
  io::StringWriter out;
  Error err = explainHealths(Context::Background(), svc.Address(), std::nullopt, false, out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.Contents(), kBelowOneOrLost);
  // The whole list of targets is compared, so a second request would fail the test as well as a
  // wrong path or a stray id.
  EXPECT_EQ(svc.Targets(), std::vector<std::string>{"GET /v1/explain"});
}

// The fake gives all five disks even though id 12 was asked for, and all five are expected in the
// output. Choosing the CS is thus left to the service through the query, and the command does not
// filter again. The address carries its scheme here, where the test above gives bare host:port.
TEST(ExplainCommandTest, AllPrintsEveryDiskAndIdAsksForOneCS) {
  FakeService svc(200, kAnswer);
  io::StringWriter out;
  Error err = explainHealths(Context::Background(), "http://" + svc.Address(), 12, true, out);
  ASSERT_FALSE(err) << err.Text();
  // The healthy disk follows the others after one empty line, which stands between blocks and not
  // after the last. At equal health 1, CS 3 comes before CS 12 although the answer lists them the
  // other way round. A check's health above 1 is printed as it came, 1.125.
  EXPECT_EQ(
      out.Contents(),
      kBelowOneOrLost +
          "\n"
          "CS 12, node n-b, disk sdb: health 1\n"
          "  Slow Disk Checker: 1.125 (disk_read_time 0.01 s: ok below 0.02, fatal at 0.1)\n");
  EXPECT_EQ(svc.Targets(), std::vector<std::string>{"GET /v1/explain?id=12"});
}

TEST(ExplainCommandTest, SaysSoWhenNothingIsShown) {
  struct TestCase {
    std::string answer;
    bool all;
    std::string want;
  };
  // Both disks count as healthy: the first has null for its checks, the second a checker without a
  // health that is not marked lost. Such a checker reads "not judged" and does not bring its disk
  // into the short listing. Neither row has a node, hence the empty name after "node" in the
  // wanted text.
  const std::string healthy =
      R"([{"CSID":1,"Device":"sda","Health":1,"Checks":null},)"
      R"({"CSID":2,"Device":"sdb","Health":1.0,"Checks":[{"Checker":"SMART Checker",)"
      R"("Health":null,"Missing":["smart_device_enabled"],"Lost":false}]}])";
  // A null body and an empty list give the same message, whatever the all setting. The message for
  // hidden disks is kept apart from it, since there the service did explain something, and it
  // counts the disks held back.
  const TestCase cases[] = {
      {"null\n", false, "The service has explained no disk yet.\n"},
      {"[]", true, "The service has explained no disk yet.\n"},
      {healthy, false, "All 2 disks have health 1 and no lost checker (--all shows them).\n"},
      {healthy, true,
       "CS 1, node , disk sda: health 1\n"
       "\n"
       "CS 2, node , disk sdb: health 1\n"
       "  SMART Checker: not judged\n"
       "  missing: smart_device_enabled (SMART Checker)\n"},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.answer);
    FakeService svc(200, tc.answer);
    io::StringWriter out;
    Error err = explainHealths(Context::Background(), svc.Address(), std::nullopt, tc.all, out);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(out.Contents(), tc.want);
  }
}

// An error object of the service fails with the decoder's error, as for the
// health command; nothing is printed.
TEST(ExplainCommandTest, ErrorAnswerFailsWithTheDecodersError) {
  // The status 500 leaves no trace in the expected error: the body is decoded all the same, and it
  // fails for being an object instead of a list.
  FakeService svc(500,
                  R"({"code":500,"message":"schema: error converting value for index 0 of \"id\""})"
                  "\n");
  io::StringWriter out;
  Error err = explainHealths(Context::Background(), svc.Address(), std::nullopt, false, out);
  EXPECT_EQ(err.Text(), "decoding explanations: expected a list of disks, found an object");
  EXPECT_EQ(out.Contents(), "");
}

// Covers two failures before any answer: a refused connection, and an address turned down before a
// connection is tried.
TEST(ExplainCommandTest, NothingListening) {
  io::StringWriter out;
  Error err = explainHealths(Context::Background(), "127.0.0.1:1", 7, false, out);
  ASSERT_TRUE(err);
  // Only the start and the end are compared, which leaves the wording between them free. The start
  // also shows that the id reached the URL.
  EXPECT_TRUE(err.Text().starts_with("Get \"http://127.0.0.1:1/v1/explain?id=7\": ")) << err.Text();
  EXPECT_TRUE(err.Text().ends_with("(connection refused)")) << err.Text();
  EXPECT_EQ(out.Contents(), "");

  // The error of explainURL must come through unchanged, so the wanted text is taken from that
  // function instead of being written out a second time.
  EXPECT_EQ(
      explainHealths(Context::Background(), "https://127.0.0.1:1", std::nullopt, false, out).Text(),
      explainURL("https://127.0.0.1:1", std::nullopt).error().Text());
  EXPECT_EQ(out.Contents(), "");
}

// A stop while the service has not answered ends the fetch; nothing is
// printed.
TEST(ExplainCommandTest, CancellationAbortsTheFetch) {
  // A bare listening socket is used because this service must take a connection and then say
  // nothing.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  // The port was left at 0 in bind, so the system picked a free one; getsockname writes it back
  // into the same structure. The socket already listens by now, so the client cannot be refused
  // for coming too early.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto [ctx, cancel] = WithCancel(Context::Background());
  io::StringWriter out;
  // Written by the fetching thread and read here only after the join, so it needs no lock.
  Error err;
  {
    std::jthread fetch = thread::Start(
        "explain", [&] { err = explainHealths(ctx, address, std::nullopt, true, out); });
    // The request has reached the service that never answers.
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A listening socket becomes readable once a connection waits to be accepted. The wait ends
    // after 10 seconds with 0, which fails the test.
    ASSERT_EQ(poll(&p, 1, 10'000), 1);
    const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(conn, 0);
    // The order matters: cancel, join, then close. Closing the connection first could end the
    // fetch by itself, and the test would no longer show that the cancellation did it.
    cancel();
    fetch.join();
    close(conn);
  }
  close(fd);
  EXPECT_TRUE(err);
  EXPECT_TRUE(ctx.Err());
  EXPECT_EQ(out.Contents(), "");
}

TEST(ExplainURLTest, AddressesAsForHealth) {
  struct TestCase {
    std::string address;
    std::optional<int64_t> id;
    std::string want;
  };
  // The scheme may be in capitals and a trailing slash is dropped. The query is left out only when
  // no id is given: 0 and -3 are sent like any other id.
  const TestCase cases[] = {
      {"127.0.0.1:9988", std::nullopt, "http://127.0.0.1:9988/v1/explain"},
      {"HTTP://[::1]:9988/", -3, "http://[::1]:9988/v1/explain?id=-3"},
      {"host:1", 0, "http://host:1/v1/explain?id=0"},
  };
  for (const TestCase& tc : cases) {
    Result<std::string> url = explainURL(tc.address, tc.id);
    ASSERT_TRUE(url) << tc.address << ": " << url.error().Text();
    EXPECT_EQ(*url, tc.want);
  }
  EXPECT_FALSE(explainURL("ftp://host:1", std::nullopt));
  EXPECT_FALSE(explainURL("http://host:1/v1", std::nullopt));
}

TEST(DecodeExplanationsTest, Fields) {
  auto devices = decodeExplanations(kAnswer);
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 5u);
  // The decoder keeps the order of the answer, so sda is at index 1 here although the printed
  // listing puts it third.
  const ExplainedDevice& sda = (*devices)[1];
  EXPECT_EQ(sda.CSID, 3);
  EXPECT_EQ(sda.Node, "n-a");
  EXPECT_EQ(sda.Device, "sda");
  EXPECT_EQ(sda.Health, 0.42);
  EXPECT_EQ(sda.Updated, "2021-03-04T05:06:07Z");
  ASSERT_EQ(sda.Checks.size(), 3u);
  EXPECT_EQ(sda.Checks[0].Checker, "Slow Disk Checker");
  EXPECT_EQ(sda.Checks[0].Health, 0.58);
  ASSERT_EQ(sda.Checks[0].Inputs.size(), 1u);
  EXPECT_EQ(sda.Checks[0].Inputs[0].Metric, "disk_read_time");
  EXPECT_EQ(sda.Checks[0].Inputs[0].Value, 0.113);
  EXPECT_EQ(sda.Checks[0].Inputs[0].Ok, 0.05);
  EXPECT_EQ(sda.Checks[0].Inputs[0].Fatal, 0.2);
  // An absent threshold stays empty instead of becoming 0, which would be a threshold of its own.
  EXPECT_EQ(sda.Checks[0].Inputs[0].Limit, std::nullopt);
  EXPECT_EQ(sda.Checks[0].Missing, std::vector<std::string>{"disk_write_time"});
  EXPECT_EQ(sda.Checks[1].Inputs[0].Limit, 70);
  // A null health is empty, distinct from a health of 0.
  EXPECT_EQ(sda.Checks[2].Health, std::nullopt);
  EXPECT_TRUE(sda.Checks[2].Lost);
  EXPECT_FALSE(sda.Checks[1].Lost);
  // This row has its keys in lower case and an unknown key with nested values; both must leave the
  // known fields intact.
  const ExplainedDevice& nvme = (*devices)[3];
  EXPECT_EQ(nvme.CSID, 5);
  EXPECT_EQ(nvme.Device, "nvme0n1");
  ASSERT_TRUE(nvme.Health);
  // NaN compares unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*nvme.Health));
  EXPECT_EQ(nvme.Checks.at(0).Health, -0.37);

  // A null in the list still takes a place, as a disk with default fields, so the indexes of later
  // disks hold. A null field likewise leaves its default.
  auto nulls = decodeExplanations(" [null, {\"CSID\":null,\"Checks\":null}] ");
  ASSERT_TRUE(nulls) << nulls.error().Text();
  ASSERT_EQ(nulls->size(), 2u);
  EXPECT_EQ((*nulls)[1].CSID, 0);
  EXPECT_EQ((*nulls)[1].Health, std::nullopt);
  EXPECT_TRUE((*nulls)[1].Checks.empty());
}

TEST(DecodeExplanationsTest, Malformed) {
  struct TestCase {
    std::string body;
    std::string want;  // the error, or its start when it ends with "..."
  };
  // Positions in the errors count from 0, so the bad second disk is "disk 1". The last three
  // bodies are broken JSON, where only the prefix is fixed; one of them has its fault under an
  // unknown key, so skipped values must be read too.
  const TestCase cases[] = {
      {R"({"code":500,"message":"x"})",
       "decoding explanations: expected a list of disks, found an object"},
      {R"("busy")", "decoding explanations: expected a list of disks, found \"busy\""},
      {"[1]", "decoding explanations: disk 0: expected an object, found 1"},
      {R"([{},{"Health":"high"}])",
       "decoding explanations: disk 1: \"Health\": expected a number, found \"high\""},
      {R"([{"CSID":1.5}])",
       "decoding explanations: disk 0: \"CSID\": expected an integer, found 1.5"},
      {R"([{"Checks":{}}])",
       "decoding explanations: disk 0: \"Checks\": expected a list, found an object"},
      {R"([{"Checks":[{},{"Inputs":[{"Value":true}]}]}])",
       "decoding explanations: disk 0: check 1: input 0: \"Value\": expected a number, found true"},
      {R"([{"Checks":[{"Lost":1}]}])",
       "decoding explanations: disk 0: check 0: \"Lost\": expected true or false, found 1"},
      {R"([{"Checks":[{"Missing":[3]}]}])",
       "decoding explanations: disk 0: check 0: \"Missing[0]\": expected a text, found 3"},
      {"[] x", "decoding explanations: ..."},
      {"not json", "decoding explanations: ..."},
      {R"([{"extra":[nul]}])", "decoding explanations: ..."},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto got = decodeExplanations(tc.body);
    ASSERT_FALSE(got);
    // The three dots are cut off before comparing, so "decoding explanations: ..." asks only for
    // the text up to the space after the colon.
    if (tc.want.ends_with("...")) {
      EXPECT_TRUE(got.error().Text().starts_with(tc.want.substr(0, tc.want.size() - 3)))
          << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), tc.want);
    }
  }
}

}  // namespace
}  // namespace diskmon::cmd
