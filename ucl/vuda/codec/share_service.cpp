#include "vuda/codec/share_service.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/LogStore.h"
#include "platform/Semaphore.h"
#include "platform/Thread.h"
#include "vuda/codec/bwmanager.h"
#include "vuda/codec/datachannel.h"
#include "vuda/codec/encoder_threads.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"

using platform::Semaphore;

namespace {

constexpr uint8_t kTagSendStart = 'J';
constexpr uint8_t kTagSendStop = 'K';
constexpr uint8_t kTagRecvStart = 'L';
constexpr uint8_t kTagRecvStop = 'M';
constexpr uint8_t kTagPictureSize = 0x89;
constexpr uint8_t kLegacyMagic = 0xC2;
constexpr int kRoom = 6;       // record room in front of every packet we send
constexpr int kMaxHeader = 20;  // RTP header with the abs-send-time extension
constexpr int kSendBufBytes = kRoom + kMaxHeader + 2 + 1536 + kSrtpTrailerRoom;
constexpr unsigned kPacketWaitMs = 1000;
constexpr int kKeyFrameThreshold = 48;
constexpr int kMaxDimension = 16383;  // libvpx's limit

uint16_t Get16le(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
void Put16le(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint16_t Get16be(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16be(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32be(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void LogPictureSize(int width, int height) {
  uint8_t rec[5];
  Put16le(rec, uint16_t(width));
  Put16le(rec + 2, uint16_t(height));
  rec[4] = 1;
  MediaLog_WriteEvent(kTagPictureSize, rec, sizeof rec);
}

// Length of a VP8 payload descriptor (RFC 7741), or -1 when it runs past `len`.
int Vp8DescriptorLen(const uint8_t *p, int len) {
  if (len < 1) return -1;
  int n = 1;
  if (p[0] & 0x80) {
    if (len < 2) return -1;
    const uint8_t x = p[1];
    n = 2;
    if (x & 0x80) {
      if (len < n + 1) return -1;
      n += (p[n] & 0x80) ? 2 : 1;
    }
    if (x & 0x40) n += 1;
    if (x & 0x30) n += 1;
  }
  return n <= len ? n : -1;
}

// A VP8 key frame whose declared size would not fit a display buffer: refused before the
// decoder allocates for it (a peer could otherwise make it allocate hundreds of MiB).
bool TooLargeKeyFrame(const uint8_t *f, uint32_t len, int *w, int *h) {
  if (len < 10 || (f[0] & 1) != 0 || f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) return false;
  *w = (f[6] | f[7] << 8) & 0x3FFF;
  *h = (f[8] | f[9] << 8) & 0x3FFF;
  return int64_t(*w) * *h > kSharePlaneY;
}

// ---- default neighbours: the engine's media record ----
int NetWriteHeader(void *, uint8_t *hdr, int marker, uint32_t timeMs, uint16_t seq) {
  NetMedia *m = NETMedia_Current();
  StreamDescriptor &sd = m->streams[SD_SHARE_OUT];
  uint16_t s = seq;
  return NET_SetVideoHeader(&sd, hdr, marker, timeMs, &s, sd.ssrc);
}
void NetRtxIds(void *, uint32_t *ssrc, uint8_t *pt) {
  const StreamDescriptor &sd = NETMedia_Current()->streams[SD_SHARE_OUT];
  *ssrc = sd.ssrc3;
  *pt = sd.rtxPayloadType;
}
int NetSend(void *, uint8_t *buf, int rtpLen) { return NET_SendShare(buf, rtpLen); }
void NetNack(void *, const uint16_t *seqs, int count) { NET_send_nack(1, seqs, count); }
void NetFir(void *) { NET_SendVideoFIR(1); }
void NetAllocate(void *, int bps) { BWMGR_ShareAllocate(bps); }
void NetReport(void *, int code, int param) {
  if (VUDA_MediaCB_t cb = VUDA_GetShareCB()) cb(code, param);
}

}  // namespace

ShareHooks SHARE_DefaultHooks(void) {
  return ShareHooks{nullptr, NetWriteHeader, NetRtxIds, NetSend, NetNack, NetFir, NetAllocate, NetReport};
}

int SHARE_TargetKbps(const ShareEncoderParams &p, int width, int height) {
  if (p.pixelsPerKbps <= 0 || width <= 0 || height <= 0) return 0;
  const int64_t pixels = int64_t(width) * height;
  int64_t k;
  if (p.mode & 2)
    k = std::llround(std::sqrt(double(pixels)) * 1180.0 / p.pixelsPerKbps) + 48;
  else
    k = pixels / p.pixelsPerKbps + 48;
  // The bandwidth manager takes bit/s in an int.
  return int(std::min<int64_t>(k, INT32_MAX / 1000));
}

int ShareService::ParseVp8Payload(const uint8_t *payload, int length, int *descriptor, bool *key) {
  const int dl = Vp8DescriptorLen(payload, length);
  if (dl < 0 || dl >= length) return -1;  // a descriptor as long as its packet or longer
  const bool start = (payload[0] & 0x10) != 0 && (payload[0] & 0x07) == 0;
  *descriptor = dl;
  *key = start && (payload[dl] & 0x01) == 0;
  return 0;
}

ShareService::Cut ShareService::CutFrame(int total, int webrtc, int targetKbps, int sinceLastMs) {
  Cut c{};
  const int k = webrtc ? kShareWebrtcCut : kShareLegacyCut;
  c.packets = total / k + 1;
  c.fragment = total / c.packets;
  c.size = c.fragment + 1;
  c.delayMs = targetKbps > 0 ? int((int64_t(total) * 8 / targetKbps - sinceLastMs) / c.packets) : 0;
  return c;
}

std::vector<int> ShareService::PacketLengths(int total, int webrtc) {
  const Cut c = CutFrame(total, webrtc, 0, 0);
  // Every packet but the last carries S minus its header; a frame too small to share
  // between two packets goes whole, so the loop always ends.
  const int chunk = c.size - (webrtc ? kShareVp8Descriptor : kShareLegacyHeader);
  std::vector<int> out;
  for (int left = total; left > 0;) {
    const int n = chunk < 1 || left <= chunk ? left : chunk;
    out.push_back(n);
    left -= n;
  }
  return out;
}

// ---------------------------------------------------------------------------------------

class ShareServiceImpl {
 public:
  explicit ShareServiceImpl(const ShareHooks &h) : hooks(h) {
    buffer.reset(new uint8_t[kShareBufferBytes]);
    slots.reset(new uint8_t[size_t(kShareSlots) * kShareSlotBytes]);
    std::memset(slots.get(), 0, size_t(kShareSlots) * kShareSlotBytes);
    queue = slots.get();
    history = slots.get() + size_t(kShareSendQueue) * kShareSlotBytes;
    pictureArea = buffer.get() + kShareFrameAreaBytes;
    assemblyArea = buffer.get() + kShareAssemblyOffset;
    params[0] = kShareDefaultParams[0];
    params[1] = kShareDefaultParams[1];
  }
  ~ShareServiceImpl() {
    if (running) Stop();
    if (haveDecoder) vpx_codec_destroy(&decoder);
  }

  ShareHooks hooks;
  std::unique_ptr<uint8_t[]> buffer;
  std::unique_ptr<uint8_t[]> slots;
  uint8_t *queue = nullptr;    // set once: never cleared by a reset
  uint8_t *history = nullptr;  // idem
  Semaphore queueSem, frameReady, sendSem;
  std::atomic<int> writeIndex{0}, readIndex{0};
  std::atomic<int> queueSize{0};
  std::atomic<int> direction{0};
  std::thread sendThread, commandThread, recvThread;
  std::atomic<int> running{0};
  std::mutex stateLock;  // start and stop
  std::atomic<int> webrtc{0}, broadcast{0};
  std::mutex encodeLock;  // SHARE_Encode against the reset at a stop
  std::atomic<int> participant{0};
  // A screen cast made outside the engine: its key-frame and resend requests go to the
  // application instead of this encoder and history.
  std::atomic<int> externalSource{0};
  std::atomic<uint8_t> kfCounter{0};
  std::atomic<int> handshake{0};
  std::atomic<uint16_t> rtpSeq{0}, rtxSeq{0}, packetCounter{0};
  uint16_t frameCounter = 0;
  uint16_t pictureId = 0;
  int peerPacketCounter = -1, peerFrameNumber = -1;
  uint8_t frameComplete = 1;
  uint8_t *pictureArea = nullptr, *assemblyArea = nullptr;
  std::atomic<int> flowControl{0};
  DecodedFrame decoded[2]{};
  std::atomic<int> frameBufferState{0};
  vpx_codec_enc_cfg_t encCfg{};
  vpx_codec_ctx_t encoder{};
  bool haveEncoder = false;
  // The picture SHARE_Encode posted: planes in the picture area.
  int picWidth = 0, picHeight = 0;
  std::atomic<int> encoderRestart{0};
  std::atomic<int64_t> decoderRestart{0};
  vpx_codec_ctx_t decoder{};
  bool haveDecoder = false;
  int pictureCount = 0;
  std::atomic<int> keyFrameRequest{0};
  std::atomic<int> picturePosted{0};
  int lastWidth = 0, lastHeight = 0;    // last posted (send) or decoded (receive) size
  NackReorder reorder{};
  ShareEncoderParams params[2];
  mutable std::mutex paramsLock;
  std::atomic<int> currentSet{0};
  std::vector<uint8_t> scratch;  // double-density pictures at full size
  std::mutex historyLock;        // the send thread writes entries, resends read them
  uint32_t frameTimeMs = 0, prevFrameTimeMs = 0;
  int targetKbps = 0;
  int sizeMismatches = 0;
  // Assembly of a received frame.
  uint32_t assembled = 0;
  bool assembling = false, assemblyOverflow = false;
  int packetHeight = 0;
  mutable std::mutex statsLock;
  ShareStats stats{};
  std::atomic<int> packetsHandled{0};  // taken from the queue by the receive thread

  void Count(int ShareStats::*field, int n = 1) {
    std::lock_guard<std::mutex> g(statsLock);
    stats.*field += n;
  }

  void Drain() {
    while (queueSem.tryWait()) {
    }
    while (frameReady.tryWait()) {
    }
    while (sendSem.tryWait()) {
    }
  }

  // ---- session ----
  int Start(int dir, int part, int rtc, int bc) {
    std::lock_guard<std::mutex> g(stateLock);
    // One buffer, one user: a start over a running share ends that one first.
    if (running) StopLocked();
    Drain();
    direction = dir ? 1 : 0;
    webrtc = rtc ? 1 : 0;
    broadcast = bc ? 1 : 0;
    writeIndex = 0;
    readIndex = 0;
    SetSlotLength(0, 0);
    {
      std::lock_guard<std::mutex> s(statsLock);
      stats = ShareStats{};
    }
    if (dir) {
      queueSize = kShareSendQueue;
      participant = part;
      picturePosted = 0;
      flowControl = 0;
      keyFrameRequest = 0;
      encoderRestart = 0;
      lastWidth = lastHeight = 0;
      pictureCount = 0;
      frameTimeMs = prevFrameTimeMs = 0;
      {
        std::lock_guard<std::mutex> h(historyLock);
        std::memset(history, 0, size_t(kShareHistory) * kShareSlotBytes);
      }
      handshake = webrtc ? 3 : 1;  // the WebRTC transport has no handshake
      currentSet = 0;
      running = 1;
      if (!webrtc) commandThread = platform::StartNamedThread("VUDA_ShareCmd", [this] { CommandThread(); });
      sendThread = platform::StartNamedThread("VUDA_ShareSend", [this] { SendThread(); });
      MediaLog_WriteEvent(kTagSendStart, nullptr, 0);
      LogWriteText("I/VIDEO_VUDA : SHARE_Start : SEND started\n");
      return 0;
    }
    queueSize = kShareRecvQueue;
    uint8_t *b = buffer.get();
    for (int i = 0; i < 2; ++i) {
      uint8_t *base = b + size_t(i) * (kSharePlaneY + 2 * kSharePlaneUV);
      decoded[i] = DecodedFrame{};
      decoded[i].y = base;
      decoded[i].u = base + kSharePlaneY;
      decoded[i].v = base + kSharePlaneY + kSharePlaneUV;
    }
    std::memset(b, 0, kShareBufferBytes);
    frameBufferState = 0;
    if (!CreateDecoder()) {
      LogWriteText("E/VIDEO_VUDA : OxShare_StartShare: Failed to init decoder\n");
      return -1;
    }
    participant = part;
    peerPacketCounter = peerFrameNumber = -1;
    frameComplete = 1;
    assembled = 0;
    assembling = assemblyOverflow = false;
    sizeMismatches = 0;
    lastWidth = lastHeight = 0;
    decoderRestart = 0;
    handshake = webrtc ? 0 : 21;
    running = 1;
    if (webrtc)
      recvThread = platform::StartNamedThread("VUDA_ShareRecv", [this] { RecvThreadWebRTC(); });
    else
      recvThread = platform::StartNamedThread("VUDA_ShareRecv", [this] { RecvThread(); });
    MediaLog_WriteEvent(kTagRecvStart, nullptr, 0);
    LogWriteText("I/VIDEO_VUDA : SHARE_Start : RECEIVE started\n");
    return 0;
  }

  int Stop() {
    std::lock_guard<std::mutex> g(stateLock);
    return StopLocked();
  }

  int StopLocked() {
    if (running && direction == 1) {
      LogWriteText("I/VIDEO_VUDA : SHARE_Stop : Stopping sending\n");
      running = 0;
      sendSem.signal();
      queueSem.signal();
      if (commandThread.joinable()) commandThread.join();
      if (sendThread.joinable()) sendThread.join();
      MediaLog_WriteEvent(kTagSendStop, nullptr, 0);
    } else if (running) {
      LogWriteText("I/VIDEO_VUDA : SHARE_Stop : Stopping receiving\n");
      running = 0;
      queueSem.signal();
      frameReady.signal();
      if (recvThread.joinable()) recvThread.join();
      MediaLog_WriteEvent(kTagRecvStop, nullptr, 0);
    } else {
      // A thread that ended on its own (handshake time-out) is still to be joined.
      JoinAll();
      const int mode = DATACHANNEL_DecodeMode();
      if (mode == DATACHANNEL_DECODE_NONE) {
        LogWriteText("E/VIDEO_VUDA : SHARE_Stop : Share not started\n");
        return -1;
      }
      LogWriteText("I/VIDEO_VUDA : SHARE_Stop : resetting decodefromDC\n");
      DATACHANNEL_ResetDecoder();
    }
    JoinAll();
    std::lock_guard<std::mutex> e(encodeLock);
    ResetParams();
    return 0;
  }

  void JoinAll() {
    if (commandThread.joinable()) commandThread.join();
    if (sendThread.joinable()) sendThread.join();
    if (recvThread.joinable()) recvThread.join();
  }

  // Clears the session; the allocation, the queue and history pointers and the parameter
  // sets stay (only construction sets them).
  void ResetParams() {
    writeIndex = 0;
    readIndex = 0;
    queueSize = 0;
    webrtc = 0;
    participant = 0;
    externalSource = 0;
    broadcast = 0;
    handshake = 0;
    frameCounter = 0;
    pictureCount = 0;
    currentSet = 0;
    peerPacketCounter = peerFrameNumber = -1;
    frameBufferState = 0;
    encCfg = vpx_codec_enc_cfg_t{};
    picWidth = picHeight = 0;
    lastWidth = lastHeight = 0;
    if (haveDecoder) vpx_codec_destroy(&decoder);
    haveDecoder = false;
    // The data channel's pictures start afresh too: a JPEG mode left behind would refuse the
    // VP8 pictures that follow. Its decoder goes with the mode, or the next VP8 picture would
    // open a second one over it.
    DATACHANNEL_ResetDecoder();
    Drain();
  }

  // ---- packet slots ----
  uint8_t *Slot(int i) { return queue + size_t(i) * kShareSlotBytes; }
  void SetSlotLength(int i, uint32_t len) { std::memcpy(Slot(i), &len, 4); }

  uint8_t *GetNextAvailableSlot() {
    if (!running || queueSize == 0) return nullptr;
    const int w = writeIndex.load();
    if ((w + 1) % queueSize == readIndex.load()) {
      LogWriteText("E/VIDEO_VUDA : SHARE_GetNextAvailableSlot: input queue full\n");
      return nullptr;
    }
    return Slot(w);
  }

  int PostCompressedFrame() {
    if (queueSize == 0) return 0;
    const int next = (writeIndex.load() + 1) % queueSize;
    SetSlotLength(next, 0);
    writeIndex = next;
    queueSem.signal();
    return 0;
  }

  int QueuePacket(const uint8_t *pkt, int len, int headerLen) {
    if (!pkt || len <= 0 || len > kShareSlotPacketMax || headerLen < 0 || headerLen > len) {
      LogWrite("E/VIDEO_VUDA : SHARE_GetNextAvailableSlot: packet dropped (%d bytes)\n", len);
      return -1;
    }
    uint8_t *slot = GetNextAvailableSlot();
    if (!slot) return -1;
    uint32_t l = uint32_t(len);
    uint16_t h = uint16_t(headerLen);
    std::memcpy(slot, &l, 4);
    std::memcpy(slot + 4, &h, 2);
    std::memcpy(slot + 8, pkt, size_t(len));
    return PostCompressedFrame();
  }

  // Waits up to `ms` of engine time for a queued packet.
  uint8_t *NextPacket(unsigned ms) {
    const uint32_t t0 = CurrentTimeMs();
    for (;;) {
      const uint32_t waited = CurrentTimeMs() - t0;
      bool signalled = false;
      if (waited < ms) {
        // Short real-time slices: a test that moves the engine clock sees the wait end.
        const unsigned slice = std::min<unsigned>(ms - waited, 50);
        signalled = queueSem.timedWait(std::chrono::milliseconds(slice)) == Semaphore::WaitResult::Signalled;
      }
      if (!running || (!signalled && CurrentTimeMs() - t0 >= ms)) {
        LogWriteText("I/VIDEO_VUDA : OxShare_GetNextPacketFromQueue : Timeout\n");
        return nullptr;
      }
      if (!signalled) continue;
      const int r = readIndex.load();
      if (r != writeIndex.load()) {
        uint8_t *s = Slot(r);
        readIndex = (r + 1) % queueSize;
        return s;
      }
    }
  }

  // ---- sending ----
  // Sends `payloadLen` bytes at `payload` (legacy header or VP8 descriptor first) as one
  // packet of the share stream. flags bit 0: more packets of this frame follow; bit 1:
  // first packet.
  int SendDataPacket(uint8_t *payload, int payloadLen, int flags, uint32_t timeMs) {
    uint8_t buf[kSendBufBytes];
    uint8_t *h = buf + kRoom;
    const uint16_t seq = rtpSeq.fetch_add(1);
    if (!webrtc) {
      payload[0] = kLegacyMagic;
      payload[1] = uint8_t(participant.load());
      payload[13] = kfCounter.load();
      const int hl = hooks.writeHeader(hooks.ctx, h, (flags & 1) ? 0 : 1, timeMs, seq);
      std::memcpy(h + hl, payload, size_t(payloadLen));
      const uint16_t index = Get16le(payload + 10);
      {
        std::lock_guard<std::mutex> g(historyLock);
        uint8_t *e = history + size_t(index & 0xFF) * kShareSlotBytes;
        uint32_t n = uint32_t(hl - 12 + payloadLen);
        std::memcpy(e, &n, 4);
        Put16le(e + 4, 1);  // not yet resent
        Put16le(e + 6, index);
        std::memcpy(e + 8 + kRoom, h, size_t(hl + payloadLen));
      }
      Count(&ShareStats::packetsSent);
      return hooks.send(hooks.ctx, buf, hl + payloadLen);
    }
    payload[0] = (flags & 2) ? 0x90 : 0x80;
    payload[1] = 0x80;
    Put16be(payload + 2, uint16_t(0x8000 | (pictureId & 0x7FFF)));
    if (!(flags & 1)) ++pictureId;
    const int hl = hooks.writeHeader(hooks.ctx, h, (flags & 1) ? 0 : 1, timeMs, seq);
    std::memcpy(h + hl, payload, size_t(payloadLen));
    {
      std::lock_guard<std::mutex> g(historyLock);
      uint8_t *e = history + size_t(seq & 0xFF) * kShareSlotBytes;
      const int ext = hl - 12;
      uint32_t n = uint32_t(ext + payloadLen + 2);
      std::memcpy(e, &n, 4);
      Put16le(e + 4, 1);
      Put16le(e + 6, seq);
      uint8_t *p = e + 8 + kRoom;
      std::memcpy(p, h, size_t(hl));
      Put16be(p + hl, seq);
      std::memcpy(p + hl + 2, payload, size_t(payloadLen));
    }
    Count(&ShareStats::packetsSent);
    return hooks.send(hooks.ctx, buf, hl + payloadLen);
  }

  int ResendDataPacket(unsigned index) {
    uint8_t buf[kSendBufBytes];
    int rtpLen;
    {
      std::lock_guard<std::mutex> g(historyLock);
      uint8_t *e = history + size_t(index & 0xFF) * kShareSlotBytes;
      const uint16_t stored = Get16le(e + 6);
      const bool valid = Get16le(e + 4) == 1;
      if (!valid || stored != uint16_t(index)) {
        LogWrite("E/VIDEO_VUDA : OxShare_ResendDataPacket: Error pktindex mismatch (%d - %d)\n",
                 valid ? int(stored) : -1, int(index));
        Count(&ShareStats::resendsRefused);
        return -1;
      }
      uint32_t n;
      std::memcpy(&n, e, 4);
      const uint8_t *p = e + 8 + kRoom;
      // N counts what follows the 12-byte header.
      rtpLen = 12 + int(n);
      if (rtpLen > kSendBufBytes - kRoom - kSrtpTrailerRoom) return -1;
      std::memcpy(buf + kRoom, p, size_t(rtpLen));
      if (!webrtc) Put16le(e + 4, 0);  // a legacy packet is resent once
    }
    LogWrite("I/VIDEO_VUDA : OxShare_ResendDataPacket : resending pkt %d\n", int(index));
    uint8_t *h = buf + kRoom;
    if (webrtc) {
      uint32_t ssrc = 0;
      uint8_t pt = 0;
      hooks.rtxIds(hooks.ctx, &ssrc, &pt);
      Put16be(h + 2, rtxSeq.fetch_add(1));
      Put32be(h + 8, ssrc);
      h[1] = uint8_t((h[1] & 0x80) | (pt & 0x7F));
    } else {
      Put16be(h + 2, rtpSeq.fetch_add(1));
    }
    Count(&ShareStats::resends);
    return hooks.send(hooks.ctx, buf, rtpLen);
  }

  // Legacy sender's command packets (HELLO, periodic): 22 bytes, zero but the magic, the
  // index, the counter and the command.
  void SendCommand(uint8_t cmd) {
    uint8_t p[kShareLegacyHeader] = {};
    Put16le(p + 10, packetCounter.fetch_add(1));
    p[12] = cmd;
    SendDataPacket(p, sizeof p, 0, CurrentTimeMs());
  }

  // Viewer to sender (legacy): 24 bytes, 16-bit fields little-endian as the sender's.
  void SendViewerCommand(uint8_t cmd, uint16_t index = 0) {
    uint8_t buf[kSendBufBytes];
    uint8_t *h = buf + kRoom;
    const int hl = hooks.writeHeader(hooks.ctx, h, 1, CurrentTimeMs(), rtpSeq.fetch_add(1));
    uint8_t *p = h + hl;
    std::memset(p, 0, kShareViewerCommandBytes);
    p[0] = kLegacyMagic;
    p[1] = uint8_t(participant.load());
    p[2] = cmd;
    p[3] = kfCounter.load();
    if (cmd == SHARECMD_RESEND) Put16le(p + 8, index);
    if (cmd == SHARECMD_READYFORDATA) {
      Put16le(p + 12, 1920);
      Put16le(p + 14, 1080);
    }
    hooks.send(hooks.ctx, buf, hl + kShareViewerCommandBytes);
  }

  void Report(int code, int param) {
    if (hooks.report) hooks.report(hooks.ctx, code, param);
  }

  void AskKeyFrameLegacy(int fromCounter) {
    kfCounter = uint8_t(fromCounter + 1);
    Count(&ShareStats::keyFrameRequests);
    SendViewerCommand(SHARECMD_KEYFRAME);
  }

  void CommandThread() {
    LogWriteText("I/VIDEO_VUDA : OxShareCommandThread started\n");
    const uint32_t t0 = CurrentTimeMs();
    bool answered = false;
    while (running && !answered) {
      SendCommand(SHARECMD_HELLO);
      // Every viewer packet of this wait is looked at; HELLO again after a quiet second.
      for (uint8_t *s; (s = NextPacket(kPacketWaitMs)) != nullptr;) {
        uint32_t len;
        std::memcpy(&len, s, 4);
        if (len < 3) continue;
        const uint8_t cmd = s[8 + 2];
        LogWrite("I/VIDEO_VUDA : OxShareCommandThread handshake : cmd %x\n", cmd);
        if (cmd == SHARECMD_HELLOANS) {
          LogWriteText("I/VIDEO_VUDA : OxShareCommandThread handshake : HELLOANS received\n");
          handshake = 2;
          answered = true;
          break;
        }
      }
      if (!answered && CurrentTimeMs() - t0 >= kShareHandshakeMs) {
        LogWriteText("E/VIDEO_VUDA : OxShareCommandThread handshake : timeout 1\n");
        return;
      }
    }
    const uint32_t t1 = CurrentTimeMs();
    while (running) {
      if (handshake == 2) {
        SendCommand(SHARECMD_PERIODIC);
        if (CurrentTimeMs() - t1 > kShareHandshakeMs) {
          LogWriteText("E/VIDEO_VUDA : OxShareCommandThread handshake : timeout 2\n");
          return;
        }
      }
      uint8_t *s = NextPacket(kPacketWaitMs);
      if (!s) continue;
      uint32_t len;
      std::memcpy(&len, s, 4);
      if (len < kShareViewerCommandBytes) continue;  // shorter is no viewer command
      const uint8_t *p = s + 8;
      const uint8_t cmd = p[2];
      LogWrite("I/VIDEO_VUDA : OxShareCommandThread Received command : %x\n", cmd);
      const uint8_t own = kfCounter.load();
      if (p[3] == uint8_t(own + 1)) {
        LogWrite("E/VIDEO_VUDA : OxShareCommandThread CMD_KEYFRAME : %d - %d\n", p[3], own);
        if (externalSource) {
          Report(SHARE_SCREENCAST_KF, 0);
        } else if (!broadcast) {
          kfCounter = p[3];
          keyFrameRequest = 1;
        }
      }
      if (cmd == SHARECMD_RESEND && externalSource) {
        Report(SHARE_SCREENCAST_RESEND, Get16le(p + 8));
      } else if (cmd == SHARECMD_RESEND) {
        const uint16_t index = Get16le(p + 8);
        const uint16_t age = uint16_t(packetCounter.load() - index) & 0xFF;
        if (age > 128) {
          LogWrite("W/VIDEO_VUDA : OxShareCommandThread : too long - frame flow control %d - %d\n",
                   int(packetCounter.load()), int(index));
          flowControl = 1;
        }
        ResendDataPacket(index);
      } else if (cmd & 0x0C) {
        handshake = 3;
      }
    }
  }

  bool RestartEncoder() {
    if (haveEncoder) {
      if (vpx_codec_destroy(&encoder) != VPX_CODEC_OK) {
        LogWrite("E/VIDEO_VUDA : OxShareSendThread: Failed to destroy codec: %s\n", vpx_codec_error(&encoder));
        haveEncoder = false;
        return false;
      }
      haveEncoder = false;
    }
    const int w = picWidth, h = picHeight;
    if (encoderRestart || encCfg.g_w == 0) {
      vpx_codec_err_t e = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &encCfg, 0);
      if (e != VPX_CODEC_OK) {
        LogWrite("E/VIDEO_VUDA : OxShareSendThread: Failed to get config: %s\n", vpx_codec_err_to_string(e));
        return false;
      }
      ShareEncoderParams p;
      {
        std::lock_guard<std::mutex> g(paramsLock);
        p = params[currentSet.load()];
      }
      targetKbps = SHARE_TargetKbps(p, w, h);
      // libvpx's second thread spin-waits; one thread keeps the share's usual rates.
      encCfg.g_threads = unsigned(VpxShareEncoderThreads(w, h, p.frameRate));
      encCfg.g_profile = 0;
      encCfg.g_w = unsigned(w);
      encCfg.g_h = unsigned(h);
      encCfg.g_timebase.num = 1;
      encCfg.g_timebase.den = p.frameRate > 0 ? p.frameRate : 1;
      encCfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
      encCfg.g_pass = VPX_RC_ONE_PASS;
      encCfg.g_lag_in_frames = 0;
      encCfg.rc_dropframe_thresh = 0;
      encCfg.rc_resize_allowed = 0;
      encCfg.rc_end_usage = (p.mode & 1) ? VPX_CBR : VPX_VBR;
      encCfg.rc_target_bitrate = unsigned(targetKbps);
      encCfg.rc_undershoot_pct = 80;
      encCfg.rc_overshoot_pct = unsigned(std::clamp(p.overshoot, 0, 1000));
      encCfg.kf_mode = VPX_KF_AUTO;
      encCfg.kf_min_dist = 0;
      encCfg.kf_max_dist = broadcast ? 20 : 1000;
      hooks.allocate(hooks.ctx, targetKbps * 1000);
    }
    if (vpx_codec_enc_init(&encoder, vpx_codec_vp8_cx(), &encCfg, 0) != VPX_CODEC_OK) {
      LogWriteText("E/VIDEO_VUDA : OxShareSendThread: Failed to init encoder\n");
      return false;
    }
    haveEncoder = true;
    if (vpx_codec_control(&encoder, VP8E_SET_STATIC_THRESHOLD, 1000) != VPX_CODEC_OK)
      LogWriteText("E/VIDEO_VUDA : OxShareSendThread: Failed to configure encoder VP8E_SET_STATIC_THRESHOLD\n");
    if (vpx_codec_control(&encoder, VP8E_SET_MAX_INTRA_BITRATE_PCT, 180) != VPX_CODEC_OK)
      LogWriteText("E/VIDEO_VUDA : OxShareSendThread: Failed to configure encoder VP8E_SET_MAX_INTRA_BITRATE_PCT\n");
    if (vpx_codec_control(&encoder, VP8E_SET_NOISE_SENSITIVITY, 0) != VPX_CODEC_OK)
      LogWriteText("E/VIDEO_VUDA : OxShareSendThread: Failed to configure encoder VP8E_SET_NOISE_SENSITIVITY\n");
    if (vpx_codec_control(&encoder, VP8E_SET_CPUUSED, -6) != VPX_CODEC_OK)
      LogWriteText("E/VIDEO_VUDA : OxShareSendThread: Failed to configure encoder VP8E_SET_CPUUSED\n");
    if (vpx_codec_control(&encoder, VP8E_SET_SCREEN_CONTENT_MODE, 2) != VPX_CODEC_OK)
      LogWriteText("E/VIDEO_VUDA : OxShareSendThread: Failed to configure encoder VP8E_SET_SCREEN_CONTENT_MODE\n");
    encoderRestart = 0;
    keyFrameRequest = 0;
    Count(&ShareStats::encoderRestarts);
    {
      std::lock_guard<std::mutex> g(statsLock);
      stats.encoderThreads = int(encCfg.g_threads);
    }
    LogWrite("I/VIDEO_VUDA : OxShareSendThread : Encoder restart : %d x %d\n", w, h);
    return true;
  }

  // Sleeps `ms` unless the share stops meanwhile.
  void Pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (running && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
  }

  void SendThread() {
    LogWriteText("I/VIDEO_VUDA : OxShareSendThread started\n");
    uint8_t *frame = buffer.get() + kShareFrameDataOffset;
    const int frameMax = kShareFrameAreaBytes - kShareFrameDataOffset;
    while (running) {
      sendSem.wait();
      if (!running) break;
      // SHARE_Encode writes the next picture (planes and size) only once this pass is done
      // with this one; cleared at the pass's top instead, a picture posted before the first
      // pass would be written over while it is encoded.
      struct Done {
        std::atomic<int> &posted;
        ~Done() { posted = 0; }
      } done{picturePosted};
      if (picWidth == 0) continue;  // a wake-up without a picture
      if (encoderRestart || keyFrameRequest || !haveEncoder) {
        if (!RestartEncoder()) break;
      }
      vpx_image_t img;
      const int w = picWidth, h = picHeight;
      const int cw = (w + 1) / 2, ch = (h + 1) / 2;
      vpx_img_wrap(&img, VPX_IMG_FMT_I420, unsigned(w), unsigned(h), 1, pictureArea);
      img.planes[VPX_PLANE_Y] = pictureArea;
      img.planes[VPX_PLANE_U] = pictureArea + size_t(w) * h;
      img.planes[VPX_PLANE_V] = pictureArea + size_t(w) * h + size_t(cw) * ch;
      img.stride[VPX_PLANE_Y] = w;
      img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = cw;
      vpx_codec_err_t e = vpx_codec_encode(&encoder, &img, pictureCount++, 1, 0, VPX_DL_REALTIME);
      if (e != VPX_CODEC_OK) {
        LogWrite("E/VIDEO_VUDA : OxShareSendThread: Vp8Encode: error encode : %d\n", int(e));
        continue;
      }
      int total = 0;
      vpx_codec_iter_t it = nullptr;
      for (const vpx_codec_cx_pkt_t *pkt; (pkt = vpx_codec_get_cx_data(&encoder, &it)) != nullptr;) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        const int sz = int(pkt->data.frame.sz);
        if (total + sz >= frameMax) {
          LogWrite("E/VIDEO_VUDA : OxShareSendThread: Vp8Encode: encoded frame too big : %d (%d)\n", sz, total);
          continue;
        }
        std::memcpy(frame + total, pkt->data.frame.buf, size_t(sz));
        total += sz;
      }
      if (total <= 0) continue;
      const uint32_t now = CurrentTimeMs();
      const int since = prevFrameTimeMs ? int(now - prevFrameTimeMs) : 0;
      LogWrite("I/VIDEO_VUDA : OxShareSendThread : got compressed frame : %d bytes @ %d ms (lastInterpkt:%d ms)\n",
               total, int(now), since);
      frameTimeMs = now;
      frameCounter = uint16_t((frameCounter + 1) % 16);
      SendFrame(frame, total, since);
      prevFrameTimeMs = CurrentTimeMs();
      Count(&ShareStats::framesSent);
    }
    LogWriteText("I/VIDEO_VUDA : OxShareSendThread : exiting\n");
    if (haveEncoder) vpx_codec_destroy(&encoder);
    haveEncoder = false;
    hooks.allocate(hooks.ctx, 0);
  }

  // Cuts a frame of `total` bytes (at `frame`, with room for a header in front) into
  // packets and sends them, paced over the time the frame takes at the target bit rate.
  void SendFrame(uint8_t *frame, int total, int sinceLastMs) {
    const ShareService::Cut c = ShareService::CutFrame(total, webrtc, targetKbps, sinceLastMs);
    const int hdr = webrtc ? kShareVp8Descriptor : kShareLegacyHeader;
    LogWrite("I/VIDEO_VUDA : SHARE:interpktdelay %d ms fragsize:%d, npkt:%d br:%d\n", c.delayMs - 10, c.size,
             c.packets, targetKbps * 1000);
    {
      std::lock_guard<std::mutex> g(statsLock);
      stats.lastPacingMs = c.delayMs;
      stats.lastTargetKbps = targetKbps;
    }
    const std::vector<int> lengths = ShareService::PacketLengths(total, webrtc);
    uint8_t pkt[kMaxHeader + 2 + 1536];
    int off = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      const int n = lengths[i];
      const bool first = i == 0, last = i + 1 == lengths.size();
      if (hdr + n > int(sizeof pkt) - kMaxHeader) break;  // cannot happen with the cut sizes
      std::memset(pkt, 0, size_t(hdr));
      std::memcpy(pkt + hdr, frame + off, size_t(n));
      int flags = (last ? 0 : 1) | (first ? 2 : 0);
      if (!webrtc) {
        Put16le(pkt + 2, uint16_t(picWidth));
        Put16le(pkt + 4, uint16_t(picHeight));
        std::memset(pkt + 6, 0xFF, 4);
        Put16le(pkt + 10, packetCounter.fetch_add(1));
        const uint8_t pos = first && last ? 0 : first ? 1 : last ? 2 : 3;
        pkt[12] = uint8_t((frameCounter & 0x0F) << 4 | pos);
        Put16le(pkt + 14, uint16_t(picWidth));
        Put16le(pkt + 16, uint16_t(picHeight));
      }
      SendDataPacket(pkt, hdr + n, flags, frameTimeMs);
      off += n;
      if (!last && c.delayMs > 10) Pause(c.delayMs - 10);
      if (!running) break;
    }
  }

  int Encode(const uint8_t *pixels, int width, int height, int stride, int format) {
    std::lock_guard<std::mutex> g(encodeLock);
    if (!running || direction != 1) return -1;
    if (picturePosted || (!webrtc && handshake != 3)) {
      LogWriteText("I/VIDEO_VUDA : SHARE_Encode : discarding\n");
      return -1;
    }
    if (flowControl.exchange(0)) {
      LogWriteText("I/VIDEO_VUDA : SHARE_Encode : skipping frame flow control\n");
      return -1;
    }
    const int scale = format == kShareFormatDoubleDensity ? 2 : 1;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    if (!pixels || width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension ||
        int64_t(stride) < int64_t(width) * 4 * scale ||
        int64_t(width) * height + 2 * int64_t(cw) * ch > kShareBufferBytes - kShareFrameAreaBytes) {
      LogWrite("E/VIDEO_VUDA : SHARE_Encode : picture refused (%d x %d, stride %d)\n", width, height, stride);
      return -1;
    }
    LogWrite("I/VIDEO_VUDA : SHARE_Encode : posting (%d x %d)\n", width, height);
    uint8_t *y = pictureArea, *u = y + size_t(width) * height, *v = u + size_t(cw) * ch;
    if (scale == 2) {
      const int w2 = width * 2, h2 = height * 2, cw2 = width, ch2 = height;
      scratch.resize(size_t(w2) * h2 + 2 * size_t(cw2) * ch2);
      uint8_t *sy = scratch.data(), *su = sy + size_t(w2) * h2, *sv = su + size_t(cw2) * ch2;
      libyuv::ARGBToI420(pixels, stride, sy, w2, su, cw2, sv, cw2, w2, h2);
      libyuv::I420Scale(sy, w2, su, cw2, sv, cw2, w2, h2, y, width, u, cw, v, cw, width, height,
                        libyuv::kFilterBilinear);
    } else {
      libyuv::ARGBToI420(pixels, stride, y, width, u, cw, v, cw, width, height);
    }
    if (width != lastWidth || height != lastHeight) {
      LogPictureSize(width, height);
      lastWidth = width;
      lastHeight = height;
      encoderRestart = 1;
    }
    picWidth = width;
    picHeight = height;
    picturePosted = 1;
    sendSem.signal();
    return 0;
  }

  // ---- receiving ----
  bool CreateDecoder() {
    if (haveDecoder) vpx_codec_destroy(&decoder);
    haveDecoder = vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK;
    return haveDecoder;
  }

  void Append(const uint8_t *p, int n) {
    if (assemblyOverflow) return;
    if (assembled + uint32_t(n) > uint32_t(kShareFrameAreaBytes)) {
      assemblyOverflow = true;  // the frame is given up; the decoder asks for a key frame
      return;
    }
    std::memcpy(assemblyArea + assembled, p, size_t(n));
    assembled += uint32_t(n);
  }

  // Fills the display buffer the hand-off state names with one decoded picture.
  void Publish(const vpx_image_t *img) {
    const int state = frameBufferState.load();
    const int x = VID_FillTarget(state);
    frameBufferState.fetch_and(~(3 << (2 * x)));
    DecodedFrame &f = decoded[x];
    int height = int(img->d_h);
    const int ys = img->stride[VPX_PLANE_Y], us = img->stride[VPX_PLANE_U], vs = img->stride[VPX_PLANE_V];
    if (int64_t(ys) * height > kSharePlaneY) height = kSharePlaneY / ys;
    const int chh = (height + 1) / 2;
    f.participantKey = participant.load();
    f.stream = f.reserved = 0;
    f.mainFlag = 0;
    f.width = int(img->d_w);
    f.height = height;
    f.yStride = ys;
    f.uStride = us;
    f.vStride = vs;
    std::memcpy(f.y, img->planes[VPX_PLANE_Y], size_t(ys) * height);
    std::memcpy(f.u, img->planes[VPX_PLANE_U], std::min<size_t>(size_t(us) * chh, kSharePlaneUV));
    std::memcpy(f.v, img->planes[VPX_PLANE_V], std::min<size_t>(size_t(vs) * chh, kSharePlaneUV));
    int cur = frameBufferState.load();
    while (!frameBufferState.compare_exchange_weak(cur, VID_StateAfterFill(cur, x))) {
    }
    if (f.width != lastWidth || f.height != lastHeight) LogPictureSize(f.width, f.height);
    lastWidth = f.width;
    lastHeight = f.height;
    Count(&ShareStats::framesDecoded);
    frameReady.signal();
  }

  // A decoder made anew; false, logged for `thread`, when it cannot be.
  bool RestartDecoder(const char *thread) {
    if (CreateDecoder()) return true;
    LogWrite("E/VIDEO_VUDA : %s: Failed to reinit decoder\n", thread);
    return false;
  }

  enum class Decoded { Pictures, Nothing, DecoderLost };
  // What both receive paths do with the assembled frame before taking its pictures: a frame
  // that overflowed the area or claims too large a picture is dropped, one the decoder
  // refuses asks for a key frame (`askKeyFrame`, the path's own request), and a decoder
  // that failed hard is made anew. `thread` names the path in the log.
  template <typename AskKeyFrame>
  Decoded DecodeAssembled(const char *thread, int seq, AskKeyFrame askKeyFrame) {
    const uint32_t len = assembled;
    assembled = 0;
    assembling = false;
    if (assemblyOverflow) {
      assemblyOverflow = false;
      Count(&ShareStats::framesDropped);
      askKeyFrame();
      return Decoded::Nothing;
    }
    int tw, th;
    if (TooLargeKeyFrame(assemblyArea, len, &tw, &th)) {
      LogWrite("E/VIDEO_VUDA : %s : picture too large (%d x %d)\n", thread, tw, th);
      Count(&ShareStats::framesDropped);
      return Decoded::Nothing;
    }
    vpx_codec_err_t e = vpx_codec_decode(&decoder, assemblyArea, len, nullptr, 0);
    if (e != VPX_CODEC_OK) {
      Count(&ShareStats::decodeErrors);
      askKeyFrame();
      LogWrite("E/VIDEO_VUDA : %s : Vp8Decode: error decode (seq %d): %s \n", thread, seq,
               vpx_codec_error(&decoder));
      if (e == VPX_CODEC_ERROR || e == VPX_CODEC_UNSUP_BITSTREAM) {
        LogWrite("I/VIDEO_VUDA : %s: Restarting decoder\n", thread);
        if (!RestartDecoder(thread)) return Decoded::DecoderLost;
      }
      return Decoded::Nothing;
    }
    return Decoded::Pictures;
  }

  // Decodes the assembled frame; false when the decoder could not be re-created.
  bool DecodeLegacy(int seq) {
    const Decoded d = DecodeAssembled("OxShareRecvThread", seq, [this] {
      if (!broadcast) AskKeyFrameLegacy(kfCounter.load());
    });
    if (d != Decoded::Pictures) return d != Decoded::DecoderLost;
    vpx_codec_iter_t it = nullptr;
    for (vpx_image_t *img; (img = vpx_codec_get_frame(&decoder, &it)) != nullptr;) {
      if (int(img->d_h) == packetHeight) {
        Publish(img);
        continue;
      }
      if (++sizeMismatches > 2 && !broadcast) {
        LogWriteText("I/VIDEO_VUDA : OxShareRecvThread: Restarting decoder : size mismatch\n");
        AskKeyFrameLegacy(kfCounter.load());
      }
    }
    return true;
  }

  static void RequestResend(void *ctx, const uint16_t *list, int count) {
    auto *s = static_cast<ShareServiceImpl *>(ctx);
    if (list) {
      for (int i = 0; i < count; ++i) s->SendViewerCommand(SHARECMD_RESEND, list[i]);
      return;
    }
    if (!s->broadcast) {
      s->kfCounter = uint8_t(s->kfCounter.load() + 1);
      s->Count(&ShareStats::keyFrameRequests);
      s->SendViewerCommand(SHARECMD_KEYFRAME);
    }
  }

  void RecvThread() {
    LogWriteText("I/VIDEO_VUDA : OxShareRecvThread started\n");
    nackreorder_reset(&reorder, RequestResend, this);
    nackreorder_setkfthreshold(&reorder, kKeyFrameThreshold, 0);
    for (int i = 0; i < 3; ++i) SendViewerCommand(SHARECMD_READY);
    handshake = 21;
    const uint32_t t0 = CurrentTimeMs();
    bool hello = false;
    while (running && !hello) {
      uint8_t *s = NextPacket(kPacketWaitMs);
      if (s) {
        uint32_t len;
        std::memcpy(&len, s, 4);
        if (len >= kShareLegacyHeader && s[8 + 12] == SHARECMD_HELLO) {
          LogWriteText("I/VIDEO_VUDA : OxShareRecvThread handshake : HELLO received\n");
          handshake = 22;
          hello = true;
          break;
        }
      }
      if (CurrentTimeMs() - t0 >= kShareHandshakeMs) {
        LogWriteText("E/VIDEO_VUDA : OxShareRecvThread handshake : timeout 1\n");
        return;
      }
    }
    const uint32_t t1 = CurrentTimeMs();
    while (running) {
      const int st = handshake;
      if (st == 22 || st == 23) {
        SendViewerCommand(st == 22 ? SHARECMD_HELLOANS : SHARECMD_READYFORDATA);
        if (CurrentTimeMs() - t1 > kShareHandshakeMs) {
          LogWriteText("E/VIDEO_VUDA : OxShareRecvThread handshake : timeout 2\n");
          break;
        }
      }
      uint8_t *s = NextPacket(kPacketWaitMs);
      if (!s) {
        LogWriteText("I/VIDEO_VUDA : OxShareRecvThread : Timeout\n");
        continue;
      }
      ++packetsHandled;
      uint32_t len;
      std::memcpy(&len, s, 4);
      const uint8_t *p = s + 8;
      if (len < kShareLegacyHeader || p[0] != kLegacyMagic) continue;
      if (st == 22 && p[12] == SHARECMD_PERIODIC) {
        handshake = 23;
        peerPacketCounter = Get16le(p + 10);
        continue;
      }
      nackreorder_input(&reorder, p, int(len), Get16le(p + 10), 0, 0);
      bool stop = false;
      for (NackReorderSlot *slot; !stop && (slot = nackreorder_getnextavailablepacket(&reorder, nullptr, nullptr));) {
        const uint8_t *q = slot->payload;
        const int n = slot->length;
        if (n < kShareLegacyHeader) continue;
        const uint8_t code = q[12];
        if (code == SHARECMD_HELLO || code == SHARECMD_PERIODIC) continue;  // commands hold counters too
        kfCounter = q[13];
        participant = q[1];
        peerPacketCounter = Get16le(q + 10);
        packetHeight = Get16le(q + 4);
        const int pos = code & 0x0F;
        const uint8_t *data = q + kShareLegacyHeader;
        const int dn = n - kShareLegacyHeader;
        bool complete = false;
        switch (pos) {
          case 0:
            assembled = 0;
            assemblyOverflow = false;
            Append(data, dn);
            complete = true;
            break;
          case 1:
            assembled = 0;
            assemblyOverflow = false;
            assembling = true;
            Append(data, dn);
            break;
          case 3:
            if (!assembling) continue;
            Append(data, dn);
            break;
          case 2:
            if (!assembling) continue;
            Append(data, dn);
            complete = true;
            break;
          default:
            continue;
        }
        handshake = 24;
        peerFrameNumber = code >> 4;
        frameComplete = complete ? 1 : 0;
        if (complete && !DecodeLegacy(peerPacketCounter)) stop = true;
      }
      if (stop) break;
    }
    LogWriteText("I/VIDEO_VUDA : OxShareRecvThread : exiting\n");
    frameReady.signal();
    if (haveDecoder) vpx_codec_destroy(&decoder);
    haveDecoder = false;
  }

  static void RequestResendWebRTC(void *ctx, const uint16_t *list, int count) {
    auto *s = static_cast<ShareServiceImpl *>(ctx);
    if (list) {
      s->hooks.nack(s->hooks.ctx, list, count);
      return;
    }
    s->Count(&ShareStats::keyFrameRequests);
    s->hooks.fir(s->hooks.ctx);
  }

  void RecvThreadWebRTC() {
    LogWriteText("I/VIDEO_VUDA : OxShareRecvThreadWebRTC started\n");
    nackreorder_reset(&reorder, RequestResendWebRTC, this);
    nackreorder_setkfthreshold(&reorder, kKeyFrameThreshold, 0);
    while (running) {
      uint8_t *s = NextPacket(kPacketWaitMs);
      if (!s) {
        LogWriteText("I/VIDEO_VUDA : OxShareRecvThreadWebRTC : Timeout\n");
        continue;
      }
      ++packetsHandled;
      uint32_t len;
      uint16_t hl;
      std::memcpy(&len, s, 4);
      std::memcpy(&hl, s + 4, 2);
      const uint8_t *pkt = s + 8;
      if (len < 12 || hl < 12 || hl >= len) continue;
      const uint16_t seq = Get16be(pkt + 2);
      const bool marker = (pkt[1] & 0x80) != 0;
      const uint8_t *payload = pkt + hl;
      const int plen = int(len) - hl;
      int dl = 0;
      bool key = false;
      if (ShareService::ParseVp8Payload(payload, plen, &dl, &key) != 0) continue;
      nackreorder_input(&reorder, payload + dl, plen - dl, seq, marker ? 0 : 1, key ? 1 : 0);
      bool stop = false;
      for (NackReorderSlot *slot; !stop && (slot = nackreorder_getnextavailablepacket(&reorder, nullptr, nullptr));) {
        if (slot->moreFragments) {
          if (!assembling) {
            assembled = 0;
            assemblyOverflow = false;
            assembling = true;
          }
          Append(slot->payload, slot->length);
          continue;
        }
        if (!assembling) {
          assembled = 0;
          assemblyOverflow = false;
        }
        Append(slot->payload, slot->length);
        if (!DecodeWebRTC(seq)) stop = true;
      }
      if (stop) break;
    }
    LogWriteText("I/VIDEO_VUDA : OxShareRecvThreadWebRTC : exiting\n");
    frameReady.signal();
    if (haveDecoder) vpx_codec_destroy(&decoder);
    haveDecoder = false;
  }

  bool DecodeWebRTC(int seq) {
    if (decoderRestart.exchange(0)) {
      LogWriteText("I/VIDEO_VUDA : OxShareRecvThreadWebRTC: Force Decorder restartr\n");
      if (!RestartDecoder("OxShareRecvThreadWebRTC")) return false;
    }
    const Decoded d = DecodeAssembled("OxShareRecvThreadWebRTC", seq, [this] {
      Count(&ShareStats::keyFrameRequests);
      hooks.fir(hooks.ctx);
    });
    if (d != Decoded::Pictures) return d != Decoded::DecoderLost;
    vpx_codec_iter_t it = nullptr;
    for (vpx_image_t *img; (img = vpx_codec_get_frame(&decoder, &it)) != nullptr;) {
      LogWrite("I/VIDEO_VUDA : OxShareRecvThreadWebRTC STRIDES: %d,%d - VP8 : %d,%d - old : %d,%d\n",
               img->stride[VPX_PLANE_Y], img->stride[VPX_PLANE_U], int(img->d_w), int(img->d_h), lastWidth,
               lastHeight);
      Publish(img);
    }
    return true;
  }

  int GetNextDecodedFrame(DecodedFrame *out, unsigned timeoutMs) {
    if (!running || !out) return -1;
    int state;
    for (;;) {
      if (frameReady.timedWait(std::chrono::milliseconds(timeoutMs)) == Semaphore::WaitResult::TimedOut) return -3;
      if (!running) return -2;
      state = frameBufferState.load();
      if (vudavideo::frametodisplay[state] != 16) break;
    }
    const DecodedFrame &f = decoded[vudavideo::frametodisplay[state]];
    if (f.y == nullptr) {
      LogWriteText("E/VIDEO_VUDA : SHARE_GetNextDecodedFrame : NULL picture in decoding queue\n");
      return -4;
    }
    std::memcpy(out, &f, sizeof(DecodedFrame));
    return 0;
  }

  int ClearDecodedFrame(const DecodedFrame *frame) {
    if (!frame || !frame->y) return 0;
    frameBufferState.fetch_and(frame->y == decoded[0].y ? 12 : 3);
    return 0;
  }
};

// ---------------------------------------------------------------------------------------

ShareService::ShareService(const ShareHooks &hooks) : impl_(std::make_unique<ShareServiceImpl>(hooks)) {}
ShareService::~ShareService() = default;

int ShareService::Start(int direction, int participant, int webrtc, int broadcast) {
  return impl_->Start(direction, participant, webrtc, broadcast);
}
int ShareService::Stop() { return impl_->Stop(); }
void ShareService::ResetParams() {
  std::lock_guard<std::mutex> g(impl_->stateLock);
  if (!impl_->running) impl_->ResetParams();
}
int ShareService::IsSending() const { return impl_->running && impl_->direction == 1 ? 1 : 0; }
int ShareService::IsRunning() const { return impl_->running.load(); }

int ShareService::SetEncoderParameters(int set, const ShareEncoderParams &v) {
  if (set != 0 && set != 1) return -1;
  ShareServiceImpl &s = *impl_;
  {
    std::lock_guard<std::mutex> g(s.paramsLock);
    ShareEncoderParams &p = s.params[set];
    if (v.pixelsPerKbps != -1) p.pixelsPerKbps = v.pixelsPerKbps;
    if (v.frameRate != -1) p.frameRate = v.frameRate;
    if (v.mode != -1) p.mode = v.mode;
    if (v.overshoot != -1) p.overshoot = v.overshoot;
  }
  if (s.running && s.direction == 1 && s.currentSet == set) s.encoderRestart = 1;
  return 0;
}

int ShareService::SetEncoderParametersSet(int set) {
  if (set != 0 && set != 1) return -1;
  ShareServiceImpl &s = *impl_;
  if (s.running && s.direction == 1 && s.currentSet != set) {
    s.currentSet = set;
    s.encoderRestart = 1;
  }
  return 0;
}

ShareEncoderParams ShareService::EncoderParameters(int set) const {
  std::lock_guard<std::mutex> g(impl_->paramsLock);
  return impl_->params[set & 1];
}
int ShareService::CurrentSet() const { return impl_->currentSet.load(); }
int ShareService::Encode(const uint8_t *pixels, int width, int height, int stride, int format) {
  return impl_->Encode(pixels, width, height, stride, format);
}
int ShareService::QueuePacket(const uint8_t *pkt, int len, int headerLen) { return impl_->QueuePacket(pkt, len, headerLen); }
uint8_t *ShareService::GetNextAvailableSlot() { return impl_->GetNextAvailableSlot(); }
int ShareService::PostCompressedFrame() { return impl_->PostCompressedFrame(); }
int ShareService::GetNextDecodedFrame(DecodedFrame *out, unsigned timeoutMs) {
  return impl_->GetNextDecodedFrame(out, timeoutMs);
}
int ShareService::ClearDecodedFrame(const DecodedFrame *frame) { return impl_->ClearDecodedFrame(frame); }
void ShareService::ForceDecoderRestart() {
  if (impl_->webrtc && impl_->direction == 0) impl_->decoderRestart = 1;
}
void ShareService::GenerateKF() {
  if (impl_->externalSource) impl_->Report(SHARE_SCREENCAST_KF, 0);
  else if (!impl_->broadcast) impl_->keyFrameRequest = 1;
}
int ShareService::ResendDataPacket(unsigned index) {
  if (impl_->externalSource) {
    impl_->Report(SHARE_SCREENCAST_RESEND, int(index));
    return 0;
  }
  if (!impl_->running || impl_->direction != 1) return -1;
  return impl_->ResendDataPacket(index);
}
int ShareService::GetIOSScreenCastParameters(ShareScreenCastParams *params) {
  if (params == nullptr) return -1;
  params->participant = impl_->participant.load();
  impl_->externalSource = 1;
  return 0;
}
void ShareService::WarnIOSExtensionToReconnect() {
  if (impl_->externalSource) impl_->Report(SHARE_SCREENCAST_RECONNECT, 0);
}
int ShareService::ExternalSource() const { return impl_->externalSource.load(); }
ShareStats ShareService::Stats() const {
  std::lock_guard<std::mutex> g(impl_->statsLock);
  ShareStats s = impl_->stats;
  s.handshakeState = impl_->handshake.load();
  s.keyFrameCounter = impl_->kfCounter.load();
  s.flowControl = impl_->flowControl.load();
  return s;
}
int ShareService::FrameBufferState() const { return impl_->frameBufferState.load(); }
int ShareService::PacketsHandled() const { return impl_->packetsHandled.load(); }

// ---- the engine's service ----
namespace {
std::mutex g_lock;
std::shared_ptr<ShareService> g_share;
ShareHooks g_hooks = SHARE_DefaultHooks();

std::shared_ptr<ShareService> Current() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_share;
}
}  // namespace

void SHARE_SetHooks(const ShareHooks *hooks) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hooks = hooks ? *hooks : SHARE_DefaultHooks();
}
ShareService *SHARE_Current(void) { return Current().get(); }

