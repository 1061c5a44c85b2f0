#include "vuda/internal/video_targets.h"

#include <cstdint>

#include "app/LogStore.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/network.h"
#include "vuda/internal/rtp_media.h"

namespace {

constexpr uint8_t kMainKind = 0xC0;
constexpr uint8_t kPassiveKind = 0xC1;

// The share service's (or another medium's) generator, installed before ours.
void (*g_otherGenerateKf)(int medium) = nullptr;

// The reorder buffer hands payloads without their descriptor, in order; `restart` is set
// when it resynchronised on a key frame or the packet starts one.
void VideoPacket(const uint8_t *payload, int len, uint16_t seq, int more, int restart) {
  CompressedFrameSlot *slot = VID_GetNextAvailableSlot(1, 0);
  if (!slot) return;  // the service logged its full queue
  if (restart) slot->length = 0;
  VID_AppendPayload(payload, len, restart, slot);
  slot->marker = kMainKind;
  slot->participant = 0;
  slot->lastSeq = static_cast<uint8_t>(seq & 0xFF);
  if (!more) VID_PostCompressedFrame(1, 0);
}

// Not receiving, the packets go on leaving the buffer (and are dropped) as before: only a
// full queue holds them.
int VideoSlotReady() { return VID_MainQueueFull() ? 0 : 1; }

void VideoPassive(uint8_t selector, const uint8_t *payload, int len, int last) {
  CompressedFrameSlot *slot = VID_GetNextAvailableSlot(0, selector);
  if (!slot) {
    LogWrite("I/NETWORK_VUDA : TarvelBundleDeal: VID_GetNextAvailableSlot (passive) failure payloadlen=%u\n",
             static_cast<unsigned>(len + 3));
    return;
  }
  VID_AppendPayload(payload, len, 0, slot);
  slot->marker = kPassiveKind;
  slot->participant = selector;
  if (last) VID_PostCompressedFrame(0, selector);
}

void GenerateKeyFrame(int medium) {
  if (medium == 1) VID_GenerateKF(0);
  else if (g_otherGenerateKf) g_otherGenerateKf(medium);
}

}  // namespace

void VideoTargets_Install(NetMedia *m) {
  MediaTargets &t = m->targets;
  if (t.generateKeyFrame != GenerateKeyFrame) g_otherGenerateKf = t.generateKeyFrame;
  t.videoHeaderLen = VID_GetHeaderLen;
  t.videoSlotReady = VideoSlotReady;
  t.videoPacket = VideoPacket;
  t.videoPassive = VideoPassive;
  t.videoCheckPendingKF = VID_checkPendingKFRequest;
  t.requestKeyFrame = VID_RequestKF;
  t.generateKeyFrame = GenerateKeyFrame;
  t.congestion = VID_CheckCongestion;
}

void VideoTargets_InstallNetHooks(void) {
  NET_Hooks h = *NET_GetHooks();
  // Media start: a key frame for the new path.
  if (!h.generateKeyFrame) h.generateKeyFrame = VID_GenerateKF;
  // 1 while media go through the signalling connection.
  if (!h.setMediaTransport) h.setMediaTransport = VID_SetMediaTransport;
  // The media writer's queue is full or its socket took nothing.
  if (!h.emergencyBrake) h.emergencyBrake = VID_EmergencyBrake;
  NET_SetHooks(&h);
}
