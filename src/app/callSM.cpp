// callSM: life cycle, states, call set-up and tear-down, and the engine's call events.
// The commands of a running call are in callSMCommands.cpp, the window session and the
// conference state in CallSession.cpp.
#include "app/callSM.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SmKill.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "vuda/internal/vuda_codes.h"

namespace {

// Marker text that the constructor and destructor log beside the object's address, so the creation
// and deletion of one machine can be paired in the log.
constexpr char kAmpersands[] =
    "&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&";

// Machines that finished and wait for deletion (engine thread only).
std::vector<callSM *> g_Finished;

// Both incoming states give the same name, so the log does not tell them apart. ST_CALLSM_ENDED
// has no case because message() returns before stateMessage() can log it.
const char *StateName(int state) {
  switch (state) {
    case ST_CALLSM_INIT: return "ST_CALLSM_INIT";
    case ST_CALLSM_INIT_CALL_OUT: return "ST_CALLSM_INIT_CALL_OUT";
    case ST_CALLSM_CALL_IN:
    case ST_CALLSM_CALL_IN_AUTOANSWER: return "ST_CALLSM_CALL_IN";
    case ST_CALLSM_ACTIVE_CALL: return "ST_CALLSM_ACTIVE_CALL";
    case ST_CALLSM_CLOSING: return "ST_CALLSM_CLOSING";
    case ST_CALLSM_INIT_VIDEOPREVIEW: return "ST_CALLSM_INIT_VIDEOPREVIEW";
    default: return "?";
  }
}

// The state is passed in as text because the handlers that run in any state have no single name to
// give and pass "?".
void Trace(const char *state, int message) {
  LogWrite("----------STATE: : callSM : %s : %s", state, boMessageTypeName(message));
}

// Reads a payload of `n` bytes, or zeros when the message carried none.
template <typename T>
T Read(const void *payload) {
  // Copying the bytes avoids any alignment demand on the payload. No length is passed in, so a
  // non-null payload must hold at least sizeof(T) bytes.
  T value{};
  if (payload != nullptr) std::memcpy(&value, payload, sizeof value);
  return value;
}

}  // namespace

// Besides its own fields, the constructor resets the per-call part of GlobalParams, so creating a
// machine overwrites what a call still running would be using. Finish the old machine before
// creating the next.
callSM::callSM(int initialState) : QObject(nullptr), SM(initialState) {
  OxboEngine_RegisterSM(SM_ID_CALLSM, this);
  LogWriteText("REPORT_OXSM : callSM : callSM");
  LogWrite("INFO_OXSM : %s Adresse SM  New callSM: %p", kAmpersands, static_cast<void *>(this));
  sessionFlags = 0;
  participantCount = 0;
  callWindowObject = nullptr;
  muted = 0;
  videoRequested = 0;
  dataChannelReported = 0;
  videoCount = -1;
  ownIndex = 0;
  for (int32_t &f : floorList) f = -1;
  lockedSpeaker = -1;
  for (ConfParticipant *&p : participants) p = nullptr;
  // -1 means that no call id is known yet; the hang-up handling tests for callId >= 0 before it
  // prefers this field to the id in the message.
  callId = -1;
  conference = 0;
  incoming = 0;
  preview = 0;
  std::memset(sipCallId, 0, sizeof sipCallId);
  racPending = 0;
  // These flags cover a window that arrives late. windowRequested is set from the request until
  // the answer, closeOnArrival when the call ends in between, and previewStopping once a preview
  // was told to stop.
  windowRequested = 0;
  closeOnArrival = 0;
  previewStopping = 0;

  // Per-call settings.
  GlobalParams.windowSizeMode = std::strcmp(GlobalParams.startupSize, "wide") == 0 ? 35 : 34;
  GlobalParams.portraitMode = 0;
  // Both pointer modes and the current colour restart from annotationColour, so a colour left in
  // these fields by an earlier call does not carry over.
  GlobalParams.callPointerMode.type = 0;
  GlobalParams.callPointerMode.colour = static_cast<int32_t>(GlobalParams.annotationColour);
  GlobalParams.callPointerMode.size = 12;
  GlobalParams.sharePointerMode.type = 0;
  GlobalParams.sharePointerMode.colour = static_cast<int32_t>(GlobalParams.annotationColour);
  GlobalParams.sharePointerMode.size = 12;
  GlobalParams.currentAnnotationColour = GlobalParams.annotationColour;
  GlobalParams.ownParticipantIndex = 0;
  GlobalParams.shareRemoteCaps = 15;
  GlobalParams_Store(GlobalParams.keepZOrder, 0);
  GlobalParams.sharerParamsStatus = 0;
  GlobalParams.sharerParams = nullptr;

  GuiLink &gui = CallGui();
  if (!gui.hasOwnAvatar()) {
    // The colour is split into three bytes from high to low: 0x3366CC gives 51, 102, 204. This
    // avatar, index -1, is built when the GUI has none yet, so an existing one survives from call
    // to call.
    const uint32_t c = GlobalParams.myColour;
    gui.buildAvatar(-1, nullptr, 0, GlobalParams.ownAvatarName, static_cast<uint8_t>(c >> 16),
                    static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c));
  }
  // Indexes 0 to 7 get a grey placeholder without picture or name for each new machine, unlike the
  // own avatar above, which is kept.
  for (int i = 0; i < 8; ++i) gui.buildAvatar(i, nullptr, 0, nullptr, 160, 160, 160);
  LogWriteText("INFO_OXSM : callSM : callSM end");
}

