/*
 * Takes raw I420 pictures from the capture side and sends them encoded, and turns received
 * compressed frames into pictures for the viewer, through one encoder thread and one decoder
 * thread. A sent picture goes VID_ReadyToEncode, VID_Encode, input slot, EncoderThread, send hook;
 * a received frame goes VID_GetNextAvailableSlot, VID_AppendPayload, VID_PostCompressedFrame,
 * DecoderThread, VID_GetNextDecodedFrame, VID_ClearDecodedFrame. State sits in the record behind
 * VP: VID_Init creates it, a codec set-up call must follow, and VID_Start refuses to run before
 * both. Bit rate, frame rate and picture size are adapted from bandwidth estimates, loss and
 * round-trip times under adaptLock.
 */
#include "vuda/codec/video_service.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/LogStore.h"
#include "platform/Semaphore.h"
#include "vuda/codec/bwmanager.h"
#include "vuda/codec/h264_codec.h"
#include "vuda/codec/video_utility.h"
#include "vuda/codec/vp8_codec.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/command_pool.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/mediastats.h"
#include "vuda/internal/mvs.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"

namespace vudavideo {
// State 4 (B held, A claimed for a refill) shows B: A is being written.
const uint8_t frametodisplay[16] = {16, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0};
const uint8_t frametofill[16] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
const uint8_t nextframestatus[16] = {3, 0, 0, 13, 0, 0, 0, 7, 0, 13, 0, 0, 7, 13, 0, 0};
}  // namespace vudavideo

using vudavideo::frametodisplay;
using vudavideo::frametofill;
using vudavideo::nextframestatus;

namespace {

using platform::Semaphore;

// Media log tags, one for each direction's start and stop; VID_Start and VID_Stop write them when
// that direction really changes.
constexpr uint8_t kTagSendStart = 'D';
constexpr uint8_t kTagSendStop = 'E';
constexpr uint8_t kTagRecvStart = 'F';
constexpr uint8_t kTagRecvStop = 'G';
constexpr int kMaxParticipants = 256;

// One captured I420 picture with its planes back to back: stride * height luma bytes, then U and V
// of (stride / 2) * (height / 2) bytes each. VID_Encode writes this layout and EncoderThread
// rebuilds the plane pointers from it, so both must change together.
struct InputSlot {
  int width, height, stride;
  uint8_t data[kVidInputSlotBytes];
};

// Everything lives in one record allocated by VID_Init: no allocation per picture.
struct VideoParamRec {
  int codec = 0;
  VideoCodecOps ops{};
  std::atomic<bool> opsSet{false};  // read by the network thread
  // Bit mask of the active directions, send and receive; the worker threads serve both and end
  // when it falls to 0.
  std::atomic<int> mode{0};
  std::atomic<int> paused{0};
  std::atomic<int> running{0};
  // True from a successful start until StopThreads has joined both threads. It is read and written
  // under g_stateLock, whereas the threads themselves watch the atomic `running`.
  bool threadsUp = false;
  // One ring of compressed frames per decoder. The posting side advances slotWrite and the decoder
  // thread advances slotRead; one slot stays unused, so that equal indexes mean empty and never
  // full.
  CompressedFrameSlot slots[kVidDecoders][kVidSlotsPerDecoder];
  std::atomic<int> slotWrite[kVidDecoders];
  std::atomic<int> slotRead[kVidDecoders];
  std::unique_ptr<Semaphore> decoderWake;
  // Names a filled slot. The single decoder thread takes these entries in posting order, so frames
  // of different decoders are decoded in the order they were completed.
  struct MuxEntry {
    int decoder, slot;
  } muxed[kVidMuxedQueue];
  std::atomic<int> muxWrite{0}, muxRead{0};
  std::thread decoderThread, encoderThread;
  DecodedFrame decoded[2];
  std::unique_ptr<Semaphore> frameReady;
  std::atomic<int> decoderRestart{0};
  // Two bits per display buffer, bits 0-1 for buffer 0 and bits 2-3 for buffer 1: 0 free or being
  // written, 1 held and older, 3 held and newest. Example: 13 (binary 1101) means buffer 1 is the
  // newest and buffer 0 the older one, shown first.
  std::atomic<int> frameBufferState{0};
  std::unique_ptr<Semaphore> encoderWake;
  // Bit i is set while input slot i holds a picture that waits or is being encoded; 3 means that
  // both slots are taken.
  std::atomic<int> pending{0};
  std::atomic<int> forceReeval{0};
  int overrideFps = 0, overrideBitrate = 0;
  int scaleMode = 1;
  int frameRateLimit = 30;
  int lastCheckTime = 0, lastEncodeTime = 0;
  std::atomic<int> lastKfRequestTime{0};
  // Smoothed milliseconds between pictures offered and pictures submitted. Each new gap moves the
  // value by one eighth of the difference; the start value stands for 30 fps.
  float captureInterval = 33.333332f, sendInterval = 33.333332f;
  // Milliseconds by which pictures have run ahead of the allowed frame rate, carried from one
  // VID_ReadyToEncode call to the next.
  int pacingDebt = 0;
  VideoPicture encoderPicture{};
  InputSlot input[2];
  uint8_t tmp[kVidInputSlotBytes];  // VideoTmpBuffer: rotation
  uint8_t encodeBuffer[kVidEncodeBufferBytes];
  uint8_t secondaryBuffer[kVidEncodeBufferBytes];
  int nextEvaluation = 0;
  // Key-frame requests, stored as the flag bits the encoder gets: 1 for the main stream, 2 for the
  // secondary one. EncoderThread ORs them together.
  std::atomic<uint64_t> mainKf{0}, secondaryKf{0};
  // Set by each key-frame request and cleared when a key frame reaches the decoder thread, so a
  // lost request is repeated.
  std::atomic<uint8_t> kfPending{0};
  std::atomic<uint8_t> kfRequestCount{0};
  std::atomic<int> configuration{0};
  VideoStats stats{};
  std::atomic<uint32_t> droppedPictures{0};
  float receiveInterval = 0;
  uint32_t lastDisplayTime = 0;
  // The two directions of one mapping: participant by decoder, and decoder by participant, with -1
  // for none. Bit 0x10000 in a participant entry marks an assignment whose decoder has still to be
  // restarted.
  int decoderTable[kVidDecoders];
  int participantTable[kMaxParticipants];
  std::atomic<int> participants{0};
  // ds halves the pictures, lossFree counts evaluations in a row without loss, and clamp holds the
  // target at three quarters of the estimate.
  int ds = 0, lossFree = 0, clamp = 0;
  std::atomic<int> target{0};
  std::atomic<int> allocated{0};
  // Last receiver estimate and its direction: 2 or -2 just after a rise or fall, 1 or -1 once the
  // value repeats, 0 before the first change.
  int lastRemb = 0, rembTrend = 0;
  int extLen = 0;
  // Time of the last emergency brake, 0 when none is in force. While it is set no second brake
  // starts; a long enough loss-free run in Reevaluate clears it.
  std::atomic<int> emergencyTime{0};  // the network thread looks before it brakes
  std::atomic<int> mediaTransport{0};  // set by the network layer, read by the rate control and the brake
  // Bit-rate zone last entered: 1 high, -1 low, 0 not known yet. It exists so that network events
  // go out on a crossing only.
  int zone = 0;
  std::mutex adaptLock;  // re-evaluation, brake and REMB come from different threads
  // `stats` is filled by the decoder, play and send threads and read whole by the page's
  // levels: a picture's two sides must agree. Taken inside adaptLock, never around it.
  std::mutex statsLock;
  // One allocation owned by this record. The y, u and v pointers of `decoded` point into it, so it
  // is freed only after the threads have ended.
  uint8_t *planes = nullptr;  // both display buffers' planes
  int width = 0, height = 0;  // configured encoder size
};

VideoParamRec *VP = nullptr;
std::mutex g_stateLock;  // start, stop, pause and set-up against each other

int SendDefault(uint8_t *chain, int bytes, uint8_t passive, int pacing) {
  return NET_SendVideoSRTP(chain, bytes, passive, pacing);
}
void FirDefault() { NET_SendVideoFIR(0); }
void EstimateDefault(int *bps, uint8_t *loss) {
  uint64_t value = 0;
  NET_BWEGetCurrentEstimate(bps, loss, &value);
}
// Bits per second sent lately, or 0 while no counter exists; Reevaluate compares it with the
// estimate to see how much room is unused.
int SentRateDefault() {
  const BWS_Counter *c = NET_GetBWSCounter(BWS_VIDEO_OUT);
  return c ? BWS_Rate(c, CurrentTimeMs()) : 0;
}
// The call's flags are written by the state-machine thread while the media threads read them.
int WebrtcCallDefault() { return std::atomic_ref<uint8_t>(g_SMParam.call.webrtcPeer).load(std::memory_order_relaxed); }
int OwnIndexDefault() { return std::atomic_ref<uint8_t>(g_SMParam.call.ownIndex).load(std::memory_order_relaxed); }
// Frames to the peer are best effort: a closed channel drops them, the call goes on.
void DataChannelDefault(const uint8_t *frame, int len) { oxsctp_send_data_channel(frame, len, 1); }
// Hands the event to the call's callback thread through a pooled command slot. When the pool has
// none left the event is dropped, as the media threads must not wait here.
void CallNetworkEventDefault(int value) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  if (slot == nullptr) return;
  CmdSlot_SetEvent(slot, CALL_NETWORK_EVENTS, 0, value, nullptr);
  CB_Post(VUDA_GetCallCB(), slot);
}
// Key frames from the conference server, asked with the call's next conference sequence.
void KfServerDefault() { MVS_RequestKF(SM_GetNextMVSSeq()); }
void KfPassiveDefault(uint8_t participant) { MVS_RequestKFPassive(SM_GetNextMVSSeq(), participant); }
const VideoHooks kDefaultHooks = {SendDefault,        FirDefault,      KfServerDefault, KfPassiveDefault,
                                  WebrtcCallDefault,  DataChannelDefault, BWMGR_SetCurrentVideoBW,
                                  EstimateDefault,    SentRateDefault, OwnIndexDefault, CallNetworkEventDefault};
