// The gzip form of a /metrics answer built from its text parts
// (metrics::TextGatherer): a part that collectors share (the health family)
// is compressed once and kept while the next answers share the same bytes;
// the parts made for this answer are compressed for it. The pieces are joined
// into one gzip member.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/error/error.h"
#include "pkg/platform/http/gzip.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::server {

class metricsGzip {
 public:
  // The gzip form of the parts' concatenation. Safe from any threads; a
  // call never waits for another one's compression (both may compress the
  // same new part).
  Result<std::string> Join(const std::vector<metrics::TextPart>& parts);

  // Shared parts compressed so far, for tests.
  int CompressedSharedForTest() const;

 private:
  using entry =
      std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const http::GzipPart>>;

  mutable sync::Mutex mu_;
  std::vector<entry> kept_ GUARDED_BY(mu_);  // the shared parts of the last answer
  int compressedShared_ GUARDED_BY(mu_) = 0;
};

}  // namespace diskmon::server
