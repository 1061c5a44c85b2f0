// Main-video payloads through the video reorder buffer: NACKs for gaps, key-frame
// requests for jumps, in-order delivery to the video service. Network thread only.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/rtp_media_internal.h"

#include "vuda/internal/nackreorder.h"

namespace {
NackReorder *Buf(NetMedia *m) { return &m->videoReorder; }

// A reset keeps the threshold the call's retransmission parameters gave (0 until then:
// every gap above 3 asks for a key frame), always with resynchronisation on.
void ResetKeepingThreshold(NetMedia *m) {
  m->videoKeyOpen = 0;
  nackreorder_reset(Buf(m), NET_Videorequestresend, nullptr);
  nackreorder_setkfthreshold(Buf(m), m->nrkfThreshold, 1);
}
}  // namespace

void NETVideo_InitReorder(NetMedia *m) { ResetKeepingThreshold(m); }
// The video service switches receiving on from its own thread; the buffer belongs to the
// network thread, which resets it before the next packet.
void NETVideo_ResetReorder(NetMedia *m) { std::atomic_ref<int>(m->reorderResetPending).store(1); }
void NETVideo_SetThreshold(NetMedia *m, int threshold) {
  m->nrkfThreshold = threshold;
  nackreorder_setkfthreshold(Buf(m), threshold, 1);
}
int NETVideo_NackRequested(NetMedia *m) {
  if (std::atomic_ref<int>(m->reorderResetPending).load()) return 0;
  return nackreorder_getnackrequested(Buf(m));
}

void NET_HandleVideoPayload(NetworkParam *np, uint16_t seq, int len, int more, const uint8_t *payload) {
  (void)np;
  NetMedia *m = NETMedia_Current();
  if (len <= 0) return;
  if (std::atomic_ref<int>(m->reorderResetPending).exchange(0)) ResetKeepingThreshold(m);
  int kf = 0;
  int hl = m->targets.videoHeaderLen ? m->targets.videoHeaderLen(payload, len, &kf) : 0;
  if (hl < 0 || hl > len) return;
  if (kf) LogWriteText("I/NETWORK_VUDA : NET_HandleVideoPayload : KF detected\n");
  nackreorder_input(Buf(m), payload + hl, len - hl, seq, more, kf);
  int skipped = 0;
  for (;;) {
    // With the decoder's slots all waiting (a decoder behind), the packet stays in the
    // buffer until a later one finds room: taken out now, its frame would be lost with no
    // NACK to ask for it again, and the frames after it decoded without their reference.
    if (m->targets.videoSlotReady && !m->targets.videoSlotReady()) break;
    int resync = 0, skip = 0;
    NackReorderSlot *slot = nackreorder_getnextavailablepacket(Buf(m), &resync, &skip);
    skipped |= skip;
    if (!slot) break;
    // A key frame may carry the mark on more than one of its packets (an H.264 peer's SPS,
    // PPS and IDR each sent alone): a mark that follows, packet for packet, one that began
    // the frame continues it; any other empties the slot of what came before.
    const bool continues = m->videoKeyOpen && slot->seq == static_cast<uint16_t>(m->videoLastSeq + 1);
    const int restart = resync || (slot->keyFrame && !continues);
    if (restart) m->videoKeyOpen = 1;
    if (!slot->moreFragments) m->videoKeyOpen = 0;
    m->videoLastSeq = slot->seq;
    if (m->targets.videoPacket)
      m->targets.videoPacket(slot->payload, slot->length, slot->seq, slot->moreFragments, restart);
  }
  if (skipped && m->targets.videoCheckPendingKF) m->targets.videoCheckPendingKF();
}
