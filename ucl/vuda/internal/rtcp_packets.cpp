/*
 * Turns send statistics, loss lists and bandwidth figures into RTCP packets, reads the peer's
 * packets back, and converts Unix time to the two wire clock formats. No function keeps state
 * between calls. Builders are not told the buffer's size, so the caller must have room for the
 * largest result. The packet parsers all run RTCP_ParseHeader first, which ties the declared size
 * to the bytes at hand; their later checks compare against that declared size, not against len.
 * Entries from RTCP_ParseNack become sequence numbers through RTCP_NackFciSeqs.
 */
#include "vuda/internal/rtcp_packets.h"
#include "vuda/internal/wire_bytes.h"

#include <cstring>

namespace {

using wire::Put16;
using wire::Put32;
using wire::Get16;
using wire::Get32;

}  // namespace

void RTCP_NtpFromUnixUs(uint64_t unixUs, uint32_t *ntpSec, uint32_t *ntpFrac) {
  uint64_t sec = unixUs / 1000000;
  // Below 1000000, so the shift by 32 fits in 64 bits and rounding cannot carry into the seconds:
  // 999999 gives 4294963001, and 500000 gives exactly 2^31.
  uint64_t us = unixUs % 1000000;
  *ntpSec = static_cast<uint32_t>(sec + NTP_UNIX_OFFSET);
  *ntpFrac = static_cast<uint32_t>(((us << 32) + 500000) / 1000000);
}

int RTCP_BuildSR(uint8_t *out, uint32_t ssrc, uint32_t ntpSec, uint32_t ntpFrac, uint32_t rtpTs,
                 uint32_t packets, uint32_t octets) {
  // Version 2 with a report count of 0: this SR carries sender info only, so
  // RTCP_ParseReportBlocks finds no blocks in it.
  out[0] = 0x80;
  out[1] = RTCP_SR;
  Put16(out + 2, 6);
  Put32(out + 4, ssrc);
  Put32(out + 8, ntpSec);
  Put32(out + 12, ntpFrac);
  Put32(out + 16, rtpTs);
  Put32(out + 20, packets);
  Put32(out + 24, octets);
  return 28;
}

int RTCP_SDESLength(int cnameLen) {
  // header 4, SSRC 4, type 1, length 1, the name, and the null item that ends the list
  return (10 + cnameLen + 1 + 3) & ~3;
}

int RTCP_BuildSDES(uint8_t *out, uint32_t ssrc, const char *cname) {
  size_t n = cname ? strnlen(cname, 255) : 0;
  int total = RTCP_SDESLength(static_cast<int>(n));
  // Clearing the whole length first supplies both the null item and the padding. A 5-character
  // name gives (10 + 5 + 4) & ~3 = 16 bytes, the last one zero.
  std::memset(out, 0, static_cast<size_t>(total));
  out[0] = 0x81;
  out[1] = RTCP_SDES;
  Put16(out + 2, static_cast<uint32_t>(total / 4 - 1));
  Put32(out + 4, ssrc);
  out[8] = 1;  // CNAME
  out[9] = static_cast<uint8_t>(n);
  if (n) std::memcpy(out + 10, cname, n);
  return total;
}

//  Report block (24 bytes)
//  +---------------------------------------------------------------+
//  |                 SSRC of the source reported on                |
//  +---------------+-----------------------------------------------+
//  | fraction lost |       cumulative number of packets lost       |
//  +---------------+-----------------------------------------------+
//  |           extended highest sequence number received           |
//  |                      interarrival jitter                      |
//  |                         last SR (LSR)                         |
//  |                   delay since last SR (DLSR)                  |
//  +---------------------------------------------------------------+
int RTCP_BuildRR(uint8_t *out, uint32_t ssrc, const RtcpReportBlock *blocks, int n) {
  // The count field has 5 bits; a larger n would spill into the padding and version bits. With n =
  // 0 the result is a valid 8-byte report and blocks is not read.
  if (n < 0 || n > 31) return 0;
  out[0] = static_cast<uint8_t>(0x80 | n);
  out[1] = RTCP_RR;
  Put16(out + 2, static_cast<uint32_t>(1 + 6 * n));
  Put32(out + 4, ssrc);
  uint8_t *b = out + 8;
  for (int i = 0; i < n; ++i, b += 24) {
    Put32(b, blocks[i].ssrc);
    // The mask keeps the loss count out of the fraction's byte, which shares this word.
    Put32(b + 4, (static_cast<uint32_t>(blocks[i].fraction) << 24) | (blocks[i].cumulative & 0x7FFFFF));
    Put32(b + 8, blocks[i].extSeq);
    Put32(b + 12, blocks[i].jitter);
    Put32(b + 16, blocks[i].lsr);
    Put32(b + 20, blocks[i].dlsr);
  }
  return 8 + 24 * n;
}

