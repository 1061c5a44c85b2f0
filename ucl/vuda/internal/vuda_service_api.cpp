// Engine API of the service commands: each writes its command from the caller's thread with
// the session keys and turns a failed write into a network error of its own source number.

#include <cstring>

#include "app/LogStore.h"
#include "vuda/internal/network_service.h"
#include "vuda/internal/service_io.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"

namespace {

// Largest payload in bytes that either SendDCMessage function takes; both check it before calling
// their writer, so sizes 1 to 4096 pass while 0, a negative size or 4097 gives -1 with nothing
// written.
constexpr int kDataMax = 4096;

// Both words are read afresh for each command and not kept, so a command carries whatever
// g_SMParam holds at the moment of the call.
uint32_t Key1() { return g_SMParam.sessionNonce; }
uint32_t Key2() { return g_SMParam.sessionWord2; }

// Writer result: 0 sent or dropped while disconnected, 1 failed write, -1 refused arguments.
int Result(int written, uint32_t source) {
  if (written == 0) return 0;
  // Only a positive result counts as a broken connection; refused arguments post nothing, so a
  // caller's mistake raises no network error. Both cases return -1, so the caller cannot tell them
  // apart.
  if (written > 0) SvcPostNetworkError(source);
  return -1;
}

void SetACDPending(int on) { SvcSetACDPending(on); }

}  // namespace

// Shares its writer and source number 15 with the configure call; the third argument, 3 here and
// 16 there, tells the two apart, and a get leaves both values 0.
int VUDA_MeetingPointGet(const char *id) {
  return Result(NET_SendCommandConfigMP(id, 0, 3, 0, 0, nullptr, nullptr, Key1(), Key2()), 15);
}

int VUDA_MeetingPointConfigure(const char *id, int a, int b) {
  return Result(NET_SendCommandConfigMP(id, 0, 16, static_cast<uint32_t>(a), static_cast<uint32_t>(b), nullptr,
                                        nullptr, Key1(), Key2()),
                15);
}

int VUDA_MeetingPointControl(const char *id, int action, const char *text) {
  // Action 32 is handled locally: it turns broadcast mode on and goes out as 0. The else-if chain
  // matters, because the rewritten 0 must not reach the next branch, which would turn the mode off
  // again. Other actions leave the mode as it was.
  if (action == 32) {
    SM_SetBroadcastMode(1);
    action = 0;
  } else if (action == 0 || action == 16) {
    SM_SetBroadcastMode(0);
  } else if (action == 18) {
    SM_StoreOneToOneMPI(id);
  }
  // The mode or id stored above is not rolled back when this write fails.
  return Result(NET_SendCommandControlMP(id, static_cast<uint8_t>(action), text, Key1(), Key2()), 17);
}

// Add and remove differ only in the writer's first argument, 1 or 0, and in the source number, so
// a network error shows which of them failed.
int VUDA_RosterAdd(int count, const char *const *ids) {
  return Result(NET_SendRPDC_RosterOperation(1, count, ids, Key1(), Key2()), 18);
}

int VUDA_RosterRemove(int count, const char *const *ids) {
  return Result(NET_SendRPDC_RosterOperation(0, count, ids, Key1(), Key2()), 19);
}

int VUDA_RosterClear() { return Result(NET_SendRPDC_RosterClear(), 20); }

int VUDA_PresenceSet(int presence) { return Result(NET_SendRPDC_PresenceSet(static_cast<uint8_t>(presence)), 21); }

int VUDA_PresenceGet(int count, const char *const *ids) {
  return Result(NET_SendRPDC_PresenceGet(count, ids, Key1(), Key2()), 22);
}

int VUDA_PresenceWholeRoster() { return Result(NET_SendRPDC_GetWholeRoster(), 23); }

int VUDA_StateSet(const char *text) { return Result(NET_SendRPDC_StateSet(text, Key1(), Key2()), 0xA15); }

