// LuclSM: dispatch by state, connection and registration commands, connection events and
// the status relay. Blobs are in LuclBlob.cpp, diagnostic commands in LuclDiag.cpp.
#include "control/LuclSM.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SmKill.h"
#include "control/LuclChannel.h"
#include "control/LuclVocabulary.h"
#include "plv_deployment.h"
#include "vuda/internal/sm_identity.h"
#include "vuda/internal/vuda_codes.h"

namespace {

// Runs the state machine between the connected page, the engine and the other machines. Messages
// enter through message(), which copies the record, hands it to the handler of the current state
// and frees what nobody took. The usual path is init, disabled, not connected, connected, active;
// a reset or lost connection leads from active back to connected. Commands from the page are
// sorted into groups and passed on, while statuses travel the other way, addressed to
// _ConnectedUniqId. The call fields tie the page's call to the call machine. These services must
// be set before the machine is constructed, since the constructor connects its signal to the GUI
// manager.
LuclSM_Services g_Services;

// Used for log lines. A state without a case, such as ST_LUCL_ENDED, shows as "?".
const char *StateName(int state) {
  switch (state) {
    case ST_LUCL_INIT: return "ST_LUCL_INIT";
    case ST_LUCL_DISABLED: return "ST_LUCL_DISABLED";
    case ST_LUCL_NOTCONNECTED: return "ST_LUCL_NOTCONNECTED";
    case ST_LUCL_CONNECTED: return "ST_LUCL_CONNECTED";
    case ST_LUCL_ACTIVE: return "ST_LUCL_ACTIVE";
    default: return "?";
  }
}

// Status records are built on the stack, zeroed, and live only for the send.
struct Status {
  msg_Lucl_t rec;
  Status(int type, int uniqId) {
    // Senders fill in just the fields they need and rely on the rest being zero: texts are then
    // empty, pointers null and counts 0. SaveCompleteNotice depends on this for the blob's total.
    std::memset(&rec, 0, sizeof rec);
    rec.type = type;
    rec.uniqId = uniqId;
  }
  void Send() { websocketSendStatus(&rec); }
};

// The page receives the KO keyword and an "error" child with this code and text, as the renderer
// writes both when the value is not lucl_OK.
void SendVerifiedUserKo(int uniqId) {
  Status s(lucl_VerifiedUser, uniqId);
  s.rec.body.verifieduser.value = lucl_KO;
  s.rec.body.verifieduser.code = kLuclCodeInvalidToken;
  std::snprintf(s.rec.body.verifieduser.details, sizeof s.rec.body.verifieduser.details, "Invalid token");
  s.Send();
}

void SendVerifiedUserOk(int uniqId) {
  Status s(lucl_VerifiedUser, uniqId);
  s.rec.body.verifieduser.value = lucl_OK;
  s.Send();
}

// The node becomes the name of a child element and the value its text, so both must be known to
// the vocabulary tables.
void SendNodeStatus(int node, int value, int uniqId) {
  Status s(lucl_Status, uniqId);
  s.rec.body.status.node = node;
  s.rec.body.status.value = value;
  s.Send();
}

// Callers pass the address of local variables, which works because the engine keeps its own copy
// of the payload. The length must cover the whole object.
void PostSM(int dest, boMessageType_t message, const void *payload = nullptr, int length = 0) {
  // A failed post is not retried and not reported to the page.
  Oxbo_SendMessageSM(dest, message, payload, length);
}

// Statuses that the bridge and the other machines send and ST_LUCL_ACTIVE passes on to
// the connected page.
bool IsPassThrough(int type) {
  // lucl_Set, lucl_CreatedCall and lucl_StatusCall are left out on purpose, as RelayActive treats
  // them separately. A new status type must be added here or there, otherwise it is released and
  // never reaches the page.
  switch (type) {
    case lucl_Error:
    case lucl_CheckCloudConnection:
    case lucl_Status:
    case lucl_InbandReceived:
    case lucl_MeetingPointGot:
    case lucl_MeetingPointHosted:
    case lucl_MeetingPointAttended:
    case lucl_MeetingPointControlled:
    case lucl_MeetingPointRequested:
    case lucl_MeetingPointList:
    case lucl_AudioReceived:
    case lucl_VideoReceived:
    case lucl_UserRegistered:
    case lucl_RosterUpdated:
    case lucl_Roster:
    case lucl_PresenceUpdate:
    case lucl_PresenceBurstUpdate:
    case lucl_PresenceMessage:
    case lucl_StateUpdate:
    case lucl_MessageAck:
    case lucl_AcdUserList:
    case lucl_AcdWaitingList:
    case lucl_AcdRequested:
    case lucl_AcdCanceled:
    case lucl_EmergencyContact:
    case lucl_ConnectEvent:
    case lucl_NetEvent:
    case lucl_AudioTest:
    case lucl_SelectedRTP:
    case lucl_ProcessWindowTitle:
    case lucl_ChatMessage:
    case lucl_ChatRoomDetails:
    case lucl_ChatHistory:
      return true;
    default:
      return false;
  }
}

bool IsDiagnostic(int type) {
  // The range test relies on the order of the enumeration: a type inserted between these two
  // values becomes a diagnostic command.
  return (type >= lucl_CoreDump && type <= lucl_CoreDumpMediaText) || type == lucl_LogErrorString;
}

bool IsCallCommand(int type) {
  // Such a command may carry heap data (see LuclSM_ReleaseCommand). Once CommandActive has passed
  // it on, releasing it is the handler's duty, since message() then counts it as handled.
  return type == lucl_CreateCall || type == lucl_ControlCall || type == lucl_SendInband ||
         type == lucl_VideoPreview;
}

bool IsSettingsCommand(int type) {
  switch (type) {
    case lucl_Get: case lucl_Set: case lucl_GetPeripherals: case lucl_SetPeripherals:
    case lucl_OpenExplorer: case lucl_SetIcon: case lucl_Localization: case lucl_TranslatorUI:
    case lucl_AudioTest: case lucl_ScreenShareParams: case lucl_VBParams:
    case lucl_CallWindowPosition: case lucl_LockOnWindow: case lucl_SetLockOnWindow:
      return true;
    default:
      return false;
  }
}

// Some types, such as lucl_ChatMessage and lucl_PresenceMessage, are both a command here and a
// status in IsPassThrough. The direction comes from the message, GETCMD or SENDSTATUS, not from
// the type.
bool IsServiceCommand(int type) {
  switch (type) {
    case lucl_CheckCloudConnection: case lucl_GetMeetingPoint: case lucl_HostMeetingPoint:
    case lucl_AttendMeetingPoint: case lucl_ControlMeetingPoint: case lucl_RosterAdd:
    case lucl_RosterRemove: case lucl_RosterClear: case lucl_RosterGet: case lucl_PresenceSet:
    case lucl_PresenceGet: case lucl_PresenceMessage: case lucl_MPIMessage: case lucl_StateSet:
    case lucl_StateGet: case lucl_MessageAck: case lucl_AcdPresenceSet: case lucl_AcdPrioritySet:
    case lucl_AcdGetSingleUser: case lucl_AcdGetUserList: case lucl_AcdCancel:
    case lucl_AcdGetWaitingList: case lucl_AcdAccept: case lucl_AcdDecline:
    case lucl_EmergencyContact: case lucl_SwapFathers: case lucl_GetChatRoom: case lucl_ChatMessage:
    case lucl_ChatRoomUpdate: case lucl_GetChatRoomHistory: case lucl_AudioPktLossParams:
      return true;
    default:
      return false;
  }
}

// "set" attributes taken before the connection is active.
bool SetAllowedBeforeActive(int state, int attribute) {
  switch (attribute) {
    case 2: case 3: case 4: case 5: case 9: case 26: case 30: case 36: case 37: case 39:
      return true;
    case 7:
      // Accepted until the page has connected. The same attribute sent in ST_LUCL_CONNECTED is
      // ignored, while the ones listed above pass in both states.
      return state == ST_LUCL_NOTCONNECTED;
    default:
      return false;
  }
}

}  // namespace