// Keeps one open entry (pid, blp) and writes it only when the next one opens or the list ends. For
// 100, 101, 103, 120: offsets 1 and 3 set bits 0 and 2 (blp 5), then 120 opens a second entry,
// giving 20 bytes. The buffer needs up to 140 bytes.
int RTCP_BuildNack(uint8_t *out, uint32_t sender, uint32_t media, const uint16_t *seqs, int count) {
  if (count <= 0) return 0;
  int k = 0;
  uint8_t *fci = out + 12;
  uint16_t pid = 0;
  uint16_t blp = 0;
  for (int i = 0; i < count; ++i) {
    uint16_t s = seqs[i];
    // The 16-bit difference carries on across the wrap: 0 after 65535 is offset 1.
    uint16_t d = static_cast<uint16_t>(s - pid);
    // Until k is above 0, pid is only a placeholder, and a first number such as 5 would pass for
    // an offset from it.
    if (k > 0 && d >= 1 && d < 16) {
      blp = static_cast<uint16_t>(blp | (1u << (d - 1)));
      continue;
    }
    if (k > 0) {
      Put16(fci + 4 * (k - 1), pid);
      Put16(fci + 4 * (k - 1) + 2, blp);
    }
    // Entries may already be in the buffer here, but the header is not, so the caller must go by
    // the returned 0.
    if (k == RTCP_NACK_MAX_FCI) return 0;
    ++k;
    pid = s;
    blp = 0;
  }
  Put16(fci + 4 * (k - 1), pid);
  Put16(fci + 4 * (k - 1) + 2, blp);
  out[0] = 0x81;
  out[1] = RTCP_RTPFB;
  Put16(out + 2, static_cast<uint32_t>(2 + k));
  Put32(out + 4, sender);
  Put32(out + 8, media);
  return 12 + 4 * k;
}

int RTCP_BuildFir(uint8_t *out, uint32_t sender, uint32_t media, uint8_t seq) {
  out[0] = 0x84;
  out[1] = RTCP_PSFB;
  Put16(out + 2, 4);
  Put32(out + 4, sender);
  Put32(out + 8, media);
  Put32(out + 12, media);
  out[16] = seq;
  out[17] = out[18] = out[19] = 0;
  return 20;
}

int RTCP_BuildRemb(uint8_t *out, uint32_t sender, uint32_t bitrate, uint32_t ssrc) {
  uint32_t exp = 0;
  while ((bitrate >> exp) > 0x3FFFF) ++exp;
  // The smallest shift that fits 18 bits keeps the most precision; bits shifted out round the rate
  // down. 1000000 gives exp 2 and mantissa 250000, so byte 17 is 11 and the low half 53392.
  uint32_t mantissa = bitrate >> exp;
  out[0] = 0x8F;
  out[1] = RTCP_PSFB;
  Put16(out + 2, 5);
  Put32(out + 4, sender);
  Put32(out + 8, 0);
  std::memcpy(out + 12, "REMB", 4);
  out[16] = 1;
  out[17] = static_cast<uint8_t>((exp << 2) | (mantissa >> 16));
  Put16(out + 18, mantissa & 0xFFFF);
  Put32(out + 20, ssrc);
  return 24;
}

int RTCP_ParseHeader(const uint8_t *p, int len, RtcpHeader *h) {
  if (len < 4) return RTCP_ERR_SHORT;
  if ((p[0] >> 6) != 2) return RTCP_ERR_VERSION;
  h->count = p[0] & 0x1F;
  h->type = p[1];
  h->length = Get16(p + 2);
  h->bytes = (h->length + 1) * 4;
  // The fields of h are already filled in when this fails. On success the returned size is also
  // the step to the next packet of a compound.
  if (h->bytes > len) return RTCP_ERR_LENGTH;
  return h->bytes;
}

