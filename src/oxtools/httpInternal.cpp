/*
 * Builds the text of HTTP requests and parses the lines of their answers, without touching a
 * socket or keeping state between calls. Requests are made in two forms side by side, one for the
 * wire and one for the log, where cookies and extra header lines appear only as a byte count. The
 * parsers return false and leave their output unchanged when a number is out of range. A Location
 * value is resolved against the current URL, and its path comes back without a leading slash
 * because the request builders add one.
 */
#include "oxtools/httpInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace oxget {

// Compares only the length of literal, so it is a prefix test: "content-length: 5" matches
// "Content-Length:". A shorter line ends the comparison at its terminator.
int Expect(const char *line, const char *literal) {
  size_t n = strlen(literal);
  return strncasecmp(line, literal, n) == 0 ? 1 : 0;
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as
// control characters.
static bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A CR or LF in a path or host would end its line and start another one in the request. Blanks and
// empty text pass.
bool IsSafeRequestText(const std::string &s) {
  for (unsigned char c : s)
    if (IsControl(c)) return false;
  return true;
}

// Expects lines joined by CR LF with none at the end: "A: 1\r\nB: 2" passes, while "A: 1\r\n"
// fails on the empty line after it. Empty text fails too, so a request without extra lines must
// not be tested with this. A lone CR or LF is refused as a control character.
bool IsSafeHeaderBlock(const std::string &s) {
  size_t start = 0;
  for (;;) {
    size_t end = s.find("\r\n", start);
    std::string line = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.empty()) return false;  // an empty line would end the head early
    for (unsigned char c : line)
      if (IsControl(c) && c != '\t') return false;
    if (end == std::string::npos) return true;
    start = end + 2;
  }
}

static std::string Mark(const std::string &secret) { return "[" + std::to_string(secret.size()) + " bytes]"; }

// The text ends with the blank line after which the part's content follows. BuildRequest uses it
// both for the length and for the bytes sent, so the two agree.
std::string MultipartPartHead(const stackElement_t &r) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + r.param +
         "\"; filename=\"" + r.localFile + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// Must agree with BuildRequest, where kind 4 is the one that sends "Connection: Close".
bool AsksToClose(int kind) { return kind == 4; }

RequestText BuildRequest(const stackElement_t &r, const std::string &hostHeader) {
  const std::string ua = std::string("User-Agent: ") + kUserAgent + "\r\n";
  // Extra header lines: left out when there are none (an empty line would end the head).
  auto extra = [&](RequestText &t) {
    if (r.extraHeader.empty()) return;
    // The stored lines carry no final CR LF, so it is added here.
    t.wire += r.extraHeader + "\r\n";
    t.log += Mark(r.extraHeader) + "\r\n";
  };
  auto both = [](RequestText &t, const std::string &s) {
    t.wire += s;
    t.log += s;
  };
  RequestText t;
  switch (r.kind) {
    case 1:
    case 3: {
      both(t, "POST /" + r.url + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n" + ua +
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(r.param.size()) + "\r\n");
      if (r.kind == 3) extra(t);
      both(t, "Connection: Keep-Alive\r\n\r\n" + r.param);
      break;
    }
    case 2: {
      std::string partHead = MultipartPartHead(r);
      // Content-Length must match the body exactly, so what is sent after the content has to come
      // to 28 bytes: a part head of 150 and content of 1000 give 1178. The sum is 64 bits wide, so
      // a size near the 32-bit limit does not wrap.
      unsigned long long length = partHead.size() + static_cast<unsigned long long>(r.bufferSize) + 28;
      both(t, "POST /" + r.url + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n" + ua +
                  "Content-Type: multipart/form-data; boundary=" + kBoundary +
                  "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: Keep-Alive\r\n\r\n" +
                  partHead);
      break;
    }
    case 4: {
      both(t, "POST /" + r.url + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n" + ua +
                  "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(r.bodySize) +
                  "\r\n");
      extra(t);
      // The text stops at the end of the head; the binary body has to be sent separately and be
      // exactly bodySize bytes long.
      both(t, "Connection: Close\r\n\r\n");
      break;
    }
    default: {
      both(t, "GET /" + r.url + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n" + ua);
      extra(t);
      both(t, "Connection: Keep-Alive\r\n\r\n");
      break;
    }
  }
  return t;
}

// Carries over only the cookie; extra header lines of the first request are not repeated to the
// new target.
RequestText BuildRedirectedGet(const std::string &path, const std::string &hostHeader, const std::string &cookie) {
  RequestText t;
  std::string head = "GET /" + path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nUser-Agent: " + kUserAgent + "\r\n";
  t.wire = head;
  t.log = head;
  if (!cookie.empty()) {
    // No blank after the colon, because CookieOf keeps the one that came with the value: " a=1"
    // gives "Cookie: a=1".
    t.wire += "Cookie:" + cookie + "\r\n";
    t.log += "Cookie: " + Mark(cookie) + "\r\n";
  }
  t.wire += "Connection: Keep-Alive\r\n\r\n";
  t.log += "Connection: Keep-Alive\r\n\r\n";
  return t;
}

// Reads the number after the first blank, so "HTTP/1.1 200 OK" gives 200; the text before the
// blank is not checked.
bool ParseStatusLine(const char *line, int &status) {
  const char *blank = strchr(line, ' ');
  if (!blank) return false;
  const char *p = blank + 1;
  while (*p == ' ' || *p == '\t') ++p;
  // A status is three digits from 100 to 599; anything else is no answer at all (a zero
  // read as a status would pass for success with nothing received).
  int v = 0, digits = 0;
  // Reading up to four digits is enough to refuse "2000" and keeps v from overflowing.
  while (isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
    v = v * 10 + (*p++ - '0');
    ++digits;
  }
  if (digits != 3 || isdigit(static_cast<unsigned char>(*p)) || v < 100 || v > 599) return false;
  if (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  status = v;
  return true;
}

bool ParseContentLength(const char *p, long long &value) {
  while (*p == ' ' || *p == '\t') ++p;
  long long v = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + (*p++ - '0');
    // Tested after each digit, so v cannot overflow however long the number is. 2147483647 is
    // accepted and 2147483648 refused.
    if (v > 0x7FFFFFFFLL) return false;
  }
  value = v;
  return true;
}

// Stops at the first character that is not a hex digit, so a chunk extension is ignored: "1a;x=y"
// gives 26. A line without digits is refused, as a size of 0 would mean the last chunk.
bool ParseChunkSize(const char *p, unsigned int &size) {
  while (*p == ' ' || *p == '\t') ++p;
  unsigned long long v = 0;
  int digits = 0;
  for (;; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else break;
    v = v * 16 + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFULL) return false;
    ++digits;
  }
  if (digits == 0) return false;
  size = static_cast<unsigned int>(v);
  return true;
}

