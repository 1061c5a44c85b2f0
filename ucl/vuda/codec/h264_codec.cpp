#include "vuda/codec/h264_codec.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/codec/picture_limits.h"

namespace {

constexpr int kMaxPacket = 1400;

ISVCEncoder *pSvcEncoder = nullptr;
ISVCDecoder *pSvcDecoder = nullptr;
SDecodingParam sDecParam;
SEncParamExt sEncParam;

int StartCodeLen(const H264Nal &n) {
  return (n.length >= 4 && n.data[0] == 0 && n.data[1] == 0 && n.data[2] == 0 && n.data[3] == 1) ? 4 : 3;
}

void DestroyAll() {
  if (pSvcDecoder) {
    pSvcDecoder->Uninitialize();
    WelsDestroyDecoder(pSvcDecoder);
    pSvcDecoder = nullptr;
  }
  if (pSvcEncoder) {
    pSvcEncoder->Uninitialize();
    WelsDestroySVCEncoder(pSvcEncoder);
    pSvcEncoder = nullptr;
  }
}

bool TooBig(const FragmentChainWriter &chain, int recordPayload, int extLen, int capacity) {
  int need = chain.NeededWith(FragmentChainWriter::RecordBytes(recordPayload, extLen));
  if (need <= capacity) return false;
  LogWrite("E/VIDEO_VUDA : H264Encode: encoded frame too big : %d (%d)\n", need, capacity);
  return true;
}

}  // namespace

bool H264PacketiseLayer(const H264Nal *nals, int count, FragmentChainWriter &chain, int capacity) {
  if (count <= 0) return true;
  int total = 0;
  for (int i = 0; i < count; ++i) total += nals[i].length;
  const int x = chain.ExtLen();
  if (count >= 2) {
    if (total >= kMaxPacket) {
      LogWrite("W/VIDEO_VUDA : H264encode : more than 1 nal and layer_len:%d bytes too long!\n", total);
      return true;
    }
    int l = 1;
    uint8_t nri = 0;
    for (int i = 0; i < count; ++i) {
      int sc = StartCodeLen(nals[i]);
      l += 2 + nals[i].length - sc;
      if (nals[i].length > sc) nri = std::max<uint8_t>(nri, nals[i].data[sc] & 0x60);
    }
    if (TooBig(chain, l, x, capacity)) return false;
    uint8_t *p = chain.Add(l);
    *p++ = static_cast<uint8_t>(nri | 24);
    for (int i = 0; i < count; ++i) {
      int sc = StartCodeLen(nals[i]);
      int n = nals[i].length - sc;
      *p++ = static_cast<uint8_t>(n >> 8);
      *p++ = static_cast<uint8_t>(n & 0xFF);
      std::memcpy(p, nals[i].data + sc, static_cast<size_t>(n));
      p += n;
    }
    return true;
  }
  const H264Nal &nal = nals[0];
  int sc = StartCodeLen(nal);
  if (nal.length <= sc) return true;  // an empty NAL unit has nothing to send
  if (total < kMaxPacket) {
    int l = nal.length - sc;
    if (TooBig(chain, l, x, capacity)) return false;
    std::memcpy(chain.Add(l), nal.data + sc, static_cast<size_t>(l));
    return true;
  }
  const uint8_t header = nal.data[sc];
  const uint8_t *body = nal.data + sc + 1;
  int n = nal.length - sc - 1;
  // Packets of P = n / (n / 1400 + 1) bytes and a last one with the rest (at most P): no
  // packet is longer than P, whatever the remainder (a last packet of P plus the rest
  // would pass the bound by up to one byte per packet of the frame).
  int per = n / (n / kMaxPacket + 1);
  // A unit whose body fits one fragment still goes in two: a fragment must not carry both the
  // start and the end bit (RFC 6184, 5.8), and a strict receiver drops such a unit.
  if (per == n) per = (n + 1) / 2;
  for (int off = 0; off < n; off += per) {
    int len = std::min(per, n - off);
    if (TooBig(chain, len + 2, x, capacity)) return false;
    uint8_t *p = chain.Add(len + 2);
    p[0] = static_cast<uint8_t>((header & 0x60) | 28);
    p[1] = static_cast<uint8_t>((header & 0x1F) | (off == 0 ? 0x80 : 0) | (off + len == n ? 0x40 : 0));
    std::memcpy(p + 2, body + off, static_cast<size_t>(len));
  }
  return true;
}

