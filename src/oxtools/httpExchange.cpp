// One request and its response on the object's connection: request texts, status line,
// redirections, challenges and the response head; the socket-level reader and writers.
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "app/LogStore.h"
#include "oxtools/httpGet.h"
#include "oxtools/httpInternal.h"

using namespace oxget;

int httpGet::expect(const char *line, const char *literal) { return Expect(line, literal); }

// Setting sock to -1 keeps a second call from closing a descriptor number that has since been
// given to something else. The lock covers only the descriptor, as in setSocket.
void httpGet::closeConnection() {
  {
    std::lock_guard<std::mutex> lock(socketLock);
    if (sock >= 0) close(sock);
    sock = -1;
  }
  cleanupSSL();
}

void httpGet::setSocket(int fd) {
  std::lock_guard<std::mutex> lock(socketLock);
  sock = fd;
  // A new connection has answered nothing yet, so exchange will not treat a failed write on it as
  // a kept connection gone stale.
  connectionServed = false;
  // A cancel that came while this connection was being made cuts it off as well.
  if (cancelled) shutdown(sock, SHUT_RDWR);
}

// Returns 0 when the body was received, -1 for a refused request or a failed transfer, -104 for an
// authentication challenge, or the HTTP status that ended the request.
int httpGet::download(stackElement_t &r) {
  LogWrite("INFO_OXGET : httpGet::download %s (saved in %s)\n", r.url.c_str(), r.localFile.c_str());
  if (proxy) {
    LogWrite("ERROR_OXGET : httpGet::download: error proxy not supported\n");
    closeConnection();
    return -1;
  }
  // Paths and header values come from outside (the page, the service): a control character
  // in them could add request lines of its own.
  bool safe = IsSafeRequestText(r.url) && (r.extraHeader.empty() || IsSafeHeaderBlock(r.extraHeader));
  if (r.kind == 2)
    safe = safe && IsSafeRequestText(r.param) && IsSafeRequestText(r.localFile) &&
           r.param.find('"') == std::string::npos && r.localFile.find('"') == std::string::npos;
  // Refused before a byte is sent, so an open connection stays usable for the next request.
  if (!safe) {
    LogWrite("ERROR_OXGET : httpGet::download: refused control character in request\n");
    return -1;
  }
  // The base against which redirect resolves a Location; it moves along with each redirection
  // followed.
  current.path = r.url;
  int result = exchange(r);
  // A connection left open to a redirection target is not reused: the next request (with its
  // credentials) is meant for the configured server.
  if (sock >= 0 && (current.hostName != host || current.port != port)) closeConnection();
  // A request that asked for the close must not be followed by another on its connection,
  // whether or not the server echoed the header: it may already be closing it.
  if (sock >= 0 && AsksToClose(r.kind)) closeConnection();
  // Reached with an open socket only if none of the steps above closed it. This allows the next
  // request one rewrite should the server have closed in the meantime.
  if (sock >= 0) connectionServed = true;
  return result;
}

// Returns 0 when everything was sent, -1 when sending failed and -2 when the text is too long.
// exchange repeats only after -1, as a text that is too long would be so again.
int httpGet::writeRequest(stackElement_t &r) {
  RequestText t = BuildRequest(r, hostHeader);
  // Limits the request text alone; the bodies of kinds 2 and 4 are sent separately and do not
  // count.
  if (t.wire.size() > static_cast<size_t>(kLineBufferSize - 1)) {
    LogWrite("ERROR_OXGET : httpGet::download: request too long\n");
    return -2;
  }
  switch (r.kind) {
    case 1:
    case 3:
      if (sendf(t.wire, t.log) != 0) {
        LogWrite("ERROR_OXGET : httpGet::download: error sendf PUT\n");
        return -1;
      }
      return 0;
    case 2:
      if (sendf(t.wire, t.log) != 0) {
        LogWrite("ERROR_OXGET : httpGet::download: error sendf PUT\n");
        return -1;
      }
      // The upload goes between the text already sent and the closing boundary, so these three
      // sends must keep their order. Kind 4 sends from body instead, which leaves buffer free to
      // receive the answer.
      if (sendbinary(r.buffer, r.bufferSize) != 0) {
        LogWrite("ERROR_OXGET : httpGet::download: error sending body\n");
        return -1;
      }
      {
        std::string closing = std::string("\r\n--") + kBoundary + "--\r\n";
        if (sendf(closing, closing) != 0) {
          LogWrite("ERROR_OXGET : httpGet::download: error sendf PUT\n");
          return -1;
        }
      }
      return 0;
    case 4:
      if (sendf(t.wire, t.log) != 0) {
        LogWrite("ERROR_OXGET : httpGet::download: error sendf binary POST header\n");
        return -1;
      }
      if (sendbinary(r.body, r.bodySize) != 0) {
        LogWrite("ERROR_OXGET : httpGet::download: error sending binary body\n");
        return -1;
      }
      return 0;
    default:
      if (sendf(t.wire, t.log) != 0) {
        LogWrite("ERROR_OXGET : httpGet::download: error sendf GET\n");
        return -1;
      }
      return 0;
  }
}

