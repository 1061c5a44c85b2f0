// Roster, presence, state, data messages, acknowledgements, registration, agent queue and
// emergency contacts from the server, reported on the RPDC callback thread.
//
// Every id and text is scrambled on its own. A length that would run past the slot drops
// the command with "E/SM_VUDA : <handler> : bad length".

#include <cstdlib>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/modp_crypt.h"
#include "vuda/internal/network_service.h"
#include "vuda/internal/service_io.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_records.h"

// ---- shared helpers (service_io.h) ----

char *SvcText(const SMParam *sm, const uint8_t *scrambled, size_t n) {
  auto *t = static_cast<char *>(std::calloc(1, kSvcTextKeep + 1));
  if (!t) return nullptr;
  const size_t keep = n < static_cast<size_t>(kSvcTextKeep) ? n : static_cast<size_t>(kSvcTextKeep);
  // The scrambler runs front to back, so the kept prefix descrambles on its own.
  if (keep) modp_decrypt(modp_key1(sm->sessionNonce), sm->sessionWord2, scrambled, reinterpret_cast<uint8_t *>(t), keep);
  t[keep] = 0;
  return t;
}

uint8_t *SvcBlock(const SMParam *sm, const uint8_t *scrambled, size_t n, size_t extra) {
  if (n + extra == 0) return nullptr;
  auto *b = static_cast<uint8_t *>(std::calloc(1, n + extra));
  if (!b) return nullptr;
  if (n) modp_decrypt(modp_key1(sm->sessionNonce), sm->sessionWord2, scrambled, b, n);
  return b;
}

int SvcPostRPDC(CommandSlot *slot, int code, int value, int status, int param, char *text, int len, void *data) {
  CmdSlot_SetRPDC(slot, code, value, status, param, text, len, data);
  return CB_Post(&g_MUCLS.rpdc, slot);
}

uint32_t SvcCallFlags(SMParam *sm) {
  SM_LockCall();
  uint32_t f = sm->call.flags;
  SM_UnlockCall();
  return f;
}

void SvcSetCallFlags(SMParam *sm, uint32_t flags) {
  SM_LockCall();
  sm->call.flags = flags;
  // A call given up without the record's reset: what we asked for goes with it, or the
  // next incoming call announced as a mirror test would pass for ours.
  if (flags == 0) sm->call.createdType = 0;
  SM_UnlockCall();
}

namespace {

SvcReader Body(const CommandSlot *slot) { return SvcReader{slot->body, kCmdBodySize, 0, true}; }

int BadLength(const char *handler) {
  LogWrite("E/SM_VUDA : %s : bad length\n", handler);
  return 0;
}

// An id of the given length: NULL for length 0 when `nullWhenEmpty`, else an empty text.
char *IdText(const SMParam *sm, const uint8_t *p, size_t n, bool nullWhenEmpty) {
  if (n == 0 && nullWhenEmpty) return nullptr;
  return SvcText(sm, p, n);
}

}  // namespace

int SMRPDC_registerStatus(SMParam *, CommandSlot *slot) {
  SvcReader rd = Body(slot);
  const int result = rd.u8();
  const int rosterLength = rd.u16();
  LogWriteText("I/SM_VUDA : SMRPDC_registerStatus\n");
  SvcPostRPDC(slot, USER_REGISTRATION, 0, result, rosterLength, nullptr, 0, nullptr);
  return 0;
}

int SMRPDC_userDropped(SMParam *sm, CommandSlot *slot) {
  LogWriteText("I/SM_VUDA : SMRPDC_userDropped\n");
  SvcPostRPDC(slot, USER_DROPPED, 0, 0, 0, nullptr, 0, nullptr);
  sm->reconnectMode = 0;  // the server dropped us: no automatic reconnection
  return 0;
}

int SMRPDC_rosterUpdated(SMParam *, CommandSlot *slot) {
  SvcReader rd = Body(slot);
  const int updates = static_cast<int16_t>(rd.u16());
  const int rosterLength = rd.u16();
  LogWriteText("I/SM_VUDA : SMRPDC_rosterUpdated\n");
  SvcPostRPDC(slot, ROSTER_UPDATED, 0, updates, rosterLength, nullptr, 0, nullptr);
  return 0;
}

int SMRPDC_presenceUpdated(SMParam *sm, CommandSlot *slot) {
  const uint16_t word = CmdSlot_Word(slot);
  SvcReader rd = Body(slot);
  const int presence = rd.u8();
  const int listLength = rd.u16();
  const int index = rd.u16();
  const size_t n = rd.u8();
  const uint8_t *id = rd.take(n);
  LogWriteText("I/SM_VUDA : SMRPDC_presenceUpdated\n");
  if (!rd.ok) return BadLength("SMRPDC_presenceUpdated");
  char *text = IdText(sm, id, n, true);
  SvcPostRPDC(slot, word == CMD_RPDC_PRESENCE_BURST ? PRESENCE_BURSTUPDATED : PRESENCE_UPDATED, index, presence,
              listLength, text, 0, nullptr);
  return 0;
}

