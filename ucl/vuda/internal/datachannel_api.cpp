/*
 * Sends texts, pictures, avatars and control frames over the data channel and posts
 * picture-complete events for the application. Control frames go out at once as binary messages
 * that begin with '#', a sender byte and a letter for the kind. A picture is instead turned into a
 * stream and handed to the audio service's pacer, which sends it piece by piece through
 * DataChannel_PacerSend. While that stream is pending, further pictures and avatars are refused.
 * Call state is read from g_SMParam through relaxed atomic loads.
 */
#include "vuda/internal/datachannel_api.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/LogStore.h"
#include "vuda/codec/audio_service.h"
#include "vuda/codec/datachannel.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/network.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_codes.h"

namespace {

constexpr int kTextMax = 1536;

// One picture stream at a time: the check and the hand-over to the pacer belong together.
std::mutex g_streamLock;

// Other threads write these call fields while API threads read them. The relaxed load gives an
// untorn value but no ordering between fields, so two reads in one function may see different
// moments.
template <typename T>
T ReadCall(T &field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
bool MediaUp() { return NET_GetShowtimeMediaStatus() != 0; }
bool SrtpOn() { return ReadCall(g_SMParam.call.srtpOn) != 0; }
uint8_t OwnIndex() { return ReadCall(g_SMParam.call.ownIndex); }

int SendBinary(const uint8_t *frame, int length) { return oxsctp_send_data_channel(frame, length, 1); }

// Call with g_streamLock held, or the caller's check for a free pacer may be stale. The sender
// byte holds the caller's nibble below the own index: index 3 and nibble 0x12 give 0x32. A null
// stream, from a failed encode, leaves the pacer untouched.
int QueueStream(uint8_t *stream, int nibble, int jpeg) {
  if (stream == nullptr) return -1;
  AU_SetDataChannelStream(stream, uint8_t((nibble & 0x0F) | OwnIndex() << 4), jpeg);
  return 0;
}

}  // namespace

int VUDA_SendInbandDCMessage(const char *text, int length) {
  // A leading '#' is refused because it marks this module's own binary frames.
  if (text == nullptr || length < 1 || length > kTextMax || !SrtpOn() || text[0] == '#') return -1;
  // Texts starting with '@' are not logged. For others a count and at most 8 bytes are logged,
  // which matches the log's text form; this happens before sending, so a failed send is logged
  // too.
  if (text[0] != '@') {
    uint8_t rec[9];
    rec[0] = uint8_t(length < 8 ? length : 8);
    std::memcpy(rec + 1, text, rec[0]);
    MediaLog_WriteEvent('P', rec, 1u + rec[0]);
  }
  return oxsctp_send_data_channel(text, length, 0) == 0 ? 0 : -1;
}

int VUDA_DCShareSend(const uint8_t *picture, int width, int height, int stride, int format, int nibble) {
  if (picture == nullptr || width <= 0 || height <= 0 || stride < width || !MediaUp()) return -1;
  // Held across the encode as well, so two callers cannot both find the pacer free and queue a
  // stream.
  std::lock_guard<std::mutex> hold(g_streamLock);
  if (AU_GetDataChannelStream() != nullptr) {
    LogWriteText("E/VUDA_VUDA : VUDA_DCShareSend : transfer already ongoing\n");
    return -1;
  }
  int jpeg = ReadCall(g_SMParam.call.webrtcPeer) || ReadCall(g_SMParam.call.shareJpeg);
  uint8_t *stream = jpeg ? DATACHANNEL_SendFrameJPEG(picture, width, height, stride, format)
                         : DATACHANNEL_SendFrame(picture, width, height, stride, format);
  return QueueStream(stream, nibble, jpeg);
}

int VUDA_DCShareSendRawJPEG(const uint8_t *jpeg, int length, int nibble) {
  if (!MediaUp()) return -1;
  std::lock_guard<std::mutex> hold(g_streamLock);
  if (AU_GetDataChannelStream() != nullptr) {
    LogWriteText("E/VUDA_VUDA : VUDA_DCShareSend : transfer already ongoing\n");
    return -1;
  }
  return QueueStream(DATACHANNEL_SendFrameJPEGRaw(jpeg, length), nibble, 1);
}

DecodedFrame *VUDA_DCShareDecode(const uint8_t *picture, int length) {
  if (!MediaUp()) return nullptr;
  return DATACHANNEL_DecodeFrame(picture, length);
}

int VUDA_DCShareSetDecodeFromJPEG() {
  DATACHANNEL_SetDecodeFromJPEG();
  return 0;
}

int VUDA_DCShareSendStop(int nibble) {
  if (!SrtpOn() || !MediaUp()) return 0;
  const uint8_t frame[3] = {'#', uint8_t((nibble & 0x0F) | OwnIndex() << 4), 'S'};
  return SendBinary(frame, sizeof frame);
}

// The size limit is tested before the media state, so an oversized picture fails even while media
// is down, when other calls return 0. A length of 0 sends the name and colour without a picture.
int VUDA_DCAvatarSend(const char *name, uint32_t colour, const uint8_t *image, int length) {
  if (length > OXSCTP_AVATAR_PICTURE_MAX) {
    LogWriteText("E/VUDA_VUDA : VUDA_DCAvatarSend : size  > 32KB !\n");
    return -1;
  }
  if (!MediaUp()) return 0;
  if (AU_GetDataChannelStream() != nullptr) {
    LogWriteText("E/VUDA_VUDA : VUDA_DCAvatarSend : transfer already ongoing\n");
    return -1;
  }
  if (length < 0 || (length > 0 && image == nullptr)) return -1;
  size_t nameLen = name ? strnlen(name, OXSCTP_AVATAR_NAME_MAX) : 0;
  // Seven header bytes, then name and picture: a 5-byte name and 1000 picture bytes make 1012.
  // Only the name length is stored; the picture is whatever follows the name.
  std::vector<uint8_t> frame(7 + nameLen + size_t(length));
  frame[0] = '#';
  frame[1] = uint8_t(OwnIndex() << 4);
  frame[2] = 'A';
  frame[3] = uint8_t(colour >> 16);
  frame[4] = uint8_t(colour >> 8);
  frame[5] = uint8_t(colour);
  frame[6] = uint8_t(nameLen);
  if (nameLen) std::memcpy(frame.data() + 7, name, nameLen);
  if (length) std::memcpy(frame.data() + 7 + nameLen, image, size_t(length));
  return SendBinary(frame.data(), int(frame.size()));
}

int VUDA_ShareRACSend(int kind, int x, int y) {
  if (!MediaUp()) return 0;
  // Coordinates travel as their low 16 bits, low byte first: x = 300 becomes 0x2C, 0x01.
  const uint8_t frame[8] = {'#', uint8_t(OwnIndex() << 4), 'R', uint8_t(kind), uint8_t(x), uint8_t(x >> 8),
                            uint8_t(y), uint8_t(y >> 8)};
  return SendBinary(frame, sizeof frame);
}

int VUDA_RequestVideoRestart() {
  if (!ReadCall(g_SMParam.call.webrtcPeer) || !MediaUp()) return 0;
  const uint8_t frame[3] = {'#', 0x00, 'K'};
  return SendBinary(frame, sizeof frame);
}

int VUDA_MVSTranslate(int on) {
  if (!ReadCall(g_SMParam.call.inConference)) return -1;
  return oxsctp_send_translate(on);
}

int VUDA_MVSSetTranslatorParams(const char *token) {
  if (!ReadCall(g_SMParam.call.inConference)) return -1;
  return oxsctp_send_translator_params(token);
}

int DataChannel_PacerSend(const uint8_t *data, int length) {
  if (oxsctp_send_data_channel(data, length, 1) == 0) return 0;
  // The pacer takes 0 as success, so a failure that left errno at 0 is reported as EIO.
  return errno ? errno : EIO;
}

void DataChannel_PostPictureComplete() {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetEvent(slot, INBAND_PICTURE_COMPLETE, 0, 0, nullptr);
  CB_Post(VUDA_GetEventCB(), slot);
}
