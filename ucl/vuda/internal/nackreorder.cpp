/*
 * Reorders packets through a 64-slot ring indexed by sequence number. Input stores a packet,
 * measures its gap from the last delivered number, then waits, requests the missing numbers, or
 * abandons them and moves the delivery point. The getter walks forward from that point and stops
 * at the first hole. A reset must come before setting the threshold, because it zeroes everything.
 */
#include "vuda/internal/nackreorder.h"

#include <cstring>

#include "app/LogStore.h"

namespace {

// Gaps (modulo 65536) of 65472 and more are packets up to 64 behind the delivery point.
constexpr uint16_t kLateGap = 65472;

// The length test keeps a zeroed slot from passing as packet 0; the number test rejects another
// packet that shares the slot.
bool Holds(const NackReorderSlot &slot, uint16_t seq) { return slot.length != 0 && slot.seq == seq; }

// A packet behind the delivery point can never be delivered; it is kept only when its slot
// does not hold a packet still waiting for delivery, which it would otherwise destroy.
bool SlotWaiting(const NackReorder *buf, const NackReorderSlot &slot) {
  if (slot.length == 0 || !buf->delivering) return slot.length != 0;
  // Delivered slots keep their length, so distance tells them apart: with lastDelivered 100,
  // number 100 gives 65535 (done) and 101 gives 0 (waiting).
  const uint16_t ahead = static_cast<uint16_t>(slot.seq - buf->lastDelivered - 1);
  return ahead < NACKREORDER_SLOTS;
}

void Store(NackReorder *buf, const uint8_t *payload, int length, uint16_t seq, int moreFragments, int keyFrame) {
  const int i = seq % NACKREORDER_SLOTS;
  NackReorderSlot &slot = buf->slots[i];
  std::memcpy(slot.payload, payload, static_cast<size_t>(length));
  slot.length = static_cast<uint16_t>(length);
  slot.seq = seq;
  slot.moreFragments = moreFragments ? 1 : 0;
  slot.keyFrame = keyFrame ? 1 : 0;
  buf->nackCount[i] = 0;
}

}  // namespace

void nackreorder_reset(NackReorder *buf, NackReorderCallback_t callback, void *context) {
  if (buf == nullptr) return;
  std::memset(buf, 0, sizeof *buf);
  buf->callback = callback;
  buf->callbackContext = context;
}

void nackreorder_setkfthreshold(NackReorder *buf, int threshold, int resync) {
  if (buf == nullptr) return;
  buf->kfThreshold = threshold;
  buf->resyncMode = resync;
}

int nackreorder_input(NackReorder *buf, const uint8_t *payload, int length, uint16_t seq, int moreFragments,
                      int keyFrame) {
  if (buf == nullptr || payload == nullptr || length <= 0 || length > NACKREORDER_PAYLOAD_MAX) return -1;
  if (!buf->delivering) {
    // One behind makes this packet's gap 0, so it is the next one delivered.
    buf->lastDelivered = static_cast<uint16_t>(seq - 1);
    buf->delivering = 1;
  }
  const uint16_t gap = static_cast<uint16_t>(seq - buf->lastDelivered - 1);
  if (gap >= kLateGap) {
    if (!SlotWaiting(buf, buf->slots[seq % NACKREORDER_SLOTS])) {
      Store(buf, payload, length, seq, moreFragments, keyFrame);
    }
    return 0;
  }
  Store(buf, payload, length, seq, moreFragments, keyFrame);
  if (gap <= 3) return 0;

  if (gap < buf->kfThreshold) {
    uint16_t list[NACKREORDER_LIST_MAX];
    int count = 0;
    // With lastDelivered 99, 101 and 102 held and 104 arriving, the gap is 4 and the list is 100,
    // 103. Numbers left out by a full list keep their count, so a later packet can still request
    // them.
    for (uint16_t n = static_cast<uint16_t>(buf->lastDelivered + 1); n != seq && count < NACKREORDER_LIST_MAX;
         ++n) {
      const int i = n % NACKREORDER_SLOTS;
      if (Holds(buf->slots[i], n)) continue;
      if (buf->nackCount[i]++ == 0) {
        LogWrite("I/NETWORK_VUDA : nackreorder_input  %p: NACKing packet:%u\n", static_cast<void *>(buf), n);
        list[count++] = n;
      }
    }
    if (count > 0) {
      buf->nackRequested = 1;
      if (buf->callback) buf->callback(buf->callbackContext, list, count);
    }
    return 0;
  }

  // The stream jumped. Delivery resumes at a packet that starts a key frame; otherwise
  // here too, or, with resynchronisation on, at the next key frame; either way ask for one.
  buf->lastDelivered = static_cast<uint16_t>(seq - 1);
  if (keyFrame) return 0;
  if (buf->resyncMode) {
    buf->resyncPending = 1;
    // The next input then sets the delivery point anew from its own number, while resyncPending
    // makes the getter drop packets until a key frame.
    buf->delivering = 0;
  }
  LogWrite("I/NETWORK_VUDA : nackreorder_input %p:  resync needed. send kf request packet\n",
           static_cast<void *>(buf));
  if (buf->callback) buf->callback(buf->callbackContext, nullptr, 0);
  return 0;
}

NackReorderSlot *nackreorder_getnextavailablepacket(NackReorder *buf, int *resynced, int *skipped) {
  if (resynced) *resynced = 0;
  if (skipped) *skipped = 0;
  if (buf == nullptr || !buf->delivering) return nullptr;
  for (;;) {
    const uint16_t next = static_cast<uint16_t>(buf->lastDelivered + 1);
    NackReorderSlot &slot = buf->slots[next % NACKREORDER_SLOTS];
    if (!Holds(slot, next)) return nullptr;
    // Advancing before the key-frame test consumes dropped packets too; the loop may then reach a
    // hole and return null with `skipped` set.
    buf->lastDelivered = next;
    if (!buf->resyncPending) return &slot;
    if (slot.keyFrame) {
      buf->resyncPending = 0;
      if (resynced) *resynced = 1;
      return &slot;
    }
    if (skipped) *skipped = 1;
  }
}

int nackreorder_getnackrequested(const NackReorder *buf) { return buf ? buf->nackRequested : 0; }
