#include "vuda/codec/audio_service.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "app/LogStore.h"
#include "vuda/codec/oxmediacodec.h"
#include "vuda/internal/datachannel_api.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/state_machine.h"

namespace {

constexpr int kMaxStereoPairs = 962;
constexpr uint8_t kTagStart = 64;
constexpr uint8_t kTagStop = 65;
constexpr uint8_t kTagNoAudio = 73;  // 'I'

// One lock per thread that uses the service, so that start and stop (which take all
// three) never reset or close what a frame in progress uses.
std::mutex g_encLock;   // capture thread
std::mutex g_decLock;   // output thread
std::mutex g_postLock;  // network thread

struct AudioParam {
  int setup;
  int frameLen;  // samples per frame, set up for the next start
  int sampleRate;
  int fec;
  int dredDuration;
  int deadPartyThreshold;  // frames; 0 = off
  int callCenterMode;
  std::atomic<int> activeFrameLen;  // the frame length of the running codec (read by the API's callers)
  std::atomic<int> framesWithoutAudio;  // output thread counts, network thread resets
  std::atomic<bool> lostReported;       // "audio lost" posted, "audio back" not yet
  std::atomic<bool> running;
  AudioReorder reorder;
};
AudioParam g_au;

std::atomic<uint32_t> g_decodedFrames, g_statFramesWithoutAudio, g_frameCounter;
std::atomic<float> g_rxLevel, g_txLevel;

void PostDeadPartyToStateMachine() { SM_PostInternal(VUDA_DEADPARTY, 0); }

std::atomic<void (*)(int)> g_postNetworkEvent{nullptr};
std::atomic<void (*)()> g_postDeadParty{PostDeadPartyToStateMachine};
std::atomic<void (*)()> g_updateCpuStats{nullptr};
std::atomic<int (*)()> g_dcAllocate{nullptr};
std::atomic<void (*)()> g_dcRelease{nullptr};
std::atomic<int (*)(const uint8_t *, int)> g_sendDataChannel{DataChannel_PacerSend};
std::atomic<void (*)()> g_postPictureComplete{DataChannel_PostPictureComplete};

// Picture pacer: the stream position and its state belong to the capture thread's lock.
constexpr int kPiece = 2498;
constexpr uint32_t kMaxPicture = 2097152;  // what the stream's producer writes at most
std::atomic<uint8_t *> g_stream{nullptr};
uint8_t g_streamHeader;   // g_encLock
int g_streamJpeg;         // g_encLock
uint32_t g_bytesLeft;     // g_encLock
int g_countdown;          // g_encLock
std::atomic<int> g_reload{0};

// g_encLock held.
void EndStream() {
  g_stream.store(nullptr);
  if (auto f = g_dcRelease.load()) f();
}

// One pacing step (capture thread, g_encLock held).
void PaceStep() {
  uint8_t *pos = g_stream.load();
  if (!pos) return;
  int before = g_countdown--;
  if (before > 1) return;
  g_countdown = g_reload.load();
  if (g_bytesLeft == 0) {
    uint32_t length;
    std::memcpy(&length, pos + 3, 4);
    if (length > kMaxPicture) {
      LogWriteText("E/AUDIO_VUDA : Error while sending datachannel stream\n");
      EndStream();
      return;
    }
    g_bytesLeft = length + 4;
    LogWrite("I/AUDIO_VUDA : datachannel stream : streamframesize : %d\n", int(g_bytesLeft));
    if (g_bytesLeft == 4) {
      LogWriteText("I/AUDIO_VUDA : datachannel stream complete\n");
      g_bytesLeft = 0;
      EndStream();
      if (auto f = g_postPictureComplete.load()) f();
      return;
    }
  }
  bool last = g_bytesLeft <= uint32_t(kPiece);
  pos[0] = '#';
  pos[1] = g_streamHeader;
  pos[2] = last ? (g_streamJpeg ? 'j' : 'f') : (g_streamJpeg ? 'J' : 'F');
  int size = last ? int(g_bytesLeft) + 3 : kPiece + 3;
  if (last)
    LogWrite("I/AUDIO_VUDA : datachannel stream : sending end packet : %d\n", size);
  else
    LogWrite("I/AUDIO_VUDA : datachannel stream : sending packet : %d\n", size);
  auto send = g_sendDataChannel.load();
  int err = send ? send(pos, size) : EIO;
  if (err == EAGAIN || err == EWOULDBLOCK) return;  // the same piece at the next step
  if (err != 0) {
    LogWriteText("E/AUDIO_VUDA : Error while sending datachannel stream\n");
    g_bytesLeft = 0;
    EndStream();
    return;
  }
  if (last) {
    g_stream.store(pos + size);
    g_bytesLeft = 0;
  } else {
    // The next piece's 3 header bytes take the place of the last 3 bytes sent.
    g_stream.store(pos + kPiece);
    g_bytesLeft -= kPiece;
  }
}

void PostNetworkEvent(int event) {
  if (auto f = g_postNetworkEvent.load()) f(event);
}

float Rms(const int16_t *pcm, int n) {
  if (n <= 0) return 0;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += double(pcm[i]) * pcm[i];
  return float(std::sqrt(sum / n));
}

void Smooth(std::atomic<float> &level, float rms) {
  float l = level.load(std::memory_order_relaxed);
  level.store(l + (rms - l) * 0.2f, std::memory_order_relaxed);
}

// The output thread's watch over a silent peer: every tick since the last packet arrived
// counts (the network thread resets the count on each arrival).
void CountTickWithoutPacket() {
  int count = g_au.framesWithoutAudio.fetch_add(1) + 1;
  if (count % 50 != 49) return;
  MediaLog_WriteEvent(kTagNoAudio, nullptr, 0);
  if (count == 49) {
    g_au.lostReported.store(true);
    PostNetworkEvent(AU_EVENT_AUDIO_LOST);
  }
  if (g_au.deadPartyThreshold != 0 && count >= g_au.deadPartyThreshold) {
    if (auto f = g_postDeadParty.load()) f();
  }
}

// The output thread's bookkeeping for a tick with nothing to play.
void CountFrameWithoutAudio() {
  g_statFramesWithoutAudio.fetch_add(1, std::memory_order_relaxed);
  CountTickWithoutPacket();
}

// All three locks held.
int StopLocked() {
  if (!g_au.running.load()) return -1;
  OpusClose();
  g_au.running.store(false);
  MediaLog_WriteEvent(kTagStop, nullptr, 0);
  // An "audio lost" indicator never outlives the audio.
  if (g_au.lostReported.exchange(false)) PostNetworkEvent(AU_EVENT_AUDIO_BACK);
  return 0;
}

}  // namespace

