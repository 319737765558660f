/*
 * Fetches one URL through curl::Transfer, using a handle that lives for this call alone, and
 * passes the caller's connect timeout and body limit on to it.
 */
#include "cmd/dravik-disks-monitor/http_get.h"

#include "pkg/platform/curl/transfer.h"

namespace diskmon::cmd {

Result<std::string> httpGet(const Context& ctx, const std::string& url,
                            const HTTPGetOptions& options) {
  curl::Handle handle;
  // With no idle or request timeout, a service that accepts the connection and then stays silent
  // holds the call until ctx ends.
  Result<curl::Answer> answer = curl::Transfer(ctx, handle, {.url = url},
                                               {
                                                   .protocols = "http",
                                                   .connectTimeout = options.connectTimeout,
                                                   .idleTimeout = std::nullopt,
                                                   .requestTimeout = std::nullopt,
                                                   .maxBodyBytes = options.maxBodyBytes,
                                                   .maxHeaderBytes = std::nullopt,
                                                   .encodings = curl::Encodings::kDecodable,
                                               });
  if (!answer) return Fail(answer.error());
  // The status is dropped here, so the body of a 500 answer counts as a success and the caller has
  // to judge it.
  return std::move(answer->body);
}

}  // namespace diskmon::cmd
