// The send side: headers written in place, protection, destinations, the retransmission
// ring, reports and the audio loss simulation, read back by the peer's libsrtp session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "MediaFixture.h"
#include "vuda/internal/network.h"

using namespace mt;

namespace {

class MediaSend : public MediaFixture {};

// Audio send buffer: 6 bytes of room, 12 of header, the payload, room for the tag.
Bytes AudioBuf(int payload) {
  Bytes b(6 + 12 + static_cast<size_t>(payload) + kSrtpTrailerRoom, 0);
  for (int i = 0; i < payload; ++i) b[18 + static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return b;
}

// A fragment chain of the given payload sizes (extension room when video has one).
Bytes Chain(const std::vector<uint32_t> &sizes) {
  int hlen = 12 + NET_VideoExtensionLen();
  Bytes c;
  for (uint32_t n : sizes) {
    size_t at = c.size();
    c.resize(at + 6 + static_cast<size_t>(hlen) + n + 16, 0);
    std::memcpy(c.data() + at + 6 + hlen - 4, &n, 4);
    for (uint32_t i = 0; i < n; ++i) c[at + 6 + static_cast<size_t>(hlen) + i] = static_cast<uint8_t>(n + i);
  }
  uint32_t zero = 0;
  size_t at = c.size();
  c.resize(at + 6 + static_cast<size_t>(hlen) + kSrtpTrailerRoom, 0);
  std::memcpy(c.data() + at + 6 + hlen - 4, &zero, 4);
  return c;
}

TEST_F(MediaSend, AudioHeadersTimestampsAndMarker) {
  Bytes b = AudioBuf(40);
  ASSERT_EQ(NET_SendAudio(b.data(), 500, 40), 0);
  b = AudioBuf(40);
  ASSERT_EQ(NET_SendAudio(b.data(), 501, 40), 0);
  ASSERT_EQ(Out().size(), 2u);
  Bytes p0 = Open(Out()[0].bytes), p1 = Open(Out()[1].bytes);
  ASSERT_EQ(p0.size(), 52u);
  EXPECT_EQ(p0[0], 0x80);
  EXPECT_EQ(p0[1], 0x80 | 111);  // marker on the first packet
  EXPECT_EQ(Get16(&p0[2]), 500);
  EXPECT_EQ(Get32(&p0[4]), 1000000u);  // the millisecond clock
  EXPECT_EQ(Get32(&p0[8]), kAudioOut);
  EXPECT_EQ(p1[1], 111);
  EXPECT_EQ(Get32(&p1[4]), 1000960u);
  Bytes clear = AudioBuf(40);
  EXPECT_EQ(Bytes(p1.begin() + 12, p1.end()), Bytes(clear.begin() + 18, clear.begin() + 58));
}

TEST_F(MediaSend, AudioAfterVideoStartsAtZeroWithoutMarker) {
  Bytes c = Chain({100});
  NET_SendVideoSRTP(c.data(), 100, 0, 0);
  Out().clear();
  Bytes b = AudioBuf(20);
  NET_SendAudio(b.data(), 1, 20);
  Bytes p = Open(Out().at(0).bytes);
  EXPECT_EQ(p[1], 111);
  EXPECT_EQ(Get32(&p[4]), 0u);
}

TEST_F(MediaSend, VideoFrameOfThreeFragmentsAndItsRetransmission) {
  Bytes c = Chain({300, 200, 100});
  ASSERT_EQ(NET_SendVideoSRTP(c.data(), 600, 0, 0), 0);
  ASSERT_EQ(Out().size(), 3u);
  std::vector<Bytes> p;
  for (auto &s : Out()) p.push_back(Open(s.bytes));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p[i][0], 0x90);  // extension
    EXPECT_EQ(p[i][1] & 0x80, i == 2 ? 0x80 : 0);
    EXPECT_EQ(Get16(&p[i][2]), Get16(&p[0][2]) + i);
    EXPECT_EQ(Get32(&p[i][4]), Get32(&p[0][4]));
    EXPECT_EQ(Get32(&p[i][8]), kVideoOut);
    EXPECT_EQ(Bytes(p[i].begin() + 12, p[i].begin() + 17), (Bytes{0xBE, 0xDE, 0x00, 0x01, (kExtId << 4) | 2}));
  }
  // The middle packet again, as RTX: own sequence, RTX SSRC and type, original number first.
  uint16_t mid = Get16(&p[1][2]);
  Out().clear();
  ASSERT_EQ(NET_ResendVideoPacket(mid), 0);
  ASSERT_EQ(Out().size(), 1u);
  Bytes r = Open(Out()[0].bytes);
  EXPECT_EQ(Get32(&r[8]), kVideoOut + 2);
  EXPECT_EQ(r[1], 97);
  EXPECT_EQ(Get16(&r[20]), mid);
  EXPECT_EQ(Bytes(r.begin() + 22, r.end()), Bytes(p[1].begin() + 20, p[1].end()));
  EXPECT_EQ(Get32(&r[4]), Get32(&p[1][4]));
  // The last packet keeps its marker: the frame's end is known from the repeat too.
  Out().clear();
  ASSERT_EQ(NET_ResendVideoPacket(Get16(&p[2][2])), 0);
  ASSERT_EQ(Out().size(), 1u);
  EXPECT_EQ(Open(Out()[0].bytes)[1], 0x80 | 97);
}