void AU_SetRoutes(const AudioServiceRoutes &routes) {
  g_postNetworkEvent.store(routes.postNetworkEvent);
  g_postDeadParty.store(routes.postDeadParty);
  g_updateCpuStats.store(routes.updateCpuStats);
  g_dcAllocate.store(routes.dcAllocate);
  g_dcRelease.store(routes.dcRelease);
  g_sendDataChannel.store(routes.sendDataChannel);
  g_postPictureComplete.store(routes.postPictureComplete);
}

AudioServiceRoutes AU_DefaultRoutes() {
  return AudioServiceRoutes{nullptr, PostDeadPartyToStateMachine, nullptr, nullptr, nullptr, DataChannel_PacerSend,
                            DataChannel_PostPictureComplete};
}

int AU_SetDataChannelStream(uint8_t *stream, uint8_t header, int jpeg) {
  std::lock_guard<std::mutex> lock(g_encLock);
  LogWriteText("I/AUDIO_VUDA : AU_SetDataChannelStream \n");
  g_streamHeader = header;
  g_streamJpeg = jpeg;
  g_bytesLeft = 0;
  auto allocate = g_dcAllocate.load();
  int pacing = allocate ? allocate() : 0;
  g_countdown = pacing;
  g_reload.store(pacing);
  g_stream.store(stream);
  return 0;
}

void AU_DCPacerUpdate(int pacing) { g_reload.store(pacing); }

