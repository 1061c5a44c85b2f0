// Two media stacks in one process exchange audio and video over loopback UDP and through a
// signalling record stream: a dropped video packet is NACKed and repaired by RTX, SR and
// RR give a round trip, a REMB reaches the sending side.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <map>
#include <memory>

#include "MediaTestUtil.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/network.h"
#include "vuda/internal/rtcp_packets.h"

using namespace mt;

namespace {

struct Stack {
  std::unique_ptr<NetMedia> m = std::make_unique<NetMedia>();
  int fd = -1;
  sockaddr_storage addr{};
  std::vector<uint16_t> video;  // sequence numbers delivered in order
  std::vector<uint16_t> audio;
  std::vector<uint32_t> rembs;
  int dropVideoAt = -1;  // index of the outgoing main-video packet to lose
  int videoSent = 0;
};
Stack *g_stack[2];

template <int N>
struct LoopIo {
  static void Udp(const void *d, int len, const sockaddr_storage *to) {
    Stack &s = *g_stack[N];
    const auto *p = static_cast<const uint8_t *>(d);
    // Main video of the sender (not RTX, not RTCP): count and maybe lose it.
    if (len >= 12 && p[1] != 0 && (p[1] & 0x7F) == 96 && Get32(p + 8) == s.m->streams[SD_VIDEO_OUT].ssrc) {
      if (s.videoSent++ == s.dropVideoAt) return;
    }
    sendto(s.fd, d, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr *>(to), sizeof(sockaddr_in));
  }
  static int Read(void *buf, sockaddr_storage *from) {
    socklen_t l = sizeof *from;
    ssize_t r = recvfrom(g_stack[N]->fd, buf, 2048, 0, reinterpret_cast<sockaddr *>(from), &l);
    return r > 0 ? static_cast<int>(r) : -1;
  }
};

constexpr uint32_t kA = 0x0A000000, kB = 0x0B000000;  // SSRC bases: audio +0, video +16..18

template <int N>
void Configure(Stack &s, uint32_t own, uint32_t peer, const Bytes &outKey, const Bytes &inKey) {
  g_stack[N] = &s;
  NETMedia_Init(s.m.get());
  Io<N>::Install(s.m.get());
  s.m->io.udpWrite = LoopIo<N>::Udp;
  s.m->io.readUdp = LoopIo<N>::Read;
  NETMedia_Select(s.m.get());
  NET_SetStream(SD_AUDIO_OUT, own, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_OUT, own + 16, own + 17, own + 18, 96, 97, 0x32);
  NET_SetStream(SD_AUDIO_IN, peer, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_IN, peer + 16, peer + 17, peer + 18, 96, 97, 3);
  for (int sd : {SD_AUDIO_OUT, SD_VIDEO_OUT}) NET_SetStreamKeys(sd, outKey.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80);
  for (int sd : {SD_AUDIO_IN, SD_VIDEO_IN}) NET_SetStreamKeys(sd, inKey.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80);
  NET_SetSrtpOn(1);
  NET_SetWebrtcCall(1, 0);
  NET_SetRembSender(own + 16);
  NET_SetCname(MEDIUM_AUDIO, N == 0 ? "stack-a-cname-16" : "stack-b-cname-16");
  NET_SetNRKFThreshold(32);
  NET_SetSendReceiveMode(3);
  s.m->targets.audio = [](const uint8_t *, int, uint16_t seq) { g_stack[N]->audio.push_back(seq); };
  // A payload starting with 1 begins a key frame; no descriptor.
  s.m->targets.videoHeaderLen = [](const uint8_t *p, int, int *kf) {
    *kf = p[0] == 1;
    return 0;
  };
  s.m->targets.videoPacket = [](const uint8_t *, int, uint16_t seq, int, int) { g_stack[N]->video.push_back(seq); };
  s.m->targets.rembReceived = [](uint32_t bps) { g_stack[N]->rembs.push_back(bps); };
  s.fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s.fd, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
  socklen_t l = sizeof s.addr;
  getsockname(s.fd, reinterpret_cast<sockaddr *>(&s.addr), &l);
  fcntl(s.fd, F_SETFL, O_NONBLOCK);
}

class Loopback : public ::testing::Test {
 protected:
  Stack a, b;
  void SetUp() override {
    SrtpInitOnce();
    EngineClock_SetMs(5000000);
    Bytes k1 = KeyBlock(21), k2 = KeyBlock(99);
    Configure<0>(a, kA, kB, k1, k2);
    Configure<1>(b, kB, kA, k2, k1);
    g_net[0].dest = b.addr;
    g_net[1].dest = a.addr;
  }
  void TearDown() override {
    NETMedia_Select(nullptr);
    for (Stack *s : {&a, &b}) {
      NETMedia_Release(s->m.get());
      close(s->fd);
    }
    EngineClock_UseSystem();
  }
  void Use(Stack &s) { NETMedia_Select(s.m.get()); }
  // Runs the receive path of `s` until its socket is empty (bounded wait for the first).
  int Pump(Stack &s) {
    Use(s);
    uint8_t buf[2048];
    int n = 0;
    for (int idle = 0; idle < 200;) {
      pollfd p{s.fd, POLLIN, 0};
      if (poll(&p, 1, n == 0 ? 10 : 0) <= 0) {
        if (n > 0) break;
        ++idle;
        continue;
      }
      TarvelBundleDeal(nullptr, buf, 0);
      ++n;
    }
    return n;
  }
  // One video frame of `frags` fragments of 100 bytes from `s`.
  void SendFrame(Stack &s, int frags, bool key) {
    Use(s);
    const size_t hlen = 12 + static_cast<size_t>(NET_VideoExtensionLen());
    const size_t frag = 6 + hlen + 100 + 16;
    Bytes c(frag * static_cast<size_t>(frags) + 6 + hlen + kSrtpTrailerRoom, 0);
    const uint32_t n = 100;
    for (int i = 0; i < frags; ++i) {
      uint8_t *f = c.data() + frag * static_cast<size_t>(i);
      std::memcpy(f + 6 + hlen - 4, &n, sizeof n);
      f[6 + hlen] = (key && i == 0) ? 1 : 0;
    }
    NET_SendVideoSRTP(c.data(), frags * 100, 0, 0);
  }
  void SendAudio(Stack &s, uint16_t seq) {
    Use(s);
    Bytes buf(6 + 12 + 40 + kSrtpTrailerRoom, 0x33);
    NET_SendAudio(buf.data(), seq, 40);
  }
};

TEST_F(Loopback, AudioAndVideoBothWays) {
  for (uint16_t i = 0; i < 5; ++i) {
    SendAudio(a, static_cast<uint16_t>(1000 + i));
    SendAudio(b, static_cast<uint16_t>(2000 + i));
  }
  SendFrame(a, 3, true);
  SendFrame(b, 2, true);
  Pump(b);
  Pump(a);
  EXPECT_EQ(b.audio, (std::vector<uint16_t>{1000, 1001, 1002, 1003, 1004}));
  EXPECT_EQ(a.audio.size(), 5u);
  EXPECT_EQ(b.video.size(), 3u);
  EXPECT_EQ(a.video.size(), 2u);
}

TEST_F(Loopback, DroppedVideoPacketIsRepairedByRtx) {
  a.dropVideoAt = 3;
  SendFrame(a, 2, true);   // packets 0, 1
  SendFrame(a, 2, false);  // 2, 3 (lost)
  Pump(b);
  for (int f = 0; f < 4; ++f) SendFrame(a, 2, false);  // 4..11: the gap becomes large enough
  Pump(b);     // B NACKs packet 3
  Pump(a);     // A resends it as RTX
  Pump(b);     // B fills the gap
  ASSERT_EQ(b.video.size(), 12u);
  for (size_t i = 1; i < b.video.size(); ++i) EXPECT_EQ(b.video[i], static_cast<uint16_t>(b.video[0] + i));
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO_RTX)->rxPackets, 1u);
}

