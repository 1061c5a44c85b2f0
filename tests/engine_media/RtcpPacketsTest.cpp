// RTCP builders against golden bytes, the parsers against damaged packets, and the same
// packets read by an independent dissector (tshark) when it is installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MediaTestUtil.h"
#include "vuda/internal/rtcp_packets.h"

using mt::Bytes;

namespace {

constexpr uint32_t kSender = 0x11111111;
constexpr uint32_t kMedia = 0x22222222;

// Runs one builder in a zeroed 512-byte buffer and keeps only the bytes it reports, so a refused
// build (0) becomes an empty vector. The return value is used as a length without a check. The
// argument is a plain function pointer, so the lambdas passed in cannot capture and must take
// their inputs from constants or locals of their own.
Bytes Build(int (*fn)(uint8_t *)) {
  uint8_t buf[512] = {};
  int n = fn(buf);
  return Bytes(buf, buf + n);
}

// `build` is a function rather than stored bytes, so both the byte comparison and the tshark test
// run the builder afresh. The tshark test matches its expected rows to this table by position.
struct Golden {
  const char *name;
  Bytes (*build)();
  Bytes want;
};

const Golden kGolden[] = {
    {"nack 10,11,30,31,32 -> two FCIs",
     [] {
       // A BLP bit n stands for PID + n + 1, so 11 is bit 0 of PID 10. 30 is 20 past 10, beyond
       // the 16 ids a mask can reach, and starts the second FCI.
       return Build([](uint8_t *b) {
         const uint16_t s[] = {10, 11, 30, 31, 32};
         return RTCP_BuildNack(b, kSender, kMedia, s, 5);
       });
     },
     {0x81, 0xCD, 0x00, 0x04,  // FMT 1, PT 205, length 4
      0x11, 0x11, 0x11, 0x11,  // sender
      0x22, 0x22, 0x22, 0x22,  // media source
      0x00, 0x0A, 0x00, 0x01,  // PID 10, BLP bit 0 (11)
      0x00, 0x1E, 0x00, 0x03}},  // PID 30, BLP bits 0-1 (31, 32)
    {"nack 10,25,26: 25 is bit 14, 26 opens an FCI",
     [] {
       return Build([](uint8_t *b) {
         // 25 - 10 - 1 = 14, hence mask 0x4000. 26 lies 16 past the PID and is expected in an FCI
         // of its own, not in bit 15, although RTCP_NackFciSeqs does expand bit 15 when reading.
         const uint16_t s[] = {10, 25, 26};
         return RTCP_BuildNack(b, kSender, kMedia, s, 3);
       });
     },
     {0x81, 0xCD, 0x00, 0x04, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,
      0x00, 0x0A, 0x40, 0x00,  // PID 10, bit 14
      0x00, 0x1A, 0x00, 0x00}},  // PID 26
    {"remb 64000: exponent 0",
     [] { return Build([](uint8_t *b) { return RTCP_BuildRemb(b, kSender, 64000, kMedia); }); },
     {0x8F, 0xCE, 0x00, 0x05, 0x11, 0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 'R', 'E', 'M', 'B',
      0x01, 0x00, 0xFA, 0x00,  // one SSRC, exp 0, mantissa 64000
      0x22, 0x22, 0x22, 0x22}},
    {"remb 1024000: exponent 2, mantissa 256000",
     [] { return Build([](uint8_t *b) { return RTCP_BuildRemb(b, kSender, 1024000, kMedia); }); },
     {0x8F, 0xCE, 0x00, 0x05, 0x11, 0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 'R', 'E', 'M', 'B',
      0x01, 0x0B, 0xE8, 0x00,  // exp 2 << 2 | 3, 0xE800
      0x22, 0x22, 0x22, 0x22}},
    {"sr at unix 0.5 s",
     [] {
       return Build([](uint8_t *b) {
         uint32_t sec, frac;
         // NTP counts from 1900, so Unix second 0 becomes 2208988800 (0x83AA7E80). The half second
         // is scaled to 2^32 units: 0.5 gives 0x80000000.
         RTCP_NtpFromUnixUs(500000, &sec, &frac);
         return RTCP_BuildSR(b, kSender, sec, frac, 0x01020304, 7, 700);
       });
     },
     {0x80, 0xC8, 0x00, 0x06, 0x11, 0x11, 0x11, 0x11,
      0x83, 0xAA, 0x7E, 0x80,  // NTP seconds 2208988800
      0x80, 0x00, 0x00, 0x00,  // fraction one half
      0x01, 0x02, 0x03, 0x04,  // RTP timestamp
      0x00, 0x00, 0x00, 0x07,  // packets
      0x00, 0x00, 0x02, 0xBC}},  // octets
    {"sdes cname of 16 characters",
     [] { return Build([](uint8_t *b) { return RTCP_BuildSDES(b, kSender, "abcdefghijklmnop"); }); },
     {0x81, 0xCA, 0x00, 0x06, 0x11, 0x11, 0x11, 0x11, 0x01, 0x10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
      'k', 'l', 'm', 'n', 'o', 'p', 0x00, 0x00}},
    {"sdes cname of 14 characters keeps its end octet",
     [] { return Build([](uint8_t *b) { return RTCP_BuildSDES(b, kSender, "abcdefghijklmn"); }); },
     {0x81, 0xCA, 0x00, 0x06, 0x11, 0x11, 0x11, 0x11, 0x01, 0x0E, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
      'k', 'l', 'm', 'n', 0x00, 0x00, 0x00, 0x00}},
    {"sdes empty cname",
     [] { return Build([](uint8_t *b) { return RTCP_BuildSDES(b, kSender, ""); }); },
     {0x81, 0xCA, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11, 0x01, 0x00, 0x00, 0x00}},
    {"rr one block",
     [] {
       return Build([](uint8_t *b) {
         // Fraction lost (8 bits) and cumulative lost (24 bits) share one word on the wire. The
         // extended sequence 0x00010005 means one wrap of the 16-bit counter, then sequence 5.
         RtcpReportBlock blk{kMedia, 0, 0, 0x00010005, 3, 0xAABBCCDD, 1};
         return RTCP_BuildRR(b, kSender, &blk, 1);
       });
     },
     {0x81, 0xC9, 0x00, 0x07, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,
      0x00, 0x00, 0x00, 0x00,  // fraction 0, cumulative 0
      0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00, 0x01}},
    {"fir",
     [] { return Build([](uint8_t *b) { return RTCP_BuildFir(b, kSender, kMedia, 9); }); },
     {0x84, 0xCE, 0x00, 0x04, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x09, 0, 0, 0}},
};

// Vector equality compares sizes too, so a missing or extra padding octet in the SDES cases fails
// just as a wrong byte does.
TEST(RtcpBuild, GoldenBytes) {
  for (const Golden &g : kGolden) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.build(), g.want);
  }
}