VideoHooks g_hooks = kDefaultHooks;

// Signed, so that callers can subtract two times and test the sign, as the check against
// nextEvaluation does.
int NowMs() { return static_cast<int>(CurrentTimeMs()); }

// Prepares a fresh sending period, at start and on resume. It takes adaptLock itself, so a caller
// must not hold it.
void ResetSend(VideoParamRec &v) {
  std::lock_guard<std::mutex> g(v.adaptLock);
  std::memset(v.encodeBuffer, 0, sizeof v.encodeBuffer);
  v.lastCheckTime = v.lastEncodeTime = 0;
  v.pacingDebt = 0;
  v.encoderPicture = VideoPicture{};
  // A configured size of 0 differs from that of every real picture, so the first one goes through
  // Reevaluate, which then configures the codec before anything is encoded.
  v.width = v.height = 0;
  v.frameRateLimit = v.overrideFps ? v.overrideFps : 30;
  v.nextEvaluation = NowMs() + 2000;
  v.captureInterval = 33.333332f;
  v.sendInterval = 1000.0f / float(v.frameRateLimit);
  v.pending = 0;
  // The first picture after a reset has to be a key frame, as the peer has nothing to predict
  // from.
  v.mainKf = 1;
}

void ResetReceive(VideoParamRec &v) {
  for (auto &d : v.decoded) d.width = d.height = 0;
  v.frameBufferState = 0;
  for (int d = 0; d < kVidDecoders; ++d) {
    // Clears only the fields in front of `data`; the frame bytes can stay, since a length of 0
    // makes them meaningless.
    for (auto &s : v.slots[d]) std::memset(&s, 0, offsetof(CompressedFrameSlot, data));
    v.slotWrite[d] = 0;
    v.slotRead[d] = 0;
  }
  v.muxWrite = v.muxRead = 0;
  // Taken up once by the decoder thread, with the next frame it decodes.
  v.decoderRestart = 1;
  v.kfPending = 0;
  v.kfRequestCount = 0;
  v.lastDisplayTime = 0;
}

// Takes back signals left from an earlier run, which would otherwise wake the viewer for frames
// that are gone.
void DrainFrameReady(VideoParamRec &v) {
  while (v.frameReady->tryWait()) {
  }
}

// Linux accepts at most 15 characters plus the terminator here; a longer name is refused and the
// thread keeps its old one.
void NameThread(const char *name) { pthread_setname_np(pthread_self(), name); }

// Reports a network condition three ways: to the peer over the data channel, to the application,
// and to the event log. The value travels low byte first, so 0x110 becomes 0x10, 0x01. Reevaluate
// calls this with adaptLock held, so the hooks must not come back into a function that takes that
// lock.
void NetworkEvent(VideoParamRec &v, int value, uint8_t logValue) {
  int own = g_hooks.ownParticipantIndex ? g_hooks.ownParticipantIndex() : 0;
  uint8_t frame[5] = {'#', static_cast<uint8_t>(own << 4), 'N', static_cast<uint8_t>(value & 0xFF),
                      static_cast<uint8_t>((value >> 8) & 0xFF)};
  if (g_hooks.dataChannelSend) g_hooks.dataChannelSend(frame, 5);
  if (g_hooks.callNetworkEvent) g_hooks.callNetworkEvent(value);
  uint16_t t = static_cast<uint16_t>(CurrentTimeMs());
  // Log record: a tag, the low 16 bits of the time with the low byte first, and a one-byte code.
  // Reevaluate passes the event value divided by 16, for example 17 for 0x110.
  uint8_t rec[4] = {'A', static_cast<uint8_t>(t & 0xFF), static_cast<uint8_t>(t >> 8), logValue};
  VUDA_LogEvent(rec, 4);
  (void)v;
}

// Bandwidth re-evaluation before a picture of w x h is encoded (encoder thread).
void Reevaluate(VideoParamRec &v, int w, int h) {
  // Cleared before the estimate is read: a fall reported during this evaluation sets it again and
  // is handled with the next picture.
  v.forceReeval = 0;
  int requested = 0;
  uint8_t loss = 0;
  // The estimate and sent rate are fetched before adaptLock is taken, so the network code is not
  // called under it.
  if (g_hooks.estimate) g_hooks.estimate(&requested, &loss);
  int sent = g_hooks.sentRate ? g_hooks.sentRate() : 0;
  std::lock_guard<std::mutex> g(v.adaptLock);
  LogWrite("I/VIDEO_VUDA : [BWM] OxMedia_ComputeEncodeParameters [%dx%d]: requested bw:%d bps, target:%d bps, sent "
           "bw:%d bps, lossrate:%d%% sfps:%f\n",
           w, h, requested, v.target.load(), sent, loss * 100 / 256, double(v.stats.sendFps));
  // Halve the picture when fewer than 8 fps get out and that is less than half of what is
  // captured. With 20 fps captured, 7 sent fps trigger it; with 10 captured, 7 do not, since the
  // source itself is slow.
  if (v.ds == 0 && v.stats.sendFps < 8 && v.stats.sendFps < v.stats.captureFps / 2) {
    v.ds = 1;
    v.lossFree = 0;
    LogWriteText("I/VIDEO_VUDA : [BWM] OxMedia_ComputeEncodeParameters : DOWNSCALING\n");
    NetworkEvent(v, 0x110, 17);
  }
  if (loss > 0) {
    v.lossFree = 0;
    // Loss is counted in 256ths, so 65 is about 25 %. Smaller losses only restart the loss-free
    // count.
    if (loss >= 65) {
      v.clamp = 1;
      LogWriteText("I/VIDEO_VUDA : [BWM] pktloss: ADD CLAMP\n");
      NetworkEvent(v, 0x120, 18);
    }
  } else if (v.lossFree <= 9) {
    // Ten evaluations in a row without loss are counted here; the following one is the first that
    // may loosen a limit.
    ++v.lossFree;
  } else {
    LogWriteText("I/VIDEO_VUDA : [BWM] no pkt lost in the last 10s\n");
    // The clamp goes when the estimate exceeds the sent rate by more than 20 %: at 500000 bps sent
    // it takes more than 600000. Restarting lossFree makes the next loosening wait for another
    // full run.
    if (requested > sent * 12 / 10) {
      if (v.clamp) {
        LogWriteText("I/VIDEO_VUDA : [BWM] 20% undershoot : REMOVE CLAMP\n");
        v.clamp = 0;
        v.lossFree = 0;
        NetworkEvent(v, 0x020, 2);
      }
    } else if (v.ds && v.stats.sendFps > 12 && v.rembTrend > 0) {
      // Full size returns only above 12 sent fps and with a rising estimate. The gap to the 8 fps
      // that start downscaling keeps the size from flipping back and forth.
      LogWriteText("I/VIDEO_VUDA : [BWM] fps > 12 : REMOVE DOWNSCALE\n");
      v.ds = 0;
      v.lossFree = 0;
      NetworkEvent(v, 0x010, 1);
    }
    // The brake's after-effects are over: a new brake is allowed again from here.
    v.emergencyTime = 0;
  }
  bool sizeChanged = false;
  if (w != v.width || h != v.height) {
    v.width = w;
    v.height = h;
    sizeChanged = true;
    LogWriteText("I/VIDEO_VUDA : [BWM] RECONFIG: Frame size changed!\n");
  }
  // Takes 4/4 of the estimate, or 3/4 under the clamp: 800000 bps with the clamp gives q = 2400000
  // and a candidate of 600000. The zone limits below are compared with q, thus with four times the
  // candidate.
  uint32_t q = static_cast<uint32_t>(requested) * static_cast<uint32_t>(4 - v.clamp);
  int candidate = static_cast<int>(q / 4);
  int target = v.target;
  // Candidate in thousandths of the present target. A target of 500000 and a candidate of 550000
  // give 1100, still inside the band; 551000 gives 1102 and is applied. Without a target, 2000
  // stands for a large change. The 64-bit product keeps candidates above about 2.1 Mbit/s from
  // overflowing.
  int r = target != 0 ? static_cast<int>(int64_t(candidate) * 1000 / target) : 2000;
  bool apply = true;
  // The 10 % band only damps increases: a target kept above a falling estimate would hold
  // the link's queue full, so a lower candidate is always followed.
  if (target != 0 && candidate >= target && r <= 1100) {
    // Inside the band the old target stays, but a new picture size must still reach the codec.
    apply = sizeChanged;
  } else {
    LogWrite("I/VIDEO_VUDA : [BWM] RECONFIG: bitrate change from %d to %d (%d) zone:%d!\n", target, candidate, r, v.zone);
    v.target = candidate;
    // In terms of the candidate, the high zone starts at 150001 bps and the low one ends at 89999.
    // Between them the zone stays as it was, and leaving the unknown zone 0 raises no event.
    if (q > 600003u) {
      if (v.zone == -1) NetworkEvent(v, 0x050, 5);
      v.zone = 1;
    } else if (q <= 359999u) {
      if (v.zone == 1) NetworkEvent(v, 0x150, 21);
      v.zone = -1;
    }
  }
  if (apply) {
    // Allows half as much again as the rate now achieved, kept within 10 to 30: 12 sent fps give
    // 18, 6 give 9 and so 10, 25 give 38 and so 30. The rate can thus climb step by step over
    // several evaluations.
    int fps = static_cast<int>(std::lround(v.stats.sendFps * 1.5));
    v.frameRateLimit = fps > 30 ? 30 : (fps <= 9 ? 10 : fps);
    v.ops.Param(v.width, v.height, v.frameRateLimit, v.target);
    if (g_hooks.setCurrentVideoBW) g_hooks.setCurrentVideoBW(v.target);
    LogWrite("I/VIDEO_VUDA : [BWM] RECONFIG: TargetBitrate : %d, fps:%d clamp:%d DS:%d\n", v.target.load(),
             v.frameRateLimit, v.clamp, v.ds);
  }
  v.nextEvaluation = NowMs() + 2000;
}

