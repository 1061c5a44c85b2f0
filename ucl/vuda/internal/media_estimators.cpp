#include "vuda/internal/media_estimators.h"

#include <atomic>
#include <cstdint>

#include "vuda/codec/video_service.h"
#include "vuda/internal/bwe.h"
#include "vuda/internal/mediastats.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/state_machine.h"

namespace {

RemoteBitrateEstimator g_rbe;
SendSideBWE g_ssbe;
// The receive side's estimate as readers off the network thread see it; 0 when none.
std::atomic<uint32_t> g_rbePublished{0};
// Receive-side re-initialisation asked for from another thread: its RTP-mode maximum, 0 = none.
std::atomic<int> g_rbeInitPending{0};

// REMB limits set before every received REMB is applied.
constexpr int kRembMinBps = 64000;
constexpr int kRembMaxBps = 1024000;

void Publish() {
  int bps = 0;
  g_rbePublished.store(RBE_LatestEstimate(&g_rbe, &bps) ? static_cast<uint32_t>(bps) : 0);
}

// The mode follows the call's video-in extension id at the moment of the reset.
void InitReceiveSide(int rtpModeMaxBps) {
  RBE_Init(&g_rbe, &g_ssbe, NETMedia_Current()->streams[SD_VIDEO_IN].extWord != 0, rtpModeMaxBps);
  Publish();
}

void ApplyPendingInit() {
  int bps = g_rbeInitPending.exchange(0);
  if (bps) InitReceiveSide(bps);
}

void Incoming(uint32_t arrivalMs, int payloadLen, uint32_t sendTime, int kind) {
  ApplyPendingInit();
  // The RTP-timestamp mode's periodic update runs ahead of each video packet.
  if (kind == RBE_KIND_VIDEO) RBE_Process(&g_rbe);
  RBE_IncomingPacket(&g_rbe, arrivalMs, payloadLen, sendTime, kind);
  Publish();
}

void Rtt(int rttMs) { RBE_OnRTTUpdate(&g_rbe, rttMs); }

uint32_t Estimate() { return g_rbePublished.load(); }

void ReceiverBlock(uint8_t fraction, int rttMs, int expected, uint32_t nowMs) {
  SSBE_UpdateReceiverBlock(&g_ssbe, fraction, rttMs, expected, nowMs);
}

void RembReceived(uint32_t bps) {
  SSBE_SetMinMaxBitrate(&g_ssbe, kRembMinBps, kRembMaxBps);
  const int clamped = bps > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(bps);
  SSBE_UpdateReceiverEstimate(&g_ssbe, clamped);
  VID_REMBReceived(clamped);
}

void Reset() {
  g_rbeInitPending.store(0);
  SSBE_Init(&g_ssbe);
  InitReceiveSide(RBE_RTP_MODE_MAX_BPS);
}

void BweEstimate(int *bps, uint8_t *loss, uint64_t *value) {
  int fraction = 0, rtt = 0;
  SSBE_GetCurrentEstimate(&g_ssbe, bps, &fraction, &rtt);
  *loss = static_cast<uint8_t>(fraction);
  *value = 0;
}

// May come from the API's thread: the network thread re-initialises before the next packet.
void RbeInit(uint32_t bps) {
  g_rbePublished.store(0);
  g_rbeInitPending.store(bps ? static_cast<int>(bps > 0x7FFFFFFFu ? 0x7FFFFFFF : bps) : RBE_RTP_MODE_MAX_BPS);
}

// Runs on the audio send thread; the counters and the statistics block are atomics.
void BandwidthLog() {
  NetMedia *m = NETMedia_Current();
  const uint32_t jitter = std::atomic_ref<uint32_t>(m->rtcp[MEDIUM_AUDIO].peerJitter).load(std::memory_order_relaxed);
  // The state-machine thread writes the call's conference kind.
  const int conference = std::atomic_ref<uint8_t>(g_SMParam.call.inConference).load(std::memory_order_relaxed);
  BWS_Log(m->counters, BWS_GetStats(), conference, jitter);
}

void SendRemb(int bps) { NET_send_remb(static_cast<uint32_t>(bps)); }

}  // namespace

void MediaEstimators_Install(NetMedia *m) {
  RBE_GlobalInit();
  Reset();
  MediaTargets &t = m->targets;
  t.rbeIncoming = Incoming;
  t.rbeRtt = Rtt;
  t.rbeEstimate = Estimate;
  t.ssbeReceiverBlock = ReceiverBlock;
  t.rembReceived = RembReceived;
  t.resetEstimators = Reset;
  t.bweEstimate = BweEstimate;
  t.rbeInit = RbeInit;
  t.bandwidthLog = BandwidthLog;
  RBE_SetRembSender(SendRemb);
}
