/*
 * Inflates gzip data through a fixed buffer until zlib reports the end or an error, and fails the
 * running test unless the input was one complete stream.
 */
#include "pkg/platform/gziptest/gunzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace diskmon::gziptest {

std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    ADD_FAILURE() << "inflateInit2 failed";
    return {};
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Truncated input ends the loop too: once inflate has no input left and makes no progress, it
  // returns Z_BUF_ERROR, not Z_OK.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  EXPECT_EQ(zs.avail_in, 0u) << "data after the gzip stream";
  inflateEnd(&zs);
  return out;
}

}  // namespace diskmon::gziptest