TEST_F(MediaSend, RetransmissionOfAnOverwrittenSlotSendsNothing) {
  std::vector<uint32_t> sizes(33, 50);
  Bytes c = Chain(sizes);
  NET_SendVideoSRTP(c.data(), 0, 0, 0);
  uint16_t first = Get16(&Open(Out()[0].bytes)[2]);
  // 33 packets went out (and two video reports): the slot of the first holds the 33rd.
  Out().clear();
  uint64_t mark = LogMark();
  EXPECT_EQ(NET_ResendVideoPacket(first), -1);
  EXPECT_TRUE(Out().empty());
  EXPECT_TRUE(LogHas(mark, "NET_ResendVideoPacket: Error pktindex mismatch"));
  EXPECT_EQ(NET_ResendVideoPacket(static_cast<uint16_t>(first + 32)), 0);
}

// A ring slot holds header (20), original number (2) and payload: 1478 bytes of payload
// fit its 1500 bytes, 1479 do not (that packet is sent but cannot be repeated).
TEST_F(MediaSend, RingSlotLimit) {
  Bytes c = Chain({1478, 1479});
  NET_SendVideoSRTP(c.data(), 0, 0, 0);
  ASSERT_EQ(Out().size(), 2u);
  uint16_t first = Get16(&Open(Out()[0].bytes)[2]);
  Out().clear();
  EXPECT_EQ(NET_ResendVideoPacket(first), 0);
  EXPECT_EQ(NET_ResendVideoPacket(static_cast<uint16_t>(first + 1)), -1);
  ASSERT_EQ(Out().size(), 1u);
  EXPECT_EQ(Open(Out()[0].bytes).size(), 20u + 2u + 1478u);
}

TEST_F(MediaSend, PassiveStreamCountsApartAndIsNotKept) {
  Bytes c = Chain({80, 80});
  NET_SendVideoSRTP(c.data(), 160, 1, 0);
  ASSERT_EQ(Out().size(), 2u);
  Bytes p = Open(Out()[0].bytes);
  EXPECT_EQ(Get32(&p[8]), kVideoOut + 1);
  EXPECT_EQ(Get16(&p[2]), 0);
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO)->packetsSent, 0u);
}

