#include "vuda/internal/vuda_audio_api.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "vuda/codec/audio_service.h"
#include "vuda/codec/bwmanager.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/mediastats.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/srtp_session.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_records.h"

namespace {

constexpr int kFrame = 960;
constexpr int kHalf = kFrame / 2;
constexpr int kHeaderRoom = 18;  // record header (6) + RTP header (12)
constexpr int kMaxPacket = 1500;

std::atomic<VUDA_AudioTapCB_t> g_outgoingTap{nullptr};
std::atomic<VUDA_AudioTapCB_t> g_incomingTap{nullptr};

// Capture thread: the first halves of the 10 ms variants.
std::mutex g_sendHalfLock;
int16_t g_sendLeft[kHalf], g_sendRight[kHalf];
bool g_sendHalfHeld;
// Output thread: the frame whose second half is still to be handed out.
std::mutex g_getHalfLock;
int16_t g_getFrame[kFrame];
bool g_getHalfHeld;

bool MediaUp() {
  NetMedia *m = NETMedia_Current();
  if (!m->io.mediaShowtime || !m->io.mediaShowtime()) return false;
  if (m->io.joinPending && m->io.joinPending()) return false;
  return std::atomic_ref<int>(g_SMParam.audioSuspendedForMove).load() == 0;
}

// Encodes with `encode` into a send buffer and sends with the next sequence number.
template <class Encode>
void EncodeAndSend(Encode encode) {
  if (!MediaUp()) return;
  uint8_t buf[kHeaderRoom + kMaxPacket + kSrtpTrailerRoom];
  int len = 0;
  if (encode(buf + kHeaderRoom, kMaxPacket, &len) != 0 || len <= 0) return;
  uint32_t n = std::atomic_ref<uint32_t>(g_MUCLS.audioFramesSent).fetch_add(1, std::memory_order_relaxed);
  NET_SendAudio(buf, static_cast<uint16_t>(n), len);
}

// The application's frames are 48000 Hz; a call at a lower rate gets every `step` samples
// averaged into one (the rates the service takes divide 48000). 1 at 48000 Hz.
int Step() {
  const int n = AU_FrameLength();
  return n > 0 && n < kFrame && kFrame % n == 0 ? kFrame / n : 1;
}

void Downsample(const int16_t *in, int step, int16_t *out) {
  for (int i = 0; i < kFrame / step; ++i) {
    int sum = 0;
    for (int k = 0; k < step; ++k) sum += in[i * step + k];
    out[i] = int16_t(sum / step);
  }
}

// Back to 48000 Hz, between neighbouring samples.
void Upsample(const int16_t *in, int step, int16_t *out) {
  const int n = kFrame / step;
  for (int i = 0; i < n; ++i) {
    const int a = in[i], b = i + 1 < n ? in[i + 1] : in[i];
    for (int k = 0; k < step; ++k) out[i * step + k] = int16_t(a + (b - a) * k / step);
  }
}

void SendMono(const int16_t *frame) {
  // The codec reads a whole frame of its own rate: a buffer of 960 samples always holds it,
  // even when the rate changes between the look and the encoding.
  int16_t low[kFrame] = {};
  const int step = Step();
  const int16_t *pcm = frame;
  if (step > 1) {
    Downsample(frame, step, low);
    pcm = low;
  }
  EncodeAndSend([pcm](uint8_t *out, int cap, int *len) { return AU_Encode(pcm, out, cap, len); });
  if (auto tap = g_outgoingTap.load()) tap(frame);
}

void PostNetworkEvent(int event) { VID_PostNetworkEvent(event); }
void UpdateCpuStats() { BWS_UpdateCPUStats(BWS_GetStats()); }
int DcAllocate() { return BWMGR_DCAllocate(1, AU_DCPacerUpdate); }
void DcRelease() { BWMGR_DCAllocate(0, nullptr); }

void ReceivedAudio(const uint8_t *payload, int len, uint16_t seq) { AU_PostCompressedFrame(payload, len, seq); }

}  // namespace

int VUDA_AudioSendFrame(const int16_t *frame) {
  if (!frame) return -1;
  SendMono(frame);
  return 0;
}

int VUDA_AudioSendFrame2(const int16_t *half) {
  if (!half) return -1;
  std::lock_guard<std::mutex> lock(g_sendHalfLock);
  if (!g_sendHalfHeld) {
    std::memcpy(g_sendLeft, half, sizeof g_sendLeft);
    g_sendHalfHeld = true;
    return 0;
  }
  int16_t frame[kFrame];
  std::memcpy(frame, g_sendLeft, sizeof g_sendLeft);
  std::memcpy(frame + kHalf, half, sizeof g_sendLeft);
  g_sendHalfHeld = false;
  SendMono(frame);
  return 0;
}