int H264Init(int /*configuration*/) {
  std::lock_guard<std::mutex> enc(OxMediaEncodeMutex);
  std::lock_guard<std::mutex> dec(OxMediaDecodeMutex);
  DestroyAll();  // a second init replaces what is open
  if (WelsCreateDecoder(&pSvcDecoder) != 0 || !pSvcDecoder) {
    pSvcDecoder = nullptr;
    LogWriteText("E/VIDEO_VUDA : H264Init: decoder not found\n");
    return -1;
  }
  std::memset(&sDecParam, 0, sizeof sDecParam);
  if (pSvcDecoder->Initialize(&sDecParam) != 0) {
    LogWriteText("E/VIDEO_VUDA : H264Init: decoder init error\n");
    WelsDestroyDecoder(pSvcDecoder);
    pSvcDecoder = nullptr;
    return -1;
  }
  if (WelsCreateSVCEncoder(&pSvcEncoder) != 0 || !pSvcEncoder) {
    pSvcEncoder = nullptr;
    LogWriteText("E/VIDEO_VUDA : H264Init: encoder not found\n");
    DestroyAll();
    return -1;
  }
  std::memset(&sEncParam, 0, sizeof sEncParam);
  pSvcEncoder->GetDefaultParams(&sEncParam);
  sEncParam.iUsageType = CAMERA_VIDEO_REAL_TIME;
  sEncParam.iPicWidth = 320;
  sEncParam.iPicHeight = 180;
  sEncParam.iTargetBitrate = 384000;
  sEncParam.iRCMode = RC_QUALITY_MODE;
  sEncParam.fMaxFrameRate = 30.0f;
  sEncParam.iTemporalLayerNum = 1;
  sEncParam.iSpatialLayerNum = 1;
  SSpatialLayerConfig &l0 = sEncParam.sSpatialLayers[0];
  l0.iVideoWidth = 320;
  l0.iVideoHeight = 180;
  l0.fFrameRate = 30.0f;
  l0.iSpatialBitrate = 384000;
  l0.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  l0.uiProfileIdc = PRO_BASELINE;
  l0.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  sEncParam.iComplexityMode = LOW_COMPLEXITY;
  sEncParam.uiIntraPeriod = 900;
  sEncParam.eSpsPpsIdStrategy = INCREASING_ID;
  sEncParam.bPrefixNalAddingCtrl = false;
  sEncParam.bSimulcastAVC = false;
  sEncParam.bEnableFrameSkip = true;
  sEncParam.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  sEncParam.bEnableLongTermReference = false;
  sEncParam.iLtrMarkPeriod = 30;
  sEncParam.bEnableDenoise = false;
  sEncParam.bEnableBackgroundDetection = true;
  sEncParam.bEnableAdaptiveQuant = true;
  if (pSvcEncoder->InitializeExt(&sEncParam) != 0) {
    // Not named by the original set of lines; without a working encoder nothing is sent.
    LogWriteText("E/VIDEO_VUDA : H264Init: encoder not found\n");
    DestroyAll();
    return -1;
  }
  LogWriteText("I/VIDEO_VUDA : H264Init ok\n");
  return 0;
}

int H264Param(int width, int height, int fps, int bitrate) {
  if (width * height == 0) return 0;
  {
    std::lock_guard<std::mutex> lock(OxMediaEncodeMutex);
    if (!pSvcEncoder) return -1;
    if (width == sEncParam.iPicWidth && height == sEncParam.iPicHeight) {
      SBitrateInfo info;
      info.iLayer = SPATIAL_LAYER_0;
      info.iBitrate = bitrate;
      pSvcEncoder->SetOption(ENCODER_OPTION_BITRATE, &info);
      float f = static_cast<float>(fps);
      pSvcEncoder->SetOption(ENCODER_OPTION_FRAME_RATE, &f);
    } else {
      sEncParam.iPicWidth = width;
      sEncParam.iPicHeight = height;
      sEncParam.iTargetBitrate = bitrate;
      sEncParam.fMaxFrameRate = static_cast<float>(fps);
      SSpatialLayerConfig &l0 = sEncParam.sSpatialLayers[0];
      l0.iVideoWidth = width;
      l0.iVideoHeight = height;
      l0.iSpatialBitrate = bitrate;
      l0.fFrameRate = static_cast<float>(fps);
      pSvcEncoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &sEncParam);
    }
  }
  LogWrite("I/VIDEO_VUDA : H264Param update:%d,%d,%d,%d\n", width, height, fps, bitrate);
  return 0;
}