// Encodes the waiting slots one at a time. The bit in `pending` belongs to the slot until its
// picture has been encoded and handed to the send hook, which keeps VID_Encode from overwriting
// data that is still being read.
void EncoderThread(VideoParamRec *vp) {
  VideoParamRec &v = *vp;
  NameThread("vid-encoder");
  LogWriteText("I/VIDEO_VUDA : VideoEncoderThread started\n");
  int last = -1;  // no slot encoded yet: a picture submitted before the start is kept
  while (v.running) {
    // Gives the slot back only now, one turn after it was encoded, and then looks at the other one
    // first, so that pictures leave in the order they came.
    if (last >= 0) v.pending.fetch_and(~(1 << last));
    int slot = 0;
    if (last >= 0 && (v.pending & (1 << (1 - last)))) {
      slot = 1 - last;
    } else {
      for (;;) {
        v.encoderWake->wait();
        if (!v.running) break;
        int p = v.pending;
        // A picture taken without waiting leaves its signal behind; such a wake-up finds nothing
        // pending and waits again.
        if (p == 0) continue;
        // Only slot 1 waits when the mask is 2. With both waiting slot 0 comes first, since
        // VID_Encode fills it first.
        slot = p == 2 ? 1 : 0;
        break;
      }
      if (!v.running) break;
    }
    InputSlot &in = v.input[slot];
    bool due;
    {
      std::lock_guard<std::mutex> g(v.adaptLock);
      due = in.width != v.width || in.height != v.height || v.forceReeval || NowMs() - v.nextEvaluation >= 0;
    }
    // Called outside the lock, because Reevaluate takes adaptLock itself and the mutex is not
    // recursive.
    if (due) Reevaluate(v, in.width, in.height);
    VideoPicture &pic = v.encoderPicture;
    pic.y = in.data;
    pic.yStride = in.stride;
    // With a stride of 640 and a height of 480, U starts at byte 307200 and V at 384000.
    pic.u = pic.y + in.stride * in.height;
    pic.uStride = pic.vStride = in.stride / 2;
    pic.v = pic.u + (in.stride / 2) * (in.height / 2);
    {
      std::lock_guard<std::mutex> g(v.adaptLock);
      // The size comes from the configuration and not from the slot: a brake on another thread may
      // have halved it since the check above.
      pic.width = v.width;
      pic.height = v.height;
    }
    // Reads and clears in one step, so a request that arrives during the encoding stays for the
    // next picture.
    int flags = static_cast<int>(v.mainKf.exchange(0) | v.secondaryKf.exchange(0));
    bool secondary = v.participants >= 3;
    // The passive packets name the sender by the index of the server's latest hello, which
    // usually comes after video started: read on this thread, where the codec reads it.
    if (secondary && g_hooks.ownParticipantIndex)
      Vp8SetOwnParticipantIndex(static_cast<uint8_t>(g_hooks.ownParticipantIndex()));
    // Capacity going in, byte count coming out; it must be set again for each picture.
    int secLen = kVidEncodeBufferBytes;
    int l = v.ops.Encode(&pic, v.encodeBuffer, kVidEncodeBufferBytes, flags, secondary ? v.secondaryBuffer : nullptr,
                         &secLen, v.extLen);
    // With no main stream bytes the picture sends nothing at all, the secondary stream included.
    if (l > 0) {
      int target = v.target, alloc = v.allocated;
      if (g_hooks.send) {
        g_hooks.send(v.encodeBuffer, l, 0, VID_PacingMs(l, 1350, target, alloc));
        if (secondary && secLen > 0) g_hooks.send(v.secondaryBuffer, secLen, 1, VID_PacingMs(secLen, 1350, target, alloc));
      }
    }
    last = slot;
  }
  LogWriteText("I/VIDEO_VUDA : VideoEncoderThread stopped\n");
}

// Under 16 rows the row step is 0: the 16 samples of the first row, each counted 16 times.
uint32_t LumaSum(const VideoPicture &p) {
  // Samples the middle of each cell of a 16 x 16 grid. For 640 x 480 with a stride of 640 the row
  // step is 19200 bytes, the column step 40, and the first sample is at byte 9620, row 15 and
  // column 20. The sum is at most 256 * 255 = 65280.
  int r = p.yStride * (p.height / 16), c = p.yStride / 16;
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) sum += p.y[r / 2 + p.yStride / 32 + i * r + j * c];
  return sum;
}