// Keeps a copy. The GUI manager is read when the machine is built, the call machine factory when a
// call comes in, so replacing the services later affects just the latter.
void LuclSM_SetServices(const LuclSM_Services &services) { g_Services = services; }
const LuclSM_Services &LuclSM_GetServices() { return g_Services; }

// Pass the command's uniqId to answer that command, or -1 when the error answers no command, as
// with a lost connection.
void LuclSM_SendError(int code, int uniqId) {
  Status s(lucl_Error, uniqId);
  s.rec.body.error.code = code;
  s.Send();
}

void LuclSM_ReleaseCommand(msg_Lucl_t *cmd) {
  // These two share commands are the ones whose header is freed here; other commands pass through
  // unchanged. The pointer is cleared, so a second call does no harm.
  if (cmd->type == lucl_ControlCall && cmd->body.controlcall.node == lucl_ShareRemote &&
      (cmd->body.controlcall.value == lucl_LoadURL || cmd->body.controlcall.value == lucl_SaveURL)) {
    std::free(cmd->body.controlcall.ptr.header);
    cmd->body.controlcall.ptr.header = nullptr;
  }
}

// Frees what a status owns, including the window list that the renderer leaves alone. It may
// follow a send, because xml2string clears the pointers it has freed.
void LuclSM_ReleaseStatus(msg_Lucl_t *status) {
  if (status->type == lucl_StatusCall) {
    auto &sc = status->body.statuscall;
    std::free(sc.participants);
    sc.participants = nullptr;
    // For a share list the handle field holds the address of a heap array. The copies made in
    // RelayStatusCall keep a window value in the same field and must not be passed here.
    if (sc.node == lucl_ShareList) {
      std::free(reinterpret_cast<void *>(sc.windowHandle));
      sc.windowHandle = 0;
    }
  } else if (status->type == lucl_ChatRoomDetails) {
    auto &d = status->body.chatroomdetails;
    char *metadata = d.metadata;
    char(*participants)[128] = d.participants;
    std::free(metadata);
    std::free(participants);
    d.metadata = nullptr;
    d.participants = nullptr;
  }
}