// Writes the request and reads status lines until one settles the result. A followed redirection
// has already sent its own GET, so the loop then only reads; a reconnect sets needWrite to send
// the original request again.
int httpGet::exchange(stackElement_t &r) {
  // Only a GET may be written again on a new connection: a POST may already have been acted on.
  bool reconnectAllowed = r.kind < 1 || r.kind > 4;
  // A kept connection the server has closed in the meantime fails while the request is being
  // written: nothing of it was answered or acted on, so it is written once more on a new one.
  bool rewriteAllowed = connectionServed;
  // redirect refuses at 1 and counts down otherwise: 3 becomes 2, then 1, so two redirections are
  // followed and the third fails. A reconnect does not reset the count.
  int redirections = 3;
  bool needWrite = true;
  for (;;) {
    if (needWrite) {
      int written = writeRequest(r);
      if (written != 0) {
        closeConnection();
        if (written == -1 && rewriteAllowed && enabled) {
          rewriteAllowed = false;
          LogWrite("WARNING_OXGET : httpGet::download: kept connection closed by the server, writing again\n");
          if (reconnect() != 0) return -1;
          current.path = r.url;
          continue;
        }
        return -1;
      }
    }
    needWrite = false;
    // From here the whole request is out and the server may have acted on it, so the permission to
    // rewrite any kind ends.
    rewriteAllowed = false;
    int n = line_input(lineBuffer, kLineBufferSize);
    if (n != 0) {
      LogWrite("ERROR_OXGET : httpGet::download: failed to read http response.\n");
      closeConnection();
      if (reconnectAllowed && enabled) {
        reconnectAllowed = false;
        if (reconnect() != 0) return -1;
        // An earlier redirection may have moved the path, while reconnect goes back to the
        // configured server; the request therefore starts again from its own path.
        current.path = r.url;
        needWrite = true;
        continue;
      }
      return -1;
    }
    int status = 0;
    if (!ParseStatusLine(lineBuffer, status)) {
      LogWrite("ERROR_OXGET : httpGet::download: unexpected http response: '%s'.\n", lineBuffer);
      closeConnection();
      return -1;
    }
    lastStatusCode = status;
    switch (status) {
      case 301:
      case 302:
      case 303:
      case 307:
      case 308: {
        // An upload redirected would be followed by a GET that stores nothing.
        if (AsksToClose(r.kind)) {
          LogWrite("ERROR_OXGET : httpGet::download: (%s / %s) Error %d : %s\n", host.c_str(), r.url.c_str(), status,
                   lineBuffer);
          closeConnection();
          return status;
        }
        int rc = redirect(status, redirections);
        // Only 1 means that a new request is on its way; any other value is the final result, with
        // the connection already closed.
        if (rc != 1) return rc;
        continue;  // the redirected GET is written: read its status line
      }
      case 200:
      case 201: {
        LogWrite("INFO_OXGET : httpGet::download: 200 OK\n");
        ResponseHead head;
        // readHead has closed the connection itself when it fails.
        if (readHead(head) != 0) return -1;
        return readBody(r, head);
      }
      case 400:
        // Reads the rest of the answer until the server closes or the read times out; line_input
        // puts each line into the log.
        while (line_input(lineBuffer, kLineBufferSize) == 0) {
        }
        closeConnection();
        return -1;
      case 401:
        return challenge("WWW-Authenticate:");
      case 407:
        return challenge("Proxy-Authenticate:");
      default: {
        char statusLine[kLineBufferSize];
        memcpy(statusLine, lineBuffer, sizeof(statusLine));
        LogWrite("ERROR_OXGET : httpGet::download: (%s / %s) Error %d : %s\n", host.c_str(), r.url.c_str(), status,
                 statusLine);
        closeConnection();
        return status;
      }
    }
  }
}

