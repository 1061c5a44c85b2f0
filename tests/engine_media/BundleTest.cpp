// The receive path: demultiplexing by first byte and SSRC, the gates, receive statistics,
// RTCP acted on only after authentication, reports applied to the stream they name, NACK,
// PLI/FIR and REMB, conference-server duplicates, network quality, and a corpus of
// malformed packets (run under ASan).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "MediaFixture.h"
#include "vuda/internal/network.h"

using namespace mt;

namespace {

struct Seen {
  std::vector<std::string> events;
  std::vector<Bytes> audio;
  std::vector<uint32_t> rembs;
} g_seen;

void Record(const std::string &e) { g_seen.events.push_back(e); }

class Bundle : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    g_seen = Seen{};
    auto &t = media->targets;
    t.stun = [](const uint8_t *, int len, int path, const sockaddr_storage *from) {
      char ip[32] = "-";
      if (from && from->ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(from)->sin_addr, ip, sizeof ip);
      Record("stun " + std::to_string(len) + " path " + std::to_string(path) + " " + ip);
    };
    t.dtls = [](const uint8_t *, int len, int path, const sockaddr_storage *) {
      Record("dtls " + std::to_string(len) + " path " + std::to_string(path));
    };
    t.mvs = [](uint8_t op, uint8_t seq, uint8_t *payload, int len) {
      Record("mvs " + std::to_string(op) + " " + std::to_string(seq) + " " + std::to_string(len));
      std::free(payload);
    };
    t.mvsAck = [](uint8_t seq) { Record("ack " + std::to_string(seq)); };
    t.audio = [](const uint8_t *p, int len, uint16_t seq) {
      g_seen.audio.emplace_back(p, p + len);
      Record("audio " + std::to_string(seq));
    };
    t.generateKeyFrame = [](int medium) { Record("kf " + std::to_string(medium)); };
    t.rembReceived = [](uint32_t bps) { g_seen.rembs.push_back(bps); };
    t.shareResend = [](uint16_t seq) { Record("share resend " + std::to_string(seq)); };
  }
  bool Has(const std::string &e) {
    for (auto &x : g_seen.events)
      if (x == e) return true;
    return false;
  }
};

TEST_F(Bundle, FirstByteDecidesTheModule) {
  struct Case {
    const char *name;
    Bytes pkt;
    const char *event;  // nullptr: nothing handed on
    const char *line;
  };
  const Case cases[] = {
      {"stun", Bytes(20, 0x00), "stun 20 path 0 127.0.0.1", nullptr},
      {"dtls", Bytes{22, 0xFE, 0xFD, 0, 0}, "dtls 5 path 0", "TarvelBundleDeal : DTLS Packet : 5 bytes"},
      {"unknown 0x02", Bytes{0x02, 0, 0}, nullptr, "W/NETWORK_VUDA : TarvelBundleDeal: Unknown media bundle frame 0x02"},
      {"unknown 0xD0", Bytes(16, 0xD0), nullptr, "W/NETWORK_VUDA : TarvelBundleDeal: Unknown media bundle frame 0xD0"},
      {"conference frame", Bytes{0x45, 9, 1, 2, 3}, "mvs 69 9 3", nullptr},
      {"rtp of nobody", RtpPacket(1, 1, 0x12345678, 96, Bytes(8, 0)), nullptr, "unsupported packet RTP header 8060000100000001"},
  };
  g_net[0].conference = 1;  // a conference call: its server's commands are taken
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_seen.events.clear();
    uint64_t mark = LogMark();
    Deliver(c.pkt);
    if (c.event) {
      EXPECT_TRUE(Has(c.event)) << (g_seen.events.empty() ? "" : g_seen.events[0]);
    } else {
      EXPECT_TRUE(g_seen.events.empty());
    }
    if (c.line) {
      EXPECT_TRUE(LogHas(mark, c.line));
    }
  }
}

TEST_F(Bundle, ConferenceAndDtlsOnlyFromTheMediaDestination) {
  g_net[0].conference = 1;
  Bytes dtls = {22, 0xFE, 0xFD, 0, 0};
  Bytes mvs = {0x45, 3, 1};
  sockaddr_storage other = V4("127.0.0.1", 40001);
  for (Bytes p : {dtls, mvs}) {
    p.resize(2048);
    NET_BundlePacket(p.data(), 5, MEDIAPATH_DIRECT, &other);
  }
  EXPECT_TRUE(g_seen.events.empty());
  // Through the tunnel the service is the only sender.
  Deliver(mvs, MEDIAPATH_TUNNEL);
  EXPECT_TRUE(Has("mvs 69 3 1"));
  // Relayed packets count only while media goes through the relay.
  g_seen.events.clear();
  Deliver(dtls, MEDIAPATH_RELAY);
  EXPECT_TRUE(g_seen.events.empty());
  g_net[0].destKind = MEDIADEST_RELAY;
  Deliver(dtls, MEDIAPATH_RELAY);
  EXPECT_TRUE(Has("dtls 5 path 8"));
  // DTLS with neither a call nor media showtime is dropped.
  g_seen.events.clear();
  g_net[0].call = 0;
  g_net[0].showtime = 0;
  Deliver(dtls, MEDIAPATH_RELAY);
  EXPECT_TRUE(g_seen.events.empty());
}

