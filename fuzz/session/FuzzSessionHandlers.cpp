// The session and call-status handlers on arbitrary command bodies, as the network thread
// hands them over: the first byte picks the command, the rest is the body. No engine thread
// runs: events and self-posted commands are refused and released, the transport is absent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vuda/internal/net_ops.h"
#include "vuda/internal/sm_session.h"

namespace {

const uint16_t kWords[] = {0x0F41, 0x0F05, 0x0F30, 0x0210, 0x0311, 0x0303, 0x0241, 0x0307, 0x0260, 0x0261};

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
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetWord(slot, kWords[data[0] % (sizeof kWords / sizeof kWords[0])]);
  const size_t n = size - 1 < static_cast<size_t>(kCmdBodySize) ? size - 1 : kCmdBodySize;
  std::memcpy(slot->body, data + 1, n);
  ProcessMessage(&g_SMParam, slot);
  SM_CheckUnlockCmdPool(slot, CMD_TAKEN | CMD_QUEUED);
  if (CmdPool_InUse() != 0) std::abort();  // every slot a handler took came back
  return 0;
}