// Returns to the configured server, even if the lost connection belonged to a redirection target.
// Old TLS state is dropped first, so that the new socket does not get read or written through it.
// A failed connect is tried once more, but a socket that cannot be created (-2) ends it at once.
int httpGet::reconnect() {
  cleanupSSL();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    int fd = connectSocket(serverAddress, false);
    if (fd == -2) {
      LogWrite("ERROR_OXGET : httpGet::download: error recreating socket on keepalive close\n");
      return -1;
    }
    if (fd < 0) {
      if (attempt == 1) {
        LogWrite("ERROR_OXGET : httpGet::download: error connecting socket on keepalive close. retrying...\n");
        continue;
      }
      LogWrite("ERROR_OXGET : httpGet::download: error reconnecting socket on keepalive close (2nd time)\n");
      return -1;
    }
    setSocket(fd);
    break;
  }
  // A redirection may have left another host here. This has to be in place before the handshake,
  // which must check the host being connected to.
  current.hostName = host;
  current.hostHeader = hostHeader;
  current.port = port;
  // The port is taken from the address in use; 443 there, or tlsRequired, turns TLS on.
  int addrPort = serverAddress.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6 *>(&serverAddress)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in *>(&serverAddress)->sin_port);
  current.tls = addrPort == 443 || tlsRequired;
  if (current.tls && startSSLhandshake() != 0) {
    LogWrite("ERROR_OXGET : httpGet::download: error SSL handshake\n");
    closeConnection();
    return -1;
  }
  return 0;
}

// Returns 1 once the GET to the new target is sent, with current describing that target. On -1 the
// connection is closed and exchange gives up.
int httpGet::redirect(int status, int &redirections) {
  LogWrite("INFO_OXGET : httpGet::download: Redirection (%d)\n", status);
  std::string cookie;
  if (redirections <= 1) {
    closeConnection();
    LogWrite("ERROR_OXGET : httpGet::download : too many redirections !\n");
    return -1;
  }
  std::string location;
  bool haveLocation = false;
  // The first cookie is kept, but a later Location replaces an earlier one. The body of the
  // redirection is not read, as the connection is closed right after the head.
  while (line_input(lineBuffer, kLineBufferSize) == 0 && strcmp(lineBuffer, "\r\n") != 0) {
    if (cookie.empty() && Expect(lineBuffer, "Set-Cookie: ")) {
      cookie = CookieOf(lineBuffer);
    } else if (Expect(lineBuffer, "Location: ")) {
      // The copy still ends in the line's CR LF when it goes to ResolveLocation.
      location = lineBuffer + strlen("Location: ");
      haveLocation = true;
      LogWrite("INFO_OXGET : httpGet::download: Redirection to %s\n", lineBuffer);
    }
  }
  // Keeps the old place before current is overwritten: the relative Location, the https check and
  // the cookie's host comparison all need it.
  CurrentUrl from{current.hostName, current.hostHeader, current.port, current.tls, current.path};
  closeConnection();
  if (!haveLocation) {
    LogWrite("ERROR_OXGET : httpGet::download : redirection : no location found !\n");
    return -1;
  }
  RedirectTarget target = ResolveLocation(location.c_str(), from, port);
  if (!target.ok) return -1;
  // Checked before the name is looked up or a connection made, so nothing of the request goes out
  // in clear.
  if (from.secure && !target.secure) {
    LogWrite("ERROR_OXGET : httpGet::download : redirection : refused from https to http\n");
    return -1;
  }
  LogWrite("INFO_OXGET : httpGet::download: resolving redirection to server : %s:%d, file:%s\n",
           target.hostName.c_str(), target.port, target.path.c_str());
  addrinfo *list = nullptr;
  std::string service = std::to_string(target.port);
  if (getaddrinfo(target.hostName.c_str(), service.c_str(), nullptr, &list) != 0) {
    LogWrite("ERROR_OXGET : httpGet::download : redirection : (no getaddrinfo)\n");
    return -1;
  }
  --redirections;
  sockaddr_storage addr{};
  bool found = false;
  // Takes the first address for which this system can create a socket and which fits into addr.
  // The socket is only a probe and is closed again; connectSocket makes the real one, and the
  // remaining addresses are not tried.
  for (addrinfo *ai = list; ai && !found; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0 || ai->ai_addrlen > sizeof(addr)) {
      if (fd >= 0) close(fd);
      continue;
    }
    close(fd);
    memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
    found = true;
  }
  freeaddrinfo(list);
  if (!found) {
    LogWrite("ERROR_OXGET : httpGet::download : redirection : name resolution failed\n");
    return -1;
  }
  int fd = connectSocket(addr, false);
  if (fd == -2) {
    LogWrite("ERROR_OXGET : httpGet::run : ended: could not create the socket\n");
    return -1;
  }
  if (fd < 0) {
    LogWrite("ERROR_OXGET : httpGet::run : ended: could not connect the socket\n");
    return -1;
  }
  setSocket(fd);
  current.hostName = target.hostName;
  current.hostHeader = target.hostHeader;
  current.port = target.port;
  current.tls = target.secure;
  current.path = target.path;
  // The certificate must name the host actually connected to.
  if (current.tls && startSSLhandshake() != 0) {
    LogWrite("ERROR_OXGET : httpGet::download: error SSL handshake\n");
    closeConnection();
    return -1;
  }
  // A cookie goes back only to the host that set it. Over plain http too: a redirection from
  // https down to http was refused above, so a cookie going out in clear came in clear.
  bool sendCookie = !cookie.empty() && target.hostName == from.hostName && IsSafeRequestText(cookie);
  // Built from path, host and cookie only, so the extra header of the original request does not go
  // to the new target.
  RequestText t = BuildRedirectedGet(target.path, target.hostHeader, sendCookie ? cookie : std::string());
  if (sendf(t.wire, t.log) != 0) {
    LogWrite("ERROR_OXGET : httpGet::download: error resending GET\n");
    closeConnection();
    return -1;
  }
  return 1;
}