// A list that cannot be sent whole gives 0 instead of a shortened packet, so a caller must treat 0
// as nothing to send.
TEST(RtcpBuild, NackLimits) {
  uint8_t buf[512];
  uint16_t seqs[64];
  // 32 FCIs is the most one NACK carries; one more refuses the list.
  for (int i = 0; i < 33; ++i) seqs[i] = static_cast<uint16_t>(i * 100);
  // The ids are 100 apart, so no mask can cover a neighbour and each id costs a 4-byte FCI: 12
  // header bytes + 128 = 140.
  EXPECT_EQ(RTCP_BuildNack(buf, 1, 2, seqs, 32), 12 + 4 * 32);
  EXPECT_EQ(RTCP_BuildNack(buf, 1, 2, seqs, 33), 0);
  EXPECT_EQ(RTCP_BuildNack(buf, 1, 2, seqs, 0), 0);
  // Across the wrap: 65535 then 0 and 1 stay in one FCI.
  const uint16_t wrap[] = {65535, 0, 1};
  // Distances are taken modulo 2^16: 0 - 65535 is 1 (bit 0) and 1 - 65535 is 2 (bit 1), giving
  // mask 0x0003. Plain integer subtraction would go negative and split the list. One FCI makes 12
  // + 4 = 16 bytes.
  ASSERT_EQ(RTCP_BuildNack(buf, 1, 2, wrap, 3), 16);
  EXPECT_EQ(mt::Get16(buf + 12), 65535);
  EXPECT_EQ(mt::Get16(buf + 14), 0x0003);
}