LuclSM::LuclSM(int initialState)
    : QObject(nullptr), SM(initialState), _ConnectedUniqId(-1), callKind(0), externalUser(0) {
  OxboEngine_RegisterSM(SM_ID_LUCLSM, this);
  LogWriteText("INFO_OXSM : LuclSM : LuclSM");
  // The GUI manager lives on the Qt main thread: the automatic connection queues the call.
  if (g_Services.guiManager != nullptr) {
    connect(this, SIGNAL(si_setCallwindowDefaultPosition(QPoint)), g_Services.guiManager,
            SLOT(sl_Oxgui_SetCallwindowDefaultPosition(QPoint)));
  }
  // Runs synchronously: on return the websocket thread has been started and the state is
  // ST_LUCL_DISABLED, provided the initial state was ST_LUCL_INIT. Registration comes first so
  // that the machine can already be found by its id.
  message(MSG_SM_INIT, nullptr);
  LogWriteText("INFO_OXSM : LuclSM : LuclSM end");
}

LuclSM::~LuclSM() {
  LogWriteText("INFO_OXSM : LuclSM : ~LuclSM");
  // The sources of new work are stopped before the blob table is emptied; the other order would
  // let a picture arrive in a table that is being freed.
  websocketServerStopThread();
  // No download may hand a picture to a machine that is going away.
  LuclSM_StopDownloads();
  LogWrite("INFO_OXSM : &&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&& Adresse LuclSM  "
           "Del LuclSM: %p",
           static_cast<void *>(this));
  LogWriteText("INFO_OXSM : LuclSM : ~LuclSM : end");
  // Nothing can fetch a pending blob once the machine is gone.
  for (msg_PictureSave_t *blob : blobTable) {
    std::free(blob->data);
    delete blob;
  }
  blobTable.clear();
  // The slot is cleared only while it still points here. A successor that has registered under the
  // same id stays registered.
  if (OxboEngine_getSMPtr(SM_ID_LUCLSM) == this) OxboEngine_RegisterSM(SM_ID_LUCLSM, nullptr);
}

// Entry point for messages to this machine. A handler returns true when it has dealt with the
// message and with what it carries; false leaves the logging and freeing to this method. The
// return value is 0 in either case.
int LuclSM::message(int message, void *payload) {
  // Handlers change state, so the dispatch and the checks after it use the value from entry. A
  // START that moves the machine to not connected is thus not judged again by the new state.
  const int entryState = state;
  // Both messages are meaningless without a record, and the code below reads the record without
  // further null checks.
  if ((message == MSG_LUCL_GETCMD || message == MSG_LUCL_SENDSTATUS) && payload == nullptr) {
    Undefined(message);
    return 0;
  }
  // The engine's copy of a payload is only 4-byte aligned; the records hold pointers and
  // 64-bit fields, so they are worked on in aligned copies of our own.
  msg_Lucl_t record;
  msg_SaveDataToJS_t saveData;
  if (message == MSG_LUCL_GETCMD || message == MSG_LUCL_SENDSTATUS) {
    // A shallow copy: handlers may change the fields freely, but the pointers inside still refer
    // to the sender's heap blocks, which must be freed once.
    std::memcpy(&record, payload, sizeof record);
    payload = &record;
  } else if (message == MSG_OXGUI_SAVEDATATOJS && payload != nullptr) {
    std::memcpy(&saveData, payload, sizeof saveData);
    payload = &saveData;
  }
  bool handled = false;
  switch (entryState) {
    case ST_LUCL_INIT: handled = OnInit(message); break;
    case ST_LUCL_DISABLED: handled = OnDisabled(message); break;
    case ST_LUCL_NOTCONNECTED:
    case ST_LUCL_CONNECTED: handled = OnNotActive(message, payload); break;
    case ST_LUCL_ACTIVE: handled = OnActive(message, payload); break;
    default:
      LogWrite("----------STATE: : LuclSM : default %p", static_cast<void *>(this));
      break;
  }
  if (!handled) {
    // Logged for the running states; the default branch has already written its own line for other
    // states.
    if (entryState >= ST_LUCL_INIT && entryState <= ST_LUCL_ACTIVE) Undefined(message);
    // What the message hands over is ours to free even when nobody takes it.
    if (message == MSG_LUCL_GETCMD) LuclSM_ReleaseCommand(static_cast<msg_Lucl_t *>(payload));
    if (message == MSG_LUCL_SENDSTATUS) LuclSM_ReleaseStatus(static_cast<msg_Lucl_t *>(payload));
    if (message == MSG_OXGUI_SAVEDATATOJS && payload != nullptr) {
      // The payload struct is a local copy, but its data block is on the heap and has no other
      // owner when no handler took the message.
      std::free(static_cast<msg_SaveDataToJS_t *>(payload)->data);
    }
  }
  if (entryState < ST_LUCL_INIT || entryState > ST_LUCL_ACTIVE) return 0;

  // Shared tail.
  if (message == MSG_LUCL_GETCMD && static_cast<msg_Lucl_t *>(payload)->type == lucl_GetBlobPart) {
    GetBlobPart(static_cast<msg_Lucl_t *>(payload));
  }
  // No state handler takes this message, so Undefined logs it before it is carried out here.
  // Closing therefore works in each of the five running states.
  if (message == MSG_OXGUI_CLOSE_REQUEST) {
    LogWrite("----------STATE: : LuclSM : ? : MSG_OXGUI_CLOSE_REQUEST : %p", static_cast<void *>(this));
    // The machine's address goes with its id: gSM unregisters only the machine that ended.
    const SmKillMsg kill{static_cast<uint8_t>(SM_ID_LUCLSM), this};
    PostSM(SM_ID_GSM, MSG_SM_KILLSM, &kill, sizeof kill);
    // The dispatch has no case for this state, so no handler runs any more while the machine waits
    // to be deleted; payloads that still arrive are freed.
    state = ST_LUCL_ENDED;
  }
  return 0;
}

