// Receive side of the media path: the demultiplexer, receive statistics, RTCP handling,
// conference-server packets and the network-quality figures. Network thread only.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/network.h"
#include "vuda/internal/rtcp_packets.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/rtp_media_internal.h"
#include "vuda/internal/wire_bytes.h"

namespace {

using wire::Get16;
using wire::Get32;

// Indexed by medium number. ApplyReportBlock, its one user here, picks audio, video or share, so
// the fourth entry is not reached from there.
const char *kMediumName[] = {"AUDIO", "VIDEO", "SHARE", "VIDEO"};

// The handlers call this before decryption with the length as received, so these counters also
// include packets that later fail authentication, unlike the RTCP statistics.
void Count(NetMedia *m, int counter, int bytes) { BWS_Update(&m->counters[counter], bytes, CurrentTimeMs()); }

// The data channel has its timers checked on the back of incoming packets: NET_BundlePacket calls
// this once a packet has been dealt with.
void Tick(NetMedia *m) {
  if (m->targets.dataChannelTick) m->targets.dataChannelTick();
}

// Compares family, port and address field by field, because a memcmp of the whole storage would
// also compare padding and unused bytes. Both sides are in network byte order, so nothing is
// swapped. An IPv4 address and its IPv6-mapped form do not match, as their families differ.
bool SameAddress(const sockaddr_storage *a, const sockaddr_storage *b) {
  if (a->ss_family != b->ss_family) return false;
  if (a->ss_family == AF_INET) {
    const auto *x = reinterpret_cast<const sockaddr_in *>(a);
    const auto *y = reinterpret_cast<const sockaddr_in *>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->ss_family == AF_INET6) {
    const auto *x = reinterpret_cast<const sockaddr_in6 *>(a);
    const auto *y = reinterpret_cast<const sockaddr_in6 *>(b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// Conference frames and DTLS coming by UDP are taken only from where media goes: the peer
// on a direct path, the relay on a relayed one.
bool FromDestination(NetMedia *m, int path, const sockaddr_storage *from) {
  // Tunnel frames come with a null source address, so there is nothing to compare.
  if (path == MEDIAPATH_TUNNEL) return true;
  sockaddr_storage dest;
  int kind = m->io.destination(&dest);
  // On the relay path the kind of destination decides alone; `from` and `dest` are not compared.
  if (path == MEDIAPATH_RELAY) return kind == MEDIADEST_RELAY;
  return kind == MEDIADEST_UDP && from && SameAddress(from, &dest);
}

// Payload of an RTP packet: after the CSRC list and the extension, before the padding.
bool RtpPayload(const uint8_t *pkt, int len, int *off, int *plen) {
  // The outputs are written only on success. Example: first byte 0x90 (extension, no CSRC) with an
  // extension of 2 words gives 12 + 4 + 8, so the payload starts at 24.
  if (len < 12) return false;
  int o = 12 + 4 * (pkt[0] & 0x0F);
  if (pkt[0] & 0x10) {
    if (o + 4 > len) return false;
    // The extension's length field counts 32-bit words and leaves out its own 4-byte header.
    o += 4 + 4 * Get16(pkt + o + 2);
  }
  int pad = 0;
  if (pkt[0] & 0x20) {
    // The last byte gives the padding size including itself, so 0 is invalid.
    pad = pkt[len - 1];
    if (pad == 0) return false;
  }
  // Also catches a CSRC list running past the end when there is no extension. Equality passes, so
  // a payload of 0 bytes is a success and callers that read payload bytes must check `plen` first.
  if (o + pad > len) return false;
  *off = o;
  *plen = len - o - pad;
  return true;
}

// Unprotects with the stream's session; false (and the line logged) on failure.
bool Unprotect(NetMedia *m, int sd, uint8_t *pkt, int *len, const char *errFmt) {
  // Works in place: on success `pkt` holds plain data and `*len` has shrunk by the authentication
  // data. The acquired reference keeps the session alive during the call and is given back
  // straight after. An empty slot yields -1 and is treated like a failed authentication.
  SrtpSession *s = SrtpSlot_Acquire(&m->streams[sd].srtp);
  int err = s ? SrtpSession_Unprotect(s, pkt, len) : -1;
  SrtpSession_Unref(s);
  if (err != 0) {
    LogWrite(errFmt, err);
    return false;
  }
  return true;
}

// Receive statistics feed the reports the peer's sender adapts to: only packets that pass
// authentication count (with their length as received); a forged one changes nothing.
bool HandleMainVideo(NetMedia *m, uint8_t *pkt, int len) {
  // The arrival time is taken before decryption, so the time spent decrypting does not show up as
  // jitter.
  uint32_t now = CurrentTimeMs();
  Count(m, BWS_VIDEO_IN, len);
  // Unprotect shortens `len`; the statistics need the size that travelled.
  const int received = len;
  if (!Unprotect(m, SD_VIDEO_IN, pkt, &len, "E/NETWORK_VUDA : TarvelBundleDeal: VideoBundle Error while decoding the srtp frame (%d)\n"))
    return false;
  // 90 is the video clock in ticks per millisecond (90 kHz). It converts arrival times to RTP
  // timestamp units for the jitter.
  NET_UpdateBWManagement(&m->rtcp[MEDIUM_VIDEO], pkt, received, now, 90);
  int off, plen;
  // The result says whether the packet was authentic, not whether it was delivered: a malformed
  // but authentic packet still returns true, and the caller then runs the data channel's timer
  // check.
  if (!RtpPayload(pkt, len, &off, &plen)) return true;
  // RtcpMedium uses this to recognise which stream a report's sender belongs to.
  m->streams[SD_VIDEO_IN].lastRemoteSsrc = Get32(pkt + 8);
  // The RTP timestamp is the fallback: the extension parser overwrites it only if it finds the
  // absolute send time.
  uint32_t sendTime = Get32(pkt + 4);
  NET_parse_rtp_hdr_extensions(pkt, len, &sendTime, m->streams[SD_VIDEO_IN].extWord);
  if ((NET_GetSendReceiveMode() & 2) && m->targets.rbeIncoming) m->targets.rbeIncoming(now, plen, sendTime, 1);
  // The fourth argument is 0 when the marker bit is set and 1 otherwise.
  NET_HandleVideoPayload(nullptr, Get16(pkt + 2), plen, (pkt[1] & 0x80) ? 0 : 1, pkt + off);
  return true;
}

bool HandleVideoRtx(NetMedia *m, uint8_t *pkt, int len) {
  // Without a request of ours the packet is dropped before it is counted or decrypted. It returns
  // true, so the timer check still runs.
  if (!NETVideo_NackRequested(m)) {
    LogWriteText("I/NETWORK_VUDA : TarvelBundleDeal: VideoRTXPayload: nack not requested\n");
    return true;
  }
  Count(m, BWS_VIDEO_IN, len);
  const uint32_t now = CurrentTimeMs();
  const int received = len;
  if (!Unprotect(m, SD_VIDEO_IN, pkt, &len, "E/NETWORK_VUDA : TarvelBundleDeal: VideoBundle RTX Error while decoding the srtp frame (%d)\n"))
    return false;
  // Resends have their own record. Their separate sequence numbers and late timing would otherwise
  // spoil the loss and jitter figures of the main video.
  NET_UpdateBWManagement(&m->rtcp[MEDIUM_VIDEO_RTX], pkt, received, now, 90);
  m->rtxReceived = 1;
  int off, plen;
  // A retransmission's payload opens with the 2-byte sequence number of the packet it repeats,
  // which must be there before it is read.
  if (!RtpPayload(pkt, len, &off, &plen) || plen < 2) return true;
  // Delivered under the original sequence number, as if the lost packet had arrived: with `plen`
  // 1002, the 1000 bytes behind the number are passed on. The marker bit comes from the
  // retransmission's header.
  NET_HandleVideoPayload(nullptr, Get16(pkt + off), plen - 2, (pkt[1] & 0x80) ? 0 : 1, pkt + off + 2);
  return true;
}

// Passive video shares the main video's SRTP session but leaves the receive statistics and
// `lastRemoteSsrc` alone, so reports describe the main stream.
bool HandlePassiveVideo(NetMedia *m, uint8_t *pkt, int len) {
  Count(m, BWS_PASSIVE_VIDEO_IN, len);
  if (!Unprotect(m, SD_VIDEO_IN, pkt, &len, "E/NETWORK_VUDA : TarvelBundleDeal: VideoBundle Passive Error while decoding the srtp frame (%d)\n"))
    return false;
  int off, plen;
  // The payload starts with a 3-byte prefix: the second byte goes to the receiver and the top bit
  // of the third takes the role the RTP marker has for main video.
  if (!RtpPayload(pkt, len, &off, &plen) || plen < 3) return true;
  // Here there is no fallback to the RTP timestamp: 0 means no send time was found, and the
  // bandwidth estimator is then not fed.
  uint32_t ast = 0;
  NET_parse_rtp_hdr_extensions(pkt, len, &ast, m->streams[SD_VIDEO_IN].extWord);
  if (ast != 0 && m->targets.rbeIncoming) m->targets.rbeIncoming(CurrentTimeMs(), plen, ast, 1);
  const uint8_t *p = pkt + off;
  if (!m->targets.videoPassive) {
    LogWrite("I/NETWORK_VUDA : TarvelBundleDeal: VID_GetNextAvailableSlot (passive) failure payloadlen=%u\n",
             static_cast<unsigned>(plen));
    return true;
  }
  m->targets.videoPassive(p[1], p + 3, plen - 3, (p[2] & 0x80) ? 0 : 1);
  return true;
}

bool HandleAudio(NetMedia *m, uint8_t *pkt, int len) {
  Count(m, BWS_AUDIO_IN, len);
  const uint32_t now = CurrentTimeMs();
  const int received = len;
  if (!Unprotect(m, SD_AUDIO_IN, pkt, &len, "E/NETWORK_VUDA : TarvelBundleDeal: AudioBundle Error while decoding the srtp frame (%d)\n"))
    return false;
  // Audio timestamps run at 48 ticks per millisecond (48 kHz).
  NET_UpdateBWManagement(&m->rtcp[MEDIUM_AUDIO], pkt, received, now, 48);
  int off, plen;
  if (!RtpPayload(pkt, len, &off, &plen)) return true;
  m->streams[SD_AUDIO_IN].lastRemoteSsrc = Get32(pkt + 8);
  if (m->targets.audio) m->targets.audio(pkt + off, plen, Get16(pkt + 2));
  return true;
}

bool HandleShare(NetMedia *m, uint8_t *pkt, int len, bool rtx) {
  Count(m, BWS_SHARE_IN, len);
  StreamDescriptor &sd = m->streams[SD_SHARE_IN];
  // The exchange reads and clears the request in one step, so it is carried out once. It must come
  // before Unprotect, so that this packet already meets a session without the old stream state.
  if (m->shareRemoveStreams.exchange(0)) {
    LogWriteText("I/NETWORK_VUDA : TarvelBundleDeal: ShareBundle removing streams from SRTP\n");
    SrtpSession *s = SrtpSlot_Acquire(&sd.srtp);
    if (s) {
      int err = SrtpSession_RemoveStream(s, sd.ssrc);
      if (err) LogWrite("E/NETWORK_VUDA : TarvelBundleDeal: ShareBundle Error %d srtp_remove_stream for ssrc %u\n", err, sd.ssrc);
      // The share's retransmission SSRC of the call parameters (0x0142) is the third one.
      if (sd.ssrc3) {
        err = SrtpSession_RemoveStream(s, sd.ssrc3);
        if (err)
          LogWrite("E/NETWORK_VUDA : TarvelBundleDeal: ShareBundle Error %d srtp_remove_stream for ssrcrtx %u\n", err, sd.ssrc3);
      }
      SrtpSession_Unref(s);
    }
  }
  if (!Unprotect(m, SD_SHARE_IN, pkt, &len, "E/NETWORK_VUDA : TarvelBundleDeal: ShareBundle Error while decoding the srtp frame (%d)\n"))
    return false;
  int off, plen;
  if (!RtpPayload(pkt, len, &off, &plen)) return true;
  sd.lastRemoteSsrc = Get32(pkt + 8);
  if (!m->targets.share) {
    LogWrite("I/NETWORK_VUDA : TarvelBundleDeal: SHARE_GetNextAvailableSlot failure framelen=%u\n", static_cast<unsigned>(len));
    return true;
  }
  // The two modes hand over different things: here the bare payload with offset 0, below the whole
  // RTP packet with the offset at which its payload starts.
  if (!m->webrtcShare) {
    m->targets.share(pkt + off, plen, 0);
    return true;
  }
  if (rtx) {
    // Back to the packet it repeats: its header with the original sequence number, then
    // the payload behind those 2 bytes.
    if (plen < 2) return true;
    // The order matters: the move overwrites the 2 bytes copied here. With `off` 12 and `plen`
    // 1002, the rebuilt packet is 1012 bytes long. Only the sequence number is restored; the
    // header keeps the SSRC and payload type of the retransmission.
    std::memcpy(pkt + 2, pkt + off, 2);
    std::memmove(pkt + off, pkt + off + 2, static_cast<size_t>(plen - 2));
    m->targets.share(pkt, off + plen - 2, off);
    return true;
  }
  uint32_t sendTime = Get32(pkt + 4);
  NET_parse_rtp_hdr_extensions(pkt, len, &sendTime, sd.extWord);
  if (m->targets.rbeIncoming) m->targets.rbeIncoming(CurrentTimeMs(), plen, sendTime, 2);
  m->targets.share(pkt, off + plen, off);
  return true;
}

// Medium an RTCP packet of the compound is about, or -1.
int RtcpMedium(NetMedia *m, const uint8_t *p, int len) {
  // Tries the media SSRC first, because feedback naming one of our outgoing streams is the surest
  // sign, and then the sender. Feedback about our audio is recognised through its sender.
  if (len < 8) return -1;
  uint32_t sender = Get32(p + 4);
  // In a receiver report these bytes are the SSRC of the first report block; in a sender report
  // they are part of the NTP time, which is why the packet type is checked before they are
  // compared.
  uint32_t media = len >= 12 ? Get32(p + 8) : 0;
  uint8_t pt = p[1];
  if (media != 0 && (pt == RTCP_RR || pt == RTCP_RTPFB || pt == RTCP_PSFB)) {
    if (media == m->streams[SD_VIDEO_OUT].ssrc) return MEDIUM_VIDEO;
    if (media == m->streams[SD_SHARE_OUT].ssrc) return MEDIUM_SHARE;
  }
  if (sender == 0) return -1;
  // The position in this table is returned as the medium number, so the order must stay audio,
  // video, share.
  static const int kIn[] = {SD_AUDIO_IN, SD_VIDEO_IN, SD_SHARE_IN};
  for (int i = 0; i < 3; ++i) {
    const StreamDescriptor &sd = m->streams[kIn[i]];
    // Matches either the SSRC last seen on authenticated media or the configured one. Both are
    // tested for zero, so an unset stream matches nobody.
    if ((sd.lastRemoteSsrc && sender == sd.lastRemoteSsrc) || (sd.ssrc && sender == sd.ssrc)) return i;
  }
  if (sender == 1 && media == 0) return MEDIUM_VIDEO;
  // A REMB may come from an SSRC that sends nothing (a receive-only peer); its SSRC list
  // names the streams it is about, our video.
  if (pt == RTCP_PSFB && (p[0] & 0x1F) == 15 && media == 0 && len >= 24 && std::memcmp(p + 12, "REMB", 4) == 0 &&
      p[16] != 0 && m->streams[SD_VIDEO_OUT].ssrc != 0 && Get32(p + 20) == m->streams[SD_VIDEO_OUT].ssrc)
    return MEDIUM_VIDEO;
  LogWrite("I/NETWORK_VUDA : [RTCP] TarvelBundleDeal: no matching SSRC pt:%x senderssrc: %u mediassrc: %u\n", pt,
           sender, media);
  return -1;
}

bool HandleRtcpCompound(NetMedia *m, uint8_t *pkt, int len) {
  Count(m, BWS_OTHER_IN, len);
  // Nothing of a report is acted on before it is authenticated.
  static const int kSessions[] = {SD_AUDIO_IN, SD_VIDEO_IN, SD_SHARE_IN};
  // The medium is not known before decryption, so the first session that exists serves for the
  // whole compound; the others are not tried.
  SrtpSession *s = nullptr;
  for (int sd : kSessions)
    if ((s = SrtpSlot_Acquire(&m->streams[sd].srtp)) != nullptr) break;
  if (!s) return false;
  int ulen = len;
  int err = SrtpSession_UnprotectRtcp(s, pkt, &ulen);
  SrtpSession_Unref(s);
  if (err != 0) {
    LogWrite("E/NETWORK_VUDA : TarvelBundleDeal: RTCP packet Error while unprotecting the srtp frame (%d)\n", err);
    return false;
  }
  // One datagram may carry several RTCP packets back to back. Each is given to NET_HandleRTCP
  // separately with its own medium, since they may concern different streams.
  int off = 0;
  while (off + 4 <= ulen) {
    const uint8_t *p = pkt + off;
    RtcpHeader h;
    int r = RTCP_ParseHeader(p, ulen - off, &h);
    if (r == RTCP_ERR_VERSION) {
      LogWrite("I/NETWORK_VUDA : [RTCP] TarvelBundleDeal: RCTP packet not handled: version=%d, payload_type=%d\n",
               p[0] >> 6, p[1]);
      return true;
    }
    if (r < 0) return true;  // declared past the datagram: the rest cannot be trusted
    // The length field counts 32-bit words less one, so 2 means at least 12 bytes. Shorter
    // packets, such as a receiver report without blocks, are stepped over.
    if (h.length >= 2) {
      int medium = RtcpMedium(m, p, h.bytes);
      if (medium >= 0) NET_HandleRTCP(nullptr, p, h.bytes, medium);
    }
    off += h.bytes;
  }
  return true;
}

// Longest round trip averaged: what the average's 1/256 ms units hold.
constexpr int32_t kRttMaxMs = INT32_MAX / 256;

// Applies one report block to the medium whose own SSRC it names.
void ApplyReportBlock(NetMedia *m, const RtcpReportBlock &b, bool fromSR) {
  // The medium comes from the block itself, not from the medium the caller derived, since one
  // report may carry blocks for several of our streams. The zero tests keep a block with SSRC 0
  // from matching a stream that is not set up.
  int medium;
  if (b.ssrc == m->streams[SD_AUDIO_OUT].ssrc && b.ssrc)
    medium = MEDIUM_AUDIO;
  else if (b.ssrc == m->streams[SD_VIDEO_OUT].ssrc && b.ssrc)
    medium = MEDIUM_VIDEO;
  else if (b.ssrc == m->streams[SD_SHARE_OUT].ssrc && b.ssrc)
    medium = MEDIUM_SHARE;
  else
    return;
  MediaRtcpRecord &rec = m->rtcp[medium];
  rec.peerCumulative = b.cumulative;
  std::atomic_ref<uint32_t>(rec.peerJitter).store(b.jitter, std::memory_order_relaxed);  // the audio thread logs it
  rec.peerFraction = b.fraction;
  uint32_t now = CurrentTimeMs();
  // Finds which of our last 16 sender reports the peer echoes in LSR. No round trip is computed
  // when the peer has seen no report yet (`lsr` 0) or when this is its first block for the medium,
  // as `expected` needs an earlier sequence number.
  for (int i = 0; i < 16; ++i) {
    const SrRingEntry e = NET_SentReportEntry(rec, i);
    if (e.ntpMiddle != b.lsr || e.sentMs == 0 || rec.peerExtSeq == 0 || b.lsr == 0) continue;
    // DLSR is in 1/65536 s. Whole seconds and fraction are converted separately so the products
    // fit 32 bits: 0x00018000 gives 1000 + 500 = 1500 ms.
    uint32_t dlsrMs = (b.dlsr >> 16) * 1000 + (((b.dlsr & 0xFFFF) * 1000) >> 16);
    // Unsigned subtraction survives a wrap of the millisecond clock. Sent at 10000, held for 1500
    // and now 11560 gives 60 ms. Rounding or an odd DLSR may make the result zero or negative; the
    // average then stays as it is.
    int32_t rtt = static_cast<int32_t>(now - e.sentMs - dlsrMs);
    // The average is kept in 1/256 ms: a peer echoing a report of ours from hours ago
    // (no report sent since) would overflow it.
    if (rtt > 0 && rtt <= kRttMaxMs) {
      // The first sample sets the average, later ones move it by a sixteenth of the difference.
      // Example: 60 ms is stored as 15360; a sample of 92 ms adds (23552 - 15360) / 16 = 512,
      // giving 15872, or 62 ms.
      if (rec.rttAvg == 0)
        rec.rttAvg = rtt * 256;
      else
        rec.rttAvg += (rtt * 256 - rec.rttAvg) / 16;
    }
    // How far the peer's highest sequence number moved since its previous report; `peerExtSeq`
    // must therefore keep the old value until after the loop.
    int expected = static_cast<int>(b.extSeq - rec.peerExtSeq);
    LogWrite(fromSR ? "I/NETWORK_VUDA : [RTCP] [BWM] Parse sender report %s: LSRms:%u, DLSRms:%u, now:%u =>RTT:%dms, RTTavg:%dms, jitter:%dms, %d expected pkts, lost:%d%%, total %d lost pkts\n"
                    : "I/NETWORK_VUDA : [RTCP] [BWM] Parse receiver report %s: LSRms:%u, DLSRms:%u, now:%u =>RTT:%dms, RTTavg:%dms, jitter:%dms, %d expected pkts, lost:%d%%, total %d lost pkts\n",
             kMediumName[medium], e.sentMs, dlsrMs, now, rtt, rec.rttAvg / 256,
             static_cast<int>(b.jitter / (medium == MEDIUM_AUDIO ? 48 : 90)), expected, b.fraction * 100 / 256,
             static_cast<int>(b.cumulative));
    if (medium != MEDIUM_SHARE) {
      // The event is packed by hand so that no padding gets in: cumulative loss at 0, jitter at 4,
      // round trip at 8, average at 10, loss fraction at 12. The round trips are cut to 16 bits.
      uint8_t ev[13];
      int32_t cum = static_cast<int32_t>(b.cumulative);
      int32_t jit = static_cast<int32_t>(b.jitter);
      uint16_t r16 = static_cast<uint16_t>(rtt);
      uint16_t a16 = static_cast<uint16_t>(rec.rttAvg / 256);
      std::memcpy(ev, &cum, 4);
      std::memcpy(ev + 4, &jit, 4);
      std::memcpy(ev + 8, &r16, 2);
      std::memcpy(ev + 10, &a16, 2);
      ev[12] = b.fraction;
      // The tag tells medium and report kind apart: 112 and 113 for audio, 114 and 115 for video,
      // the lower of each pair for a sender report.
      uint8_t tag = medium == MEDIUM_AUDIO ? (fromSR ? 112 : 113) : (fromSR ? 114 : 115);
      MediaLog_WriteEvent(tag, ev, sizeof ev);
    }
    if (medium == MEDIUM_VIDEO) {
      if (m->targets.ssbeReceiverBlock) m->targets.ssbeReceiverBlock(b.fraction, rec.rttAvg / 256, expected, now);
      if (m->targets.rbeRtt) m->targets.rbeRtt(rec.rttAvg / 256);
    } else if (medium == MEDIUM_AUDIO && m->targets.congestion) {
      m->targets.congestion(rtt, rec.rttAvg / 256);
    }
    break;
  }
  // Stored even when no sent report matched, so the next block has something to count from.
  rec.peerExtSeq = b.extSeq;
}

void LogShort(uint8_t tag) { MediaLog_WriteEvent(tag, nullptr, 0); }

// The share's sender keeps its own packets; its resends are limited here, by sequence
// number, as the video ring limits its own. True when `seq` may be resent now.
bool ShareResendAllowed(NetMedia *m, uint16_t seq, uint32_t now) {
  // The table is indexed by sequence number modulo its size, so a newer number replaces the mark
  // of an older one sharing its entry. With an interval of 60 ms, a repeat after 59 ms is refused
  // and one after 60 ms allowed.
  ResendMark &mark = m->shareResent[seq % kShareResendMarks];
  if (mark.resentMs != 0 && mark.seq == seq && now - mark.resentMs < NET_ResendIntervalMs(MEDIUM_SHARE)) return false;
  mark.seq = seq;
  // A time of 0 means an unused entry, so a clock reading of exactly 0 is stored as 1.
  mark.resentMs = now ? now : 1;
  return true;
}

}  // namespace

// Length 0 means a UDP datagram is to be read; any other length is a frame waiting in the tunnel
// stream. Returns -1 when the stream could not deliver the whole frame, since the position of the
// next frame is then lost. A UDP read that yields nothing is not an error.
int TarvelBundleDeal(NetworkParam *np, uint8_t *buf, int length) {
  (void)np;
  NetMedia *m = NETMedia_Current();
  if (length == 0) {
    sockaddr_storage from;
    std::memset(&from, 0, sizeof from);
    int n = m->io.readUdp(buf, &from);
    if (n <= 0) return 0;
    NET_BundlePacket(buf, n, MEDIAPATH_DIRECT, &from);
    return 0;
  }
  if (length > 2048) {
    // Longer than any datagram we take: read and dropped so the stream stays aligned.
    uint8_t scratch[512];
    // Example: a frame of 3000 bytes goes in five chunks of 512 and one of 440.
    for (int left = length; left > 0;) {
      int chunk = left < 512 ? left : 512;
      if (m->io.readStream(scratch, chunk, 10) != chunk) return -1;
      left -= chunk;
    }
    return 0;
  }
  // `buf` must have room for 2048 bytes, the longest frame accepted here.
  if (m->io.readStream(buf, length, 10) != length) {
    LogWrite("E/NETWORK_VUDA : TarvelBundleDeal: RTP pkt read failure %d\n", length);
    return -1;
  }
  NET_BundlePacket(buf, length, MEDIAPATH_TUNNEL, nullptr);
  return 0;
}

// Sorts by the first byte: 0 and 1 are STUN, 20 to 63 DTLS, 64 to 127 conference commands, 128 to
// 191 RTP or RTCP; the rest is logged and dropped. The buffer is changed in place by decryption,
// so the caller must not count on its contents afterwards.
void NET_BundlePacket(uint8_t *pkt, int len, int path, const struct sockaddr_storage *from) {
  NetMedia *m = NETMedia_Current();
  if (len <= 0) return;
  uint8_t b = pkt[0];
  if (b <= 1) {
    Count(m, BWS_OTHER_IN, len);
    sockaddr_storage peer;
    if (path == MEDIAPATH_TUNNEL) {
      // The tunnel carries the peer's IPv4 address and port behind the message.
      if (len <= 6) return;
      // The 6 trailing bytes are cut off before the STUN receiver sees the message: 108 bytes
      // become 102. Address and port are copied without swapping, as they are already in network
      // order. `from` then points to a local variable, so it is valid only during the receiver's
      // call.
      len -= 6;
      std::memset(&peer, 0, sizeof peer);
      auto *in = reinterpret_cast<sockaddr_in *>(&peer);
      in->sin_family = AF_INET;
      std::memcpy(&in->sin_addr.s_addr, pkt + len, 4);
      std::memcpy(&in->sin_port, pkt + len + 4, 2);
      from = &peer;
    }
    if (m->targets.stun)
      m->targets.stun(pkt, len, path, from);
    else
      LogWrite("W/NETWORK_VUDA : TarvelBundleDeal: no receiver for frame 0x%02X\n", b);
    return;
  }
  if (b < 20 || b >= 192) {
    Count(m, BWS_OTHER_IN, len);
    LogWrite("W/NETWORK_VUDA : TarvelBundleDeal: Unknown media bundle frame 0x%02X\n", b);
    return;
  }
  if (b < 64) {
    Count(m, BWS_DTLS_IN, len);
    LogWrite("I/NETWORK_VUDA : TarvelBundleDeal : DTLS Packet : %d bytes\n", len);
    // A DTLS packet from another address gets a second chance: the optional `dtlsFromPeer`
    // callback may still accept it.
    if (!FromDestination(m, path, from) && !(m->targets.dtlsFromPeer && m->targets.dtlsFromPeer(path, from))) return;
    if (!m->io.callInProgress() && !m->io.mediaShowtime()) return;
    if (m->targets.signOfLife) m->targets.signOfLife();
    if (m->targets.dtls)
      m->targets.dtls(pkt, len, path, from);
    else
      LogWrite("W/NETWORK_VUDA : TarvelBundleDeal: no receiver for frame 0x%02X\n", b);
    Tick(m);
    return;
  }
  if (b < 128) {
    Count(m, BWS_OTHER_IN, len);
    // The opcode and the sequence number take the first 2 bytes.
    if (!FromDestination(m, path, from) || len < 2) return;
    // Conference-server commands have no authentication of their own: in a call whose far
    // end is a peer (directly, through the relay or the tunnel) they would be the peer's
    // words. Dropped unanswered, before the duplicate table and the acknowledgement.
    if (!m->io.conferenceServer || !m->io.conferenceServer()) {
      // Logged once until NET_ResetMVSTable clears the flag, so that repeated commands do not fill
      // the log.
      if (std::atomic_ref<int>(m->mvsRefusedLogged).exchange(1) == 0)
        LogWrite("W/NETWORK_VUDA : TarvelBundleDeal: conference command 0x%02X dropped: the call has no conference server\n", b);
      Tick(m);
      return;
    }
    uint8_t *payload = nullptr;
    if (len > 2) {
      // The command gets its own heap copy because NET_HandleMVSStatus takes ownership of it,
      // while `pkt` remains the caller's. A command of just 2 bytes goes on with a null payload
      // and length 0.
      payload = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(len - 2)));
      if (!payload) return;
      std::memcpy(payload, pkt + 2, static_cast<size_t>(len - 2));
    }
    NET_HandleMVSStatus(nullptr, b, pkt[1], payload, len - 2);
    Tick(m);
    return;
  }
  // RTP or RTCP.
  if (!std::atomic_ref<int>(m->srtpOn).load() || !m->io.mediaShowtime() || m->io.joinPending()) {
    LogWriteText("I/NETWORK_VUDA : TarvelBundleDeal: Discarding media (SRTP not initialized)\n");
    Tick(m);
    return;
  }
  // The SSRC read below ends at byte 12.
  if (len < 12) {
    Count(m, BWS_OTHER_IN, len);
    return;
  }
  if (m->targets.signOfLife) m->targets.signOfLife();
  // This is the SSRC only for RTP; in RTCP the sender's is at byte 4. RTCP is therefore recognised
  // last, by its type byte: 200 is 0xC8, whose masked and shifted value is 9. The tests for
  // nonzero keep unset stream SSRCs from matching.
  uint32_t ssrc = Get32(pkt + 8);
  const StreamDescriptor &v = m->streams[SD_VIDEO_IN];
  const StreamDescriptor &a = m->streams[SD_AUDIO_IN];
  const StreamDescriptor &s = m->streams[SD_SHARE_IN];
  // A packet that failed authentication does not run the data channel's timer check.
  bool done;
  if (ssrc != 0 && ssrc == v.ssrc)
    done = HandleMainVideo(m, pkt, len);
  else if (ssrc != 0 && ssrc == v.ssrc3)
    done = HandleVideoRtx(m, pkt, len);
  else if (ssrc != 0 && ssrc == v.ssrc2)
    done = HandlePassiveVideo(m, pkt, len);
  else if (ssrc != 0 && ssrc == a.ssrc)
    done = HandleAudio(m, pkt, len);
  // The call parameters put the share's retransmission SSRC in the third slot.
  else if (ssrc != 0 && (ssrc == s.ssrc || ssrc == s.ssrc2 || ssrc == s.ssrc3))
    done = HandleShare(m, pkt, len, (ssrc == s.ssrc2 || ssrc == s.ssrc3) && ssrc != s.ssrc);
  else if (((pkt[1] & 0x78) >> 3) >= 9 && ((pkt[1] & 0x78) >> 3) <= 11)
    done = HandleRtcpCompound(m, pkt, len);
  else {
    // Twelve bytes at two digits each plus the terminator make 25.
    char hex[25];
    for (int i = 0; i < 12; ++i) std::snprintf(hex + 2 * i, 3, "%02X", pkt[i]);
    LogWrite("I/NETWORK_VUDA : TarvelBundleDeal: packet size: %u, unsupported packet RTP header %s\n",
             static_cast<unsigned>(len), hex);
    return;
  }
  if (done) Tick(m);
}

// Keeps the figures our own reports are built from. `factor` is the stream's clock in ticks per
// millisecond and `len` the size as received. Call it once per authenticated packet, in order of
// arrival.
void NET_UpdateBWManagement(MediaRtcpRecord *r, const uint8_t *pkt, int len, uint32_t arrivalMs, int factor) {
  if (len < 12) return;
  uint16_t seq = Get16(pkt + 2);
  uint32_t ts = Get32(pkt + 4);
  uint32_t ssrc = Get32(pkt + 8);
  r->rxPackets++;
  r->rxBytes += static_cast<uint32_t>(len);
  // Jitter is measured only between neighbours of the same source, so a gap or reordering does not
  // count as delay. The cast lets 65535 followed by 0 pass as neighbours.
  if (r->hasArrival && seq == static_cast<uint16_t>(r->rxLastSeq + 1) && r->rxSsrc == ssrc) {
    // Compares the spacing on arrival with the spacing in timestamps. Video arriving 40 ms apart
    // (3600 ticks) with timestamps 3000 apart gives 600.
    int64_t d = static_cast<int64_t>(factor) * static_cast<int32_t>(arrivalMs - r->lastArrivalMs) -
                static_cast<int32_t>(ts - r->rxLastTimestamp);
    // Jitter is kept in 1/256 ticks and moves by a sixteenth: 600 becomes 153600 and raises a
    // jitter of 0 to 9600, or 37.5 ticks. The 64-bit type holds the scaled product.
    int64_t ad = d < 0 ? -d * 256 : d * 256;
    r->jitter = static_cast<uint32_t>(static_cast<int64_t>(r->jitter) + (ad - static_cast<int64_t>(r->jitter)) / 16);
  }
  // Must come after the jitter step, which needs the previous packet's arrival time and timestamp.
  r->lastArrivalMs = arrivalMs;
  r->hasArrival = 1;
  if (r->rxSsrc == ssrc) {
    r->rxLastTimestamp = ts;
  } else {
    // A new source starts afresh with this packet as the first received. The -1 values mark that
    // there is no earlier report interval to subtract.
    r->rxSsrc = ssrc;
    r->rxCycles = 0;
    r->rxExtSeq = seq;
    r->rxPackets = 1;
    r->expectedPrior = -1;
    r->receivedPrior = -1;
    r->rxLastSeq = seq;
    r->rxBaseSeq = seq;
    r->jitter = 0;
    r->rxLastTimestamp = ts;
    return;
  }
  // RFC 3550 A.1: only a packet ahead of the last (within half the space) moves the
  // highest number; a wrap is counted when it moves past 65535.
  uint16_t delta = static_cast<uint16_t>(seq - r->rxLastSeq);
  // Last 65530 and now 3 gives a delta of 9 and one more cycle, so the extended number is 65536 +
  // 3 = 65539. Last 100 and now 98 gives 65534, a late packet that changes nothing.
  if (delta != 0 && delta < 0x8000) {
    if (seq < r->rxLastSeq) r->rxCycles++;
    r->rxLastSeq = seq;
  }
  r->rxExtSeq = (r->rxCycles << 16) | r->rxLastSeq;
  // More packets than the sequence range can hold means the count no longer fits, for instance
  // after duplicates: base 100, highest 104 and 6 packets compares 105 with 106. Clearing the SSRC
  // makes the next packet start the statistics again.
  if (r->rxExtSeq + 1 < r->rxBaseSeq || r->rxExtSeq + 1 < r->rxPackets + r->rxBaseSeq) r->rxSsrc = 0;
}

// Returns the offset behind the header and extension; the callers here ignore it and use
// RtpPayload. `*absSendTime` is left alone when the element is not found, so callers set their
// default beforehand.
int NET_parse_rtp_hdr_extensions(const uint8_t *pkt, int len, uint32_t *absSendTime, int extId) {
  if (len < 12) return 12;
  int o = 12 + 4 * (pkt[0] & 0x0F);
  if (!(pkt[0] & 0x10) || o + 4 > len) return o;
  int extLen = 4 * Get16(pkt + o + 2);
  int end = o + 4 + extLen;
  if (end > len) return o;
  // 0xBEDE marks the one-byte element format. Other formats are stepped over as a whole.
  if (pkt[o] != 0xBE || pkt[o + 1] != 0xDE) return end;
  int i = o + 4;
  while (i < end) {
    uint8_t hb = pkt[i];
    // Zero bytes between elements are padding without a length.
    if (hb == 0) {
      ++i;
      continue;
    }
    int id = hb >> 4;
    // The low half of the byte holds the size less one: 0x32 is element 3 with 3 data bytes.
    int elen = (hb & 0x0F) + 1;
    // Id 15 ends the list by definition, and an element reaching past the extension must not be
    // read.
    if (id == 15 || i + 1 + elen > end) break;
    // The send time is a 24-bit big-endian number. An `extId` of 0 means the extension is not in
    // use.
    if (id == extId && elen == 3 && extId != 0) {
      *absSendTime = (static_cast<uint32_t>(pkt[i + 1]) << 16) | (pkt[i + 2] << 8) | pkt[i + 3];
      break;
    }
    i += 1 + elen;
  }
  return end;
}

// Takes one decrypted packet of a compound. `medium` selects the record for sender reports and the
// stream for feedback; report blocks find their own medium by SSRC.
void NET_HandleRTCP(NetworkParam *np, const uint8_t *pkt, int len, int medium) {
  (void)np;
  NetMedia *m = NETMedia_Current();
  RtcpHeader h;
  if (RTCP_ParseHeader(pkt, len, &h) < 0) return;
  if (medium < 0 || medium > 2) return;
  switch (h.type) {
    case RTCP_SR: {
      uint32_t sec, frac;
      if (RTCP_ParseSRInfo(pkt, h.bytes, &sec, &frac) != 0) return;
      MediaRtcpRecord &rec = m->rtcp[medium];
      // These two let our report tell the peer which of its reports we saw and how long ago, from
      // which it works out its round trip. They are stored before the report sent below.
      rec.lsr = RTCP_NtpMiddle(sec, frac);
      rec.lsrArrivalUs = CurrentTimeUs();
      // The header's count field has 5 bits, so 31 blocks are the most one report can hold.
      RtcpReportBlock blocks[31];
      int n = RTCP_ParseReportBlocks(pkt, h.bytes, blocks, 31);
      for (int i = 0; i < n; ++i) ApplyReportBlock(m, blocks[i], true);
      NET_sendRTCPreport(nullptr, 0, medium);
      return;
    }
    case RTCP_RR: {
      RtcpReportBlock blocks[31];
      int n = RTCP_ParseReportBlocks(pkt, h.bytes, blocks, 31);
      for (int i = 0; i < n; ++i) ApplyReportBlock(m, blocks[i], false);
      return;
    }
    case RTCP_SDES:
      return;
    case RTCP_RTPFB:
      // In feedback packets the count field carries the format; 1 is the generic NACK. Audio is
      // not resent, so a NACK for it is ignored.
      if (h.count == 1) {
        if (medium == MEDIUM_AUDIO) return;
        RtcpNackFci fcis[64];
        int n = RTCP_ParseNack(pkt, h.bytes, fcis, 64);
        if (n < 0) return;
        LogWriteText(medium == MEDIUM_VIDEO ? "I/NETWORK_VUDA : NET_HandleRTCP: VIDEO NACK detected\n"
                                            : "I/NETWORK_VUDA : NET_HandleRTCP: SHARE NACK detected\n");
        // Each kept packet goes out at most once per round trip however often the request
        // names it: a few hundred bytes of NACK must not make us send megabytes.
        const uint32_t now = CurrentTimeMs();
        for (int i = 0; i < n; ++i) {
          // One entry names a packet and, by a 16-bit mask, any of the 16 after it: number 100
          // with mask 0x0005 asks for 100, 101 and 103.
          uint16_t seqs[17];
          int k = RTCP_NackFciSeqs(fcis[i], seqs);
          for (int j = 0; j < k; ++j) {
            if (medium == MEDIUM_VIDEO)
              NET_ResendVideoPacket(seqs[j]);
            else if (m->targets.shareResend && ShareResendAllowed(m, seqs[j], now))
              m->targets.shareResend(seqs[j]);
          }
        }
        LogShort(medium == MEDIUM_VIDEO ? 124 : 127);
        return;
      }
      break;
    case RTCP_PSFB:
      // Picture loss (1) and full intra request (4) get the same answer, a new key frame.
      if (h.count == 1 || h.count == 4) {
        LogWriteText("I/NETWORK_VUDA : NET_HandleRTCP: PLI/FIR detected\n");
        if (medium == MEDIUM_AUDIO) return;
        if (m->targets.generateKeyFrame) m->targets.generateKeyFrame(medium);
        LogShort(medium == MEDIUM_VIDEO ? 123 : 126);
        return;
      }
      if (h.count == 15) {
        int64_t v = RTCP_ParseRemb(pkt, h.bytes);
        // A negative result means this is not a usable REMB; it ends in the log line for
        // unexpected packets.
        if (v < 0) break;
        uint32_t bps = static_cast<uint32_t>(v);
        LogWrite("I/NETWORK_VUDA : [BWM] Max outgoing bw (remoteREMB): %u bps\n", bps);
        if (m->targets.rembReceived) m->targets.rembReceived(bps);
        // Atomic store, matched by the atomic load in ComputeLocalNetworkQuality.
        std::atomic_ref<uint32_t>(m->lastRemb).store(bps);
        MediaLog_WriteEvent(121, &bps, 4);
        return;
      }
      break;
    default:
      break;
  }
  LogWrite("I/NETWORK_VUDA : [RTCP] NET_HandleRTCP: Unexpected RTCP packet PT=%d, FMT=%d\n", h.type, h.count);
}

// One average round trip, held between 20 and 1000 ms, as a second request arriving sooner was
// probably sent before the first resend got there. 100 ms serves while no round trip is known. An
// average of 15872 gives 62 ms.
uint32_t NET_ResendIntervalMs(int medium) {
  if (medium < 0 || medium > 3) return 100;
  const int32_t rtt = NETMedia_Current()->rtcp[medium].rttAvg / 256;
  if (rtt <= 0) return 100;
  return rtt < 20 ? 20 : rtt > 1000 ? 1000 : static_cast<uint32_t>(rtt);
}

// Owns `payload`: it is either freed here or passed on to the `mvs` receiver, which must then free
// it.
void NET_HandleMVSStatus(NetworkParam *np, uint8_t opcode, uint8_t seq, uint8_t *payload, int len) {
  (void)np;
  NetMedia *m = NETMedia_Current();
  LogWrite("I/NETWORK_VUDA : NET_HandleMVSStatus : Incoming packet (cmd : %x, seq=%d, len:%d)\n", opcode, seq, len);
  // Opcode 0x7F and sequence number 0 are neither acknowledged nor checked for duplicates.
  if (opcode != 0x7F && seq != 0) {
    // Duplicates are acknowledged too: a repeat suggests that the earlier acknowledgement was
    // lost.
    if (m->targets.mvsAck) m->targets.mvsAck(seq);
    if (m->mvsSeen[seq] == seq) {
      LogWrite("I/NETWORK_VUDA : NET_HandleMVSStatus : This command (seq %d) was already treated\n", seq);
      std::free(payload);
      return;
    }
    m->mvsSeen[seq] = seq;
    // Clearing the entry 64 ahead lets numbers be used again after the 8-bit counter wraps: 10
    // clears 74, and 200 clears 8.
    m->mvsSeen[static_cast<uint8_t>(seq + 64)] = 0;
  }
  if (m->targets.mvs) {
    m->targets.mvs(opcode, seq, payload, len);
  } else {
    LogWrite("W/NETWORK_VUDA : TarvelBundleDeal: no receiver for frame 0x%02X\n", opcode);
    std::free(payload);
  }
}

void NET_ResetMVSTable(void) {
  NetMedia *m = NETMedia_Current();
  std::memset(m->mvsSeen, 0, sizeof m->mvsSeen);
  std::atomic_ref<int>(m->mvsRefusedLogged).store(0);
}

// ---- network quality ----

namespace {
// The fraction is in 1/256: more than 51 is about 20 % loss, more than 12 about 5 %, and 6 about
// 2.3 %.
int LossPenalty(uint8_t fraction) {
  if (fraction > 51) return 3;
  if (fraction > 12) return 2;
  if (fraction >= 6) return 1;
  return 0;
}
int RatePenalty(uint32_t bps) {
  // 0 means there is no estimate yet, which costs nothing.
  if (bps == 0) return 0;
  if (bps < 80000) return 3;
  if (bps < 160000) return 2;
  if (bps < 400000) return 1;
  return 0;
}
int RttBase(int32_t avg) {
  // The limits are in 1/256 ms: 400, 250, 150 and just over 100 ms. An unmeasured round trip of 0
  // gets the best mark.
  if (avg > 102400) return 1;
  if (avg > 64000) return 2;
  if (avg > 38400) return 3;
  if (avg > 25601) return 4;
  return 5;
}
int Clamp(int q) { return q < 1 ? 0 : q; }
}  // namespace

// Marks from 0 (worst) to 5. Video example: an average of 40000 (156 ms) gives 3, a REMB of 300000
// takes off 1 and a loss fraction of 0 nothing, leaving 2. Any medium other than video is rated as
// audio.
int ComputeLocalNetworkQuality(NetworkParam *np, int medium) {
  (void)np;
  NetMedia *m = NETMedia_Current();
  if (medium == MEDIUM_VIDEO) {
    const MediaRtcpRecord &r = m->rtcp[MEDIUM_VIDEO];
    uint32_t remb = std::atomic_ref<uint32_t>(m->lastRemb).load();
    int q = Clamp(RttBase(r.rttAvg) - RatePenalty(remb) - LossPenalty(r.fraction));
    LogWrite("I/NETWORK_VUDA : [LNQIV] : %d, RTTavg:%f, lastremb:%d, sentpktlossfrac:%f\n", q, r.rttAvg / 256.0,
             static_cast<int>(remb), r.fraction * 100.0 / 256.0);
    return q;
  }
  const MediaRtcpRecord &r = m->rtcp[MEDIUM_AUDIO];
  // The limits are 26 and 11 ms in the record's 1/256 ticks: 26 * 48 * 256 = 319488 and 11 * 48 *
  // 256 = 135168.
  int base = r.jitter >= 319488 ? 3 : r.jitter >= 135168 ? 4 : 5;
  int q = Clamp(base - LossPenalty(r.fraction));
  LogWrite("I/NETWORK_VUDA : [LNQIA] : %d, jitterms:%d, sentpktlossfrac:%f\n", q, static_cast<int>(r.jitter / 256 / 48),
           r.fraction * 100.0 / 256.0);
  return q;
}

// The counterpart for the other end: it takes the loss and jitter from the peer's report blocks
// and the rate from our own estimator, while the round trip is the same average.
int ComputeRemoteNetworkQuality(NetworkParam *np, int medium) {
  (void)np;
  NetMedia *m = NETMedia_Current();
  if (medium == MEDIUM_VIDEO) {
    const MediaRtcpRecord &r = m->rtcp[MEDIUM_VIDEO];
    uint32_t est = m->targets.rbeEstimate ? m->targets.rbeEstimate() : 0;
    int q = Clamp(RttBase(r.rttAvg) - RatePenalty(est) - LossPenalty(r.peerFraction));
    LogWrite("I/NETWORK_VUDA : [RNQIV] : %d, RTTavg:%f, rembestimate:%d, lastfractionlost:%f\n", q, r.rttAvg / 256.0,
             static_cast<int>(est), r.peerFraction * 100.0 / 256.0);
    return q;
  }
  const MediaRtcpRecord &r = m->rtcp[MEDIUM_AUDIO];
  // The same limits of 26 and 11 ms, but the peer's jitter is in plain ticks as reported, without
  // the factor 256: 26 * 48 = 1248.
  int base = r.peerJitter >= 1248 ? 3 : r.peerJitter >= 528 ? 4 : 5;
  int q = Clamp(base - LossPenalty(r.peerFraction));
  LogWrite("I/NETWORK_VUDA : [RNQIA] : %d, jitterms:%d, lastfractionlost:%f\n", q, static_cast<int>(r.peerJitter / 48),
           r.peerFraction * 100.0 / 256.0);
  return q;
}

int NET_GetNetworkQualityIndicator(int *local, int *remote) {
  // Before media runs, the outputs stay untouched. Afterwards each is the sum of the audio and
  // video marks, so 0 to 10.
  if (!NETMedia_Current()->io.mediaShowtime()) return -1;
  *local = ComputeLocalNetworkQuality(nullptr, 0) + ComputeLocalNetworkQuality(nullptr, 1);
  *remote = ComputeRemoteNetworkQuality(nullptr, 0) + ComputeRemoteNetworkQuality(nullptr, 1);
  return 0;
}

// Discards up to `count` bytes of the stream, at most kNetFlushMax per call, so a longer rest
// needs further calls. Returns 0 when something was read or `skip` is set, otherwise 1.
int NET_Flush(int count, int skip) {
  if (skip) return 0;
  const int n = count < kNetFlushMax ? count : kNetFlushMax;
  if (n < 1) return 1;  // the read takes no empty size either
  uint8_t scratch[kNetFlushMax];
  return NETMedia_Current()->io.readStream(scratch, n, 10) > 0 ? 0 : 1;
}

void NET_BWEGetCurrentEstimate(int *bps, uint8_t *loss, uint64_t *value) {
  *bps = 0;
  *loss = 0;
  *value = 0;
  // The outputs were zeroed first, so without an estimator the caller gets zeros.
  NetMedia *m = NETMedia_Current();
  if (m->targets.bweEstimate) m->targets.bweEstimate(bps, loss, value);
}

// Index 3 is allowed here, one more than NET_HandleRTCP takes. The pointer leads into the live
// record, not to a copy.
MediaRtcpRecord *NET_GetRTCPMgr(int medium) {
  if (medium < 0 || medium > 3) return nullptr;
  return &NETMedia_Current()->rtcp[medium];
}

// With the records zeroed, the next packet counts as a new source, the first report block yields
// no round trip, and resends fall back to the 100 ms interval.
void NET_ResetMediaEstimatorState(void) {
  NetMedia *m = NETMedia_Current();
  std::memset(m->rtcp, 0, sizeof m->rtcp);
  std::atomic_ref<uint32_t>(m->lastRemb).store(0);
  if (m->targets.resetEstimators) m->targets.resetEstimators();
}
