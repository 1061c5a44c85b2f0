// The network thread on a live TLS connection: answering the server's ping, handing
// commands over, the keep-alive count-down and the connection status.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TlsPeer.h"
#include "platform_dependent/src/pluginmac/network_prim.h"
#include "platform_dependent/src/pluginmac/network_util.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/command_pool.h"
#include "vuda/internal/network.h"
#include "vuda/internal/state_machine.h"

namespace {

// Guards the recorded words, the time-out stamps and, further down, the hook calls, which are
// written by callbacks and read by the test body.
std::mutex g_mu;
std::vector<uint16_t> g_words;
std::vector<std::chrono::steady_clock::time_point> g_timeouts;  // when each VUDA_TIMEOUT arrived

// Stands in for the state machine's dispatch: it notes the command word and the arrival time of
// time-outs, and handles nothing.
int Capture(SMParam *, CommandSlot *slot) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_words.push_back(CmdSlot_Word(slot));
  if (CmdSlot_Word(slot) == VUDA_TIMEOUT) g_timeouts.push_back(std::chrono::steady_clock::now());
  return 0;
}

// Takes g_mu itself, so a caller must not hold the lock; the same goes for predicates given to
// WaitFor.
int CountWord(uint16_t w) {
  std::lock_guard<std::mutex> lock(g_mu);
  int n = 0;
  for (uint16_t x : g_words) n += x == w;
  return n;
}

// Polls every 5 ms and checks once more after the deadline, so a condition that became true during
// the last sleep still counts.
bool WaitFor(const std::function<bool()> &done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class NetworkThreadTest : public ::testing::Test {
 protected:
  // The order matters: the records are cleared and Capture is installed before the state machine
  // starts, and the state machine runs before the network layer that posts to it.
  void SetUp() override {
    testpeer::TestCerts();
    CmdPool_ResetForTest();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_words.clear();
      g_timeouts.clear();
    }
    SM_SetDispatchForTest(Capture);
    ASSERT_EQ(SM_Init(nullptr), 0);
    ASSERT_EQ(NET_Init(12), 0);
    // Turns the keep-alive count-down off, so that VUDA_TIMEOUT comes only in tests that set a
    // period.
    NET_SetTimeout(0);
  }
  // Goes down in reverse: the network side stops posting first, then the state machine stops, and
  // only then is Capture taken out and the shared state reset.
  void TearDown() override {
    NET_Stop();
    NET_Close();
    SM_Stop();
    SM_Close();
    SM_SetDispatchForTest(nullptr);
    Network_ResetForTest();
    CmdPool_ResetForTest();
  }

  // Brings up a TLS connection to the local peer and hands it to the network thread. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void ConnectTo(testpeer::SignallingPeer &peer) {
    Network_SetSSLCtx(NET_GetSSLCtx(), 1);
    ServerEntry e{};
    std::strcpy(e.host, "localhost");
    e.port = peer.port();
    Network_SetProxyParams(&g_NetworkParam.proxy, &e);
    sockaddr_storage addr = testpeer::Loopback(peer.port());
    ASSERT_EQ(Network_UpdateServer(&addr, nullptr), 0);
    ASSERT_EQ(Network_Connect(), 0);
    ASSERT_EQ(Network_TLSHandshake(), 0);
    ASSERT_EQ(Network_Attach(), 0);
    NET_UpdateConnectionStatus(1);
    // The preamble is taken off here, so the first chunk a test gets from WaitReceived is what the
    // client sent after it.
    ASSERT_EQ(peer.WaitPreamble(), "VUDA");
  }
};

TEST_F(NetworkThreadTest, ServerPingIsAnsweredAndCommandsReachTheStateMachine) {
  testpeer::SignallingPeer peer;
  ConnectTo(peer);
  // A server ping and a command in one TLS record.
  peer.Send({0x00, 0x01, 0x11, 0x00, 0x03, 0x00, 0x41, 0x0F}, true);
  // The record just sent holds two frames: 00 01 11 is length 1 with kind 0x11, the ping; 00 03 00
  // 41 0F is length 3, kind 0 and the command word 0x0F41, low byte first.
  auto chunks = peer.WaitReceived(3);
  ASSERT_FALSE(chunks.empty());
  // The explicit length 3 is needed because the string starts with a zero byte.
  EXPECT_EQ(chunks[0], std::string("\x00\x01\x11", 3));
  EXPECT_TRUE(WaitFor([] { return CountWord(0x0F41) == 1; }));
  // Kind 0x01 is the answer to a keep-alive; it is posted as VUDA_PINGANSWERED.
  peer.Send({0x00, 0x01, 0x01}, true);
  EXPECT_TRUE(WaitFor([] { return CountWord(VUDA_PINGANSWERED) == 1; }));
}

