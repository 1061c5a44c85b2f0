/*
 * Prepares what the network tests share: a private network with fixed host names, a certificate
 * chain whose root the process trusts, and helpers for callbacks and temporary files. A global
 * test environment, registered during static initialisation, enters the network and writes out the
 * root before the first test. Leaves and server contexts come from that same chain, so a client
 * that trusts the root can verify them. Completion callbacks become outcomes stored under a mutex,
 * and tests wait for them by count.
 */
#include "HttpFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TestNetwork.h"

namespace oxtest {

namespace {

// Member order matters: the root must exist before the intermediate is signed with it.
struct Pki {
  Cert root = MakeCert({"Test Root", {}, true}, nullptr);
  Cert intermediate = MakeCert({"Test Intermediate", {}, true}, &root);
};

// Built once, on first use, so that all certificates of a run share one chain.
Pki &ThePki() {
  static Pki pki;
  return pki;
}

// Runs before any test (and any thread): own network, test names, trust in the test root.
class TestNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The scripted server writes to peers that may have gone (close_notify after a close).
    signal(SIGPIPE, SIG_IGN);
    std::string error =
        EnterTestNetwork(std::string("127.0.0.1 localhost ") + kHost + " " + kOtherHost +
                         " b.wild.test x.b.wild.test wild.test\n");
    ASSERT_EQ(error, "") << "the network tests need root for their own network namespace";
    caFile_ = TempPath("oxget-ca.pem");
    WriteFile(caFile_, ToPem(ThePki().root));
    emptyDir_ = TempPath("oxget-empty-certs");
    // Empty, so that the machine's own certificate directory adds no trusted roots.
    mkdir(emptyDir_.c_str(), 0700);
    setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    setenv("SSL_CERT_DIR", emptyDir_.c_str(), 1);
  }
  void TearDown() override {
    unlink(caFile_.c_str());
    rmdir(emptyDir_.c_str());
  }

 private:
  std::string caFile_, emptyDir_;
};

// The test framework takes ownership of the environment and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new TestNetworkEnvironment);

}  // namespace

const Cert &RootCa() { return ThePki().root; }
const Cert &Intermediate() { return ThePki().intermediate; }

Cert Leaf(const std::vector<std::string> &names) {
  return MakeCert({names.empty() ? "" : names[0], names, false}, &ThePki().intermediate);
}

SSL_CTX *ServerContext(const Cert &leaf) { return MakeServerContext(leaf, {ThePki().intermediate}); }

// On failure `size` still carries the code. The pointer value 1 is a marker and must not be read
// or freed; other pointers are heap memory that the callback must free.
int Recorder::Callback(void *arg, unsigned char *data, unsigned size) {
  auto *self = static_cast<Recorder *>(arg);
  Outcome o;
  o.size = size;
  if (data == nullptr) {
    o.failed = true;
  } else if (data == reinterpret_cast<unsigned char *>(1)) {
    o.toFile = true;
  } else {
    o.raw.assign(reinterpret_cast<char *>(data), size);
    free(data);
  }
  // Notified under the lock: the test may drop the recorder as soon as it sees the outcome.
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->outcomes_.push_back(o);
  self->changed_.notify_all();
  return 0;
}

bool Recorder::waitFor(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return outcomes_.size() >= n; });
}

std::vector<Outcome> Recorder::outcomes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcomes_;
}

// A file that cannot be opened reads as "", just like an empty one.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The process id keeps test runs in parallel from sharing a file.
std::string TempPath(const std::string &name) {
  return std::string(P_tmpdir) + "/" + name + "." + std::to_string(getpid());
}

}  // namespace oxtest
