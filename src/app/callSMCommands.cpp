// callSM: the commands of a running call (the page's, relayed by LuclSM), the windows'
// reports and the media layer's reports.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/callSM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"

namespace {

// Copies a T out of an untyped payload. Without a payload the result is all zero, so
// Read<int32_t>(nullptr) gives 0 and a callRAC_t reads as a stop request. No length comes with the
// payload, so one that is not null must hold at least sizeof(T) bytes.
template <typename T>
T Read(const void *payload) {
  T value{};
  if (payload != nullptr) std::memcpy(&value, payload, sizeof value);
  return value;
}

// A NUL-terminated text of at most `max` bytes from a payload; empty without one.
QString Text(const void *payload, size_t max) {
  if (payload == nullptr) return {};
  const char *text = static_cast<const char *>(payload);
  return QString::fromUtf8(text, static_cast<int>(strnlen(text, max)));
}

// The state label comes from the caller and is not looked up: anyStateBefore passes "?" because it
// never tests the state.
void Trace(const char *state, int message) {
  LogWrite("----------STATE: : callSM : %s : %s", state, boMessageTypeName(message));
}

// Payload layout of the two pointer-mode messages. Read copies it byte for byte, so the order and
// width of the four fields must match what the sender wrote.
struct Pointer4 {
  int32_t mode, type, colour, size;
};

// A pointer setting of -1 keeps the one in use.
void SetPointer(PointerModeParams &m, const Pointer4 &p) {
  // Each field is tested on its own: type -1, colour 3, size -1 changes the colour and nothing
  // else. The mode is left to the caller, since the two pointer messages treat it differently.
  if (p.type != -1) m.type = p.type;
  if (p.colour != -1) m.colour = p.colour;
  if (p.size != -1) m.size = p.size;
}

}  // namespace

// Edits the caller's buffer and returns a pointer into it, so the buffer must outlive the result.
// For example "\a\b?.png" becomes "/a/b_.png" and the result points at "a/b_.png". Backslashes are
// turned into '/' before the steps are checked, so "..\x" is refused just like "../x". A path of
// slashes alone comes back as an empty text, not as null.
const char *callSM_CleanPath(char *path) {
  for (char *p = path; *p != '\0'; ++p) {
    switch (*p) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|':
        *p = '_';
        break;
      case '\\':
        *p = '/';
        break;
      default:
        break;
    }
  }
  while (*path == '/') ++path;
  // The window saves below the Pictures folder: no step may climb out of it.
  for (const char *segment = path; *segment != '\0';) {
    const char *end = std::strchr(segment, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - segment) : std::strlen(segment);
    // Whole segments are compared: "a/../b" is refused at its second segment, while names such as
    // "..." or ".cfg" pass. An empty segment, as in "a//b", has length 0 and passes too.
    if ((n == 1 && segment[0] == '.') || (n == 2 && segment[0] == '.' && segment[1] == '.')) return nullptr;
    if (end == nullptr) break;
    segment = end + 1;
  }
  return path;
}

