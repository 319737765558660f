#include "pkg/platform/http/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/platform/http/router.h"

namespace diskmon::http::pprof {
namespace {

using ::testing::HasSubstr;

Response get(std::string_view name, std::string rawQuery = "",
             Context ctx = Context::Background()) {
  Router r;
  r.GET("/debug/pprof/:name", Serve);
  Request req;
  req.method = "GET";
  req.path = "/debug/pprof/" + std::string(name);
  req.rawQuery = std::move(rawQuery);
  req.ctx = std::move(ctx);
  Response resp;
  r.ServeHTTP(req, resp);
  return resp;
}

Context cancelled() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  return ctx;
}

TEST(PprofTest, CmdlineIsTheArgumentsSeparatedByNul) {
  Response resp = get("cmdline");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // This test binary runs with at least its own path as argument 0.
  ASSERT_FALSE(resp.body.empty());
  EXPECT_NE(resp.body.back(), '\0');
  EXPECT_THAT(resp.body.substr(0, resp.body.find('\0')), HasSubstr("pprof_test"));
}

TEST(PprofTest, CmdlineHidesThePasswordOfEveryURL) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"diskmon\0sidecar\0--prometheus.address=http://admin:s3cret@prom:9090/x"s,
       "diskmon\0sidecar\0--prometheus.address=http://admin:xxxxx@prom:9090/x"s},
      // The flag's value as an argument of its own, and a second URL.
      {"d\0-prometheus.address\0https://u:p%40ss@h?q=1\0http://v:w@k"s,
       "d\0-prometheus.address\0https://u:xxxxx@h?q=1\0http://v:xxxxx@k"s},
      // An "@" in the password: the last one ends the user information.
      {"d\0--a=http://u:p@ss@h/"s, "d\0--a=http://u:xxxxx@h/"s},
      // An empty password is hidden too, as the log does.
      {"d\0--a=http://u:@h"s, "d\0--a=http://u:xxxxx@h"s},
      // No password: unchanged.
      {"d\0--a=http://user@h/p:q@r\0--b=http://h:9090"s,
       "d\0--a=http://user@h/p:q@r\0--b=http://h:9090"s},
      // The user information ends with its argument.
      {"d\0--a=http://h\0u:p@x"s, "d\0--a=http://h\0u:p@x"s},
      {"no urls at all", "no urls at all"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HidePasswordsForTest(in), want) << in;
}

TEST(PprofTest, ProfileSecondsAboveAnHourAreRefused) {
  for (std::string_view q : {"seconds=3601", "seconds=9223372036", "seconds=9223372036854775808"}) {
    Response resp = get("profile", std::string(q), cancelled());
    EXPECT_EQ(resp.status, 400) << q;
    EXPECT_EQ(resp.body, "profile duration exceeds the maximum of 3600 seconds\n") << q;
  }
  // Within the limit the profile is taken (or the build cannot).
  Response ok = get("profile", "seconds=3600", cancelled());
  EXPECT_EQ(ok.status, CPUProfileAvailable() ? 200 : 501);
}

TEST(PprofTest, SymbolTraceAndNamedProfiles) {
  Response symbol = get("symbol");
  EXPECT_EQ(symbol.status, 200);
  EXPECT_EQ(symbol.body, "num_symbols: 1\n");

  Response trace = get("trace");
  EXPECT_EQ(trace.status, 501);
  EXPECT_EQ(trace.body, "execution traces are not supported\n");

  for (std::string_view name : {"heap", "goroutine", "allocs", "nonsense"}) {
    Response named = get(name);
    EXPECT_EQ(named.status, 404) << name;
    EXPECT_EQ(named.body, "Unknown profile\n") << name;
  }
}

TEST(PprofTest, IndexLinksTheEndpoints) {
  Request req;
  req.method = "GET";
  Response resp;
  Index(req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/html; charset=utf-8");
  for (std::string_view link : {"<a href=\"cmdline\">", "<a href=\"symbol\">"}) {
    EXPECT_NE(resp.body.find(link), std::string::npos) << link;
  }
  EXPECT_EQ(resp.body.find("<a href=\"profile?seconds=30\">") != std::string::npos,
            CPUProfileAvailable());
}

TEST(PprofTest, ProfileWithoutTheProfilerIsNotImplemented) {
  if (CPUProfileAvailable()) GTEST_SKIP() << "this build has the profiler";
  Response resp = get("profile", "seconds=1", cancelled());
  EXPECT_EQ(resp.status, 501);
  EXPECT_EQ(resp.body, "profiling not available in this build\n");
}

TEST(PprofTest, ProfileEndsWithItsRequestAndOnlyOneRunsAtATime) {
  if (!CPUProfileAvailable()) GTEST_SKIP() << "this build has no profiler";
  auto [ctx, cancel] = WithCancel(Context::Background());
  Response first;
  std::jthread t([&, ctx = ctx] { first = get("profile", "seconds=600", ctx); });
  while (!CPUProfileRunningForTest()) std::this_thread::yield();

  Response second = get("profile", "", cancelled());
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, "Could not enable CPU profiling: CPU profiling already in use\n");

  cancel();
  t.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(first.body.empty());
  EXPECT_FALSE(CPUProfileRunningForTest());
}

}  // namespace
}  // namespace diskmon::http::pprof