TEST_F(Bundle, TunnelledStunCarriesThePeerBehindIt) {
  Bytes body(20, 0);
  Bytes addr = {10, 9, 8, 7, 0x0D, 0x96};
  body.insert(body.end(), addr.begin(), addr.end());
  g_net[0].stream = body;
  uint8_t buf[2048];
  EXPECT_EQ(TarvelBundleDeal(nullptr, buf, static_cast<int>(body.size())), 0);
  EXPECT_TRUE(Has("stun 20 path 1 10.9.8.7"));
  // A body the stream cannot deliver is a failed read.
  EXPECT_EQ(TarvelBundleDeal(nullptr, buf, 10), -1);
  // A body of 2048 bytes is taken; one byte more is read and dropped.
  for (int len : {2048, 2049}) {
    SCOPED_TRACE(len);
    g_seen.events.clear();
    g_net[0].stream = Bytes(static_cast<size_t>(len), 0x02);
    g_net[0].at = 0;
    uint64_t mark = LogMark();
    EXPECT_EQ(TarvelBundleDeal(nullptr, buf, len), 0);
    EXPECT_EQ(g_net[0].at, static_cast<size_t>(len));
    EXPECT_EQ(LogHas(mark, "Unknown media bundle frame 0x02"), len == 2048);
  }
}

