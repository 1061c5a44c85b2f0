/*
 * Plays a fixed script of HTTP answers to a client over real sockets, plain or with TLS, and
 * records what the client sent. A test queues answers with push; one background thread accepts
 * connections one after another, reads a request, records it, takes the oldest answer and writes
 * its pieces. The queue and the record are shared with the test thread under mutex_, and changed_
 * wakes those waiting for requests. An answer has to be queued before its request has been read,
 * or the connection is closed without a reply.
 */
#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace oxtest {

Answer WithLength(int status, const std::string &headers, const std::string &body, bool closeAfter) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return Answer{{Piece{head + body}}, closeAfter};
}

Answer Raw(const std::string &bytes, bool closeAfter) { return Answer{{Piece{bytes}}, closeAfter}; }

// Sizes are written in hexadecimal, so 26 bytes are announced as "1a". Without final the body
// stays unfinished. An empty chunk yields "0" and a blank line, which is the end mark itself.
std::string Chunked(const std::vector<std::string> &chunks, bool final) {
  std::string out;
  char size[16];
  for (const auto &c : chunks) {
    snprintf(size, sizeof(size), "%zx", c.size());
    out += std::string(size) + "\r\n" + c + "\r\n";
  }
  if (final) out += "0\r\n\r\n";
  return out;
}

ScriptedServer::ScriptedServer(int port, SSL_CTX *ctx, const char *address) : ctx_(ctx) {
  if (ctx_) SSL_CTX_up_ref(ctx_);
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Allows a fixed port such as 443 to be bound again while connections of an earlier server still
  // linger in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listenFd_, 8) != 0)
    throw std::runtime_error("test server cannot listen on port " + std::to_string(port));
  socklen_t len = sizeof(a);
  // With port 0 the kernel has chosen the port; this reads back the real one.
  getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// stop_ is set before activeFd_ is read, while serve stores activeFd_ before it checks stop_
// again. Whichever thread comes first, one of them shuts the socket down and a blocked read
// returns. The join must precede the releases below, as the thread uses both.
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  int fd = activeFd_.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  thread_.join();
  close(listenFd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

void ScriptedServer::push(Answer a) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(std::move(a));
}

std::vector<std::string> ScriptedServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ScriptedServer::waitForRequests(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

void ScriptedServer::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    activeFd_ = fd;
    if (stop_) shutdown(fd, SHUT_RDWR);
    serveConnection(fd);
    // Cleared before close, so a later read of activeFd_ cannot yield a number the kernel may have
    // handed out again.
    activeFd_ = -1;
    close(fd);
  }
}

int ScriptedServer::readSome(int fd, SSL *ssl, char *buf, int n) {
  if (ssl) return SSL_read(ssl, buf, n);
  return static_cast<int>(recv(fd, buf, static_cast<size_t>(n), 0));
}

bool ScriptedServer::writeAll(int fd, SSL *ssl, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                : static_cast<int>(send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Acts only if the oldest answer has resetBeforeBody set. It then uses up that answer and records
// the head alone. The lock is released before the wait on the gate, so the test can still call
// push and requests.
bool ScriptedServer::RefusesBeforeBody(const std::string &head) {
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answers_.empty() || !answers_.front().resetBeforeBody) return false;
    answer = std::move(answers_.front());
    answers_.pop_front();
    requests_.push_back(head);
  }
  changed_.notify_all();
  if (answer.resetGate) {
    while (!stop_ && answer.resetGate->timedWait(std::chrono::milliseconds(50)) ==
                         platform::Semaphore::WaitResult::TimedOut) {
    }
  }
  return true;  // the caller closes the socket with the body unread: the kernel resets it
}

void ScriptedServer::serveConnection(int fd) {
  SSL *ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ++handshakeFailures_;
      SSL_free(ssl);
      return;
    }
  }
  // Bytes read past the end of one request stay here and begin the next.
  std::string pending;
  char buf[4096];
  bool open = true;
  while (open && !stop_) {
    // One request: the head, then as many body bytes as its Content-Length says.
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      int n = readSome(fd, ssl, buf, sizeof(buf));
      if (n <= 0) {
        open = false;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
    if (!open) break;
    if (RefusesBeforeBody(pending.substr(0, headEnd + 4))) break;
    size_t bodyLength = 0;
    std::string head = pending.substr(0, headEnd + 4);
    for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
      pos += 2;
      // The name is matched in any letter case, and stoul skips the blank after the colon.
      if (strncasecmp(head.c_str() + pos, "Content-Length:", 15) == 0) bodyLength = std::stoul(head.substr(pos + 15));
    }
    while (pending.size() < headEnd + 4 + bodyLength) {
      int n = readSome(fd, ssl, buf, sizeof(buf));
      if (n <= 0) {
        open = false;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
    // If the client hung up inside the body, the part that came is still recorded, but no answer
    // is sent.
    std::string request = pending.substr(0, std::min(pending.size(), headEnd + 4 + bodyLength));
    pending.erase(0, request.size());
    Answer answer;
    bool haveAnswer = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
        haveAnswer = true;
      }
    }
    changed_.notify_all();
    if (!open || !haveAnswer) break;
    for (const auto &piece : answer.pieces) {
      if (piece.gate) {
        // Waits in slices of 50 ms so that a gate nobody opens cannot block the destructor's join.
        while (!stop_ && piece.gate->timedWait(std::chrono::milliseconds(50)) ==
                             platform::Semaphore::WaitResult::TimedOut) {
        }
      }
      if (piece.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
      if (!writeAll(fd, ssl, piece.bytes)) {
        open = false;
        break;
      }
    }
    if (answer.closeAfter) open = false;
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace oxtest
