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
  // The room made for the worst case was written over once: keep only what
  // the data needs (a shared answer lives as long as its data).
  out.shrink_to_fit();
  return out;
}

Result<GzipPart> CompressPart(std::string_view data) {
  z_stream zs{};
  // windowBits -15: raw deflate, no wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Errorf("gzip: deflateInit2: {}", zs.msg != nullptr ? zs.msg : "failed"));
  }
  GzipPart part;
  // A sync flush ends the data on a byte boundary with the stream still
  // open: it adds an empty stored block (5 bytes) at most.
  part.deflated.resize(deflateBound(&zs, data.size()) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(part.deflated.data());
  zs.avail_out = static_cast<uInt>(part.deflated.size());
  int rc = deflate(&zs, Z_SYNC_FLUSH);
  const size_t written = zs.total_out;
  const bool done = rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
  deflateEnd(&zs);
  if (!done) return Fail(Errorf("gzip: deflate: error {}", rc));
  part.deflated.resize(written);
  part.deflated.shrink_to_fit();
  part.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  part.size = data.size();
  return part;
}

std::string JoinGzipParts(const std::vector<const GzipPart*>& parts) {
  // ID1 ID2, deflate, no flags, no time, no extra flags, OS Unix: the header
  // zlib writes.
  static constexpr unsigned char kHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  // A final fixed-Huffman block holding nothing: it closes the stream.
  static constexpr unsigned char kLastBlock[] = {0x03, 0x00};
  size_t n = sizeof kHeader + sizeof kLastBlock + 8;
  for (const GzipPart* p : parts) n += p->deflated.size();
  std::string out;
  out.reserve(n);
  out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  uLong crc = crc32(0, nullptr, 0);
  uint64_t size = 0;
  for (const GzipPart* p : parts) {
    out += p->deflated;
    crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->size));
    size += p->size;
  }
  out.append(reinterpret_cast<const char*>(kLastBlock), sizeof kLastBlock);
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le32(static_cast<uint32_t>(crc));
  le32(static_cast<uint32_t>(size));  // the size modulo 2^32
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