// The flush drops at most 2008 bytes of the signalling connection in one read with a 10 s
// wait; with the skip flag it reads nothing.
TEST_F(Bundle, FlushDropsAtMostItsLimitFromTheStream) {
  struct Case {
    const char *name;
    int count, skip;
    size_t available;
    int result;
    size_t consumed;
  } cases[] = {
      {"a few bytes", 10, 0, 20, 0, 10},
      {"at the limit", 2008, 0, 3000, 0, 2008},
      {"one past the limit reads the limit", 2009, 0, 3000, 0, 2008},
      {"far past the limit", 100000, 0, 3000, 0, 2008},
      {"nothing to read", 10, 0, 0, 1, 0},
      {"less than asked for", 10, 0, 9, 1, 0},
      {"no count", 0, 0, 20, 1, 0},
      {"negative count", -5, 0, 20, 1, 0},
      {"skipped", 10, 1, 20, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_net[0].stream = Bytes(c.available, 0x17);
    g_net[0].at = 0;
    g_net[0].streamWait = -1;
    EXPECT_EQ(NET_Flush(c.count, c.skip), c.result);
    EXPECT_EQ(g_net[0].at, c.consumed);
    if (c.consumed > 0) {
      EXPECT_EQ(g_net[0].streamWait, 10);
    }
  }
}

TEST_F(Bundle, ConferenceDuplicatesAreAckedTwiceHandedOnOnce) {
  g_net[0].conference = 1;
  Bytes p = {0x45, 7, 1};
  Deliver(p, MEDIAPATH_TUNNEL);
  Deliver(p, MEDIAPATH_TUNNEL);
  EXPECT_EQ(g_seen.events, (std::vector<std::string>{"ack 7", "mvs 69 7 1", "ack 7"}));
  g_seen.events.clear();
  for (Bytes q : {Bytes{0x7F, 7}, Bytes{0x7F, 7}, Bytes{0x45, 0}, Bytes{0x45, 0}}) Deliver(q, MEDIAPATH_TUNNEL);
  EXPECT_EQ(g_seen.events, (std::vector<std::string>{"mvs 127 7 0", "mvs 127 7 0", "mvs 69 0 0", "mvs 69 0 0"}));
  // 64 numbers later the entry is free again.
  g_seen.events.clear();
  Deliver(Bytes{0x45, static_cast<uint8_t>(7 - 64 + 256)}, MEDIAPATH_TUNNEL);
  Deliver(p, MEDIAPATH_TUNNEL);
  EXPECT_TRUE(Has("mvs 69 7 1"));
}

// In a call whose far end is a peer, whatever comes in the conference server's opcode range
// is the peer's: on no path is it acknowledged or handed on, and it is logged once a call.
TEST_F(Bundle, ConferenceCommandsOnlyInACallWithAConferenceServer) {
  struct Path {
    const char *name;
    int path;
    int destKind;
  };
  const Path paths[] = {{"direct", MEDIAPATH_DIRECT, MEDIADEST_UDP},
                        {"relay", MEDIAPATH_RELAY, MEDIADEST_RELAY},
                        {"tunnel", MEDIAPATH_TUNNEL, MEDIADEST_TUNNEL}};
  // Hello, participant list, floor list, participant change, remote caps, broadcast mode,
  // recording started, an acknowledgement, and the rest of the range with random bodies.
  std::vector<Bytes> forged = {{0x40, 1, 0},       {0x41, 2, 1, 3, 0x09, 0, 0, 0, 0}, {0x42, 3, 1, 0, 0},
                               {0x43, 4, 0, 0x20}, {0x4B, 5, 0xFF, 0xFF, 0xFF, 0xFF},  {0x4C, 6},
                               {0x50, 7, 0xA7, 0}, {0x7F, 8}};
  std::srand(7);
  for (int op = 0x40; op <= 0x7F; ++op) {
    Bytes p = {static_cast<uint8_t>(op), static_cast<uint8_t>(std::rand())};
    for (int n = std::rand() % 40; n > 0; --n) p.push_back(static_cast<uint8_t>(std::rand()));
    forged.push_back(p);
  }
  const char *kRefused = "conference command 0x40 dropped: the call has no conference server";
  for (const Path &p : paths) {
    SCOPED_TRACE(p.name);
    g_net[0].destKind = p.destKind;
    NET_ResetMVSTable();  // a new call
    g_net[0].conference = 0;
    g_seen.events.clear();
    const uint64_t mark = LogMark();
    for (const Bytes &f : forged) Deliver(f, p.path);
    EXPECT_TRUE(g_seen.events.empty()) << g_seen.events.front();
    EXPECT_TRUE(g_net[0].sent.empty());
    EXPECT_FALSE(LogHas(mark, "NET_HandleMVSStatus"));
    int refusedLines = 0;
    for (const std::string &l : LogSince(mark)) refusedLines += l.find("dropped: the call has no conference server") != std::string::npos;
    EXPECT_EQ(refusedLines, 1);
    EXPECT_TRUE(LogHas(mark, kRefused));
    // The same packets in a conference: acknowledged and handed on.
    g_net[0].conference = 1;
    Deliver(forged[0], p.path);
    EXPECT_EQ(g_seen.events, (std::vector<std::string>{"ack 1", "mvs 64 1 1"}));
  }
  // The next call logs its first refusal again.
  g_net[0].conference = 0;
  NET_ResetMVSTable();
  const uint64_t mark = LogMark();
  Deliver(forged[0], MEDIAPATH_TUNNEL);
  EXPECT_TRUE(LogHas(mark, kRefused));
}

TEST_F(Bundle, MediaIsDroppedUntilSrtpAndShowtime) {
  Bytes a = Seal(RtpPacket(1, 0, kAudioIn, 111, Bytes(10, 5)), false);
  for (int gate = 0; gate < 3; ++gate) {
    SCOPED_TRACE(gate);
    NET_SetSrtpOn(gate != 0);
    g_net[0].showtime = gate != 1;
    g_net[0].join = gate == 2;
    uint64_t mark = LogMark();
    Deliver(a);
    EXPECT_TRUE(LogHas(mark, "I/NETWORK_VUDA : TarvelBundleDeal: Discarding media (SRTP not initialized)"));
  }
  EXPECT_TRUE(g_seen.audio.empty());
}

TEST_F(Bundle, AudioPayloadHonoursCsrcExtensionAndPadding) {
  Bytes payload = {1, 2, 3, 4, 5};
  // Two CSRCs, a one-word extension, three bytes of padding.
  Bytes pkt = {0xB2, 111, 0, 9, 0, 0, 0, 0, 0x0A, 0x0A, 0x0A, 0x0A, 0, 0, 0, 1, 0, 0, 0, 2,
               0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0, 0};
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  pkt.insert(pkt.end(), {0, 0, 3});
  Deliver(Seal(pkt, false));
  ASSERT_EQ(g_seen.audio.size(), 1u);
  EXPECT_EQ(g_seen.audio[0], payload);
  // Padding longer than the packet, and a zero padding count, are refused.
  for (Bytes bad : {Bytes{0xA0, 111, 0, 10, 0, 0, 0, 0, 0x0A, 0x0A, 0x0A, 0x0A, 1, 50},
                    Bytes{0xA0, 111, 0, 11, 0, 0, 0, 0, 0x0A, 0x0A, 0x0A, 0x0A, 1, 0}})
    Deliver(Seal(bad, false));
  EXPECT_EQ(g_seen.audio.size(), 1u);
}

TEST_F(Bundle, ReceiveStatisticsAndTheSequenceWrap) {
  struct Case {
    const char *name;
    std::vector<uint16_t> seqs;
    uint32_t extSeq;
  };
  const Case cases[] = {
      {"in order across the wrap", {65534, 65535, 0, 1}, 65536 + 1},
      {"late packet after the wrap adds no cycle", {65533, 65535, 0, 65534, 1}, 65536 + 1},
      {"late packet across 0x8000 adds no cycle", {0x7FFE, 0x8001, 0x7FFF, 0x8002}, 0x8002},
      {"reordered inside the window", {10, 12, 11, 13}, 13},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MediaRtcpRecord r{};
    uint32_t t = 1000;
    for (uint16_t s : c.seqs) {
      Bytes p = RtpPacket(s, t * 48, 0xAB, 111, Bytes(4, 0));
      NET_UpdateBWManagement(&r, p.data(), static_cast<int>(p.size()), t, 48);
      t += 20;
    }
    EXPECT_EQ(r.rxExtSeq, c.extSeq);
    EXPECT_EQ(r.rxPackets, c.seqs.size());
  }
  // Jitter: packets every 20 ms with timestamps 30 ms apart give |D| = 480 units each.
  MediaRtcpRecord r{};
  for (int i = 0; i < 3; ++i) {
    Bytes p = RtpPacket(static_cast<uint16_t>(i), static_cast<uint32_t>(i) * 1440, 0xAB, 111, Bytes(4, 0));
    NET_UpdateBWManagement(&r, p.data(), static_cast<int>(p.size()), 1000 + 20 * static_cast<uint32_t>(i), 48);
  }
  uint32_t j1 = 480 * 256 / 16;
  EXPECT_EQ(r.jitter, j1 + (480 * 256 - j1) / 16);
  // Another SSRC restarts the record.
  Bytes p = RtpPacket(500, 0, 0xCD, 111, Bytes(4, 0));
  NET_UpdateBWManagement(&r, p.data(), static_cast<int>(p.size()), 2000, 48);
  EXPECT_EQ(r.rxSsrc, 0xCDu);
  EXPECT_EQ(r.rxPackets, 1u);
  EXPECT_EQ(r.expectedPrior, -1);
}

// Receive statistics (what our reports tell the peer's sender) count only packets that pass
// authentication: a packet in the clear or altered, far ahead in sequence, changes nothing.
TEST_F(Bundle, ReceiveStatisticsCountOnlyAuthenticPackets) {
  struct Case {
    const char *name;
    uint32_t ssrc;
    uint8_t pt;
    int medium;
  };
  for (const Case &c : {Case{"audio", kAudioIn, 111, MEDIUM_AUDIO}, Case{"video", kVideoIn, 96, MEDIUM_VIDEO}}) {
    SCOPED_TRACE(c.name);
    Bytes first = Seal(RtpPacket(100, 0, c.ssrc, c.pt, Bytes(20, 1)), false);
    Deliver(first);
    const MediaRtcpRecord &r = *NET_GetRTCPMgr(c.medium);
    ASSERT_EQ(r.rxPackets, 1u);
    ASSERT_EQ(r.rxBytes, first.size());
    Bytes clear = RtpPacket(30000, 5000, c.ssrc, c.pt, Bytes(30, 2));
    Bytes altered = Seal(RtpPacket(102, 5000, c.ssrc, c.pt, Bytes(20, 3)), false);
    altered[2] = 0x75;  // sequence number 30001 in a sealed packet: no longer authentic
    altered[3] = 0x31;
    for (const Bytes &forged : {clear, altered}) Deliver(forged);
    EXPECT_EQ(r.rxPackets, 1u);
    EXPECT_EQ(r.rxBytes, first.size());
    EXPECT_EQ(r.rxExtSeq, 100u);
    EXPECT_EQ(r.jitter, 0u);
    Bytes next = Seal(RtpPacket(101, 960, c.ssrc, c.pt, Bytes(20, 1)), false);
    Deliver(next);
    EXPECT_EQ(r.rxPackets, 2u);
    EXPECT_EQ(r.rxBytes, first.size() + next.size());
    EXPECT_EQ(r.rxExtSeq, 101u);
  }
}

// An RTCP packet in the clear, or altered, changes nothing.
TEST_F(Bundle, RtcpIsActedOnOnlyAfterAuthentication) {
  Bytes pli = {0x81, 0xCE, 0x00, 0x02, 0x0B, 0x0B, 0x0B, 0x00, 0xB0, 0xB0, 0xB0, 0x00};
  Deliver(pli);
  EXPECT_FALSE(Has("kf 1"));
  Bytes sealed = Seal(pli, true);
  Bytes bad = sealed;
  bad[9] ^= 0x40;
  Deliver(bad);
  EXPECT_FALSE(Has("kf 1"));
  Deliver(sealed);
  EXPECT_TRUE(Has("kf 1"));
  // Without any inbound session nothing is read.
  g_seen.events.clear();
  for (int sd : {SD_AUDIO_IN, SD_VIDEO_IN, SD_SHARE_IN}) NET_SetStreamKeys(sd, nullptr, 0, 0);
  Deliver(Seal(pli, true));
  EXPECT_FALSE(Has("kf 1"));
}

TEST_F(Bundle, NackAsksForEveryNamedPacket) {
  Bytes chain;
  // Send 20 video packets so the ring holds them.
  for (int i = 0; i < 20; ++i) {
    Bytes c(6 + 20 + 30 + 16 + 6 + 20 + kSrtpTrailerRoom, 0);
    uint32_t n = 30, z = 0;
    std::memcpy(c.data() + 6 + 16, &n, 4);
    std::memcpy(c.data() + 6 + 20 + 30 + 16 + 6 + 16, &z, 4);
    NET_SendVideoSRTP(c.data(), 30, 0, 0);
  }
  Bytes first = Open(Out()[0].bytes);
  uint16_t base = Get16(&first[2]);
  Out().clear();
  // PID base, bitmask 0x8001: base, base + 1, base + 16.
  Bytes nack = {0x81, 0xCD, 0x00, 0x03, 0x0B, 0x0B, 0x0B, 0x00, 0xB0, 0xB0, 0xB0, 0x00,
                static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base), 0x80, 0x01};
  uint64_t mark = LogMark();
  Deliver(Seal(nack, true));
  EXPECT_TRUE(LogHas(mark, "I/NETWORK_VUDA : NET_HandleRTCP: VIDEO NACK detected"));
  ASSERT_EQ(Out().size(), 3u);
  std::vector<uint16_t> resent;
  for (auto &s : Out()) {
    Bytes r = Open(s.bytes);
    EXPECT_EQ(Get32(&r[8]), kVideoOut + 2);
    resent.push_back(Get16(&r[20]));
  }
  EXPECT_EQ(resent, (std::vector<uint16_t>{base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 16)}));
  // The same NACK about the share stream goes to the share sender.
  nack[8] = 0xC0, nack[9] = 0xC0, nack[10] = 0xC0, nack[11] = 0xC0;
  Deliver(Seal(nack, true));
  EXPECT_TRUE(Has("share resend " + std::to_string(base + 16)));
}

