// The client's pure pieces: URL splitting, certificate name matching, response-line
// parsing, redirection targets and the checks of outside text.
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstring>
#include <string>

#include "oxtools/httpGet.h"
#include "oxtools/httpInternal.h"

using namespace oxget;

namespace {

TEST(SplitUrlTest, Table) {
  struct Case {
    const char *url, *host, *path;
  } cases[] = {
      {"https://upd.example.test:8443/a/b.txt", "upd.example.test:8443", "a/b.txt"},
      {"https://h///deep//x", "h", "deep//x"},
      {"https://h", "h", ""},
      {"noslash", "", ""},
      {"http://h/p\r\nX: y", "h", "p"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    char url[128], host[128], path[128];
    strcpy(url, c.url);
    httpGet::splitURL(url, host, path);
    EXPECT_STREQ(host, c.host);
    EXPECT_STREQ(path, c.path);
  }
}

// 0 is a match, -1 a refusal. A wildcard must be the whole leftmost label and stands for exactly
// one non-empty label: "*.example.test" takes "a.example.test" but neither "a.b.example.test" nor
// ".example.test".
TEST(CompareCertNamesTest, Table) {
  struct Case {
    std::string certName;
    const char *host;
    int result;
  } cases[] = {
      {"srv.test", "srv.test", 0},
      {"SRV.TEST", "srv.test", -1},
      {"srv.test", "srv.test.evil", -1},
      {"*.example.test", "a.example.test", 0},
      {"*.example.test", "a.b.example.test", -1},
      {"*.example.test", "example.test", -1},
      {"*.example.test", ".example.test", -1},
      {"a*.example.test", "ab.example.test", -1},
      {"*", "srv.test", -1},
      {"*.*.test", "a.b.test", -1},
      {"x.*.test", "x.a.test", -1},
      {std::string("srv.test\0.evil.test", 19), "srv.test", -1},
      {std::string("*.evil.test\0", 12), "a.evil.test", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.certName);
    ASN1_STRING *s = ASN1_IA5STRING_new();
    // The length is passed explicitly so that the embedded NUL reaches the comparison. Measured
    // with strlen, the 19-byte name would shrink to "srv.test" and match.
    ASN1_STRING_set(s, c.certName.data(), static_cast<int>(c.certName.size()));
    EXPECT_EQ(httpGet::compare_cert_names(s, c.host), c.result);
    ASN1_STRING_free(s);
  }
}

// Chunk sizes are hexadecimal, stop at a semicolon and must fit 32 bits: ffffffff passes,
// 100000000 does not. A content length may go up to 2147483647, and a value without digits counts
// as 0, not as an error. A status needs three digits from 100 to 599, then a blank or the line
// end.
TEST(ResponseLineTest, ParsersTable) {
  unsigned size = 0;
  struct Chunk {
    const char *line;
    bool ok;
    unsigned size;
  } chunks[] = {{"5\r\n", true, 5}, {"1aF;ext\r\n", true, 0x1af}, {"ffffffff\r\n", true, 0xffffffffu},
                {"100000000\r\n", false, 0}, {"\r\n", false, 0}, {"zz\r\n", false, 0}};
  for (const auto &c : chunks) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseChunkSize(c.line, size), c.ok);
    if (c.ok) {
      EXPECT_EQ(size, c.size);
    }
  }
  long long length = 0;
  struct Length {
    const char *value;
    bool ok;
    long long length;
  } lengths[] = {{" 12\r\n", true, 12}, {"x\r\n", true, 0}, {" 2147483647\r\n", true, 2147483647LL},
                 {" 2147483648\r\n", false, 0}, {" 99999999999999999999\r\n", false, 0}};
  for (const auto &c : lengths) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseContentLength(c.value, length), c.ok);
    if (c.ok) {
      EXPECT_EQ(length, c.length);
    }
  }
  struct Status {
    const char *line;
    bool ok;
    int status;
  } statuses[] = {
      {"HTTP/1.1 302 Found\r\n", true, 302},
      {"HTTP/1.1 100 Continue\r\n", true, 100},
      {"HTTP/1.1 599\r\n", true, 599},
      {"HTTP/1.0 200\n", true, 200},
      {"HTTP/1.1\r\n", false, 0},
      {"HTTP/1.1 abc\r\n", false, 0},
      {"<html><body>oops</body></html>\r\n", false, 0},
      {"<html> <body>\r\n", false, 0},
      {"HTTP/1.1 0 OK\r\n", false, 0},
      {"HTTP/1.1 099 Low\r\n", false, 0},
      {"HTTP/1.1 600 High\r\n", false, 0},
      {"HTTP/1.1 2000 OK\r\n", false, 0},
      {"HTTP/1.1 -200 OK\r\n", false, 0},
      {"HTTP/1.1 20 OK\r\n", false, 0},
      {"HTTP/1.1 200OK\r\n", false, 0},
      {"HTTP/1.1 \r\n", false, 0},
  };
  for (const auto &c : statuses) {
    SCOPED_TRACE(c.line);
    // No accepted line yields -7, so finding it again after a refusal shows that ParseStatusLine
    // left the caller's variable alone.
    int status = -7;
    EXPECT_EQ(ParseStatusLine(c.line, status), c.ok);
    EXPECT_EQ(status, c.ok ? c.status : -7);
  }
  // The blank after the colon is kept; the attributes from the semicolon on are cut.
  EXPECT_EQ(CookieOf("Set-Cookie: sid=abc; Path=/\r\n"), " sid=abc");
  EXPECT_EQ(CookieOf("set-cookie: sid=abc\r\n"), " sid=abc");
  EXPECT_EQ(LoggableLine("Set-Cookie: sid=abc\r\n").find("abc"), std::string::npos);
}

