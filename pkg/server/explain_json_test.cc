#include "pkg/server/explain_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "pkg/platform/chan/chan.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::server {
namespace {

namespace explain = analyzer::explain;

const char kNodeA[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const char kNodeB[] = "00000000-0000-0000-0000-0000000000ff";

const explain::Name kSlowDisk("Slow Disk Checker"), kSCSI("SCSI failures checker"),
    kSMART("SMART Checker");
const explain::Name kRead("disk_read_time"), kWrite("disk_write_time"), kFailures("scsi_failures"),
    kEnabled("smart_device_enabled");

// 2021-03-04T05:06:07.5+03:00
log::Timestamp scrapeTime() {
  using namespace std::chrono;
  return {system_clock::time_point(seconds(1614823567) + milliseconds(500)), hours(3)};
}

// A CS with one device per name, each judged by the slow disk checker alone
// and healthy.
std::shared_ptr<const explain::CS> plainCS(int64_t id, const char* node,
                                           std::vector<std::string> devices) {
  explain::Builder b(id, uuid::Parse(node).value(), scrapeTime());
  for (const std::string& d : devices) {
    const explain::Input in[] = {explain::Input::Pair(kRead, 0.01, 0.02, 0.1)};
    b.Add(d, kSlowDisk, 1.125, in, {});
    b.SetHealth(d, 1);
  }
  return b.Finish();
}

std::string plainDevice(int64_t id, const char* node, const std::string& device) {
  return "{\"CSID\":" + std::to_string(id) + ",\"Node\":\"" + node + "\",\"Device\":\"" + device +
         R"(","Health":1,"Updated":"2021-03-04T05:06:07.5+03:00","Checks":[{"Checker":)"
         R"("Slow Disk Checker","Health":1.125,"Inputs":[{"Metric":"disk_read_time","Value":)"
         R"(0.01,"Ok":0.02,"Fatal":0.1}],"Missing":null,"Lost":false}]})";
}

std::shared_ptr<const explain::Set> setOf(std::vector<std::shared_ptr<const explain::CS>> cses) {
  explain::Holder h;
  h.Update(std::move(cses));
  return h.Latest();
}

TEST(ExplainJSONTest, EmptyIsNull) {
  EXPECT_EQ(encodeExplanations(explain::Set{}), "null\n");
  // A CS without devices gives no object.
  EXPECT_EQ(encodeExplanations(*setOf({plainCS(3, kNodeA, {})})), "null\n");
}

// One device in full, to the byte: every kind of input, a check that did not
// judge, a lost one, a NaN value, an infinite health, a device no checker
// judged and a name that needs escaping.
TEST(ExplainJSONTest, EveryField) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  explain::Builder b(7, uuid::Parse(kNodeA).value(), scrapeTime());
  {
    const explain::Input in[] = {explain::Input::Pair(kRead, 0.113, 0.05, 0.2)};
    const explain::Name missing[] = {kWrite};
    b.Add("sda", kSlowDisk, 0.58, in, missing);
  }
  {
    const explain::Input in[] = {explain::Input::WithLimit(kFailures, nan, 70)};
    b.Add("sda", kSCSI, -inf, in, {});
  }
  {
    const explain::Name missing[] = {kEnabled};
    b.Add("sda", kSMART, std::nullopt, {}, missing, true);
  }
  {
    const explain::Input in[] = {explain::Input::Plain(kEnabled, 1)};
    b.Add("s<d>&b", kSMART, 1, in, {});
  }
  b.SetHealth("sda", 0);
  b.SetHealth("s<d>&b", 1);
  b.SetHealth("sdc", 1);
  const std::string want =
      std::string("[") +
      R"({"CSID":7,"Node":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Device":"s\u003cd\u003e\u0026b",)"
      R"("Health":1,"Updated":"2021-03-04T05:06:07.5+03:00","Checks":[{"Checker":"SMART Checker",)"
      R"("Health":1,"Inputs":[{"Metric":"smart_device_enabled","Value":1}],"Missing":null,)"
      R"("Lost":false}]},)"
      R"({"CSID":7,"Node":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Device":"sda","Health":0,)"
      R"("Updated":"2021-03-04T05:06:07.5+03:00","Checks":[)"
      R"({"Checker":"Slow Disk Checker","Health":0.58,"Inputs":[{"Metric":"disk_read_time",)"
      R"("Value":0.113,"Ok":0.05,"Fatal":0.2}],"Missing":["disk_write_time"],"Lost":false},)"
      R"({"Checker":"SCSI failures checker","Health":"-Inf","Inputs":[{"Metric":"scsi_failures",)"
      R"("Value":"NaN","Limit":70}],"Missing":null,"Lost":false},)"
      R"({"Checker":"SMART Checker","Health":null,"Inputs":null,)"
      R"("Missing":["smart_device_enabled"],"Lost":true}]},)"
      R"({"CSID":7,"Node":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Device":"sdc","Health":1,)"
      R"("Updated":"2021-03-04T05:06:07.5+03:00","Checks":null}])"
      "\n";
  EXPECT_EQ(encodeExplanations(*setOf({b.Finish()})), want);
}