// A NACK naming the same packets many times (80 FCIs of 17 packets each in one compound
// packet) gets each kept packet resent once, and a repeat within the round trip gets none.
TEST_F(Bundle, NackResendsEachPacketOncePerRoundTrip) {
  for (int i = 0; i < 20; ++i) {
    Bytes c(6 + 20 + 30 + 16 + 6 + 20 + kSrtpTrailerRoom, 0);
    uint32_t n = 30, z = 0;
    std::memcpy(c.data() + 6 + 16, &n, 4);
    std::memcpy(c.data() + 6 + 20 + 30 + 16 + 6 + 16, &z, 4);
    NET_SendVideoSRTP(c.data(), 30, 0, 0);
  }
  const uint16_t base = Get16(&Open(Out()[0].bytes)[2]);
  // About our video (0xB0B0B000) or our share (0xC0C0C0C0).
  auto nackOf = [&](int fcis, uint8_t ssrcByte) {
    Bytes p = {0x81, 0xCD, 0x00, static_cast<uint8_t>(2 + fcis), 0x0B, 0x0B, 0x0B, 0x00,
               ssrcByte, ssrcByte, ssrcByte, static_cast<uint8_t>(ssrcByte == 0xB0 ? 0x00 : 0xC0)};
    for (int i = 0; i < fcis; ++i) p.insert(p.end(), {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base), 0xFF, 0xFF});
    return p;
  };
  struct Case {
    const char *name;
    int fcis;
    uint32_t rttMs;     // the video round trip known (0: none yet)
    uint32_t laterMs;   // when the same NACK comes again
    size_t first, again;
  } cases[] = {
      {"one FCI", 1, 0, 0, 17, 0},
      {"80 FCIs in one packet", 80, 0, 0, 17, 0},
      {"again just before the default interval", 80, 0, 99, 17, 0},
      {"again after the default interval", 80, 0, 100, 17, 17},
      {"again within a known round trip", 3, 300, 299, 17, 0},
      {"again after a known round trip", 3, 300, 300, 17, 17},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NET_GetRTCPMgr(MEDIUM_VIDEO)->rttAvg = static_cast<int32_t>(c.rttMs * 256);
    EngineClock_AdvanceMs(5000);  // what earlier cases resent may go again
    Out().clear();
    Deliver(Seal(nackOf(c.fcis, 0xB0), true));
    EXPECT_EQ(Out().size(), c.first);
    Out().clear();
    EngineClock_AdvanceMs(c.laterMs);
    Deliver(Seal(nackOf(c.fcis, 0xB0), true));
    EXPECT_EQ(Out().size(), c.again);
  }
  // The share's resends are limited the same way.
  NET_GetRTCPMgr(MEDIUM_SHARE)->rttAvg = 0;
  g_seen.events.clear();
  Deliver(Seal(nackOf(80, 0xC0), true));
  Deliver(Seal(nackOf(80, 0xC0), true));
  EXPECT_EQ(g_seen.events.size(), 17u);
  EngineClock_AdvanceMs(100);
  Deliver(Seal(nackOf(1, 0xC0), true));
  EXPECT_EQ(g_seen.events.size(), 34u);
}