uint8_t *AU_GetDataChannelStream() { return g_stream.load(); }

int AU_Init() {
  std::scoped_lock lock(g_encLock, g_decLock, g_postLock);
  if (g_au.running.load()) StopLocked();
  g_au.setup = 0;
  g_au.frameLen = 0;
  g_au.sampleRate = 0;
  g_au.fec = 0;
  g_au.dredDuration = 0;
  g_au.callCenterMode = 0;
  g_au.activeFrameLen = 0;
  g_au.deadPartyThreshold = 500;
  g_au.framesWithoutAudio.store(0);
  g_au.lostReported.store(false);
  audioreorder_reset(&g_au.reorder);
  g_stream.store(nullptr);
  g_bytesLeft = 0;
  g_decodedFrames = 0;
  g_statFramesWithoutAudio = 0;
  g_frameCounter = 0;
  g_rxLevel = 0;
  g_txLevel = 0;
  return 0;
}

int AU_SetupCodec(int sampleRate, int fec, int dredDuration) {
  // Frames are rate / 50 samples in the callers' 960-sample buffers, and the codec takes
  // these rates only: any other would overrun a buffer or leave the service without codec.
  if (sampleRate != 8000 && sampleRate != 12000 && sampleRate != 16000 && sampleRate != 24000 && sampleRate != 48000) {
    LogWrite("E/AUDIO_VUDA : AU_SetupCodec : unsupported sample rate %d\n", sampleRate);
    return -1;
  }
  std::scoped_lock lock(g_encLock, g_decLock, g_postLock);
  g_au.sampleRate = sampleRate;
  g_au.fec = fec;
  g_au.dredDuration = dredDuration;
  g_au.frameLen = sampleRate / 50;
  LogWrite("I/AUDIO_VUDA : AU_SetupCodec : %d - %d - %d\n", sampleRate, fec, dredDuration);
  return 0;
}

int AU_Start() {
  std::scoped_lock lock(g_encLock, g_decLock, g_postLock);
  if (g_au.running.load()) return 0;
  OpusInit(g_au.sampleRate, g_au.fec, g_au.dredDuration, g_au.callCenterMode);
  g_au.setup = 1;
  g_au.activeFrameLen = g_au.frameLen;
  audioreorder_reset(&g_au.reorder);
  g_au.framesWithoutAudio.store(0);
  g_au.lostReported.store(false);
  g_au.running.store(true);
  MediaLog_WriteEvent(kTagStart, nullptr, 0);
  return 0;
}

int AU_Stop() {
  std::scoped_lock lock(g_encLock, g_decLock, g_postLock);
  return StopLocked();
}

int AU_Close() {
  std::scoped_lock lock(g_encLock, g_decLock, g_postLock);
  StopLocked();
  return 0;
}

int AU_SetDeadPartyThreshold(int seconds) {
  std::lock_guard<std::mutex> lock(g_decLock);
  // Counted in frames: a threshold past what the count can reach is the same as off.
  constexpr int kMaxSeconds = INT_MAX / 50;
  g_au.deadPartyThreshold = seconds <= 0 ? 0 : seconds > kMaxSeconds ? 0 : seconds * 50;
  return 0;
}

int AU_SetCallCenterMode(int mode) {
  std::scoped_lock lock(g_encLock, g_decLock, g_postLock);
  g_au.callCenterMode = mode;
  LogWrite("I/AUDIO_VUDA : AU_SetCallCenterMode : %d\n", mode);
  return 0;
}

int AU_GetCallCenterMode(void) {
  std::lock_guard<std::mutex> lock(g_encLock);
  return g_au.callCenterMode;
}

int AU_Encode(const int16_t *pcm, uint8_t *out, int capacity, int *outLength) {
  std::lock_guard<std::mutex> lock(g_encLock);
  if (!g_au.running.load() || !pcm || !out || !outLength) return -1;
  if (g_au.activeFrameLen == 0) {
    LogWriteText("E/AUDIO_VUDA : AU_Encode with SamplePerFrame:0\n");
    return -1;
  }
  int len = OpusEncode(pcm, g_au.activeFrameLen, out, capacity);
  if (len < 0) return -1;
  *outLength = len;
  Smooth(g_txLevel, Rms(pcm, g_au.activeFrameLen));
  PaceStep();
  return 0;
}

