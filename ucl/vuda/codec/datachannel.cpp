/*
 * Turns one I420 picture or a ready JPEG into a stream of length-prefixed entries in g_stream, and
 * decodes received VP8 data into g_decoded. The two halves share no state. On the sending side a
 * call writes from the start of g_stream, closes with a zero-length entry and returns the buffer
 * itself, so the next stream overwrites it. On the receiving side g_decodeLock guards one decoder,
 * created by the first decode in mode NONE and kept until the reset; the returned picture points
 * into that decoder's memory.
 */
#include "vuda/codec/datachannel.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "app/LogStore.h"
#include "vuda/codec/picture_limits.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/sm_session.h"

namespace {

// One JPEG of the maximum size, or five VP8 pictures within the same bound, plus the end
// entry's header.
alignas(8) uint8_t g_stream[DATACHANNEL_STREAM_MAX + 2 * DATACHANNEL_ENTRY_HEADER];

// Guards the four variables below. Mode NONE goes with g_haveDecoder being false: the first decode
// sets both after a successful init and the reset clears both, so an init does not overwrite a
// live decoder.
std::mutex g_decodeLock;
int g_decodeMode = DATACHANNEL_DECODE_NONE;
vpx_codec_ctx_t g_decoder;
bool g_haveDecoder = false;  // survives a switch to JPEG mode
DecodedFrame g_decoded;

constexpr uint8_t kTagPictureSize = 0x89;

// The record is width and height as 16-bit host-order values, then the kind: 2 from the VP8 paths,
// 3 from the JPEG encoding path. Only the low 16 bits of each dimension are kept.
void LogPictureSize(int width, int height, uint8_t kind) {
  uint8_t rec[5];
  uint16_t w = uint16_t(width), h = uint16_t(height);
  std::memcpy(rec, &w, 2);
  std::memcpy(rec + 2, &h, 2);
  rec[4] = kind;
  MediaLog_WriteEvent(kTagPictureSize, rec, sizeof rec);
}

// Entries can start at any offset, so the length is copied bytewise instead of stored through a
// uint32_t pointer. The 3 bytes before it are left as they are.
void PutLength(uint8_t *entry, uint32_t length) { std::memcpy(entry + 3, &length, 4); }

}  // namespace

// For 640x480 the root is 554.26, a quarter of it rounds to 139, and the result is 187 kbit/s. The
// product is taken in double, so large dimensions do not overflow an int.
int DATACHANNEL_Vp8TargetKbps(int width, int height) {
  return int(std::lround(std::sqrt(double(width) * double(height)) * 0.25)) + 48;
}

