// LuclSM: the page's "get" and "set" of attributes, the settings commands whose values live
// in GlobalParams and the window and device commands.
#include <QPoint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/CallLinks.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "control/LuclChannel.h"
#include "control/LuclSM.h"
#include "control/LuclVocabulary.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_share_api.h"

namespace {

// The text goes into log lines and also into SetBeforeActive, which compares it with
// "ST_LUCL_NOTCONNECTED" to decide on the dummy window. Changing that spelling therefore changes
// behaviour, not just the log.
const char *SettingsStateName(int state) {
  switch (state) {
    case ST_LUCL_NOTCONNECTED: return "ST_LUCL_NOTCONNECTED";
    case ST_LUCL_CONNECTED: return "ST_LUCL_CONNECTED";
    case ST_LUCL_ACTIVE: return "ST_LUCL_ACTIVE";
    default: return "ST_LUCL_UNKNOWN";
  }
}

#define LUCL_ATTRIBUTE_ENUM_NAME(e, s) #e,
// One name per LUCL_ATTRIBUTES row, in row order like lucl_AttributeStringTable, so an attribute's
// number indexes both. GetAttribute reads it only after one of its case labels has matched, which
// keeps the index in range.
const char *const kAttributeEnumNames[] = {LUCL_ATTRIBUTES(LUCL_ATTRIBUTE_ENUM_NAME)};
#undef LUCL_ATTRIBUTE_ENUM_NAME

// Page numbers read like strtol in base 10: no digits read as 0.
int Number(const char *text, int base = 10) { return static_cast<int>(std::strtol(text, nullptr, base)); }

// Percentages of the screen from the page (window height and placement): past a hundred
// screens they give nothing more, and the window geometry multiplies them by pixels in int.
constexpr int kPercentMax = 10000;
// Clamps on both sides: 25000 becomes 10000, -25000 becomes -10000 and -3 stays as it is.
int Percent(int v) { return v < -kPercentMax ? -kPercentMax : v > kPercentMax ? kPercentMax : v; }

// The wide call window's height from the page, in pixels: taller than any screen is no use,
// and the window geometry multiplies it by picture widths and ratios in int.
constexpr long kWideHeightMin = 90;
// CallWindowPosition applies this cap too, to the height it gets back from the GUI.
constexpr long kWideHeightMax = 16384;
// Takes a long so that strtol's result is clamped before it is narrowed to int. Text without
// digits reads as 0 and gives 90; 20000 gives 16384.
int WideHeight(long pixels) {
  return static_cast<int>(pixels < kWideHeightMin ? kWideHeightMin : pixels > kWideHeightMax ? kWideHeightMax : pixels);
}

// Callers store new values in GlobalParams before posting, because apart from
// MSG_OXGUI_SHOWHIDECALLWINDOW the messages posted here carry no payload, only the news that
// something changed.
void PostToCallSM(boMessageType_t message, const void *payload = nullptr, int length = 0) {
  Oxbo_SendMessageSM(SM_ID_CALLSM, message, payload, length);
}

// Serves both as the answer to a "get", with the request's own uniqId, and as the confirmation of
// a new display name, with the connected page's. The record is zeroed first so that unused fields
// go out as 0, and snprintf cuts a value longer than the field.
void SendSetStatus(int attribute, const char *value, int uniqId) {
  msg_Lucl_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.type = lucl_Set;
  rec.uniqId = uniqId;
  rec.body.set.attribute = attribute;
  std::snprintf(rec.body.set.value, sizeof rec.body.set.value, "%s", value);
  websocketSendStatus(&rec);
}

// Unknown or empty text gives 1, the same as "md", so the page cannot store a profile outside 1 to
// 4.
int StartupProfile(const char *text) {
  if (std::strcmp(text, "md") == 0) return 1;
  if (std::strcmp(text, "mhd") == 0) return 2;
  if (std::strcmp(text, "hd") == 0) return 3;
  if (std::strcmp(text, "pmd") == 0) return 4;
  return 1;
}

// The page's texts about itself reach the engine at each connection set-up, which reads the
// connection fields: the script's version and the browser's agent are the two page details,
// the page's address names the application we serve (the bundle id).
void StoreVersion(const char *text) {
  GlobalParams_CopyText(GlobalParams.pageVersion, text);
  GlobalParams_CopyText(GlobalParams.jsDetails1, text);
}

// The referring page without its query and fragment.
void StoreReferer(const char *text) {
  char cut[kSettingTextSize];
  GlobalParams_CopyText(cut, text);
  // strcspn gives the index of the first '?' or '#', or the full length when there is neither, in
  // which case the write only replaces the terminator. "page?a=1#b" becomes "page".
  cut[std::strcspn(cut, "?#")] = '\0';
  GlobalParams_CopyText(GlobalParams.urlReferer, cut);
  GlobalParams_CopyText(GlobalParams.bundleId, cut);
}

void StoreUserAgent(const char *text) {
  GlobalParams_CopyText(GlobalParams.userAgent, text);
  GlobalParams_CopyText(GlobalParams.jsDetails2, text);
}

// Attributes stored the same way in every state that accepts them.
bool StoreCommon(int attribute, const char *value) {
  // True means the attribute was dealt with here. SetAttribute calls this first and goes on to its
  // own switch on false; SetBeforeActive calls it last and ignores the result. An attribute added
  // here therefore takes effect in both paths.
  switch (attribute) {
    case lucl_Attribute_ShareOverlay:
      // The stored flag is the inverse of the page's number: "0" stores 1 and "1" stores 0. Text
      // without digits reads as 0 and so stores 1.
      GlobalParams.shareOverlayOff = Number(value) == 0 ? 1 : 0;
      return true;
    case lucl_Attribute_OverrideCaps:
      GlobalParams.capabilities = Number(value);
      VUDA_setCapabilities(GlobalParams.capabilities);
      return true;
    case lucl_Attribute_MyColor:
      // The colour is read in base 16, so "ff8000" becomes 0xff8000. Both colour fields are kept
      // equal.
      GlobalParams.annotationColour = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
      GlobalParams.myColour = GlobalParams.annotationColour;
      return true;
    case lucl_Attribute_DTAnnotationMode:
      GlobalParams.dtAnnotationMode = Number(value);
      return true;
    case lucl_Attribute_MinVideoToShow:
      GlobalParams.minVideoToShow = Number(value);
      return true;
    case lucl_Attribute_AllSharePointers:
      GlobalParams.allSharePointers = Number(value);
      return true;
    case lucl_Attribute_VoiceProcessingMode:
      LuclSM_SetAudioVoiceProcessingMode(value);
      return true;
    default:
      return false;
  }
}

// "set" before the page is registered: only the attributes LuclSM lets through get here.
void SetBeforeActive(const char *state, int attribute, const char *value) {
  // An attribute with no case here and none in StoreCommon is dropped without a log line of its
  // own.
  switch (attribute) {
    case lucl_Attribute_VersionJS:
      LogWrite("INFO_OXSM : LuclSM : %s : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_Version : %s", state, value);
      StoreVersion(value);
      return;
    case lucl_Attribute_URLReferer:
      // The referring url may carry a session key in its query: its length only.
      LogWrite("INFO_OXSM : LuclSM : %s : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_URLReferer : [%d]", state,
               static_cast<int>(std::strlen(value)));
      StoreReferer(value);
      return;
    case lucl_Attribute_UA:
      LogWrite("INFO_OXSM : LuclSM : %s : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_UA : %s", state, value);
      StoreUserAgent(value);
      return;
    case lucl_Attribute_DummyWindow:
      // Only before the page connects: a window that lets the system see the client start.
      if (std::strcmp(state, "ST_LUCL_NOTCONNECTED") == 0) CallGui().displayDummyWindow();
      return;
    default:
      StoreCommon(attribute, value);
      return;
  }
}

// True when a step of the "/"-separated path is "..".
bool ClimbsOut(const std::string &path) {
  // Compares whole steps, so "a/../b" is caught at its second step while "..a" and "a..b" pass. An
  // empty path is one empty step and gives false.
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    // The last step has no '/' after it; npos as the length makes compare run to the end of the
    // string.
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

// Words and numbers lead to the same three modes: "off" and "1" both give 1, "on" and "2" both
// give 2. Null, empty text, "auto", text without digits and numbers outside 0 to 2 all end as 0.
void LuclSM_SetAudioVoiceProcessingMode(const char *text) {
  int mode = 0;
  if (text == nullptr || *text == '\0' || std::strcmp(text, "auto") == 0) {
    mode = 0;
  } else if (std::strcmp(text, "off") == 0) {
    mode = 1;
  } else if (std::strcmp(text, "on") == 0) {
    mode = 2;
  } else {
    mode = Number(text);
    if (mode < 0 || mode > 2) mode = 0;
  }
  GlobalParams.voiceProcessingMode = mode;
  LogWrite("INFO_OXSM : LuclSM : audio voice processing mode set to : %d", mode);
}

// Handles one command and then releases it at the bottom, whichever case ran. Cases must therefore
// leave by break, not return, and the helpers must neither release the command nor keep pointers
// into it. A type without a case is just released.
void LuclSM::SettingsCommand(msg_Lucl_t *cmd) {
  switch (cmd->type) {
    case lucl_Set:
      SetAttribute(cmd);
      break;
    case lucl_Get:
      GetAttribute(cmd);
      break;
    case lucl_Localization: {
      const auto &l = cmd->body.localization;
      if (l.id >= 0 && l.id < kLocalizedStringCount) {
        LogWrite("----------STATE: : LuclSM : %s : MSG_LUCL_GETCMD : lucl_Localization : %d - %.*s",
                 SettingsStateName(state), l.id, static_cast<int>(sizeof l.text), l.text);
        // The text may fill its field without a terminator. The log line bounds its read with a
        // precision, and here the last byte of the copy is forced to zero.
        std::memcpy(LocalizedStrings[l.id], l.text, kLocalizedStringSize);
        LocalizedStrings[l.id][kLocalizedStringSize - 1] = '\0';
      }
      break;
    }
    case lucl_TranslatorUI: {
      const auto &t = cmd->body.translatorui;
      SubtitleParams &p = GlobalParams.subtitleParams;
      p.displayTimeMs = t.timeout;
      p.fontPixelSize = t.font;
      p.areaPercent = t.height;
      p.showSpeakerNames = t.names;
      // The byte count is that of the destination, so the command's colour array must be at least
      // as large and use the same element type.
      std::memcpy(p.speakerColours, t.colours, sizeof p.speakerColours);
      break;
    }
    case lucl_LockOnWindow: {
      const auto &w = cmd->body.lockonwindow;
      LogWriteText("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_LockOnWindow");
      int32_t *area = GlobalParams.lockedWindowRect;
      // A move and a resize are reported differently. Going from 0,0,800,600 to 10,0,800,600 only
      // raises the changed flag; a new width or height posts a refresh to the call state machine.
      // When both change, the position is stored before that message goes out.
      if (w.x != area[0] || w.y != area[1]) {
        area[0] = w.x;
        area[1] = w.y;
        GlobalParams.lockedWindowState.changed = 1;
      }
      if (w.w != area[2] || w.h != area[3]) {
        area[2] = w.w;
        area[3] = w.h;
        PostToCallSM(MSG_OXGUI_REFRESH_STATE);
      }
      break;
    }
    case lucl_GetPeripherals:
      Peripherals(cmd->uniqId);
      break;
    case lucl_SetPeripherals:
      SetPeripherals(cmd);
      break;
    case lucl_OpenExplorer: {
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_OpenExplorer");
      const auto &o = cmd->body.openexplorer;
      // strnlen stops at the field's size, since a path that fills the field has no terminator.
      const std::string sub(o.path, strnlen(o.path, sizeof o.path));
      // The page shows the Pictures folder or a folder below it, never one elsewhere.
      if (ClimbsOut(sub)) {
        LogWrite("ERROR_OXSM : LuclSM : lucl_OpenExplorer : path refused : %s", sub.c_str());
        break;
      }
      // An empty path passes the check above and opens the Pictures folder itself.
      const QString path =
          QString::fromStdString(LuclSM_GetServices().picturesFolder) + "/" + QString::fromStdString(sub);
      CallGui().showInFileManager(path);
      break;
    }
    case lucl_SetIcon:
      SetIcon(cmd);
      break;
    case lucl_AudioTest: {
      const int mode = cmd->body.audiotest.mode;
      LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_AudioTest : %d", mode);
      // The page's numbers are not the window's: 2 opens the test with 0, 1 opens it with 1, and
      // every other value closes it.
      if (mode == 2) {
        CallGui().openAudioTest(0);
      } else if (mode == 1) {
        CallGui().openAudioTest(1);
      } else {
        CallGui().closeAudioTest();
      }
      break;
    }
    case lucl_CallWindowPosition:
      CallWindowPosition(cmd);
      break;
    case lucl_VBParams: {
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_VBParams");
      const lucl_VBParams_t &v = cmd->body.vbparams;
      EffectLevels &l = GlobalParams.effectLevels;
      // -1 leaves a level as it is; other values are hundredths, so 50 is stored as 0.5. The speed
      // is a preset number and is stored undivided.
      if (v.blur != -1) l.blurPower = float(v.blur) / 100;
      if (v.beauty != -1) l.beautification = float(v.beauty) / 100;
      if (v.color != -1) l.colourCorrection = float(v.color) / 100;
      if (v.denoise != -1) l.denoise = float(v.denoise) / 100;
      if (v.zoom != -1) l.smartZoom = float(v.zoom) / 100;
      if (v.speed != -1) l.segmentationPreset = v.speed;
      // -1 is none of the modes 0 to 4 that the VBMode attribute passes. The call comes after the
      // levels are stored, so the service can read the new ones.
      if (LuclSM_GetServices().setVBMode != nullptr) LuclSM_GetServices().setVBMode(-1);
      break;
    }
    case lucl_ScreenShareParams:
      ScreenShareParams(cmd);
      break;
    case lucl_SetLockOnWindow:
      SetLockOnWindow(cmd);
      break;
    default:
      break;
  }
  LuclSM_ReleaseCommand(cmd);
}

// The rac number picks both the engine's parameter set and the slot in shareFps: rac 1 with fps 15
// changes set 1 and stores 15 in shareFps[1], leaving slot 0 alone.
void LuclSM::ScreenShareParams(msg_Lucl_t *cmd) {
  LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_ScreenShareParams");
  const lucl_ScreenShareParams_t &p = cmd->body.screenshareparams;
  // Two parameter sets: normal and under remote control. Another index would write past
  // the rates.
  if (p.rac != 0 && p.rac != 1) {
    LogWrite("ERROR_OXSM : LuclSM : lucl_ScreenShareParams : rac %d refused", p.rac);
    return;
  }
  // The engine keeps each value given as -1.
  const ShareEncoderParams values{p.brfactor, p.fps, p.mode, p.overshoot};
  VUDA_SetShareEncoderParameters(p.rac, &values);
  // The capture period is a second divided by the rate: only a rate above 0 is kept.
  if (p.fps > 0) GlobalParams.shareFps[p.rac] = p.fps;
  // Runs even when fps was -1 or 0 and the stored rate did not change.
  if (LuclSM_GetServices().shareUpdateFps != nullptr) LuclSM_GetServices().shareUpdateFps();
}

// An empty pattern removes the lock, a pattern that finds a window sets or moves it, and one that
// finds nothing leaves the present lock in place. The call state machine hears of it only when the
// locked window or its offsets changed.
void LuclSM::SetLockOnWindow(msg_Lucl_t *cmd) {
  const lucl_SetLockOnWindow_t &l = cmd->body.setlockonwindow;
  const std::string pattern(l.pattern, strnlen(l.pattern, sizeof l.pattern));
  LogWrite("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_SetLockOnWindow pattern:%s", pattern.c_str());
  // The call window is bound to the share viewer meanwhile.
  if (GlobalParams_Load(GlobalParams.lockMode) == 3) return;
  const LuclSM_Services &s = LuclSM_GetServices();
  if (pattern.empty()) {
    // Without a lock there is nothing to undo, so repeated empty patterns post nothing.
    if (GlobalParams.lockedWindowId != 0) {
      GlobalParams.lockedWindowId = 0;
      PostToCallSM(MSG_OXGUI_REFRESH_LOCKWINDOW);
    }
    return;
  }
  // 0 stands for "no window found" and is also the result when the service is not installed.
  // lockedWindowId uses 0 for "not locked", so it must not be stored as a handle.
  const uint64_t handle = s.getBrowserHandle != nullptr ? s.getBrowserHandle(pattern.c_str()) : 0;
  if (handle == 0) return;
  if (handle != GlobalParams.lockedWindowId) {
    // The old rectangle is cleared only when going from unlocked to locked, so that the next
    // lucl_LockOnWindow with a non-zero size counts as a change and posts a refresh. A switch from
    // one window to another keeps the rectangle.
    if (GlobalParams.lockedWindowId == 0) std::memset(GlobalParams.lockedWindowRect, 0, sizeof GlobalParams.lockedWindowRect);
    GlobalParams.lockedWindowId = handle;
    // For a newly locked window the result is ignored, as the message is posted anyway. For the
    // window already locked, only a result of 1 leads to a message.
    if (s.computeBrowserOffsets != nullptr) s.computeBrowserOffsets(l.h);
    PostToCallSM(MSG_OXGUI_REFRESH_LOCKWINDOW);
  } else if (s.computeBrowserOffsets != nullptr && s.computeBrowserOffsets(l.h) == 1) {
    PostToCallSM(MSG_OXGUI_REFRESH_LOCKWINDOW);
  }
}

// Reports the devices as the services list them now. A missing service leaves its list null and
// its index at -1. The record only points at the lists, and nothing here frees them.
void LuclSM::Peripherals(int uniqId) {
  const LuclSM_Services &s = LuclSM_GetServices();
  msg_Lucl_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.type = lucl_Peripherals;
  rec.uniqId = uniqId;
  lucl_Peripherals_t &p = rec.body.peripherals;
  p.audioPlayIndex = p.audioCapIndex = p.videoCapIndex = -1;
  if (s.getPlaybackDevices != nullptr) s.getPlaybackDevices(&p.audioPlay, &p.audioPlayIndex);
  if (s.getCaptureDevices != nullptr) s.getCaptureDevices(&p.audioCap, &p.audioCapIndex);
  if (s.getCameras != nullptr) s.getCameras(&p.videoCap, &p.videoCapIndex);
  websocketSendStatus(&rec);
}

// Works in three steps: compare the wanted indexes with the current ones and switch only what
// differs, send the page the resulting lists, then read the selection again for the engine and the
// preferences. The engine is thus told what is really in use, not what was asked for.
void LuclSM::SetPeripherals(msg_Lucl_t *cmd) {
  const LuclSM_Services &s = LuclSM_GetServices();
  const lucl_Peripherals_t &want = cmd->body.peripherals;
  OxMediaAudio_Devices_t *play = nullptr;
  OxMediaAudio_Devices_t *capture = nullptr;
  OxMediaVideo_Devices_t *cameras = nullptr;
  int playIndex = -1, captureIndex = -1, cameraIndex = -1;
  if (s.getPlaybackDevices != nullptr) s.getPlaybackDevices(&play, &playIndex);
  if (s.getCaptureDevices != nullptr) s.getCaptureDevices(&capture, &captureIndex);
  if (s.getCameras != nullptr) s.getCameras(&cameras, &cameraIndex);
  // A null list or a negative count gives 0, and larger counts are cut to the given limit. Each
  // index is checked against this result before it reaches the entries.
  const auto count = [](const auto *list, int max) {
    if (list == nullptr || list->count < 0) return 0;
    return list->count < max ? list->count : max;
  };
  const int playCount = count(play, 32);
  const int captureCount = count(capture, 32);
  const int cameraCount = count(cameras, 8);
  // An index outside the list means "keep the current device": with 3 devices and device 1 in use,
  // a wanted 5 gives 1.
  const int playChoice = want.audioPlayIndex >= 0 && want.audioPlayIndex < playCount ? want.audioPlayIndex : playIndex;
  const int captureChoice =
      want.audioCapIndex >= 0 && want.audioCapIndex < captureCount ? want.audioCapIndex : captureIndex;
  // Gives empty text when no device is selected or the index is outside the list, so callers never
  // get null for a missing device.
  const auto description = [](const OxMediaAudio_Devices_t *list, int index, int n) -> const char * {
    return list != nullptr && index >= 0 && index < n ? list->entries[index].description : "";
  };
  // Both names go into one call, so when only one device changes, the other is passed again with
  // its current name.
  if ((playChoice != playIndex || captureChoice != captureIndex) && s.setAudioDevices != nullptr)
    s.setAudioDevices(description(play, playChoice, playCount), description(capture, captureChoice, captureCount));
  // The test against cameraCount also covers a null list, whose count is 0, so the entry can be
  // read without another check.
  if (want.videoCapIndex >= 0 && want.videoCapIndex < cameraCount && want.videoCapIndex != cameraIndex &&
      s.setCamera != nullptr)
    s.setCamera(cameras->entries[want.videoCapIndex].uniqueId);

  // Goes to the connected page under its own id, not the command's uniqId.
  Peripherals(_ConnectedUniqId);
  // The lists and indexes fetched before the switch may be out of date now, so they are fetched
  // again and the counts are worked out anew.
  if (s.getPlaybackDevices != nullptr) s.getPlaybackDevices(&play, &playIndex);
  if (s.getCaptureDevices != nullptr) s.getCaptureDevices(&capture, &captureIndex);
  if (s.getCameras != nullptr) s.getCameras(&cameras, &cameraIndex);
  const char *camera = cameras != nullptr && cameraIndex >= 0 && cameraIndex < count(cameras, 8)
                           ? cameras->entries[cameraIndex].name
                           : "";
  const LuclCall_Engine &engine = *LuclCall_Engine_Current();
  if (engine.setPeripheralDetails != nullptr)
    engine.setPeripheralDetails(description(capture, captureIndex, count(capture, 32)),
                                description(play, playIndex, count(play, 32)), camera);
  if (s.writePreferences != nullptr) s.writePreferences();
}

// Posts a refresh when the position changed, when the height led to a new wide height, or when
// force is non-zero. The same position with height 0 and force 0 does nothing.
void LuclSM::CallWindowPosition(msg_Lucl_t *cmd) {
  const lucl_CallWindowPosition_t &w = cmd->body.callwindowposition;
  LogWrite("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_CallWindowPosition(%d, [%d,%d] force:%d )",
           w.height, w.xoffset, w.yoffset, w.force);
  int32_t *pos = GlobalParams.defaultWindowPosition;
  const int x = Percent(w.xoffset);
  const int y = Percent(w.yoffset);
  int change = 1;
  if (x == pos[0] && y == pos[1]) {
    change = w.force;
  } else {
    pos[0] = x;
    pos[1] = y;
  }
  bool refresh = false;
  // A height of 0 means "leave it". The raw percentage is remembered and compared, while only the
  // clamped one goes into the geometry.
  if (w.height != 0 && w.height != GlobalParams.wideHeightPercent) {
    GlobalParams.wideHeightPercent = w.height;
    int wide = CallGui().computeWideHeight(Percent(w.height));
    if (wide > kWideHeightMax) wide = kWideHeightMax;
    // A result under 90 pixels is ignored: the percentage stays remembered but the current wide
    // height is kept.
    if (wide >= 90 && wide != GlobalParams.wideHeight) {
      GlobalParams.wideHeight = wide;
      refresh = true;
    }
  }
  if (!refresh && change == 0) return;
  // Stored before the post, so that the refresh finds the matching flag. It is also set back to 0
  // when a move comes without force.
  GlobalParams.repositionOnce = w.force;
  PostToCallSM(MSG_OXGUI_REFRESH_STATE);
}

// Before the page is active everything goes to SetBeforeActive. Once active, StoreCommon has first
// say and the switch below deals with the rest.
void LuclSM::SetAttribute(msg_Lucl_t *cmd) {
  const int attribute = cmd->body.set.attribute;
  char value[sizeof cmd->body.set.value + 1];
  // The buffer is one byte longer than the field, so a value that fills the field entirely still
  // gets its terminator and no character is lost.
  std::memcpy(value, cmd->body.set.value, sizeof cmd->body.set.value);
  value[sizeof cmd->body.set.value] = '\0';
  const char *name = SettingsStateName(state);
  LogWrite("----------STATE: : LuclSM : %s : MSG_LUCL_GETCMD : lucl_Set : %d", name, attribute);
  if (state != ST_LUCL_ACTIVE) {
    SetBeforeActive(name, attribute, value);
    return;
  }
  if (StoreCommon(attribute, value)) return;
  switch (attribute) {
    case lucl_Attribute_PluginMode:
    case lucl_Attribute_CallCenterMode:
    case lucl_Attribute_AudioDenoiser:
      // Known attributes without any effect here; returning keeps them out of the "default" log
      // line.
      return;
    case lucl_Attribute_VersionJS:
      StoreVersion(value);
      return;
    case lucl_Attribute_URLReferer:
      StoreReferer(value);
      return;
    case lucl_Attribute_UA:
      StoreUserAgent(value);
      return;
    case lucl_Attribute_Displayname:
      LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_Displayname : %s",
               value);
      GlobalParams_CopyText(GlobalParams.displayName, value);
      // Our own avatar carries the name (its initials, and the peers' tile for us).
      GlobalParams_CopyText(GlobalParams.ownAvatarName, value);
      VUDA_SetDisplayName(value);
      // The only attribute in this method that is confirmed to the page.
      SendSetStatus(lucl_Attribute_Displayname, value, _ConnectedUniqId);
      return;
    case lucl_Attribute_CallWindowDefaultPosition: {
      LogWrite("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_CallwindowDefaultPosition:%s",
               value);
      const char *comma = std::strchr(value, ',');
      // Takes exactly one comma: "10,20" gives the point 10,20, while "10" and "1,2,3" are
      // ignored. Reading x stops by itself at the comma.
      if (comma != nullptr && std::strchr(comma + 1, ',') == nullptr)
        emit si_setCallwindowDefaultPosition(QPoint(Number(value), Number(comma + 1)));
      return;
    }
    case lucl_Attribute_StartupSize:
      GlobalParams_CopyText(GlobalParams.startupSize, value);
      return;
    case lucl_Attribute_StartupProfile:
      GlobalParams.localVideoProfile = StartupProfile(value);
      return;
    case lucl_Attribute_WideHeight: {
      GlobalParams.wideHeight = WideHeight(std::strtol(value, nullptr, 10));
      PostToCallSM(MSG_OXGUI_REFRESH_STATE);
      return;
    }
    case lucl_Attribute_DisplayedSize: {
      char *end = nullptr;
      const int width = static_cast<int>(std::strtol(value, &end, 10));
      // Whatever single character follows the width is skipped as the separator, so "640x480" and
      // "640,480" both give 640 and 480. "640" alone gives height 0, which the test below ignores.
      const int height = (end != nullptr && *end != '\0') ? Number(end + 1) : 0;
      int32_t *shown = GlobalParams.displayedFrameSize;
      if (width != 0 && height != 0 &&
          (width != GlobalParams_Load(shown[0]) || height != GlobalParams_Load(shown[1]))) {
        GlobalParams_Store(shown[0], width);
        GlobalParams_Store(shown[1], height);
        PostToCallSM(MSG_OXMEDIAVIDEO_DISPLAYEDFRAMESIZE);
      }
      return;
    }
    case lucl_Attribute_TestMode: {
      const auto mode = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
      // Mode 0 restarts the debug packet count before the mode is stored. Text without digits also
      // reads as 0.
      if (mode == 0 && LuclSM_GetServices().resetDebugPacketCount != nullptr)
        LuclSM_GetServices().resetDebugPacketCount();
      GlobalParams.testMode = mode;
      return;
    }
    case lucl_Attribute_ShareMostTop:
      GlobalParams.shareMostTop = Number(value);
      return;
    case lucl_Attribute_ShowCallWindow: {
      LogWrite("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_CallwindowShowHide:%s",
               value);
      GlobalParams.showCallWindow = static_cast<int32_t>(std::strtoul(value, nullptr, 10));
      const int show = GlobalParams.showCallWindow;
      PostToCallSM(MSG_OXGUI_SHOWHIDECALLWINDOW, &show, sizeof show);
      return;
    }
    case lucl_Attribute_ShowSnapshotWindow:
      LogWrite("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_SnapshotShowHide:%s",
               value);
      // Every non-zero number becomes 1, so the page cannot set the 3 that SetLockOnWindow tests
      // for.
      GlobalParams_Store(GlobalParams.lockMode, Number(value) != 0 ? 1 : 0);
      return;
    case lucl_Attribute_ShowShareIndicator:
      LogWrite("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_ShareIndicatorShowHide:%s",
               value);
      GlobalParams.showShareIndicator = static_cast<int32_t>(std::strtoul(value, nullptr, 10));
      return;
    case lucl_Attribute_CallWindowTitle:
      GlobalParams_SetSharedText(GlobalParams.windowTitle, value);
      return;
    case lucl_Attribute_CallNetworkTimeout:
      VUDA_SetCallTimeoutMs(Number(value));
      return;
    case lucl_Attribute_DummyWindow:
      LogWriteText("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Set : default");
      return;
    case lucl_Attribute_IceMode: {
      LogWrite("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_IceMode:%s", value);
      const LuclCall_Engine &engine = *LuclCall_Engine_Current();
      // Each of the two words switches off one path and leaves the other as it was, so sending one
      // after the other leaves both off. Any other text, including an empty one, switches both on
      // again.
      const bool noLocal = std::strcmp(value, "nolocal") == 0;
      const bool noRelay = std::strcmp(value, "nousapturn") == 0;
      if (noLocal) {
        if (engine.enableLocalICE != nullptr) engine.enableLocalICE(0);
      } else if (noRelay) {
        if (engine.enableRelay != nullptr) engine.enableRelay(0);
      } else {
        if (engine.enableLocalICE != nullptr) engine.enableLocalICE(1);
        if (engine.enableRelay != nullptr) engine.enableRelay(1);
      }
      return;
    }
    case lucl_Attribute_DeadParty:
      if (LuclCall_Engine_Current()->setDeadPartyTimeout != nullptr)
        LuclCall_Engine_Current()->setDeadPartyTimeout(Number(value));
      return;
    case lucl_Attribute_PassiveBWDivider:
      if (LuclCall_Engine_Current()->setPassiveStreamDivider != nullptr)
        LuclCall_Engine_Current()->setPassiveStreamDivider(Number(value));
      return;
    case lucl_Attribute_VBMode: {
      const std::string text = value;
      // Unknown or empty text gives 0. Comparing through std::string matches the characters; == on
      // the raw buffer would compare addresses.
      const int mode = text == "blur" ? 1 : text == "picture" ? 2 : text == "denoise" ? 3 : text == "denoiseface" ? 4 : 0;
      if (LuclSM_GetServices().setVBMode != nullptr) LuclSM_GetServices().setVBMode(mode);
      return;
    }
    default:
      LogWriteText("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Set : default");
      return;
  }
}

// Builds the answer as text and returns it as a lucl_Set status with the request's uniqId, so the
// page can match it to its question. Attributes without a case get no answer, only a log line.
void LuclSM::GetAttribute(msg_Lucl_t *cmd) {
  const int attribute = cmd->body.get.attribute;
  char value[129] = {};
  bool answer = true;
  switch (attribute) {
    case lucl_Attribute_VersionJS:
      // The answer is the fixed text "9.6.4436", not the pageVersion that a "set" of the same
      // attribute stored.
      std::snprintf(value, sizeof value, "%s.%s.%s", "9", "6", "4436");
      break;
    case lucl_Attribute_Displayname:
      std::snprintf(value, sizeof value, "%s", GlobalParams.displayName);
      break;
    case lucl_Attribute_Sid:
      // A non-zero result means failure. The page still gets its answer, with an empty value
      // instead of whatever the call left in the buffer.
      if (VUDA_GetSID(value, sizeof value) != 0) value[0] = '\0';
      break;
    case lucl_Attribute_Uid:
      if (VUDA_GetUID(value, sizeof value) != 0) value[0] = '\0';
      break;
    case lucl_Attribute_CallWindowDefaultPosition: {
      const QPoint p = CallGui().callWindowDefaultPosition();
      std::snprintf(value, sizeof value, "%d,%d", p.x(), p.y());
      break;
    }
    case lucl_Attribute_Levels: {
      int a = 0, b = 0, c = 0;
      const LuclCall_Engine &engine = *LuclCall_Engine_Current();
      // A failed call may have filled some of the three numbers, so all are put back to 0 and the
      // page reads "0,0,0".
      if (engine.getAudioVideoLevels == nullptr || engine.getAudioVideoLevels(&a, &b, &c) != 0) a = b = c = 0;
      std::snprintf(value, sizeof value, "%d,%d,%d", a, b, c);
      break;
    }
    case lucl_Attribute_ProcessWindowTitle:
      // The share module answers with its own status.
      if (LuclSM_GetServices().getExternalProcessTitle != nullptr) LuclSM_GetServices().getExternalProcessTitle();
      answer = false;
      break;
    default:
      answer = false;
      break;
  }
  if (!answer) {
    LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Get : default");
    return;
  }
  LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Get : %s",
           kAttributeEnumNames[attribute]);
  value[sizeof value - 1] = '\0';
  SendSetStatus(attribute, value, cmd->uniqId);
}