// Keeps the name and value and drops the attributes: "Set-Cookie: a=1; Path=/" gives " a=1" with
// its leading blank. The result is cut at 1023 bytes and is empty when the line has no colon.
std::string CookieOf(const char *line) {
  const char *colon = strchr(line, ':');
  if (!colon) return {};
  const char *p = colon + 1;
  size_t n = strcspn(p, ";\r\n");
  if (n > 1023) n = 1023;
  return std::string(p, n);
}

static bool ParsePort(const std::string &s, int &port) {
  // At most five digits means v stays below 100000 and cannot overflow before the range test.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > 65535) return false;
  port = v;
  return true;
}

// Handles a full URL, one starting with "//" that keeps the current scheme, a path from the root
// and a relative path. Each early return leaves t.ok unset, so callers must test ok before they
// use the other fields.
RedirectTarget ResolveLocation(const char *value, const CurrentUrl &cur, int defaultPort) {
  RedirectTarget t;
  std::string v(value, strcspn(value, "\r\n"));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  if (v.empty()) return t;
  size_t firstSlash = v.find('/');
  size_t scheme = v.find("://");
  bool absolute = scheme != std::string::npos && (firstSlash == std::string::npos || scheme < firstSlash);
  bool schemeRelative = !absolute && v.compare(0, 2, "//") == 0;
  if (absolute || schemeRelative) {
    t.secure = absolute ? v.compare(0, 8, "https://") == 0 : cur.secure;
    size_t run = v.find('/');
    while (run < v.size() && v[run] == '/') ++run;
    size_t hostEnd = v.find('/', run);
    t.hostHeader = v.substr(run, hostEnd == std::string::npos ? std::string::npos : hostEnd - run);
    if (hostEnd != std::string::npos) {
      size_t p = hostEnd;
      while (p < v.size() && v[p] == '/') ++p;
      t.path = v.substr(p);
    }
    if (t.hostHeader.empty()) return t;
    size_t colon = t.hostHeader.rfind(':');
    if (colon != std::string::npos) {
      t.hostName = t.hostHeader.substr(0, colon);
      if (!ParsePort(t.hostHeader.substr(colon + 1), t.port)) return t;
    } else {
      t.hostName = t.hostHeader;
      t.port = defaultPort;
    }
    if (t.hostName.empty()) return t;
  } else {
    t.secure = cur.secure;
    t.hostName = cur.hostName;
    t.hostHeader = cur.hostHeader;
    t.port = cur.port;
    if (v[0] == '/') {
      size_t p = 0;
      while (p < v.size() && v[p] == '/') ++p;
      t.path = v.substr(p);
    } else {
      // Relative to the directory of the current path (its query left out).
      std::string base = cur.path.substr(0, cur.path.find('?'));
      // With the current path "a/b?x=1/2" and the value "c", base is "a/b" and the result is
      // "a/c". Had the query been kept, its slash would have been taken for the end of the
      // directory.
      size_t lastSlash = base.rfind('/');
      t.path = (lastSlash == std::string::npos ? std::string() : base.substr(0, lastSlash + 1)) + v;
    }
  }
  // Port 443 means TLS even for an http URL, the same rule that httpGet::connectServer applies.
  if (t.port == 443) t.secure = true;
  // Both strings go into the next request as they are, so a control character left inside the
  // value rejects the whole redirection.
  if (!IsSafeRequestText(t.hostHeader) || !IsSafeRequestText(t.path)) return t;
  t.ok = true;
  return t;
}

std::string LoggableLine(const char *line) {
  if (Expect(line, "Set-Cookie:") || Expect(line, "Cookie:")) {
    // The match above includes the colon, so it is certain to be found here.
    const char *colon = strchr(line, ':');
    std::string name(line, static_cast<size_t>(colon - line));
    return name + ": " + Mark(CookieOf(line)) + "\r\n";
  }
  return line;
}

// out must have room for 64 bytes; the longest text, an IPv6 address in brackets with its port,
// needs 54. It returns out so that the call can stand directly in a log argument.
const char *dumpaddr_text(const sockaddr *addr, char *out) {
  if (!addr) {
    snprintf(out, 64, "[undefined]");
    return out;
  }
  char ip[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET) {
    auto *a = reinterpret_cast<const sockaddr_in *>(addr);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
    snprintf(out, 64, "%s:%u", ip, ntohs(a->sin_port));
  } else if (addr->sa_family == AF_INET6) {
    auto *a = reinterpret_cast<const sockaddr_in6 *>(addr);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof(ip));
    snprintf(out, 64, "[%s]:%u", ip, ntohs(a->sin6_port));
  } else {
    snprintf(out, 64, "[undefined]");
  }
  return out;
}

}  // namespace oxget
