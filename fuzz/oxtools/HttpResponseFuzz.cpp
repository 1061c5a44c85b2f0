// Fuzzes the response parser: status line, head and body (chunked, text, fixed length) as
// one exchange reads them from a socket. The first input byte picks the destination (client
// memory, a 64-byte caller buffer or a file); the rest is what the server sends. Redirections
// are fed to the Location and cookie parsers only (following them would resolve names).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "oxtools/httpGet.h"
#include "oxtools/httpInternal.h"

struct httpGetTestPeer {
  static int Exchange(httpGet &client, int fd, stackElement_t &r) {
    client.sock = fd;
    client.current = httpGet::Endpoint{"fuzz.test", "fuzz.test", 80, false, r.url};
    int rc = client.download(r);
    if (client.sock >= 0) close(client.sock);
    client.sock = -1;
    return rc;
  }
};

namespace {

httpGet &Client() {
  static httpGet *client = [] {
    signal(SIGPIPE, SIG_IGN);
    auto *c = new httpGet;
    c->waitforcompletion();  // the engine thread has started and is idle (never enabled)
    return c;
  }();
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 32768) return 0;
  httpGet &client = Client();
  std::string response(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string firstLine = response.substr(0, response.find('\n'));
  int status = 0;
  if (oxget::ParseStatusLine(firstLine.c_str(), status) && status >= 301 && status <= 308) {
    oxget::CurrentUrl cur{"fuzz.test", "fuzz.test:8080", 8080, (data[0] & 1) != 0, "a/b"};
    oxget::RedirectTarget t = oxget::ResolveLocation(response.c_str() + firstLine.size(), cur, 8080);
    (void)t;
    (void)oxget::CookieOf(response.c_str());
    (void)oxget::LoggableLine(response.c_str());
    return 0;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  if (write(fds[1], response.data(), response.size()) != static_cast<ssize_t>(response.size())) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[1], SHUT_WR);
  stackElement_t r;
  r.url = "fuzz";
  unsigned char callerBuffer[64];
  switch (data[0] % 3) {
    case 0:
      r.bufferSize = httpGet::kClientMemory;
      break;
    case 1:
      r.buffer = callerBuffer;
      r.bufferSize = sizeof(callerBuffer);
      break;
    default:
      r.localFile = "/dev/null";
      break;
  }
  int rc = httpGetTestPeer::Exchange(client, fds[0], r);
  if (rc == 0 && r.buffer && r.buffer != callerBuffer) {
    // Client memory holds the size it reports plus a NUL (text bodies count the NUL).
    volatile unsigned char last = r.buffer[r.bufferSize == 0 ? 0 : r.bufferSize - 1];
    (void)last;
    free(r.buffer);
  }
  close(fds[1]);
  return 0;
}
