// NACK reorder buffer: puts the packets of one video or share stream back into sequence
// order. It holds up to 64 packets, asks the sender once for each missing one through the
// callback (a list of sequence numbers) and, when the gap is too large, asks for a key
// frame instead (the callback with no list).
//
// Sequence numbers are 16-bit and compared modulo 65536. The record is owned by its caller
// and used by one thread (the network thread for main video, a share receive thread for
// each share stream); the callback runs on that thread, inside nackreorder_input.
#pragma once

#include <cstdint>

constexpr int NACKREORDER_SLOTS = 64;
constexpr int NACKREORDER_PAYLOAD_MAX = 1536;
constexpr int NACKREORDER_LIST_MAX = 32;  // numbers asked for in one callback

struct NackReorderSlot {
  uint8_t payload[NACKREORDER_PAYLOAD_MAX];
  uint16_t length;         // 0 = empty
  uint16_t seq;
  uint8_t moreFragments;   // 1 when the packet is not the last of its frame
  uint8_t keyFrame;        // 1 when the packet starts a key frame
};

// `list` holds `count` sequence numbers to resend, or is null for a key-frame request.
typedef void (*NackReorderCallback_t)(void *context, const uint16_t *list, int count);

struct NackReorder {
  NackReorderSlot slots[NACKREORDER_SLOTS];  // by sequence number modulo 64
  uint8_t nackCount[NACKREORDER_SLOTS];      // requests for the number expected in the slot
  uint16_t lastDelivered;
  int delivering;      // 0 = nothing delivered yet (lastDelivered means nothing)
  int kfThreshold;     // gaps from 4 up to below it are NACKed, larger ones ask for a key frame
  int resyncMode;      // 1: after a large gap, drop everything until a key frame
  int resyncPending;
  int nackRequested;   // a NACK was sent since the reset
  NackReorderCallback_t callback;
  void *callbackContext;
};

// Zeroes the buffer (threshold 0, resynchronisation off) and stores the callback.
void nackreorder_reset(NackReorder *buf, NackReorderCallback_t callback, void *context);
void nackreorder_setkfthreshold(NackReorder *buf, int threshold, int resync);
// Stores one packet and NACKs or asks for a key frame as its gap calls for. Returns 0, or -1
// (nothing stored) for a null buffer or payload, or a length of 0 or above 1536.
int nackreorder_input(NackReorder *buf, const uint8_t *payload, int length, uint16_t seq, int moreFragments,
                      int keyFrame);
// The slot of the next packet in order, or null when it has not arrived. `resynced` is set
// to 1 when the packet ends a resynchronisation (it starts a key frame), `skipped` when
// packets were dropped while waiting for one. The slot stays valid until the next input.
NackReorderSlot *nackreorder_getnextavailablepacket(NackReorder *buf, int *resynced, int *skipped);
int nackreorder_getnackrequested(const NackReorder *buf);