TEST(RtcpParse, RoundTrips) {
  uint8_t buf[512];
  // 262143 (0x3FFFF) is the largest rate that fits the mantissa with exponent 0; 262144 is the
  // first to need exponent 1. The largest rate, 0xFFFFFFFF, takes exponent 14 and reads back as
  // 0xFFFFC000, which a 32-bit signed result could not hold.
  for (uint32_t rate : {0u, 1u, 64000u, 262143u, 262144u, 1024000u, 1024288u, 50000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(rate);
    int n = RTCP_BuildRemb(buf, 1, rate, 2);
    int64_t back = RTCP_ParseRemb(buf, n);
    // The mantissa keeps 18 bits: the value read back is the rate with its low bits cut.
    uint32_t exp = 0;
    while ((rate >> exp) > 0x3FFFF) ++exp;
    EXPECT_EQ(back, static_cast<int64_t>((rate >> exp) << exp));
  }
  // The first block fills the cumulative field up to 0x7FFFFF beside a fraction of 13, so a spill
  // between the two packed fields would show. The second block's values prove that the parser
  // steps on by a whole 24-byte block.
  RtcpReportBlock in[2] = {{5, 13, 0x7FFFFF, 0x20000, 40, 77, 1}, {6, 0, 3, 9, 0, 0, 0}};
  int n = RTCP_BuildRR(buf, 1, in, 2);
  RtcpReportBlock out[2];
  ASSERT_EQ(RTCP_ParseReportBlocks(buf, n, out, 2), 2);
  EXPECT_EQ(out[0].ssrc, 5u);
  EXPECT_EQ(out[0].fraction, 13);
  EXPECT_EQ(out[0].cumulative, 0x7FFFFFu);
  EXPECT_EQ(out[1].extSeq, 9u);
  // Edge list: exponent byte 0x0B, mantissa bytes E8 48.
  Bytes remb = {0x8F, 0xCE, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0x0B, 0xE8, 0x48, 0, 0, 0, 2};
  // 0x0B splits into exponent 2 and top mantissa bits 3, so the mantissa is 0x3E848 = 256072, and
  // 256072 << 2 = 1024288.
  EXPECT_EQ(RTCP_ParseRemb(remb.data(), static_cast<int>(remb.size())), 1024288);
  // Bit 0 of the mask adds 101 and bit 15 adds 116. One FCI can name its PID plus 16 masked ids,
  // so the output array must hold 17.
  RtcpNackFci fci{100, 0x8001};
  uint16_t seqs[17];
  ASSERT_EQ(RTCP_NackFciSeqs(fci, seqs), 3);
  EXPECT_EQ(seqs[0], 100);
  EXPECT_EQ(seqs[1], 101);
  EXPECT_EQ(seqs[2], 116);
}

// `want` is an exact return value: an error code, or the block count when the packet is accepted.
struct ParseCase {
  const char *name;
  Bytes pkt;
  int want;
};

// The header's length field counts 32-bit words minus one, so a value of 2 claims 12 bytes. The RR
// with count 2 has length 7, or 32 bytes: 8 of header and one 24-byte block, where two blocks
// would need 56. The accepted case returns 0 because it carries no blocks.
TEST(RtcpParse, DamagedPacketsAreRefused) {
  const ParseCase cases[] = {
      {"three bytes", {0x81, 0xC9, 0x00}, RTCP_ERR_SHORT},
      {"version 1", {0x41, 0xC9, 0x00, 0x01, 0, 0, 0, 1}, RTCP_ERR_VERSION},
      {"length past the bytes", {0x80, 0xC9, 0x00, 0x02, 0, 0, 0, 1}, RTCP_ERR_LENGTH},
      {"length exactly the bytes", {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 1}, 0},
      {"length one byte past the bytes", {0x80, 0xC9, 0x00, 0x01, 0, 0, 0}, RTCP_ERR_LENGTH},
      {"rr count 2 in a packet with room for 1",
       {0x82, 0xC9, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       RTCP_ERR_COUNT},
      {"sr shorter than its sender info", {0x80, 0xC8, 0x00, 0x01, 0, 0, 0, 1}, RTCP_ERR_LENGTH},
      {"sdes is no report", {0x81, 0xCA, 0x00, 0x01, 0, 0, 0, 1}, RTCP_ERR_TYPE},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.name);
    RtcpReportBlock b[4];
    EXPECT_EQ(RTCP_ParseReportBlocks(c.pkt.data(), static_cast<int>(c.pkt.size()), b, 4), c.want);
  }
  // The PLI is well formed at 12 bytes, so only its payload type, 206 instead of 205, can refuse
  // it. The first case ends after the sender SSRC, 4 bytes short of the fixed part of a NACK.
  const ParseCase nacks[] = {
      {"nack without media ssrc", {0x81, 0xCD, 0x00, 0x01, 0, 0, 0, 1}, RTCP_ERR_LENGTH},
      {"pli is not a nack", {0x81, 0xCE, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}, RTCP_ERR_TYPE},
      {"nack length past the bytes", {0x81, 0xCD, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2}, RTCP_ERR_LENGTH},
  };
  for (const ParseCase &c : nacks) {
    SCOPED_TRACE(c.name);
    RtcpNackFci f[4];
    EXPECT_EQ(RTCP_ParseNack(c.pkt.data(), static_cast<int>(c.pkt.size()), f, 4), c.want);
  }
  // A REMB too short for its bitrate word is refused as the wrong type, not as a bad length. In
  // the last case 24 bytes leave room for one SSRC after the 20 fixed bytes, while the count byte
  // says 2.
  const ParseCase rembs[] = {
      {"remb length 3", {0x8F, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B'}, RTCP_ERR_TYPE},
      {"remb without its name",
       {0x8F, 0xCE, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'X', 1, 0, 1, 0, 0, 0, 0, 2}, RTCP_ERR_TYPE},
      {"remb of zero ssrcs",
       {0x8F, 0xCE, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0, 1, 0}, RTCP_ERR_COUNT},
      {"remb counting more ssrcs than it holds",
       {0x8F, 0xCE, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 2, 0, 1, 0, 0, 0, 0, 2}, RTCP_ERR_COUNT},
  };
  for (const ParseCase &c : rembs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RTCP_ParseRemb(c.pkt.data(), static_cast<int>(c.pkt.size())), c.want);
  }
}

// The result is seconds in 24 bits, 18 of them fraction. 63.999999 s is about 16777215.7 units and
// must be cut to 0xFFFFFF; rounding up would give 2^24, which wraps to 0.
TEST(RtpClock, AbsSendTime) {
  EXPECT_EQ(RTP_AbsSendTime(0), 0u);
  EXPECT_EQ(RTP_AbsSendTime(500000), 1u << 17);       // half a second
  EXPECT_EQ(RTP_AbsSendTime(64000000), 0u);           // seconds wrap at 64
  EXPECT_EQ(RTP_AbsSendTime(63999999), 0xFFFFFFu);    // just below the wrap
}

// ---- tshark ----

std::string Which(const char *prog) {
  // `command -v` prints the program's path, or nothing when it is absent, so an empty result means
  // not installed.
  std::string cmd = std::string("command -v ") + prog + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  char line[512] = {};
  if (p) {
    if (!fgets(line, sizeof line, p)) line[0] = 0;
    pclose(p);
  }
  std::string s(line);
  while (!s.empty() && (s.back() == '\n')) s.pop_back();
  return s;
}

// One UDP datagram per packet, raw IPv4 link type, port 5002 decoded as RTCP.
void WritePcap(const std::string &path, const std::vector<Bytes> &packets) {
  std::ofstream f(path, std::ios::binary);
  // Integers go out in host byte order. A pcap reader learns that order from the magic number
  // written first, so no swapping is needed here, unlike in the IP and UDP headers below, which
  // are built big-endian by hand.
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
  u32(0xA1B2C3D4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  for (const Bytes &p : packets) {
    // A 20-byte IPv4 header without options: TTL 64, protocol 17 (UDP), loopback to loopback. The
    // total length in bytes 2 and 3 is filled in below; the header checksum stays zero.
    Bytes ip = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    uint16_t total = static_cast<uint16_t>(20 + 8 + p.size());
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    uint16_t ulen = static_cast<uint16_t>(8 + p.size());
    // Source port 0x1388 is 5000 and destination 0x138A is 5002, the port that the tshark command
    // maps to RTCP. A zero UDP checksum over IPv4 means none was computed.
    Bytes udp = {0x13, 0x88, 0x13, 0x8A, static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen), 0, 0};
    u32(0);
    u32(0);
    // Captured length and original length are equal, as nothing is cut off.
    u32(total);
    u32(total);
    f.write(reinterpret_cast<const char *>(ip.data()), static_cast<std::streamsize>(ip.size()));
    f.write(reinterpret_cast<const char *>(udp.data()), static_cast<std::streamsize>(udp.size()));
    f.write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size()));
  }
}

