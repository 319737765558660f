/*
 * Checks the URL parser and formatter with tables of inputs. Accepted texts are parsed, compared
 * part by part and formatted again, while refused texts must give an exact error string. The
 * percent-escaper for user information is tested apart from the parser, and no test depends on
 * another.
 */
#include "pkg/platform/url/url.h"

#include <gtest/gtest.h>

namespace diskmon::url {
namespace {

TEST(URLTest, ParsesAndFormatsCanonically) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* text;
  } cases[] = {
      {"http://127.0.0.1:9090", "http", "127.0.0.1:9090", "", "http://127.0.0.1:9090"},
      {"http://127.0.0.1:9090/", "http", "127.0.0.1:9090", "/", "http://127.0.0.1:9090/"},
      {"HTTP://prom.example:9090/prom/api", "http", "prom.example:9090", "/prom/api",
       "http://prom.example:9090/prom/api"},
      {"http://[::1]:9090/x?y=1", "http", "[::1]:9090", "/x", "http://[::1]:9090/x?y=1"},
      {"http://h/a%20b", "http", "h", "/a b", "http://h/a%20b"},
      {"localhost", "", "", "localhost", "localhost"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    // Stops the test before the lines below dereference u, which they may do only when parsing
    // succeeded.
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->String(), c.text) << c.in;
  }
}

TEST(URLTest, EscapeUnreservedKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"p@ss:w/rd %", "p%40ss%3Aw%2Frd%20%25"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
  };
  // Escaping works on bytes, not characters: c3 a9 becomes "%C3%A9" in upper-case digits, and "%"
  // itself becomes "%25".
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeUnreserved(in), want) << in;
}

// Hostname drops the brackets that host keeps, and the colons inside "::1" must not be taken for
// the start of the port.
TEST(URLTest, HostnameAndPort) {
  auto u = Parse("http://[::1]:9090");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "9090");
  u = Parse("http://prom:9090");
  EXPECT_EQ(u->Hostname(), "prom");
  EXPECT_EQ(u->Port(), "9090");
}

TEST(URLTest, RejectsMalformedInput) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://h:port", "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"1.2.3.4:9090", "parse \"1.2.3.4:9090\": first path segment in URL cannot contain colon"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    // The quoting counts too: the newline in the last input must appear as a backslash and an "n".
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace diskmon::url