// A REMB is taken from a sender the engine knows as one of the peer's streams, from the
// receive-only sender 1, or from any sender when its SSRC list names our video.
TEST_F(Bundle, RembReachesTheSendSide) {
  struct Case {
    const char *name;
    uint32_t sender, listed;
    bool taken;
  };
  const Case cases[] = {
      {"from the peer's video", kVideoIn, kVideoOut, true},
      {"from the peer's audio, about another stream", kAudioIn, 0x12345678, true},
      {"from the receive-only sender 1", 1, 0x12345678, true},
      {"from an unknown sender, about our video", 0x5EED5EED, kVideoOut, true},
      {"from an unknown sender, about our passive layer", 0x5EED5EED, kVideoOut + 1, false},
      {"from an unknown sender, about our share", 0x5EED5EED, kShareOut, false},
      {"from an unknown sender, about another stream", 0x5EED5EED, 0x12345678, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_seen.rembs.clear();
    media->lastRemb = 0;
    Bytes remb = {0x8F, 0xCE, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0x0B, 0xE8, 0x48, 0, 0, 0, 0};
    Put32(&remb[4], c.sender);
    Put32(&remb[20], c.listed);
    uint64_t mark = LogMark();
    Deliver(Seal(remb, true));
    EXPECT_EQ(g_seen.rembs, c.taken ? std::vector<uint32_t>{1024288} : std::vector<uint32_t>{});
    EXPECT_EQ(media->lastRemb, c.taken ? 1024288u : 0u);
    EXPECT_EQ(LogHas(mark, "TarvelBundleDeal: no matching SSRC pt:ce"), !c.taken);
  }
  // A REMB naming no stream at all is not read past its end.
  Bytes empty = {0x8F, 0xCE, 0x00, 0x04, 0x5E, 0xED, 0x5E, 0xED, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0x0B, 0xE8, 0x48};
  g_seen.rembs.clear();
  Deliver(Seal(empty, true));
  EXPECT_TRUE(g_seen.rembs.empty());
}

// Sender report from the peer: LSR kept, the RR answers at once, and a report block is
// applied to the stream it names (here our video), whichever stream sent the report.
TEST_F(Bundle, ReportsGiveTheRoundTripOfTheStreamTheyName) {
  // Audio arrives so that the peer's audio SSRC is known.
  Deliver(Seal(RtpPacket(1, 0, kAudioIn, 111, Bytes(10, 0)), false));
  // Two video SRs of ours go out at t0 and t0 + 100 ms.
  for (int i = 0; i < 2; ++i) {
    NET_sendRTCPreport(nullptr, 1, MEDIUM_VIDEO);
    EngineClock_AdvanceMs(100);
  }
  Bytes sr1 = Open(Out()[1].bytes);
  uint32_t lsr = (Get32(&sr1[8]) << 16) | (Get32(&sr1[12]) >> 16);
  Out().clear();
  // The peer's audio SR carries a block about our video: 40 ms after our second SR, with
  // DLSR 10 ms (655 units of 1/65536 s).
  auto SrWith = [&](uint32_t extSeq) {
    Bytes sr = {0x81, 0xC8, 0x00, 0x0C, 0x0A, 0x0A, 0x0A, 0x0A, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                0xB0, 0xB0, 0xB0, 0x00, 13, 0, 0, 2};
    for (uint32_t v : {extSeq, 5u, lsr, 655u})
      for (int s = 24; s >= 0; s -= 8) sr.push_back(static_cast<uint8_t>(v >> s));
    return Seal(sr, true);
  };
  Deliver(SrWith(100));  // first block: the peer's sequence was unknown, no RTT yet
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO)->rttAvg, 0);
  EXPECT_NE(NET_GetRTCPMgr(MEDIUM_AUDIO)->lsr, 0u);
  // The SR is answered by an RR about the peer's audio.
  ASSERT_FALSE(Out().empty());
  Bytes rr = Open(Out().back().bytes);
  EXPECT_EQ(rr[1], RTCP_RR);
  EXPECT_EQ(Get32(&rr[8]), kAudioIn);
  EngineClock_AdvanceMs(40);
  Deliver(SrWith(110));
  // now - sent - DLSR = (100 + 40) - 9 = 131 ms (DLSR 655/65536 s is 9 ms in integer ms).
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO)->rttAvg, 131 * 256);
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO)->peerFraction, 13);
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_AUDIO)->rttAvg, 0);
}

