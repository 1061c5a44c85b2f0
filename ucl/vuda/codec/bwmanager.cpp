/*
 * Splits the video bandwidth by fixed shares: half for a data-channel stream, a quarter at most
 * for the screen share. The state is kept in separate atomics, and each new bandwidth value
 * recomputes the reservation and the pacing from it. A stream's pacing goes back to the caller on
 * start and through the callback on later changes.
 */
#include "vuda/codec/bwmanager.h"

#include <algorithm>
#include <atomic>

#include "app/LogStore.h"

namespace {

std::atomic<int> g_VideoBW{0};       // bit/s, 0 = unknown
std::atomic<int> g_Pacing{0};        // 0 = no data-channel stream
std::atomic<int> g_ShareRequest{0};  // bit/s, 0 = none
std::atomic<BWMGR_PacingCB_t> g_PacingCB{nullptr};
std::atomic<BWMGR_AllocateFn_t> g_Allocate{nullptr};

// Loads the pointer once, so the null test and the call use the same function.
void Allocate(int bps) {
  if (BWMGR_AllocateFn_t f = g_Allocate.load()) f(bps);
}

// A piece every 1,000,000 / bandwidth audio frames, at most 5. Above 1 Mbit/s that is 1 (a
// piece every frame): 0 would read as "no stream".
int PacingFor(int bps) { return std::clamp(1000000 / bps, 1, BWMGR_PACING_MAX); }

}  // namespace

void BWMGR_SetAllocator(BWMGR_AllocateFn_t allocate) { g_Allocate.store(allocate); }

// The allocator and the pacing callback stay set.
void BWMGR_Init(void) {
  g_VideoBW.store(0);
  g_Pacing.store(0);
  g_ShareRequest.store(0);
}

int BWMGR_DCAllocate(int on, BWMGR_PacingCB_t callback) {
  // Pacing 1 is the starting value, kept when the bandwidth is still unknown.
  g_Pacing.store(1);
  g_PacingCB.store(callback);
  if (on) {
    const int bw = g_VideoBW.load();
    if (bw > 0) {
      Allocate(bw / 2);
      g_Pacing.store(PacingFor(bw));
    }
  } else {
    Allocate(0);
    g_Pacing.store(0);
  }
  const int pacing = g_Pacing.load();
  LogWrite("I/VIDEO_VUDA : [BWM] BWMGR_DCAllocate (%d) :%d pkt\n", on, pacing);
  return pacing;
}

void BWMGR_ShareAllocate(int bps) {
  g_ShareRequest.store(bps);
  const int bw = g_VideoBW.load();
  // With 800,000 bit/s of video, a request for 300,000 gets 200,000.
  const int amount = bps > 0 && bw > 0 ? std::min(bw / 4, bps) : 0;
  Allocate(amount);
  LogWrite("I/VIDEO_VUDA : [BWM] BWMGR_ShareAllocate (%d) :%d bps\n", bps, amount);
}

void BWMGR_SetCurrentVideoBW(int bps) {
  if (bps < 0) bps = 0;
  g_VideoBW.store(bps);
  const BWMGR_PacingCB_t cb = g_PacingCB.load();
  const int pacing = g_Pacing.load();
  if (pacing != 0 && cb != nullptr) {
    // 300,000 bit/s gives pacing 3 and 150,000 gives 5 (6 clamped).
    const int next = bps > 0 ? PacingFor(bps) : 1;
    if (bps > 0) Allocate(bps / 2);
    if (next != pacing) {
      g_Pacing.store(next);
      cb(next);
    }
  }
  const int share = g_ShareRequest.load();
  if (share > 0 && bps > 0) Allocate(std::min(share, bps / 4));  // replaces the stream's share
}

int BWMGR_GetPacing(void) { return g_Pacing.load(); }
int BWMGR_GetCurrentVideoBW(void) { return g_VideoBW.load(); }
