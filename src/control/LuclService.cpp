// LuclSM's service command rows: each page command becomes the engine call that carries it
// out. The engine answers later through its callbacks (the bridge turns those into
// statuses), so nothing here answers the page except a connection check that could not start.
#include "control/LuclService.h"

#include <cstring>

#include "app/LogStore.h"
#include "control/LuclChannel.h"
#include "control/LuclSM.h"
#include "control/LuclVocabulary.h"
#include "vuda/internal/vuda.h"

namespace {

// The entries are matched to LuclService_Engine's fields by position, not by name. Adding,
// removing or moving a field there needs the same change here, or a call could reach the wrong
// engine function wherever two signatures happen to agree.
const LuclService_Engine kEngineApi = {
    VUDA_checkCloudConnection,
    VUDA_MeetingPointGet,
    VUDA_MeetingPointConfigure,
    VUDA_MeetingPointControl,
    VUDA_RosterAdd,
    VUDA_RosterRemove,
    VUDA_RosterClear,
    VUDA_PresenceWholeRoster,
    VUDA_PresenceSet,
    VUDA_PresenceGet,
    VUDA_SendDCMessageMulti,
    VUDA_SendDCMessageMPI,
    VUDA_StateSet,
    VUDA_StateGet,
    VUDA_SendDCAck,
    VUDA_ACDSetPresence,
    VUDA_ACDSetPriority,
    VUDA_ACDGetUser,
    VUDA_ACDCancelWait,
    VUDA_ACDGetWaitingList,
    VUDA_ACDAccept,
    VUDA_ACDDecline,
    VUDA_EmergencyContact,
    VUDA_SwapFathers,
    VUDA_Chat_GetAllMyChatRooms,
    VUDA_Chat_GetChatRoomForMID,
    VUDA_Chat_GetChatRooms,
    VUDA_Chat_SendChat,
    VUDA_Chat_UpdateTS,
    VUDA_Chat_UpdateMetadata,
    VUDA_Chat_GetHistory,
    VUDA_SetAudioPktLossParams,
};

// Never null, because LuclService_SetEngine turns a null argument into the default table.
// ENGINE_CALL relies on that and tests only the entry, not the table itself.
const LuclService_Engine *g_Engine = &kEngineApi;

// Calls entry `fn` of the table when it is set.
#define ENGINE_CALL(fn, ...) (g_Engine->fn ? g_Engine->fn(__VA_ARGS__) : 0)

// Length of a text field, never past the field.
template <size_t N>
int TextLength(const char (&field)[N]) {
  // The search stops at N - 1 bytes, so a field without a terminator still gives a bounded length:
  // a full 8-byte field counts as 7. An empty field gives 0.
  return static_cast<int>(strnlen(field, N - 1));
}

// A text field as a NUL-terminated copy, whatever the field holds.
template <size_t N>
struct Text {
  // One byte longer than the field, so a field filled to its last byte keeps all its characters:
  // 17 bytes of id go into 18 bytes here. The copy lives on the caller's stack and is valid only
  // until the end of the enclosing block.
  char s[N + 1];
  explicit Text(const char (&field)[N]) {
    std::memcpy(s, field, N);
    s[N] = '\0';
  }
};

// Pointers to the first `count` (0..10) user ids of a roster-shaped command.
int UserList(const lucl_Roster_t &roster, const char *users[10]) {
  // The count is clamped before it is used as an index: -3 becomes 0 and 12 becomes 10. The array
  // handed to the engine therefore matches the returned count, and the slots behind it are null.
  // The ids are not copied, so the pointers must not be used once the command is released.
  int count = roster.count;
  if (count < 0) count = 0;
  if (count > 10) count = 10;
  for (int i = 0; i < 10; ++i) users[i] = i < count ? roster.uid[i] : nullptr;
  return count;
}

// Only the first character decides: '1' gives 16, 'b' gives 32, and anything else, an empty mode
// included, gives 0. The result is the control code that lucl_HostMeetingPoint passes to
// meetingPointControl.
int HostCode(const char *mode) {
  if (mode[0] == '1') return 16;
  if (mode[0] == 'b') return 32;
  return 0;
}

// Turns the action word into a control code by exact, case-sensitive comparison. The two
// autoaccept words go through meetingPointConfigure instead, differing only in the final 1 or 0.
// The control call at the end runs for every action, so these two and unknown words reach it with
// code -1.
void ControlMeetingPoint(const lucl_ControlMeetingPoint_t &c) {
  const char *id = c.meetingpointid;
  const char *action = c.action;
  int code = -1;
  if (std::strcmp(action, "autoaccept") == 0) {
    ENGINE_CALL(meetingPointConfigure, id, 170, 1);
  } else if (std::strcmp(action, "resetautoaccept") == 0) {
    ENGINE_CALL(meetingPointConfigure, id, 170, 0);
  } else if (std::strcmp(action, "list2") == 0) {
    code = 26;
  } else if (std::strcmp(action, "list") == 0) {
    code = 10;
  } else if (std::strcmp(action, "accept") == 0) {
    code = 2;
  } else if (std::strcmp(action, "acceptonetoone") == 0) {
    code = 18;
  } else if (std::strcmp(action, "deny") == 0) {
    code = 3;
  } else if (std::strcmp(action, "cancel") == 0) {
    code = 4;
  }
  ENGINE_CALL(meetingPointControl, id, code, c.uid);
}

// Here `kind` selects the query: 2 looks up a list of ids, 1 a single id, and any other value asks
// for all of the user's rooms.
void GetChatRoom(lucl_GetChatRoom_t &g) {
  if (g.kind == 2) {
    // Both local arrays have 16 slots, so a larger count is cut before the loop: 20 ids become 16.
    // The lowered value is written back into the command itself.
    if (g.count > 16) g.count = 16;
    // Ids sit 17 bytes apart; each gets its own terminated copy so an id filling its
    // field cannot run into the next one.
    char ids[16][18];
    // These point into `ids`, so they are valid only during the engine call below.
    const char *pointers[16];
    for (int i = 0; i < g.count; ++i) {
      std::memcpy(ids[i], g.ids[i], 17);
      ids[i][17] = '\0';
      pointers[i] = ids[i];
    }
    ENGINE_CALL(chatGetChatRooms, pointers, g.count);
  } else if (g.kind == 1) {
    // Only the first slot is read; `count` plays no part for a single id.
    Text<17> first(g.ids[0]);
    ENGINE_CALL(chatGetChatRoomForMID, first.s);
  } else {
    ENGINE_CALL(chatGetAllMyChatRooms);
  }
}

}  // namespace