// The answer is sorted by CS ID, then device; a filter selects a CS with
// any of its IDs or on any of its nodes, as for /v1/cs.
TEST(ExplainJSONTest, SortedAndFiltered) {
  auto set = setOf({plainCS(12, kNodeB, {"sdb", "sda"}), plainCS(3, kNodeA, {"sdz"}),
                    plainCS(5, kNodeB, {"nvme0n1"})});
  const std::string d3 = plainDevice(3, kNodeA, "sdz"), d5 = plainDevice(5, kNodeB, "nvme0n1"),
                    d12a = plainDevice(12, kNodeB, "sda"), d12b = plainDevice(12, kNodeB, "sdb");
  EXPECT_EQ(encodeExplanations(*set), "[" + d3 + "," + d5 + "," + d12a + "," + d12b + "]\n");

  struct TestCase {
    std::string query;
    std::string want;
    size_t devices;
  };
  const TestCase cases[] = {
      {"", "[" + d3 + "," + d5 + "," + d12a + "," + d12b + "]\n", 4},
      {"foo=1", "[" + d3 + "," + d5 + "," + d12a + "," + d12b + "]\n", 4},
      {"id=7", "null\n", 0},
      {"id=12", "[" + d12a + "," + d12b + "]\n", 2},
      {"id=12,3&node=", "[" + d3 + "," + d12a + "," + d12b + "]\n", 3},
      {std::string("node=") + kNodeB, "[" + d5 + "," + d12a + "," + d12b + "]\n", 3},
      {std::string("id=3&node=") + kNodeB, "[" + d3 + "," + d5 + "," + d12a + "," + d12b + "]\n",
       4},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.query);
    Result<CSFilter> f = decodeCSFilter(tc.query);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(encodeExplanations(*set, *f), tc.want);
    EXPECT_EQ(selectedDevices(*set, *f), tc.devices);
  }
}

TEST(ExplainAnswerTest, EncodedOncePerSetAndLetGoWhenStale) {
  explain::Holder h;
  h.Update({plainCS(1, kNodeA, {"sda"})});
  explainAnswer answers;
  int encoded = 0;
  answers.encodedHookForTest = [&] { ++encoded; };
  EXPECT_EQ(answers.Ready(), nullptr);

  auto first = answers.Answer(h.Latest());
  EXPECT_EQ(first->Identity(), encodeExplanations(*h.Latest()));
  EXPECT_EQ(answers.Answer(h.Latest()), first);
  EXPECT_EQ(answers.Ready(), first);
  EXPECT_EQ(encoded, 1);
  answers.Trim(h.Latest());
  EXPECT_EQ(answers.Answer(h.Latest()), first) << "the latest set's answer is kept";
  EXPECT_EQ(encoded, 1);

  h.Update({plainCS(2, kNodeB, {"sdb"})});
  auto second = answers.Answer(h.Latest());
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Identity(), encodeExplanations(*h.Latest()));
  EXPECT_EQ(encoded, 2);

  // Nobody asked since the set changed: its answer goes.
  h.Update({plainCS(3, kNodeB, {"sdc"})});
  answers.Trim(h.Latest());
  EXPECT_EQ(answers.Ready(), nullptr);
  answers.Answer(h.Latest());
  answers.Trim(nullptr);
  EXPECT_EQ(answers.Ready(), nullptr);
}

// While a request encodes the answer of a new set, another request for it
// takes the answer made before rather than wait; with no answer made before
// it waits for that encoding rather than make a second one.
TEST(ExplainAnswerTest, ConcurrentRequestsShareOneEncoding) {
  explain::Holder h;
  h.Update({plainCS(1, kNodeA, {"sda"})});
  explainAnswer answers;
  Chan<Unit> encoding{0}, release{0}, waiting{1};
  std::atomic<int> encoded = 0;
  answers.encodedHookForTest = [&] {
    if (++encoded == 1) {
      encoding.Send(Unit{});
      release.Recv();
    }
  };
  answers.waitingHookForTest = [&] { waiting.Send(Unit{}); };

  // No answer before: the second request waits for the first's encoding.
  std::shared_ptr<const http::SharedBody> a, b;
  auto set = h.Latest();
  {
    std::jthread first = thread::Start("first", [&] { a = answers.Answer(set); });
    encoding.Recv();
    std::jthread second = thread::Start("second", [&] { b = answers.Answer(set); });
    waiting.Recv();
    release.Send(Unit{});
  }
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(encoded.load(), 1);

  // A new set: the request that comes while it is encoded gets the old
  // answer at once.
  encoded = 0;
  h.Update({plainCS(2, kNodeB, {"sdb"})});
  auto next = h.Latest();
  std::shared_ptr<const http::SharedBody> c;
  {
    std::jthread first = thread::Start("first", [&] { c = answers.Answer(next); });
    encoding.Recv();
    EXPECT_EQ(answers.Answer(next), a);
    release.Send(Unit{});
  }
  EXPECT_EQ(c->Identity(), encodeExplanations(*next));
  EXPECT_EQ(answers.Answer(next), c);
  EXPECT_EQ(encoded.load(), 1);
}

}  // namespace
}  // namespace diskmon::server