int SHARE_Init(void) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_share) g_share = std::make_shared<ShareService>(g_hooks);
  return 0;
}
int SHARE_Close(void) {
  std::shared_ptr<ShareService> s;
  {
    std::lock_guard<std::mutex> g(g_lock);
    s.swap(g_share);
  }
  if (s && s->IsRunning()) s->Stop();
  return 0;
}
int SHARE_Start(int direction, int participant, int webrtc, int broadcast) {
  auto s = Current();
  return s ? s->Start(direction, participant, webrtc, broadcast) : -1;
}
int SHARE_Stop(void) {
  auto s = Current();
  if (!s) {
    LogWriteText("E/VIDEO_VUDA : SHARE_Stop : Share not started\n");
    return -1;
  }
  return s->Stop();
}
void SHARE_ResetParams(void) {
  if (auto s = Current()) s->ResetParams();
}
int SHARE_isSending(void) {
  auto s = Current();
  return s ? s->IsSending() : 0;
}
int SHARE_SetEncoderParameters(int set, const ShareEncoderParams *values) {
  auto s = Current();
  return s && values ? s->SetEncoderParameters(set, *values) : -1;
}
int SHARE_SetEncoderParametersSet(int set) {
  auto s = Current();
  return s ? s->SetEncoderParametersSet(set) : -1;
}
int SHARE_Encode(const uint8_t *pixels, int width, int height, int stride, int format) {
  auto s = Current();
  return s ? s->Encode(pixels, width, height, stride, format) : -1;
}
uint8_t *SHARE_GetNextAvailableSlot(void) {
  auto s = Current();
  return s ? s->GetNextAvailableSlot() : nullptr;
}
int SHARE_PostCompressedFrame(void) {
  auto s = Current();
  return s ? s->PostCompressedFrame() : 0;
}
int SHARE_GetNextDecodedFrame(DecodedFrame *out, unsigned timeoutMs) {
  auto s = Current();
  return s ? s->GetNextDecodedFrame(out, timeoutMs) : -1;
}
int SHARE_ClearDecodedFrame(const DecodedFrame *frame) {
  auto s = Current();
  return s ? s->ClearDecodedFrame(frame) : 0;
}
void SHARE_ForceDecoderRestart(void) {
  if (auto s = Current()) s->ForceDecoderRestart();
}
void SHARE_GenerateKF(void) {
  if (auto s = Current()) s->GenerateKF();
}
int SHARE_ResendDataPacket(unsigned index) {
  auto s = Current();
  return s ? s->ResendDataPacket(index) : -1;
}
int SHARE_GetIOSScreenCastParameters(ShareScreenCastParams *params) {
  auto s = Current();
  return s ? s->GetIOSScreenCastParameters(params) : -1;
}
void SHARE_WarnIOSExtensionToReconnect(void) {
  if (auto s = Current()) s->WarnIOSExtensionToReconnect();
}

// ---- receive-path targets ----
namespace {
void (*g_otherGenerateKf)(int medium) = nullptr;

void TargetShare(const uint8_t *pkt, int len, int headerLen) {
  if (auto s = Current()) s->QueuePacket(pkt, len, headerLen);
}
void TargetResend(uint16_t seq) { SHARE_ResendDataPacket(seq); }
void TargetGenerateKf(int medium) {
  if (medium == 2) SHARE_GenerateKF();
  else if (g_otherGenerateKf) g_otherGenerateKf(medium);
}
}  // namespace

void ShareTargets_Install(NetMedia *m) {
  MediaTargets &t = m->targets;
  if (t.generateKeyFrame != TargetGenerateKf) g_otherGenerateKf = t.generateKeyFrame;
  t.share = TargetShare;
  t.shareResend = TargetResend;
  t.generateKeyFrame = TargetGenerateKf;
}
