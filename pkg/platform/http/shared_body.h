// An answer body encoded once and sent to any number of requests.
//
//   auto body = std::make_shared<const http::SharedBody>(std::move(json));
//   ...  // on any handler thread, for as long as the data behind it holds:
//   resp.headers.Set("Content-Type", "application/json");
//   body->Serve(req, resp);
//
// The bytes are never changed once made, so every response refers to them
// instead of copying them. Their gzip form is made once, by the first
// request that accepts gzip; requests that arrive while it is being made are
// sent the identity form rather than wait for it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/platform/http/message.h"

namespace diskmon::http {

class SharedBody {
 public:
  explicit SharedBody(std::string identity);
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  std::string_view Identity() const { return *identity_; }

  // Makes resp's body these bytes, shared: the gzip form with
  // Content-Encoding "gzip" and Vary "Accept-Encoding" when req accepts gzip
  // (made now if no request made it before), otherwise, or while another
  // request makes the gzip form, or when compressing fails, the identity
  // form with no header added. Safe from any number of threads.
  void Serve(const Request& req, Response& resp) const;

  // The gzip form once it is made, else null.
  std::shared_ptr<const std::string> GzipForTest() const;

 private:
  enum State : int { kNone, kMaking, kReady, kFailed };

  // Constant after construction.
  const std::shared_ptr<const std::string> identity_;

  // gzip_ is written once, by the request that moves state_ from kNone to
  // kMaking, before it stores kReady; read only after loading kReady.
  mutable std::atomic<int> state_{kNone};
  mutable std::shared_ptr<const std::string> gzip_;
};

}  // namespace diskmon::http
