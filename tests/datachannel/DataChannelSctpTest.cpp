// Two of our data channels over two DTLS connections wired through memory, with the engine
// clock driven by the test: DCEP open and acknowledgement, a control message deferred by a
// full send buffer, association loss and restart, and the packets as tshark reads them.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SctpPair.h"
#include "vuda/internal/datachannel_api.h"
#include "vuda/internal/state_machine.h"

namespace {

TEST_F(SctpPairTest, ServerOpensClientAcksAndTextsFlowBothWays) {
  uint64_t mark = LogMark();
  Connect();
  EXPECT_EQ(a.ch->server, 1);
  EXPECT_EQ(b.ch->server, 0);
  EXPECT_EQ(Ready(a), 1u);
  EXPECT_EQ(Ready(b), 1u);
  EXPECT_EQ(LogCount(mark, "I/VUDA_VUDA : oxsctp_dtls_ready_cb: DTLS ROLE IS 1 (2).\n"), 1);
  EXPECT_EQ(LogCount(mark, "oxsctp_handle_open_ack_message: channel moved to OPEN after ACK."), 1);
  EXPECT_EQ(b.ch->stream.load(), OXSCTP_STREAM);

  ASSERT_EQ(Send(a, "from the server"), 0);
  ASSERT_TRUE(RunUntil([&] { return Texts(b) == 1; }));
  EXPECT_EQ(b.ch->state.load(), OXSCTP_OPEN);  // the first message completed the open
  EXPECT_EQ(Ready(b), 2u);
  ASSERT_EQ(Send(b, "#\x20N\x10\x01", 1), 0);
  ASSERT_TRUE(RunUntil([&] { return !Of(a.ch, CALL, CALL_REMOTE_NETWORK_EVENTS).empty(); }));
  EXPECT_EQ(Of(b.ch, EVENT, INBAND_DC_MESSAGE)[0].data, Bytes({'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 's', 'e',
                                                                'r', 'v', 'e', 'r'}));
}

TEST_F(SctpPairTest, NothingLeavesAClosedChannel) {
  errno = 0;
  EXPECT_EQ(Send(a, "early"), -1);
  EXPECT_EQ(errno, ENOTCONN);
  Connect();
  ASSERT_EQ(Send(b, "now"), 0);  // connecting counts: the client waits for the peer's first message
  ASSERT_TRUE(RunUntil([&] { return Texts(a) == 1; }));
}

TEST_F(SctpPairTest, AckDeferredByAFullSendBufferGoesOutWhenTheSenderIsDry) {
  uint64_t mark = LogMark();
  // The server's OPEN waits on the client's side while the client's tiny send buffer fills
  // with data that the server holds unread.
  b.holdData = true;
  oxce_dtls_do_handshake(&b.cnx);
  oxce_dtls_do_handshake(&a.cnx);
  ASSERT_TRUE(RunUntil([&] { return !b.held.empty() && LogCount(mark, "SCTP_COMM_UP state=") == 2; }));
  a.holdData = true;
  int size = 4096;
  ASSERT_EQ(usrsctp_setsockopt(b.ch->sock.load(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  int full = 0;
  for (size_t piece : {1000, 100, 10, 1})
    for (int i = 0; i < 100; ++i)
      if (Filler(b, piece) < 0) {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        ++full;
        break;
      }
  ASSERT_EQ(full, 4);
  Deliver();
  ASSERT_FALSE(a.held.empty());
  b.Release();  // the OPEN reaches the client; its ACK cannot be queued
  EXPECT_EQ(b.ch->state.load(), OXSCTP_CONNECTING);
  EXPECT_EQ(b.ch->pendingFlags.load(), uint32_t(OXSCTP_PENDING_ACK));
  EXPECT_EQ(Ready(b), 0u);
  EXPECT_EQ(LogCount(mark, "oxsctp_handle_open_request_message: ACK deferred after EAGAIN, flags=0x00000002."), 1);

  a.Release();  // the server reads and acknowledges the data: the client's sender runs dry
  ASSERT_TRUE(RunUntil([&] { return a.ch->state.load() == OXSCTP_OPEN; }, 5000, 10)) << LogSince(mark);
  EXPECT_EQ(b.ch->pendingFlags.load(), 0u);
  EXPECT_EQ(Ready(b), 1u);
  EXPECT_EQ(Ready(a), 1u);
  EXPECT_EQ(LogCount(mark, "OPEN response/ACK sent, remaining flags=0x00000000."), 1);
}

TEST_F(SctpPairTest, AssociationLostWhileConnectingResetsTheChannel) {
  oxce_dtls_do_handshake(&b.cnx);
  oxce_dtls_do_handshake(&a.cnx);
  b.holdData = true;  // the OPEN never arrives
  ASSERT_TRUE(RunUntil([&] { return a.ch->state.load() == OXSCTP_CONNECTING; }));
  a.dropOut = b.dropOut = true;
  uint64_t mark = LogMark();
  // Retransmissions and heartbeats run on the engine clock alone: no packet arrives.
  ASSERT_TRUE(RunUntil([&] { return LogCount(mark, "SCTP_COMM_LOST state=1") == 1; }, 1800000, 500));
  EXPECT_EQ(a.ch->state.load(), OXSCTP_CLOSED);
  EXPECT_EQ(Ready(a), 0u);
}

TEST_F(SctpPairTest, AssociationLostWhileOpenKeepsTheChannelAndSendsFail) {
  Connect();
  a.dropOut = b.dropOut = true;
  uint64_t mark = LogMark();
  ASSERT_EQ(Send(a, "unanswered"), 0);
  ASSERT_TRUE(RunUntil([&] { return LogCount(mark, "SCTP_COMM_LOST state=2") == 1; }, 1800000, 500));
  EXPECT_EQ(a.ch->state.load(), OXSCTP_OPEN);
  errno = 0;
  EXPECT_EQ(Send(a, "after the loss"), -1);  // reported, not silently lost
  EXPECT_NE(errno, 0);
}

TEST_F(SctpPairTest, ServerRestartReopensTheChannel) {
  Connect();
  ASSERT_EQ(Send(a, "one"), 0);
  ASSERT_TRUE(RunUntil([&] { return Texts(b) == 1; }));
  Clear();
  uint64_t mark = LogMark();
  // A full restart on the server side; its abort is lost, so the client sees the new
  // association as a restart of the old one.
  a.dropOut = true;
  oxsctp_deinit(a.ch);
  Deliver();
  a.dropOut = false;
  ASSERT_EQ(oxsctp_dtls_ready(a.ch, &a.cnx, 1), 0);
  ASSERT_TRUE(RunUntil([&] { return a.ch->state.load() == OXSCTP_OPEN; }));
  EXPECT_EQ(LogCount(mark, "SCTP_RESTART state=2"), 1);
  EXPECT_EQ(LogCount(mark, "reopening DCEP after COMM_UP."), 1);
  EXPECT_EQ(Ready(a), 1u);
  EXPECT_EQ(Ready(b), 1u);
  ASSERT_EQ(Send(a, "two"), 0);
  ASSERT_TRUE(RunUntil([&] { return Texts(b) == 1; }));
  ASSERT_EQ(Send(b, "three"), 0);
  ASSERT_TRUE(RunUntil([&] { return Texts(a) == 1; }));
}

// The end of a call as the peer sees it: the SCTP association ends (our close aborts it)
// and DTLS's close_notify follows, whichever side ends.
TEST_F(SctpPairTest, CallEndReachesThePeer) {
  Connect();
  a.capture = b.capture = &captured;
  uint64_t mark = LogMark();
  oxsctp_deinit(a.ch);
  ASSERT_TRUE(RunUntil([&] { return LogCount(mark, "SCTP_COMM_LOST") >= 1; }));
  bool abortSeen = false;
  for (const auto &c : captured) {
    // SCTP ABORT: chunk type 6 right after the 12-byte common header.
    if (c.from == 0 && c.packet.size() >= 16 && c.packet[12] == 6) abortSeen = true;
  }
  EXPECT_TRUE(abortSeen);
  EXPECT_EQ(SSL_get_shutdown(b.cnx.ssl) & SSL_RECEIVED_SHUTDOWN, 0);
  oxce_dtls_destroy_cnx(&a.cnx);
  Deliver();
  EXPECT_NE(SSL_get_shutdown(b.cnx.ssl) & SSL_RECEIVED_SHUTDOWN, 0) << "close_notify arrived";
  EXPECT_EQ(LogCount(mark, "dtls_callback: DTLS ALERT: close notify."), 2) << "written by one, read by the other";
}

// The handshake finishes on the network thread while the call ends on the state machine's:
// the channel's set-up and its close never work on one socket at the same time.
TEST_F(SctpPairTest, CallEndDuringTheChannelSetUpLeavesNoSocket) {
  std::atomic<bool> stop{false};
  std::thread end([&] {
    while (!stop.load()) oxsctp_deinit_call();
  });
  for (int i = 0; i < 300; ++i) oxsctp_dtls_ready_cb(1 + i % 2);
  stop = true;
  end.join();
  oxsctp_deinit_call();
  EXPECT_EQ(g_sctpChannel.sock.load(), nullptr);
}

// The engine's text call: 1 to 1536 bytes, never a frame's '#', only with SRTP.
TEST_F(SctpPairTest, InbandTextLimits) {
  Connect();
  struct {
    std::string text;
    int srtp;
    int result;
  } cases[] = {{std::string(1536, 'x'), 1, 0}, {std::string(1537, 'x'), 1, -1}, {"#not a frame", 1, -1},
               {"@annotation", 1, 0},           {"no srtp", 0, -1},             {"", 1, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    Clear();
    g_SMParam.call.srtpOn = c.srtp;
    EXPECT_EQ(VUDA_SendInbandDCMessage(c.text.data(), int(c.text.size())), c.result);
    RunUntil([&] { return Texts(b) > 0; }, 100);
    ASSERT_EQ(Texts(b), c.result == 0 ? 1u : 0u);
    if (c.result == 0) {
      EXPECT_EQ(Of(b.ch, EVENT, INBAND_DC_MESSAGE)[0].data.size(), c.text.size());
    }
  }
  g_SMParam.call.srtpOn = 0;
}

// An OPEN as a standard peer writes it (RFC 8832: any label, 32-bit reliability parameter,
// its own stream): the channel takes the peer's channel type and stream, and answers there.
TEST_F(SctpPairTest, StandardPeerOpenSetsPolicyValueAndStream) {
  struct {
    uint8_t type;
    uint16_t policy;
  } cases[] = {{0x00, OXSCTP_RELIABLE}, {0x80, OXSCTP_RELIABLE}, {0x01, OXSCTP_REXMIT},
               {0x81, OXSCTP_REXMIT},   {0x02, OXSCTP_TIMED},    {0x82, OXSCTP_TIMED}};
  a.capture = b.capture = &captured;
  Connect();
  uint16_t sid = 2;
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.type));
    sid += 2;
    const uint8_t open[14] = {DCEP_OPEN, c.type, 0, 0, 0x01, 0x02, 0x03, 0x04, 0, 2, 0, 0, 'd', 'c'};
    struct sctp_sndinfo info{};
    info.snd_sid = sid;
    info.snd_flags = SCTP_EOR;
    info.snd_ppid = htonl(OXSCTP_PPID_DCEP);
    captured.clear();
    ASSERT_GT(usrsctp_sendv(a.ch->sock.load(), open, sizeof open, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO,
                            0), 0);
    ASSERT_TRUE(RunUntil([&] { return b.ch->stream.load() == sid; }));
    EXPECT_EQ(b.ch->reliabilityPolicy.load(), c.policy);
    EXPECT_EQ(b.ch->reliabilityValue.load(), 0x01020304u);
    EXPECT_EQ(b.ch->state.load(), OXSCTP_CONNECTING);
    // The ACK went back on the peer's stream: DATA chunk (type 0) with PPID 50, payload 0x02.
    RunUntil([] { return false; }, 50);
    bool ackOnStream = false;
    for (const auto &p : captured) {
      if (p.from != 1) continue;
      for (size_t off = 12; off + 17 <= p.packet.size();) {
        const uint8_t *ch = p.packet.data() + off;
        size_t l = size_t(ch[2]) << 8 | ch[3];
        if (l < 4) break;
        uint32_t ppid = uint32_t(ch[12]) << 24 | uint32_t(ch[13]) << 16 | uint32_t(ch[14]) << 8 | ch[15];
        if (ch[0] == 0 && ppid == OXSCTP_PPID_DCEP && ch[16] == DCEP_ACK) ackOnStream = (ch[8] << 8 | ch[9]) == sid;
        off += (l + 3) & ~size_t(3);
      }
    }
    EXPECT_TRUE(ackOnStream);
  }
}

// ---- the packets as an independent reader sees them ----
void Put16(std::string &s, uint16_t v) { s.append(reinterpret_cast<const char *>(&v), 2); }
void Put32(std::string &s, uint32_t v) { s.append(reinterpret_cast<const char *>(&v), 4); }

// A pcap file of raw IPv4 packets (link type 228) carrying the SCTP packets, so that tshark
// reads them as SCTP with its data-channel dissector on PPID 50.
bool WritePcap(const std::string &path, const std::vector<Captured> &packets) {
  std::string f;
  Put32(f, 0xa1b2c3d4);
  Put16(f, 2);
  Put16(f, 4);
  Put32(f, 0);
  Put32(f, 0);
  Put32(f, 65535);
  Put32(f, 228);
  uint32_t t = 0;
  for (const auto &p : packets) {
    std::string ip(20, '\0');
    uint16_t total = uint16_t(20 + p.packet.size());
    ip[0] = 0x45;
    ip[2] = char(total >> 8);
    ip[3] = char(total);
    ip[8] = 64;
    ip[9] = char(132);
    const uint8_t src[4] = {127, 0, 0, uint8_t(1 + p.from)}, dst[4] = {127, 0, 0, uint8_t(2 - p.from)};
    std::memcpy(&ip[12], src, 4);
    std::memcpy(&ip[16], dst, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(uint8_t(ip[i]) << 8 | uint8_t(ip[i + 1]));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = char(~sum >> 8);
    ip[11] = char(~sum);
    Put32(f, ++t);
    Put32(f, 0);
    Put32(f, total);
    Put32(f, total);
    f += ip;
    f.append(reinterpret_cast<const char *>(p.packet.data()), p.packet.size());
  }
  std::ofstream out(path, std::ios::binary);
  out << f;
  return bool(out);
}

std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(SctpPairTest, TsharkReadsDcepOpenAckAndThePayloadProtocols) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  a.capture = b.capture = &captured;
  Connect();
  ASSERT_EQ(Send(a, "text"), 0);
  ASSERT_EQ(Send(a, std::string("#\0K", 3), 1), 0);
  ASSERT_TRUE(RunUntil([&] { return Texts(b) == 1; }));
  RunUntil([] { return false; }, 400);  // let the SACKs go out

  char dir[] = "/tmp/plv_dc_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/dc.pcap";
  ASSERT_TRUE(WritePcap(file, captured));
  std::string fields = RunCommand("tshark -r " + file +
                           " -Y 'sctp.data_payload_proto_id' -T fields -E separator=, -e ip.src -e sctp.data_sid"
                           " -e sctp.data_payload_proto_id -e rtcdc.message_type -e rtcdc.channel_type"
                           " -e rtcdc.reliability_parameter -e rtcdc.label_length -e rtcdc.protocol_length"
                           " -e rtcdc.label 2>/dev/null");
  std::remove(file.c_str());
  rmdir(dir);
  std::vector<std::string> lines;
  std::istringstream in(fields);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> expected = {
      "127.0.0.1,0x0001,50,3,0,0,15,0,VeskDataChannel",  // OPEN from the server
      "127.0.0.2,0x0001,50,2,,,,,",                      // ACK from the client
      "127.0.0.1,0x0001,51,,,,,,",                       // text
      "127.0.0.1,0x0001,53,,,,,,",                       // binary frame
  };
  EXPECT_EQ(lines, expected) << fields;
}

}  // namespace
namespace {

// usrsctp also reads the real clock (a chunk is resent only once its RTO has passed in real
// time), so this one runs on the system clock with a short RTO: a lost message is resent by
// the timer alone, with nothing arriving to drive it.
TEST_F(SctpPairTest, LostMessageIsResentByTheTimerAlone) {
  Connect();
  EngineClock_UseSystem();
  oxsctp_checktimer();
  for (Endpoint *e : {&a, &b}) {
    struct sctp_rtoinfo rto{};
    rto.srto_initial = 100;
    rto.srto_min = 50;
    rto.srto_max = 200;
    ASSERT_EQ(usrsctp_setsockopt(e->ch->sock.load(), IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto), 0);
  }
  for (Endpoint *from : {&b, &a}) {
    Endpoint *to = from == &a ? &b : &a;
    size_t before = Texts(*to);
    from->dropOut = true;
    ASSERT_EQ(Send(*from, "lost once"), 0);
    Deliver();
    from->dropOut = false;
    EXPECT_EQ(Texts(*to), before);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Texts(*to) == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      oxsctp_checktimer();
      Deliver();
    }
    EXPECT_EQ(Texts(*to), before + 1) << from->index;
  }
}

}  // namespace