// A peer that echoes a report of ours sent hours ago (nothing sent since: video off) gives a
// round trip the average cannot hold; it is not averaged.
TEST_F(Bundle, AnEchoFromHoursAgoLeavesTheRoundTripAlone) {
  Deliver(Seal(RtpPacket(1, 0, kAudioIn, 111, Bytes(10, 0)), false));
  NET_sendRTCPreport(nullptr, 1, MEDIUM_VIDEO);
  Bytes sr = Open(Out()[0].bytes);
  uint32_t lsr = (Get32(&sr[8]) << 16) | (Get32(&sr[12]) >> 16);
  auto RrWith = [&](uint32_t extSeq) {
    Bytes rr = {0x81, 0xC9, 0x00, 0x07, 0x0A, 0x0A, 0x0A, 0x0A, 0xB0, 0xB0, 0xB0, 0x00, 0, 0, 0, 0};
    for (uint32_t v : {extSeq, 5u, lsr, 0u})
      for (int s = 24; s >= 0; s -= 8) rr.push_back(static_cast<uint8_t>(v >> s));
    return Seal(rr, true);
  };
  Deliver(RrWith(100));
  struct Case {
    uint64_t laterMs;
    int32_t rttAvg;
  };
  // 2^31 / 256 ms is the longest the average holds; one past it and beyond is refused.
  for (Case c : {Case{3ull * 3600 * 1000, 0}, Case{8388608, 0}, Case{8388607, 8388607 * 256}}) {
    SCOPED_TRACE(c.laterMs);
    NET_GetRTCPMgr(MEDIUM_VIDEO)->rttAvg = 0;
    EngineClock_SetMs(1000000 + c.laterMs);
    Deliver(RrWith(110));
    EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO)->rttAvg, c.rttAvg);
  }
}

// The last 16 sender reports of ours are remembered: an echo of the 16th last gives a round
// trip, one of the 17th last (overwritten) does not.
TEST_F(Bundle, EchoOfOneOfTheLastSixteenReportsGivesARoundTrip) {
  Deliver(Seal(RtpPacket(1, 0, kAudioIn, 111, Bytes(10, 0)), false));
  struct Case {
    int reports;  // sent, 10 ms apart
    bool found;   // an echo of the first of them gives a round trip
  } cases[] = {{1, true}, {2, true}, {3, true}, {16, true}, {17, false}, {18, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reports);
    Out().clear();
    for (int i = 0; i < c.reports; ++i) {
      NET_sendRTCPreport(nullptr, 1, MEDIUM_VIDEO);
      EngineClock_AdvanceMs(10);
    }
    ASSERT_EQ(Out().size(), static_cast<size_t>(c.reports));
    Bytes first = Open(Out()[0].bytes);
    const uint32_t lsr = (Get32(&first[8]) << 16) | (Get32(&first[12]) >> 16);
    auto rrWith = [&](uint32_t extSeq) {
      Bytes rr = {0x81, 0xC9, 0x00, 0x07, 0x0A, 0x0A, 0x0A, 0x0A, 0xB0, 0xB0, 0xB0, 0x00, 0, 0, 0, 0};
      for (uint32_t v : {extSeq, 5u, lsr, 0u})
        for (int sh = 24; sh >= 0; sh -= 8) rr.push_back(static_cast<uint8_t>(v >> sh));
      return Seal(rr, true);
    };
    NET_GetRTCPMgr(MEDIUM_VIDEO)->rttAvg = 0;
    NET_GetRTCPMgr(MEDIUM_VIDEO)->peerExtSeq = 0;
    Deliver(rrWith(100));
    Deliver(rrWith(110));
    EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO)->rttAvg, c.found ? c.reports * 10 * 256 : 0);
  }
}