int AU_EncodeStereo(const int16_t *left, const int16_t *right, uint8_t *out, int capacity, int *outLength) {
  std::lock_guard<std::mutex> lock(g_encLock);
  if (!g_au.running.load() || !left || !right || !out || !outLength) return -1;
  int n = g_au.activeFrameLen;
  if (n == 0) {
    LogWriteText("E/AUDIO_VUDA : AU_EncodeStereo with SamplePerFrame:0\n");
    return -1;
  }
  if (n > kMaxStereoPairs) return -1;
  int16_t pairs[2 * kMaxStereoPairs];
  for (int i = 0; i < n; ++i) {
    pairs[2 * i] = left[i];
    pairs[2 * i + 1] = right[i];
  }
  int len = OpusEncode(pairs, n, out, capacity);
  if (len < 0) return -1;
  *outLength = len;
  Smooth(g_txLevel, Rms(left, n));
  PaceStep();
  return 0;
}

int AU_PostCompressedFrame(const uint8_t *payload, int length, uint16_t seq) {
  std::lock_guard<std::mutex> lock(g_postLock);
  if (g_au.running.load()) audioreorder_input(&g_au.reorder, payload, length, seq);
  return 0;
}

void AU_RTPPktReceived() {
  g_au.framesWithoutAudio.store(0);
  // "Audio back" answers exactly one "audio lost".
  if (g_au.lostReported.exchange(false)) PostNetworkEvent(AU_EVENT_AUDIO_BACK);
}

int AU_GetNextDecodedFrame(int16_t *pcm) {
  std::lock_guard<std::mutex> lock(g_decLock);
  if (!g_au.running.load() || !pcm) return -1;
  const int n = g_au.activeFrameLen;
  AudioReorderSlot *slot = nullptr;
  int answer = audioreorder_getnextavailablepacket(&g_au.reorder, &slot);
  int got;
  if (answer == AUDIOREORDER_PLAY && slot) {
    got = OpusDecode(slot->payload, slot->length, pcm, 0);
  } else if (answer == AUDIOREORDER_MISSING) {
    got = OpusDecode(nullptr, 0, pcm, 0);
    // Once a peer stops, its last packets can wait below the play depth for good and every
    // tick reads "missing": still a tick without audio for the dead-party watch.
    CountTickWithoutPacket();
  } else if (answer > AUDIOREORDER_MISSING && slot) {
    got = OpusDecode(slot->payload, slot->length, pcm, answer - 2);
  } else {
    std::memset(pcm, 0, sizeof(int16_t) * size_t(n));
    CountFrameWithoutAudio();
    got = n;
  }
  // A packet the decoder refuses, or one shorter than the frame, leaves silence behind it.
  if (got < 0) got = 0;
  if (got < n) std::memset(pcm + got, 0, sizeof(int16_t) * size_t(n - got));

  Smooth(g_rxLevel, Rms(pcm, n));
  g_decodedFrames.fetch_add(1, std::memory_order_relaxed);
  uint32_t frames = g_frameCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (frames % 100 == 0)
    LogWrite("I/AUDIO_VUDA : Audio Levels: rx: %d, tx: %d\n", int(std::lround(g_rxLevel.load())),
             int(std::lround(g_txLevel.load())));
  if (frames % 500 == 0) {
    if (auto f = g_updateCpuStats.load()) f();
  }
  return 0;
}

AudioStatistics AU_GetStatistics() {
  return AudioStatistics{g_decodedFrames.load(), g_statFramesWithoutAudio.load(), g_frameCounter.load(),
                         g_rxLevel.load(), g_txLevel.load()};
}

int AU_IsRunning() { return g_au.running.load() ? 1 : 0; }

int AU_FrameLength() { return g_au.running.load() ? g_au.activeFrameLen.load() : 0; }
