// A request router with path parameters.
//
//   http::Router r;
//   r.GET("/v1/cs", getCSes);
//   r.GET("/debug/pprof/:name", pprofHandler);  // req.Param("name")
//   http::Server srv({.address = ":9988", .handler = r.AsHandler()});
//
// A route is a method and a path pattern. The pattern's segments are either
// literal or ":name", which matches exactly one non-empty segment of the
// request path and hands it to the handler as the parameter name. Routes are
// tried in the order they were added; the first one that matches the method
// and the path serves the request. A HEAD request is served as a GET (the
// server then sends the answer's headers without its body).
//
// Requests that no route serves are answered so:
//  - a path that differs from a route of the request's method only by a
//    trailing slash, or only by letter case (or by "//", "." or ".."
//    elements), is redirected to the route's path with the query kept: 301
//    for GET, 307 for other methods, with a Location header;
//  - OPTIONS for a path that routes of other methods match: 200, empty body,
//    Allow listing those methods and OPTIONS ("GET, OPTIONS");
//  - another method for such a path: 405 "Method Not Allowed" with the same
//    Allow header;
//  - a path that differs so from a route of another method is redirected
//    the same way (POST "/v1/cs/" to "/v1/cs" with 307, where the POST then
//    gets its 405);
//  - anything else: 404 "404 page not found".
//
// Add routes before serving; serving is then safe from any number of
// threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/http/message.h"

namespace diskmon::http {

class Router {
 public:
  // Adds a route. path starts with "/".
  void Handle(std::string_view method, std::string_view path, Handler handler);
  void GET(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }

  // Serves req: fills req.params from the matched route and calls its
  // handler, or answers as described above.
  void ServeHTTP(Request& req, Response& resp) const;

  // A Handler that calls ServeHTTP; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Segment {
    bool param;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };

  // The route's path for the request's segments: literals as registered,
  // parameters as the request wrote them.
  static std::string pathFor(const Route& route, const std::vector<std::string_view>& segs);
  // Whether route matches segs; when it does and params is given, fills it.
  static bool match(const Route& route, const std::vector<std::string_view>& segs, bool ignoreCase,
                    std::vector<PathParam>* params);
  // A route of method (of any method when method is "") whose path differs
  // from path only by a trailing slash, letter case or unclean elements, as
  // the path to redirect to.
  std::optional<std::string> fixedPath(std::string_view method, std::string_view path) const;
  // "GET, OPTIONS": the methods other than method with a route for path, and
  // OPTIONS; "" when there is none.
  std::string allowed(std::string_view path, std::string_view method) const;

  std::vector<Route> routes_;
};

// The path with "//", "." and ".." elements resolved, rooted at "/"; a
// trailing slash stays.
std::string CleanPath(std::string_view path);

}  // namespace diskmon::http