// Takes one queued frame per wake-up, decodes it, copies the picture into a display buffer and
// gives the slot back. Frames that are empty, overflowed or too long are skipped but still
// released, or the ring would fill up.
void DecoderThread(VideoParamRec *vp) {
  VideoParamRec &v = *vp;
  NameThread("vid-decoder");
  LogWriteText("I/VIDEO_VUDA : VideoDecoderThread started\n");
  while (v.running) {
    // Repeats an unanswered key-frame request before each wait; the spacing inside VID_RequestKF
    // limits how often one really goes out.
    if (v.kfPending) VID_RequestKF();
    v.decoderWake->wait();
    if (!v.running) break;
    int rd = v.muxRead.load(std::memory_order_acquire);
    if (rd == v.muxWrite.load(std::memory_order_acquire)) continue;
    int d = v.muxed[rd].decoder;
    CompressedFrameSlot &s = v.slots[d][v.muxed[rd].slot];
    if (s.length > 0 && !s.overflow && s.length <= static_cast<uint32_t>(kVidSlotBytes)) {
      int restart = v.decoderRestart.exchange(0);
      // Decoders from 1 on change hands between participants. The first frame of a new one carries
      // this mark, and the decoder restarts so that it does not predict from someone else's
      // pictures.
      if (d >= 1 && s.restart) {
        restart = 1;
        s.restart = 0;
      }
      // The request counts as answered when the key frame arrives, before decoding; if decoding
      // then fails with -2, the code below asks again.
      if (v.kfPending && s.keyFrame) {
        LogWriteText("I/VIDEO_VUDA : VideoDecoderThread:Requested KF received\n");
        v.kfPending = 0;
        v.kfRequestCount = 0;
      }
      VideoPicture pic{};
      int rc = v.ops.Decode(d, s.data, static_cast<int>(s.length), &pic, restart);
      if (rc < 0) {
        LogWrite("I/VIDEO_VUDA : VideoDecoderThread error was on frame %d (in :%d)\n", rd, v.muxWrite.load());
        // Result -2 is the one that calls for a key frame: from the main stream's sender, or from
        // the participant whose passive stream failed. Other errors are only logged.
        if (rc == -2) {
          if (d == 0) VID_RequestKF();
          else if (g_hooks.requestKfPassive) g_hooks.requestKfPassive(s.participant);
        }
      }
      if (pic.y != nullptr && pic.yStride > 0 && pic.height > 0 && pic.width > 0 && pic.width <= pic.yStride) {
        // Claim the buffer first, so that the consumer never takes it while it is written;
        // the target is chosen and claimed in one step, as the consumer may free a buffer
        // (and go on to the other one) in between.
        int state = v.frameBufferState.load();
        int x = VID_FillTarget(state);
        while (!v.frameBufferState.compare_exchange_weak(state, state & ~(3 << (2 * x)))) x = VID_FillTarget(state);
        DecodedFrame &f = v.decoded[x];
        bool main = s.marker == 0xC0 || d == 0;
        f.mainFlag = main ? 1 : 0;
        // Main pictures get 256 and 4096, outside the participant indexes 0 to 255, so they cannot
        // be confused with a participant's picture.
        f.stream = main ? 256 : s.participant;
        f.participantKey = main ? 4096 : s.participant;
        // Reports only as many rows as the luma plane can hold; the copies below are cut to the
        // plane sizes in the same way.
        int rows = std::min(pic.height, kVidPlaneY / pic.yStride);
        int uvBytes = std::min(pic.height * pic.uStride / 2, kVidPlaneUV);
        f.height = rows;
        f.width = pic.width;
        f.yStride = pic.yStride;
        f.uStride = pic.uStride;
        f.vStride = pic.vStride;
        std::memcpy(f.y, pic.y, static_cast<size_t>(std::min(pic.yStride * pic.height, kVidPlaneY)));
        std::memcpy(f.u, pic.u, static_cast<size_t>(uvBytes));
        std::memcpy(f.v, pic.v, static_cast<size_t>(std::min(pic.height * pic.vStride / 2, kVidPlaneUV)));
        {
          // Computed before the lock is taken, so readers of the statistics do not wait for the
          // sampling.
          const uint32_t luma = LumaSum(pic);
          std::lock_guard<std::mutex> g(v.statsLock);
          v.stats.largerSide = std::max(pic.width, pic.height);
          v.stats.smallerSide = std::min(pic.width, pic.height);
          v.stats.lumaSum = luma;
        }
        // The viewer may free the other buffer at this moment, so the new state is worked out
        // again from the current value until the exchange succeeds.
        int cur = v.frameBufferState.load();
        while (!v.frameBufferState.compare_exchange_weak(cur, VID_StateAfterFill(cur, x))) {
        }
        v.frameReady->signal();
      }
    }
    // The fields are emptied before slotRead moves on: with the release store below, the network
    // thread may start filling this slot again.
    s.length = 0;
    s.overflow = 0;
    s.keyFrame = 0;
    v.slotRead[d].store((v.slotRead[d] + 1) % kVidSlotsPerDecoder, std::memory_order_release);
    v.muxRead.store((rd + 1) % kVidMuxedQueue, std::memory_order_release);
  }
  LogWriteText("I/VIDEO_VUDA : VideoDecoderThread stopped\n");
}

// Stops and joins the worker threads that run; the caller holds g_stateLock.
void StopThreads(VideoParamRec &v) {
  // Must come before the signals: a thread woken while this was still 1 would go back to waiting,
  // and the join would never return. The frameReady signal frees a viewer blocked in
  // VID_GetNextDecodedFrame, which then returns -2.
  v.running = 0;
  if (v.encoderWake) v.encoderWake->signal();
  v.frameReady->signal();
  if (v.decoderWake) v.decoderWake->signal();
  if (v.encoderThread.joinable()) {
    v.encoderThread.join();
    LogWriteText("I/VIDEO_VUDA : VID_Stop: encoder stopped\n");
  }
  if (v.decoderThread.joinable()) {
    v.decoderThread.join();
    LogWriteText("I/VIDEO_VUDA : VID_Stop: decoder stopped\n");
  }
  v.threadsUp = false;
}

}  // namespace

// Picks the display buffer for the next picture, a free one first. States 0 and 12 give 0, and
// state 3 gives 1; with both held, 7 gives 0 and 13 gives 1.
int VID_FillTarget(int state) {
  bool aFilled = (state & 3) != 0, bFilled = (state & 12) != 0;
  if (!aFilled) return 0;
  if (!bFilled) return 1;
  // Both held: replace the newest, never the older one the consumer may be showing.
  return (state & 3) == 3 ? 0 : 1;
}

// Marks the filled buffer as newest (3) and lowers the other to older (1) if it is still held.
// From state 3, filling buffer 1 gives 12 + 1 = 13; from 12, filling buffer 0 gives 3 + 4 = 7.
int VID_StateAfterFill(int state, int filled) {
  int other = 1 - filled;
  int otherHeld = (state >> (2 * other)) & 3 ? 1 : 0;
  return (3 << (2 * filled)) | (otherHeld << (2 * other));
}

// Milliseconds that an average packet of the frame takes at the rate left after the allocated
// share. Example: 10000 bytes in packets of 1350 make 8 packets of 1250 on average; with a target
// of 500000 and 100000 allocated, 10008000 / 400000 gives 25 ms. The rate is never taken below
// 32000, which also covers an allocation above the target. packetBytes must not be 0.
int VID_PacingMs(int frameBytes, int packetBytes, int targetBps, int allocatedBps) {
  if (targetBps == 0 || frameBytes <= 0) return 0;
  int a = targetBps - allocatedBps;
  if (a <= 32000) a = 32000;
  int avg = frameBytes / (frameBytes / packetBytes + 1);
  return static_cast<int>((int64_t(avg) * 8000 + 8000) / a);
}

// Copies the table, and null restores the defaults. The media threads read it without a lock, so
// it should change only while they are stopped.
void VID_SetHooks(const VideoHooks *hooks) { g_hooks = hooks ? *hooks : kDefaultHooks; }

int VID_Init(void) {
  std::lock_guard<std::mutex> g(g_stateLock);
  if (VP) {
    // A repeated init replaces the record, so threads still using the old one are joined before it
    // is deleted.
    if (VP->threadsUp) StopThreads(*VP);
    delete[] VP->planes;
    delete VP;
  }
  VP = new VideoParamRec();
  VID_ForgetFloor();
  VideoParamRec &v = *VP;
  OxMediaCodecInit();
  // One zeroed block for both display buffers, each laid out as Y, U, V. VID_ClearDecodedFrame
  // recognises a buffer by its y address, so these pointers must stay fixed.
  v.planes = new uint8_t[2 * (kVidPlaneY + 2 * kVidPlaneUV)]();
  for (int i = 0; i < 2; ++i) {
    uint8_t *base = v.planes + i * (kVidPlaneY + 2 * kVidPlaneUV);
    v.decoded[i] = DecodedFrame{};
    v.decoded[i].y = base;
    v.decoded[i].u = base + kVidPlaneY;
    v.decoded[i].v = base + kVidPlaneY + kVidPlaneUV;
  }
  v.scaleMode = 1;
  v.frameReady = std::make_unique<Semaphore>(0);
  v.encoderWake = std::make_unique<Semaphore>(0);
  v.decoderWake = std::make_unique<Semaphore>(0);
  for (int d = 0; d < kVidDecoders; ++d) {
    v.slotWrite[d] = 0;
    v.slotRead[d] = 0;
    v.decoderTable[d] = -1;
  }
  std::fill(std::begin(v.participantTable), std::end(v.participantTable), -1);
  return 0;
}