// Runs from callSM_DeleteFinished(), after finish() has queued the machine, and not while one of
// its own methods is still on the stack.
callSM::~callSM() {
  LogWriteText("REPORT_OXSM : callSM : ~callSM");
  LogWrite("INFO_OXSM : %s Adresse SM  Del callSM: %p", kAmpersands, static_cast<void *>(this));
  // Participants still listed when the call ended are ours alone by now.
  for (ConfParticipant *&p : participants) {
    // The entries must come from malloc or a relative of it, not from new. Empty slots are null,
    // which free accepts.
    std::free(p);
    p = nullptr;
  }
  // The slot is cleared only while it still points to this object; otherwise deleting an old
  // machine would unregister a newer one.
  if (OxboEngine_getSMPtr(SM_ID_CALLSM) == this) OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr);
  LogWriteText("INFO_OXSM : callSM : ~callSM : end");
}

// The list is swapped into a local one before the deletions, so g_Finished is already empty when
// the destructors run and the loop cannot be disturbed by a change to it.
void callSM_DeleteFinished() {
  std::vector<callSM *> finished;
  finished.swap(g_Finished);
  for (callSM *sm : finished) delete sm;
}

// Finished machines are deleted first, so their destructors are done before the new constructor
// registers itself and resets the shared settings. The caller must not delete the returned machine
// once finish() has run, because g_Finished then holds it.
SM *callSM_Create(int state) {
  callSM_DeleteFinished();
  return new callSM(state);
}

// Dispatches one message in three steps: anyStateBefore() sees it first, then stateMessage() may
// consume it, and what is left goes to anyStateAfter(). The result is 0 in each case, so a caller
// cannot learn from it whether the message was handled.
int callSM::message(int message, void *payload) {
  LogWrite("REPORT_OXSM : callSM : Message : %d, SM : %p, state:%d", message, static_cast<void *>(this), state);
  if (state == ST_CALLSM_ENDED) {
    // Finished: gSM is unregistering it; a heap picture that still reached it is freed.
    if (message == MSG_OXGUI_START_OXSHARE_FROMURL) std::free(Read<callPictureShare_t>(payload).bytes);
    LogWriteText("----------STATE: : callSM : default ");
    return 0;
  }
  // This also sees the messages that the current state consumes afterwards, and it may run before
  // a state change that the same message causes.
  anyStateBefore(message, payload);
  if (stateMessage(message, payload)) return 0;
  // A picture handed over outside an active call has no one else to free it.
  if (message == MSG_OXGUI_START_OXSHARE_FROMURL) std::free(Read<callPictureShare_t>(payload).bytes);
  // A share picture's bytes are already freed here, so a handler added to anyStateAfter() must not
  // read them.
  anyStateAfter(message, payload);
  return 0;
}