TEST_F(MediaSend, Destinations) {
  struct Case {
    const char *name;
    int kind;
    int connected;
    int how;  // -1 nothing sent
    const char *line;
  };
  const Case cases[] = {
      {"peer by UDP", MEDIADEST_UDP, 0, 0, nullptr},
      {"own relay by UDP", MEDIADEST_RELAY, 0, 0, nullptr},
      {"tunnel", MEDIADEST_TUNNEL, 1, 2, nullptr},
      {"tunnel not connected", MEDIADEST_TUNNEL, 0, -1, "E/NETWORK_VUDA : NET_SendAudio : Network not connected!"},
      {"unknown destination", 5, 1, -1, nullptr},
  };
  uint16_t seq = 9;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Out().clear();
    g_net[0].destKind = c.kind;
    g_net[0].connected = c.connected;
    uint64_t mark = LogMark();
    uint32_t before = NET_GetBWSCounter(BWS_AUDIO_OUT)->total.load();
    Bytes b = AudioBuf(30);
    NET_SendAudio(b.data(), seq++, 30);
    if (c.how < 0) {
      EXPECT_TRUE(Out().empty());
    } else {
      ASSERT_EQ(Out().size(), 1u);
      EXPECT_EQ(Out()[0].how, c.how);
      if (c.how == 2) {
        const Bytes &r = Out()[0].bytes;
        int prot = static_cast<int>(r.size()) - 6;
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 3), (Bytes{0x17, 0x03, 0x03}));
        EXPECT_EQ(Get16(&r[3]), prot + 1);
        EXPECT_EQ(r[5] & 0x0F, 4);
        EXPECT_EQ(Out()[0].waitMs, 100);
        EXPECT_EQ(prot, 12 + 30 + 10);
      }
      // Counted as sent: the protected packet, and the record header in the tunnel.
      int want = 12 + 30 + 10 + (c.how == 2 ? 6 : 0);
      EXPECT_EQ(NET_GetBWSCounter(BWS_AUDIO_OUT)->total.load(), before + static_cast<uint32_t>(want));
    }
    if (c.line) {
      EXPECT_TRUE(LogHas(mark, c.line));
    }
  }
}

// The encoder thread counts its packets for the sender reports while the network thread
// resets the records at a media change (the thread sanitizer watches the pair).
TEST_F(MediaSend, VideoCountersAgainstAResetOnAnotherThread) {
  Bytes c = Chain({200, 100});
  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    while (!stop.load()) {
      NET_ResetMediaRecords();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 300; ++i) {
    Bytes frame = c;
    NET_SendVideoSRTP(frame.data(), 300, 0, 0);
  }
  stop = true;
  resetter.join();
  NET_ResetMediaRecords();
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO)->packetsSent, 0u);
  Bytes frame = c;
  NET_SendVideoSRTP(frame.data(), 300, 0, 0);
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO)->packetsSent, 2u);
  EXPECT_EQ(NET_GetRTCPMgr(MEDIUM_VIDEO)->octetsSent, 300u);
}

TEST_F(MediaSend, NothingGoesOutUnprotected) {
  NET_SetStreamKeys(SD_AUDIO_OUT, nullptr, 0, 0);
  uint64_t mark = LogMark();
  Bytes b = AudioBuf(30);
  EXPECT_EQ(NET_SendAudio(b.data(), 1, 30), -1);
  NET_SetSrtpOn(0);
  Bytes c = Chain({30});
  NET_SendVideoSRTP(c.data(), 30, 0, 0);
  NET_send_remb(100000);
  EXPECT_TRUE(Out().empty());
  EXPECT_TRUE(LogHas(mark, "E/NETWORK_VUDA : NET_ProtectAndPrepareToSend: No srtp session available"));
}