void LuclSM::Undefined(int message) {
  LogWrite("----------STATE: : LuclSM : %s : default %p", StateName(state), static_cast<void *>(this));
  LogWrite("ERROR_OXSM : LuclSM : %s : Message : Undefined Message: %d", StateName(state), message);
}

bool LuclSM::OnInit(int message) {
  if (message != MSG_SM_INIT) return false;
  LogWrite("----------STATE: : LuclSM : ST_LUCL_INIT : MSG_LUCL_START %p", static_cast<void *>(this));
  // The server thread starts here, but page commands are not taken until MSG_LUCL_START leads out
  // of ST_LUCL_DISABLED.
  websocketServerStartThread();
  state = ST_LUCL_DISABLED;
  return true;
}

bool LuclSM::OnDisabled(int message) {
  if (message != MSG_LUCL_START) return false;
  LogWriteText("INFO_OXSM : _ConnectedUniqId clear");
  // Forgets the previous page, so the next Connect can claim the machine. The status below goes
  // out with -1 because no page is connected yet.
  _ConnectedUniqId = -1;
  externalUser = 0;
  state = ST_LUCL_NOTCONNECTED;
  Status(lucl_ReadyForConnection, -1).Send();
  return true;
}

// Serves two states. Commands and the wakeup message are taken in both; the messages after the
// state check belong to a connection being set up and count as undefined when none was asked for.
bool LuclSM::OnNotActive(int message, void *payload) {
  const char *name = StateName(state);
  switch (message) {
    case MSG_LUCL_GETCMD:
      CommandNotActive(static_cast<msg_Lucl_t *>(payload));
      return true;
    case MSG_MONITOR_WAKEUP:
      LogWrite("----------STATE: : LuclSM : %s : MSG_MONITOR_WAKEUP", name);
      LuclSM_SendError(kLuclErrorConnectionLost, -1);
      return true;
    default:
      break;
  }
  if (state != ST_LUCL_CONNECTED) return false;
  switch (message) {
    case MSG_LUCL_SENDSTATUS: {
      auto *status = static_cast<msg_Lucl_t *>(payload);
      LogWrite("----------STATE: : LuclSM : ST_LUCL_CONNECTED : MSG_LUCL_SENDSTATUS : type : %d", status->type);
      websocketSendStatus(status);
      // The renderer does not take the share-window list.
      LuclSM_ReleaseStatus(status);
      return true;
    }
    case MSG_MONITOR_CONNECTED: {
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_CONNECTED : MSG_MONITOR_CONNECTED");
      Status s(lucl_ReadyForAuthentication, _ConnectedUniqId);
      s.rec.body.checkcloudconnection.value = 1;
      s.Send();
      // From here commands are sorted by CommandActive, and a repeated lucl_Connect is refused.
      state = ST_LUCL_ACTIVE;
      return true;
    }
    case MSG_MONITOR_GETCONFIGPROV_OK:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_CONNECTED : MSG_MONITOR_GETCONFIGPROV_OK");
      SendVerifiedUserOk(_ConnectedUniqId);
      state = ST_LUCL_ACTIVE;
      return true;
    case MSG_MGMT_BAD_AUTH:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_CONNECTED : MSG_MGMT_BAD_AUTH");
      SendVerifiedUserKo(_ConnectedUniqId);
      // A refused token also leads to the active state, since that is where lucl_RegisterUserJWT
      // is accepted and the page can try another token.
      state = ST_LUCL_ACTIVE;
      return true;
    default:
      return false;
  }
}

