// Conference-server packets straight into their handlers on this thread, as the
// state-machine thread would run them: each input is a run of packets, each one a length
// byte and then opcode, sequence and payload. What the handlers send goes nowhere; what they
// post finds no callback thread and is freed.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vuda/internal/command_pool.h"
#include "vuda/internal/mvs.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_params.h"

namespace {

void Setup() {
  NetMedia *m = NETMedia_Default();
  m->io.udpWrite = [](const void *, int, const sockaddr_storage *) {};
  m->io.plainWrite = [](const uint8_t *, int len) { return len; };
  m->io.isConnected = [] { return 1; };
  m->io.destination = [](sockaddr_storage *a) {
    std::memset(a, 0, sizeof *a);
    return 0;
  };
  std::strcpy(VudaParams.userId, "fuzz");
  std::strcpy(VudaParams.mcu, "m");
  SM_TokenFlags.hostingAllowed = 1;
  g_SMParam.call.callId = 1;
  g_SMParam.call.inConference = 1;
}

void Handle(const uint8_t *pkt, int len) {
  SM_Handler_t handler = SM_RouteFor(pkt[0]);
  if (pkt[0] < 0x40 || pkt[0] > 0x7F || !handler) return;
  const int plen = len - 2;
  uint8_t *payload = nullptr;
  if (plen > 0) {
    payload = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(plen)));
    std::memcpy(payload, pkt + 2, static_cast<size_t>(plen));
  }
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetWord(slot, pkt[0]);
  CmdSlot_SetU32(slot, MVS_OFF_LEN, static_cast<uint32_t>(plen > 0 ? plen : 0));
  slot->body[MVS_OFF_SEQ] = pkt[1];
  CmdSlot_SetPtr(slot, MVS_OFF_PAYLOAD, payload);
  handler(&g_SMParam, slot);
  // A slot a handler posted was refused and released already; releasing again is harmless
  // on this one thread.
  SM_CheckUnlockCmdPool(slot, CMD_TAKEN | CMD_QUEUED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Setup();
    ready = true;
  }
  size_t at = 0;
  while (at < size) {
    const size_t len = data[at++];
    if (len < 2 || len > size - at) break;
    Handle(data + at, static_cast<int>(len));
    at += len;
  }
  // The protocol ends with the call: no acknowledger outlives an input.
  SMMVS_DesinstallAcknowledger();
  MVS_PurgeAckqueue();
  return 0;
}