// Holds the state transitions and returns true when the message is used up. A call goes from INIT
// through one of the waiting states to ACTIVE_CALL when its window answers; endOfCall() moves it
// to CLOSING, and the window's close confirmation leads to finish(). False hands the message back
// to message() for the handling common to all states.
bool callSM::stateMessage(int message, void *payload) {
  switch (state) {
    case ST_CALLSM_INIT:
      switch (message) {
        case MSG_GSM_CALL_IN:
        case MSG_GSM_CALL_IN_AUTOANSWER: {
          LogWriteText("----------STATE: : callSM : ST_CALLSM_INIT : MSG_GSM_CALL_IN(_AUTOANSWER)");
          // The incoming-call record: the call id at byte 128.
          int32_t id = -1;
          // Without a payload the id stays -1. With one, at least 132 bytes must be readable: 128
          // before the id and 4 for the id itself.
          if (payload != nullptr) std::memcpy(&id, static_cast<const char *>(payload) + 128, sizeof id);
          callId = id;
          incoming = 1;
          sessionFlags = kSessionThumb;
          // The state changes after this call, so the window's answer has to come as a later
          // message. ST_CALLSM_INIT has no case for MSG_OXGUI_INIT_WINDOW_OK.
          askWindow();
          state = message == MSG_GSM_CALL_IN ? ST_CALLSM_CALL_IN : ST_CALLSM_CALL_IN_AUTOANSWER;
          LogWriteText("INFO_OXSM : callSM : ST_CALLSM_INIT : MSG_GSM_CALL_IN(_AUTOANSWER) end ");
          return true;
        }
        case MSG_OXGUI_CALL_START: {
          const auto start = Read<callStart_t>(payload);
          // The extra zero byte ends the string even when the target fills its field completely.
          char target[sizeof start.target + 1] = {};
          std::memcpy(target, start.target, sizeof start.target);
          LogWrite("----------STATE: : callSM : ST_CALLSM_INIT : MSG_GSM_CALL_OUT : %s", target);
          conference = (start.callType == CALLTYPE_ATTENDEE || start.callType == CALLTYPE_HOST) ? 1 : 0;
          CallMedia().setVideoNtoN(conference);
          sessionFlags = kSessionThumb;
          // The media choices are only stored here; startOrAnswer() uses them once the window has
          // answered.
          muted = start.noAudio;
          videoRequested = start.video;
          callId = start.callId;
          askWindow();
          state = ST_CALLSM_INIT_CALL_OUT;
          LogWriteText("INFO_OXSM : callSM : ST_CALLSM_INIT : MSG_GSM_CALL_OUT end ");
          return true;
        }
        case MSG_OXGUI_VIDEOPREVIEW:
          Trace("ST_CALLSM_INIT", message);
          sessionFlags = kSessionWide;
          // A preview has no peer, so both fields are cleared, including the 15 that the
          // constructor put into shareRemoteCaps.
          GlobalParams.remoteCaps = 0;
          GlobalParams.shareRemoteCaps = 0;
          // Later code branches on this flag: endOfCall() sends no call status for a preview, and
          // a hang-up stops the preview instead of asking the engine to end a call.
          preview = 1;
          askWindow();
          state = ST_CALLSM_INIT_VIDEOPREVIEW;
          LogWriteText("INFO_OXSM : callSM : ST_CALLSM_INIT : MSG_OXGUI_VIDEOPREVIEW end ");
          return true;
        default:
          break;
      }
      break;
    case ST_CALLSM_INIT_CALL_OUT:
      if (message == MSG_OXGUI_INIT_WINDOW_OK) {
        Trace("ST_CALLSM_INIT_CALL_OUT", message);
        windowReady(payload);
        sessionFlags = kSessionThumb;
        updateSessionState();
        // Null means that no newer answer exists, so the choices saved from MSG_OXGUI_CALL_START
        // apply. The call is placed even if the window came back null.
        startOrAnswer(nullptr);
        state = ST_CALLSM_ACTIVE_CALL;
        LogWriteText("INFO_OXSM : callSM : ST_CALLSM_INIT_CALL_OUT : MSG_OXGUI_INIT_WINDOW_OK end ");
        return true;
      }
      break;
    case ST_CALLSM_CALL_IN:
    case ST_CALLSM_CALL_IN_AUTOANSWER:
      // The page may answer before the window exists. Its choices are kept and the state becomes
      // the auto-answer one, so the window's arrival completes the answer. A second
      // MSG_OXGUI_CALL_START no longer matches here, and the first choices stand.
      if (message == MSG_OXGUI_CALL_START && state == ST_CALLSM_CALL_IN) {
        Trace("ST_CALLSM_CALL_IN", message);
        const auto start = Read<callStart_t>(payload);
        videoRequested = start.video;
        muted = start.noAudio;
        state = ST_CALLSM_CALL_IN_AUTOANSWER;
        return true;
      }
      if (message == MSG_OXGUI_INIT_WINDOW_OK) {
        Trace("ST_CALLSM_CALL_IN", message);
        windowReady(payload);
        sessionFlags = kSessionThumb;
        updateSessionState();
        if (state == ST_CALLSM_CALL_IN_AUTOANSWER) {
          callStart_t answer{};
          answer.video = videoRequested;
          answer.noAudio = muted;
          // The saved answer is sent to this machine as a message, so it takes the same way as an
          // answer that the page gives after the window is up.
          Oxbo_SendMessage(SM_ID_CALLSM, MSG_OXGUI_CALL_START, &answer, sizeof answer);
        }
        // This state means that the window has answered, not that the call is connected: an
        // incoming call that nobody has accepted yet also waits here for MSG_OXGUI_CALL_START.
        state = ST_CALLSM_ACTIVE_CALL;
        LogWriteText("INFO_OXSM : callSM : ST_CALLSM_CALL_IN : MSG_OXGUI_INIT_WINDOW_OK end ");
        return true;
      }
      break;
    case ST_CALLSM_INIT_VIDEOPREVIEW:
      if (message == MSG_OXGUI_INIT_WINDOW_OK) {
        Trace("ST_CALLSM_INIT_VIDEOPREVIEW", message);
        windowReady(payload);
        updateSessionState();
        // The preview sets these bits itself. With the local video bit already set, a later
        // MSG_MUCLVIDEO_START for sending makes mediaEvent() report no start to the page.
        sessionFlags |= kSessionLocalVideo | kSessionLayoutActive;
        updateSessionState();
        if (callWindowObject != nullptr) CallGui().displayWindow(callWindowObject);
        // A preview stopped while its window was on the way stays stopped: its end report
        // is queued behind this message, and a camera started now would outlive the call.
        if (!previewStopping) {
          CallMedia().startVideoPreview();
          CallMedia().videoUpdateCallBack(callId, callWindowObject);
        }
        // The state advances even for a preview that was stopped early; its end report then finds
        // callWindowObject set and closes the window through endOfCall().
        state = ST_CALLSM_ACTIVE_CALL;
        LogWriteText("INFO_OXSM : callSM : ST_CALLSM_INIT_VIDEOPREVIEW : MSG_OXGUI_INIT_WINDOW_OK end ");
        return true;
      }
      break;
    case ST_CALLSM_ACTIVE_CALL:
      if (activeMessage(message, payload)) return true;
      break;
    case ST_CALLSM_CLOSING:
      if (message == MSG_OXGUI_INIT_WINDOW_OK && closeOnArrival) {
        // The window asked for before the call ended: close it now that it exists.
        Trace("ST_CALLSM_CLOSING", message);
        QObject *window = Read<QObject *>(payload);
        windowRequested = 0;
        // Must be cleared before the close confirmation arrives, because the branch below does not
        // accept MSG_OXGUI_CLOSE_WINDOW_OK while this flag is set.
        closeOnArrival = 0;
        if (window != nullptr) {
          CallGui().closeWindow(window);
        } else {
          // With no window nothing would confirm a close, so the machine sends the confirmation to
          // itself; otherwise it would stay in ST_CALLSM_CLOSING.
          Oxbo_SendMessageSM(SM_ID_CALLSM, MSG_OXGUI_CLOSE_WINDOW_OK, nullptr, 0);
        }
        return true;
      }
      // While a requested window is still on its way a confirmation is not accepted: finishing now
      // would leave that window with no machine to close it.
      if (message == MSG_OXGUI_CLOSE_WINDOW_OK && !closeOnArrival) {
        Trace("ST_CALLSM_CLOSING", message);
        finish();
        return true;
      }
      break;
    default:
      break;
  }
  LogWrite("----------STATE: : callSM : %s : default ", StateName(state));
  return false;
}

