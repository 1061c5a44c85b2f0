// A run of packets from a far end that holds the keys: each one is sealed with the peer's
// SRTP key for the stream it names, so the bytes reach what lies behind authentication:
// header extensions, the retransmission streams, the video reorder buffer, the audio
// reorder buffer with the Opus decoder behind it, the estimators and RTCP compounds.
//
// Input: records [kind][16-bit length, low byte first][bytes], repeated.
//   kind & 7: 0 audio, 1 video, 2 video retransmission, 3 passive video, 4 share,
//             5 share retransmission: bytes = [first header byte][second][seq 2][ts 4][rest]
//             with the stream's SSRC filled in;
//             6 an RTCP compound as it is (sealed as SRTCP);
//             7 no bytes: time passes (the length's low byte x 5 ms plus its high byte x
//             10 s) and the audio side decodes a frame; with bit 3 of the kind set, our
//             sender report of medium (kind >> 4) % 3 goes out instead.
// The engine clock starts at 1,000,000 ms after the epoch.
#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>

#include "FuzzMediaSetup.h"
#include "vuda/codec/audio_service.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/media_estimators.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/rtp_media_internal.h"

namespace {

volatile uint8_t g_sink;
void Touch(const uint8_t *p, int len) {
  for (int i = 0; i < len; ++i) g_sink = g_sink ^ p[i];
}

NetMedia *g_media;
srtp_t g_peerOut;
// Far-end SSRCs by kind 0..5.
const uint32_t kSsrc[6] = {0x0A0A0A0A, 0x0B0B0B00, 0x0B0B0B02, 0x0B0B0B01, 0x0C0C0C0C, 0x0C0C0C0E};

void Setup() {
  g_media = fuzzmedia::NewMedia();
  MediaTargets &t = g_media->targets;
  t.share = [](const uint8_t *p, int len, int) { Touch(p, len); };
  t.videoPassive = [](uint8_t, const uint8_t *p, int len, int) { Touch(p, len); };
  t.videoHeaderLen = [](const uint8_t *p, int, int *kf) {
    *kf = p[0] & 1;
    return 1;
  };
  t.videoPacket = [](const uint8_t *p, int len, uint16_t, int, int) { Touch(p, len); };
  t.audio = [](const uint8_t *p, int len, uint16_t seq) { AU_PostCompressedFrame(p, len, seq); };
  MediaEstimators_Install(g_media);
  NET_SetStream(SD_AUDIO_OUT, 0xA0A0A0A0, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_OUT, 0xB0B0B000, 0xB0B0B001, 0xB0B0B002, 96, 97, 3);
  NET_SetStream(SD_SHARE_OUT, 0xC0C0C0C0, 0xC0C0C0C2, 0, 98, 99, 0);
  NET_SetStream(SD_AUDIO_IN, kSsrc[0], 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_IN, kSsrc[1], kSsrc[3], kSsrc[2], 96, 97, 3);
  NET_SetStream(SD_SHARE_IN, kSsrc[4], kSsrc[5], 0, 98, 99, 3);
  fuzzmedia::KeyStreams(&g_peerOut);
  NETVideo_SetThreshold(g_media, 64);
  AU_Init();
  AU_SetupCodec(48000, 1, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_media) Setup();
  if (size > 16384) return 0;
  // Every run starts from a fresh call: buffers and estimators empty, the audio side
  // running.
  EngineClock_SetMs(1000000);
  NET_ResetMediaEstimatorState();
  NETVideo_InitReorder(g_media);
  AU_Stop();
  AU_Start();
  int16_t pcm[960];
  size_t off = 0;
  while (off + 3 <= size) {
    int kind = data[off] & 7;
    size_t len = size_t(data[off + 1]) | size_t(data[off + 2]) << 8;
    off += 3;
    if (kind == 7 && (data[off - 3] & 8)) {
      NET_sendRTCPreport(nullptr, 1, (data[off - 3] >> 4) % 3);
      continue;
    }
    if (kind == 7) {
      EngineClock_AdvanceMs(5 * (len & 0xFF) + 10000 * (len >> 8));
      AU_GetNextDecodedFrame(pcm);
      continue;
    }
    if (len > size - off) len = size - off;
    const uint8_t *body = data + off;
    off += len;
    if (len > 2000) continue;
    uint8_t buf[2048 + 64];
    int n;
    if (kind == 6) {
      if (len < 8) continue;
      std::memcpy(buf, body, len);
      n = static_cast<int>(len);
      if (srtp_protect_rtcp(g_peerOut, buf, &n) != srtp_err_status_ok) continue;
    } else {
      if (len < 8) continue;
      buf[0] = static_cast<uint8_t>(0x80 | (body[0] & 0x3F));
      buf[1] = body[1];
      std::memcpy(buf + 2, body + 2, 6);
      buf[8] = static_cast<uint8_t>(kSsrc[kind] >> 24);
      buf[9] = static_cast<uint8_t>(kSsrc[kind] >> 16);
      buf[10] = static_cast<uint8_t>(kSsrc[kind] >> 8);
      buf[11] = static_cast<uint8_t>(kSsrc[kind]);
      std::memcpy(buf + 12, body + 8, len - 8);
      n = static_cast<int>(len + 4);
      if (srtp_protect(g_peerOut, buf, &n) != srtp_err_status_ok) continue;
    }
    NET_BundlePacket(buf, n, MEDIAPATH_DIRECT, &fuzzmedia::g_peer);
  }
  return 0;
}