int RTCP_ParseReportBlocks(const uint8_t *pkt, int len, RtcpReportBlock *out, int max) {
  RtcpHeader h;
  int r = RTCP_ParseHeader(pkt, len, &h);
  if (r < 0) return r;
  int start;
  if (h.type == RTCP_SR)
    start = 28;
  else if (h.type == RTCP_RR)
    start = 8;
  else
    return RTCP_ERR_TYPE;
  if (h.bytes < start) return RTCP_ERR_LENGTH;
  // The full declared count must fit, even when max asks for fewer blocks; bytes after the last
  // block are accepted.
  if (start + 24 * h.count > h.bytes) return RTCP_ERR_COUNT;
  int n = h.count < max ? h.count : max;
  for (int i = 0; i < n; ++i) {
    const uint8_t *b = pkt + start + 24 * i;
    out[i].ssrc = Get32(b);
    out[i].fraction = b[4];
    out[i].cumulative = Get32(b + 4) & 0xFFFFFF;
    out[i].extSeq = Get32(b + 8);
    out[i].jitter = Get32(b + 12);
    out[i].lsr = Get32(b + 16);
    out[i].dlsr = Get32(b + 20);
  }
  return n;
}

int RTCP_ParseSRInfo(const uint8_t *pkt, int len, uint32_t *ntpSec, uint32_t *ntpFrac) {
  RtcpHeader h;
  int r = RTCP_ParseHeader(pkt, len, &h);
  if (r < 0) return r;
  if (h.type != RTCP_SR) return RTCP_ERR_TYPE;
  // An SR without its whole sender info is refused, although only bytes 8 to 15 are read. The
  // outputs are untouched on error.
  if (h.bytes < 28) return RTCP_ERR_LENGTH;
  *ntpSec = Get32(pkt + 8);
  *ntpFrac = Get32(pkt + 12);
  return 0;
}

int RTCP_ParseNack(const uint8_t *pkt, int len, RtcpNackFci *out, int max) {
  RtcpHeader h;
  int r = RTCP_ParseHeader(pkt, len, &h);
  if (r < 0) return r;
  if (h.type != RTCP_RTPFB || h.count != 1) return RTCP_ERR_TYPE;
  if (h.bytes < 12) return RTCP_ERR_LENGTH;
  // A packet of exactly 12 bytes holds no entries and yields 0, which is not an error.
  int k = (h.bytes - 12) / 4;
  int n = k < max ? k : max;
  for (int i = 0; i < n; ++i) {
    out[i].pid = Get16(pkt + 12 + 4 * i);
    out[i].blp = Get16(pkt + 14 + 4 * i);
  }
  return n;
}

// The 64-bit result keeps rates above 2^31 apart from the negative error codes.
int64_t RTCP_ParseRemb(const uint8_t *pkt, int len) {
  RtcpHeader h;
  int r = RTCP_ParseHeader(pkt, len, &h);
  if (r < 0) return r;
  if (h.type != RTCP_PSFB || h.count != 15) return RTCP_ERR_TYPE;
  // The size tests come before the comparison so that it reads only bytes inside the packet.
  if (h.length <= 3 || h.bytes < 20 || std::memcmp(pkt + 12, "REMB", 4) != 0) return RTCP_ERR_TYPE;
  if (pkt[16] == 0) return RTCP_ERR_COUNT;
  if (20 + 4 * pkt[16] > h.bytes) return RTCP_ERR_COUNT;
  uint64_t mantissa = (static_cast<uint64_t>(pkt[17] & 3) << 16) | (pkt[18] << 8) | pkt[19];
  int exp = pkt[17] >> 2;
  uint64_t v = mantissa << exp;
  // Beyond 32 bits nobody means it; it still fits the figure the sender is capped to.
  return static_cast<int64_t>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v);
}

int RTCP_NackFciSeqs(RtcpNackFci fci, uint16_t *out) {
  int n = 0;
  out[n++] = fci.pid;
  // The cast wraps the sum: pid 65535 with bit 0 set names 0. A full mask writes 17 numbers, so
  // out needs that much room.
  for (int b = 0; b < 16; ++b)
    if (fci.blp & (1u << b)) out[n++] = static_cast<uint16_t>(fci.pid + 1 + b);
  return n;
}

uint32_t RTP_AbsSendTime(uint64_t unixUs) {
  uint64_t sec = unixUs / 1000000;
  uint64_t us = unixUs % 1000000;
  // The fraction stays below 2^18, so the OR cannot touch the seconds; the value wraps every 64 s.
  // At 1.5 s it is 262144 + 131072 = 393216.
  return static_cast<uint32_t>(((sec % 64) << 18) | ((us << 18) / 1000000)) & 0xFFFFFF;
}