// The flag is set before the GUI is asked, so that an end of call before the answer knows a window
// is still to come.
void callSM::askWindow() {
  windowRequested = 1;
  CallGui().initWindow(this);
}

// A null payload or null window also counts as an answer: the request is over, callWindowObject
// stays null, and no receivers are connected.
void callSM::windowReady(void *payload) {
  callWindowObject = Read<QObject *>(payload);
  windowRequested = 0;
  if (callWindowObject != nullptr) CallGui().connectReceivers(this, callWindowObject);
}

// Starts an outgoing call or answers an incoming one with the media the page asked for;
// `start` (when given) carries the page's answer.
void callSM::startOrAnswer(const callStart_t *start) {
  if (start != nullptr) {
    videoRequested = start->video;
    muted = start->noAudio;
  }
  // Video needs both the request and a camera. With video requested but cameraCount 0 the code is
  // 0x41F0, the same as when no video was asked for, so the call still goes ahead.
  const int code = (videoRequested != 0 && GlobalParams.cameraCount > 0) ? 0x4100 : 0x41F0;
  // The low byte of the id is what goes to the engine: callId 258 is passed as 2.
  CallMedia().callControl(code, callId & 0xFF, 255);
}

// The machine cannot delete itself, since message() is still running on it. ST_CALLSM_ENDED makes
// message() drop whatever still arrives, the kill request goes out, and the object waits in
// g_Finished. This must run once per machine, as a second entry would be deleted twice; the ended
// state ensures that.
void callSM::finish() {
  state = ST_CALLSM_ENDED;
  SM_PostKill(SM_ID_CALLSM, this);
  g_Finished.push_back(this);
}

