// RTCP packets the engine builds and reads (RFC 3550, RFC 4585, RFC 5104, REMB draft).
// Builders write into the caller's buffer and return the packet length; parsers take a
// pointer and a length, check every declared length and count against it, and return
// RTCP_ERR_* on anything that does not fit.
//
//  Common header (every packet)
//   0               1               2               3
//  +-+-+-+-+-+-+-+-+---------------+-------------------------------+
//  |V=2|P| cnt/FMT |  packet type  |  length (32-bit words - 1)    |
//  +---------------+---------------+-------------------------------+
//  |                     SSRC of packet sender                     |
//  +---------------------------------------------------------------+
#pragma once

#include <cstdint>

constexpr uint8_t RTCP_SR = 200;
constexpr uint8_t RTCP_RR = 201;
constexpr uint8_t RTCP_SDES = 202;
constexpr uint8_t RTCP_RTPFB = 205;
constexpr uint8_t RTCP_PSFB = 206;

constexpr int RTCP_ERR_SHORT = -1;    // fewer bytes than the packet needs
constexpr int RTCP_ERR_VERSION = -2;  // version other than 2
constexpr int RTCP_ERR_LENGTH = -3;   // declared length past the bytes or too small
constexpr int RTCP_ERR_COUNT = -4;    // count of blocks or FCIs past the packet
constexpr int RTCP_ERR_TYPE = -5;     // not the packet this parser reads

constexpr int RTCP_NACK_MAX_FCI = 32;
constexpr uint32_t NTP_UNIX_OFFSET = 2208988800u;

struct RtcpReportBlock {
  uint32_t ssrc;
  uint8_t fraction;
  uint32_t cumulative;  // 24 bits
  uint32_t extSeq;
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;
};

struct RtcpNackFci {
  uint16_t pid;
  uint16_t blp;
};

// NTP time of a Unix time in microseconds: seconds + 2208988800 (mod 2^32), fraction
// rounded from the microseconds.
void RTCP_NtpFromUnixUs(uint64_t unixUs, uint32_t *ntpSec, uint32_t *ntpFrac);
inline uint32_t RTCP_NtpMiddle(uint32_t sec, uint32_t frac) { return (sec << 16) | (frac >> 16); }

//  SR (28 bytes): 80 C8 00 06, SSRC, NTP sec, NTP frac, RTP timestamp, packets, octets
int RTCP_BuildSR(uint8_t *out, uint32_t ssrc, uint32_t ntpSec, uint32_t ntpFrac, uint32_t rtpTs,
                 uint32_t packets, uint32_t octets);
//  SDES (12 + name, to a word): 81 CA, L, SSRC, 01, n, name, zero bytes (at least one, the
//  item list's end). Name at most 255 characters.
int RTCP_SDESLength(int cnameLen);
int RTCP_BuildSDES(uint8_t *out, uint32_t ssrc, const char *cname);
//  RR: (80 | n) C9, 1 + 6n, SSRC, n report blocks of 24 bytes (n 0..2 here)
int RTCP_BuildRR(uint8_t *out, uint32_t ssrc, const RtcpReportBlock *blocks, int n);
//  Generic NACK: 81 CD, 2 + k, sender SSRC, media SSRC, k x (PID 16, BLP 16). `seqs` in
//  ascending order; an entry within PID + 16 sets a bit, any other opens an FCI. 0 when the
//  list is empty or would need more than RTCP_NACK_MAX_FCI FCIs.
int RTCP_BuildNack(uint8_t *out, uint32_t sender, uint32_t media, const uint16_t *seqs, int count);
//  FIR (20 bytes): 84 CE 00 04, sender SSRC, media SSRC, FCI SSRC, seq, 3 zero bytes
int RTCP_BuildFir(uint8_t *out, uint32_t sender, uint32_t media, uint8_t seq);
//  REMB (24 bytes): 8F CE 00 05, sender SSRC, 0, "REMB", 1, exp << 2 | mantissa >> 16,
//  mantissa low 16, SSRC
int RTCP_BuildRemb(uint8_t *out, uint32_t sender, uint32_t bitrate, uint32_t ssrc);

// Header of one packet of a compound. Checks version and that (length + 1) x 4 bytes are
// there; returns that byte count or an error.
struct RtcpHeader {
  uint8_t count;  // report count or FMT
  uint8_t type;
  uint16_t length;  // in words, minus one
  int bytes;        // (length + 1) * 4
};
int RTCP_ParseHeader(const uint8_t *p, int len, RtcpHeader *h);
// Report blocks of an SR or RR: up to `max` blocks into `out`; the count is the header's
// report count, checked against the packet's length. Number read or an error.
int RTCP_ParseReportBlocks(const uint8_t *pkt, int len, RtcpReportBlock *out, int max);
// SR sender info: NTP middle 32 bits. Error when the packet is shorter than 28 bytes.
int RTCP_ParseSRInfo(const uint8_t *pkt, int len, uint32_t *ntpSec, uint32_t *ntpFrac);
// Generic NACK FCIs: number read (up to `max`) or an error.
int RTCP_ParseNack(const uint8_t *pkt, int len, RtcpNackFci *out, int max);
// REMB: bit rate, or an error when the packet is not a REMB of at least one SSRC.
int64_t RTCP_ParseRemb(const uint8_t *pkt, int len);
// Sequence numbers a FCI names: PID, then PID + 1 + n for each bit n set. Count written (<= 17).
int RTCP_NackFciSeqs(RtcpNackFci fci, uint16_t *out);

// 24-bit abs-send-time (6.18 fixed-point seconds) of a Unix time in microseconds.
uint32_t RTP_AbsSendTime(uint64_t unixUs);
