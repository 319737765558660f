// A plain-HTTP GET for the listing commands, through the shared libcurl
// transfer (pkg/platform/curl/transfer.h).
//
//   Result<std::string> body = httpGet(ctx, "http://127.0.0.1:9988/v1/health");
//
// The body comes back whatever the status code; redirects are followed (at
// most 10, plain HTTP only) and gzip answers are decoded. There is no limit
// on the length of the whole request: the request ends when the answer is
// complete, when it fails, or at once when ctx ends. The connection must be
// made within connectTimeout, and the (decoded) body may not exceed
// maxBodyBytes. Error texts name the URL:
//   transport    `Get "<url>": <curl's reason>`; when no connection could be
//                made, with the system's reason in parentheses if curl's text
//                lacks it ("... Couldn't connect to server (connection
//                refused)")
//   context end  `Get "<url>": context canceled`, wrapping the context's error
//   limits       `Get "<url>": no connection within 30s (<curl's reason>)`,
//                `Get "<url>": answer larger than the limit of 256 MiB`
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "pkg/platform/clock/clock.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"

namespace diskmon::cmd {

struct HTTPGetOptions {
  Duration connectTimeout = std::chrono::seconds(30);
  size_t maxBodyBytes = size_t{256} << 20;
};

Result<std::string> httpGet(const Context& ctx, const std::string& url,
                            const HTTPGetOptions& options = {});

}  // namespace diskmon::cmd