// Reports the end to the page, then starts closing the window. The machine is not finished here:
// that waits for MSG_OXGUI_CLOSE_WINDOW_OK.
void callSM::endOfCall(const void *payload) {
  if (state == ST_CALLSM_CLOSING) {
    // Ended once already: the page was told and the window is on its way out.
    LogWriteText("----------STATE: : callSM : ST_CALLSM_CLOSING : MSG_MUCLCALL_STATUS : already ended");
    return;
  }
  // The word packs the status code in its low half and a signed reason in its high half:
  // 0x00050012 holds code 0x12 and reason 5, and a high half of 0xFFFF reads as -1.
  const auto value = Read<uint32_t>(payload);
  const int code = static_cast<int>(value & 0xFFFF);
  CallMedia().localRecordStop();
  if (!preview) {
    int reason = static_cast<int16_t>(value >> 16);
    // For the two local endings the reason is fixed here and replaces whatever the high half
    // carried.
    if (code == CALLSTATUS_LOCALENDED) reason = lucl_Reason_LocalHangup;
    if (code == CALLSTATUS_LOCALENDED_DEADPARTY) reason = lucl_Reason_NetworkError;
    sendStatus(lucl_Call, lucl_Terminated, reason, sipCallId);
  }
  // Set before the window is closed, so that the confirmation meets the state that handles it and
  // a second end status returns at the top.
  state = ST_CALLSM_CLOSING;
  // One of three ways leads to the confirmation: an existing window is closed, one still on its
  // way is closed when it arrives, and with neither the machine confirms to itself.
  if (callWindowObject != nullptr) {
    CallGui().closeWindow(callWindowObject);
    callWindowObject = nullptr;
  } else if (windowRequested) {
    closeOnArrival = 1;
  } else {
    Oxbo_SendMessageSM(SM_ID_CALLSM, MSG_OXGUI_CLOSE_WINDOW_OK, nullptr, 0);
  }
}