// A return means the command is settled, with or without an answer. A break leads to the end,
// where the command is released and refused: a "createcall" gets kLuclErrorNotConnected before
// lucl_Connect and kLuclErrorConnecting after it.
void LuclSM::CommandNotActive(msg_Lucl_t *cmd) {
  const bool connected = state == ST_LUCL_CONNECTED;
  const char *name = StateName(state);
  LogWrite("----------STATE: : LuclSM : %s : MSG_LUCL_GETCMD : %d,UniqId:%d", name, cmd->type, cmd->uniqId);
  switch (cmd->type) {
    case lucl_CloseDriver:
      LogWrite("----------STATE: : LuclSM : %s : MSG_LUCL_GETCMD : lucl_CloseDriver", name);
      PostSM(SM_ID_GSM, MSG_CLOSE_REZUZUZ);
      return;
    case lucl_Connect:
      Connect(cmd);
      return;
    case lucl_CoreDump:
    case lucl_CoreDumpJS:
    case lucl_CoreDumpText:
    case lucl_LogErrorString:
      Diagnostic(cmd);
      return;
    case lucl_CheckCloudConnection:
      if (!connected) break;
      ServiceCommand(cmd);
      return;
    case lucl_Set:
      // Attributes outside the list are ignored without an answer.
      if (SetAllowedBeforeActive(state, cmd->body.set.attribute)) SettingsCommand(cmd);
      return;
    case lucl_ControlCall:
      if (!connected) break;
      // While the connection is being set up, the page may still end a call.
      if (cmd->body.controlcall.node == lucl_Call && cmd->body.controlcall.value == lucl_Stop) {
        LogWriteText("----------STATE: : LuclSM : ST_LUCL_CONNECTED : MSG_LUCL_GETCMD : lucl_ControlCall : stop");
        PostSM(SM_ID_CALLSM, MSG_OXGUI_CALL_HANG_UP);
      }
      // Other control calls are dropped without an answer in this state, but their heap data still
      // has to be freed.
      LuclSM_ReleaseCommand(cmd);
      return;
    case lucl_Toast:
      return;
    case lucl_Localization:
      SettingsCommand(cmd);
      return;
    default:
      break;
  }
  LuclSM_ReleaseCommand(cmd);
  LuclSM_SendError(connected ? kLuclErrorConnecting : kLuclErrorNotConnected, cmd->uniqId);
}

void LuclSM::Connect(msg_Lucl_t *cmd) {
  const lucl_Connect_t &c = cmd->body.connect;
  if (state == ST_LUCL_CONNECTED) {
    LogWrite("----------STATE: : LuclSM : ST_LUCL_CONNECTED : MSG_LUCL_GETCMD : lucl_Connect : uniqid=%d", cmd->uniqId);
    // The same page repeating its request is ignored without an error; a different uniqId is
    // refused, as the machine serves one page at a time.
    if (cmd->uniqId == _ConnectedUniqId) return;
    LogWrite("ERROR_OXSM : LuclSM : ST_LUCL_CONNECTED : MSG_LUCL_GETCMD : lucl_Connect : uniqid already connected : %d",
             _ConnectedUniqId);
    LuclSM_SendError(kLuclErrorRefused, cmd->uniqId);
    return;
  }
  // One byte longer than the field, so the text ends in a NUL even when the field is completely
  // filled.
  char hap[sizeof c.hap + 1];
  std::memcpy(hap, c.hap, sizeof c.hap);
  hap[sizeof c.hap] = '\0';
  LogWrite("----------STATE: : LuclSM : ST_LUCL_NOTCONNECTED : MSG_LUCL_GETCMD : lucl_Connect : hapoverride:%s, "
           "portoverride:%u %p",
           hap, static_cast<unsigned>(c.port), static_cast<void *>(this));
  GlobalParams_CopyText(GlobalParams.hapPath, hap);
  GlobalParams.hapPortOverride = c.port;
  GlobalParams.sslMode = c.ssl;
  GlobalParams.corePlatform = c.core;
  std::memcpy(GlobalParams.registrationToken, c.jwt, sizeof GlobalParams.registrationToken);
  // The copy takes a fixed number of bytes, so a token filling the buffer would have no end
  // without this; its last byte is given up.
  GlobalParams.registrationToken[sizeof GlobalParams.registrationToken - 1] = '\0';
  if (_ConnectedUniqId != -1) LogWriteText("ERROR_OXSM : _ConnectedUniqId not empty!");
  // Stored before the connection is started, because the answers that follow are addressed with
  // it.
  _ConnectedUniqId = cmd->uniqId;
  LogWrite("INFO_OXSM : _ConnectedUniqId = %d", _ConnectedUniqId);
  PostSM(SM_ID_CONNECTSM, MSG_MONITOR_STARTCONNECT);
  state = ST_LUCL_CONNECTED;
}

