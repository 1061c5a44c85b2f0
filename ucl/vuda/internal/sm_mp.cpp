// Meeting-point answers and lists from the server. Both meeting-point commands carry one
// fixed block scrambled as a whole; the list carries its user id scrambled on its own.

#include <atomic>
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

namespace {

// Atomic so that the mode can be set on one thread while SMSDK_MP_Control reads it on another.
std::atomic<int> g_broadcastMode{0};

// Control answer layout (after descrambling).
constexpr int kCtlAction = 32;
// The offsets chain: the action byte follows the 32-byte id, and each text takes 128 bytes, so 33
// + 128 = 161 and 161 + 128 = 289.
constexpr int kCtlUid = 33;
constexpr int kCtlName = 161;
constexpr int kCtlNumber = 289;
// Configuration answer layout.
constexpr int kCfgFirst = 32;
constexpr int kCfgAction = 33;
// Two 32-bit values at 34 and 38, then two 128-byte texts at 42 and 170, the last ending at 298.
constexpr int kCfgValue1 = 34;
constexpr int kCfgValue2 = 38;
constexpr int kCfgText1 = 42;
constexpr int kCfgText2 = 170;

// Copies a 128-byte text field, keeping its last byte for the NUL.
void Text128(char *dst, const uint8_t *src) {
  // Writes all 128 bytes of `dst`: a text of 5 characters is followed by 123 zeros, and one that
  // fills the field is cut to 127.
  size_t n = strnlen(reinterpret_cast<const char *>(src), 127);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, 128 - n);
}

// The key pair comes from the current session, so a block can be read only with the nonce and word
// it was scrambled under. `out` must hold `n` bytes.
void Descramble(const SMParam *sm, const CommandSlot *slot, uint8_t *out, size_t n) {
  modp_decrypt(modp_key1(sm->sessionNonce), sm->sessionWord2, slot->body, out, n);
}

// Reuses the command's own slot to carry the event. The handlers touch neither the slot nor the
// record after this call.
void PostMP(CommandSlot *slot, int code, int v1, int v2, void *record) {
  CmdSlot_SetEvent(slot, code, v1, v2, record);
  CB_Post(&g_MUCLS.event, slot);
}

// The entry whose id equals `id` (the 32-byte field as sent), or -1.
int FindEntry(const SMParam *sm, const char *id) {
  // Entries with an empty id count as free and are skipped, so an empty `id` matches nothing.
  for (int i = 0; i < kMeetingPoints; i++)
    if (sm->meetingPoints[i].id[0] && std::strcmp(sm->meetingPoints[i].id, id) == 0) return i;
  return -1;
}

}  // namespace

void SM_SetBroadcastMode(int on) { g_broadcastMode.store(on ? 1 : 0); }
int SM_GetBroadcastMode() { return g_broadcastMode.load(); }

// Maps a server action to the code the application gets. Action 0 gives 1, or 0x20 in broadcast
// mode; 12 gives 48 and 18 gives 8. Gaps such as 6 or 17 give -1, which SMSDK_MP_Control still
// posts.
int MP_ControlCode(int action, int broadcast) {
  static const int kLut[19] = {1, 6, 2, 3, 4, 5, -1, -1, -1, -1, -1, -1, 48, -1, -1, -1, 16, -1, 8};
  if (action < 0 || action > 18) return -1;  // no code for the actions past the table
  if (action == 0 && broadcast) return 0x20;
  return kLut[action];
}