// Returns standard output only; the exit status is dropped. A command that fails or cannot start
// yields little or no text, which the caller notices by the line count.
std::string RunShell(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// The golden packets decoded by tshark: one line of fields per packet.
TEST(RtcpBuild, IndependentDissectorReadsTheFields) {
  std::string tshark = Which("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  std::vector<Bytes> pkts;
  for (const Golden &g : kGolden) pkts.push_back(g.build());
  char dir[] = "/tmp/plv_rtcp_XXXXXX";
  // mkdtemp writes the generated name over the X characters, so `dir` has to be a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pcap = std::string(dir) + "/rtcp.pcap";
  WritePcap(pcap, pkts);
  // HOME points to the scratch directory to keep settings under the user's home out of the result.
  // `occurrence=a` prints every instance of a field joined by commas, without which the second FCI
  // of a NACK would be lost.
  std::string cmd = "HOME=" + std::string(dir) + " " + tshark + " -n -r " + pcap +
                    " -d udp.port==5002,rtcp -T fields -E separator=';' -E occurrence=a -E aggregator=','"
                    " -e rtcp.pt -e rtcp.rtpfb.nack_pid -e rtcp.rtpfb.nack_blp -e rtcp.psfb.remb.fci.br_exp -e rtcp.psfb.remb.fci.br_mantissa"
                    " -e rtcp.timestamp.ntp.msw -e rtcp.timestamp.ntp.lsw -e rtcp.sdes.text"
                    " -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr -e rtcp.psfb.fir.fci.csn 2>/dev/null";
  std::string out = RunShell(cmd);
  std::vector<std::string> lines;
  size_t at = 0;
  // Blank lines are kept, so that line i still belongs to packet i. A last line without a newline
  // is taken up to the end of the output.
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), pkts.size()) << out;
  // Columns: type; NACK lost ids; NACK bitmasks; REMB exponent; mantissa; NTP seconds;
  // NTP fraction; CNAME; fraction lost; cumulative lost; FIR sequence.
  const char *want[] = {
      "205;10,11,30,31,32;0x0001,0x0003;;;;;;;;",
      "205;10,25,26;0x4000,0x0000;;;;;;;;",
      "206;;;0;64000;;;;;;",
      "206;;;2;256000;;;;;;",
      "200;;;;;2208988800;2147483648;;;;",
      "202;;;;;;;abcdefghijklmnop;;;",
      "202;;;;;;;abcdefghijklmn;;;",
      "202;;;;;;;;;;",
      "201;;;;;;;;0;0;",
      "206;;;;;;;;;;9",
  };
  // The loop is bounded by the packets, not by `want`, so a new golden entry needs a row at the
  // same position above.
  for (size_t i = 0; i < pkts.size(); ++i) {
    SCOPED_TRACE(kGolden[i].name);
    EXPECT_EQ(lines[i], want[i]);
  }
  RunShell(std::string("rm -rf ") + dir);
}

}  // namespace