TEST_F(MediaSend, AudioReportCadenceAndLossSimulation) {
  int logs = 0;
  static int *counter;
  counter = &logs;
  media->targets.bandwidthLog = [] { ++*counter; };
  for (int i = 1; i <= 250; ++i) {
    Bytes b = AudioBuf(10);
    NET_SendAudio(b.data(), static_cast<uint16_t>(i), 10);
  }
  // 250 packets and one compound of SR and SDES after the 250th.
  ASSERT_EQ(Out().size(), 251u);
  Bytes sr = Open(Out()[250].bytes);
  ASSERT_EQ(sr.size(), 28u + 28u);
  EXPECT_EQ(sr[1], RTCP_SR);
  EXPECT_EQ(Get32(&sr[20]), 250u);  // packets
  EXPECT_EQ(Get32(&sr[24]), 2500u);  // payload octets
  EXPECT_EQ(sr[29], RTCP_SDES);
  EXPECT_EQ(logs, 2);
  // Everything dropped: packet 500 would report, but a dropped packet does nothing.
  ASSERT_EQ(NET_SetAudioPktLossParams(100, 0, 0, 0), 0);
  Out().clear();
  for (int i = 251; i <= 500; ++i) {
    Bytes b = AudioBuf(10);
    NET_SendAudio(b.data(), static_cast<uint16_t>(i), 10);
  }
  EXPECT_TRUE(Out().empty());
  // Bursts of exactly 3 starting on every packet: nothing leaves either.
  ASSERT_EQ(NET_SetAudioPktLossParams(0, 100, 3, 3), 0);
  for (int i = 0; i < 9; ++i) {
    Bytes b = AudioBuf(10);
    NET_SendAudio(b.data(), static_cast<uint16_t>(600 + i), 10);
  }
  EXPECT_TRUE(Out().empty());
  ASSERT_EQ(NET_SetAudioPktLossParams(0, 0, 0, 0), 0);
  Bytes b = AudioBuf(10);
  NET_SendAudio(b.data(), 700, 10);
  EXPECT_EQ(Out().size(), 1u);
}

// Bursts of a drawn length: every run of dropped packets is at least that long, and a
// length of 0 or 1 still drops the packet after the one that started the burst.
TEST_F(MediaSend, SimulatedBurstsHaveTheirLength) {
  const struct {
    int length, shortestRun;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 4}};
  int seq = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    std::srand(7);
    ASSERT_EQ(NET_SetAudioPktLossParams(0, 30, c.length, c.length), 0);
    Out().clear();
    const int first = seq;  // numbers go on from case to case: SRTP protects each once
    for (; seq < first + 600; ++seq) {
      Bytes b = AudioBuf(10);
      NET_SendAudio(b.data(), static_cast<uint16_t>(seq), 10);
    }
    std::vector<int> runs;  // dropped packets between two that left
    int last = -1;
    for (const Sent &s : Out()) {
      if (s.bytes.size() < 12 || (s.bytes[1] & 0x7F) != 111) continue;  // reports
      const int at = Get16(s.bytes.data() + 2);
      if (last >= 0 && at - last > 1) runs.push_back(at - last - 1);
      last = at;
    }
    ASSERT_GE(runs.size(), 20u);
    EXPECT_EQ(*std::min_element(runs.begin(), runs.end()), c.shortestRun);
  }
  ASSERT_EQ(NET_SetAudioPktLossParams(0, 0, 0, 0), 0);
}

// Media start zeroes the report records but not the CNAME the call parameters gave.
TEST_F(MediaSend, CnameSurvivesTheMediaStart) {
  NET_ResetMediaRecords();
  NET_sendRTCPreport(nullptr, 1, MEDIUM_AUDIO);
  ASSERT_EQ(Out().size(), 1u);
  Bytes sr = Open(Out()[0].bytes);
  ASSERT_EQ(sr.size(), 56u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&sr[38]), 16), "abcdefghijklmnop");
  EXPECT_EQ(sr[54], 0);  // the item list ends
}

TEST_F(MediaSend, LossSettingsAreChecked) {
  struct Case {
    int v[4];
    int want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0},     {{100, 100, 100, 100}, 0}, {{5, 10, 2, 4}, 0},   {{101, 0, 0, 0}, -1},
      {{-1, 0, 0, 0}, -1},   {{0, 101, 0, 0}, -1},      {{0, 10, 5, 4}, -1},  {{0, 10, -1, 4}, -1},
      {{0, 10, 0, 101}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(c.v, c.v + 4)));
    EXPECT_EQ(NET_SetAudioPktLossParams(c.v[0], c.v[1], c.v[2], c.v[3]), c.want);
  }
  // A refused setting keeps the last good one (5 %, bursts of 2 to 4).
  EXPECT_EQ(media->lossPercent, 5);
  EXPECT_EQ(media->burstMax, 4);
}

