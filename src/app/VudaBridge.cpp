/*
 * Translates the VUDA engine's callbacks into messages for the client's state machines and into
 * status records for LuclSM. vuda_init registers the callbacks; from then on each one logs its
 * event, switches on the code, updates the call's shared state and posts through Links(). Screen
 * sharing is reached only through a replaceable table of functions, whose entries are tested
 * before use. The audio parameters, the share handle, the share flags and the sharer's index live
 * here for one call at a time, and CALL_CREATED resets them before the new call is announced.
 */
#include "app/VudaBridge.h"
#include "app/VudaBridgeVideo.h"  // before Qt's headers, which take the word "slots"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/AppLinks.h"
#include "app/CallLinks.h"
#include "app/CallSession.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/CoreDump.h"
#include "app/MessageTypes.h"
#include "app/OxMonitor.h"
#include "app/SM.h"
#include "app/SysInfo.h"
#include "app/TextHelpers.h"
#include "app/VudaBridgeService.h"
#include "app/muclstr.h"
#include "control/LuclBlob.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "media/OxMedia.h"
#include "media/OxMediaAudio.h"
#include "media/OxShare.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/sm_identity.h"
#include "vuda/internal/vuda_base64.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_audio_api.h"
#include "vuda/internal/vuda_codes.h"

