/*
 * Holds one immutable body and answers each request with it in identity or gzip form, an atomic
 * state deciding who compresses and when the result may be read.
 */
#include "pkg/platform/http/shared_body.h"

#include "pkg/platform/http/gzip.h"

namespace diskmon::http {

SharedBody::SharedBody(std::string identity)
    : identity_(std::make_shared<const std::string>(std::move(identity))) {}

void SharedBody::Serve(const Request& req, Response& resp) const {
  resp.body.clear();
  resp.shared = identity_;
  if (!AcceptsGzip(req)) return;
  int state = state_.load(std::memory_order_acquire);
  // A failed exchange loads the current value into state, so a request that loses to one already
  // finished still sends gzip below.
  if (state == kNone && state_.compare_exchange_strong(state, kMaking, std::memory_order_acq_rel)) {
    Result<std::string> z = Gzip(*identity_);
    if (z) gzip_ = std::make_shared<const std::string>(std::move(*z));
    // Both results are final: a failure is not retried.
    state = z ? kReady : kFailed;
    state_.store(state, std::memory_order_release);
  }
  if (state != kReady) return;
  resp.headers.Set("Content-Encoding", "gzip");
  resp.headers.Set("Vary", "Accept-Encoding");
  resp.shared = gzip_;
}

std::shared_ptr<const std::string> SharedBody::GzipForTest() const {
  if (state_.load(std::memory_order_acquire) != kReady) return nullptr;
  return gzip_;
}

}  // namespace diskmon::http