// Handles the messages whose treatment does not depend on the machine's state. True means the
// message was consumed here; false means it is not one of these and nothing was changed.
bool callSM::anyStateBefore(int message, void *payload) {
  CallMediaLink &media = CallMedia();
  switch (message) {
    case MSG_OXGUI_PIPONOFF:
      Trace("?", message);
      push(CallWindowInfo::PipOnOff, {Read<int32_t>(payload)});
      return true;
    case MSG_OXGUI_MUTE_ON:
    case MSG_OXGUI_MUTE_OFF:
      Trace("?", message);
      // The flag is set before applyMute, which takes no argument and so has to find the wanted
      // state in the machine.
      muted = message == MSG_OXGUI_MUTE_ON ? 1 : 0;
      applyMute();
      sendStatus(lucl_Sound, muted ? lucl_Mute : lucl_Unmute);
      return true;
    case MSG_OXGUI_SETFRAMESIZE: {
      Trace("?", message);
      // The payload is three integers: video index, width, height. They stay zero without a
      // payload. setVideoSize takes arrays, so a count of 1 goes with the addresses of single
      // values.
      int32_t v[3] = {0, 0, 0};
      if (payload != nullptr) std::memcpy(v, payload, sizeof v);
      const int index = v[0];
      const int main = 0;
      const uint32_t width = static_cast<uint32_t>(v[1]);
      const uint32_t height = static_cast<uint32_t>(v[2]);
      media.setVideoSize(1, &index, &main, &width, &height);
      return true;
    }
    case MSG_OXGUI_SIZETHUMB:
      Trace("?", message);
      GlobalParams.windowSizeMode = 34;
      // The old size bits are cleared before the new one is set, so a switch from wide to thumb
      // replaces the size and leaves the share and video bits alone.
      sessionFlags = (sessionFlags & ~kSessionSizeMask) | kSessionThumb;
      LogWrite("INFO_OXSM : callSM : ? : MSG_OXGUI_SIZETHUMB end : %x", sessionFlags);
      updateSessionState();
      return true;
    case MSG_OXGUI_SIZEWIDE:
      Trace("?", message);
      GlobalParams.windowSizeMode = 35;
      sessionFlags = (sessionFlags & ~kSessionSizeMask) | kSessionWide;
      updateSessionState();
      LogWriteText("INFO_OXSM : callSM : ? : MSG_OXGUI_SIZEWIDE end");
      return true;
    case MSG_OXGUI_REFRESH_STATE:
      Trace("?", message);
      updateSessionState();
      return true;
    case MSG_OXGUI_REFRESH_LOCKWINDOW:
      Trace("?", message);
      push(CallWindowInfo::RefreshBrowserLock, {0});
      return true;
    case MSG_OXMEDIAVIDEO_DISPLAYEDFRAMESIZE: {
      Trace("?", message);
      msg_Lucl_t rec;
      // The status value is the size mode last stored by MSG_OXGUI_SIZETHUMB or MSG_OXGUI_SIZEWIDE
      // (34 or 35), if one of them came. The four integers are the displayed frame size, then the
      // remote one.
      newStatus(rec, lucl_WindowSize, GlobalParams.windowSizeMode);
      lucl_StatusCall_t &sc = rec.body.statuscall;
      // newStatus leaves the pid at zero, so the -1 that sendStatus uses by default has to be set
      // by hand.
      sc.pid = -1;
      sc.ints[0] = GlobalParams_Load(GlobalParams.displayedFrameSize[0]);
      sc.ints[1] = GlobalParams_Load(GlobalParams.displayedFrameSize[1]);
      sc.ints[2] = GlobalParams_Load(GlobalParams.remoteFrameSize[0]);
      sc.ints[3] = GlobalParams_Load(GlobalParams.remoteFrameSize[1]);
      postStatus(rec);
      media.checkAutoPortraitProfile();
      updateSessionState();
      return true;
    }
    default:
      return false;
  }
}

