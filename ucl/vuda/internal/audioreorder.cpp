#include "vuda/internal/audioreorder.h"

#include <cstdio>
#include <cstring>

#include "app/LogStore.h"

namespace {

enum AudioReorderSlotState : uint8_t {
  SLOT_EMPTY = 0,    // the writer may fill it
  SLOT_PRESENT = 1,  // filled; the reader may take it, the writer may reclaim a stale one
  SLOT_HELD = 2,     // handed to the decoder until the reader's next call
  SLOT_WRITING = 3,  // being filled
};

constexpr uint32_t kPosKnown = 0x10000;
constexpr uint16_t kLateDistance = 65504;  // up to 32 behind the read position
// 32 ahead falls into the next slot to be played, where a packet may still wait: such a
// jump resynchronises instead.
constexpr uint16_t kMaxAhead = 31;
constexpr int kLookAhead = 15;
constexpr float kStart = 4.0f;

AudioReorderSlot &SlotOf(AudioReorder *buf, uint32_t seq) { return buf->slots[seq % AUDIOREORDER_SLOTS]; }

bool Present(const AudioReorderSlot &slot, uint16_t seq) {
  return slot.state.load(std::memory_order_acquire) == SLOT_PRESENT &&
         slot.seq.load(std::memory_order_relaxed) == seq;
}

// Takes the slot of `seq` from the writer; false when it is not there (or was reclaimed).
bool Take(AudioReorderSlot &slot, uint16_t seq) {
  uint8_t expected = SLOT_PRESENT;
  if (slot.seq.load(std::memory_order_relaxed) != seq ||
      !slot.state.compare_exchange_strong(expected, SLOT_HELD, std::memory_order_acquire)) {
    return false;
  }
  if (slot.seq.load(std::memory_order_relaxed) == seq) return true;
  slot.state.store(SLOT_PRESENT, std::memory_order_release);  // refilled meanwhile: not ours
  return false;
}

// Drops the packet `seq` if it is there.
void Discard(AudioReorderSlot &slot, uint16_t seq) {
  uint8_t expected = SLOT_PRESENT;
  if (slot.seq.load(std::memory_order_relaxed) == seq) {
    slot.state.compare_exchange_strong(expected, SLOT_EMPTY, std::memory_order_acq_rel);
  }
}

int Depth(AudioReorder *buf, uint16_t pos) {
  for (int k = AUDIOREORDER_SLOTS - 1; k >= 1; --k) {
    const uint16_t seq = static_cast<uint16_t>(pos + k);
    if (Present(SlotOf(buf, seq), seq)) return k;
  }
  return 0;
}

void StartValues(AudioReorder *buf) {
  buf->average = buf->maxTracker = buf->minTracker = buf->target = kStart;
  buf->repeatCount = 0;
  buf->refill = 1;
}

// Reader: returns the slot handed out last time and applies a posted resynchronisation.
void ReaderPrologue(AudioReorder *buf) {
  if (buf->heldSlot >= 0) {
    buf->slots[buf->heldSlot].state.store(buf->heldRestore, std::memory_order_release);
    buf->heldSlot = -1;
  }
  const uint32_t posted = buf->resyncPosted.load(std::memory_order_acquire);
  if (posted != buf->resyncSeen) {
    const uint16_t base = buf->resyncBase.load(std::memory_order_relaxed);
    buf->readPos.store(kPosKnown | base, std::memory_order_release);
    StartValues(buf);
    buf->resyncSeen = posted;
    buf->resyncApplied.store(posted, std::memory_order_release);
  }
}

void Hold(AudioReorder *buf, uint16_t seq, uint8_t restore) {
  buf->heldSlot = seq % AUDIOREORDER_SLOTS;
  buf->heldRestore = restore;
}

}  // namespace

void audioreorder_reset(AudioReorder *buf) {
  if (buf == nullptr) return;
  LogWriteText("I/NETWORK_VUDA : audioreorder_reset\n");
  for (AudioReorderSlot &slot : buf->slots) {
    std::memset(slot.payload, 0, sizeof slot.payload);
    slot.length = 0;
    slot.seq.store(0, std::memory_order_relaxed);
    slot.state.store(SLOT_EMPTY, std::memory_order_relaxed);
  }
  buf->readPos.store(0, std::memory_order_relaxed);
  StartValues(buf);
  buf->factor = 8.0f;
  buf->repeatThreshold = 1;
  buf->heldSlot = -1;
  buf->heldRestore = SLOT_EMPTY;
  buf->resyncSeen = 0;
  buf->resyncApplied.store(0, std::memory_order_relaxed);
  buf->resyncPosted.store(0, std::memory_order_relaxed);
  buf->resyncBase.store(0, std::memory_order_relaxed);
  buf->writerGen = 0;
  buf->writerBase = 0;
}