uint8_t *DATACHANNEL_SendFrame(const uint8_t *picture, int width, int height, int stride, int format) {
  LogWrite("I/VIDEO_VUDA : DATACHANNEL_SendFrame : posting (%d x %d [%d]) format:%d\n", width, height, stride, format);
  LogPictureSize(width, height, 2);
  if (format != kVidFormatI420) {
    LogWrite("E/VIDEO_VUDA : DATACHANNEL_SendFrame : Unrecognized input frame format [%d]!\n", format);
    return nullptr;
  }
  if (picture == nullptr || width <= 0 || height <= 0 || stride < width) return nullptr;
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_err_t err = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
  if (err != VPX_CODEC_OK) {
    LogWrite("E/VIDEO_VUDA : DATACHANNEL_SendFrame: Failed to get config: %s\n", vpx_codec_err_to_string(err));
    return nullptr;
  }
  cfg.g_usage = 0;
  cfg.g_threads = 0;
  cfg.g_profile = 0;
  cfg.g_w = unsigned(width);
  cfg.g_h = unsigned(height);
  // With a one-second timebase and a duration of 1 per encode call, rate control sees each pass as
  // a second of video. The bitrate is thus roughly the budget of one pass: 187 kbit, about 23 KB,
  // for 640x480.
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 1;
  cfg.g_error_resilient = 0;
  cfg.g_pass = VPX_RC_ONE_PASS;
  // Without lookahead each encode call yields its packet at once, so the loop below needs no
  // flush. Frame dropping is off because a skipped pass would leave an entry of length 0, which
  // reads as the end of the stream.
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;
  cfg.rc_resize_allowed = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = unsigned(DATACHANNEL_Vp8TargetKbps(width, height));
  cfg.rc_undershoot_pct = 75;
  cfg.rc_overshoot_pct = 25;
  cfg.kf_mode = vpx_kf_mode(0);
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = 900;
  // A new encoder for each picture makes the first pass a key frame, so the stream can be decoded
  // without any earlier one. The later passes encode the same picture again, predicted from what
  // came before.
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    LogWriteText("E/VIDEO_VUDA : DATACHANNEL_SendFrame: Failed to init encoder\n");
    return nullptr;
  }
  LogWriteText("I/VIDEO_VUDA : DATACHANNEL_SendFrame : codec ready\n");

  vpx_image_t img;
  // The wrap assumes tightly packed rows, so planes and strides are set again below from the
  // caller's stride. For stride 640 and height 480, U starts at 307,200 and V at 384,000, each
  // with rows of 320 bytes.
  vpx_img_wrap(&img, VPX_IMG_FMT_I420, unsigned(width), unsigned(height), 1, const_cast<uint8_t *>(picture));
  uint8_t *base = const_cast<uint8_t *>(picture);
  img.planes[VPX_PLANE_Y] = base;
  img.planes[VPX_PLANE_U] = base + size_t(stride) * height;
  img.planes[VPX_PLANE_V] = base + size_t(stride) * height * 5 / 4;
  img.stride[VPX_PLANE_Y] = stride;
  img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = stride / 2;

  uint32_t used = 0;
  for (int i = 1; i <= 5; ++i) {
    if (vpx_codec_encode(&codec, &img, i - 1, 1, 0, VPX_DL_GOOD_QUALITY) != VPX_CODEC_OK) {
      LogWrite("E/VIDEO_VUDA : DATACHANNEL_SendFrame: Vp8Encode: error encode : %d\n", i);
      // A failed pass has not reserved a header yet, so it leaves no gap in the stream.
      continue;
    }
    LogWriteText("I/VIDEO_VUDA : DATACHANNEL_SendFrame : frame encoded\n");
    // The header is reserved first and its length filled in after the packets, when the total is
    // known.
    uint8_t *entry = g_stream + used;
    used += DATACHANNEL_ENTRY_HEADER;
    uint32_t length = 0;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&codec, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      LogWrite("I/VIDEO_VUDA : DATACHANNEL_SendFrame : pktsize:%u\n", unsigned(pkt->data.frame.sz));
      // Summed in 64 bits so that a large packet cannot wrap past the check. `used` already
      // includes the entry headers, so they count towards the bound too.
      uint64_t reach = uint64_t(used) + pkt->data.frame.sz;
      if (reach < DATACHANNEL_STREAM_MAX) {
        std::memcpy(g_stream + used, pkt->data.frame.buf, pkt->data.frame.sz);
        used = uint32_t(reach);
        length += uint32_t(pkt->data.frame.sz);
      } else {
        LogWrite("E/VIDEO_VUDA : DATACHANNEL_SendFrame: Vp8Encode: encoded frame too big : %d (%d)\n", int(reach),
                 int(DATACHANNEL_STREAM_MAX));
      }
    }
    PutLength(entry, length);
    LogWrite("I/VIDEO_VUDA : DATACHANNEL_SendFrame : frame : %d, size : %d\n", i, int(length));
  }
  // `used` stands just past the last entry, where a reader looks for the next length.
  PutLength(g_stream + used, 0);
  vpx_codec_destroy(&codec);
  return g_stream;
}

uint8_t *DATACHANNEL_SendFrameJPEG(const uint8_t *picture, int width, int height, int stride, int format) {
  LogWrite("I/VIDEO_VUDA : DATACHANNEL_SendFrameJPEG : posting (%d x %d [%d]) format:%d\n", width, height, stride,
           format);
  MediaLog_WriteEvent('L', nullptr, 0);
  LogPictureSize(width, height, 3);
  if (format != kVidFormatI420) {
    LogWrite("E/VIDEO_VUDA : DATACHANNEL_SendFrameJPEG : Unrecognized input frame format [%d]!\n", format);
    return nullptr;
  }
  // Encodes straight into place behind the first header, which saves a copy; the length is written
  // once the size is known.
  int size = SM_JPEGEncode(picture, width, height, stride, g_stream + DATACHANNEL_ENTRY_HEADER);
  if (size < 1 || uint32_t(size) > DATACHANNEL_STREAM_MAX) {
    LogWrite("E/VIDEO_VUDA : DATACHANNEL_SendFrameJPEG : error jpeg encoding : size:%d\n", size);
    return nullptr;
  }
  LogWrite("I/VIDEO_VUDA : DATACHANNEL_SendFrameJPEG : frame encoded : size:%d\n", size);
  PutLength(g_stream, uint32_t(size));
  // For a JPEG of the full 2,097,152 bytes this end entry takes exactly the last 7 bytes of
  // g_stream.
  PutLength(g_stream + DATACHANNEL_ENTRY_HEADER + size, 0);
  return g_stream;
}

uint8_t *DATACHANNEL_SendFrameJPEGRaw(const uint8_t *jpeg, int size) {
  // An empty JPEG would read as the end of the stream: refused like an oversized one.
  if (jpeg == nullptr || size < 1 || uint32_t(size) > DATACHANNEL_STREAM_MAX) {
    LogWrite("E/VIDEO_VUDA : DATACHANNEL_SendFrameJPEG : error jpeg encoding : size:%d\n", size);
    return nullptr;
  }
  std::memcpy(g_stream + DATACHANNEL_ENTRY_HEADER, jpeg, size_t(size));
  LogWrite("I/VIDEO_VUDA : DATACHANNEL_SendFrameJPEGRaw : posting %d bytes\n", size);
  PutLength(g_stream, uint32_t(size));
  PutLength(g_stream + DATACHANNEL_ENTRY_HEADER + size, 0);
  return g_stream;
}