// Handles the commands and reports of an active call or preview. True means the message was
// recognised, even when the handler then ignored it because of the session's state; false is kept
// for messages not listed here.
bool callSM::activeMessage(int message, void *payload) {
  constexpr const char *kState = "ST_CALLSM_ACTIVE_CALL";
  CallMediaLink &media = CallMedia();
  GuiLink &gui = CallGui();
  // Only the low byte of the call id goes to callControl: an id of 0x102 is passed as 2.
  const int call = callId & 0xFF;
  switch (message) {
    case MSG_OXGUI_CALL_START: {
      Trace(kState, message);
      // A preview has no call to start or answer: a call from outside is refused while it runs.
      if (preview) return true;
      const auto start = Read<callStart_t>(payload);
      startOrAnswer(&start);
      return true;
    }
    case MSG_OXGUI_VIDEO_START:
      Trace(kState, message);
      media.checkAutoPortraitProfile();
      media.callControl(0x4300, call, 255);
      return true;
    case MSG_OXGUI_VIDEO_STOP:
      Trace(kState, message);
      media.callControl(0x4400, call, 255);
      return true;
    case MSG_OXGUI_VIDEO_PAUSERESUME:
      Trace(kState, message);
      media.pauseSendVideo(Read<int32_t>(payload));
      return true;
    case MSG_OXGUI_VIDEO_CONTROLFLASH:
      Trace(kState, message);
      media.controlFlash(Read<int32_t>(payload));
      return true;
    case MSG_OXGUI_CALL_JOINMVS:
      Trace(kState, message);
      // From here on the conference branches apply: MSG_OXPHONE_UPDATE_CONFSTATE is acted on,
      // MSG_REMOTE_AVATAR is ignored, and a remote-control request can look up its target by uid.
      conference = 1;
      media.setVideoNtoN(1);
      // The microphone stays as the user left it: joining never unmutes behind their back.
      applyMute();
      incoming = 0;
      media.callControl(0x4500, call, 255);
      return true;
    case MSG_OXGUI_RECORD_START: {
      Trace(kState, message);
      const auto rec = Read<callRecordStart_t>(payload);
      // One byte longer than the field and zero-filled, so a url that uses all 2048 bytes still
      // ends in a NUL.
      char url[sizeof rec.url + 1] = {};
      std::memcpy(url, rec.url, strnlen(rec.url, sizeof rec.url));
      media.startRecording(url, static_cast<uint8_t>(rec.recordingSpec & 0xFF));
      return true;
    }
    case MSG_OXGUI_RECORD_STOP:
      Trace(kState, message);
      media.callControl(0x4E3B, call, 255);
      return true;
    case MSG_OXGUI_RECORD_BOOKMARK: {
      Trace(kState, message);
      char name[257] = {};
      if (payload != nullptr) std::memcpy(name, payload, strnlen(static_cast<const char *>(payload), 256));
      media.recordingBookmark(name);
      return true;
    }
    case MSG_OXGUI_RECORD_PAUSE:
      Trace(kState, message);
      media.callControl(0x4E3C, call, 255);
      return true;
    case MSG_OXGUI_RECORD_RESUME:
      Trace(kState, message);
      media.callControl(0x4E3D, call, 255);
      return true;
    case MSG_OXGUI_SELECT_START_OXSHARE:
    case MSG_OXGUI_SELECT_START_OXSHARE_DESKTOP: {
      Trace(kState, message);
      const bool windows = message == MSG_OXGUI_SELECT_START_OXSHARE;
      // Declared outside the condition because p points into it and is used by both calls below.
      QByteArray pattern;
      if (windows) pattern = Text(payload, 2048).toUtf8();
      const char *p = windows ? pattern.constData() : nullptr;
      // The first call, without a buffer, only counts; the second fills the buffer. Windows may
      // open or close between the two, so the second result is held to 0..count: with a count of
      // 5, a result of 7 becomes 5 and -1 becomes 0. When the count is not positive, the selection
      // window is still told, with 0 entries and a null pointer.
      const int count = media.shareVisibleWindows(nullptr, p, windows ? 0 : -1, 1);
      void *entries = nullptr;
      int written = 0;
      if (count > 0) {
        entries = std::calloc(static_cast<size_t>(count), kShareWinSize);
        if (entries == nullptr) return true;
        written = media.shareVisibleWindows(entries, p, windows ? count : -1, 1);
        if (written < 0) written = 0;
        if (written > count) written = count;
      }
      if (windows) {
        LogWrite("INFO_OXSM : callSM : ST_CALLSM_ACTIVE_CALL : MSG_OXGUI_SELECT_START_OXSHARE : %d windows, %p", written,
                 entries);
      } else {
        LogWrite("INFO_OXSM : callSM : ST_CALLSM_ACTIVE_CALL : MSG_OXGUI_SELECT_START_OXSHARE_DESKTOP : %d screens",
                 written);
      }
      // The selection window takes the entries.
      push(CallWindowInfo::ShareSelection, {written, static_cast<qulonglong>(reinterpret_cast<uintptr_t>(entries))});
      return true;
    }
    case MSG_OXGUI_SELECT_STOP_OXSHARE:
      Trace(kState, message);
      sendStatus(lucl_ShareLocal, lucl_Hide);
      return true;
    case MSG_OXGUI_LIST_OXSHARE: {
      Trace(kState, message);
      const int count = media.shareVisibleWindows(nullptr, nullptr, 0, 0);
      if (count <= 0) {
        // An empty list still tells the page there is nothing to share.
        msg_Lucl_t rec;
        newStatus(rec, lucl_ShareList);
        postStatus(rec);
        return true;
      }
      auto *entries = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(count), kShareWinSize));
      if (entries == nullptr) return true;
      int written = media.shareVisibleWindows(entries, nullptr, count, 0);
      if (written < 0) written = 0;
      if (written > count) written = count;
      // At least one element is allocated because calloc may return null for a size of zero, which
      // would look like a lack of memory. With nothing written, the page then still gets its empty
      // list.
      auto *list = static_cast<lucl_ShareListEntry_t *>(
          std::calloc(static_cast<size_t>(written > 0 ? written : 1), sizeof(lucl_ShareListEntry_t)));
      if (list == nullptr) {
        std::free(entries);
        return true;
      }
      for (int i = 0; i < written; ++i) {
        // In an engine record the window handle is at offset 0 and the title starts at byte 8. The
        // list is zero-filled, so copying at most one byte less than the title field keeps the
        // terminating NUL.
        const unsigned char *e = entries + static_cast<size_t>(i) * kShareWinSize;
        std::memcpy(&list[i].window, e, sizeof list[i].window);
        const char *title = reinterpret_cast<const char *>(e + 8);
        std::memcpy(list[i].title, title, strnlen(title, sizeof list[i].title - 1));
      }
      std::free(entries);
      msg_Lucl_t rec;
      newStatus(rec, lucl_ShareList);
      rec.body.statuscall.itemCount = written;
      rec.body.statuscall.windowHandle = reinterpret_cast<uintptr_t>(list);
      // Once queued, the list belongs to the status and must not be touched here. It is freed only
      // when the status was refused.
      if (!postStatus(rec)) std::free(list);
      return true;
    }
    case MSG_OXGUI_START_OXSHARE: {
      Trace(kState, message);
      media.shareSendStart(Read<uint64_t>(payload));
      // Bit 8 is always set, 4 marks a full-screen share and 1 is described below. A full screen
      // with the overlay on gives 8 + 4 + 1 = 13; a single window with the overlay off gives 8.
      int flags = 8;
      if (media.isSharingFullScreen() != 0) flags |= 4;
      // Bit 1 tells the viewers that pointers are welcome: set while the overlay is on.
      if (GlobalParams.shareOverlayOff == 0) flags |= 1;
      media.callControl(0x4C00, call, flags);
      return true;
    }
    case MSG_OXGUI_START_OXSHARE_FROMURL: {
      Trace(kState, message);
      const auto pic = Read<callPictureShare_t>(payload);
      media.shareStartFromPic(pic.bytes, pic.length);
      // The picture is treated as a remote share although it was started from here, so pointer,
      // annotation and raise commands now go to the share window.
      sessionFlags |= kSessionRemoteShare;
      updateSessionState();
      GlobalParams.shareRemoteCaps = 0;
      push(CallWindowInfo::SharePointerMode, {0, -1, -1, -1});
      return true;
    }
    case MSG_OXGUI_STOP_OXSHARE_FROMURL:
      Trace(kState, message);
      media.shareStopFromPic();
      sessionFlags &= ~(kSessionRemoteShare | kSessionLocalShare);
      updateSessionState();
      return true;
    case MSG_OXGUI_START_OXSHARE_FROMDC: {
      Trace(kState, message);
      if (sessionFlags & kSessionRemoteShare) return true;  // one picture at a time
      const int sender = Read<int32_t>(payload);
      // Sets one bit and keeps the others in a single atomic step, so a change made at the same
      // time by another thread is not lost. A lockMode of 1 becomes 3, the value that
      // MSG_OXGUI_SHOWHIDECALLWINDOW tests before showing the window.
      std::atomic_ref<int32_t>(GlobalParams.lockMode).fetch_or(2);
      sessionFlags |= kSessionRemoteShare;
      updateSessionState();
      sendStatus(lucl_ShareRemote, lucl_Start, 0, nullptr, conference ? sender : -1);
      return true;
    }
    case MSG_OXGUI_STOP_OXSHARE:
      Trace(kState, message);
      media.callControl(0x4D00, call, 255);
      // The same message an empty selection produces: no entries and a null pointer.
      push(CallWindowInfo::ShareSelection, {0, static_cast<qulonglong>(0)});
      return true;
    case MSG_OXGUI_SAVE_OXSHARE:
    case MSG_OXGUI_SAVE_VIDEO: {
      Trace(kState, message);
      auto request = Read<callSnapshot_t>(payload);
      // The path field may arrive without a NUL, and callSM_CleanPath runs until it finds one. The
      // request is a local copy, so it can be edited in place, and it lives until the QString has
      // taken the text.
      request.path[sizeof request.path - 1] = '\0';
      const char *path = callSM_CleanPath(request.path);
      if (path == nullptr) {
        LogWrite("ERROR_OXSM : callSM : %s : path refused", boMessageTypeName(message));
        return true;
      }
      push(message == MSG_OXGUI_SAVE_OXSHARE ? CallWindowInfo::ShareSave : CallWindowInfo::VideoSave,
           {request.target, QString::fromUtf8(path)});
      return true;
    }
    case MSG_OXGUI_RAISE_OXSHARE:
      Trace(kState, message);
      if (sessionFlags & kSessionRemoteShare) push(CallWindowInfo::ShareRaise, {1});
      return true;
    case MSG_CONTROL_RAC: {
      Trace(kState, message);
      const auto rac = Read<callRAC_t>(payload);
      // Stopping depends on who shares: with a local share the media layer is asked to end the
      // control, otherwise the share window is told.
      if (rac.start == 0) {
        if (sessionFlags & kSessionLocalShare) {
          media.requestRACStartStop(0);
        } else {
          push(CallWindowInfo::ShareControlRAC, {0});
        }
        return true;
      }
      // Starting has three outcomes. It is ignored while we share ourselves; it goes straight to
      // the share window when a remote share is already up; otherwise the other side is asked, and
      // racPending makes MSG_OXSHARE_FRAMEOK finish the job.
      if (sessionFlags & kSessionLocalShare) return true;
      if (sessionFlags & kSessionRemoteShare) {
        push(CallWindowInfo::ShareControlRAC, {1});
        return true;
      }
      char uid[sizeof rac.uid + 1] = {};
      std::memcpy(uid, rac.uid, strnlen(rac.uid, sizeof rac.uid));
      if (conference && uid[0] != '\0') {
        for (int i = 0; i < kConfMaxParticipants; ++i) {
          // The slot number in participants is also the target given to shareRACSend. When no slot
          // matches, nothing is sent and racPending stays as it was. Outside a conference, or
          // without a uid, target 0 is used below.
          if (participants[i] != nullptr && std::strncmp(participants[i]->uid, uid, 127) == 0) {
            racPending = 1;
            media.shareRACSend(40, i, 0);
            return true;
          }
        }
        LogWrite("ERROR_OXSM :  MSG_CONTROL_RAC : %s not found in participant list", uid);
        return true;
      }
      racPending = 1;
      media.shareRACSend(40, 0, 0);
      return true;
    }
    case MSG_OXGUI_SHOWHIDECALLWINDOW: {
      Trace(kState, message);
      const int show = Read<int32_t>(payload);
      if (callWindowObject == nullptr) return true;
      if (show == 0) {
        gui.hideWindow(callWindowObject);
        return true;
      }
      if (GlobalParams_Load(GlobalParams.lockMode) == 3 && GlobalParams.lockedWindowId != 0) return true;
      // With a minimum of 0 the window is shown at once. With a higher one, only firstFrameMode is
      // set here: for a minimum of 2, one video does nothing and two videos set it to 6.
      if (videoCount >= GlobalParams.minVideoToShow) {
        if (GlobalParams.minVideoToShow == 0) {
          gui.displayWindow(callWindowObject);
        } else {
          GlobalParams.firstFrameMode = GlobalParams.minVideoToShow == 1 ? 1 : 6;
        }
      }
      return true;
    }
    case MSG_OXGUI_SET_CALLPOINTER_MODE: {
      Trace(kState, message);
      const auto p = Read<Pointer4>(payload);
      PointerModeParams &m = GlobalParams.callPointerMode;
      // Modes 1 and 5 both take over type, colour and size, but 5 leaves the stored mode alone:
      // {5, -1, 3, -1} during mode 2 changes the colour to 3 and stays in mode 2. Mode 2 stores
      // its colour as the annotation colour instead, and other modes store just the mode.
      if (p.mode == 1 || p.mode == 5) {
        SetPointer(m, p);
        if (p.mode == 1) m.mode = p.mode;
      } else if (p.mode == 2) {
        GlobalParams.currentAnnotationColour = static_cast<uint32_t>(p.colour);
        m.mode = 2;
      } else {
        m.mode = p.mode;
      }
      // The window gets the four values as received, including any -1, and not the merged
      // settings. With a remote share up they go to the share window, though they were stored as
      // the call's pointer settings.
      push((sessionFlags & kSessionRemoteShare) ? CallWindowInfo::SharePointerMode : CallWindowInfo::CallPointerMode,
           {p.mode, p.type, p.colour, p.size});
      return true;
    }
    case MSG_OXGUI_SET_SHAREPOINTER_MODE: {
      Trace(kState, message);
      const auto p = Read<Pointer4>(payload);
      PointerModeParams &m = GlobalParams.sharePointerMode;
      // The mode is passed on to the window but not stored in sharePointerMode.
      if (p.mode == 1 || p.mode == 5) SetPointer(m, p);
      push(CallWindowInfo::SharePointerMode, {p.mode, p.type, p.colour, p.size});
      return true;
    }
    case MSG_OXGUI_SET_ANNOTATION_TEXT: {
      Trace(kState, message);
      const QString text = Text(payload, 2048);
      push((sessionFlags & kSessionRemoteShare) ? CallWindowInfo::ShareAnnotationText : CallWindowInfo::AnnotationText,
           {text});
      return true;
    }
    case MSG_OXPHONE_UPDATE_CONFSTATE:
      Trace(kState, message);
      if (conference) updateConfcallState();
      return true;
    case MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE: {
      const int profile = Read<int32_t>(payload);
      LogWrite("----------STATE: : callSM : ST_CALLSM_ACTIVE_CALL : MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE to %d", profile);
      GlobalParams.localVideoProfile = profile;
      media.videoChangeProfile(profile);
      return true;
    }
    case MSG_OXMEDIAVIDEO_FLASH:
      Trace(kState, message);
      if (!preview) sendStatus(lucl_TorchLight, Read<int32_t>(payload) != 0 ? lucl_OK : lucl_KO);
      return true;
    case MSG_OXSHARE_FRAMEOK: {
      int32_t v[2] = {0, 0};
      if (payload != nullptr) std::memcpy(v, payload, sizeof v);
      LogWrite("----------STATE: : callSM : ST_CALLSM_ACTIVE_CALL : MSG_OXSHARE_FRAMEOK %d, %d", v[0], v[1]);
      // The flag may already be set, for instance by MSG_OXGUI_START_OXSHARE_FROMDC, and later
      // frames find it set, so the session state is refreshed only on the change.
      if (!(sessionFlags & kSessionRemoteShare)) {
        sessionFlags |= kSessionRemoteShare;
        updateSessionState();
      }
      // Completes a remote-control request that was sent before a share was up. Clearing the flag
      // makes later frames leave the window alone.
      if (racPending == 1) {
        push(CallWindowInfo::ShareControlRAC, {1});
        racPending = 0;
      }
      LogWrite("REPORT_OXSM : callSM : MSG_OXSHARE_FRAMEOK : new state : %x", sessionFlags);
      return true;
    }
    case MSG_OXSHARE_RACSTATUS: {
      Trace(kState, message);
      const int value = Read<int32_t>(payload);
      // The low byte is the status and the next one the controller's participant slot: 0x0301
      // means status 1, controller 3.
      const int status = value & 0xFF;
      const int controller = (value >> 8) & 0xFF;
      // In a conference the window shows control only when it is ours: with controller 3, an
      // ownIndex of 3 shows 1 and an ownIndex of 2 shows 0. The page is told that control started
      // in both cases, with the controller's name and uid when known.
      const int shown = (conference && status != 0) ? (controller == ownIndex ? 1 : 0) : status;
      push(CallWindowInfo::ShareStatusRAC, {shown});
      msg_Lucl_t rec;
      newStatus(rec, lucl_ShareRemote, status != 0 ? lucl_StartRAC : lucl_StopRAC);
      lucl_StatusCall_t &sc = rec.body.statuscall;
      sc.pid = -1;
      // The controller comes from a byte and can be as high as 255, so it is bounded before it is
      // used as an index, and the slot may still be empty.
      if (status != 0 && conference && controller <= 31 && participants[controller] != nullptr) {
        const ConfParticipant *p = participants[controller];
        std::memcpy(sc.text, p->name, strnlen(p->name, sizeof p->name - 1));
        std::memcpy(sc.uid, p->uid, strnlen(p->uid, sizeof sc.uid - 1));
      }
      postStatus(rec);
      return true;
    }
    case MSG_OXGUI_VIDEOPREVIEW:
      Trace(kState, message);
      if (preview && !previewStopping) {
        previewStopping = 1;
        media.stopVideoPreview();
      }
      return true;
    case MSG_SWAP_LOCAL_REMOTE:
      Trace(kState, message);
      // Switching the swap off has no condition, so it can be undone even after one of the videos
      // has ended. Switching it on needs both the local and the remote video.
      if (GlobalParams_Load(GlobalParams.keepZOrder) != 0) {
        GlobalParams_Store(GlobalParams.keepZOrder, 0);
        updateSessionState();
      } else if ((sessionFlags & kSessionRemoteVideo) && (sessionFlags & kSessionLocalVideo)) {
        LogWriteText("REPORT_OXSM : callSM : MSG_SWAP_LOCAL_REMOTE : enabling swap");
        GlobalParams_Store(GlobalParams.keepZOrder, 1);
        updateSessionState();
      }
      return true;
    case MSG_REMOTE_AVATAR:
      Trace(kState, message);
      if (!conference) {
        remoteName = Text(payload, 128);
        updateSessionState();
      }
      return true;
    case MSG_OXGUI_STARTSHAREPROCESS:
      Trace(kState, message);
      if (!(sessionFlags & kSessionLocalShare)) media.shareStartExternalProcess();
      return true;
    case MSG_OXGUI_LOCALRECORD_START: {
      Trace(kState, message);
      char token[3072] = {};
      if (payload != nullptr) std::memcpy(token, payload, strnlen(static_cast<const char *>(payload), 3071));
      // The page hears of the recording only when localRecordStart returns 0; any other result
      // sends no status from here.
      if (media.localRecordStart(token) == 0) sendStatus(lucl_LocalRecord, lucl_Start);
      return true;
    }
    case MSG_OXGUI_LOCALRECORD_STOP:
      Trace(kState, message);
      media.localRecordStop();
      return true;
    default:
      return false;
  }
}