// The action byte picks the record type: the high bit means an error with one text, 5 adds two
// numbers, and the rest carry two texts. The receiver has to read the record by the same rule, as
// the raw action is posted with it.
int SMSDK_MP_Config(SMParam *sm, CommandSlot *slot) {
  uint8_t b[kMpConfigBody];
  Descramble(sm, slot, b, sizeof b);
  const uint8_t action = b[kCfgAction];
  void *record = nullptr;
  if (action & 0x80) {
    auto *r = static_cast<MPErrorRecord *>(std::calloc(1, sizeof(MPErrorRecord)));
    if (r) {
      Text128(r->text, b + kCfgText1);
      std::memcpy(r->mpid, b, kMpIdSize);
    }
    record = r;
  } else if (action == 5) {
    auto *r = static_cast<MPConfig5Record *>(std::calloc(1, sizeof(MPConfig5Record)));
    if (r) {
      std::memcpy(r->mpid, b, kMpIdSize);
      r->first = b[kCfgFirst];
      r->action = action;
      r->value1 = SvcU32(b + kCfgValue1);
      r->value2 = SvcU32(b + kCfgValue2);
      Text128(r->text2, b + kCfgText2);
      Text128(r->text1, b + kCfgText1);
    }
    record = r;
  } else {
    auto *r = static_cast<MPTextRecord *>(std::calloc(1, sizeof(MPTextRecord)));
    if (r) {
      std::memcpy(r->mpid, b, kMpIdSize);
      Text128(r->text1, b + kCfgText1);
      Text128(r->text2, b + kCfgText2);
    }
    record = r;
  }
  // Without memory for the record no event is posted; the handler still returns 0.
  if (!record) return 0;
  PostMP(slot, MP_CONFIG, action, 0, record);
  return 0;
}

int SMSDK_MP_Control(SMParam *sm, CommandSlot *slot) {
  uint8_t b[kMpControlBody];
  Descramble(sm, slot, b, sizeof b);
  const int action = b[kCtlAction];
  // One byte longer than the field, so an id that uses all its bytes still ends in a NUL for
  // strcmp and the log.
  char mpid[kMpIdSize + 1] = {};
  std::memcpy(mpid, b, kMpIdSize);
  char uid[128], name[128], number[128];
  Text128(uid, b + kCtlUid);
  Text128(name, b + kCtlName);
  Text128(number, b + kCtlNumber);

  // An error answer carries its message in the name field. It leaves the meeting-point table alone
  // and posts the raw action, not a code from MP_ControlCode.
  if (action & 0x80) {
    auto *r = static_cast<MPErrorRecord *>(std::calloc(1, sizeof(MPErrorRecord)));
    if (!r) return 0;
    std::memcpy(r->text, name, sizeof r->text);
    std::memcpy(r->mpid, b, kMpIdSize);
    PostMP(slot, MP_CONTROL, action, 0, r);
    return 0;
  }
  auto *r = static_cast<MPTextRecord *>(std::calloc(1, sizeof(MPTextRecord)));
  // A failed allocation does not end the handler here: the table and call flags below must still
  // follow the server, and just the event is skipped.
  if (r) {
    std::memcpy(r->mpid, b, kMpIdSize);
    std::memcpy(r->text1, uid, sizeof r->text1);
    std::memcpy(r->text2, name, sizeof r->text2);
  }

  int index = FindEntry(sm, mpid);
  if (action == 0 || action == 2 || action == 16 || action == 18) {
    // A known id is updated in place. A new one takes the next position in turn, wrapping to 0
    // after the last, so a full table loses an older entry.
    if (index < 0) {
      index = sm->meetingPointNext;
      sm->meetingPointNext = (sm->meetingPointNext + 1) % kMeetingPoints;
    }
    MeetingPointEntry &e = sm->meetingPoints[index];
    // VUDA_CallCreate looks entries up on its caller's thread under the call lock.
    SM_LockCall();
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.id, mpid, sizeof mpid);
    std::memcpy(e.confNumber, number, sizeof e.confNumber);
    std::memcpy(e.hostUid, uid, sizeof e.hostUid);
    // Actions 0 and 16 mark the meeting point as hosted; 2 and 18 store it as not hosted.
    e.hosted = (action == 0 || action == 16) ? 1 : 0;
    SM_UnlockCall();
    LogWrite("I/SM_VUDA : SMSDK_MP_Control : hosted:%d :mpid:%s confnumber:%s (fromid:%d) hostuid:%s\n", e.hosted,
             e.id, e.confNumber, index, e.hostUid);
    if (action == 18) {
      LogWrite("I/SM_VUDA : SMSDK_MP_Control : MEETINGPOINTCONTROL_ACCEPTONETOONE storing:mpid:%s confnumber:%s\n",
               e.id, e.confNumber);
      SM_StoreOneToOneMPI(e.id);
    } else if (action == 16) {
      // Action 16 is answered to the server with a control command; a failed send is reported as a
      // network error, while the stored entry stays.
      if (NET_SendCommandControlMP(mpid, 10, "", sm->sessionNonce, sm->sessionWord2) != 0)
        SvcPostNetworkError(0x2002);
    }
  }

  int value;
  // Not reached by the four storing actions, which have set index by now. The value posted is -1
  // for an unknown id, otherwise the entry's hosted flag.
  if (index < 0) {
    LogWrite("I/SM_VUDA : SMSDK_MP_Control not found: action:%d mpid:%s,uid:%s,dn:%s\n", action, mpid, uid, name);
    value = -1;
    // The test is for exactly 1: with a further flag set, the call state is left alone.
    if (action == 1 && SvcCallFlags(sm) == 1) {
      LogWriteText("I/SM_VUDA : SMSDK_MP_Control:Resetting previous call state (6digits to MPI)\n");
      SvcSetCallFlags(sm, 0);
    }
  } else {
    const MeetingPointEntry &e = sm->meetingPoints[index];
    LogWrite("I/SM_VUDA : SMSDK_MP_Control : hosted:%d action:%d :mpid:%s confnumber:%s (fromid:%d) "
             "mpid:%s,uid:%s,dn:%s\n",
             e.hosted, action, e.id, e.confNumber, index, mpid, uid, name);
    value = e.hosted;
    if (value == 0 && action == 2 && SvcCallFlags(sm) == 1) {
      LogWriteText("I/SM_VUDA : SMSDK_MP_Control:Resetting previous call state (6digits to MPI autoaccept)\n");
      SvcSetCallFlags(sm, 0);
    }
  }
  if (!r) return 0;
  PostMP(slot, MP_CONTROL, MP_ControlCode(action, SM_GetBroadcastMode()), value, r);
  return 0;
}

