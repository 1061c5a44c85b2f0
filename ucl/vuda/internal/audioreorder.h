// Audio reorder buffer: the adaptive jitter buffer of received audio. It holds up to 32
// packets, tracks how deep the buffer runs and tells the decoder, once per 20 ms frame,
// whether to play a packet, conceal a loss (with a later packet for forward error
// correction, or without) or play nothing.
//
// Threads: audioreorder_input runs on the network thread (the one writer),
// audioreorder_getnextavailablepacket and audioreorder_getqueuedepth on the audio playback
// thread (the one reader). A slot is handed over through its state word: the writer fills
// an empty slot and publishes it (release); the reader takes it (compare-and-swap) and
// hands it back on its next call, so the decoder may read a returned slot until then. A
// resynchronisation found by the writer is posted to the reader, which applies it at the
// start of its next call; the writer measures against the posted position meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int AUDIOREORDER_SLOTS = 32;
constexpr int AUDIOREORDER_PAYLOAD_MAX = 1536;

// Results of audioreorder_getnextavailablepacket.
constexpr int AUDIOREORDER_PLAY = 0;      // play the slot
constexpr int AUDIOREORDER_NOTHING = 1;   // buffering or empty
constexpr int AUDIOREORDER_MISSING = 2;   // packet missing, nothing later to correct from
// k + 2 (3..17): packet missing, the slot holds the packet k ahead (forward error correction)

struct AudioReorderSlot {
  uint8_t payload[AUDIOREORDER_PAYLOAD_MAX];
  uint16_t length;
  std::atomic<uint16_t> seq;
  std::atomic<uint8_t> state;  // AudioReorderSlotState (audioreorder.cpp)
};

struct AudioReorder {
  AudioReorderSlot slots[AUDIOREORDER_SLOTS];  // by sequence number modulo 32
  // Reader side. readPos: the sequence number last handed out, with bit 16 set once known.
  std::atomic<uint32_t> readPos;
  float average, maxTracker, minTracker, target;
  uint8_t refill;       // 1: wait until the buffer holds a few packets
  int repeatCount;      // outputs in a row without a packet because the buffer ran low
  float factor;         // averaging factor 8
  int repeatThreshold;  // 1
  int heldSlot;         // slot handed out by the last call (-1 none) and the state it returns to
  uint8_t heldRestore;
  uint32_t resyncSeen;  // last resynchronisation applied
  std::atomic<uint32_t> resyncApplied;
  // Writer side: the posted resynchronisation (generation and new read position).
  std::atomic<uint32_t> resyncPosted;
  std::atomic<uint16_t> resyncBase;
  uint32_t writerGen;
  uint16_t writerBase;
};

// Logs, empties the buffer and sets the starting values (the four reals 4.0, refill on).
// Not concurrent with the other calls.
void audioreorder_reset(AudioReorder *buf);
// Stores one packet. Distances 0..31 ahead of the read position are kept, packets up to 32
// behind are dropped (they can no longer be played), anything else resynchronises the
// buffer on this packet. Returns 0, or -1 (nothing stored) for a null buffer or payload, or
// a length of 0 or above 1536.
int audioreorder_input(AudioReorder *buf, const uint8_t *payload, int length, uint16_t seq);
// One decoded frame's decision (AUDIOREORDER_*); `*slot` is the slot to decode or null.
int audioreorder_getnextavailablepacket(AudioReorder *buf, AudioReorderSlot **slot);
// The current depth: how far ahead of the read position the farthest packet is.
int audioreorder_getqueuedepth(AudioReorder *buf);