bool LuclSM::OnActive(int message, void *payload) {
  switch (message) {
    case MSG_LUCL_GETCMD:
      CommandActive(static_cast<msg_Lucl_t *>(payload));
      return true;
    case MSG_LUCL_SENDSTATUS:
      RelayActive(static_cast<msg_Lucl_t *>(payload));
      return true;
    case MSG_MONITOR_WAKEUP:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_MONITOR_WAKEUP");
      LuclSM_SendError(kLuclErrorConnectionLost, -1);
      return true;
    case MSG_MONITOR_GETCONFIGPROV_OK:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_MONITOR_GETCONFIGPROV_OK");
      SendVerifiedUserOk(_ConnectedUniqId);
      return true;
    case MSG_MGMT_BAD_AUTH:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_MGMT_BAD_AUTH");
      SendVerifiedUserKo(_ConnectedUniqId);
      return true;
    case MSG_MONITOR_RESET:
      // The engine callbacks report the disconnection themselves.
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_MONITOR_RESET");
      // Back to connected, not to not connected: the page keeps its _ConnectedUniqId, and a later
      // MSG_MONITOR_CONNECTED makes the machine active again without a new lucl_Connect.
      state = ST_LUCL_CONNECTED;
      return true;
    case MSG_MONITOR_STANDBY:
    case MSG_MONITOR_ERROR:
      LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : %s", boMessageTypeName(message));
      // Unlike a reset, these two need a notice from here. The state changes in the same way.
      LuclSM_SendError(kLuclErrorConnectionLost, -1);
      state = ST_LUCL_CONNECTED;
      return true;
    case MSG_OXPHONE_REGISTER_OK:
    case MSG_OXPHONE_REGISTER_KO:
      LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : %s", boMessageTypeName(message));
      // The audio state goes out before the SIP result, whether registration succeeded or not.
      SendAudioStatus();
      SendNodeStatus(lucl_Sip, message == MSG_OXPHONE_REGISTER_OK ? lucl_OK : lucl_KO, _ConnectedUniqId);
      return true;
    case MSG_OXMEDIAAUDIO_DEVICEUPDATE:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_OXMEDIAAUDIO_DEVICEUPDATE");
      SendAudioStatus();
      return true;
    case MSG_OXGUI_VIDEOSAVE_COMPLETE:
      SaveCompleteNotice(1);
      return true;
    case MSG_OXGUI_SHARESAVE_COMPLETE:
      SaveCompleteNotice(2);
      return true;
    case MSG_OXGUI_SAVEDATATOJS:
      // Without a payload there is nothing to save. Returning false has it logged as undefined,
      // and message() skips the free for a null payload.
      if (payload == nullptr) return false;
      SaveDataToJS(payload);
      return true;
    default:
      return false;
  }
}

void LuclSM::SendAudioStatus() {
  // Set by the audio device test: devices of both kinds were found.
  SendNodeStatus(lucl_Audio, GlobalParams.audioDevicesAvailable != 0 ? lucl_OK : lucl_KO, _ConnectedUniqId);
}

// The groups are tried in this order and the first match wins, so a type belongs in one group
// only. The switch holds what remains; a type found nowhere is released, refused and logged.
void LuclSM::CommandActive(msg_Lucl_t *cmd) {
  const int type = cmd->type;
  LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD switch: %d", type);
  if (IsDiagnostic(type)) {
    Diagnostic(cmd);
    return;
  }
  if (IsCallCommand(type)) {
    CallCommand(cmd);
    return;
  }
  if (IsSettingsCommand(type)) {
    SettingsCommand(cmd);
    return;
  }
  if (IsServiceCommand(type)) {
    ServiceCommand(cmd);
    return;
  }
  switch (type) {
    case lucl_Reset:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Reset");
      // The page is told before the restart is requested, while the connection still exists.
      Status(lucl_Reset, -1).Send();
      PostSM(SM_ID_GSM, MSG_RESTART_REZUZUZ);
      return;
    case lucl_CloseDriver:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_CloseDriver");
      PostSM(SM_ID_GSM, MSG_CLOSE_REZUZUZ);
      return;
    case lucl_Connect: {
      char hap[sizeof cmd->body.connect.hap + 1];
      std::memcpy(hap, cmd->body.connect.hap, sizeof cmd->body.connect.hap);
      hap[sizeof cmd->body.connect.hap] = '\0';
      LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Connect : hapoverride:%s, "
               "DISCARDED  %p",
               hap, static_cast<void *>(this));
      LogWriteText("ERROR_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Connect : discard!!!!");
      // The running connection and its uniqId are left as they are; the error goes to the uniqId
      // that asked.
      LuclSM_SendError(kLuclErrorConnectWhileActive, cmd->uniqId);
      return;
    }
    case lucl_VerifyUser:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_VerifyUser : DEPRECATED");
      return;
    case lucl_RegisterUserJWT:
      RegisterUserJWT(cmd);
      return;
    case lucl_Blob:
      BlobFromPage(cmd);
      return;
    case lucl_GetBlobPart:  // served in the shared tail
    case lucl_Toast:
    case lucl_ClearToasts:
    case lucl_SetGeometry:
      return;
    case lucl_StartProcess:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_StartProcess");
      return;
    case lucl_StopProcess:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_StopProcess");
      return;
    default:
      break;
  }
  LuclSM_ReleaseCommand(cmd);
  LuclSM_SendError(kLuclErrorRefused, cmd->uniqId);
  LogWrite("ERROR_OXSM : LuclSM : ST_LUCL_ACTIVE : Message : Undefined Message: %d", MSG_LUCL_GETCMD);
}

