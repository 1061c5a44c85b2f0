// Starts a service on free loopback ports with its CA in a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "localservice/Service.h"

namespace lstest {

using namespace std::chrono_literals;

// Gives each test its own running service. A test takes BaseConfig, changes what it needs, hands
// it to StartService, and then polls through the Wait methods instead of sleeping for fixed times.
// BaseConfig has to run first, because it creates the certificate folder that TearDown later
// deletes.
class ServiceFixture : public ::testing::Test {
 protected:
  // The test clients write with SSL_write, which raises SIGPIPE on a closed peer.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    // Resetting first ends the service before the folder holding its certificates disappears.
    service_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  localservice::ServiceConfig BaseConfig() {
    char tmpl[] = "/tmp/lsvc-test-XXXXXX";
    // mkdtemp fills in the six X in place, which is why the template is a writable array.
    folder_ = mkdtemp(tmpl);
    localservice::ServiceConfig c;
    c.certFolder = folder_;
    c.bindAddresses = {"127.0.0.1"};
    c.httpsPort = 0;
    c.jwtSecret = "test secret";
    c.scrambler.mix = 0x13579BDF;
    c.scrambler.mask128[0] = 0x80000062, c.scrambler.mask128[1] = 0x40000020;
    c.scrambler.mask128[2] = 0x10000002, c.scrambler.mask128[3] = 0x80000043;
    c.scrambler.mask32 = 0x20000010;
    return c;
  }

  void StartService(localservice::ServiceConfig c) {
    std::string error;
    service_ = localservice::LocalService::Start(std::move(c), &error);
    // A fatal assertion leaves only this method, so the calling test runs on with a null service_.
    ASSERT_TRUE(service_) << error;
  }

  uint16_t MainPort(size_t platform = 0) { return service_->Port(platform, localservice::ListenerRole::Main); }

  // The newest connection that reached `mode`.
  uint64_t WaitConnection(localservice::ConnectionMode mode) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // 0 stands for no match, both here and as the result after five seconds without one.
      uint64_t best = 0;
      for (const auto &c : service_->Connections())
        if (c.mode == mode && c.id > best) best = c.id;
      if (best) return best;
      std::this_thread::sleep_for(2ms);
    }
    return 0;
  }

  bool WaitEntry(const std::function<bool(const localservice::TranscriptEntry &)> &match,
                 std::chrono::milliseconds timeout = 5000ms) {
    return service_->WaitFor(
        [&](const localservice::Transcript &t) {
          for (const auto &e : t)
            if (match(e)) return true;
          return false;
        },
        timeout);
  }

  std::string folder_;
  std::unique_ptr<localservice::LocalService> service_;
};

}  // namespace lstest
