// End to end: a call between two programs, each in a bundle of its own and driven only by its
// page, through the local service (media over its UDP relay). Each scenario runs in its own
// process and network namespace; the call itself is held for a few seconds.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PageDriver.h"
#include "localservice/Jwt.h"
#include "localservice/Service.h"
#include "plv_deployment.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pagedriver::PageDriver;

namespace {

constexpr auto kWait = 20s;
const char *const kUid[2] = {"ann", "bob"};

class TwoProgramCall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
      GTEST_SKIP() << "needs its own network namespace (root)";
    work_ = fs::temp_directory_path() / ("plv-e2e-call-" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    localservice::ServiceConfig cfg;
    cfg.certFolder = work_ / "service";
    fs::create_directories(cfg.certFolder);
    cfg.httpsPort = 443;
    cfg.jwtSecret = "e2e-secret";
    cfg.scrambler.mix = PLV_MODP_MIXING_CONSTANT;
    cfg.scrambler.mask128[0] = PLV_MODP_FEEDBACK_MASK0;
    cfg.scrambler.mask128[1] = PLV_MODP_FEEDBACK_MASK1;
    cfg.scrambler.mask128[2] = PLV_MODP_FEEDBACK_MASK2;
    cfg.scrambler.mask128[3] = PLV_MODP_FEEDBACK_MASK3;
    cfg.scrambler.mask32 = PLV_MODP_FEEDBACK_MASK32;
    std::string error;
    service_ = localservice::LocalService::Start(cfg, &error);
    ASSERT_TRUE(service_) << error;
    service_->SetRelayOn(true);
    setenv("SSL_CERT_FILE", (cfg.certFolder + "/ca.pem").c_str(), 1);
  }
  void TearDown() override {
    for (auto &p : pages_) {
      if (p) {
        p->SendCommand("<closedriver/>");
        p->WaitExit(10s);
      }
    }
    if (HasFailure()) {
      for (int i = 0; i < 2; ++i) std::cerr << "---- " << kUid[i] << " log\n" << Log(i) << "\n";
    }
    pages_[0].reset();
    pages_[1].reset();
    if (service_) service_->Stop();
    if (!work_.empty() && getenv("PLV_E2E_KEEP") == nullptr) fs::remove_all(work_);
  }

  fs::path Bundle(int i) const { return work_ / kUid[i] / "plenvoxmac.app"; }
  std::string Log(int i) const {
    std::ifstream f(Bundle(i) / "Contents/Resources/Starter.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Starts program `i` with its synthetic microphone on `toneHz` and waits until it is
  // registered.
  void Register(int i, int toneHz) {
    const fs::path bundle = Bundle(i);
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    const fs::path program = bundle / "Contents/MacOS/plenvoxmac";
    fs::copy_file(PLV_PROGRAM, program);
    setenv("PLV_SYNTHETIC_TONE_HZ", std::to_string(toneHz).c_str(), 1);
    pages_[i] = PageDriver::Spawn({program.string()}, pagedriver::Framing::FourByte);
    unsetenv("PLV_SYNTHETIC_TONE_HZ");
    ASSERT_TRUE(pages_[i]);
    ASSERT_TRUE(Expect(i, "readyforconnection").size());
    Send(i, "<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>");
    ASSERT_TRUE(Expect(i, "readyforauthentication").size());
    localservice::TokenClaims claims;
    claims.uid = kUid[i];
    claims.exp = time(nullptr) + 300;
    Send(i, "<registeruserjwt jwt=\"" + localservice::MakeToken("e2e-secret", claims) + "\"/>");
    ASSERT_TRUE(Expect(i, "<verifieduser>ok</verifieduser>").size());
    Send(i, "<set testmode=\"1\"/>");
  }

  void Send(int i, const std::string &command) { ASSERT_TRUE(pages_[i]->SendCommand(command)) << command; }
  // Waits for a status of page `i` matching `pattern`; returns it ("" when none came).
  std::string Expect(int i, const std::string &pattern, std::chrono::milliseconds wait = kWait) {
    std::vector<std::string> seen;
    auto got = pages_[i]->WaitForStatus(std::regex(pattern), wait, &seen);
    for (const auto &s : seen) std::cerr << "  [" << kUid[i] << "] " << s << "\n";
    EXPECT_TRUE(got) << kUid[i] << " never saw " << pattern << " " << pages_[i]->LastError();
    return got ? *got : std::string();
  }

  fs::path work_;
  std::unique_ptr<localservice::LocalService> service_;
  std::unique_ptr<PageDriver> pages_[2];
};

TEST_F(TwoProgramCall, CallMediaControlsAndHangUp) {
  ASSERT_NO_FATAL_FAILURE(Register(0, 440));
  ASSERT_NO_FATAL_FAILURE(Register(1, 1000));
  Send(0, "<createcall uid='bob' type='phone' displayname='Bob'/>");
  const std::string out = Expect(0, "<createdcall direction='out' id='[0-9]+'");
  const std::string in = Expect(1, "<createdcall direction='in' id='[0-9]+'");
  ASSERT_FALSE(out.empty() || in.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(in, m, std::regex("id='([0-9]+)'")));
  const std::string inId = m[1];
  ASSERT_TRUE(std::regex_search(out, m, std::regex("id='([0-9]+)'")));
  const std::string outId = m[1];
  // The caller's page starts the call it created, the callee's page accepts it.
  Send(0, "<controlcall id='" + outId + "'><call>start</call></controlcall>");
  Send(1, "<controlcall id='" + inId + "'><call>start</call></controlcall>");
  Expect(0, "<call>active</call>");
  Expect(1, "<call>active</call>");
  Expect(0, "<datachannel status='ok'/>");
  Expect(1, "<datachannel status='ok'/>");
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < 2; ++i) {
    Send(i, "<get type='levels'/>");
    Expect(i, "levels");
    if (getenv("PLV_E2E_KEEP")) Send(i, "<coredump/>");
  }
  Send(0, "<controlcall id='" + outId + "'><call>stop</call></controlcall>");
  Expect(0, "<call>terminated</call>");
  Expect(1, "<call>terminated</call>");
}

}  // namespace