int VUDA_AudioSendFrameStereo(const int16_t *left, const int16_t *right) {
  if (!left || !right) return -1;
  std::lock_guard<std::mutex> lock(g_sendHalfLock);
  if (!g_sendHalfHeld) {
    std::memcpy(g_sendLeft, left, sizeof g_sendLeft);
    std::memcpy(g_sendRight, right, sizeof g_sendRight);
    g_sendHalfHeld = true;
    return 0;
  }
  int16_t l[kFrame], r[kFrame];
  std::memcpy(l, g_sendLeft, sizeof g_sendLeft);
  std::memcpy(l + kHalf, left, sizeof g_sendLeft);
  std::memcpy(r, g_sendRight, sizeof g_sendRight);
  std::memcpy(r + kHalf, right, sizeof g_sendRight);
  g_sendHalfHeld = false;
  int16_t lowL[kFrame] = {}, lowR[kFrame] = {};
  const int step = Step();
  if (step > 1) {
    Downsample(l, step, lowL);
    Downsample(r, step, lowR);
  }
  const int16_t *pl = step > 1 ? lowL : l, *pr = step > 1 ? lowR : r;
  EncodeAndSend([&](uint8_t *out, int cap, int *len) { return AU_EncodeStereo(pl, pr, out, cap, len); });
  if (auto tap = g_outgoingTap.load()) tap(l);
  return 0;
}

int VUDA_AudioGetNextFrame(int16_t *frame) {
  if (!frame) return -1;
  int16_t pcm[kFrame] = {};
  const int step = Step();
  int r = AU_GetNextDecodedFrame(pcm);
  if (r != 0) return r;
  if (step > 1)
    Upsample(pcm, step, frame);
  else
    std::memcpy(frame, pcm, sizeof pcm);
  if (auto tap = g_incomingTap.load()) tap(frame);
  return 0;
}

int VUDA_AudioGetNextFrame2(int16_t *half) {
  if (!half) return -1;
  std::lock_guard<std::mutex> lock(g_getHalfLock);
  if (g_getHalfHeld) {
    std::memcpy(half, g_getFrame + kHalf, kHalf * sizeof(int16_t));
    g_getHalfHeld = false;
    return 0;
  }
  if (VUDA_AudioGetNextFrame(g_getFrame) != 0) return -1;
  std::memcpy(half, g_getFrame, kHalf * sizeof(int16_t));
  g_getHalfHeld = true;
  return 0;
}

int VUDA_AudioSetEncodingParameters() { return 0; }

int VUDA_SetAudioTapCallbacks(VUDA_AudioTapCB_t outgoing, VUDA_AudioTapCB_t incoming) {
  g_outgoingTap.store(outgoing);
  g_incomingTap.store(incoming);
  return 0;
}

int VUDA_AudioSetSamplingRate(int rate) {
  // The service's frames are rate / 50 samples in the callers' 960-sample buffers: a rate
  // the codec does not take, or one above 48000 Hz, would fail at start or overrun them.
  switch (rate) {
    case 0:
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000:
      SM_AudioSetSamplingRate(rate);
      return 0;
    default:
      return -1;
  }
}

int VUDA_SetCallCenterMode(int mode) { return AU_SetCallCenterMode(mode); }

int VUDA_GetAudioVideoLevels(int *rxLevel, int *txLevel, int *luma) {
  if (!rxLevel || !txLevel || !luma) return -1;
  if (SM_CallFlags() == 0) return -1;
  AudioStatistics s = AU_GetStatistics();
  *rxLevel = static_cast<int>(std::lround(s.rxLevel));
  *txLevel = static_cast<int>(std::lround(s.txLevel));
  *luma = static_cast<int>(VID_GetStats().lumaSum);
  return 0;
}

int VUDA_GetNetworkQualityIndicator(int *local, int *remote) {
  if (!local || !remote) return -1;
  // Without media the network layer writes nothing: a 0 here would pass the caller's stale
  // figures off as fresh ones.
  return NET_GetNetworkQualityIndicator(local, remote) == 0 ? 0 : -1;
}

void AudioEngine_Attach() {
  AU_Init();
  AudioServiceRoutes routes = AU_DefaultRoutes();
  routes.postNetworkEvent = PostNetworkEvent;
  routes.updateCpuStats = UpdateCpuStats;
  routes.dcAllocate = DcAllocate;
  routes.dcRelease = DcRelease;
  AU_SetRoutes(routes);
  // A second start of the media side finds the network thread reading them: written once.
  MediaTargets &t = NETMedia_Default()->targets;
  if (t.audio != ReceivedAudio) t.audio = ReceivedAudio;
  if (t.signOfLife != AU_RTPPktReceived) t.signOfLife = AU_RTPPktReceived;
  AudioEngine_ResetFrames();
}

void AudioEngine_ResetFrames() {
  {
    std::lock_guard<std::mutex> lock(g_sendHalfLock);
    g_sendHalfHeld = false;
  }
  std::lock_guard<std::mutex> lock(g_getHalfLock);
  g_getHalfHeld = false;
}