int VID_Close(void) {
  std::lock_guard<std::mutex> g(g_stateLock);
  if (!VP) return 0;
  // Threads use the buffers: they end before anything is freed.
  if (VP->threadsUp) {
    // The codec is closed after the join, as both threads call into it until they end.
    StopThreads(*VP);
    VP->ops.Close();
  }
  VP->mode = 0;
  delete[] VP->planes;
  delete VP;
  VP = nullptr;
  OxMediaCodecDeinit();
  return 0;
}

namespace {
// The conference server's latest floor: it may come before the call's codec set-up, which
// starts the assignments afresh and then takes them from it again.
std::mutex g_floorLock;
// Guarded by g_floorLock, which may be taken while g_stateLock is held; the opposite order would
// risk a deadlock.
std::vector<int> g_floor;

void AssignDecoders(VideoParamRec &v, const int *list, int n);
}  // namespace

int VID_SetupCodec(int codec) {
  if (codec != 0 && codec != 1) {
    LogWrite("I/VIDEO_VUDA : VID_SetupCodec: wrong codec selected %d\n", codec);
    return -1;
  }
  int rc = VID_SetupCodecOps(codec, codec == 0 ? &kVp8CodecOps : &kH264CodecOps);
  if (rc == 0)
    LogWriteText(codec == 0 ? "I/VIDEO_VUDA : VID_SetupCodec: VP8 Selected\n" : "I/VIDEO_VUDA : VID_SetupCodec: H264 Selected\n");
  return rc;
}

// Installs the codec's operations and starts the decoder assignments afresh. Returns -1 without a
// record or table, and when the threads run with another codec; the same codec again is accepted.
int VID_SetupCodecOps(int codec, const VideoCodecOps *ops) {
  std::lock_guard<std::mutex> g(g_stateLock);
  if (!VP || !ops) return -1;
  VideoParamRec &v = *VP;
  // The running codec stays until the last stop.
  if (v.threadsUp && (codec != v.codec || std::memcmp(&v.ops, ops, sizeof *ops) != 0)) return -1;
  // The network thread reads the table of a running codec: it is written only when it changes.
  if (!v.opsSet || codec != v.codec || std::memcmp(&v.ops, ops, sizeof *ops) != 0) {
    v.codec = codec;
    v.ops = *ops;
  }
  v.opsSet = true;
  // 0 means never asked, so the first key-frame request of the call is not held back by the
  // spacing.
  v.lastKfRequestTime = 0;
  v.decoderTable[0] = 0;
  for (int d = 1; d < kVidDecoders; ++d) v.decoderTable[d] = -1;
  std::fill(std::begin(v.participantTable), std::end(v.participantTable), -1);
  v.participantTable[0] = 0;
  std::vector<int> floor;
  {
    std::lock_guard<std::mutex> g2(g_floorLock);
    // Copied under the lock and applied after it is released, so g_floorLock is held only for the
    // copy.
    floor = g_floor;
  }
  if (!floor.empty()) AssignDecoders(v, floor.data(), int(floor.size()));
  return 0;
}

int VID_GetCodec(void) { return VP ? VP->codec : 0; }
int VID_GetMode(void) { return VP ? VP->mode.load() : 0; }
void VID_SetRTPExtHdrLen(int length) {
  if (VP) VP->extLen = length == 8 ? 8 : 0;
}
void VID_SetMediaTransport(int inSignalling) {
  if (VP) VP->mediaTransport = inSignalling ? 1 : 0;
}
void VID_SetNbParticipant(int count) {
  if (VP) VP->participants = count;
}
void VID_AllocateBandwidth(int bps) {
  if (VP) VP->allocated = bps;
}
int VID_GetTargetBitrate(void) { return VP ? VP->target.load() : 0; }
VideoStats VID_GetStats(void) {
  if (!VP) return VideoStats{};
  VideoStats s;
  {
    std::lock_guard<std::mutex> g(VP->statsLock);
    s = VP->stats;
  }
  // Kept apart from the locked statistics because VID_Encode counts drops without taking
  // statsLock.
  s.droppedPictures = VP->droppedPictures.load(std::memory_order_relaxed);
  return s;
}
int VID_GetFrameBufferState(void) { return VP ? VP->frameBufferState.load() : 0; }

// Switches on the directions in `mode` and starts the threads if they are not up. Returns -1 when
// VID_Init or the codec set-up has not been done, or when the codec or a thread fails to start.
int VID_Start(int mode, int configuration) {
  std::lock_guard<std::mutex> g(g_stateLock);
  if (!VP || !VP->opsSet) return -1;
  VideoParamRec &v = *VP;
  LogWrite("I/VIDEO_VUDA : VID_Start: starting mode: %d [%d]\n", mode, v.mode.load());
  // Only a direction that was off is reset; asking again for an active one must not disturb its
  // stream.
  if ((mode & VIDMODE_SEND) && !(v.mode & VIDMODE_SEND)) {
    ResetSend(v);
    NET_SetSendReceiveMode(1);
    MediaLog_WriteEvent(kTagSendStart, nullptr, 0);
  }
  if ((mode & VIDMODE_RECV) && !(v.mode & VIDMODE_RECV)) {
    ResetReceive(v);
    NET_SetSendReceiveMode(2);
    MediaLog_WriteEvent(kTagRecvStart, nullptr, 0);
  }
  // With the threads up, adding the second direction is just a mode bit: both threads exist
  // whichever direction was started first.
  if (v.threadsUp || (mode & 3) == 0) {
    v.mode |= mode & 3;
    return 0;
  }
  v.frameRateLimit = v.overrideFps ? v.overrideFps : 30;
  v.configuration = configuration;
  if (v.ops.Init(configuration) != 0) {
    LogWriteText("E/VIDEO_VUDA : VID_Start: Video thread start failure\n");
    return -1;
  }
  // The wake semaphores live as long as the record, so no late caller signals a freed one.
  while (v.encoderWake->tryWait()) {
  }
  while (v.decoderWake->tryWait()) {
  }
  DrainFrameReady(v);
  // Set before the threads exist: their loops test it first and would end at once on 0.
  v.running = 1;
  try {
    v.encoderThread = std::thread(EncoderThread, &v);
    v.decoderThread = std::thread(DecoderThread, &v);
  } catch (const std::system_error &) {
    // Whatever started is stopped and joined before the semaphores go.
    LogWriteText("E/VIDEO_VUDA : VID_Start: Video thread start failure\n");
    StopThreads(v);
    v.ops.Close();
    return -1;
  }
  v.threadsUp = true;
  v.mode |= mode & 3;
  return 0;
}

// Switches off the requested directions that are active; returns -1 when there are none. The
// threads and the codec go only with the last direction.
int VID_Stop(int mode) {
  std::lock_guard<std::mutex> g(g_stateLock);
  if (!VP) return -1;
  VideoParamRec &v = *VP;
  LogWrite("I/VIDEO_VUDA : VID_Stop: mode : %d VideoParam.Mode:%d\n", mode, v.mode.load());
  if ((mode & v.mode) == 0) return -1;
  int stopping = mode & v.mode;
  NET_ResetSendReceiveMode(stopping);
  v.mode &= ~stopping;
  if (stopping & VIDMODE_SEND) {
    MediaLog_WriteEvent(kTagSendStop, nullptr, 0);
    if (g_hooks.setCurrentVideoBW) g_hooks.setCurrentVideoBW(0);
    v.pending = 0;
  }
  // When reception ends while sending goes on, the next picture sent is forced to be a key frame.
  if (stopping & VIDMODE_RECV) {
    if (v.mode & VIDMODE_SEND) {
      LogWriteText("I/VIDEO_VUDA : VID_GenerateKF\n");
      v.mainKf = 1;
    }
    MediaLog_WriteEvent(kTagRecvStop, nullptr, 0);
  }
  if (v.mode == 0 && v.threadsUp) {
    LogWriteText("I/VIDEO_VUDA : VID_Stop: stopping threads\n");
    StopThreads(v);
    v.pending = 0;
    v.ops.Close();
  }
  return 0;
}