TEST_F(Loopback, ReportsGiveARoundTrip) {
  SendAudio(a, 1000);
  Pump(b);
  for (int round = 0; round < 2; ++round) {
    Use(a);
    NET_sendRTCPreport(nullptr, 1, MEDIUM_AUDIO);
    EngineClock_AdvanceMs(30);
    Pump(b);  // the SR arrives; B answers with an RR at once
    EngineClock_AdvanceMs(20);
    Pump(a);
  }
  Use(a);
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_AUDIO)->rttAvg, 50 * 256);
  Use(b);
  EXPECT_NE(NET_GetRTCPMgr(MEDIUM_AUDIO)->lsr, 0u);
}

TEST_F(Loopback, RembReachesTheSendSide) {
  SendFrame(a, 1, true);
  Pump(b);
  Use(b);
  NET_send_remb(300000);
  Pump(a);
  EXPECT_EQ(a.rembs, (std::vector<uint32_t>{300000}));
  Use(a);
  int local = 0, remote = 0;
  EXPECT_EQ(NET_GetNetworkQualityIndicator(&local, &remote), 0);
}

// Media through the signalling connection: A writes records, B's network thread reads them.
TEST_F(Loopback, ThroughTheSignallingRecordStream) {
  g_net[0].destKind = MEDIADEST_TUNNEL;
  for (uint16_t i = 0; i < 3; ++i) SendAudio(a, static_cast<uint16_t>(300 + i));
  SendFrame(a, 2, true);
  Use(a);
  NET_sendRTCPreport(nullptr, 1, MEDIUM_AUDIO);
  for (auto &s : g_net[0].sent) {
    ASSERT_NE(s.how, 0);
    g_net[1].stream.insert(g_net[1].stream.end(), s.bytes.begin(), s.bytes.end());
  }
  // B's reader: header, then the body through the demultiplexer.
  Use(b);
  uint8_t buf[2048];
  int records = 0;
  while (g_net[1].at + 6 <= g_net[1].stream.size()) {
    const uint8_t *h = g_net[1].stream.data() + g_net[1].at;
    ASSERT_EQ(h[0], 0x17);
    ASSERT_EQ(h[5] & 0x0F, 4);
    int len = Get16(h + 3);
    g_net[1].at += 6;
    ASSERT_EQ(TarvelBundleDeal(nullptr, buf, len - 1), 0);
    ++records;
  }
  EXPECT_EQ(records, 3 + 2 + 1);
  EXPECT_EQ(b.audio, (std::vector<uint16_t>{300, 301, 302}));
  EXPECT_EQ(b.video.size(), 2u);
  EXPECT_NE(NET_GetRTCPMgr(MEDIUM_AUDIO)->lsr, 0u);
}

}  // namespace