TEST(ResolveLocationTest, Table) {
  // The slash inside the query must not count as a directory: "rel.txt" resolves to "dir/rel.txt",
  // not to "dir/page?q=a/rel.txt".
  const CurrentUrl cur{"srv.test", "srv.test:8080", 8080, false, "dir/page?q=a/b"};
  // A target that names a host but no port gets port 8080, yet its host header stays without one.
  // Port 443 makes the target secure even under http.
  struct Case {
    const char *location;
    bool ok, secure;
    const char *hostName, *hostHeader;
    int port;
    const char *path;
  } cases[] = {
      {"https://o.test/x\r\n", true, true, "o.test", "o.test", 8080, "x"},
      {"http://o.test:443/x", true, true, "o.test", "o.test:443", 443, "x"},
      {"http://o.test:81//x/y", true, false, "o.test", "o.test:81", 81, "x/y"},
      {"//o.test/x", true, false, "o.test", "o.test", 8080, "x"},
      {"/abs/y", true, false, "srv.test", "srv.test:8080", 8080, "abs/y"},
      {"rel.txt", true, false, "srv.test", "srv.test:8080", 8080, "dir/rel.txt"},
      {"http://", false, false, "", "", 0, ""},
      {"http://h:99999/x", false, false, "", "", 0, ""},
      {"http://h:/x", false, false, "", "", 0, ""},
      {"/a\x01" "b", false, false, "", "", 0, ""},
      {"", false, false, "", "", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    RedirectTarget t = ResolveLocation(c.location, cur, 8080);
    EXPECT_EQ(t.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.secure, c.secure);
    EXPECT_EQ(t.hostName, c.hostName);
    EXPECT_EQ(t.hostHeader, c.hostHeader);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.path, c.path);
  }
}

// CRLF may stand only between two header lines; at the start, at the end or doubled it is refused,
// as is a lone CR or LF. In HTTP an empty line ends the headers, so whatever followed it would be
// read as body.
TEST(OutsideTextTest, HeaderBlocks) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {{"X-A: 1", true},         {"X-A: 1\r\nX-B: 2", true}, {"X-A:\t1", true},
               {"X-A: 1\n", false},      {"X-A: 1\r\n", false},      {"X-A: 1\r\n\r\nX", false},
               {"X-A: 1\rX-B: 2", false}, {"\r\nX-A: 1", false},      {"X-A: \x7f", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsSafeHeaderBlock(c.text), c.ok);
  }
}

}  // namespace
