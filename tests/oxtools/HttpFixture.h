// Shared pieces of the client's network tests: the test PKI (a root trusted through
// SSL_CERT_FILE, an intermediate, leaves on demand), the recorder of completion callbacks
// and a client pointed at a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedServer.h"
#include "TestPki.h"
#include "oxtools/httpGet.h"

namespace oxtest {

// Names of /etc/hosts in the test network, all on 127.0.0.1.
constexpr const char *kHost = "srv.test";
constexpr const char *kOtherHost = "other.test";

const Cert &RootCa();
const Cert &Intermediate();
// A leaf for `names` (first = common name, all as DNS names) issued by the intermediate.
Cert Leaf(const std::vector<std::string> &names);
// A TLS server context presenting `leaf` with the intermediate.
SSL_CTX *ServerContext(const Cert &leaf);

// What one completion callback received.
struct Outcome {
  bool failed = false;   // data pointer null
  bool toFile = false;   // data pointer 1
  unsigned size = 0;
  std::string raw;       // exactly `size` bytes (memory bodies)
};

class Recorder {
 public:
  static int Callback(void *arg, unsigned char *data, unsigned size);
  // Waits for n outcomes in all; false after the deadline.
  bool waitFor(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::vector<Outcome> outcomes();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &text);
std::string TempPath(const std::string &name);

}  // namespace oxtest