// Checks the plugin version the page expects, then registers its token. Success sends nothing from
// here: the OK follows when MSG_MONITOR_GETCONFIGPROV_OK arrives, while a failure is answered at
// once.
void LuclSM::RegisterUserJWT(msg_Lucl_t *cmd) {
  lucl_RegisterUserJWT_t &r = cmd->body.registeruserjwt;
  // The parser terminates its texts; a record filled elsewhere may not.
  r.plugin[sizeof r.plugin - 1] = '\0';
  r.updater[sizeof r.updater - 1] = '\0';
  r.jwt[sizeof r.jwt - 1] = '\0';
  LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_RegisterUserJWT : PluginVersion:%s, "
           "Updater:%s",
           r.plugin, r.updater);
  // An empty version skips the check. On a mismatch an updater name starts the update and ends the
  // command without registering; with no updater the page is told the required version and
  // registration goes on.
  if (r.plugin[0] != '\0' && std::strcmp(r.plugin, kLuclClientVersion) != 0) {
    LogWriteText("REPORT_OXSM : Plugin Update requested");
    if (r.updater[0] != '\0') {
      char url[256] = {};
      std::snprintf(url, sizeof url, "https://%s/%s", PLV_UPDATE_HOST, r.updater);
      // The buffer is zeroed and sent at its full size, so the receiver gets a terminated text
      // whatever its length.
      Oxbo_SendMessage(SM_ID_GSM, MSG_AUTO_UPDATE_START, url, sizeof url);
      return;
    }
    Status s(lucl_PluginMismatch, cmd->uniqId);
    std::snprintf(s.rec.body.pluginmismatch.required, sizeof s.rec.body.pluginmismatch.required, "%s", r.plugin);
    s.Send();
  }
  std::memcpy(GlobalParams.registrationToken, r.jwt, sizeof GlobalParams.registrationToken);
  const int result = VUDA_RegisterJWT(r.jwt);
  if (result == -1) {
    SendVerifiedUserKo(_ConnectedUniqId);
    return;
  }
  // -1 was handled above, so 0 means an internal user and other results an external one.
  externalUser = result != 0 ? 1 : 0;
}

void LuclSM::RelayActive(msg_Lucl_t *status) {
  LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_SENDSTATUS : type : %d", status->type);
  if (IsPassThrough(status->type)) {
    // Senders need not know which page is connected; their own uniqId is replaced.
    status->uniqId = _ConnectedUniqId;
    websocketSendStatus(status);
    // No release is needed: for chat room details, the one type of this group with heap lists, the
    // renderer frees them.
    return;
  }
  switch (status->type) {
    case lucl_Set: {
      char value[sizeof status->body.set.value + 1];
      std::memcpy(value, status->body.set.value, sizeof status->body.set.value);
      value[sizeof status->body.set.value] = '\0';
      LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_SENDSTATUS : lucl_Set : %s", value);
      websocketSendStatus(status);
      return;
    }
    case lucl_CreatedCall:
      RelayCreatedCall(status);
      return;
    case lucl_StatusCall:
      RelayStatusCall(status);
      return;
    default:
      LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_SENDSTATUS : default : type : %d", status->type);
      // A dropped status never reaches the renderer, so its heap parts must be freed here.
      LuclSM_ReleaseStatus(status);
      return;
  }
}

// Decides whether a reported call was asked for by the page, came from outside or was refused,
// sets up the call machine for an incoming one, and then tells the page in each case.
void LuclSM::RelayCreatedCall(msg_Lucl_t *status) {
  lucl_CreatedCall_t &c = status->body.createdcall;
  c.remote[sizeof c.remote - 1] = '\0';
  c.displayname[sizeof c.displayname - 1] = '\0';
  LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_SENDSTATUS : lucl_CreatedCall : id:%d, out:%d, "
           "uri:%s, uniqId:%d",
           c.callId, c.direction, c.remote, status->uniqId);
  // The bridge calls a call outgoing whenever a call machine exists; without a "createcall"
  // that machine is a preview and the call comes from outside. (A refused "createcall" has
  // no call id.)
  if (c.callId >= 0) {
    // With call id 7 reported as outgoing and no "createcall" pending, direction becomes 0 and the
    // call is treated as incoming. Either way the request counts as answered, so the next call is
    // judged afresh.
    if (c.direction != 0 && !outgoingAsked) c.direction = 0;
    outgoingAsked = false;
    askedMachine = nullptr;
  } else if (status->uniqId < 0 && outgoingAsked) {
    // The engine's refusal of the call it had taken (the service said no after
    // VUDA_CallCreate returned 0): the page's "createcall" gets its answer, and the call
    // machine made for the call goes, so that the next "createcall" is not refused.
    outgoingAsked = false;
    LogWriteText("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_SENDSTATUS : lucl_CreatedCall : refused by the "
                 "service");
    SM *machine = askedMachine;
    // Cleared before the machine is deleted or told to end, so that no pointer to it is left
    // behind.
    askedMachine = nullptr;
    // Only the machine made for this call: a follow-up call's refusal leaves the running
    // call alone.
    if (machine != nullptr && OxboEngine_getSMPtr(SM_ID_CALLSM) == machine) {
      if (machine->state == 1) {
        // Still in its initial state: nothing was asked of it, so it goes at once.
        delete machine;
      } else {
        // The page started it early: it ends as any call does, closing its window.
        const uint32_t ended = CALLSTATUS_ENDED;
        PostSM(SM_ID_CALLSM, MSG_MUCLCALL_STATUS, &ended, sizeof ended);
      }
    }
    LogCallClear();
  }
  if (c.direction != 0) {
    GlobalParams_CopyText(c.displayname, callDisplayName.toUtf8().constData());
    // A refused call has a negative id and must not replace the id the page already knows.
    if (c.callId >= 0) pageCallId = c.callId;
  } else if (OxboEngine_getSMPtr(SM_ID_CALLSM) != nullptr) {
    // One call machine at a time: a second incoming call is refused here and the running
    // call (or preview) is left alone; the page still learns of the call.
    LogWrite("ERROR_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_SENDSTATUS : lucl_CreatedCall : call %d refused, a call "
             "is under way",
             c.callId);
  } else {
    endingMachine = nullptr;
    // The call machine has to exist before MSG_GSM_CALL_IN is posted to its id a few lines below.
    if (g_Services.createCallSM != nullptr) g_Services.createCallSM(1);
    // Set for an accepted incoming call. The branch for a refused second call leaves it alone, so
    // it still names the running call.
    pageCallId = c.callId;
    luclCallIn_t in;
    std::memset(&in, 0, sizeof in);
    // Copies the size of the target, with the source terminated at the top of the method.
    std::memcpy(in.remote, c.remote, sizeof in.remote);
    in.callId = c.callId;
    GlobalParams_CopyText(in.displayname, c.displayname);
    PostSM(SM_ID_CALLSM, MSG_GSM_CALL_IN, &in, sizeof in);
  }
  status->uniqId = _ConnectedUniqId;
  callKind = c.callKind;
  websocketSendStatus(status);
}