// No scheme is supported, so each way out returns -104 with the connection closed. The loop goes
// on after a match in order to log further challenges in the same head.
int httpGet::challenge(const char *field) {
  for (;;) {
    if (line_input(lineBuffer, kLineBufferSize) != 0 || strcmp(lineBuffer, "\r\n") == 0) {
      LogWrite("ERROR_OXGET : httpGet::download :Can't find %s in response header.\n", field);
      closeConnection();
      return -104;
    }
    if (!Expect(lineBuffer, field)) continue;
    const char *p = lineBuffer + strlen(field);
    while (*p == ' ') ++p;
    // For " Basic realm=x" the space is skipped and the scan stops after 5 characters, giving
    // "Basic".
    size_t n = strcspn(p, " ,\t\r\n");
    if (n == 0) {
      LogWrite("ERROR_OXGET : httpGet::download :Invalid format of %s field.\n", field);
      closeConnection();
      return -104;
    }
    std::string scheme(p, n);
    LogWrite("ERROR_OXGET : httpGet::download :Unsupported authentication type: %s\n", scheme.c_str());
  }
}

// Reads up to the empty line, leaving the connection at the first byte of the body. Fields it does
// not recognise are passed over, and values not sent keep the defaults of ResponseHead.
int httpGet::readHead(ResponseHead &head) {
  for (;;) {
    if (line_input(lineBuffer, kLineBufferSize) != 0) {
      closeConnection();
      return -1;
    }
    const char *l = lineBuffer;
    if (strcmp(l, "\r\n") == 0) return 0;
    if (Expect(l, "Content-Length:")) {
      if (!ParseContentLength(l + strlen("Content-Length:"), head.contentLength)) {
        LogWrite("ERROR_OXGET : httpGet::download: content length too large\n");
        closeConnection();
        return -1;
      }
    } else if (Expect(l, "Content-Type: text") || Expect(l, "Content-Type: application/json") ||
               Expect(l, "Content-Type: application/xml") || Expect(l, "Content-Type: application/rss+xml")) {
      head.text = true;
    } else if (Expect(l, "Content-Type: application/x-ns-proxy-autoconfig")) {
      head.text = true;
      head.proxyAutoconfig = true;
    } else if (Expect(l, "Transfer-Encoding: chunked")) {
      head.chunked = true;
    } else if (Expect(l, "Connection: close")) {
      head.keepAlive = false;
    }
  }
}

// ---- socket level ----

int httpGet::sendf(const std::string &wire, const std::string &logText) {
  // Only logText reaches the log, so it can differ from what is sent. It is cut to 2047 characters
  // and logged in pieces of 381: 1008 characters make 381, 381 and 246.
  std::string work = ("sendf : " + logText).substr(0, 2047);
  for (size_t off = 0; off < work.size(); off += 381)
    LogWrite("INFO_OXGET : %s\n", work.substr(off, 381).c_str());
  return sendbinary(reinterpret_cast<const unsigned char *>(wire.data()), static_cast<unsigned>(wire.size()));
}

