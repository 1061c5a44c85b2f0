/*
 * Builds the outgoing RTP and RTCP packets of a call, protects them with the SRTP session of their
 * stream and hands them to the UDP, media or plain writer. Packets are built at offset 6 of their
 * buffer, so one buffer serves both a bare UDP send and a tunnel record whose header fills those
 * six bytes. Media passes through NET_ProtectAndPrepareToSend and SendOut, RTCP through
 * SendRtcpWith. Streams, sequence numbers, report counters and I/O callbacks live in the current
 * NetMedia record. Sent packets drive the sender reports, and video is kept unencrypted in a ring
 * so that a NACK can be answered.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "app/LogStore.h"
#include "platform_dependent/src/pluginmac/network_prim.h"
#include "platform_dependent/src/pluginmac/network_util.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/network.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/rtcp_packets.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/rtp_media_internal.h"
#include "vuda/internal/sm_medialog.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/wire_bytes.h"

namespace {

using wire::Put16;
using wire::Put32;

// Becomes usable only after NETMedia_Default has run NETMedia_Init on it, so reach it through that
// function.
NetMedia g_defaultMedia;
std::atomic<NetMedia *> g_current{nullptr};  // NULL until the process record is set up
std::once_flag g_defaultOnce;
// The time base, the audio timestamp and the audio report counters change on the audio
// thread while the network thread resets them at a media showtime change.
std::mutex g_sendStateLock;

// The time base, set by the first packet of any medium.
uint32_t TimeBase(NetMedia *m) {
  // Zero means not set yet. Test and store share one lock, so two media starting together agree on
  // the same base.
  std::lock_guard<std::mutex> g(g_sendStateLock);
  if (m->timeBase == 0) m->timeBase = CurrentTimeMs();
  return m->timeBase;
}


// Through the own relay, media goes bare to our own relay port, whichever remote candidate
// the chosen pair names: the relay passes it on to the other side. Sent to a remote host
// candidate it would go straight to the peer, around the relay.
int DefaultDestination(struct sockaddr_storage *addr) {
  int kind = NET_GetMediaDestination();
  if (kind == MEDIADEST_RELAY) {
    oxce_get_relay_server(addr);
  } else if (!NET_GetMediaAddress(addr)) {
    // SendOut passes in an uninitialised local, so an unknown address is zeroed rather than left
    // as stack bytes.
    std::memset(addr, 0, sizeof *addr);
  }
  return kind;
}
int DefaultShowtime(void) { return NET_GetShowtimeMediaStatus(); }
int DefaultCallInProgress(void) { return SM_CallFlags() != 0 ? 1 : 0; }
int DefaultJoinPending(void) { return std::atomic_ref<int>(g_SMParam.mpJoinPending).load() != 0 ? 1 : 0; }
int DefaultConferenceServer(void) { return std::atomic_ref<uint8_t>(g_SMParam.call.inConference).load() != 0 ? 1 : 0; }
void DefaultRotate(void) { SM_PostInternal(VUDA_MEDIALOGROTATE, 0); }

const char *kMediumName[] = {"AUDIO", "VIDEO", "SHARE", "VIDEO"};

// Sends a protected packet (record header at 0, packet from 6) to the media destination.
// RTCP takes the plain write, media the media write with its wait. false when not sent.
bool SendOut(NetMedia *m, uint8_t *buf, int protLen, int waitMs, bool media, const char *notConnected,
             int counter) {
  sockaddr_storage addr;
  int kind = m->io.destination(&addr);
  if (kind == MEDIADEST_UDP || kind == MEDIADEST_RELAY) {
    // Over UDP the record header stays behind: a protected packet of 200 bytes counts as 200 here
    // and as 206 through the tunnel.
    BWS_Update(&m->counters[counter], protLen, CurrentTimeMs());
    m->io.udpWrite(buf + 6, protLen, &addr);
    return true;
  }
  if (kind != MEDIADEST_TUNNEL) return false;
  if (!m->io.isConnected()) {
    LogWriteText(notConnected);
    return false;
  }
  BWS_Update(&m->counters[counter], protLen + 6, CurrentTimeMs());
  if (media)
    m->io.mediaWrite(buf, protLen + 6, waitMs);
  else
    m->io.plainWrite(buf, protLen + 6);
  return true;
}

// Needs the protected length, so it runs after the protect call. The length field counts what
// follows the first five bytes, which is the type byte plus the packet: 200 protected bytes give
// 201.
void FillRecordHeader(uint8_t *buf, int protLen) {
  buf[0] = 0x17;
  buf[1] = 0x03;
  buf[2] = 0x03;
  Put16(buf + 3, static_cast<uint32_t>(protLen + 1));
  // Only the low four bits are replaced; the high four keep what the caller's buffer holds.
  buf[5] = static_cast<uint8_t>((buf[5] & 0xF0) | RECORD_MEDIA);
}

// Protects an RTCP packet built at buf + 6 with the given stream's session and sends it.
// Silently nothing while SRTP is off or the session is missing.
void SendRtcpWith(NetMedia *m, uint8_t *buf, int len, int sd, const char *errFmt) {
  if (!std::atomic_ref<int>(m->srtpOn).load()) return;
  // The acquired session must be given back on success and on error alike, hence the unref before
  // the result is tested.
  SrtpSession *s = SrtpSlot_Acquire(&m->streams[sd].srtp);
  if (!s) return;
  // The protect call takes the plain length and leaves the protected, longer one in the same
  // variable; the buffer needs kSrtpTrailerRoom behind the packet for that growth.
  int plen = len;
  int err = SrtpSession_ProtectRtcp(s, buf + 6, &plen);
  SrtpSession_Unref(s);
  if (err != 0) {
    LogWrite(errFmt, err);
    return;
  }
  FillRecordHeader(buf, plen);
  SendOut(m, buf, plen, 0, false, "E/NETWORK_VUDA : Network not connected!\n", BWS_OTHER_OUT);
}

// Maps the medium numbers 0, 1 and 2 to outbound streams. Everything except 0 and 2 falls to
// video, which is why NACK and REMB pass 1.
int RtcpSessionIndex(int index) {
  switch (index) {
    case 0: return SD_AUDIO_OUT;
    case 2: return SD_SHARE_OUT;
    default: return SD_VIDEO_OUT;
  }
}

// Extension bytes of a video header: BE DE 00 01, id << 4 | 2, 24-bit abs-send-time.
void WriteExtension(uint8_t *at, uint8_t extWord) {
  at[0] = 0xBE;
  at[1] = 0xDE;
  at[2] = 0x00;
  at[3] = 0x01;
  at[4] = extWord;
  // The length nibble 2 stands for three data bytes, so the low 24 bits go out, high byte first.
  uint32_t ast = getAbsSendTime();
  at[5] = static_cast<uint8_t>(ast >> 16);
  at[6] = static_cast<uint8_t>(ast >> 8);
  at[7] = static_cast<uint8_t>(ast);
}

// The high nibble is the extension id and 0 means none: 0x32 turns the extension on, 0x02 leaves
// it off.
bool ExtensionOn(uint8_t extWord) { return (extWord >> 4) != 0; }

// Loss simulation step: true when this packet is dropped.
bool SimulatedLoss(NetMedia *m) {
  std::lock_guard<std::mutex> g(m->lossLock);
  if (m->lossPercent == 0 && m->burstPercent == 0) return false;
  if (m->inBurst) {
    // With a drawn length of 3, the first packet sets burstLeft to 2, the second lowers it to 1,
    // and the third finds 1 and ends the burst while still being dropped itself.
    if (m->burstLeft <= 1) m->inBurst = 0;
    m->burstLeft--;
    return true;
  }
  // Burst start is drawn before single loss, so the single-loss percentage applies only to packets
  // that start no burst. The modulus below stays at least 1 because NET_SetAudioPktLossParams
  // refuses burstMin above burstMax.
  if (std::rand() % 100 < m->burstPercent) {
    m->inBurst = 1;
    // The burst goes on with the next packet even when its drawn length is 0 or 1: the
    // shortest burst drops two packets.
    m->burstLeft = m->burstMin + std::rand() % (m->burstMax - m->burstMin + 1) - 1;
    return true;
  }
  return std::rand() % 100 < m->lossPercent;
}

}  // namespace

// Returns a copy, so the caller can compare its fields without the lock. The index must lie within
// 0 to 15, the range the report sender fills.
SrRingEntry NET_SentReportEntry(const MediaRtcpRecord &rec, int index) {
  std::lock_guard<std::mutex> g(g_sendStateLock);
  return rec.srRing[index];
}

// ---- the current record ----

NetMedia *NETMedia_Default(void) {
  // Code run by NETMedia_Init must work on the pointer it is given: coming back here from inside
  // it would re-enter the same call_once and block.
  std::call_once(g_defaultOnce, [] { NETMedia_Init(&g_defaultMedia); });
  return &g_defaultMedia;
}
void NETMedia_Select(NetMedia *m) { g_current.store(m ? m : NETMedia_Default()); }
NetMedia *NETMedia_Current(void) {
  NetMedia *m = g_current.load(std::memory_order_acquire);
  if (m) return m;
  m = NETMedia_Default();
  NetMedia *expected = nullptr;
  // Only a null pointer is replaced. If another thread selects a record between the load and this
  // line, the exchange fails and the reload below returns that record.
  g_current.compare_exchange_strong(expected, m);
  return g_current.load(std::memory_order_acquire);
}

void NETMedia_Release(NetMedia *m) {
  for (auto &sd : m->streams) SrtpSlot_Clear(&sd.srtp);
}

void NETMedia_Init(NetMedia *m) {
  // The record must already be a constructed NetMedia, since its slots are cleared and its
  // destructor runs before it is built anew in place. It holds mutexes, so no other thread may be
  // using it meanwhile.
  NETMedia_Release(m);
  m->~NetMedia();
  new (m) NetMedia();
  // Every callback is set again here, so a caller that wants its own I/O must install it after
  // this call.
  m->io.udpWrite = Network_WriteUDP;
  m->io.plainWrite = Network_Write;
  m->io.mediaWrite = Network_Write_Media;
  m->io.isConnected = NET_IsConnected;
  m->io.readUdp = Network_ReadUDP;
  m->io.readStream = Network_Read_Timeout;
  m->io.destination = DefaultDestination;
  m->io.mediaShowtime = DefaultShowtime;
  m->io.callInProgress = DefaultCallInProgress;
  m->io.joinPending = DefaultJoinPending;
  m->io.conferenceServer = DefaultConferenceServer;
  m->targets.mediaLogRotate = DefaultRotate;
  NETVideo_InitReorder(m);
}

// ---- configuration ----

int NET_SetStream(int index, uint32_t ssrc, uint32_t ssrc2, uint32_t ssrc3, uint8_t pt, uint8_t rtxPt,
                  uint8_t extWord) {
  if (index < 0 || index >= SD_COUNT) return -1;
  StreamDescriptor &sd = NETMedia_Current()->streams[index];
  sd.ssrc = ssrc;
  sd.ssrc2 = ssrc2;
  sd.ssrc3 = ssrc3;
  // RTP payload types have seven bits; the eighth is the marker, which the senders OR in per
  // packet. 0xE0 is stored as 0x60.
  sd.payloadType = pt & 0x7F;
  sd.rtxPayloadType = rtxPt & 0x7F;
  sd.extWord = extWord;
  return 0;
}

int NET_SetStreamKeys(int index, const uint8_t *keyBlock, int len, int profile) {
  if (index < 0 || index >= SD_COUNT) return -1;
  StreamDescriptor &sd = NETMedia_Current()->streams[index];
  if (!keyBlock) {
    SrtpSlot_Clear(&sd.srtp);
    return 0;
  }
  // Direction comes from the parity of the index, odd being outbound, so the numbering of the SD_
  // values must keep that pattern.
  bool outbound = (index & 1) != 0;
  SrtpSession *s = SrtpSession_Create(keyBlock, len, profile, outbound ? 1 : 0);
  // On failure the slot still holds its earlier session, because it is replaced only after a
  // successful create.
  if (!s) return -1;
  SrtpSlot_Set(&sd.srtp, s);
  return 0;
}

// Switching off leaves the sessions in their slots, so switching on again needs no new keys.
void NET_SetSrtpOn(int on) { std::atomic_ref<int>(NETMedia_Current()->srtpOn).store(on ? 1 : 0); }

void NET_SetCname(int medium, const char *cname) {
  if (medium < 0 || medium > 3) return;
  char *dst = NETMedia_Current()->cname[medium];
  // Zeroed first because strncpy adds no terminator to a name of 17 characters or more.
  std::memset(dst, 0, sizeof NETMedia_Current()->cname[medium]);
  if (cname) std::strncpy(dst, cname, 17);
}

void NET_SetRembSender(uint32_t ssrc) { NETMedia_Current()->rembSenderSsrc = ssrc; }

void NET_SetWebrtcCall(int call, int share) {
  NETMedia_Current()->webrtcCall = call;
  NETMedia_Current()->webrtcShare = share;
}

void NET_SetShareRemoveStreams(void) { NETMedia_Current()->shareRemoveStreams = 1; }

// Eight bytes are the four-byte extension header plus one four-byte element. Whoever fills a video
// chain must leave this room, as the payload starts at 6 + 12 + this value.
int NET_VideoExtensionLen(void) { return ExtensionOn(NETMedia_Current()->streams[SD_VIDEO_OUT].extWord) ? 8 : 0; }

// ---- clocks ----

// The engine clock reads the time on every call; a turn of the network thread needs no
// separate refresh.
void updateCurrentTime(void) {}

uint32_t getAbsSendTime(void) { return RTP_AbsSendTime(CurrentTimeUs()); }

// ---- protection ----

int NET_ProtectAndPrepareToSend(uint8_t *buf, int rtpLen, SrtpSlot *slot) {
  // Encrypts in place and returns the protected length without the six header bytes. With SRTP off
  // or no session it refuses, so media is not sent in the clear.
  NetMedia *m = NETMedia_Current();
  SrtpSession *s = std::atomic_ref<int>(m->srtpOn).load() ? SrtpSlot_Acquire(slot) : nullptr;
  if (!s) {
    LogWriteText("E/NETWORK_VUDA : NET_ProtectAndPrepareToSend: No srtp session available\n");
    return -1;
  }
  int len = rtpLen;
  int err = SrtpSession_Protect(s, buf + 6, &len);
  SrtpSession_Unref(s);
  if (err != 0) {
    LogWrite("E/NETWORK_VUDA : NET_ProtectAndPrepareToSend: error while protect %d\n", err);
    return -1;
  }
  FillRecordHeader(buf, len);
  return len;
}

// ---- audio ----

int NET_SendAudio(uint8_t *buf, uint16_t seq, int payloadLen) {
  NetMedia *m = NETMedia_Current();
  // Tested before any state changes, so a packet refused here uses up no timestamp and no report
  // count. The payload is expected at buf + 18, behind the record header and the 12-byte RTP
  // header.
  if (!m->io.mediaShowtime()) return -1;
  StreamDescriptor &sd = m->streams[SD_AUDIO_OUT];
  MediaRtcpRecord &rec = m->rtcp[MEDIUM_AUDIO];
  uint8_t *h = buf + 6;
  bool marker = false;
  uint32_t ts, n;
  {
    std::lock_guard<std::mutex> g(g_sendStateLock);
    // The marker goes on the audio packet that starts the time base. If video has set the base
    // already, audio goes on from audioTs without a marker.
    if (m->timeBase == 0) {
      m->timeBase = CurrentTimeMs();
      m->audioTs = m->timeBase;
      marker = true;
    }
    ts = m->audioTs;
    // Advances by 960 ticks per packet, 20 ms at 48 kHz, whatever the payload length.
    m->audioTs += 960;
    rec.lastTimestamp = ts;
    rec.packetsSent++;
    rec.octetsSent += static_cast<uint32_t>(payloadLen);
    rec.lastSeqSent = seq;
    // Kept in a local because a reset on the network thread may zero the counter before the checks
    // below.
    n = rec.packetsSent;
  }
  h[0] = 0x80;
  h[1] = static_cast<uint8_t>(sd.payloadType | (marker ? 0x80 : 0));
  Put16(h + 2, seq);
  Put32(h + 4, ts);
  Put32(h + 8, sd.ssrc);
  int plen = NET_ProtectAndPrepareToSend(buf, payloadLen + 12, &sd.srtp);
  if (plen < 0) return -1;
  // The drop comes after the packet has taken its sequence number and been counted, so the
  // receiver sees a real gap. The caller is told it succeeded.
  if (SimulatedLoss(m)) return 0;
  if (!SendOut(m, buf, plen, 100, true, "E/NETWORK_VUDA : NET_SendAudio : Network not connected!\n", BWS_AUDIO_OUT))
    return -1;
  // At 20 ms a packet, a report goes out every 5 seconds and the log rotates every minute. Since
  // 3000 is a multiple of 250, the nested test misses no rotation. The report takes
  // g_sendStateLock itself, so it must be called outside the block above.
  if (n % 250 == 0) {
    NET_sendRTCPreport(nullptr, 1, MEDIUM_AUDIO);
    if (n % 3000 == 0 && m->targets.mediaLogRotate) m->targets.mediaLogRotate();
  }
  if (n % 100 == 0 && m->targets.bandwidthLog) m->targets.bandwidthLog();
  return 0;
}

// ---- video ----

namespace {
// The length lies in native byte order in the last four bytes of the space for the RTP header, so
// it must be read before that header is written over it.
uint32_t ChainLength(const uint8_t *payload) {
  uint32_t len;
  std::memcpy(&len, payload - 4, 4);
  return len;
}
}  // namespace

int NET_SendVideoSRTP(uint8_t *chain, int frameBytes, uint8_t passive, int pacingMs) {
  (void)frameBytes;  // octets are counted per packet, once
  NetMedia *m = NETMedia_Current();
  if (!m->io.mediaShowtime()) return -1;
  // Held in a local so that a reset during the loop cannot shift the timestamps within one frame.
  const uint32_t timeBase = TimeBase(m);
  uint32_t now = CurrentTimeMs();
  StreamDescriptor &sd = m->streams[SD_VIDEO_OUT];
  MediaRtcpRecord &rec = m->rtcp[MEDIUM_VIDEO];
  const int ext = NET_VideoExtensionLen();
  const int hlen = 12 + ext;
  uint8_t *frag = chain;
  // Each link is 6 bytes of record header, the RTP header, the payload and 16 bytes of trailer
  // room; a zero length ends the chain. With the extension on, a 1000-byte payload puts the next
  // link 1042 bytes further on.
  uint32_t len = ChainLength(frag + 6 + hlen);
  while (len != 0) {
    uint8_t *h = frag + 6;
    uint8_t *payload = h + hlen;
    uint8_t *next = payload + len + 16;
    uint32_t nextLen = ChainLength(next + 6 + hlen);
    // The marker tells the receiver that the frame is complete, so the next length has to be known
    // before this header is written.
    bool marker = nextLen == 0;
    // Video runs on a 90 kHz clock: 40 ms after the base gives 3600. As now is read once per call,
    // all packets of a frame share one timestamp.
    uint32_t ts = (now - timeBase) * 90;
    uint16_t seq;
    uint32_t sent = 0;
    {
      // The passive sequence and the report counters start afresh at a reset on the network
      // thread.
      std::lock_guard<std::mutex> g(g_sendStateLock);
      // Passive packets have their own sequence and SSRC, and stay out of the sent counters and
      // the resend ring.
      seq = passive ? m->passiveSeq++ : m->videoSeq++;
      rec.lastTimestamp = ts;
      if (!passive) {
        rec.packetsSent++;
        rec.octetsSent += len;
        rec.lastSeqSent = seq;
        sent = rec.packetsSent;
      }
    }
    h[0] = ext ? 0x90 : 0x80;
    h[1] = static_cast<uint8_t>(sd.payloadType | (marker ? 0x80 : 0));
    Put16(h + 2, seq);
    Put32(h + 4, ts);
    Put32(h + 8, passive ? sd.ssrc2 : sd.ssrc);
    if (ext) WriteExtension(h + 12, sd.extWord);
    // Stored before protection, because a resend changes the header and must be encrypted afresh.
    if (!passive) {
      ResendSlot &slot = m->ring[seq % kResendSlots];
      std::lock_guard<std::mutex> g(slot.lock);
      if (static_cast<uint32_t>(hlen) + 2 + len <= kResendSlotBytes) {
        std::memcpy(slot.data, h, static_cast<size_t>(hlen));
        // A retransmission payload starts with the original sequence number, so the slot is laid
        // out ready for sending: header, two bytes of sequence, payload.
        Put16(slot.data + hlen, seq);
        std::memcpy(slot.data + hlen + 2, payload, len);
        slot.length = static_cast<uint32_t>(hlen) + 2 + len;
        slot.seq = seq;
        slot.used = 1;
        slot.resentMs = 0;
      } else {
        slot.used = 0;  // too long to keep: a NACK for it finds nothing
      }
    }
    int plen = NET_ProtectAndPrepareToSend(frag, hlen + static_cast<int>(len), &sd.srtp);
    if (plen < 0) break;
    SendOut(m, frag, plen, 50, true, "E/NETWORK_VUDA : NET_SendVideoSRTP : Network not connected!\n",
            passive ? BWS_PASSIVE_VIDEO_OUT : BWS_VIDEO_OUT);
    // Sleeps ten milliseconds less than asked, on the calling thread: 15 waits 5 ms, while 10 or
    // less does not wait.
    if (pacingMs >= 11) usleep(static_cast<useconds_t>((pacingMs - 10) * 1000));
    // Uses the count taken under the lock and runs after its release, because the report locks
    // g_sendStateLock again.
    if (!passive && sent % 15 == 0) NET_sendRTCPreport(nullptr, 1, MEDIUM_VIDEO);
    frag = next;
    len = nextLen;
  }
  std::lock_guard<std::mutex> g(g_sendStateLock);
  m->lastVideoSendMs = now;
  return 0;
}

int NET_SetVideoHeader(StreamDescriptor *sd, uint8_t *hdr, int marker, uint32_t timeMs, uint16_t *seq,
                       uint32_t ssrc) {
  // The caller owns the sequence counter, which moves on by one per call, and timeMs must come
  // from the same clock as the time base. The descriptor is recognised as share by its address, so
  // a copy of it would be booked as video.
  NetMedia *m = NETMedia_Current();
  bool ext = ExtensionOn(sd->extWord);
  uint16_t s = (*seq)++;
  // Share packets are their own stream in the reports.
  MediaRtcpRecord &rec = m->rtcp[sd == &m->streams[SD_SHARE_OUT] ? MEDIUM_SHARE : MEDIUM_VIDEO];
  uint32_t ts;
  {
    std::lock_guard<std::mutex> g(g_sendStateLock);
    ts = (timeMs - m->timeBase) * 90;
    rec.lastTimestamp = ts;
    rec.lastSeqSent = s;
  }
  hdr[0] = ext ? 0x90 : 0x80;
  hdr[1] = static_cast<uint8_t>(sd->payloadType | (marker ? 0x80 : 0));
  Put16(hdr + 2, s);
  Put32(hdr + 4, ts);
  Put32(hdr + 8, ssrc);
  if (ext) WriteExtension(hdr + 12, sd->extWord);
  return ext ? 20 : 12;
}

int NET_SendShare(uint8_t *buf, int rtpLen) {
  NetMedia *m = NETMedia_Current();
  if (rtpLen < 12) return -1;
  // The extension bit in the first RTP byte tells which of the two header sizes NET_SetVideoHeader
  // wrote.
  int hlen = (buf[6] & 0x10) ? 20 : 12;
  MediaRtcpRecord &rec = m->rtcp[MEDIUM_SHARE];
  rec.packetsSent++;
  // Sender reports count payload only: an rtpLen of 1020 with the extension adds 1000.
  rec.octetsSent += static_cast<uint32_t>(rtpLen > hlen ? rtpLen - hlen : 0);
  int plen = NET_ProtectAndPrepareToSend(buf, rtpLen, &m->streams[SD_SHARE_OUT].srtp);
  if (plen < 0) return -1;
  SendOut(m, buf, plen, 50, true, "E/NETWORK_VUDA : NET_SendShare : Network not connected!\n", BWS_SHARE_OUT);
  return 0;
}

// Returns 0 after a resend, 1 when the last copy is too recent, and -1 when the packet is not held
// or cannot be protected.
int NET_ResendVideoPacket(uint16_t seq) {
  NetMedia *m = NETMedia_Current();
  if (!m->io.mediaShowtime()) return -1;
  // Working on a copy frees the slot lock before encryption and sending, so the video sender is
  // not held up.
  uint8_t buf[6 + kResendSlotBytes + kSrtpTrailerRoom];
  int len;
  {
    ResendSlot &slot = m->ring[seq % kResendSlots];
    std::lock_guard<std::mutex> g(slot.lock);
    // Sequence numbers that are equal modulo kResendSlots share a slot, so an older packet may
    // have been overwritten by a newer one.
    if (!slot.used || slot.seq != seq) {
      LogWrite("E/NETWORK_VUDA : NET_ResendVideoPacket: Error pktindex mismatch (%u - %u)\n", slot.seq,
               static_cast<unsigned>(seq));
      return -1;
    }
    // Once per round trip: a repeated request (in the same compound packet or before our
    // copy can have arrived) sends nothing more.
    const uint32_t now = CurrentTimeMs();
    if (slot.resentMs != 0 && now - slot.resentMs < NET_ResendIntervalMs(MEDIUM_VIDEO)) return 1;
    // Zero marks a slot that was never resent, so a clock reading of 0 is stored as 1.
    slot.resentMs = now ? now : 1;
    len = static_cast<int>(slot.length);
    std::memcpy(buf + 6, slot.data, slot.length);
  }
  LogWrite("I/NETWORK_VUDA : NET_ResendVideoPacket : resending packet:%d\n", seq);
  StreamDescriptor &sd = m->streams[SD_VIDEO_OUT];
  uint8_t *h = buf + 6;
  // The copy travels on the retransmission stream, with its own sequence, SSRC and payload type.
  // Timestamp and marker stay those of the original packet.
  Put16(h + 2, m->rtxSeq++);
  Put32(h + 8, sd.ssrc3);
  h[1] = static_cast<uint8_t>((h[1] & 0x80) | sd.rtxPayloadType);
  int plen = NET_ProtectAndPrepareToSend(buf, len, &sd.srtp);
  if (plen < 0) return -1;
  SendOut(m, buf, plen, 50, true, "E/NETWORK_VUDA : NET_ResendVideoPacket : Network not connected!\n",
          BWS_VIDEO_OUT);
  return 0;
}

// ---- RTCP ----

int NET_SendRTCP(uint8_t *buf, int len, int sessionIndex) {
  SendRtcpWith(NETMedia_Current(), buf, len, RtcpSessionIndex(sessionIndex), "E/NETWORK_VUDA : NET_SendRTCP error %d\n");
  return 0;
}

int NET_SendVideoFIR(int index) {
  NetMedia *m = NETMedia_Current();
  LogWriteText("I/NETWORK_VUDA : NET_SendVideoFIR: Asking for video KF (FIR)\n");
  // Checked before the FIR sequence number is taken: a receiver tells a new request from a repeat
  // by that number, so one that cannot go out should not use it up.
  if (!std::atomic_ref<int>(m->srtpOn).load() || !SrtpSlot_Has(&m->streams[SD_VIDEO_OUT].srtp)) return 0;
  // Any nonzero index asks for the share stream. Even then the request carries the video stream's
  // SSRC and goes out under its session.
  int i = index ? 1 : 0;
  uint32_t media = i ? m->streams[SD_SHARE_IN].ssrc : m->streams[SD_VIDEO_IN].ssrc;
  uint8_t buf[6 + 20 + kSrtpTrailerRoom] = {};
  int len = RTCP_BuildFir(buf + 6, m->streams[SD_VIDEO_OUT].ssrc, media, m->firSeq[i]++);
  SendRtcpWith(m, buf, len, SD_VIDEO_OUT, "E/NETWORK_VUDA : NET_SendVideoFIR error %d\n");
  return 0;
}

int NET_send_nack(int flag, const uint16_t *seqs, int count) {
  NetMedia *m = NETMedia_Current();
  // Sized for the largest NACK: 12 bytes of header and SSRCs plus four for each of up to
  // RTCP_NACK_MAX_FCI entries.
  uint8_t buf[6 + 12 + 4 * RTCP_NACK_MAX_FCI + kSrtpTrailerRoom] = {};
  uint32_t media = flag ? m->streams[SD_SHARE_IN].ssrc : m->streams[SD_VIDEO_IN].ssrc;
  int len = RTCP_BuildNack(buf + 6, m->streams[SD_VIDEO_OUT].ssrc, media, seqs, count);
  if (len == 0) return -1;
  return NET_SendRTCP(buf, len, 1);
}

void NET_Videorequestresend(void *ctx, const uint16_t *seqs, int count) {
  (void)ctx;
  // A null list asks for a key frame instead of single packets.
  if (seqs) {
    NET_send_nack(0, seqs, count);
    return;
  }
  NetMedia *m = NETMedia_Current();
  if (m->targets.requestKeyFrame) m->targets.requestKeyFrame();
}

int NET_send_remb(uint32_t bps) {
  NetMedia *m = NETMedia_Current();
  uint8_t buf[6 + 24 + kSrtpTrailerRoom] = {};
  int len = RTCP_BuildRemb(buf + 6, m->rembSenderSsrc, bps, m->streams[SD_VIDEO_IN].ssrc);
  return NET_SendRTCP(buf, len, 1);
}

namespace {

// Loss figures of one receive record for the next report block (RFC 3550 A.3).
RtcpReportBlock MakeBlock(MediaRtcpRecord &r) {
  // Suppose base 100, highest 199 and 95 packets received, with 50 expected and 48 received at the
  // last report. Then 100 are expected and 5 lost in all; the interval expected 50 and lost 3,
  // giving a fraction of 3 * 256 / 50 = 15.
  int32_t expected = static_cast<int32_t>(r.rxExtSeq - r.rxBaseSeq + 1);
  int32_t received = static_cast<int32_t>(r.rxPackets);
  // A prior of -1 marks a record without an earlier report, so there is no interval to measure and
  // both loss figures are zero.
  if (r.expectedPrior == -1 || r.receivedPrior == -1) {
    r.fraction = 0;
    r.cumulative = 0;
  } else {
    r.cumulative = expected - received;
    int32_t intervalExpected = expected - r.expectedPrior;
    int32_t intervalLost = intervalExpected - (received - r.receivedPrior);
    r.fraction = (intervalLost > 0 && intervalExpected != 0)
                     ? static_cast<uint8_t>((static_cast<int64_t>(intervalLost) * 256) / intervalExpected)
                     : 0;
  }
  // Each call closes the interval, so a record must be evaluated once per report; a second call
  // would find an empty interval.
  r.expectedPrior = expected;
  r.receivedPrior = received;
  RtcpReportBlock b{};
  b.ssrc = r.rxSsrc;
  b.fraction = r.fraction;
  // Duplicates can make the count negative; the field would then read as a huge loss.
  b.cumulative = r.cumulative > 0 ? static_cast<uint32_t>(r.cumulative) & 0x7FFFFF : 0;
  b.extSeq = r.rxExtSeq;
  // The running jitter is kept multiplied by 256, and the division returns it to timestamp ticks.
  b.jitter = r.jitter / 256;
  b.lsr = r.lsr;
  b.dlsr = r.lsr ? 1 : 0;
  return b;
}

}  // namespace

int NET_sendRTCPreport(NetworkParam *np, int sr, int medium) {
  (void)np;
  NetMedia *m = NETMedia_Current();
  if (medium < 0 || medium > 2) return 1;
  static const int kOut[] = {SD_AUDIO_OUT, SD_VIDEO_OUT, SD_SHARE_OUT};
  uint32_t own = m->streams[kOut[medium]].ssrc;
  MediaRtcpRecord &rec = m->rtcp[medium];
  uint8_t buf[6 + 28 + 268 + 56 + kSrtpTrailerRoom] = {};
  int len;
  if (sr) {
    uint32_t sec, frac;
    RTCP_NtpFromUnixUs(CurrentTimeUs(), &sec, &frac);
    // The sending thread's counters against a reset on the network thread.
    std::lock_guard<std::mutex> g(g_sendStateLock);
    len = RTCP_BuildSR(buf + 6, own, sec, frac, rec.lastTimestamp, rec.packetsSent, rec.octetsSent);
    // A receiver report echoes these middle 32 bits of the NTP time. Kept with the local send
    // time, they let the network thread find the report that is being answered; the ring remembers
    // the last 16.
    rec.srRing[rec.srIndex].ntpMiddle = RTCP_NtpMiddle(sec, frac);
    rec.srRing[rec.srIndex].sentMs = CurrentTimeMs();
    rec.srIndex = (rec.srIndex + 1) % 16;
    len += RTCP_BuildSDES(buf + 6 + len, own, m->cname[medium]);
  } else {
    // Nothing has been received on this medium yet, so there is nothing to report.
    if (rec.rxSsrc == 0) return 1;
    RtcpReportBlock blocks[2];
    int n = 1;
    blocks[0] = MakeBlock(rec);
    MediaRtcpRecord &rtx = m->rtcp[MEDIUM_VIDEO_RTX];
    // Retransmitted video is a stream of its own and gets a second block, once such packets have
    // arrived in a WebRTC call.
    if (medium == MEDIUM_VIDEO && m->webrtcCall && m->rtxReceived && rtx.rxSsrc != 0) blocks[n++] = MakeBlock(rtx);
    len = RTCP_BuildRR(buf + 6, own, blocks, n);
    if (medium != MEDIUM_SHARE) {
      uint8_t ev[13] = {};
      // MakeBlock must have run before this, since it refreshes the loss figures read here. The
      // event holds cumulative loss, jitter and, at byte 12, the fraction; bytes 8 to 11 stay
      // zero.
      int32_t cum = rec.cumulative;
      int32_t jit = static_cast<int32_t>(rec.jitter / 256);
      std::memcpy(ev, &cum, 4);
      std::memcpy(ev + 4, &jit, 4);
      ev[12] = rec.fraction;
      MediaLog_WriteEvent(medium == MEDIUM_AUDIO ? 117 : 119, ev, sizeof ev);
    }
    // The fraction is in 256ths, so 15 prints as 5%. Jitter ticks become milliseconds at 48 per ms
    // for audio and 90 for video: 480 audio ticks print as 10 ms.
    LogWrite("I/NETWORK_VUDA : [RTCP] [BWM] Sending receiver report %s :lost:%d%%, total %d lost pkts, jitter:%d ms\n",
             kMediumName[medium], rec.fraction * 100 / 256, rec.cumulative,
             static_cast<int>(rec.jitter / 256 / (medium == MEDIUM_AUDIO ? 48 : 90)));
  }
  NET_SendRTCP(buf, len, medium);
  return 1;
}

int NET_SendSTUNDTLS(const uint8_t *pkt, int len, const struct sockaddr_storage *peer) {
  NetMedia *m = NETMedia_Current();
  // The record has room for a four-byte address and a two-byte port only, so IPv4 peers alone are
  // accepted.
  if (!pkt || len <= 0 || len > kTunnelPacketMax || !peer || peer->ss_family != AF_INET) {
    LogWrite("E/NETWORK_VUDA : NET_SendSTUNDTLS : packet refused (%d bytes)\n", len);
    return -1;
  }
  if (!m->io.isConnected()) {
    LogWriteText("E/NETWORK_VUDA : NET_SendSTUNDTLS : Network not connected!\n");
    return -1;
  }
  uint8_t rec[13 + kTunnelPacketMax];
  const auto *in = reinterpret_cast<const sockaddr_in *>(peer);
  rec[0] = 0x17;
  rec[1] = 0x03;
  rec[2] = 0x03;
  // Seven covers the type byte, address and port: a 100-byte packet gives a length of 107 and a
  // record of 112 bytes.
  Put16(rec + 3, static_cast<uint32_t>(len + 7));
  rec[5] = RECORD_RELAY;
  // Address and port are already in network byte order and are copied unchanged.
  std::memcpy(rec + 6, &in->sin_addr.s_addr, 4);
  std::memcpy(rec + 10, &in->sin_port, 2);
  std::memcpy(rec + 12, pkt, static_cast<size_t>(len));
  m->io.mediaWrite(rec, len + 12, 100);
  return 0;
}

int NET_SetAudioPktLossParams(int loss, int burst, int burstMin, int burstMax) {
  // Out of range values would divide by zero or loop on the audio thread.
  if (loss < 0 || loss > 100 || burst < 0 || burst > 100 || burstMin < 0 || burstMin > 100 || burstMax < 0 ||
      burstMax > 100 || burstMin > burstMax)
    return -1;
  NetMedia *m = NETMedia_Current();
  std::lock_guard<std::mutex> g(m->lossLock);
  m->lossPercent = loss;
  m->burstPercent = burst;
  m->burstMin = burstMin;
  m->burstMax = burstMax;
  return 0;
}

int NET_SetSendReceiveMode(int bits) {
  NetMedia *m = NETMedia_Current();
  // Bits add to the mode instead of replacing it. Bit 2 also resets the video reorder buffer, so
  // receiving starts without leftovers.
  std::atomic_ref<int>(m->sendReceiveMode).fetch_or(bits);
  if (bits & 2) NETVideo_ResetReorder(m);
  return 0;
}

int NET_ResetSendReceiveMode(int bits) {
  NetMedia *m = NETMedia_Current();
  std::atomic_ref<int>(m->sendReceiveMode).fetch_and(~bits);
  // Bit 2 covers the incoming video counters, bit 1 the outgoing ones; the two can be cleared in
  // one call.
  if (bits & 2) {
    BWS_ResetCounter(&m->counters[BWS_VIDEO_IN]);
    BWS_ResetCounter(&m->counters[BWS_PASSIVE_VIDEO_IN]);
    if (m->targets.rbeInit) m->targets.rbeInit(2048000);
  }
  if (bits & 1) {
    BWS_ResetCounter(&m->counters[BWS_VIDEO_OUT]);
    BWS_ResetCounter(&m->counters[BWS_PASSIVE_VIDEO_OUT]);
  }
  return 0;
}

BWS_Counter *NET_GetBWSCounter(int id) {
  if (id < 0 || id >= BWS_COUNTERS) return nullptr;
  // This points at the live counter of the record that is current now; a later NETMedia_Select
  // does not redirect it.
  return &NETMedia_Current()->counters[id];
}

void NET_ResetMediaCounters(void) {
  NetMedia *m = NETMedia_Current();
  for (auto &c : m->counters) BWS_ResetCounter(&c);
}

int NET_UpdateBWSControlOut(int bytes) {
  BWS_Update(&NETMedia_Current()->counters[BWS_OTHER_OUT], bytes, CurrentTimeMs());
  return 0;
}

int NET_GetSendReceiveMode(void) { return std::atomic_ref<int>(NETMedia_Current()->sendReceiveMode).load(); }

int NET_SetNRKFThreshold(int threshold) {
  NETVideo_SetThreshold(NETMedia_Current(), threshold);
  return 0;
}

void NET_ResetMediaRecords(void) {
  NetMedia *m = NETMedia_Current();
  std::lock_guard<std::mutex> g(g_sendStateLock);
  // Clears the report state of all media, so the counts start from zero. videoSeq and rtxSeq are
  // left running, while the passive sequence restarts.
  std::memset(m->rtcp, 0, sizeof m->rtcp);
  // Back to not set: the next packet picks a new base, and if that is an audio packet it carries
  // the marker.
  m->timeBase = 0;
  m->audioTs = 0;
  m->lastVideoSendMs = 0;
  m->passiveSeq = 0;
  m->rtxReceived = 0;
}