TEST_F(MediaSend, FeedbackPackets) {
  const uint16_t seqs[] = {10, 11, 30, 31, 32};
  NET_send_nack(0, seqs, 5);
  NET_SendVideoFIR(1);
  NET_SendVideoFIR(1);
  NET_SetRembSender(0x5555);
  NET_send_remb(1024000);
  ASSERT_EQ(Out().size(), 4u);
  Bytes nack = Open(Out()[0].bytes);
  EXPECT_EQ(nack.size(), 20u);
  EXPECT_EQ(Get32(&nack[4]), kVideoOut);
  EXPECT_EQ(Get32(&nack[8]), kVideoIn);
  Bytes fir1 = Open(Out()[1].bytes), fir2 = Open(Out()[2].bytes);
  EXPECT_EQ(Get32(&fir1[8]), kShareIn);
  EXPECT_EQ(fir2[16], fir1[16] + 1);
  Bytes remb = Open(Out()[3].bytes);
  EXPECT_EQ(Get32(&remb[4]), 0x5555u);
  EXPECT_EQ(RTCP_ParseRemb(remb.data(), static_cast<int>(remb.size())), 1024000);
}

TEST_F(MediaSend, ReceiverReportNeedsARemoteStream) {
  NET_sendRTCPreport(nullptr, 0, MEDIUM_AUDIO);
  EXPECT_TRUE(Out().empty());
  Bytes in = Seal(RtpPacket(7, 960, kAudioIn, 111, Bytes(20, 1)), false);
  Deliver(in);
  NET_sendRTCPreport(nullptr, 0, MEDIUM_AUDIO);
  ASSERT_EQ(Out().size(), 1u);
  Bytes rr = Open(Out()[0].bytes);
  ASSERT_EQ(rr.size(), 32u);
  EXPECT_EQ(Get32(&rr[8]), kAudioIn);
  EXPECT_EQ(rr[12], 0);                  // fraction
  EXPECT_EQ(Get32(&rr[12]) & 0xFFFFFF, 0u);  // cumulative
  EXPECT_EQ(Get32(&rr[16]), 7u);
}

// What the ICE agent sends (its STUN checks and the DTLS datagrams, counted by the agent)
// is "other out" in the bandwidth statistics, beside our RTCP.
TEST_F(MediaSend, IceAgentPacketsCountAsOtherOut) {
  const BWS_Counter *other = NET_GetBWSCounter(BWS_OTHER_OUT);
  const uint32_t before = other->total.load();
  NET_UpdateBWSControlOut(120);
  NET_UpdateBWSControlOut(1036);
  EXPECT_EQ(other->total.load(), before + 1156);
  EngineClock_AdvanceMs(100);
  EXPECT_GT(BWS_Rate(other, CurrentTimeMs()), 0);
  NET_ResetMediaCounters();
  EXPECT_EQ(other->total.load(), 0u);
}

TEST_F(MediaSend, TunnelledStunAndDtls) {
  sockaddr_storage peer = V4("10.1.2.3", 3478);
  Bytes stun(2036, 0x00);
  ASSERT_EQ(NET_SendSTUNDTLS(stun.data(), 2036, &peer), 0);
  ASSERT_EQ(Out().size(), 1u);
  const Bytes &r = Out()[0].bytes;
  ASSERT_EQ(r.size(), 6u + 6u + 2036u);
  EXPECT_EQ(Get16(&r[3]), 2036 + 7);
  EXPECT_EQ(r[5], 5);
  EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), (Bytes{10, 1, 2, 3, 0x0D, 0x96}));
  EXPECT_EQ(Out()[0].waitMs, 100);
  Bytes big(2037, 0);
  EXPECT_EQ(NET_SendSTUNDTLS(big.data(), 2037, &peer), -1);
  g_net[0].connected = 0;
  uint64_t mark = LogMark();
  EXPECT_EQ(NET_SendSTUNDTLS(stun.data(), 100, &peer), -1);
  EXPECT_TRUE(LogHas(mark, "E/NETWORK_VUDA : NET_SendSTUNDTLS : Network not connected!"));
  EXPECT_EQ(Out().size(), 1u);
}

}  // namespace