TEST_F(NetworkThreadTest, IdleConnectionTimesOutEveryPeriod) {
  testpeer::SignallingPeer peer;
  ConnectTo(peer);
  // Taken before the period is set, so the first interval cannot be measured too short.
  const auto start = std::chrono::steady_clock::now();
  NET_SetTimeout(250);
  ASSERT_TRUE(WaitFor([] { return CountWord(VUDA_TIMEOUT) >= 5; }, 4000));
  std::vector<std::chrono::steady_clock::time_point> at;
  {
    // Works on a copy, because further time-outs may be recorded while the intervals are checked.
    std::lock_guard<std::mutex> lock(g_mu);
    at = g_timeouts;
  }
  // A tick after each whole quiet period: not before it, and not much after (the 50 ms wait
  // steps and a busy machine add a little).
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The lower bound leaves 10 ms of slack under the 250 ms period.
  EXPECT_GE(ms(at[0] - start), 240);
  EXPECT_LE(ms(at[0] - start), 1000);
  for (size_t i = 1; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_GE(ms(at[i] - at[i - 1]), 240);
    EXPECT_LE(ms(at[i] - at[i - 1]), 1000);
  }
}

TEST_F(NetworkThreadTest, PeerClosingGivesOneNetworkErrorAndStatusRecovers) {
  // Held by pointer so that the peer can be destroyed in the middle of the test.
  auto peer = std::make_unique<testpeer::SignallingPeer>();
  ConnectTo(*peer);
  peer.reset();  // the server goes away
  EXPECT_TRUE(WaitFor([] { return CountWord(VUDA_NETWORKERROR) == 1; }));
  EXPECT_EQ(NET_IsConnected(), 0);
  // A second error while already in the error state returns that state and posts no further event,
  // which the count at the end confirms.
  EXPECT_EQ(NET_PostNetworkError(nullptr, 0x3000), CONSTATE_NETWORK_ERROR);
  // Status 0 leads out of the error state to the disconnected one.
  NET_UpdateConnectionStatus(0);
  EXPECT_EQ(g_NetworkParam.connectionState, CONSTATE_DISCONNECTED);
  EXPECT_EQ(Network_IsConnected() & 2, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountWord(VUDA_NETWORKERROR), 1);
}

// The warm-boot retry fires on time whether or not the sockets see traffic: with and without a
// keep-alive count-down, with and without the UDP media socket.
TEST_F(NetworkThreadTest, ReconnectDeadlineFiresWithoutTraffic) {
  struct Case {
    const char *name;
    int keepAliveMs;
    bool udp;
  };
  const Case cases[] = {{"no count-down", 0, false}, {"idle count-down", 8000, false}, {"UDP socket open", 8000, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // Each case must count only its own VUDA_NOTCONNECTED.
      g_words.clear();
    }
    if (c.udp) {
      sockaddr_storage any = testpeer::Loopback(0);
      int port = 0;
      ASSERT_EQ(Network_CreateUDPSocket(&any, &port), 0);
    }
    NET_SetTimeout(c.keepAliveMs);
    // The 100 ms deadline is far shorter than the 8000 ms count-down. A thread that slept until
    // the count-down ended would miss the 3000 ms limit below.
    NET_ArmReconnectTimer(100);
    EXPECT_TRUE(WaitFor([] { return CountWord(VUDA_NOTCONNECTED) == 1; }, 3000));
    // Waits twice the deadline again, to catch a timer that re-arms itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(CountWord(VUDA_NOTCONNECTED), 1) << "the deadline fires once";
    NET_SetTimeout(0);
    if (c.udp) Network_CloseUDPSocket();
  }
}

TEST_F(NetworkThreadTest, MediaDestinationCommandIsSentOnce) {
  testpeer::SignallingPeer peer;
  ConnectTo(peer);
  sockaddr_storage relay = testpeer::Loopback(0x1234);
  NET_SetMediaDestination(MEDIADEST_RELAY, &relay, nullptr);
  NET_SetMediaDestination(MEDIADEST_RELAY, &relay, nullptr);
  auto chunks = peer.WaitReceived(11);
  // The chunks are joined because the command may reach the peer in more than one piece.
  std::string all;
  for (auto &c : chunks) all += c;
  EXPECT_EQ(all, std::string("\x00\x09\x00\x44\x01\x7f\x00\x00\x01\x34\x12", 11));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(peer.WaitReceived(0).size(), chunks.size());
}

// The network layer reaches the video service: a key frame when media start, the transport
// kind when the media destination changes, the brake when the media writer's queue is full.
std::vector<std::string> g_hookCalls;
// At file scope because the wrappers below become plain function pointers and so cannot capture
// anything.
NET_Hooks g_installed;