DecodedFrame *DATACHANNEL_DecodeFrame(const uint8_t *data, int size) {
  std::lock_guard<std::mutex> hold(g_decodeLock);
  LogWrite("I/VIDEO_VUDA : DATACHANNEL_DecodeFrame : received %d bytes\n", size);
  bool created = false;
  // A failed init leaves the mode at NONE, so the next call tries again. In JPEG mode no decoder
  // is created, but one that already exists is still used.
  if (g_decodeMode == DATACHANNEL_DECODE_NONE) {
    if (vpx_codec_dec_init(&g_decoder, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
      LogWriteText("E/VIDEO_VUDA : DATACHANNEL_DecodeFrame: Failed to init decoder\n");
      return nullptr;
    }
    g_decodeMode = DATACHANNEL_DECODE_VP8;
    g_haveDecoder = true;
    created = true;
  }
  if (!g_haveDecoder || data == nullptr || size <= 0) {
    // JPEG mode without an earlier VP8 decoder has nothing to decode with.
    LogWrite("E/VIDEO_VUDA : DATACHANNEL_DecodeFrame : Vp8Decode: error decode : %s \n",
             vpx_codec_err_to_string(VPX_CODEC_ERROR));
    return nullptr;
  }
  // The last picture's planes belong to the decoder and may go with this decode.
  g_decoded = DecodedFrame{};
  // The check applies when the data yields a key frame size; other data goes directly to the
  // decoder.
  int keyWidth = 0, keyHeight = 0;
  if (Vp8KeyFrameSize(data, size, &keyWidth, &keyHeight) && !PictureSizeAllowed(keyWidth, keyHeight)) {
    // The size the decoder would allocate for is the peer's to choose: refused above the bound.
    LogWrite("E/VIDEO_VUDA : DATACHANNEL_DecodeFrame : picture of %dx%d refused: above %d macroblocks\n", keyWidth,
             keyHeight, kMaxPeerPictureMacroblocks);
    return nullptr;
  }
  vpx_codec_err_t err = vpx_codec_decode(&g_decoder, data, unsigned(size), nullptr, 0);
  if (err != VPX_CODEC_OK) {
    LogWrite("E/VIDEO_VUDA : DATACHANNEL_DecodeFrame : Vp8Decode: error decode : %s \n", vpx_codec_err_to_string(err));
    return nullptr;
  }
  vpx_codec_iter_t iter = nullptr;
  bool any = false;
  // If the decoder hands out several pictures, the last one is kept. The size is logged once, and
  // only in the call that created the decoder.
  while (vpx_image_t *img = vpx_codec_get_frame(&g_decoder, &iter)) {
    any = true;
    g_decoded = DecodedFrame{};
    g_decoded.y = img->planes[VPX_PLANE_Y];
    g_decoded.u = img->planes[VPX_PLANE_U];
    g_decoded.v = img->planes[VPX_PLANE_V];
    g_decoded.yStride = img->stride[VPX_PLANE_Y];
    g_decoded.uStride = img->stride[VPX_PLANE_U];
    g_decoded.vStride = img->stride[VPX_PLANE_V];
    g_decoded.width = int32_t(img->d_w);
    g_decoded.height = int32_t(img->d_h);
    g_decoded.participantKey = 0;
    if (created) {
      MediaLog_WriteEvent('L', nullptr, 0);
      LogPictureSize(g_decoded.width, g_decoded.height, 2);
      created = false;
    }
  }
  if (!any) {
    LogWriteText("E/VIDEO_VUDA : DATACHANNEL_DecodeFrame : no picture to show\n");
    return nullptr;
  }
  return &g_decoded;
}

void DATACHANNEL_SetDecodeFromJPEG() {
  // Leaves the decoder open; only the reset releases it.
  std::lock_guard<std::mutex> hold(g_decodeLock);
  g_decodeMode = DATACHANNEL_DECODE_JPEG;
}

void DATACHANNEL_ResetDecoder() {
  std::lock_guard<std::mutex> hold(g_decodeLock);
  if (g_haveDecoder) vpx_codec_destroy(&g_decoder);
  g_haveDecoder = false;
  // The planes pointed into the decoder just destroyed, so the picture is emptied with it.
  g_decoded = DecodedFrame{};
  g_decodeMode = DATACHANNEL_DECODE_NONE;
}

int DATACHANNEL_DecodeMode() {
  std::lock_guard<std::mutex> hold(g_decodeLock);
  return g_decodeMode;
}
