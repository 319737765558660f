/*
 * Checks the gzip helpers by decompressing their output with gziptest::Gunzip, which itself fails
 * the test on data that is not one complete gzip member. The cases cover reading Accept-Encoding,
 * compressing whole strings, joining parts compressed separately, and choosing the form of a
 * response body by what the request accepts.
 */
#include "pkg/platform/http/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/platform/gziptest/gunzip.h"

namespace diskmon::http {
namespace {

TEST(AcceptsGzipTest, Table) {
  struct TestCase {
    std::vector<std::string> values;
    bool want;
  };
  // Each inner list holds one request's Accept-Encoding fields, added separately: "deflate" and
  // "br, gzip;q=0.5" make two fields, and the second one accepts. A bare "*" does not count as
  // naming gzip.
  const TestCase cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"deflate, gzip"}, true},
      {{"deflate", "br, gzip;q=0.5"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;q=1.0"}, true},
      {{"identity"}, false},
      {{"x-gzip2"}, false},
      {{"*"}, false},
  };
  for (const TestCase& tc : cases) {
    Request req;
    for (const std::string& v : tc.values) req.headers.Add("Accept-Encoding", v);
    EXPECT_EQ(AcceptsGzip(req), tc.want) << ::testing::PrintToString(tc.values);
  }
}

TEST(GzipTest, RoundTrips) {
  std::string data;
  for (int i = 0; i < 10000; ++i)
    data += "diskmon_cs_disk_health{csid=\"" + std::to_string(i) + "\"} 1\n";
  Result<std::string> z = Gzip(data);
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_LT(z->size(), data.size() / 5);
  EXPECT_EQ(gziptest::Gunzip(*z), data);
  // Empty input must still give a whole member, with header and trailer, or Gunzip would fail the
  // test.
  EXPECT_EQ(gziptest::Gunzip(Gzip("").value()), "");
}

TEST(GzipPartsTest, JoinedPartsAreOneMemberOfTheirData) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "h{csid=\"" + std::to_string(i) + "\"} 0.5\n";
  struct TestCase {
    std::string name;
    std::vector<std::string> parts;
  };
  const TestCase cases[] = {
      {"none", {}},
      {"one empty", {""}},
      {"one", {"hello\n"}},
      {"several, empty among them", {"# HELP a\n", "", big, "z 1\n"}},
      {"the same part twice", {big, big}},
  };
  for (const TestCase& tc : cases) {
    std::vector<GzipPart> compressed;
    std::string want;
    for (const std::string& p : tc.parts) {
      Result<GzipPart> z = CompressPart(p);
      ASSERT_TRUE(z) << z.error().Text();
      compressed.push_back(std::move(*z));
      want += p;
    }
    std::vector<const GzipPart*> view;
    // The pointers are taken only after compressed has its final size, since a push_back could
    // move the parts they point to.
    for (const GzipPart& p : compressed) view.push_back(&p);
    std::string joined = JoinGzipParts(view);
    EXPECT_EQ(gziptest::Gunzip(joined), want) << tc.name;
  }
}

TEST(SetBodyMaybeGzipTest, CompressesOnlyWhenAccepted) {
  Request plain;
  Response r1;
  SetBodyMaybeGzip(plain, r1, "hello");
  EXPECT_EQ(r1.body, "hello");
  EXPECT_FALSE(r1.headers.Has("Content-Encoding"));

  Request gz;
  // The lower-case name shows that the field is found without regard to case.
  gz.headers.Add("accept-encoding", "gzip");
  Response r2;
  SetBodyMaybeGzip(gz, r2, "hello");
  EXPECT_EQ(r2.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gziptest::Gunzip(r2.body), "hello");
}

}  // namespace
}  // namespace diskmon::http