TEST_F(NetworkThreadTest, VideoHooksAreInstalledAndCalled) {
  g_installed = *NET_GetHooks();
  EXPECT_EQ(g_installed.generateKeyFrame, &VID_GenerateKF);
  EXPECT_EQ(g_installed.setMediaTransport, &VID_SetMediaTransport);
  EXPECT_EQ(g_installed.emergencyBrake, &VID_EmergencyBrake);
  // Seen on their way to the service.
  NET_Hooks seen = g_installed;
  // Each wrapper notes the call, releases the lock and then forwards to the hook found at the
  // start, so the video service still does its work.
  seen.generateKeyFrame = [](int secondary) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_hookCalls.push_back("key frame " + std::to_string(secondary));
    }
    g_installed.generateKeyFrame(secondary);
  };
  seen.setMediaTransport = [](int tunnel) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_hookCalls.push_back("transport " + std::to_string(tunnel));
    }
    g_installed.setMediaTransport(tunnel);
  };
  seen.emergencyBrake = [] {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_hookCalls.push_back("brake");
    }
    g_installed.emergencyBrake();
  };
  // Hooks change only while the network thread is stopped; a start keeps those it finds.
  NET_Stop();
  NET_Close();
  NET_SetHooks(&seen);
  ASSERT_EQ(NET_Init(12), 0);
  NET_SetTimeout(0);
  // The start must not have put its own hooks over the wrappers.
  EXPECT_EQ(NET_GetHooks()->generateKeyFrame, seen.generateKeyFrame);
  auto calls = [] {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_hookCalls;
  };
  auto has = [&](const std::string &what) {
    for (const auto &c : calls())
      if (c == what) return true;
    return false;
  };

  NET_UpdateShowtimeMediaStatus(1);
  EXPECT_TRUE(WaitFor([&] { return has("key frame 0"); }));

  testpeer::SignallingPeer peer;
  ConnectTo(peer);
  sockaddr_storage relay = testpeer::Loopback(0x1234);
  struct Case {
    int kind;
    const char *call;
  } cases[] = {{MEDIADEST_TUNNEL, "transport 1"}, {MEDIADEST_RELAY, "transport 0"}, {MEDIADEST_UDP, "transport 0"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_hookCalls.clear();
    }
    NET_SetMediaDestination(c.kind, &relay, &relay);
    // Checked without waiting: the hook has to run before NET_SetMediaDestination returns. Only
    // the tunnel gives 1.
    EXPECT_EQ(calls(), std::vector<std::string>{c.call});
  }
  NET_UpdateShowtimeMediaStatus(0);
  NET_Stop();
  NET_Close();
  // Puts the original hooks back while the network thread is stopped, so later tests do not go
  // through the wrappers.
  NET_SetHooks(&g_installed);
  ASSERT_EQ(NET_Init(12), 0);  // as the fixture's tear-down expects
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_hookCalls.clear();
  }
}

// Sixty-one media records waiting on a connection that takes nothing: the next one is
// dropped and brakes the video through the installed hook.
TEST(NetworkMediaWriter, FullQueueBrakesThroughTheInstalledHook) {
  testpeer::TestCerts();
  NET_Hooks seen = *NET_GetHooks();
  // Static so that the lambda can reach it without a capture; it is set to 0 because a repeated
  // run would keep the old count.
  static std::atomic<int> brakes;
  brakes = 0;
  seen.emergencyBrake = [] { ++brakes; };
  NET_SetHooks(&seen);
  testpeer::SignallingPeer peer;
  Network_Init(12);
  SSL_CTX *ctx = NetPrim_NewClientCtx();
  Network_SetSSLCtx(ctx, 1);
  ServerEntry e{};
  std::strcpy(e.host, "localhost");
  e.port = peer.port();
  NetworkProxyBlock proxy{};
  Network_SetProxyParams(&proxy, &e);
  sockaddr_storage addr = testpeer::Loopback(peer.port());
  ASSERT_EQ(Network_UpdateServer(&addr, nullptr), 0);
  ASSERT_EQ(Network_Connect(), 0);
  ASSERT_EQ(Network_TLSHandshake(), 0);  // not attached: nothing drains the queue
  // Length 3 covers the kind 0x04 and the two bytes AA BB.
  const uint8_t record[] = {0x17, 0x03, 0x03, 0x00, 0x03, 0x04, 0xAA, 0xBB};
  for (int i = 0; i < 61; ++i) Network_Write_Media(record, sizeof record, 10);
  // All 61 records are still queued and none has braked; the 62nd is the first to do so.
  EXPECT_EQ(Network_SSLQueuePending(), 61);
  EXPECT_EQ(brakes.load(), 0);
  Network_Write_Media(record, sizeof record, 10);
  EXPECT_EQ(brakes.load(), 1);
  Network_Disconnect();
  Network_ResetForTest();
  Network_Uninit();
  // Released only after the disconnect and the uninit, when the connection made from it is gone.
  SSL_CTX_free(ctx);
  NET_SetHooks(nullptr);
}

}  // namespace
