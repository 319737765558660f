// gzip-compressed answers.
//
//   if (http::AcceptsGzip(req)) {
//     if (Result<std::string> z = http::Gzip(body)) {
//       resp.headers.Set("Content-Encoding", "gzip");
//       resp.body = std::move(*z);
//     }
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error/error.h"
#include "pkg/platform/http/message.h"

namespace diskmon::http {

// True when the request's Accept-Encoding lists gzip ("gzip", or "gzip;q=..."
// with a weight other than 0), names compared without regard to case.
bool AcceptsGzip(const Request& req);

// data as one gzip member (RFC 1952).
Result<std::string> Gzip(std::string_view data);

// A piece of a gzip answer compressed on its own: raw deflate data that ends
// on a byte boundary without closing the stream. A piece that changes rarely
// is compressed once and joined with pieces compressed for each answer.
struct GzipPart {
  std::string deflated;
  uint32_t crc = 0;  // CRC-32 of the data
  uint64_t size = 0;  // bytes of data
};

Result<GzipPart> CompressPart(std::string_view data);

// One gzip member (RFC 1952) whose content is the parts' data in order.
std::string JoinGzipParts(const std::vector<const GzipPart*>& parts);

// Sets resp.body to the gzip form of body with Content-Encoding "gzip" (and
// Vary "Accept-Encoding") when the request accepts gzip, else to body as it
// is. Compression never fails for lack of input; if zlib fails, body is sent
// uncompressed.
void SetBodyMaybeGzip(const Request& req, Response& resp, std::string body);

}  // namespace diskmon::http