int VID_PauseResume(int pause) {
  if (!VP) return -1;
  VideoParamRec &v = *VP;
  LogWrite("I/VIDEO_VUDA : VID_PauseResume: %d VideoParam.Mode:%d\n", pause, v.mode.load());
  if ((pause ? 1 : 0) == v.paused) return -1;
  if (pause) {
    // Set before the wait below, so that VID_ReadyToEncode turns new pictures away and the slots
    // can run empty.
    v.paused = 1;
    NET_ResetSendReceiveMode(3);
    if (g_hooks.setCurrentVideoBW) g_hooks.setCurrentVideoBW(0);
    // Only a running encoder thread empties the input slots.
    while (v.running && v.pending != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return 0;
  }
  std::lock_guard<std::mutex> g(g_stateLock);
  // Sending resumes as after a start: the first picture is a key frame and is evaluated again
  // before it is encoded.
  if (v.mode & VIDMODE_SEND) ResetSend(v);
  ResetReceive(v);
  NET_SetSendReceiveMode(2);
  DrainFrameReady(v);
  v.paused = 0;
  return 0;
}

int VID_IsPaused(void) { return VP && VP->paused ? 1 : 0; }

int VID_ChangeConfiguration(int configuration) {
  if (!VP || !VP->opsSet) return -1;
  // Going from configuration 0 to 1 with no direction active starts reception. VID_Start takes
  // g_stateLock, so this function must be called without it.
  if (configuration == 1 && VP->configuration == 0 && VP->mode == 0) {
    LogWriteText("I/VIDEO_VUDA : VID_ChangeConfiguration: starting video in recv mode\n");
    VID_Start(2, 1);
  }
  VP->configuration = configuration;
  return VP->ops.ChangeConfiguration(configuration);
}

int VID_OverrideEncodingParameters(int fps, int bitrate, int scale) {
  if (!VP) return -1;
  VideoParamRec &v = *VP;
  // Every scale value but 2 counts as 1. A re-evaluation is forced only by a real change, so
  // repeating the same values costs nothing.
  int s = scale == 2 ? 2 : 1;
  if (fps != v.overrideFps || bitrate != v.overrideBitrate || s != v.scaleMode) v.forceReeval = 1;
  v.overrideFps = fps;
  v.overrideBitrate = bitrate;
  v.scaleMode = s;
  return 0;
}

void VID_ForceDecoderRestart(void) {
  if (VP && (VP->mode & VIDMODE_RECV)) VP->decoderRestart = 1;
}

void VID_GenerateKF(int secondary) {
  if (!VP) return;
  LogWriteText("I/VIDEO_VUDA : VID_GenerateKF\n");
  if (secondary) VP->secondaryKf = 2;
  else VP->mainKf = 1;
}

// Asks the sender of the main stream for a key frame, at most once per 700 ms. The request stays
// pending even when the spacing holds it back, and the decoder thread or VID_checkPendingKFRequest
// then tries again.
void VID_RequestKF(void) {
  if (!VP) return;
  VideoParamRec &v = *VP;
  LogWriteText("I/VIDEO_VUDA : VID_RequestKF\n");
  v.kfPending = 1;
  int now = NowMs();
  int last = v.lastKfRequestTime;
  if (last != 0 && now - last < 700) return;
  // The decoder thread and the network thread both ask: only one request per spacing.
  if (!v.lastKfRequestTime.compare_exchange_strong(last, now ? now : 1)) return;
  if (g_hooks.webrtcCall && g_hooks.webrtcCall()) {
    // Held at 3: a count that wrapped would silence the restart requests of a long outage.
    uint8_t count = v.kfRequestCount.load();
    // The count restarts when a key frame arrives. From the third request without one, the peer
    // also gets the '#', 0, 'K' frame over the data channel with each request.
    if (count < 3) v.kfRequestCount.store(++count);
    if (count > 2 && g_hooks.dataChannelSend) {
      static const uint8_t kRestart[3] = {'#', 0x00, 'K'};
      g_hooks.dataChannelSend(kRestart, 3);
    }
  }
  // In configurations 1 and 2 the conference server is asked; otherwise the request goes straight
  // to the peer as a FIR.
  if (v.configuration == 1 || v.configuration == 2) {
    if (g_hooks.requestKfServer) g_hooks.requestKfServer();
  } else if (g_hooks.requestFir) {
    g_hooks.requestFir();
  }
}

void VID_checkPendingKFRequest(void) {
  // Serves the case in which no frames arrive: the decoder thread then sleeps and cannot repeat
  // the request itself.
  if (VP && VP->kfPending) VID_RequestKF();
}

void VID_SetVDecoderDemux(const int *list, int n) {
  if (!VP) return;
  {
    std::lock_guard<std::mutex> g(g_floorLock);
    // Remembered besides being applied, so that a later codec set-up can assign from it again. A
    // negative count is stored as an empty list.
    g_floor.assign(list, list + std::max(n, 0));
  }
  AssignDecoders(*VP, list, n);
}

void VID_ForgetFloor(void) {
  std::lock_guard<std::mutex> g(g_floorLock);
  g_floor.clear();
}

namespace {
// Gives decoders 1 and up to the listed participants, leaving out ourselves and the first of the
// others. Example: own index 5 and list 5, 2, 7, 9 leave 2, 7, 9, so 7 and 9 get decoders 1 and 2.
// Fewer than three entries clear the assignments.
void AssignDecoders(VideoParamRec &v, const int *list, int n) {
  int own = g_hooks.ownParticipantIndex ? g_hooks.ownParticipantIndex() : -1;
  int others[7];
  int k = 0;
  for (int i = 0; i < n && k < 7; ++i)
    if (list[i] != own) others[k++] = list[i];
  for (; k < 7; ++k) others[k] = -1;
  for (int d = 0; d < kVidDecoders; ++d) v.decoderTable[d] = -1;
  auto validP = [](int p) { return p >= 0 && p < kMaxParticipants; };
  if (n < 3) {
    std::fill(std::begin(v.participantTable), std::end(v.participantTable), -1);
  } else {
    for (int place = 1; place <= std::min(4, n - 2) && place < 7; ++place) {
      int p = others[place];
      if (!validP(p) || v.participantTable[p] == -1) continue;
      // A participant who stays on the list keeps his decoder, so his stream goes on without a
      // restart. The mask removes the new-assignment mark from the entry.
      int d = v.participantTable[p] & 0xFFFF;
      if (d >= 1 && d < kVidDecoders) v.decoderTable[d] = p;
    }
    std::fill(std::begin(v.participantTable), std::end(v.participantTable), -1);
    for (int d = 1; d < kVidDecoders; ++d)
      if (v.decoderTable[d] != -1) v.participantTable[v.decoderTable[d]] = d;
  }
  for (int place = 1; place <= n - 2 && place < 7; ++place) {
    int p = others[place];
    if (!validP(p) || v.participantTable[p] != -1) continue;
    int d = 1;
    while (d < kVidDecoders && v.decoderTable[d] != -1) ++d;
    // All decoders are taken: the remaining participants keep -1, and DecoderFor refuses their
    // packets.
    if (d == kVidDecoders) break;
    v.decoderTable[d] = p;
    // The added bit marks a new assignment: decoder 2 is stored as 0x10002 until the participant's
    // first slot request.
    v.participantTable[p] = d + 0x10000;
  }
  v.participantTable[0] = 0;
  LogWrite("I/VIDEO_VUDA : VID_SetVDecoderDemux : final Decoder LUT: %x,%x,%x,%x,%x\n", v.decoderTable[0],
           v.decoderTable[1], v.decoderTable[2], v.decoderTable[3], v.decoderTable[4]);
}
}  // namespace

namespace {
// Finds the decoder of a stream: 0 for the main one, -1 for an index out of range or a participant
// without a decoder. With takeNew the mark is consumed, 0x10002 becoming 2, so just one slot
// carries the restart.
int DecoderFor(VideoParamRec &v, int main, int participant, bool takeNew, bool *isNew) {
  if (main) return 0;
  if (participant < 0 || participant >= kMaxParticipants) return -1;
  int e = v.participantTable[participant];
  int d = e == -1 ? -1 : (e & 0xFFFF);
  if (isNew) *isNew = e != -1 && (e & 0x10000);
  if (takeNew && e != -1 && (e & 0x10000)) v.participantTable[participant] = d;
  if (d < 1 || d >= kVidDecoders) {
    LogWrite("E/VIDEO_VUDA : VID_GetNextAvailableSlot: bad decoder allocated for pid %d : %d\n", participant, e);
    return -1;
  }
  return d;
}
}  // namespace

// Returns the slot the stream is now filling. Until VID_PostCompressedFrame moves the write index
// it is the same slot each time, which is how the packets of one frame gather in it. Null means
// not running, no decoder or a full ring.
CompressedFrameSlot *VID_GetNextAvailableSlot(int main, int participant) {
  if (!VP || !VP->running) return nullptr;
  VideoParamRec &v = *VP;
  bool isNew = false;
  int d = DecoderFor(v, main, participant, true, &isNew);
  if (d < 0) return nullptr;
  int w = v.slotWrite[d].load();
  CompressedFrameSlot &s = v.slots[d][w];
  // DecoderFor has taken the new assignment's mark: it goes on the slot the participant's next
  // frame fills (never one the decoder holds) also when the ring is full now, or it is lost.
  if (isNew) s.restart = 1;
  if ((w + 1) % kVidSlotsPerDecoder == v.slotRead[d].load(std::memory_order_acquire)) {
    LogWrite("I/VIDEO_VUDA : VID_GetNextAvailableSlot: input queue full for decoder %d\n", d);
    return nullptr;
  }
  // A frame that grew past this limit without being posted is thrown away, and its slot starts
  // afresh.
  if (s.length > static_cast<uint32_t>(kVidSlotResetBytes)) {
    LogWrite("E/VIDEO_VUDA : VID_GetNextAvailableSlot: frame full for decoder %d, resetting content\n", d);
    s.length = 0;
    s.overflow = 0;
    s.keyFrame = 0;
  }
  return &s;
}

int VID_MainQueueFull(void) {
  if (!VP || !VP->running) return 0;
  VideoParamRec &v = *VP;
  // The decoder thread's queue is shared with the other participants' decoders: a frame
  // filled while it is full could not be posted, and the next one would be added to it.
  if ((v.muxWrite.load() + 1) % kVidMuxedQueue == v.muxRead.load(std::memory_order_acquire)) {
    LogWriteText("I/VIDEO_VUDA : VID_PostCompressedFrame: muxed input queue full\n");
    return 1;
  }
  if ((v.slotWrite[0].load() + 1) % kVidSlotsPerDecoder != v.slotRead[0].load(std::memory_order_acquire)) return 0;
  LogWrite("I/VIDEO_VUDA : VID_GetNextAvailableSlot: input queue full for decoder %d\n", 0);
  return 1;
}

int VID_PostCompressedFrame(int main, int participant) {
  if (!VP || !VP->running) return 0;
  VideoParamRec &v = *VP;
  int mw = v.muxWrite.load();
  if ((mw + 1) % kVidMuxedQueue == v.muxRead.load(std::memory_order_acquire)) {
    LogWriteText("I/VIDEO_VUDA : VID_PostCompressedFrame: muxed input queue full\n");
    return -1;
  }
  int d = DecoderFor(v, main, participant, false, nullptr);
  if (d < 0) return -1;
  int w = v.slotWrite[d].load();
  if ((w + 1) % kVidSlotsPerDecoder == v.slotRead[d].load(std::memory_order_acquire)) return -1;
  // The order matters: the entry is written first, then the slot index moves, then muxWrite
  // publishes both with release, and the signal comes last. The indexes are read and stored
  // without a lock, so posting belongs to a single thread.
  v.muxed[mw] = {d, w};
  v.slotWrite[d].store((w + 1) % kVidSlotsPerDecoder, std::memory_order_release);
  v.muxWrite.store((mw + 1) % kVidMuxedQueue, std::memory_order_release);
  v.decoderWake->signal();
  return 0;
}

int VID_GetHeaderLen(const uint8_t *payload, int length, int *keyFrame) {
  if (!VP || !VP->opsSet) return -1;
  return VP->ops.GetHeaderLen(payload, length, keyFrame);
}

int VID_HandleRTPPayload(const uint8_t *payload, int length, CompressedFrameSlot *slot) {
  if (!VP || !VP->opsSet || !slot) return -1;
  int key = 0;
  int h = VP->ops.GetHeaderLen(payload, length, &key);
  if (h < 0) {
    // A bad packet at the start of a frame must not leave flags of an abandoned frame behind.
    if (slot->length == 0) slot->keyFrame = slot->overflow = 0;
    return -1;
  }
  return VID_AppendPayload(payload + h, length - h, key, slot);
}

int VID_AppendPayload(const uint8_t *payload, int length, int keyFrame, CompressedFrameSlot *slot) {
  if (!VP || !VP->opsSet || !slot) return -1;
  if (slot->length == 0) {
    // An emptied slot starts a new frame: nothing of a frame given up may stick to it.
    slot->keyFrame = 0;
    slot->overflow = 0;
  }
  uint32_t used = std::min<uint32_t>(slot->length, kVidSlotBytes);
  int n = VP->ops.HandleRTPPayload(payload, length, slot->data + used, kVidSlotBytes - static_cast<int>(used));
  if (n < 0) {
    // The bytes gathered so far stay, but the mark makes the decoder thread skip the whole frame,
    // as a frame with a hole cannot be decoded properly.
    slot->overflow = 1;
    return -1;
  }
  if (keyFrame) slot->keyFrame = 1;
  slot->length = used + static_cast<uint32_t>(n);
  return n;
}

// Waits for a picture and returns 0, or -1 when not running, -2 when stopped during the wait, -3
// on timeout and -4 without a picture buffer. The buffer stays held until VID_ClearDecodedFrame.
int VID_GetNextDecodedFrame(DecodedFrame *out, unsigned timeoutMs) {
  if (!VP || !VP->running) return -1;
  VideoParamRec &v = *VP;
  int state;
  for (;;) {
    if (v.frameReady->timedWait(std::chrono::milliseconds(timeoutMs)) == Semaphore::WaitResult::TimedOut) {
      v.receiveInterval = 0;
      return -3;
    }
    if (!v.running) {
      v.receiveInterval = 0;
      return -2;
    }
    state = v.frameBufferState.load();
    // A replaced picture leaves more signals than buffers held, so a wake-up may find nothing and
    // waits again, with the full timeout.
    if (frametodisplay[state] != 16) break;
  }
  const DecodedFrame &f = v.decoded[frametodisplay[state]];
  if (f.y == nullptr) {
    LogWriteText("E/VIDEO_VUDA : VID_GetNextDecodedFrame : NULL picture in decoding queue\n");
    return -4;
  }
  uint32_t now = CurrentTimeMs();
  float i = v.lastDisplayTime ? float(now - v.lastDisplayTime) : 0.0f;
  // The first gap is taken as it is, with 33 ms as the least and a gap above 500 ms ignored; later
  // ones move the mean by a quarter. A mean of 40 and a gap of 60 give 45 ms, shown as 22 fps.
  if (v.receiveInterval == 0) v.receiveInterval = i <= 32 ? 33 : (i > 500 ? 0 : i);
  else v.receiveInterval = std::max(33.0f, v.receiveInterval + (i - v.receiveInterval) * 0.25f);
  if (v.receiveInterval != 0) {
    std::lock_guard<std::mutex> g(v.statsLock);
    v.stats.receiveFps = std::round(1000.0f / v.receiveInterval);
  }
  v.lastDisplayTime = now;
  // Copies the description only; `out` points to the same planes, which is why the buffer must
  // stay held while it is shown.
  std::memcpy(out, &f, sizeof(DecodedFrame));
  return 0;
}

int VID_ClearDecodedFrame(const DecodedFrame *frame) {
  if (!VP || !frame) return 0;
  // Mask 12 frees buffer 0 and mask 3 frees buffer 1, in one atomic step, as the decoder thread
  // changes the same word. From state 13, freeing buffer 0 leaves 12, and buffer 1 is shown next.
  VP->frameBufferState.fetch_and(frame->y == VP->decoded[0].y ? 12 : 3);
  return 0;
}

// Copies a picture into a free input slot, scales and rotates it there, and wakes the encoder.
// `time` should be the value VID_ReadyToEncode returned, since both keep their pacing on the same
// clock. Returns 0 also for a dropped picture, and -1 for a bad format or size.
int VID_Encode(const uint8_t *data, int time, int width, int height, int stride, int rotation, int format) {
  if (!VP) return -1;
  VideoParamRec &v = *VP;
  if (format != kVidFormatI420) {
    LogWrite("E/VIDEO_VUDA : VID_Encode : Unrecognized input frame format [%d]!\n", format);
    return -1;
  }
  if (width <= 0 || height <= 0 || stride < width || int64_t(stride) * height * 3 / 2 > kVidInputSlotBytes) {
    LogWrite("E/VIDEO_VUDA : VID_Encode : picture too large [%dx%d/%d]\n", width, height, stride);
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(v.adaptLock);
    v.lastCheckTime = time;
    // With a mean of 40 ms and a gap of 48 ms the new mean is 41 ms, shown as 24 fps.
    v.sendInterval += (float(time - v.lastEncodeTime) - v.sendInterval) * 0.125f;
    if (v.sendInterval != 0) {
      std::lock_guard<std::mutex> statsGuard(v.statsLock);
      v.stats.sendFps = std::round(1000.0f / v.sendInterval);
    }
    v.lastEncodeTime = time;
  }
  int pending = v.pending.load();
  if (pending == 3) {
    // Both slots wait and the encoder may be reading slot 0: the picture is dropped, and
    // counted, so that a drop is not taken for a picture sent.
    v.droppedPictures.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // Slot 0 unless it is taken: masks 0 and 2 give 0, mask 1 gives 1.
  int slot = pending == 1 ? 1 : 0;
  InputSlot &in = v.input[slot];
  std::memcpy(in.data, data, static_cast<size_t>(height) * stride * 3 / 2);
  int ds;
  {
    std::lock_guard<std::mutex> g(v.adaptLock);
    ds = v.ds;
  }
  // Scaling happens once even when both conditions hold. The code below takes the result as
  // packed, so the stride becomes the new width.
  if (v.scaleMode == 2 || ds) {
    YUV_ScaleDown2(in.data, width, height, stride);
    width /= 2;
    height /= 2;
    stride = width;
  }
  if (rotation == 90 || rotation == 180 || rotation == 270) {
    // These offsets must match the ones EncoderThread uses, with the stride as it stands after
    // scaling.
    uint8_t *y = in.data, *u = y + stride * height, *vv = u + (stride / 2) * (height / 2);
    int w2 = width / 2, h2 = height / 2, s2 = stride / 2;
    if (rotation == 180) {
      BlockRotate180(v.tmp, y, stride, width, height);
      BlockRotate180(v.tmp + stride * height, u, s2, w2, h2);
      BlockRotate180(v.tmp + stride * height + s2 * h2, vv, s2, w2, h2);
      std::memcpy(in.data, v.tmp, static_cast<size_t>(stride * height + 2 * s2 * h2));
    } else {
      // A quarter turn writes packed planes with the sides exchanged: 640 x 480 becomes 480 x 640
      // with a stride of 480, and U again starts at byte 307200. The turn goes through `tmp`, as
      // source and target would overlap.
      auto rot = rotation == 90 ? BlockRotate90 : BlockRotate270;
      rot(v.tmp, y, stride, width, height);
      rot(v.tmp + width * height, u, s2, w2, h2);
      rot(v.tmp + width * height + w2 * h2, vv, s2, w2, h2);
      std::swap(width, height);
      stride = width;
      std::memcpy(in.data, v.tmp, static_cast<size_t>(width * height + 2 * w2 * h2));
    }
  }
  in.width = width;
  in.height = height;
  in.stride = stride;
  // Published only after the data and sizes are complete: from this bit on the encoder thread may
  // read the slot.
  v.pending.fetch_or(1 << slot);
  v.encoderWake->signal();
  return 0;
}

// Tells the capture side whether to submit a picture now: the present time if so, 0 if it should
// be skipped.
int VID_ReadyToEncode(void) {
  if (!VP) return 0;
  VideoParamRec &v = *VP;
  if (v.paused) return 0;
  int t = NowMs();
  std::lock_guard<std::mutex> g(v.adaptLock);
  if (v.lastCheckTime == 0) v.lastCheckTime = t;
  // Shortest spacing in ms; with a limit of 30 it is 1000 / 31 = 32.
  int p = 1000 / (v.frameRateLimit + 1);
  v.captureInterval += (float(t - v.lastCheckTime) - v.captureInterval) * 0.125f;
  if (v.captureInterval != 0) {
    std::lock_guard<std::mutex> statsGuard(v.statsLock);
    v.stats.captureFps = std::round(1000.0f / v.captureInterval);
  }
  // For 5 seconds after a brake nothing is submitted while mediaTransport is set, which gives the
  // queue on the link time to drain.
  bool braking = v.emergencyTime != 0 && t - v.emergencyTime < 5000 && v.mediaTransport;
  if (v.pending == 3 || braking) {
    // The debt is kept up also while pictures are turned away, so the pacing goes on evenly
    // afterwards.
    int d = std::max(0, p - (t - v.lastCheckTime) + v.pacingDebt);
    if (d > p) d -= p;
    v.pacingDebt = d;
    v.lastCheckTime = t;
    return 0;
  }
  if (v.lastEncodeTime == 0) v.lastEncodeTime = t;
  // Each picture that comes early adds to the debt, and one is skipped when it exceeds a whole
  // period. With p = 32 and a picture every 20 ms the debt goes 12, 24, 36; the third picture is
  // skipped and 4 is carried on.
  int d = std::max(0, p - (t - v.lastCheckTime) + v.pacingDebt);
  v.pacingDebt = d;
  if (d <= p) return t;
  v.pacingDebt = d - p;
  v.lastCheckTime = t;
  return 0;
}

void VID_CheckCongestion(int rttMs, int referenceMs) {
  if (!VP || !(VP->mode & VIDMODE_SEND) || VP->emergencyTime != 0) return;
  // Brakes when the round trip exceeds five times the reference: with 40 ms, from 201 ms on.
  if (int64_t(referenceMs) * 5 < rttMs) VID_EmergencyBrake();
}

// Cuts the send rate at once instead of waiting for the next evaluation: clamp on, half size,
// target 32000 bps. It acts once, until Reevaluate clears emergencyTime.
void VID_EmergencyBrake(void) {
  if (!VP) return;
  VideoParamRec &v = *VP;
  // Only while video is sent and a codec exists (the threads run).
  if (!(v.mode & VIDMODE_SEND) || !v.running || !v.opsSet) return;
  int w, h, fps;
  {
    std::lock_guard<std::mutex> g(v.adaptLock);
    // Tested again under the lock, as two threads may have seen the congestion at the same time.
    if (v.emergencyTime != 0) return;
    LogWriteText("I/VIDEO_VUDA : [BWM] EMERGENCY BRAKE !\n");
    int now = NowMs();
    v.emergencyTime = now ? now : 1;
    v.clamp = 1;
    if (v.ds == 0) {
      v.ds = 1;
      // With ds set VID_Encode halves the pictures that follow, so the configured size is halved
      // with it.
      v.width /= 2;
      v.height /= 2;
    }
    // At a send rate of 2 fps or less this would be 0 or 1 fps: the codecs derive divisors
    // (passive rate, key-frame spacing) from it, so it never goes below 2.
    v.frameRateLimit = std::max(2, static_cast<int>(std::lround(v.stats.sendFps * 1.2)));
    v.target = 32000;
    w = v.width;
    h = v.height;
    fps = v.frameRateLimit;
    v.nextEvaluation = now + 2000;
  }
  // The size is still 0 when no picture has been evaluated yet; the first evaluation then
  // configures the codec.
  if (w > 0 && h > 0) v.ops.Param(w, h, fps, 32000);
  if (g_hooks.setCurrentVideoBW) g_hooks.setCurrentVideoBW(32000);
  if (v.mediaTransport) SM_PostInternal(VUDA_SILENTWARMBOOT, 0);
  NetworkEvent(v, 0x100, 0xAA);
}

// Records the receiver's bandwidth estimate and its trend. Values of 300000, 400000, 400000 give
// trends 2, 2, 1: a level value after a rise still counts as rising when Reevaluate decides about
// full size.
void VID_REMBReceived(int bps) {
  if (!VP) return;
  VideoParamRec &v = *VP;
  std::lock_guard<std::mutex> g(v.adaptLock);
  // Any fall re-evaluates at the next picture: waiting up to 2 s, or for a fall below 3/4,
  // lets the queue at the bottleneck grow meanwhile.
  if (bps < v.lastRemb) v.forceReeval = 1;
  if (bps == v.lastRemb) {
    if (v.rembTrend > 0) v.rembTrend = 1;
    else if (v.rembTrend < 0) v.rembTrend = -1;
  } else {
    v.rembTrend = bps > v.lastRemb ? 2 : -2;
  }
  LogWrite("I/NETWORK_VUDA : [BWM] : REMB  TREND : %d\n", v.rembTrend);
  v.lastRemb = bps;
}

void VID_PostNetworkEvent(int value) {
  if (VP) NetworkEvent(*VP, value, static_cast<uint8_t>(value & 0xFF));
}

VideoAdaptation VID_GetAdaptation(void) {
  if (!VP) return {};
  VideoParamRec &v = *VP;
  // Held for the whole copy, so that the values belong to the same moment and not to two
  // evaluations.
  std::lock_guard<std::mutex> g(v.adaptLock);
  return {v.target.load(), v.frameRateLimit, v.clamp, v.ds, v.zone, v.lossFree, v.rembTrend, v.emergencyTime,
          v.width, v.height};
}
