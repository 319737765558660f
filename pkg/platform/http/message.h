// HTTP requests, responses and handlers, independent of the wire code.
//
// A Handler reads a Request and fills a Response; the server then sends the
// response in one piece (status line, headers, Content-Length and body):
//
//   http::Handler hello = [](http::Request& req, http::Response& resp) {
//     resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
//     resp.body = "hello " + std::string(req.Param("name")) + "\n";
//   };
//
// Handlers run on the server's handler threads and may block; several run at
// the same time, so whatever they share must be safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/context/context.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::http {

// Header fields in the order they were added. Names compare without regard
// to ASCII letter case; a name may hold several values.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when a and b are equal without regard to ASCII letter case (the
// project's one comparison of that kind, named here for HTTP's names).
using strconv::EqualFold;

// A path parameter taken from the request path by a Router.
struct PathParam {
  std::string name;
  std::string value;
};

struct Request {
  // "GET", "POST", ... as the client sent it.
  std::string method;
  // The request target as sent: "/v1/cs?id=1".
  std::string target;
  // The target's path, percent-decoded: "/v1/cs".
  std::string path;
  // The target's query without the "?", still encoded: "id=1".
  std::string rawQuery;
  Header headers;
  std::string body;
  // "ip:port" of the client.
  std::string remoteAddr;
  // Ends when the client goes away (closes or resets its connection) and
  // when the server gives up on the requests in progress (it is being
  // destroyed).
  Context ctx = Context::Background();
  // Filled by Router from the matched route.
  std::vector<PathParam> params;
  // Set by the server: whether an answer with n bytes of its own (in body)
  // would fit in its answer budget now. A handler that can tell the size of
  // a large answer before it builds it asks, rather than build an answer the
  // server would refuse.
  std::function<bool(size_t n)> answerFits;

  // answerFits(n), or true when the server set none.
  bool AnswerFits(size_t n) const { return !answerFits || answerFits(n); }

  // The value of the path parameter name, or "" when there is none.
  std::string_view Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Header headers;
  std::string body;
  // Bytes shared with other responses (an answer encoded once for many
  // requests, see shared_body.h): when set, they are the body and body
  // stays empty. Never changed while any response holds them.
  std::shared_ptr<const std::string> shared;

  // The body's bytes, whichever of the two holds them.
  std::string_view Body() const { return shared ? std::string_view(*shared) : body; }
};

using Handler = std::function<void(Request&, Response&)>;

// The standard reason phrase of code ("Not Found"), or "" for an unknown one.
std::string_view StatusText(int code);

// Makes resp a plain-text error answer: the status code, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff" and the body
// text followed by a newline. Other headers already set stay.
void WriteError(Response& resp, std::string_view text, int code);

// WriteError with "404 page not found".
void NotFound(Response& resp);

}  // namespace diskmon::http
