#include "pkg/platform/http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace diskmon::http {
namespace {

// A handler that answers with its id and the path parameters it got.
Handler named(std::string id) {
  return [id](Request& req, Response& resp) {
    resp.body = id;
    for (const PathParam& p : req.params) resp.body += " " + p.name + "=" + p.value;
  };
}

Router testRouter() {
  Router r;
  r.GET("/metrics", named("metrics"));
  r.GET("/debug/pprof/:name", named("pprof"));
  r.GET("/v1/cs", named("cs"));
  r.GET("/v1/health", named("health"));
  r.Handle("POST", "/v1/items/", named("post-items"));
  r.GET("/x/fixed", named("x-fixed"));
  r.GET("/x/:first", named("x-param"));
  return r;
}

struct Want {
  int status;
  std::string body;
  std::string location;  // "" for none
  std::string allow;     // "" for none
};

TEST(RouterTest, Table) {
  struct TestCase {
    std::string method;
    std::string path;
    std::string rawQuery;
    Want want;
  };
  const TestCase cases[] = {
      {"GET", "/metrics", "", {200, "metrics", "", ""}},
      {"GET", "/v1/cs", "id=1", {200, "cs", "", ""}},
      {"GET", "/debug/pprof/profile", "", {200, "pprof name=profile", "", ""}},
      {"GET", "/debug/pprof/heap", "", {200, "pprof name=heap", "", ""}},
      // Routes are tried in order.
      {"GET", "/x/fixed", "", {200, "x-fixed", "", ""}},
      {"GET", "/x/other", "", {200, "x-param first=other", "", ""}},
      // A parameter is exactly one non-empty segment.
      {"GET", "/debug/pprof/", "", {404, "404 page not found\n", "", ""}},
      {"GET", "/debug/pprof/a/b", "", {404, "404 page not found\n", "", ""}},
      {"GET", "/nothing", "", {404, "404 page not found\n", "", ""}},
      {"GET", "/", "", {404, "404 page not found\n", "", ""}},
      // Trailing slash and letter case: redirect, query kept.
      {"GET",
       "/v1/health/",
       "",
       {301, "<a href=\"/v1/health\">Moved Permanently</a>.\n", "/v1/health", ""}},
      {"GET",
       "/V1/CS",
       "id=1&node=",
       {301, "<a href=\"/v1/cs?id=1&amp;node=\">Moved Permanently</a>.\n",
        "/v1/cs?id=1&node=", ""}},
      {"GET",
       "/Metrics/",
       "",
       {301, "<a href=\"/metrics\">Moved Permanently</a>.\n", "/metrics", ""}},
      {"GET", "/v1//cs", "", {301, "<a href=\"/v1/cs\">Moved Permanently</a>.\n", "/v1/cs", ""}},
      // A parameter keeps the client's spelling in the redirect.
      {"GET",
       "/DEBUG/pprof/Heap",
       "",
       {301, "<a href=\"/debug/pprof/Heap\">Moved Permanently</a>.\n", "/debug/pprof/Heap", ""}},
      {"POST", "/v1/items", "", {307, "", "/v1/items/", ""}},
      {"POST", "/V1/Items/", "", {307, "", "/v1/items/", ""}},
      // Another method on a known path.
      {"POST", "/v1/cs", "", {405, "Method Not Allowed\n", "", "GET, OPTIONS"}},
      {"DELETE", "/metrics", "", {405, "Method Not Allowed\n", "", "GET, OPTIONS"}},
      {"GET", "/v1/items/", "", {405, "Method Not Allowed\n", "", "OPTIONS, POST"}},
      // HEAD is answered by the GET route (the server leaves the body out).
      {"HEAD", "/v1/health", "", {200, "health", "", ""}},
      {"HEAD", "/debug/pprof/heap", "", {200, "pprof name=heap", "", ""}},
      {"HEAD", "/v1/items/", "", {405, "Method Not Allowed\n", "", "OPTIONS, POST"}},
      {"OPTIONS", "/v1/cs", "", {200, "", "", "GET, OPTIONS"}},
      {"OPTIONS", "*", "", {200, "", "", "GET, OPTIONS, POST"}},
      {"OPTIONS", "/nothing", "", {404, "404 page not found\n", "", ""}},
      // Other methods are redirected with 307 to a route of any method,
      // which then answers 405; a route of the request's method comes first.
      {"POST", "/v1/health/", "", {307, "", "/v1/health", ""}},
      {"PUT", "/V1/CS", "id=1", {307, "", "/v1/cs?id=1", ""}},
      {"DELETE", "/metrics/", "", {307, "", "/metrics", ""}},
      {"HEAD", "/v1/health/", "", {301, "", "/v1/health", ""}},
      {"OPTIONS", "/v1/cs/", "", {307, "", "/v1/cs", ""}},
      {"POST", "/debug/PPROF/heap", "", {307, "", "/debug/pprof/heap", ""}},
      {"GET",
       "/v1/items",
       "",
       {301, "<a href=\"/v1/items/\">Moved Permanently</a>.\n", "/v1/items/", ""}},
      {"POST", "/x/fixed/", "", {307, "", "/x/fixed", ""}},
      // A path that a route of another method matches exactly is not
      // redirected elsewhere.
      {"PUT", "/v1/items/", "", {405, "Method Not Allowed\n", "", "OPTIONS, POST"}},
      // The bare profiling prefix and the root are never redirected.
      {"POST", "/debug/pprof/", "", {404, "404 page not found\n", "", ""}},
      {"POST", "/", "", {404, "404 page not found\n", "", ""}},
      {"CONNECT", "/v1/cs/", "", {404, "404 page not found\n", "", ""}},
  };
  Router r = testRouter();
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + "?" + tc.rawQuery);
    Request req;
    req.method = tc.method;
    req.path = tc.path;
    req.rawQuery = tc.rawQuery;
    Response resp;
    r.ServeHTTP(req, resp);
    EXPECT_EQ(resp.status, tc.want.status);
    EXPECT_EQ(resp.body, tc.want.body);
    EXPECT_EQ(resp.headers.Get("Location"), tc.want.location);
    EXPECT_EQ(resp.headers.Get("Allow"), tc.want.allow);
    if (tc.want.status == 404 || tc.want.status == 405) {
      EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RouterTest, FillsPathParameters) {
  Router r;
  std::string got;
  r.GET("/a/:x/b/:y", [&](Request& req, Response&) {
    got = std::string(req.Param("x")) + "," + std::string(req.Param("y")) + "," +
          std::string(req.Param("z"));
  });
  Request req;
  req.method = "GET";
  req.path = "/a/1/b/two";
  Response resp;
  r.ServeHTTP(req, resp);
  EXPECT_EQ(got, "1,two,");
}

TEST(CleanPathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},        {"//", "/"},         {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},     {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},    {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace diskmon::http
