/*
 * Checks that both forms decode to the same bytes, that the gzip form is made once and then
 * shared, and that simultaneous requests each get a complete body.
 */
#include "pkg/platform/http/shared_body.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/platform/gziptest/gunzip.h"

namespace diskmon::http {
namespace {

Request request(bool gzip) {
  Request req;
  if (gzip) req.headers.Add("Accept-Encoding", "gzip");
  return req;
}

TEST(SharedBodyTest, ServesTheSameBytesInBothForms) {
  std::string data(100000, 'x');
  const SharedBody body(data);
  struct TestCase {
    bool gzip;
    const char* encoding;
  };
  const TestCase cases[] = {{false, ""}, {true, "gzip"}, {false, ""}, {true, "gzip"}};
  std::shared_ptr<const std::string> firstGzip;
  for (const TestCase& tc : cases) {
    Response resp;
    // Serve has to clear text left in the response, or it would stay there beside the shared
    // bytes.
    resp.body = "stale";
    body.Serve(request(tc.gzip), resp);
    EXPECT_EQ(resp.body, "");
    ASSERT_TRUE(resp.shared);
    EXPECT_EQ(resp.headers.Get("Content-Encoding"), tc.encoding);
    EXPECT_EQ(resp.headers.Has("Vary"), tc.gzip);
    if (!tc.gzip) {
      EXPECT_EQ(resp.Body(), data);
      continue;
    }
    EXPECT_EQ(gziptest::Gunzip(resp.Body()), data);
    // Compressed once: every later answer shares the first one's bytes.
    if (!firstGzip) firstGzip = resp.shared;
    // This compares pointers, not contents, so compressing again would fail here even if the bytes
    // came out equal.
    EXPECT_EQ(resp.shared, firstGzip);
  }
  EXPECT_EQ(body.GzipForTest(), firstGzip);
}

// CONCURRENCY: requests at the same time each get one whole form; the gzip
// form is made once.
TEST(SharedBodyTest, ConcurrentRequestsGetWholeAnswers) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(i) + ",";
  const SharedBody body(data);
  std::vector<std::jthread> threads;
  std::vector<Response> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { body.Serve(request(true), got[i]); });
  }
  // Destroying a jthread joins it, so the responses are finished before the loop below reads them.
  threads.clear();
  for (const Response& resp : got) {
    // Either form is right: a request that arrives during compression gets the identity bytes, so
    // the split can differ from run to run.
    if (resp.headers.Get("Content-Encoding") == "gzip") {
      EXPECT_EQ(resp.shared, body.GzipForTest());
      EXPECT_EQ(gziptest::Gunzip(resp.Body()), data);
    } else {
      EXPECT_EQ(resp.Body(), data);
    }
  }
}

}  // namespace
}  // namespace diskmon::http
