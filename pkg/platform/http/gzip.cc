#include "pkg/platform/http/gzip.h"

#include <zlib.h>

namespace diskmon::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether one Accept-Encoding element ("gzip;q=0.5") accepts gzip.
bool elementAcceptsGzip(std::string_view element) {
  size_t semi = element.find(';');
  if (!EqualFold(trim(element.substr(0, semi)), "gzip")) return false;
  if (semi == std::string_view::npos) return true;
  std::string_view param = trim(element.substr(semi + 1));
  if (param.size() < 2 || !EqualFold(param.substr(0, 2), "q=")) return true;
  std::string_view q = trim(param.substr(2));
  // Any weight that is not a form of zero accepts.
  return q.find_first_not_of("0.") != std::string_view::npos;
}

}  // namespace

bool AcceptsGzip(const Request& req) {
  for (std::string_view value : req.headers.Values("Accept-Encoding")) {
    while (true) {
      size_t comma = value.find(',');
      if (elementAcceptsGzip(value.substr(0, comma))) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail(Errorf("gzip: deflateInit2: {}", zs.msg != nullptr ? zs.msg : "failed"));
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Errorf("gzip: deflate: error {}", rc));
  out.resize(written);
  return out;
}

void SetBodyMaybeGzip(const Request& req, Response& resp, std::string body) {
  if (AcceptsGzip(req)) {
    if (Result<std::string> z = Gzip(body)) {
      resp.headers.Set("Content-Encoding", "gzip");
      resp.headers.Set("Vary", "Accept-Encoding");
      resp.body = std::move(*z);
      return;
    }
  }
  resp.body = std::move(body);
}

}  // namespace diskmon::http