int VUDA_StateGet(const char *id) { return Result(NET_SendRPDC_StateGet(id, Key1(), Key2()), 0xA16); }

int VUDA_SendDCMessageMulti(int count, const char *const *ids, int code, const void *data, int size) {
  if (size < 1 || size > kDataMax) return -1;
  return Result(NET_SendRPDC_Message(count, ids, static_cast<uint32_t>(code), data, size, Key1(), Key2()), 24);
}

// Uses the same source number as the multi-recipient call, so a network error of 24 does not tell
// which of the two failed.
int VUDA_SendDCMessageMPI(const char *mpi, int code, const void *data, int size) {
  if (size < 1 || size > kDataMax) return -1;
  return Result(NET_SendRPDC_MessageMPI(mpi, static_cast<uint32_t>(code), data, size, Key1(), Key2()), 24);
}

int VUDA_SendDCAck(const char *id, int code, int byte) {
  return Result(NET_SendRPDC_Ack(id, static_cast<uint32_t>(code), static_cast<uint8_t>(byte), Key1(), Key2()), 25);
}

int VUDA_ACDSetPresence(uint64_t presence) { return Result(NET_SendACDSetPresence(presence), 26); }

int VUDA_ACDSetPriority(int priority) { return Result(NET_SendACDSetPriority(static_cast<uint32_t>(priority)), 27); }

int VUDA_ACDGetUser(uint64_t first, uint64_t second, int mode) {
  int r = Result(NET_SendACDGetUser(first, second, mode), 28);
  // Only mode 0 marks a request as pending, and only after the writer returned 0; other modes
  // leave the flag alone.
  if (r == 0 && mode == 0) SetACDPending(1);
  return r;
}

int VUDA_ACDGetWaitingList() { return Result(NET_SendACDGetWaitingList(), 29); }

int VUDA_ACDCancelWait() {
  int r = Result(NET_SendACDCancelWait(), 30);
  // After a failed write the flag keeps its value, so the wait is still treated as pending.
  if (r == 0) SetACDPending(0);
  return r;
}

// Accept and decline share one writer, told apart by 3 and 4.
int VUDA_ACDAccept(const char *id) { return Result(NET_SendACDRequest(3, id, Key1(), Key2()), 31); }

int VUDA_ACDDecline(const char *id) { return Result(NET_SendACDRequest(4, id, Key1(), Key2()), 32); }

int VUDA_EmergencyContact(const char *text, int kind) {
  return Result(NET_SendEmergencyContact(static_cast<uint8_t>(kind), text, Key1(), Key2()), 0x1F0);
}

int VUDA_Chat_GetAllMyChatRooms() { return Result(NET_SendChat_Get(0, 0, nullptr), 0x601); }

int VUDA_Chat_GetChatRoomForMID(const char *id) {
  // A null id becomes an empty string, so the one-entry list never holds a null pointer.
  const char *ids[1] = {id ? id : ""};
  return Result(NET_SendChat_Get(1, 1, ids), 0x602);
}

// The writer takes the count before the list, the reverse of this function's order.
int VUDA_Chat_GetChatRooms(const char *const *ids, int count) { return Result(NET_SendChat_Get(2, count, ids), 0x603); }

int VUDA_Chat_SendChat(const char *room, const void *data, int size) {
  return Result(NET_SendChat_Message(room, data, size, Key1(), Key2()), 0x604);
}

int VUDA_Chat_UpdateTS(const char *room, uint32_t stamp) { return Result(NET_SendChat_TS(room, stamp), 0x605); }

int VUDA_Chat_UpdateMetadata(const char *room, const void *data, int size) {
  return Result(NET_SendChat_Metadata(room, data, size, Key1(), Key2()), 0x606);
}

// Each number keeps its low 16 bits: 65535 goes out whole, 65536 as 0.
int VUDA_Chat_GetHistory(const char *room, int first, int second) {
  return Result(NET_SendChat_GetHistory(room, static_cast<uint16_t>(first), static_cast<uint16_t>(second)), 0x607);
}