int H264ChangeConfiguration(int /*configuration*/) { return 0; }

int H264Encode(const VideoPicture *picture, uint8_t *buffer, int capacity, int keyFrameFlags,
               uint8_t * /*secondary*/, int *secondaryLen, int extLen) {
  std::lock_guard<std::mutex> lock(OxMediaEncodeMutex);
  if (secondaryLen) *secondaryLen = 0;
  FragmentChainWriter chain(buffer, capacity, extLen);
  if (!pSvcEncoder || !chain.CanEnd()) return 0;
  if (picture->width != sEncParam.iPicWidth || picture->height != sEncParam.iPicHeight) return 0;
  if (keyFrameFlags) {
    LogWriteText("I/VIDEO_VUDA : H264Encode : keyframe requested\n");
    pSvcEncoder->ForceIntraFrame(true);
  }
  SSourcePicture src;
  std::memset(&src, 0, sizeof src);
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = sEncParam.iPicWidth;
  src.iPicHeight = sEncParam.iPicHeight;
  src.iStride[0] = picture->yStride;
  src.iStride[1] = picture->uStride;
  src.iStride[2] = picture->vStride;
  src.pData[0] = picture->y;
  src.pData[1] = picture->u;
  src.pData[2] = picture->v;
  src.uiTimeStamp = 0;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (pSvcEncoder->EncodeFrame(&src, &info) != cmResultSuccess) {
    LogWriteText("E/VIDEO_VUDA : H264 encoder error\n");
    return chain.End();
  }
  if (info.eFrameType == videoFrameTypeIDR) LogWriteText("I/VIDEO_VUDA : H264Encode : keyframe generated\n");
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return chain.End();
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo &layer = info.sLayerInfo[i];
    H264Nal nals[MAX_NAL_UNITS_IN_LAYER];
    int count = std::min(layer.iNalCount, MAX_NAL_UNITS_IN_LAYER);
    const uint8_t *p = layer.pBsBuf;
    for (int k = 0; k < count; ++k) {
      nals[k] = {p, layer.pNalLengthInByte[k]};
      p += layer.pNalLengthInByte[k];
    }
    if (!H264PacketiseLayer(nals, count, chain, capacity)) return 0;
  }
  return chain.End();
}

namespace {

// Whether the NAL unit of `size` bytes at `nal` starts a key frame: a parameter set (SPS or
// PPS: what an IDR picture is decoded with), or the first slice of an IDR picture (its
// first_mb_in_slice, the first ue(v) after the header, is 0: a single 1 bit).
bool StartsKeyFrame(const uint8_t *nal, int size) {
  if (size < 1) return false;
  const int type = nal[0] & 0x1F;
  return type == 7 || type == 8 || (type == 5 && size >= 2 && (nal[1] & 0x80));
}

}  // namespace

int H264GetHeaderLen(const uint8_t *payload, int length, int *keyFrame) {
  if (keyFrame) *keyFrame = 0;
  if (!payload || length < 1) return -1;
  if (!keyFrame) return 0;
  // The mark goes on every packet that may begin a key frame, the one the peer sends first
  // (SPS, PPS or the IDR's first slice, alone, in a STAP-A or as a FU-A's first fragment):
  // the receive path takes the marks after the first one of a frame as its continuation.
  switch (payload[0] & 0x1F) {
    case 24:
      // The aggregated sizes are walked while they stay inside the packet; an empty one is
      // passed over.
      for (int pos = 1; pos + 2 <= length;) {
        const int size = (payload[pos] << 8) | payload[pos + 1];
        pos += 2;
        if (size > length - pos) break;
        if (StartsKeyFrame(payload + pos, size)) {
          *keyFrame = 1;
          break;
        }
        pos += size;
      }
      break;
    case 28:
      // The FU header's start bit, then the NAL type it carries.
      if (length >= 3 && (payload[1] & 0x80)) {
        const uint8_t nal[2] = {payload[1], payload[2]};
        *keyFrame = StartsKeyFrame(nal, 2) ? 1 : 0;
      }
      break;
    default:
      *keyFrame = StartsKeyFrame(payload, length) ? 1 : 0;
      break;
  }
  return 0;
}

