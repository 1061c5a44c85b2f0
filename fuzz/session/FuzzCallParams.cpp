// The service's records about a call's media as the state machine takes them: SSRCs and
// payload types, RTX parameters, remote ICE candidates and their end, the ICE and full
// restarts, mixed with call statuses so that they also arrive in the wrong call state, and
// with the engine's own SRTP-keys and data-channel-ready commands between them.
// Bodies come zero-padded to the slot as the network reader hands them over.
//
// Input: a first byte of call flags (webrtc peer, SRTP on, remote caps), then records
// [word selector][body length][body], repeated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vuda/internal/net_ops.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/state_machine.h"

namespace {

const uint16_t kWords[] = {0x0141, 0x0142, 0x030A, 0x030B, 0x0320, 0x0321, 0x0303, 0x0311,
                           VUDA_CALLPARAMETERSSRTP, VUDA_DATACHANNELREADY};

bool Setup() {
  static const NetOps none{};
  NetOps_Install(&none);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  if (size < 1) return 0;
  SMParam *sm = &g_SMParam;
  SM_call_reset(&sm->call);
  NET_SetSrtpOn(0);
  for (int i = 0; i < SD_COUNT; ++i) NET_SetStreamKeys(i, nullptr, 0, 0);
  oxce_reset_remote_candidates();
  for (int i = 0; i < SD_COUNT; ++i) NET_SetStream(i, 0, 0, 0, 0, 0, 0);
  sm->call.webrtcPeer = data[0] & 1;
  sm->call.remoteCaps = (data[0] & 2) ? 0x903u : 0;
  if (data[0] & 4) sm->call.flags = CALLFLAG_EXISTS | CALLFLAG_INCOMING;
  size_t off = 1;
  while (off + 2 <= size) {
    const uint16_t word = kWords[data[off] % (sizeof kWords / sizeof kWords[0])];
    size_t len = data[off + 1] * 2u + (data[off] >> 7);
    off += 2;
    if (len > size - off) len = size - off;
    if (len > static_cast<size_t>(kCmdBodySize)) len = kCmdBodySize;
    CommandSlot *slot = SM_GetNextAvailableCmd();
    CmdSlot_SetWord(slot, word);
    std::memset(slot->body, 0, kCmdBodySize);
    std::memcpy(slot->body, data + off, len);
    off += len;
    ProcessMessage(sm, slot);
    SM_CheckUnlockCmdPool(slot, CMD_TAKEN | CMD_QUEUED);
  }
  if (CmdPool_InUse() != 0) std::abort();  // every slot a handler took came back
  return 0;
}
