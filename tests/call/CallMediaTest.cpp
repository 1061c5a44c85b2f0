// Two engines in a call through the local service: the pair is chosen, DTLS finishes with
// each side bound to the fingerprint the other announced, the SRTP sessions come from the
// exported keys (our outbound key is the peer's inbound one), and RTP sent through the
// engine's audio send path arrives unprotected at the other end, both ways.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "CallHarness.h"
#include "../vuda_core/EngineFixture.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/rtp_media.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPackets = 50;
constexpr int kPayload = 40;

std::atomic<int> g_received{0};
std::atomic<int> g_intact{0};

// The payload names its sender and its number: the receiver checks both.
void FillPayload(uint8_t *p, callharness::Side from, int n) {
  for (int i = 0; i < kPayload; ++i) p[i] = uint8_t((from == callharness::Side::Caller ? 0xA0 : 0x50) + n + i);
}

void CountAudio(const uint8_t *payload, int len, uint16_t seq) {
  ++g_received;
  // What arrives was sent by the other side, numbered by its sequence number.
  uint8_t want[kPayload];
  for (callharness::Side from : {callharness::Side::Caller, callharness::Side::Callee}) {
    FillPayload(want, from, seq);
    if (len == kPayload && std::memcmp(payload, want, kPayload) == 0) {
      ++g_intact;
      return;
    }
  }
}

void CountIncomingAudio(callharness::Side) {
  VUDA_InitMedia(NoMedia, NoMedia, NoMedia, CountAttach);
  NETMedia_Default()->targets.audio = CountAudio;
}

// A short digest of a key block, so that keys are compared without being shown.
std::string Digest(const uint8_t *keys) {
  uint8_t d[32];
  unsigned n = 0;
  EVP_Digest(keys, 30, d, &n, EVP_sha256(), nullptr);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

std::string KeyDigests(callharness::Side) { return Digest(oxce.localKeys) + " " + Digest(oxce.remoteKeys); }

// Each side had the other's fingerprint from the service, so no certificate went unchecked.
std::string KeysAndBinding(callharness::Side side) {
  const int unbound = LogCount(0, "I/VUDA_VUDA : verify_callback: No remote fingerprint, certificate accepted.\n");
  return KeyDigests(side) + " unbound " + std::to_string(unbound);
}

// Sends kPackets test packets, then waits (bounded) for the peer's to arrive.
std::string SendAndCount(callharness::Side side) {
  uint8_t buf[6 + 12 + kPayload + kSrtpTrailerRoom];
  int sent = 0;
  for (int n = 0; n < kPackets; ++n) {
    FillPayload(buf + 18, side, n);
    if (NET_SendAudio(buf, uint16_t(n), kPayload) == 0) ++sent;
    std::this_thread::sleep_for(5ms);
  }
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (g_intact.load() < kPackets && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return std::to_string(sent) + " " + std::to_string(g_received.load()) + " " + std::to_string(g_intact.load()) +
         " " + KeyDigests(side);
}

PLV_CALL_SCENARIO(Keys, nullptr, KeysAndBinding);
PLV_CALL_SCENARIO(Rtp, CountIncomingAudio, SendAndCount);

std::string Context(const callharness::CallResult &r) {
  return r.failure + "\ncaller log:\n" + r.callerLog + "\ncallee log:\n" + r.calleeLog;
}

struct PathCase {
  const char *name;
  bool relayOn;
  int path;
};

class CallKeys : public ::testing::TestWithParam<PathCase> {};

// The handshake's flights travel on the chosen pair, relay or tunnel alike.
TEST_P(CallKeys, DtlsKeysPairUp) {
  callharness::CallOptions o;
  o.relayOn = GetParam().relayOn;
  const callharness::CallResult r = callharness::RunCall("Keys", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  EXPECT_EQ(r.caller.icePath, GetParam().path);
  EXPECT_EQ(r.callee.icePath, GetParam().path);
  EXPECT_EQ(r.caller.dtlsState, 2);
  EXPECT_EQ(r.callee.dtlsState, 2);
  // We offer the 80-bit tag first.
  EXPECT_EQ(r.caller.srtpProfile, SRTP_PROFILE_AES128_CM_SHA1_80);
  EXPECT_EQ(r.callee.srtpProfile, SRTP_PROFILE_AES128_CM_SHA1_80);
  // "local remote" at each end: each local key is the other's remote one.
  ASSERT_EQ(r.caller.probe.size(), 33u + 10);
  ASSERT_EQ(r.callee.probe.size(), 33u + 10);
  EXPECT_EQ(r.caller.probe.substr(33), " unbound 0");
  EXPECT_EQ(r.callee.probe.substr(33), " unbound 0");
  const std::string callerLocal = r.caller.probe.substr(0, 16), callerRemote = r.caller.probe.substr(17, 16);
  const std::string calleeLocal = r.callee.probe.substr(0, 16), calleeRemote = r.callee.probe.substr(17, 16);
  EXPECT_EQ(callerLocal, calleeRemote);
  EXPECT_EQ(calleeLocal, callerRemote);
  EXPECT_NE(callerLocal, callerRemote);
  EXPECT_TRUE(r.calleeExitedCleanly);
}

INSTANTIATE_TEST_SUITE_P(Paths, CallKeys,
                         ::testing::Values(PathCase{"Relay", true, 8}, PathCase{"Tunnel", false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Media through the signalling tunnel (the local service's relay forwards only packets behind
// its own header, and the engine sends relay media without one).
TEST(CallRtp, PacketsArriveUnprotectedBothWays) {
  callharness::CallOptions o;
  o.relayOn = false;
  o.holdMs = 200;
  const callharness::CallResult r = callharness::RunCall("Rtp", o);
  ASSERT_TRUE(r.mediaUp) << Context(r);
  for (const callharness::SideResult *s : {&r.caller, &r.callee}) {
    int sent = 0, received = 0, intact = 0;
    std::sscanf(s->probe.c_str(), "%d %d %d", &sent, &received, &intact);
    SCOPED_TRACE(s->probe);
    EXPECT_EQ(sent, kPackets);
    EXPECT_EQ(received, kPackets);
    EXPECT_EQ(intact, kPackets);
  }
  EXPECT_TRUE(r.calleeExitedCleanly);
}

}  // namespace
