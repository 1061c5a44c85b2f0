// A scripted HTTP/HTTPS server on loopback for the client's tests. It records every raw
// request (head and body), counts connections and answers each request with the next
// scripted answer; an answer is a list of pieces (each may wait for a delay or a gate) and
// may close the connection afterwards (cut-off bodies, "Connection: close", dropped
// kept-alive connections). With no answer left it closes the connection.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Semaphore.h"

namespace oxtest {

struct Piece {
  std::string bytes;
  int delayMs = 0;                        // wait before sending
  platform::Semaphore *gate = nullptr;    // wait for the test to release it before sending
};

struct Answer {
  std::vector<Piece> pieces;
  bool closeAfter = false;
  // Refuses the request once its head is in: the connection is dropped with the body unread
  // (a reset, as a server refusing an upload does), after `resetGate` is released if set.
  bool resetBeforeBody = false;
  platform::Semaphore *resetGate = nullptr;
};

// Answer builders.
Answer WithLength(int status, const std::string &headers, const std::string &body, bool closeAfter = false);
Answer Raw(const std::string &bytes, bool closeAfter = false);
std::string Chunked(const std::vector<std::string> &chunks, bool final = true);

class ScriptedServer {
 public:
  // port 0: an ephemeral port. ctx non-null: TLS (the server takes its own reference).
  explicit ScriptedServer(int port = 0, SSL_CTX *ctx = nullptr, const char *address = "127.0.0.1");
  ~ScriptedServer();

  int port() const { return port_; }
  void push(Answer a);
  std::vector<std::string> requests();
  int connections() const { return connections_; }
  int handshakeFailures() const { return handshakeFailures_; }
  bool waitForRequests(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  void serve();
  void serveConnection(int fd);
  bool RefusesBeforeBody(const std::string &head);
  int readSome(int fd, SSL *ssl, char *buf, int n);
  bool writeAll(int fd, SSL *ssl, const std::string &s);

  int listenFd_ = -1;
  int port_ = 0;
  SSL_CTX *ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> activeFd_{-1};
  std::atomic<int> connections_{0};
  std::atomic<int> handshakeFailures_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace oxtest