// Handles the engine's call status. The payload starts with a 4-byte word whose low half is the
// code; from byte 4 follows data whose form depends on the code, such as text or a number.
void callSM::callStatus(const void *payload) {
  const auto value = Read<uint32_t>(payload);
  const int code = static_cast<int>(value & 0xFFFF);
  const char *text = payload != nullptr ? static_cast<const char *>(payload) + 4 : "";
  LogWrite("----------STATE: : callSM : ? : MSG_MUCLCALL_STATUS : %x", code);
  CallMediaLink &media = CallMedia();
  switch (code) {
    case CALLSTATUS_ACTIVE: {
      media.videoUpdateCallBack(callId, callWindowObject);
      sendStatus(lucl_Call, lucl_Active, 0, sipCallId);
      // A repeated active status finds the layout already set, so it neither resets the size nor
      // displays the window again.
      if ((sessionFlags & kSessionLayoutMask) != kSessionLayoutActive) {
        // Only the layout byte and the size nibble: video and share bits that arrived
        // before the call became active stay.
        const uint32_t size = std::strcmp(GlobalParams.startupSize, "wide") == 0 ? kSessionWide : kSessionThumb;
        sessionFlags = (sessionFlags & ~(kSessionLayoutMask | kSessionSizeMask)) | size | kSessionLayoutActive;
        // When showCallWindow is 0 or minVideoToShow is not, the window exists but is not
        // displayed at this point.
        if (GlobalParams.showCallWindow != 0 && GlobalParams.minVideoToShow == 0 && callWindowObject != nullptr)
          CallGui().displayWindow(callWindowObject);
      }
      // Sent as a message, so the first mute setting takes the same path as a later mute request.
      // For a conference the setting is applied on CALLSTATUS_JOINMVS instead.
      if (!conference)
        Oxbo_SendMessage(SM_ID_CALLSM, muted != 0 ? MSG_OXGUI_MUTE_ON : MSG_OXGUI_MUTE_OFF, nullptr, 0);
      updateSessionState();
      return;
    }
    case CALLSTATUS_ACTIVE_WEBRTC:
    case CALLSTATUS_ACTIVE_DRIVER:
      // Both codes can arrive in one call; the flag lets the first one send the status and the own
      // avatar, and later ones do nothing.
      if (dataChannelReported == 0) {
        sendStatus(lucl_DataChannel, lucl_Undefined, 0, sipCallId);
        dataChannelReported = 1;
        if (!conference)
          media.avatarSend(GlobalParams.ownAvatarName, GlobalParams.myColour, GlobalParams.ownAvatar,
                           GlobalParams.ownAvatarLength);
      }
      return;
    case CALLSTATUS_ENDED:
    case CALLSTATUS_LOCALENDED:
    case CALLSTATUS_LOCALENDED_DEADPARTY:
      endOfCall(payload);
      return;
    case CALLSTATUS_PROCEEDING:
      sendStatus(lucl_Call, lucl_Proceeding, 0, sipCallId);
      return;
    case CALLSTATUS_JOINMVS:
      // A call that began between two parties can become a conference here. From then on
      // mediaEvent() reads a sharer index and no longer reports the start of remote video.
      conference = 1;
      media.setVideoNtoN(1);
      // The microphone stays as the user left it: joining never unmutes behind their back.
      applyMute();
      incoming = 0;
      return;
    case CALLSTATUS_RECORD_STARTED: {
      char name[256] = {};
      // At most 255 bytes are copied into the zeroed array, so the name is always terminated, and
      // an over-long one is cut.
      if (payload != nullptr) std::memcpy(name, text, strnlen(text, sizeof name - 1));
      sendStatus(lucl_Record, lucl_Start, 0, name);
      return;
    }
    case CALLSTATUS_RECORD_PAUSED:
      sendStatus(lucl_Record, lucl_Stop, 0, "pause request");
      return;
    case CALLSTATUS_RECORD_BOOKMARKED: {
      uint32_t ts = 0;
      // Here the data after the status word is a 4-byte number, not text. The largest value,
      // 4294967295, has ten digits and fits the 16-byte buffer.
      if (payload != nullptr) std::memcpy(&ts, text, sizeof ts);
      char number[16];
      std::snprintf(number, sizeof number, "%u", ts);
      sendStatus(lucl_Record, lucl_Bookmark, 0, number);
      return;
    }
    case CALLSTATUS_RECORD_STOPPED:
      sendStatus(lucl_Record, lucl_Stop, 0, "stop request");
      return;
    case CALLSTATUS_PEER_DISCONNECTED:
    case CALLSTATUS_PEER_RECONNECTED: {
      char peer[256] = {};
      // The peer is named only in a conference, with at most 128 bytes; otherwise the status
      // carries an empty text.
      if (conference && payload != nullptr) std::memcpy(peer, text, strnlen(text, 128));
      sendStatus(lucl_Call, code == CALLSTATUS_PEER_DISCONNECTED ? lucl_PeerDisconnected : lucl_PeerReconnected, 0,
                 peer);
      return;
    }
    default:
      return;
  }
}