int H264HandleRTPPayload(const uint8_t *payload, int length, uint8_t *dst, int capacity) {
  static const uint8_t kStart[3] = {0, 0, 1};
  if (!payload || length < 1) return -1;
  int type = payload[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    if (length + 3 > capacity) return -1;
    std::memcpy(dst, kStart, 3);
    std::memcpy(dst + 3, payload, static_cast<size_t>(length));
    return length + 3;
  }
  if (type == 28) {
    if (length < 2) return -1;
    if (payload[1] & 0x80) {
      if (length + 2 > capacity) return -1;
      std::memcpy(dst, kStart, 3);
      dst[3] = static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F));
      std::memcpy(dst + 4, payload + 2, static_cast<size_t>(length - 2));
      return length + 2;
    }
    if (length - 2 > capacity) return -1;
    std::memcpy(dst, payload + 2, static_cast<size_t>(length - 2));
    return length - 2;
  }
  if (type == 24) {
    // Measure first, so that a STAP-A that does not fit leaves nothing behind.
    int need = 0;
    for (int pos = 1; length - pos > 2;) {
      int size = (payload[pos] << 8) | payload[pos + 1];
      if (size > length - pos - 2) break;
      need += 3 + size;
      pos += 2 + size;
    }
    if (need > capacity) return -1;
    int out = 0;
    for (int pos = 1; length - pos > 2;) {
      int size = (payload[pos] << 8) | payload[pos + 1];
      if (size > length - pos - 2) break;
      std::memcpy(dst + out, kStart, 3);
      std::memcpy(dst + out + 3, payload + pos + 2, static_cast<size_t>(size));
      out += 3 + size;
      pos += 2 + size;
    }
    return out;
  }
  LogWrite("E/VIDEO_VUDA : H264_HandleRTPPayload:Nalu type not supported : %d\n", type);
  return 0;
}

int H264Decode(int decoder, const uint8_t *data, int length, VideoPicture *picture, int /*restart*/) {
  picture->y = nullptr;
  if (decoder != 0) {
    LogWrite("E/VIDEO_VUDA : H264Decode: wrong decoder instance: %d\n", decoder);
    return -1;
  }
  std::lock_guard<std::mutex> lock(OxMediaDecodeMutex);
  if (!pSvcDecoder) return -1;
  if (length < 3 || data[0] != 0 || data[1] != 0 || data[2] != 1) return -1;
  // A sequence parameter set names the size the decoder allocates for: an access unit
  // whose set is above the bound (or unreadable) is dropped before the decoder sees it.
  int64_t spsWidth = 0, spsHeight = 0;
  if (!H264AccessUnitSizeAllowed(data, length, &spsWidth, &spsHeight)) {
    LogWrite("E/VIDEO_VUDA : H264Decode: picture of %lldx%lld refused: above %d macroblocks or unreadable\n",
             static_cast<long long>(spsWidth), static_cast<long long>(spsHeight), kMaxPeerPictureMacroblocks);
    return -1;
  }
  uint8_t *planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  DECODING_STATE st = pSvcDecoder->DecodeFrameNoDelay(data, length, planes, &info);
  if (st != dsErrorFree) {
    LogWriteText("E/VIDEO_VUDA : H264Decode:Error while decoding frame\n");
    return -2;
  }
  if (info.iBufferStatus != 1) {
    LogWriteText("E/VIDEO_VUDA : H264Decode:Error not complete frame available\n");
    return -1;
  }
  picture->y = planes[0];
  picture->u = planes[1];
  picture->v = planes[2];
  picture->yStride = info.UsrData.sSystemBuffer.iStride[0];
  picture->uStride = picture->vStride = info.UsrData.sSystemBuffer.iStride[1];
  picture->width = info.UsrData.sSystemBuffer.iWidth;
  picture->height = info.UsrData.sSystemBuffer.iHeight;
  return 0;
}

void H264Close() {
  std::lock_guard<std::mutex> enc(OxMediaEncodeMutex);
  std::lock_guard<std::mutex> dec(OxMediaDecodeMutex);
  DestroyAll();
}

const VideoCodecOps kH264CodecOps = {H264Init,   H264Param,        H264ChangeConfiguration,
                                     H264Encode, H264GetHeaderLen, H264HandleRTPPayload,
                                     H264Decode, H264Close};