namespace {

constexpr char kVudaClientVersion[] = "9.6.4436";

// The media-log chunk the engine announced, for the page: base64 text in a blob of kind 5
// (the header chunk) or 4. The text passes to LuclSM with the message.
void MediaLogChunkToPage(int header) {
  const uint8_t *chunk = nullptr;
  const int length = VUDA_GetMediaStatsChunk(&chunk);
  // A negative length, or a positive one without a chunk, ends the work with nothing sent.
  if (length < 0 || (length > 0 && !chunk)) return;
  const size_t room = VUDA_base64_encoded_size(static_cast<size_t>(length)) + 16;
  char *text = static_cast<char *>(std::malloc(room));
  if (!text) return;
  VUDA_base64_encode(chunk, static_cast<size_t>(length), text);
  msg_SaveDataToJS_t msg{};
  msg.kind = header ? 5 : 4;
  msg.length = static_cast<int>(std::strlen(text));
  // Writes 16 characters and a terminator, so the field must hold 17 bytes.
  GenerateRandomAlphaNumString(msg.id, 16);
  msg.data = text;
  // Ownership moves only when the post returns 0; otherwise the text is freed here. The log line
  // below therefore uses the stored length and must not touch the text.
  if (Links().post(SM_ID_LUCLSM, MSG_OXGUI_SAVEDATATOJS, &msg, sizeof msg) != 0) std::free(text);
  LogWrite("REPORT_OXSM : EVENTCB : MEDIALOGCHUNKAVAILABLE : original size:%d compressed base64:%d bytes", length,
           msg.length);
}

// Each callback thread fills its own status record: the record is too large for the
// callback threads' stacks to take lightly and they never run the same callback twice.
thread_local msg_Lucl_t t_status;

// Hands out the calling thread's single record, cleared so that fields a caller leaves alone read
// as zero. A second call on the same thread wipes the first record, so fill and send one before
// asking for the next.
msg_Lucl_t &NewStatus(int type) {
  std::memset(&t_status, 0, sizeof t_status);
  t_status.type = type;
  t_status.uniqId = -1;
  return t_status;
}

void SendStatus(msg_Lucl_t &status) { Links().post(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, &status, sizeof status); }

void SendNodeStatus(int node, int value) {
  msg_Lucl_t &s = NewStatus(lucl_Status);
  s.body.status.node = node;
  s.body.status.value = value;
  SendStatus(s);
}

// Copies at most srcMax bytes and at most N - 1, then terminates. strnlen keeps the read inside
// srcMax even when the source has no terminator; a null source gives an empty text.
template <size_t N>
void CopyBounded(char (&dst)[N], const char *src, size_t srcMax) {
  size_t n = src ? strnlen(src, srcMax) : 0;
  if (n > N - 1) n = N - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Data: r, g, b, name length n, n name bytes, picture; `length` bytes in all. The GUI
// manager draws the avatar (participants without a slot are its to ignore); callSM takes
// the name for the tile.
void RemoteAvatar(const unsigned char *data, int length, int index) {
  // The four fixed bytes must be present before the name length in data[3] can be read.
  if (!data || length < 4 || index < 0 || index > 31) return;  // participant indexes are 0-31
  // One byte, so at most 255: the 256-byte buffer below has room for the name and its terminator.
  const int n = data[3];
  if (4 + n > length) return;  // the name would run past the block
  char name[256];
  std::memcpy(name, data + 4, size_t(n));
  name[n] = '\0';
  // What is left after the header and the name: a block of 20 bytes with a 5-byte name holds 11
  // picture bytes from offset 9. With none left, the picture pointer is passed as null.
  const int pictureLength = length - n - 4;
  CallGui().buildAvatar(index, pictureLength > 0 ? data + 4 + n : nullptr, pictureLength, n > 0 ? name : nullptr,
                        data[0], data[1], data[2]);
  RemoteAvatar_t rec{};
  // The tile's name is cut to 127 bytes, while buildAvatar above got all of it. The record was
  // zeroed, so bytes not copied stay zero.
  const int kept = n < 127 ? n : 127;
  std::memcpy(rec.name, data + 4, size_t(kept));
  rec.index = static_cast<unsigned char>(index);
  Links().post(SM_ID_CALLSM, MSG_REMOTE_AVATAR, &rec, sizeof rec);
}

// The name of entry `index` of a device list, or "" when nothing is selected there.
const char *AudioDeviceName(const OxMediaAudio_Devices_t *list, int index) {
  // The index is held against the list's own count and against a fixed 32, so a larger count
  // cannot lead the read beyond that. The -1 that vuda_initconnection starts from gives "".
  if (list == nullptr || index < 0 || index >= list->count || index >= 32) return "";
  return list->entries[index].description;
}

// As AudioDeviceName, with a limit of 8 entries.
const char *CameraName(const OxMediaVideo_Devices_t *list, int index) {
  if (list == nullptr || index < 0 || index >= list->count || index >= 8) return "";
  return list->entries[index].name;
}

// Entries are null until Bridge_SetShareOps supplies a table, so each use tests its pointer first.
BridgeShareOps g_ShareOps{};

// Direction bits and the sharer's index in bits 8-15, for callSM's share events.
int32_t ShareEventValue(int direction) {
  // Sharer 3 with direction 1 gives 0x0301. With no sharer, -1 shifts to 0xFFFFFF00 and the mask
  // leaves 0xFF00, so the index byte reads 0xFF. The shift is done unsigned to keep the sign out
  // of it.
  const uint32_t sharer = (static_cast<uint32_t>(SharerPid) << 8) & 0xFFFFu;
  return static_cast<int32_t>(sharer | static_cast<uint32_t>(direction));
}

// The audio engine's frames go to and come from the engine's audio calls.
int SendAudioFrame(int16_t *frame) { return VUDA_AudioSendFrame(frame); }
int GetAudioFrame(int16_t *frame) { return VUDA_AudioGetNextFrame(frame); }

}  // namespace

OxMediaAudioParams_t CallAudioParams;

// 15 stands for no share record: CloseCallShare then skips the stop and close calls, and
// CALL_CREATED falls back to it when initShare returns a negative handle.
int ShareHandle = 15;
// Other threads read this and ShareDirection while callbacks change them, hence the atomic_ref
// stores.
uint8_t ShareOngoing = 0;
int32_t ShareDirection = 0;
// The participant index of the current sharer, -1 when there is none. ShareEventValue packs it
// into the events for callSM.
int32_t SharerPid = -1;

// Copies the table, so the caller's need not outlive the call; null empties it and turns the share
// calls off.
void Bridge_SetShareOps(const BridgeShareOps *ops) { g_ShareOps = ops != nullptr ? *ops : BridgeShareOps{}; }

const BridgeShareOps &Bridge_OxShareOps() {
  // Filled by position, so the entries must keep the member order of BridgeShareOps.
  static const BridgeShareOps ops = {
      OxShare_StartShare,    OxShare_StopShare,          OxShare_IncomingRACcmd,
      OxShare_GetSharerParams, OxShare_InitShare,        OxShare_CloseShare,
      OxShare_StartShareFromDC, OxShare_StartShareFromPicture, OxShare_SetCallParticipants,
  };
  return ops;
}

namespace {

// A picture that arrived on the data channel is shown as a share from `sender`.
void InbandPicture(bool jpeg, const void *data, int length, int sender) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  // Stays -1 when the matching operation is not installed, so a picture nobody can show changes no
  // share state and posts nothing.
  int result = -1;
  if (jpeg && g_ShareOps.startFromPicture != nullptr) result = g_ShareOps.startFromPicture(ShareHandle, bytes, length, 0);
  if (!jpeg && g_ShareOps.startFromDC != nullptr) result = g_ShareOps.startFromDC(ShareHandle, bytes, length);
  if (result != 0) return;
  // The state is stored before callSM hears of the share, so whoever handles that message finds it
  // already set.
  std::atomic_ref<uint8_t>(ShareOngoing).store(1, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(ShareDirection).store(0, std::memory_order_relaxed);
  SharerPid = sender;
  const int32_t value = sender;
  Links().post(SM_ID_CALLSM, MSG_OXGUI_START_OXSHARE_FROMDC, &value, sizeof value);
}

// The call's share record ends with the call; its threads are stopped first.
void CloseCallShare() {
  if (ShareHandle != 15) {
    if (g_ShareOps.stopShare != nullptr) g_ShareOps.stopShare(ShareHandle);
    if (g_ShareOps.closeShare != nullptr) g_ShareOps.closeShare(ShareHandle);
  }
  // Back to 15 so that the end of a call and the next CALL_CREATED, which both come here, do not
  // stop and close the same record twice.
  ShareHandle = 15;
  if (g_ShareOps.setCallParticipants != nullptr) g_ShareOps.setCallParticipants(0);
}

// A remote-control key command (key down 6, key up 7) carries the typed character and the
// key code: its line keeps only the modifier bits, the parameter's top byte.
int LoggedShareParameter(int code, int parameter) {
  const int kind = VUDA_ShareRACKind(code);
  // For example 0x02000041 is logged as 0x02000000. Other commands are logged with their parameter
  // unchanged.
  if (VUDA_IsShareRAC(code) && (kind == 6 || kind == 7)) return int(uint32_t(parameter) & 0xFF000000u);
  return parameter;
}

}  // namespace

// Share events from the engine. Remote-control commands go straight to the share operations and
// return; the rest update the share state and tell callSM or LuclSM.
int ShareCB(int code, int parameter) {
  LogWrite("REPORT_OXSM : ShareCB : cmd:%s, param:%d", muclstr(code), LoggedShareParameter(code, parameter));
  AppLinks &links = Links();
  if (VUDA_IsShareRAC(code)) {
    // One command carries four values: the low byte of the code, its bits 20-27, and the two
    // halves of the parameter. 0x00640032 gives 50 from the low half and 100 from the high one;
    // the unsigned shift keeps a high half of 0x8000 or more positive.
    if (g_ShareOps.incomingRACcmd != nullptr)
      g_ShareOps.incomingRACcmd(ShareHandle, code & 0xFF, (code >> 20) & 0xFF, parameter & 0xFFFF,
                                static_cast<int>(static_cast<uint32_t>(parameter) >> 16));
    return 0;
  }
  switch (code) {
    case SHARE_START: {
      const int direction = parameter & 3;
      // The network thread's annotations read both (AnnotationRelay).
      std::atomic_ref<uint8_t>(ShareOngoing).store(1, std::memory_order_relaxed);
      // Only a direction of exactly 1 is stored as 1; 2 and 3 are stored as 0. callSM still gets
      // both bits, through ShareEventValue.
      std::atomic_ref<int32_t>(ShareDirection).store(direction == 1 ? 1 : 0, std::memory_order_relaxed);
      if (g_ShareOps.startShare != nullptr) g_ShareOps.startShare(ShareHandle, ShareDirection);
      const int32_t value = ShareEventValue(direction);
      links.post(SM_ID_CALLSM, MSG_MUCLSHARE_START, &value, sizeof value);
      break;
    }
    case SHARE_STOP: {
      // Cleared before stopShare runs, so other threads stop seeing a share before it is taken
      // down.
      std::atomic_ref<uint8_t>(ShareOngoing).store(0, std::memory_order_relaxed);
      const int stopped = g_ShareOps.stopShare != nullptr ? g_ShareOps.stopShare(ShareHandle) : 0;
      // A result of 2 keeps the stop from callSM. The local state is reset either way, and a
      // missing operation counts as 0, which does report the stop.
      if (stopped != 2) {
        const int32_t value = ShareEventValue(parameter & 3);
        links.post(SM_ID_CALLSM, MSG_MUCLSHARE_STOP, &value, sizeof value);
      }
      // Must follow the post: the event value is built from SharerPid and would otherwise name
      // 0xFF instead of the sharer.
      SharerPid = -1;
      break;
    }
    case SHARE_REMOTECAPS: {
      GlobalParams.shareRemoteCaps = parameter;
      const int32_t pointer[4] = {14, -1, -1, -1};
      links.postSM(SM_ID_CALLSM, MSG_OXGUI_SET_SHAREPOINTER_MODE, pointer, sizeof pointer);
      msg_Lucl_t &s = NewStatus(lucl_Set);
      s.body.set.attribute = lucl_Attribute_ShareRemoteCaps;
      snprintf(s.body.set.value, sizeof s.body.set.value, "%d", parameter);
      SendStatus(s);
      break;
    }
    // ConferenceList uses up what is saved here once a list names three or more participants.
    case SHARE_SAVESHARERSTATE:
      // Remembered so that the share can start again when the call becomes a conference.
      if (g_ShareOps.getSharerParams != nullptr)
        GlobalParams.sharerParamsStatus = g_ShareOps.getSharerParams(ShareHandle, &GlobalParams.sharerParams);
      break;
    case SHARE_SHARERPID:
      // Only remembered: a share event names this participant if the index arrives before it.
      SharerPid = parameter;
      break;
    case SHARE_REMOTESTOPREQUEST:
      links.post(SM_ID_CALLSM, MSG_OXGUI_STOP_OXSHARE, nullptr, 0);
      break;
    default:
      break;
  }
  return 0;
}

// Registers the callbacks, so events may arrive from the first line on. The audio routes are set
// before VUDA_InitMedia hands over AudioCB, so an AUDIO_START finds them in place. The result is
// that of VUDA_setCapabilities alone.
int vuda_init() {
  VUDA_Init(nullptr, EventCB, nullptr, CallCB, nullptr, RPDCCB, OxMonitor_VudaGetHAP);
  VUDA_setCorePlatform(GlobalParams.corePlatform);
  vuda_SetAudioRoutes();
  VUDA_InitMedia(AudioCB, VideoCB, ShareCB, nullptr);
  return VUDA_setCapabilities(GlobalParams.capabilities);
}

int vuda_initconnection() {
  // Comes first because it clears the record that the calls below fill. An empty registration
  // token is passed as null.
  VUDA_ResetConnectionLogs(GlobalParams.registrationToken[0] ? GlobalParams.registrationToken : nullptr, 2);
  VUDA_setStartupDetails(SysInfo_GetOSInfo(), SysInfo_GetModelName(), kVudaClientVersion);
  VUDA_SetBundleID(GlobalParams.bundleId);
  VUDA_SetHAPOverride(GlobalParams.hapPath);
  VUDA_setJSDetails(GlobalParams.jsDetails1, GlobalParams.jsDetails2);
  // The record was just cleared: the devices in use go into it again (the media-log header
  // names them), without waiting for the page's next device choice.
  OxMediaAudio_Devices_t *capture = nullptr, *playback = nullptr;
  OxMediaVideo_Devices_t *cameras = nullptr;
  // With these starting values, a query that sets nothing leaves its device name empty.
  int captureIndex = -1, playbackIndex = -1, cameraIndex = -1;
  OxMediaAudio_GetCaptureDevices(&capture, &captureIndex);
  OxMediaAudio_GetPlaybackDevices(&playback, &playbackIndex);
  OxMediaVideo_GetAttachedWebcam(&cameras, &cameraIndex);
  return VUDA_setPeripheralDetails(AudioDeviceName(capture, captureIndex), AudioDeviceName(playback, playbackIndex),
                                   CameraName(cameras, cameraIndex));
}

// Undoes vuda_init in reverse: the media side is closed before the engine is destroyed.
int vuda_close() {
  VUDA_CloseMedia();
  return VUDA_Destroy();
}

// Connection, meeting-point and in-band events from the engine. What first, second and data hold
// depends on the code; for pictures and avatars they are a length, a participant index and the
// bytes.
int EventCB(int code, int first, int second, void *data) {
  // Taken before the log call, so these messages leave no line there.
  if (code == INBAND_DC_MESSAGE) {
    if (data && first > 0) OxMedia_HandleInBandMsg(static_cast<const char *>(data), first);
    return 0;
  }
  LogWrite("REPORT_OXSM : EventCB : cmd:%s, param:%s, sequence:%d", muclstr(code), muclstr(first), second);
  AppLinks &links = Links();
  switch (code) {
    case CONNECTION_STATUS:
      switch (first) {
        case STATUS_DISCONNECTED:
          SendNodeStatus(lucl_Connection, lucl_KO);
          // While a call machine exists the three resets are held back, so losing the connection
          // does not pull the client down under a running call. The KO status goes out in both
          // cases.
          if (!links.getSM(SM_ID_CALLSM)) {
            links.post(SM_ID_CONNECTSM, MSG_MONITOR_RESET, nullptr, 0);
            links.post(SM_ID_GSM, MSG_OXPHONE_REGISTER_KO, nullptr, 0);
            links.post(SM_ID_LUCLSM, MSG_MONITOR_RESET, nullptr, 0);
          }
          CoreDump5(1);
          break;
        case STATUS_SERVERUNREACHABLE:
          OxMonitor_PostConnectionEvent(18, "DIZE unreachable");
          // The connection event is posted regardless; the error goes to gSM only when there is no
          // call.
          if (!links.getSM(SM_ID_CALLSM)) links.post(SM_ID_GSM, MSG_MONITOR_ERROR, nullptr, 0);
          break;
        case STATUS_AUTHENTICATED:
          links.post(SM_ID_GSM, MSG_MONITOR_GETCONFIGPROV_OK, nullptr, 0);
          OxMonitor_PostConnectionEvent(20, "User authenticated");
          break;
        case STATUS_CONNECTION_OK:
        case STATUS_CONNECTION_NOK: {
          msg_Lucl_t &s = NewStatus(lucl_CheckCloudConnection);
          s.body.checkcloudconnection.value = first == STATUS_CONNECTION_OK ? lucl_OK : lucl_KO;
          SendStatus(s);
          break;
        }
        case STATUS_RECONNECTED:
          SendNodeStatus(lucl_Connection, lucl_OK);
          break;
        case STATUS_CONNECTION_ERRORGETHAP:
          OxMonitor_PostConnectionEvent(19, "Bad HAP file");
          links.post(SM_ID_GSM, MSG_MONITOR_ERROR, nullptr, 0);
          break;
        case STATUS_CONNECTION_ERRORSPEEDTEST:
          links.post(SM_ID_CONNECTSM, MSG_MONITOR_SPEEDTEST_KO, nullptr, 0);
          break;
        case STATUS_CONNECTION_SPEEDTESTOK:
          links.post(SM_ID_CONNECTSM, MSG_MONITOR_SPEEDTEST_OK, nullptr, 0);
          break;
        case STATUS_SIP_OK:
          links.post(SM_ID_GSM, MSG_OXPHONE_REGISTER_OK, nullptr, 0);
          break;
        case STATUS_SIP_NOK:
          links.post(SM_ID_GSM, MSG_OXPHONE_REGISTER_KO, nullptr, 0);
          break;
        default:
          break;
      }
      break;
    case AUTHENTICATION_NEEDED:
      // Other reasons for needing authentication are logged above and go no further.
      if (first == AUTHNEEDED_BADAUTH) {
        OxMonitor_PostConnectionEvent(21, "Bad user credentials");
        links.post(SM_ID_LUCLSM, MSG_MGMT_BAD_AUTH, nullptr, 0);
      }
      break;
    case MEDIALOGCHUNKAVAILABLE:
      // A nonzero first marks the header chunk.
      MediaLogChunkToPage(first);
      break;
    case MP_CONFIG:
    case MP_CONTROL:
    case MP_LIST:
      BridgeMeetingPointEvent(code, first, second, data);
      break;
    case INBAND_PICTURE_AVAILABLE:
    case INBAND_JPEG_AVAILABLE:
      InbandPicture(code == INBAND_JPEG_AVAILABLE, data, first, second);
      break;
    case INBAND_AVATAR_AVAILABLE:
      RemoteAvatar(static_cast<const unsigned char *>(data), first, second);
      break;
    case INBAND_PICTURE_PROGRESS: {
      LogWrite("INFO_OXSM : INBAND_PICTURE_PROGRESS : %d on %d", first, second);
      msg_Lucl_t &s = NewStatus(lucl_StatusCall);
      s.body.statuscall.node = lucl_InbandPicStatus;
      s.body.statuscall.value = lucl_OK;
      s.body.statuscall.detail = first;
      s.body.statuscall.count = second;
      SendStatus(s);
      break;
    }
    case INBAND_PICTURE_ABORT: {
      LogWrite("INFO_OXSM : INBAND_PICTURE_ABORT : %d", first);
      msg_Lucl_t &s = NewStatus(lucl_StatusCall);
      s.body.statuscall.node = lucl_InbandPicStatus;
      s.body.statuscall.value = lucl_KO;
      s.body.statuscall.detail = first;
      s.body.statuscall.count = second;
      SendStatus(s);
      break;
    }
    default:
      break;
  }
  return 0;
}

namespace {

// ---- conference events for the call machine ----

void FlagsInto(ConfParticipant &p, uint8_t flags) {
  // 0x25 sets webrtc (bit 0), mute (bit 2) and video (bit 5). Bit 4 is not read.
  p.webrtc = flags & 0x01;
  p.deaf = (flags >> 1) & 1;
  p.mute = (flags >> 2) & 1;
  p.admin = (flags >> 3) & 1;
  p.video = (flags >> 5) & 1;
  p.talking = (flags >> 6) & 1;
  p.lockas = (flags >> 7) & 1;
}

uint16_t Get16(const uint8_t *p) {
  // Copied bytewise because lengths follow names of varying size and may lie at odd addresses. The
  // bytes are taken in the machine's own order.
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Strips a name's surrounding double quotes (a quoted string on the wire).
void ParticipantName(ConfParticipant &p, const uint8_t *name, int wireLen) {
  int start = 0, len = wireLen < 127 ? wireLen : 127;
  // The name "Alice" with its quotes has 7 bytes and keeps 5 from offset 1; two bare quotes give
  // an empty name. A lone quote is kept, as one character cannot be both opening and closing.
  if (len >= 2 && name[0] == '"' && name[len - 1] == '"') {
    start = 1;
    len -= 2;
  }
  std::memcpy(p.name, name + start, static_cast<size_t>(len));
  p.name[len] = 0;
  LogWrite("INFO_OXSM : PARTICIPANT_LIST: %d (%d) - %s", len, wireLen, p.name);
}

// The engine hands over only lists whose `count` entries lie wholly in the data.
void ConferenceList(AppLinks &links, int value, const uint8_t *data) {
  ConferenceEvent event{};
  event.kind = kConferenceList;
  // The low byte of value is the entry count and the next byte our own index: 0x0203 means three
  // entries and own index 2.
  event.ownIndex = (value >> 8) & 0xFF;
  const int count = data != nullptr ? value & 0xFF : 0;
  GlobalParams.ownParticipantIndex = event.ownIndex;
  event.u.list.count = count;
  ConfParticipant *list = count > 0 ? static_cast<ConfParticipant *>(std::calloc(count, sizeof(ConfParticipant))) : nullptr;
  // When the allocation fails the event goes out with a count of 0, so count and list pointer
  // agree.
  if (count > 0 && list == nullptr) event.u.list.count = 0;
  // The first byte of the data is skipped. Each entry is then index, flags, 16-bit name length,
  // name, 16-bit uid length and uid; a 5-byte name and a 10-byte uid take 21 bytes.
  const uint8_t *at = data != nullptr ? data + 1 : nullptr;
  for (int i = 0; list != nullptr && i < count; i++) {
    ConfParticipant &p = list[i];
    p.index = at[0];
    FlagsInto(p, at[1]);
    const int nameLen = Get16(at + 2);
    ParticipantName(p, at + 4, nameLen);
    vuda_SetParticipantName(p.index, p.name);  // the subtitles show the speaker's name
    // Moves by the length on the wire, not by the 127 bytes ParticipantName may have cut to;
    // otherwise the next field would be read from the middle of the name. The uid below is handled
    // alike.
    at += 4 + nameLen;
    const int uidLen = Get16(at);
    std::memcpy(p.uid, at + 2, static_cast<size_t>(uidLen < 128 ? uidLen : 128));
    at += 2 + uidLen;
  }
  event.u.list.list = list;
  // The receiver owns the list once the post returns 0; otherwise it is freed here.
  if (links.post(SM_ID_CALLSM, MSG_OXMVS_CONFERENCE_EVENT, &event, sizeof event) != 0) std::free(list);
  // A share that ran when the call became a conference starts again.
  if (GlobalParams.sharerParamsStatus != 0 && (value & 0xFF) >= 3) {
    // Posted after the list, so callSM is sent the participants before the request to share again.
    // The saved state is then cleared, so later lists do not start the share once more.
    const uint64_t window = reinterpret_cast<uintptr_t>(GlobalParams.sharerParams);
    links.post(SM_ID_CALLSM, MSG_OXGUI_START_OXSHARE, &window, sizeof window);
    GlobalParams.sharerParamsStatus = 0;
    GlobalParams.sharerParams = nullptr;
  }
}

void ConferenceFloor(AppLinks &links, int value, const uint8_t *data) {
  ConferenceEvent event{};
  event.kind = kConferenceFloor;
  event.ownIndex = (value >> 8) & 0xFF;
  const int n = data != nullptr ? value & 0xFF : 0;
  // Unused places are set to -1: with two speakers the first two hold their indexes and the rest
  // -1. Entries beyond kConfFloorSize are dropped.
  for (int i = 0; i < kConfFloorSize; i++) event.u.floor[i] = i < n ? data[i] : -1;
  links.post(SM_ID_CALLSM, MSG_OXMVS_CONFERENCE_EVENT, &event, sizeof event);
}

void ConferenceChange(AppLinks &links, int value) {
  ConferenceEvent event{};
  event.kind = kConferenceChange;
  // 0x0504 means participant 5 with flags 0x04, so only mute is set. The event carries no name or
  // uid; those fields stay zero.
  event.u.change.index = (value >> 8) & 0xFF;
  event.u.change.fields.index = event.u.change.index;
  FlagsInto(event.u.change.fields, static_cast<uint8_t>(value));
  links.post(SM_ID_CALLSM, MSG_OXMVS_CONFERENCE_EVENT, &event, sizeof event);
}

}  // namespace

// Call and conference events. CALL_CREATED clears what the previous call left, the status cases
// pass progress to callSM, and the conference cases unpack the engine's packed values into
// ConferenceEvent records.
int CallCB(int code, int callIndex, int value, void *data) {
  LogWrite("REPORT_OXSM : CallCB : CallCB:%s, callid:%d, status:%x", muclstr(code), callIndex, value);
  AppLinks &links = Links();
  switch (code) {
    case CALL_CREATED: {
      if (callIndex < 0) {
        // The service refused the call we asked for: the page's "createcall" is answered
        // with the refusal; no call was set up, so there is nothing to close.
        msg_Lucl_t &s = NewStatus(lucl_CreatedCall);
        // No call exists, so -1 takes the place of its index; direction 1 matches what a call we
        // placed reports below.
        s.body.createdcall.callId = -1;
        s.body.createdcall.direction = 1;
        SendStatus(s);
        break;
      }
      if (LogCall.load() == 0) LogCallStartHere();
      // A previous call's audio left open would keep the devices and refuse this call's.
      if (CallAudioParams.initialised) OxMediaAudio_Close(&CallAudioParams);
      // A fresh record, so the frame length, sample rate and mute setting of the last call do not
      // carry over.
      CallAudioParams = OxMediaAudioParams_t{};
      vuda_VideoCallCreated();
      std::atomic_ref<uint8_t>(ShareOngoing).store(0, std::memory_order_relaxed);
      SharerPid = -1;
      CloseCallShare();  // a record left by an earlier call
      vuda_ClearParticipantNames();
      if (g_ShareOps.initShare != nullptr) {
        const int handle = g_ShareOps.initShare();
        ShareHandle = handle >= 0 ? handle : 15;
      }
      // A new peer: nothing is sent or decoded as annotations until it announces it takes them.
      std::atomic_ref<uint8_t>(GlobalParams.annotationFlags).store(0, std::memory_order_relaxed);
      msg_Lucl_t &s = NewStatus(lucl_CreatedCall);
      s.body.createdcall.callId = callIndex;
      // The event data is {16-bit call type, pointer to the kind text, the text}.
      const char *kind = nullptr;
      // The pointer starts at offset 2, where it is not aligned, so it is copied out rather than
      // read through a cast. Without data it stays null and both texts below come out empty.
      if (data != nullptr) std::memcpy(&kind, static_cast<const char *>(data) + sizeof(uint16_t), sizeof kind);
      CopyBounded(s.body.createdcall.remote, kind, 127);
      CopyBounded(s.body.createdcall.displayname, kind, 127);
      // A call machine that already exists means the call was started from here, giving 1;
      // otherwise it came in, giving 0.
      s.body.createdcall.direction = links.getSM(SM_ID_CALLSM) ? 1 : 0;
      s.body.createdcall.callKind = value;
      SendStatus(s);
      break;
    }
    case CALL_STATUS: {
      // Only the low half selects the case; callSM gets the whole value. The message length
      // depends on the status: the bare value, or a record of 8, 256 or 512 bytes that begins with
      // it.
      const int low = value & 0xFFFF;
      if (low == CALLSTATUS_ENDED || low == CALLSTATUS_LOCALENDED || low == CALLSTATUS_LOCALENDED_DEADPARTY) {
        // Video and share are shut down before callSM is told that the call ended.
        vuda_VideoCallEnded();
        CloseCallShare();
        links.post(SM_ID_CALLSM, MSG_MUCLCALL_STATUS, &value, sizeof value);
        CoreDump5(0);
      } else if (low == CALLSTATUS_RECORD_STARTED) {
        // The recording id: u16 type 0xA7, u16 length, the text (the engine keeps the length
        // within the data).
        unsigned char rec[512] = {};
        // The status takes the first four bytes and the id text starts at offset 4. If the data is
        // absent or of another type, the text stays empty.
        std::memcpy(rec, &value, sizeof value);
        const auto *d = static_cast<const uint8_t *>(data);
        if (d != nullptr && Get16(d) == 0xA7) {
          const int n = Get16(d + 2);
          // At most 255 bytes are copied into the zeroed record, so the text stays terminated.
          std::memcpy(rec + 4, d + 4, static_cast<size_t>(n < 255 ? n : 255));
        }
        links.post(SM_ID_CALLSM, MSG_MUCLCALL_STATUS, rec, sizeof rec);
      } else if (low == CALLSTATUS_RECORD_BOOKMARKED) {
        unsigned char rec[8] = {};
        std::memcpy(rec, &value, sizeof value);
        // Four bytes from the event follow the status; they stay zero without data.
        if (data != nullptr) std::memcpy(rec + 4, data, 4);
        links.post(SM_ID_CALLSM, MSG_MUCLCALL_STATUS, rec, sizeof rec);
      } else if (low == CALLSTATUS_PEER_DISCONNECTED || low == CALLSTATUS_PEER_RECONNECTED) {
        unsigned char rec[256] = {};
        std::memcpy(rec, &value, sizeof value);
        // The cast gives CopyBounded an array size to work with: up to 128 characters and the
        // terminator, in bytes 4 to 132 of the record.
        if (data) CopyBounded(*reinterpret_cast<char(*)[129]>(rec + 4), static_cast<const char *>(data), 128);
        links.post(SM_ID_CALLSM, MSG_MUCLCALL_STATUS, rec, sizeof rec);
      } else {
        links.post(SM_ID_CALLSM, MSG_MUCLCALL_STATUS, &value, sizeof value);
      }
      break;
    }
    case CONFERENCE_FLOORLIST:
      ConferenceFloor(links, value, static_cast<const uint8_t *>(data));
      break;
    case CONFERENCE_PARTICIPANTLIST:
      // The share side gets the count taken from value before the list is unpacked.
      if (g_ShareOps.setCallParticipants != nullptr) g_ShareOps.setCallParticipants(value & 0xFF);
      ConferenceList(links, value, static_cast<const uint8_t *>(data));
      break;
    case CONFERENCE_PARTICIPANTCHANGE:
      ConferenceChange(links, value);
      break;
    case CALL_SIPID: {
      char sipid[256] = {};
      if (data) CopyBounded(sipid, static_cast<const char *>(data), 255);
      links.post(SM_ID_CALLSM, MSG_MUCLCALL_SETSIPID, sipid, sizeof sipid);
      break;
    }
    case CALL_REMOTECAPS: {
      GlobalParams.remoteCaps = value;
      // Bits 8-15 say how the peer takes annotations (0x02 in-band texts, 0x04 it edits them);
      // the media threads and the GUI read them as they come.
      std::atomic_ref<uint8_t>(GlobalParams.annotationFlags)
          .store(static_cast<uint8_t>((static_cast<uint32_t>(value) >> 8) & 0xFF), std::memory_order_relaxed);
      msg_Lucl_t &s = NewStatus(lucl_Set);
      s.body.set.attribute = lucl_Attribute_RemoteCaps;
      snprintf(s.body.set.value, sizeof s.body.set.value, "%d", value);
      SendStatus(s);
      break;
    }
    case CALL_NETWORK_EVENTS: {
      LogWrite("INFO_OXSM : CALL_NETWORK_EVENTS : %x", value);
      msg_Lucl_t &s = NewStatus(lucl_NetEvent);
      s.body.netevent.id = value;
      // -1 marks an event of our own connection; the remote case below puts the participant index
      // here.
      s.body.netevent.from = -1;
      SendStatus(s);
      break;
    }
    case CALL_REMOTE_NETWORK_EVENTS: {
      LogWrite("INFO_OXSM : CALL_REMOTE_NETWORK_EVENTS : %x, from pid:%d", value & 0xFFFF, value >> 16);
      msg_Lucl_t &s = NewStatus(lucl_NetEvent);
      s.body.netevent.id = value & 0xFFFF;
      // The participant sits in the high half and the event in the low one: 0x00030012 is event
      // 0x12 from participant 3.
      s.body.netevent.from = value >> 16;
      SendStatus(s);
      break;
    }
    default:
      break;
  }
  return 0;
}

// Registration and roster events become status records here; the text, length and data arguments
// matter only to the codes passed on to BridgeServiceEvent.
int RPDCCB(int code, int first, int second, int third, char *text, int length, void *data) {
  LogWrite("REPORT_OXSM : RPDCCB : cmd:%s, status:%d, parameter:%d", muclstr(code), second, third);
  switch (code) {
    case USER_REGISTRATION: {
      LogWrite("INFO_OXSM : TOLVAN:USER_REGISTERED : Status:%d, Rosterlen:%d", second, third);
      msg_Lucl_t &s = NewStatus(lucl_UserRegistered);
      s.body.userregistered.count = third;
      // Any status other than 0, 1 or 2 gives kind 0, the same value USER_DROPPED reports.
      s.body.userregistered.kind = second == 0 ? 48 : second == 1 ? 16 : second == 2 ? 32 : 0;
      SendStatus(s);
      OxMonitor_PostConnectionEvent(22, "User registered");
      break;
    }
    case USER_DROPPED: {
      LogWriteText("INFO_OXSM : TOLVAN:USER_DROPPED");
      msg_Lucl_t &s = NewStatus(lucl_UserRegistered);
      s.body.userregistered.kind = 0;
      SendStatus(s);
      break;
    }
    case ROSTER_UPDATED: {
      LogWrite("INFO_OXSM : TOLVAN:ROSTER_UPDATED : len:%d, nupdate:%d", third, second);
      msg_Lucl_t &s = NewStatus(lucl_RosterUpdated);
      s.body.rosterupdated.count = third;
      s.body.rosterupdated.updated = second;
      SendStatus(s);
      break;
    }
    default:
      BridgeServiceEvent(code, first, second, third, text, length, data);
      break;
  }
  return 0;
}

// The frame length and the sample rate are only stored; AUDIO_START hands them to
// OxMediaAudio_Init, so they have to arrive before it to take effect.
int AudioCB(int code, int param) {
  LogWrite("REPORT_OXSM : AudioCB : cmd:%s, param:%d", muclstr(code), param);
  switch (code) {
    case AUDIO_FRAMELEN:
      CallAudioParams.frameLength = static_cast<uint32_t>(param);
      break;
    case AUDIO_FREQ:
      CallAudioParams.sampleRate = static_cast<uint32_t>(param);
      break;
    case AUDIO_START:
      OxMediaAudio_Init(&CallAudioParams);
      break;
    case AUDIO_STOP:
      OxMediaAudio_Close(&CallAudioParams);
      break;
    default:
      break;
  }
  return 0;
}

// Connects the audio engine to the two wrappers above: captured frames go out through
// SendAudioFrame, and frames to play come from GetAudioFrame.
void vuda_SetAudioRoutes() { OxMediaAudio_SetEngineRoutes({SendAudioFrame, GetAudioFrame}); }

void vuda_AudioMute(int mute) {
  // Read by the capture block on the audio thread.
  std::atomic_ref<uint8_t>(CallAudioParams.mute).store(mute ? 1 : 0, std::memory_order_relaxed);
}