int SMSDK_MP_List(SMParam *sm, CommandSlot *slot) {
  SvcReader rd{slot->body, kCmdBodySize, 0, true};
  const int wrlen = rd.u8();
  const int wrindex = rd.u8();
  const uint8_t *id = rd.take(kMpIdSize);
  const int n = rd.u8();
  const uint8_t *scrambled = rd.take(static_cast<size_t>(n));
  // One check covers the reads above, so `id` and `scrambled` must not be used before it.
  if (!rd.ok) {
    LogWriteText("E/SM_VUDA : SMSDK_MP_List : bad length\n");
    return 0;
  }
  auto *r = static_cast<MPListRecord *>(std::calloc(1, sizeof(MPListRecord)));
  if (!r) return 0;
  std::memcpy(r->mpid, id, kMpIdSize);
  modp_decrypt(modp_key1(sm->sessionNonce), sm->sessionWord2, scrambled, reinterpret_cast<uint8_t *>(r->uid),
               static_cast<size_t>(n));
  // `n` comes from one byte, so it is at most 255 and the NUL lands no further than uid[255]; a
  // length of 0 gives an empty uid.
  r->uid[n < 255 ? n : 255] = 0;
  // Logged before PostMP, while the record is still this handler's to read.
  LogWrite("I/SM_VUDA : SMSDK_MP_List : wrlen:%d wrindex:%d :mpid:%.32s uid:%s\n", wrlen, wrindex, r->mpid, r->uid);
  PostMP(slot, MP_LIST, wrlen, wrindex, r);
  return 0;
}