// A retransmission is taken only once we asked for one: before any NACK it is dropped.
TEST_F(Bundle, RetransmissionsAreTakenOnlyAfterANack) {
  NET_SetNRKFThreshold(32);
  auto rtx = [](uint16_t rtxSeq, uint16_t original) {
    return RtpPacket(rtxSeq, 0, kVideoIn + 2, 97,
                     Bytes{static_cast<uint8_t>(original >> 8), static_cast<uint8_t>(original), 1, 2, 3});
  };
  uint64_t mark = LogMark();
  Deliver(Seal(rtx(1, 3), false));
  EXPECT_TRUE(LogHas(mark, "TarvelBundleDeal: VideoRTXPayload: nack not requested"));
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO_RTX)->rxPackets, 0u);
  // 1, 2, then 7: 3..6 are NACKed.
  Out().clear();
  for (uint16_t seq : {1, 2, 7}) Deliver(Seal(RtpPacket(seq, 0, kVideoIn, 96, Bytes(10, 1)), false));
  ASSERT_FALSE(Out().empty()) << "a NACK went out";
  mark = LogMark();
  Deliver(Seal(rtx(2, 3), false));
  EXPECT_FALSE(LogHas(mark, "nack not requested"));
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO_RTX)->rxPackets, 1u);
}

// A share that starts again numbers its packets afresh, lower than the last share did (as
// far back as the replay window would refuse). The share start takes the share's streams,
// main and retransmission (the third SSRC, as the call parameters set it), out of the
// inbound session at the next share packet, so the new share is taken whole.
TEST_F(Bundle, ShareStartLetsTheNextShareNumberAfresh) {
  constexpr uint32_t kShareRtxIn = kShareIn + 7;
  NET_SetStream(SD_SHARE_IN, kShareIn, 0, kShareRtxIn, 98, 99, 0);
  static int taken;
  media->targets.share = [](const uint8_t *, int, int) { taken++; };
  auto share = [&](PlainSrtp &sender, uint32_t ssrc, uint16_t first) {
    taken = 0;
    for (uint16_t seq = first; seq < first + 10; seq++) {
      Bytes b = RtpPacket(seq, 0, ssrc, 98, Bytes(20, 7));
      int len = static_cast<int>(b.size());
      b.resize(b.size() + kSrtpTrailerRoom);
      EXPECT_EQ(srtp_protect(sender.ctx, b.data(), &len), srtp_err_status_ok);
      b.resize(static_cast<size_t>(len));
      Deliver(b);
    }
    return taken;
  };
  PlainSrtp first(peerKey, true), second(peerKey, true);
  for (uint32_t ssrc : {kShareIn, kShareRtxIn}) EXPECT_EQ(share(first, ssrc, 5000), 10) << ssrc;
  NET_SetShareRemoveStreams();
  const uint64_t mark = LogMark();
  for (uint32_t ssrc : {kShareIn, kShareRtxIn}) EXPECT_EQ(share(second, ssrc, 1), 10) << ssrc;
  int removals = 0;
  for (const std::string &l : LogSince(mark)) removals += l.find("ShareBundle removing streams from SRTP") != std::string::npos;
  EXPECT_EQ(removals, 1) << "once per share start";
  EXPECT_FALSE(LogHas(mark, "srtp_remove_stream")) << "both streams were there to remove";
}

// The abs-send-time element (id 3 here) of a one-byte-header extension block: read only
// from a block inside the packet and an element of exactly 3 bytes. Each packet is exactly
// as long as its bytes, so a read past it shows under ASan.
TEST(RtpExtensions, AbsSendTimeOnlyFromAWholeBlockAndAThreeByteElement) {
  const Bytes head = {0x90, 96, 0, 1, 0, 0, 0, 2, 0x0B, 0x0B, 0x0B, 0x00};
  auto packet = [&](Bytes ext) {
    Bytes p = head;
    p.insert(p.end(), ext.begin(), ext.end());
    return p;
  };
  struct Case {
    const char *name;
    Bytes pkt;
    uint32_t want;  // 0xFFFFFFFF: left as it was
    int end;
  } cases[] = {
      {"block ends at the packet's end", packet({0xBE, 0xDE, 0, 1, 0x32, 0x12, 0x34, 0x56}), 0x123456, 20},
      {"block one word past the packet", packet({0xBE, 0xDE, 0, 2, 0x32, 0x12, 0x34, 0x56}), 0xFFFFFFFF, 12},
      {"block header cut short", packet({0xBE, 0xDE, 0}), 0xFFFFFFFF, 12},
      {"element of 2 bytes", packet({0xBE, 0xDE, 0, 1, 0x31, 0x12, 0x34, 0}), 0xFFFFFFFF, 20},
      {"element of 4 bytes", packet({0xBE, 0xDE, 0, 2, 0x33, 0x12, 0x34, 0x56, 0x78, 0, 0, 0}), 0xFFFFFFFF, 24},
      {"element of 3 bytes after padding", packet({0xBE, 0xDE, 0, 2, 0, 0, 0, 0x32, 0xAB, 0xCD, 0xEF, 0}), 0xABCDEF, 24},
      {"element running past the block", packet({0xBE, 0xDE, 0, 1, 0, 0, 0, 0x32, 0x12, 0x34, 0x56}), 0xFFFFFFFF, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.pkt.size()]);
    std::memcpy(exact.get(), c.pkt.data(), c.pkt.size());
    uint32_t ast = 0xFFFFFFFF;
    EXPECT_EQ(NET_parse_rtp_hdr_extensions(exact.get(), static_cast<int>(c.pkt.size()), &ast, 3), c.end);
    EXPECT_EQ(ast, c.want);
  }
}

