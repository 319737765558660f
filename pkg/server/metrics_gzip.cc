/*
 * Builds the gzip form of a metrics page from separately compressed parts, and keeps the pieces of
 * shared parts so that a later Join with the same part can reuse them.
 */
#include "pkg/server/metrics_gzip.h"

namespace diskmon::server {

Result<std::string> metricsGzip::Join(const std::vector<metrics::TextPart>& parts) {
  std::vector<entry> kept;
  {
    sync::MutexLock lock(mu_);
    // Copied so that the compression below runs without the mutex.
    kept = kept_;
  }
  std::vector<entry> shared;
  std::vector<std::shared_ptr<const http::GzipPart>> pieces;
  int made = 0;
  for (const metrics::TextPart& p : parts) {
    std::shared_ptr<const http::GzipPart> piece;
    if (p.shared) {
      for (const entry& e : kept) {
        if (e.first == p.shared) piece = e.second;
      }
    }
    if (!piece) {
      Result<http::GzipPart> z = http::CompressPart(p.View());
      if (!z) return Fail(z.error());
      piece = std::make_shared<const http::GzipPart>(std::move(*z));
      if (p.shared) ++made;
    }
    if (p.shared) shared.emplace_back(p.shared, piece);
    pieces.push_back(std::move(piece));
  }
  if (made > 0) {
    sync::MutexLock lock(mu_);
    // shared holds reused and new pieces alike, so pieces this page did not use are dropped.
    kept_ = std::move(shared);
    compressedShared_ += made;
  }
  std::vector<const http::GzipPart*> view;
  view.reserve(pieces.size());
  for (const auto& p : pieces) view.push_back(p.get());
  return http::JoinGzipParts(view);
}

int metricsGzip::CompressedSharedForTest() const {
  sync::MutexLock lock(mu_);
  return compressedShared_;
}

}  // namespace diskmon::server
