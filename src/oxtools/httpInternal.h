// Pure pieces of the HTTP client, kept apart from the sockets so they can be tested and
// fuzzed alone: request texts, checks of outside text, response-line parsing, redirection
// targets, cookie extraction and the log redaction.
#pragma once

#include <sys/socket.h>

#include <string>

#include "oxtools/httpGet.h"

namespace oxget {

constexpr int kReadTimeoutSeconds = 12;
constexpr const char *kUserAgent = "Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko";
constexpr const char *kBoundary = "aceeDDDF55204342142f";

// 1 when `line` starts with `literal`, case ignored (an empty literal gives 1).
int Expect(const char *line, const char *literal);

// Text that reaches the request line or a header value: no control characters (CR, LF
// included) and no DEL. Header blocks may hold several lines joined by CR LF, no empty line.
bool IsSafeRequestText(const std::string &s);
bool IsSafeHeaderBlock(const std::string &s);

// The request text of a record (head, and the body for kinds 1 and 3), and the same text as
// logged: the extra header lines and cookie values replaced by their length.
struct RequestText {
  std::string wire;
  std::string log;
};
RequestText BuildRequest(const stackElement_t &r, const std::string &hostHeader);
// True for the kinds whose request says "Connection: Close": their connection ends with the
// answer whatever the answer says, and a redirection of them is not followed (it would
// store nothing, yet end with success).
bool AsksToClose(int kind);
// The multipart part head of kind 2.
std::string MultipartPartHead(const stackElement_t &r);
RequestText BuildRedirectedGet(const std::string &path, const std::string &hostHeader, const std::string &cookie);

// Status code of a status line: false when the line holds no blank or its status is not a
// three-digit number from 100 to 599.
bool ParseStatusLine(const char *line, int &status);

// Content-Length value: false when it does not fit in 31 bits.
bool ParseContentLength(const char *afterColon, long long &value);

// Chunk-size line: false when it starts with no hexadecimal digit or the size does not fit
// in 32 bits. Chunk extensions after the number are ignored.
bool ParseChunkSize(const char *line, unsigned int &size);

// Cookie of a "Set-Cookie: " line: the text after the first colon, leading blank included,
// up to the first ';', CR or LF, cut to 1023 characters.
std::string CookieOf(const char *line);

// Where a redirection goes, resolved against the URL of the current request.
struct RedirectTarget {
  bool ok = false;
  bool secure = false;     // https (or port 443)
  std::string hostName;    // without port
  std::string hostHeader;  // host part as written, port included
  int port = 0;
  std::string path;        // without its leading '/'
};
struct CurrentUrl {
  std::string hostName;
  std::string hostHeader;
  int port = 0;
  bool secure = false;
  std::string path;  // without its leading '/'
};
// `value` is the text after "Location: " (CR LF may follow); `defaultPort` is used for an
// absolute URL without a port.
RedirectTarget ResolveLocation(const char *value, const CurrentUrl &current, int defaultPort);

// A received line as the log shows it: cookie values replaced by their length.
std::string LoggableLine(const char *line);

// Address text for the log ("[undefined]" for null); out holds at least 64 bytes.
const char *dumpaddr_text(const sockaddr *addr, char *out);

}  // namespace oxget

using oxget::dumpaddr_text;
using oxget::kReadTimeoutSeconds;