int audioreorder_input(AudioReorder *buf, const uint8_t *payload, int length, uint16_t seq) {
  if (buf == nullptr || payload == nullptr || length <= 0 || length > AUDIOREORDER_PAYLOAD_MAX) return -1;
  // The writer's view of the read position: a resynchronisation it posted and the reader has
  // not applied yet, or the reader's own.
  bool known;
  uint16_t base;
  if (buf->resyncApplied.load(std::memory_order_acquire) != buf->writerGen) {
    known = true;
    base = buf->writerBase;
  } else {
    const uint32_t pos = buf->readPos.load(std::memory_order_acquire);
    known = (pos & kPosKnown) != 0;
    base = static_cast<uint16_t>(pos);
  }
  const uint16_t distance = static_cast<uint16_t>(seq - base - 1);
  if (known && distance >= kLateDistance) return 0;
  if (!known || distance > kMaxAhead) {
    buf->writerGen++;
    buf->writerBase = static_cast<uint16_t>(seq - 1);
    buf->resyncBase.store(buf->writerBase, std::memory_order_relaxed);
    buf->resyncPosted.store(buf->writerGen, std::memory_order_release);
  }

  AudioReorderSlot &slot = SlotOf(buf, seq);
  uint8_t state = slot.state.load(std::memory_order_acquire);
  if (state == SLOT_PRESENT && slot.seq.load(std::memory_order_relaxed) == seq) return 0;  // duplicate
  // An empty slot, or one holding a stale packet (a slot's other numbers are all outside
  // the window); a slot the decoder holds is left alone and the packet dropped.
  if ((state != SLOT_EMPTY && state != SLOT_PRESENT) ||
      !slot.state.compare_exchange_strong(state, SLOT_WRITING, std::memory_order_acquire)) {
    return 0;
  }
  std::memcpy(slot.payload, payload, static_cast<size_t>(length));
  slot.length = static_cast<uint16_t>(length);
  slot.seq.store(seq, std::memory_order_relaxed);
  slot.state.store(SLOT_PRESENT, std::memory_order_release);
  return 0;
}

int audioreorder_getqueuedepth(AudioReorder *buf) {
  if (buf == nullptr) return 0;
  const uint32_t pos = buf->readPos.load(std::memory_order_acquire);
  if (!(pos & kPosKnown)) return 0;
  return Depth(buf, static_cast<uint16_t>(pos));
}

int audioreorder_getnextavailablepacket(AudioReorder *buf, AudioReorderSlot **slot) {
  if (slot) *slot = nullptr;
  if (buf == nullptr || slot == nullptr) return AUDIOREORDER_NOTHING;
  ReaderPrologue(buf);
  const uint32_t posWord = buf->readPos.load(std::memory_order_relaxed);
  if (!(posWord & kPosKnown)) return AUDIOREORDER_NOTHING;
  const uint16_t pos = static_cast<uint16_t>(posWord);

  // 1. Depth; refill until three packets wait.
  const int d = Depth(buf, pos);
  const bool empty = d == 0;
  if (buf->refill) {
    if (d >= 3) buf->refill = 0;
    return AUDIOREORDER_NOTHING;
  }

  // 2. Adapt the trackers.
  const float F = buf->factor;
  buf->average += (d - buf->average) / F;
  buf->maxTracker += (buf->average - buf->maxTracker) / F;
  buf->minTracker += (buf->average - buf->minTracker) / F;
  if (d > buf->maxTracker) buf->maxTracker = static_cast<float>(d);
  if (d < buf->minTracker) buf->minTracker = static_cast<float>(d);
  const float measuredMin = buf->minTracker;

  // 3. Enough buffered to play?
  enum { PLAY, SKIP, WAIT } action;
  if (buf->minTracker > 2) {
    if (buf->repeatCount != 0) std::printf("MAX NREPEAT : %d\n", buf->repeatCount);
    buf->repeatCount = 0;
    action = PLAY;
  } else {
    buf->minTracker = 3;
    buf->repeatCount++;
    action = WAIT;
    if (buf->repeatCount > buf->repeatThreshold && buf->target < 16) buf->target += 1;
  }

  // 4. Steady buffer: shorten it when it runs deep, lengthen it when it runs shallow.
  float spread = buf->maxTracker - buf->minTracker;
  if (spread < 4) {
    if (buf->average > buf->target / 0.8) {
      buf->average -= 1;
      buf->minTracker -= 1;
      spread = buf->maxTracker - buf->minTracker;
      action = SKIP;
    } else if (measuredMin <= 2) {
      action = WAIT;
    } else if (d < buf->target && buf->average < buf->target * 0.8) {
      buf->average += 1;
      action = WAIT;
    }
  }
  // 5. Lower the target while the buffer runs steady and deep.
  if (buf->minTracker > 3 && spread < 1.8 && buf->target > 4) buf->target -= 1;

  // 6. Output.
  const uint16_t next = static_cast<uint16_t>(pos + 1);
  if (action != WAIT) {
    const uint16_t newPos = static_cast<uint16_t>(pos + (action == SKIP ? 2 : 1));
    const bool got = Take(SlotOf(buf, next), next);
    if (action == SKIP) Discard(SlotOf(buf, next + 1), static_cast<uint16_t>(next + 1));
    buf->readPos.store(kPosKnown | newPos, std::memory_order_release);
    if (got) {
      Hold(buf, next, SLOT_EMPTY);
      *slot = &SlotOf(buf, next);
      return AUDIOREORDER_PLAY;
    }
  }

  // 7. Nothing to play: a later packet for forward error correction, while not repeating.
  if (buf->repeatCount < 2) {
    for (int k = 1; k <= kLookAhead; ++k) {
      const uint16_t seq = static_cast<uint16_t>(pos + k);
      if (seq != next || action == WAIT) {
        if (Take(SlotOf(buf, seq), seq)) {
          Hold(buf, seq, SLOT_PRESENT);  // still to be played in its turn
          *slot = &SlotOf(buf, seq);
          if (buf->target < k) buf->target = static_cast<float>(k);
          return k + 2;
        }
      }
    }
    return empty ? AUDIOREORDER_NOTHING : AUDIOREORDER_MISSING;
  }
  return AUDIOREORDER_MISSING;
}