int httpGet::sendbinary(const unsigned char *data, unsigned size) {
  unsigned done = 0;
  while (done < size) {
    // The cap of 2^30 keeps the size within the int that SSL_write takes; larger data goes out in
    // several rounds.
    int chunk = static_cast<int>(std::min<unsigned>(size - done, 1u << 30));
    if (ssl) {
      int n = SSL_write(ssl, data + done, chunk);
      if (n < 1) {
        handlesslerror(n);
        return -1;
      }
      done += static_cast<unsigned>(n);
    } else {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
      // by default end the process. As an error return it lets exchange write again.
      ssize_t n = send(sock, data + done, static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<unsigned>(n);
    }
  }
  return 0;
}

// May return fewer bytes than asked; 0 is a closed end and a negative value an error. Callers loop
// until they have their amount.
int httpGet::recvSome(void *buf, int n) {
  if (ssl) return SSL_read(ssl, buf, n);
  for (;;) {
    ssize_t got = recv(sock, buf, static_cast<size_t>(n), 0);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<int>(got);
  }
}

// Reads byte by byte, so nothing behind the line break is taken and recvSome can go on exactly
// there. Returns 0 for a line, -2 for a closed end and -1 for an error or timeout, with buf closed
// by a zero and holding what came. A line longer than size - 1 comes in pieces, each with 0.
int httpGet::line_input(char *buf, int size) {
  if (size == 0) return 0;
  size_t len = 0;
  buf[0] = 0;
  while (len < static_cast<size_t>(size - 1)) {
    char c;
    if (ssl) {
      int n = SSL_read(ssl, &c, 1);
      if (n == 0) {
        buf[len] = 0;
        handlesslerror(0);
        LogWrite("WARNING_OXGET : line_input: closed end : len: %ld\n", static_cast<long>(len));
        return -2;
      }
      if (n < 0) {
        buf[len] = 0;
        LogWrite("ERROR_OXGET : line_input: recv() error %x\n", errno);
        return -1;
      }
    } else {
      pollfd p{sock, POLLIN, 0};
      // The timeout starts anew with each byte, so it limits the silence between bytes and not the
      // time for a whole line.
      int ready = poll(&p, 1, kReadTimeoutSeconds * 1000);
      if (ready <= 0) {
        buf[len] = 0;
        LogWrite("ERROR_OXGET : line_input: timeout or select error\n");
        return -1;
      }
      ssize_t n = recv(sock, &c, 1, 0);
      if (n == 0) {
        buf[len] = 0;
        LogWrite("WARNING_OXGET : line_input: closed end : len: %zu\n", len);
        return -2;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        buf[len] = 0;
        LogWrite("ERROR_OXGET : line_input: recv() error\n");
        return -1;
      }
    }
    buf[len++] = c;
    if (c == '\n') break;
  }
  buf[len] = 0;
  LogWrite("INFO_OXGET : httpGet line_input : received (%zu char): %s\n", len, LoggableLine(buf).c_str());
  return 0;
}

// Discards incoming data into the log. With n 0 it goes on until 300 ms pass without data;
// otherwise it waits for n bytes, stopping early at a closed end or an error.
void httpGet::flushsocket(unsigned n) {
  LogWrite("INFO_OXGET : flushing socket : bytestoflush : %d\n", static_cast<int>(n));
  char block[256];
  if (n == 0) {
    for (;;) {
      pollfd p{sock, POLLIN, 0};
      if (poll(&p, 1, 300) <= 0) return;
      // At most 255 of the 256 bytes are filled, which leaves room for the zero that the log text
      // needs.
      ssize_t got = recv(sock, block, 255, 0);
      if (got == 0) {
        LogWrite("INFO_OXGET : Flush: socket closed\n");
        return;
      }
      if (got < 0) return;
      block[got] = 0;
      LogWrite("INFO_OXGET : Flush:%d bytes:%s\n", static_cast<int>(got), block);
    }
  }
  while (n > 0) {
    ssize_t got = recv(sock, block, std::min<unsigned>(n, 255), 0);
    if (got < 0) {
      LogWrite("ERROR_OXGET : Flush error in recv \n");
      return;
    }
    if (got == 0) return;
    block[got] = 0;
    LogWrite("INFO_OXGET : Flush:%d bytes:%s\n", static_cast<int>(got), block);
    n -= static_cast<unsigned>(got);
  }
}