// Completes a call status with the page's id and call id, keeps the call fields in step and sends
// it. Share lists are split into single statuses.
void LuclSM::RelayStatusCall(msg_Lucl_t *status) {
  lucl_StatusCall_t &sc = status->body.statuscall;
  LogWrite("----------STATE: : LuclSM : ? : MSG_LUCL_SENDSTATUS lucl_StatusCall : cmd:%d, action:%d", sc.node, sc.value);
  status->uniqId = _ConnectedUniqId;
  // The call machine learns its call id when the page starts the call: a call that ends (or
  // proceeds) before that still carries the id the page was given.
  if (sc.callId < 0 && pageCallId >= 0) sc.callId = pageCallId;
  // A call that ends before the engine reported it is no longer awaited.
  if (sc.node == lucl_Call && sc.value == lucl_Terminated) {
    outgoingAsked = false;
    askedMachine = nullptr;
    // Cleared after the id was filled in above, so the ending status itself still carries it: with
    // callId -1 and pageCallId 12 the page is told that call 12 ended. Later statuses no longer
    // inherit 12.
    pageCallId = -1;
    endingMachine = OxboEngine_getSMPtr(SM_ID_CALLSM);
  }
  if (sc.node != lucl_ShareList) {
    // The renderer frees the participants of such a status, so no release follows.
    websocketSendStatus(status);
    return;
  }
  // One status per shareable window, numbered from 1; the list is ours to free.
  auto *entries = reinterpret_cast<const lucl_ShareListEntry_t *>(sc.windowHandle);
  // A missing list or a count that is not positive sends no status at all.
  const int count = entries != nullptr && sc.itemCount > 0 ? sc.itemCount : 0;
  for (int i = 0; i < count; ++i) {
    msg_Lucl_t copy;
    std::memcpy(&copy, status, sizeof copy);
    // The renderer frees the participants of what it prints. If the copies shared the pointer, the
    // same block would be freed for each window.
    copy.body.statuscall.participants = nullptr;
    // itemCount stays the total, so three windows give three statuses with nitems 3 and index 1, 2
    // and 3.
    copy.body.statuscall.count = i + 1;
    // The field held the address of the list; in the copy it becomes the window's own handle,
    // which the renderer prints as the id.
    copy.body.statuscall.windowHandle = static_cast<uintptr_t>(entries[i].window);
    // The text is cleared and at most its size minus one is copied, so it ends in a NUL. A title
    // cut within a character is trimmed later by the renderer.
    std::memset(copy.body.statuscall.text, 0, sizeof copy.body.statuscall.text);
    std::memcpy(copy.body.statuscall.text, entries[i].title,
                strnlen(entries[i].title, sizeof copy.body.statuscall.text - 1));
    websocketSendStatus(&copy);
  }
  // The loop reads from the list, so it is freed after the last window, together with the
  // participants.
  LuclSM_ReleaseStatus(status);
}

void LuclSM::SaveCompleteNotice(int subtype) {
  LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : %s",
           boMessageTypeName(subtype == 1 ? MSG_OXGUI_VIDEOSAVE_COMPLETE : MSG_OXGUI_SHARESAVE_COMPLETE));
  // Subtype 1 is rendered as "video" and 2 as "share". The total stays 0 from the zeroed record,
  // which makes the renderer write "local" and no id.
  Status s(lucl_Blob, _ConnectedUniqId);
  s.rec.body.blob.subtype = subtype;
  s.Send();
}