const LuclService_Engine &LuclService_EngineApi() { return kEngineApi; }

// The table is kept by pointer, not copied, so a test's table must outlive its use or be replaced
// by passing null first.
void LuclService_SetEngine(const LuclService_Engine *engine) { g_Engine = engine ? engine : &kEngineApi; }

// Runs one command against the current table. True means only that a connection check returned
// non-zero; every other type, unknown ones included, returns false whatever the engine returned.
// The command is not released here: that stays with the caller, as the engine calls are given
// pointers into its body.
bool LuclService_Run(msg_Lucl_t *cmd, const char *stateName) {
  auto &b = cmd->body;
  const char *users[10];
  switch (cmd->type) {
    case lucl_CheckCloudConnection:
      LogWrite("----------STATE: : LuclSM : %s : MSG_LUCL_GETCMD : lucl_CheckCloudConnection", stateName);
      // With the entry unset ENGINE_CALL yields 0, which counts as started, so no failure answer
      // is sent.
      return ENGINE_CALL(checkCloudConnection) != 0;
    case lucl_GetMeetingPoint:
      ENGINE_CALL(meetingPointGet, b.getmeetingpoint.meetingpointid);
      break;
    case lucl_HostMeetingPoint:
      ENGINE_CALL(meetingPointControl, b.hostmeetingpoint.meetingpointid, HostCode(b.hostmeetingpoint.mode), nullptr);
      break;
    case lucl_AttendMeetingPoint: {
      // An empty host is passed as null rather than as an empty string.
      const char *host = b.attendmeetingpoint.host[0] ? b.attendmeetingpoint.host : nullptr;
      ENGINE_CALL(meetingPointControl, b.attendmeetingpoint.meetingpointid, 1, host);
      break;
    }
    case lucl_ControlMeetingPoint:
      ControlMeetingPoint(b.controlmeetingpoint);
      break;
    case lucl_RosterAdd: {
      const int n = UserList(b.roster, users);
      ENGINE_CALL(rosterAdd, n, users);
      break;
    }
    case lucl_RosterRemove: {
      const int n = UserList(b.roster, users);
      ENGINE_CALL(rosterRemove, n, users);
      break;
    }
    case lucl_RosterClear:
      ENGINE_CALL(rosterClear);
      break;
    case lucl_RosterGet:
      ENGINE_CALL(presenceWholeRoster);
      break;
    case lucl_PresenceSet:
      // The cast keeps the low eight bits, so 258 would arrive as 2.
      ENGINE_CALL(presenceSet, static_cast<uint8_t>(b.presenceset.presence));
      break;
    case lucl_PresenceGet: {
      const int n = UserList(b.roster, users);
      ENGINE_CALL(presenceGet, n, users);
      break;
    }
    case lucl_PresenceMessage: {
      // The multi-recipient call takes a list, so the single recipient is wrapped in an array of
      // one.
      const char *to[1] = {b.presencemessage.to};
      ENGINE_CALL(sendDCMessageMulti, 1, to, b.presencemessage.id, b.presencemessage.message,
                  TextLength(b.presencemessage.message));
      break;
    }
    case lucl_MPIMessage:
      ENGINE_CALL(sendDCMessageMPI, b.presencemessage.to, b.presencemessage.id, b.presencemessage.message,
                  TextLength(b.presencemessage.message));
      break;
    case lucl_StateSet:
      ENGINE_CALL(stateSet, b.state.state);
      break;
    case lucl_StateGet:
      ENGINE_CALL(stateGet, b.stateget.uid);
      break;
    case lucl_MessageAck:
      // Only the low byte of the ack is passed on: 0x1FF becomes 0xFF.
      ENGINE_CALL(sendDCAck, b.messageack.to, b.messageack.id, b.messageack.ack & 0xFF);
      break;
    case lucl_AcdPresenceSet:
      ENGINE_CALL(acdSetPresence, b.acdpresenceset.mask);
      break;
    case lucl_AcdPrioritySet:
      ENGINE_CALL(acdSetPriority, b.acdpriorityset.priority);
      break;
    case lucl_AcdGetSingleUser:
    case lucl_AcdGetUserList:
      // Both types share one engine call and one body layout; the last argument, 1 for the list
      // and 0 for a single user, tells them apart.
      ENGINE_CALL(acdGetUser, b.acdgetuser.mask, b.acdgetuser.value, cmd->type == lucl_AcdGetUserList ? 1 : 0);
      break;
    case lucl_AcdCancel:
      ENGINE_CALL(acdCancelWait);
      break;
    case lucl_AcdGetWaitingList:
      ENGINE_CALL(acdGetWaitingList);
      break;
    case lucl_AcdAccept:
      ENGINE_CALL(acdAccept, b.acduid.uid);
      break;
    case lucl_AcdDecline:
      ENGINE_CALL(acdDecline, b.acduid.uid);
      break;
    case lucl_EmergencyContact:
      ENGINE_CALL(emergencyContact, b.emergencycontact.contact, b.emergencycontact.status);
      break;
    case lucl_SwapFathers:
      ENGINE_CALL(swapFathers);
      break;
    case lucl_GetChatRoom:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_GetChatRoom");
      GetChatRoom(b.getchatroom);
      break;
    case lucl_ChatMessage: {
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_ChatMessage");
      Text<17> cid(b.chatmessage.cid);
      // The room's text travels with its terminating NUL.
      ENGINE_CALL(chatSendChat, cid.s, b.chatmessage.message, TextLength(b.chatmessage.message) + 1);
      break;
    }
    case lucl_ChatRoomUpdate: {
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_ChatRoomUpdate");
      Text<17> cid(b.chatroomupdate.cid);
      // Timestamp and metadata are independent: one command can update both, timestamp first, or
      // neither. A zero timestamp or an empty metadata text means leave that part alone, so
      // neither can be used to clear a value.
      if (b.chatroomupdate.ts != 0) ENGINE_CALL(chatUpdateTS, cid.s, static_cast<uint32_t>(b.chatroomupdate.ts));
      if (b.chatroomupdate.metadata[0] != '\0')
        ENGINE_CALL(chatUpdateMetadata, cid.s, b.chatroomupdate.metadata, TextLength(b.chatroomupdate.metadata) + 1);
      break;
    }
    case lucl_GetChatRoomHistory: {
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_GetChatRoomHistory");
      Text<17> cid(b.getchatroomhistory.cid);
      ENGINE_CALL(chatGetHistory, cid.s, b.getchatroomhistory.from, b.getchatroomhistory.nmsg);
      break;
    }
    case lucl_AudioPktLossParams: {
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_SetAudioPktLossParams");
      const int *v = b.audiopktlossparams.v;
      ENGINE_CALL(setAudioPktLossParams, v[0], v[1], v[2], v[3]);
      break;
    }
    default:
      break;
  }
  return false;
}

// Runs the command, answers lucl_KO if the connection check could not start, then releases the
// command on both paths.
void LuclSM::ServiceCommand(msg_Lucl_t *cmd) {
  // Any state other than connected is named active; the name is used only for the log line.
  const char *name = state == ST_LUCL_CONNECTED ? "ST_LUCL_CONNECTED" : "ST_LUCL_ACTIVE";
  if (LuclService_Run(cmd, name)) {
    msg_Lucl_t answer;
    // Clears the whole message first, so fields not set below go out as zero instead of leftover
    // stack bytes.
    std::memset(&answer, 0, sizeof answer);
    answer.type = lucl_CheckCloudConnection;
    answer.body.checkcloudconnection.value = lucl_KO;
    // Carries over the id of the command being answered; it has to be read before the release
    // below.
    answer.uniqId = cmd->uniqId;
    websocketSendStatus(&answer);
  }
  // Must stay last: the engine calls and the answer both read from the command.
  LuclSM_ReleaseCommand(cmd);
}