// Turns the engine's start and stop events into status reports and session bits. A report is sent
// only when its bit changes, so repeated starts or stops do not reach the page twice.
void callSM::mediaEvent(int message, int value) {
  const bool send = (value & 1) != 0;
  const bool receive = (value & 2) != 0;
  // In a conference bits 8 to 15 name the sharer: value 0x302 has the receive bit set and sharer
  // 3. Otherwise -1 is reported.
  const int sharer = conference ? (value >> 8) & 0xFF : -1;
  // Kept for comparison, so that an event changing both directions updates the session once and
  // one changing nothing does not update it.
  const uint32_t before = sessionFlags;
  switch (message) {
    case MSG_MUCLVIDEO_START:
      if (send && !(sessionFlags & kSessionLocalVideo)) {
        sendStatus(lucl_VideoLocal, lucl_Start);
        sessionFlags |= kSessionLocalVideo;
      }
      if (receive && !conference && !(sessionFlags & kSessionRemoteVideo)) {
        sendStatus(lucl_VideoRemote, lucl_Start);
        sessionFlags |= kSessionRemoteVideo;
      }
      if (sessionFlags != before) updateSessionState();
      return;
    case MSG_MUCLVIDEO_STOP:
      if (send && (sessionFlags & kSessionLocalVideo)) {
        sendStatus(lucl_VideoLocal, lucl_Stop);
        sessionFlags &= ~kSessionLocalVideo;
      }
      // Unlike the start, this does not test for a conference, so remote video that began before
      // the call became one is still reported as stopped.
      if (receive && (sessionFlags & kSessionRemoteVideo)) {
        sendStatus(lucl_VideoRemote, lucl_Stop);
        sessionFlags &= ~kSessionRemoteVideo;
      }
      if (sessionFlags != before) {
        GlobalParams_Store(GlobalParams.keepZOrder, 0);
        updateSessionState();
      }
      return;
    case MSG_MUCLSHARE_START:
      if (send && !(sessionFlags & kSessionLocalShare)) {
        sendStatus(lucl_ShareLocal, lucl_Start);
        sessionFlags |= kSessionLocalShare;
      }
      if (receive && !(sessionFlags & kSessionRemoteShare)) {
        sendStatus(lucl_ShareRemote, lucl_Start, 0, nullptr, sharer);
        sessionFlags |= kSessionRemoteShare;
      }
      if (sessionFlags != before) updateSessionState();
      return;
    case MSG_MUCLSHARE_STOP:
      if (send && (sessionFlags & kSessionLocalShare)) {
        sendStatus(lucl_ShareLocal, lucl_Stop);
        sessionFlags &= ~kSessionLocalShare;
      }
      if (receive && (sessionFlags & kSessionRemoteShare)) {
        sendStatus(lucl_ShareRemote, lucl_Stop, 0, nullptr, sharer);
        sessionFlags &= ~kSessionRemoteShare;
      }
      if (sessionFlags != before) updateSessionState();
      // Cleared on each share stop, whichever direction ended and even if no session bit changed.
      racPending = 0;
      return;
    default:
      return;
  }
}

// Handles what the current state left over, which is why call status, media events and hang-ups
// work without a case in each state.
void callSM::anyStateAfter(int message, void *payload) {
  switch (message) {
    case MSG_MUCLCALL_STATUS:
      callStatus(payload);
      return;
    case MSG_MUCLCALL_SETSIPID: {
      char text[256] = {};
      if (payload != nullptr) std::memcpy(text, payload, strnlen(static_cast<const char *>(payload), 255));
      LogWrite("INFO_OXSM : MSG_MUCLCALL_SETSIPID : %s", text);
      // Copies the zero-filled tail as well, so nothing of a longer earlier id remains behind a
      // shorter new one.
      std::memcpy(sipCallId, text, sizeof sipCallId);
      return;
    }
    case MSG_MUCLVIDEO_START:
    case MSG_MUCLVIDEO_STOP:
    case MSG_MUCLSHARE_START:
    case MSG_MUCLSHARE_STOP:
      Trace("?", message);
      mediaEvent(message, Read<int32_t>(payload));
      return;
    case MSG_OXMVS_CONFERENCE_EVENT: {
      const auto event = Read<ConferenceEvent>(payload);
      conferenceEvent(&event);
      return;
    }
    // Apart from a preview, a hang-up only asks the engine to end the call. The state changes when
    // the ended status comes back and reaches endOfCall().
    case MSG_OXGUI_CALL_HANG_UP:
    case MSG_OXGUI_CLOSE_REQUEST:
      LogWriteText("----------STATE: : callSM : ? : MSG_OXGUI_CLOSE_REQUEST /MSG_OXGUI_CALL_HANG_UP ");
      if (preview) {
        // A preview has no engine call: ending it is stopping it, which reports the end.
        if (state != ST_CALLSM_CLOSING && !previewStopping) {
          // Set before the stop, so a second close request does not stop the preview again and a
          // window arriving late does not start the camera.
          previewStopping = 1;
          CallMedia().stopVideoPreview();
        }
        return;
      }
      // Before the page started the call the machine has no call id: the page's hang-up then
      // names the call the engine reported.
      CallMedia().callControl(0x4200, (callId >= 0 || payload == nullptr ? callId : Read<int32_t>(payload)) & 0xFF,
                              255);
      return;
    case MSG_OXGUI_CONFMUTE:
    case MSG_OXGUI_CONFMUTEALL:
    case MSG_OXGUI_CONFKICK:
    case MSG_OXGUI_CONFKICKALL:
    case MSG_OXGUI_CONFLOCKAS:
    case MSG_OXGUI_CONFHOSTLESS:
    case MSG_OXGUI_CONFASONOFF:
    case MSG_OXGUI_CONFMIRRORMODE:
    case MSG_OXGUI_CONFSWITCHHOST:
      conferenceControl(message, payload);
      return;
    default:
      return;
  }
}