TEST_F(Bundle, NetworkQuality) {
  MediaRtcpRecord &v = *NET_GetRTCPMgr(MEDIUM_VIDEO);
  // RTT 120 ms, no REMB, 5 % loss (13/256): 4 - 2.
  v.rttAvg = 120 * 256;
  v.fraction = 13;
  EXPECT_EQ(ComputeLocalNetworkQuality(nullptr, MEDIUM_VIDEO), 2);
  media->lastRemb = 70000;
  v.fraction = 60;
  EXPECT_EQ(ComputeLocalNetworkQuality(nullptr, MEDIUM_VIDEO), 0);
  MediaRtcpRecord &a = *NET_GetRTCPMgr(MEDIUM_AUDIO);
  a.peerJitter = 1248;
  a.peerFraction = 6;
  EXPECT_EQ(ComputeRemoteNetworkQuality(nullptr, MEDIUM_AUDIO), 2);
  a.jitter = 135168;
  EXPECT_EQ(ComputeLocalNetworkQuality(nullptr, MEDIUM_AUDIO), 4);
  int l, r;
  g_net[0].showtime = 0;
  EXPECT_EQ(NET_GetNetworkQualityIndicator(&l, &r), -1);
}

// Malformed packets through the whole path: in the clear (dropped at authentication) and
// sealed with the right key (so the parsers see them).
TEST_F(Bundle, MalformedCorpusRunsClean) {
  std::vector<Bytes> rtcp = {
      {0x80, 0xC8, 0x00, 0x00},                                      // SR of length 0
      {0x80, 0xC8, 0xFF, 0xFF, 0x0A, 0x0A, 0x0A, 0x0A},              // length past the datagram
      {0x9F, 0xC8, 0x00, 0x06, 0x0A, 0x0A, 0x0A, 0x0A, 0, 0, 0, 0},  // 31 blocks claimed, none there
      {0x9F, 0xC9, 0x00, 0x01, 0x0A, 0x0A, 0x0A, 0x0A},              // RR claiming 31 blocks
      {0x81, 0xCD, 0x00, 0x02, 0x0B, 0x0B, 0x0B, 0x00, 0xB0, 0xB0, 0xB0, 0x00},  // NACK with no FCI
      {0x8F, 0xCE, 0x00, 0x04, 0x0B, 0x0B, 0x0B, 0x00, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 9, 0xFF, 0xFF, 0xFF},
      {0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 0},                            // sender 0
      {0x80, 0xCA, 0x00, 0x01, 0x0A, 0x0A, 0x0A, 0x0A, 0x80, 0xCB},    // odd tail
      {0x40, 0xC9, 0x00, 0x01, 0x0A, 0x0A, 0x0A, 0x0A},              // version 1
  };
  std::vector<Bytes> rtp = {
      {0x8F, 111, 0, 1, 0, 0, 0, 0, 0x0A, 0x0A, 0x0A, 0x0A},              // 15 CSRCs, none there
      {0x90, 111, 0, 2, 0, 0, 0, 0, 0x0A, 0x0A, 0x0A, 0x0A, 0xBE, 0xDE, 0xFF, 0xFF},  // extension past the end
      {0x90, 96, 0, 3, 0, 0, 0, 0, 0x0B, 0x0B, 0x0B, 0x00, 0xBE, 0xDE, 0, 1, 0x3F, 1, 2, 3},  // element past the end
      {0x80, 97, 0, 4, 0, 0, 0, 0, 0x0B, 0x0B, 0x0B, 0x02, 1},  // RTX shorter than its number
      {0x80, 96, 0, 5, 0, 0, 0, 0, 0x0B, 0x0B, 0x0B, 0x01, 1, 2},  // passive without its header
      {0x80, 98, 0, 6, 0, 0, 0, 0, 0x0C, 0x0C, 0x0C, 0x0C},      // share of zero bytes
      {0x80, 0xC8},                                                // two bytes
      {0x80},
  };
  media->targets.videoPassive = [](uint8_t, const uint8_t *, int len, int) { ASSERT_GE(len, 0); };
  media->targets.share = [](const uint8_t *, int len, int hl) { ASSERT_GE(len, hl); };
  media->webrtcShare = 1;
  for (auto &p : rtcp) {
    Deliver(p);
    if (p.size() >= 8) Deliver(TrySeal(p, true));
  }
  for (auto &p : rtp) {
    Deliver(p);
    if (p.size() >= 12) Deliver(TrySeal(p, false));
  }
  for (int len : {1, 2, 3, 7, 11, 12, 13}) DeliverN(Bytes(len, 0x80), len);
  SUCCEED();
}

}  // namespace