int SMRPDC_stateUpdated(SMParam *sm, CommandSlot *slot) {
  SvcReader rd = Body(slot);
  const size_t length = rd.u16();
  const size_t n = rd.u8();
  const uint8_t *id = rd.take(n);
  // A state that runs past the slot is in the network thread's block, its pointer right
  // after the id (null when the record was not long enough to carry it).
  uint8_t *heap = nullptr;
  const uint8_t *state = nullptr;
  if (rd.ok && rd.at + length > kCmdBodySize) {
    heap = static_cast<uint8_t *>(SvcHeapPtr(slot, rd.at));
    state = heap;
  } else {
    state = rd.take(length);
  }
  LogWriteText("I/SM_VUDA : SMRPDC_stateUpdated\n");
  if (!rd.ok || !state) return BadLength("SMRPDC_stateUpdated");
  char *text = IdText(sm, id, n, false);
  uint8_t *block = SvcBlock(sm, state, length, 1);
  std::free(heap);
  SvcPostRPDC(slot, STATE_UPDATED, 0, 0, 0, text, block ? static_cast<int>(length) : 0, block);
  return 0;
}

int SMRPDC_message(SMParam *sm, CommandSlot *slot) {
  SvcReader rd = Body(slot);
  rd.u8();  // recipient count: 1 on receipt
  const uint32_t code = rd.u32();
  const size_t size = rd.u16();
  rd.take(8);
  const size_t n = rd.u8();
  const uint8_t *sender = rd.take(n);
  auto *heap = static_cast<uint8_t *>(SvcHeapPtr(slot, kRpdcMessageHeapAt));
  const uint8_t *data = heap ? heap : rd.take(size);
  LogWriteText("I/SM_VUDA : SMRPDC_message\n");
  if (!rd.ok) {
    std::free(heap);
    return BadLength("SMRPDC_message");
  }
  char *text = IdText(sm, sender, n, false);
  uint8_t *block = size ? SvcBlock(sm, data, size, 0) : nullptr;
  std::free(heap);
  SvcPostRPDC(slot, DC_MESSAGE, static_cast<int>(code), 0, 0, text, block ? static_cast<int>(size) : 0, block);
  return 0;
}

int SMRPDC_messageAck(SMParam *sm, CommandSlot *slot) {
  SvcReader rd = Body(slot);
  const uint32_t code = rd.u32();
  const int byte = rd.u8();
  const size_t m = rd.u8();
  const uint8_t *id = rd.take(m);
  LogWriteText("I/SM_VUDA : SMRPDC_messageAck\n");
  if (!rd.ok) return BadLength("SMRPDC_messageAck");
  char *text = IdText(sm, id, m, false);
  // The call's peer asks to move the call to the conference server.
  if (code == kJoinCode && byte == 'S' && text && sm->call.peerId[0] &&
      std::strncmp(text, sm->call.peerId, sizeof sm->call.peerId) == 0) {
    std::free(text);
    CommandSlot *join = SM_GetNextAvailableCmd();
    CmdSlot_SetWord(join, VUDA_JOINMVS);
    SM_PostCmd(join);
    return 0;
  }
  SvcPostRPDC(slot, DC_ACK, static_cast<int>(code), byte, 0, text, 0, nullptr);
  return 0;
}

int SMRPDC_ACDlist(SMParam *sm, CommandSlot *slot) {
  const uint16_t word = CmdSlot_Word(slot);
  SvcReader rd = Body(slot);
  const int userLength = rd.u16();
  const int userIndex = rd.u16();
  const int waitLength = rd.u16();
  const int waitIndex = rd.u16();
  const uint8_t *data = rd.take(16);
  const size_t n = rd.u8();
  const uint8_t *id = rd.take(n);
  LogWriteText("I/SM_VUDA : SMRPDC_ACDlist\n");
  if (!rd.ok) return BadLength("SMRPDC_ACDlist");
  char *text = IdText(sm, id, n, true);
  if (word == CMD_ACD_WAITING_LIST) {
    auto *copy = static_cast<uint8_t *>(std::malloc(16));
    if (copy) std::memcpy(copy, data, 16);
    SvcPostRPDC(slot, ACD_WAITINGLIST, waitIndex, 0, waitLength, text, copy ? 16 : 0, copy);
  } else if (waitIndex != 0) {
    SvcPostRPDC(slot, ACD_WAITINGLISTUPDATE, waitIndex, 0, waitLength, text, 0, nullptr);
  } else {
    auto *copy = static_cast<uint8_t *>(std::malloc(8));
    if (copy) std::memcpy(copy, data, 8);
    SvcPostRPDC(slot, ACD_USERLIST, userIndex, 0, userLength, text, copy ? 8 : 0, copy);
  }
  return 0;
}

int SMRPDC_ACDrequest(SMParam *sm, CommandSlot *slot) {
  SvcReader rd = Body(slot);
  const int action = rd.u8();
  const size_t n = rd.u8();
  const uint8_t *id = rd.take(n);
  LogWriteText("I/SM_VUDA : SMRPDC_ACDrequest\n");
  if (!rd.ok) return BadLength("SMRPDC_ACDrequest");
  SvcPostRPDC(slot, ACD_REQUEST, 0, 0, action, IdText(sm, id, n, true), 0, nullptr);
  return 0;
}

int SMRPDC_EmergencyContact(SMParam *sm, CommandSlot *slot) {
  SvcReader rd = Body(slot);
  rd.u8();  // kind: not passed on
  const size_t m = rd.u8();
  const uint8_t *text = rd.take(m);
  LogWriteText("I/SM_VUDA : SMRPDC_EmergencyContact\n");
  if (!rd.ok) return BadLength("SMRPDC_EmergencyContact");
  SvcPostRPDC(slot, EMERGENCY_CONTACT, 0, 0, 0, IdText(sm, text, m, true), 0, nullptr);
  return 0;
}