// Maps the page's conference requests to engine control codes. Outside a conference they are
// logged and dropped, except MSG_OXGUI_CONFSWITCHHOST, which is passed on regardless. A payload
// must hold two 32-bit values, even for requests that use one or none.
void callSM::conferenceControl(int message, const void *payload) {
  // Participant, then action; a request without payload reads as participant 0, action 0.
  int32_t values[2] = {0, 0};
  if (payload != nullptr) std::memcpy(values, payload, sizeof values);
  const int participant = values[0];
  const int action = values[1];
  CallMediaLink &media = CallMedia();
  switch (message) {
    case MSG_OXGUI_CONFMUTE:
      LogWrite("----------STATE: : callSM : ? : MSG_OXGUI_CONFMUTE %d, %d", participant, action);
      // The action picks the code: participant 3 with action 1 sends 0x2A for 3, and with action 0
      // sends 0x2B.
      if (conference) media.confControl(action != 0 ? 0x2A : 0x2B, participant);
      return;
    case MSG_OXGUI_CONFMUTEALL:
      LogWrite("----------STATE: : callSM : ? : MSG_OXGUI_CONFMUTEALL %d", action);
      // Requests that address no single participant pass -1 in its place.
      if (conference) media.confControl(action != 0 ? 0x26 : 0x27, -1);
      return;
    case MSG_OXGUI_CONFKICK:
      LogWrite("----------STATE: : callSM : ? : MSG_OXGUI_CONFKICK %d, %d", participant, action);
      if (conference) media.confControl(0x2E, participant);
      return;
    case MSG_OXGUI_CONFKICKALL:
      Trace("?", message);
      if (conference) media.confControl(0x38, -1);
      return;
    case MSG_OXGUI_CONFLOCKAS:
      LogWrite("----------STATE: : callSM : ? : MSG_OXGUI_CONFLOCKAS %d, %d", participant, action);
      if (conference) media.confControl(action != 0 ? 0x35 : 0x36, participant);
      return;
    case MSG_OXGUI_CONFHOSTLESS:
      Trace("?", message);
      if (conference) media.confControl(0x24, -1);
      return;
    case MSG_OXGUI_CONFASONOFF:
      LogWrite("----------STATE: : callSM : ? : MSG_OXGUI_CONFASONOFF %d", action);
      if (conference) media.changeMultiplex(action != 0 ? 0x15 : 0x14, 1, 4);
      return;
    case MSG_OXGUI_CONFMIRRORMODE:
      Trace("?", message);
      if (conference) media.setMirrorMode(1);
      return;
    case MSG_OXGUI_CONFSWITCHHOST:
      LogWrite("----------STATE: : callSM : ? : MSG_OXGUI_CONFSWITCHHOST %d", participant);
      media.switchHost(participant);
      return;
    default:
      return;
  }
}

void callSM::push(CallWindowInfo kind, const QList<QVariant> &values) { CallGui().setDataContext(this, kind, values); }

void callSM::newStatus(msg_Lucl_t &rec, int node, int value) const {
  // The whole record is cleared first because it is sent at its full size; this also leaves the
  // text empty and the fields not set below at zero.
  std::memset(&rec, 0, sizeof rec);
  rec.type = lucl_StatusCall;
  rec.uniqId = -1;
  lucl_StatusCall_t &sc = rec.body.statuscall;
  sc.callId = callId;
  sc.node = node;
  sc.value = value;
}

// True means that the message was accepted for sending, not that the page has received it.
bool callSM::postStatus(msg_Lucl_t &rec) {
  return Oxbo_SendMessage(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, &rec, sizeof rec) == 0;
}

void callSM::sendStatus(int node, int value, int detail, const char *text, int pid) {
  msg_Lucl_t rec;
  newStatus(rec, node, value);
  lucl_StatusCall_t &sc = rec.body.statuscall;
  sc.detail = detail;
  sc.pid = pid;
  // Copies at most one byte less than the field holds, so the zero from newStatus() still ends the
  // text. A null text leaves it empty.
  if (text != nullptr) std::memcpy(sc.text, text, strnlen(text, sizeof sc.text - 1));
  postStatus(rec);
}

// Passes the stored choice to the media side without changing it, so it can be repeated whenever
// the audio path needs the setting again.
void callSM::applyMute() { CallMedia().audioMute(muted); }
