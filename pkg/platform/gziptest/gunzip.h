// Test support: the content of gzip data, for tests of code that compresses.
//
//   EXPECT_EQ(gziptest::Gunzip(resp.body), "hello");
#pragma once

#include <string>
#include <string_view>

namespace diskmon::gziptest {

// The decompressed content of one complete gzip member. Data that is not
// one (plain text, a truncated stream, bytes after the stream) fails the
// running test, and what could be decompressed is returned.
std::string Gunzip(std::string_view gz);

}  // namespace diskmon::gziptest
