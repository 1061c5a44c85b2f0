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

#include "vuda/codec/audio_service.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/media_estimators.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/rtp_media_internal.h"

namespace {

sockaddr_storage g_peer;
int Dest(sockaddr_storage *a) {
  *a = g_peer;
  return 0;
}
int One() { return 1; }
int Zero() { return 0; }
void Udp(const void *, int, const sockaddr_storage *) {}
int Plain(const uint8_t *, int len) { return len; }
void Media(const uint8_t *, int, int) {}
int NoRead(void *, int, int) { return -1; }
int NoUdp(void *, sockaddr_storage *) { return -1; }

volatile uint8_t g_sink;
void Touch(const uint8_t *p, int len) {
  for (int i = 0; i < len; ++i) g_sink = g_sink ^ p[i];
}

NetMedia *g_media;
srtp_t g_peerOut;
const uint8_t kOurs[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
const uint8_t kPeer[30] = {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,
                           46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60};
// Far-end SSRCs by kind 0..5.
const uint32_t kSsrc[6] = {0x0A0A0A0A, 0x0B0B0B00, 0x0B0B0B02, 0x0B0B0B01, 0x0C0C0C0C, 0x0C0C0C0E};

void Setup() {
  srtp_init();
  g_media = new NetMedia();
  NETMedia_Init(g_media);
  NETMedia_Select(g_media);
  auto *in = reinterpret_cast<sockaddr_in *>(&g_peer);
  in->sin_family = AF_INET;
  in->sin_port = htons(5000);
  in->sin_addr.s_addr = htonl(0x7F000001);
  MediaIo &io = g_media->io;
  io.udpWrite = Udp;
  io.plainWrite = Plain;
  io.mediaWrite = Media;
  io.isConnected = One;
  io.readUdp = NoUdp;
  io.readStream = NoRead;
  io.destination = Dest;
  io.mediaShowtime = One;
  io.callInProgress = One;
  io.joinPending = Zero;
  MediaTargets &t = g_media->targets;
  t.mediaLogRotate = nullptr;
  t.mvs = [](uint8_t, uint8_t, uint8_t *payload, int) { std::free(payload); };
  t.share = [](const uint8_t *p, int len, int) { Touch(p, len); };
  t.videoPassive = [](uint8_t, const uint8_t *p, int len, int) { Touch(p, len); };
  t.videoHeaderLen = [](const uint8_t *p, int, int *kf) {
    *kf = p[0] & 1;
    return 1;
  };
  t.videoPacket = [](const uint8_t *p, int len, uint16_t, int, int) { Touch(p, len); };
  t.audio = [](const uint8_t *p, int len, uint16_t seq) { AU_PostCompressedFrame(p, len, seq); };
  MediaEstimators_Install(g_media);
  g_media->webrtcShare = 1;
  g_media->webrtcCall = 1;
  NET_SetStream(SD_AUDIO_OUT, 0xA0A0A0A0, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_OUT, 0xB0B0B000, 0xB0B0B001, 0xB0B0B002, 96, 97, 3);
  NET_SetStream(SD_SHARE_OUT, 0xC0C0C0C0, 0xC0C0C0C2, 0, 98, 99, 0);
  NET_SetStream(SD_AUDIO_IN, kSsrc[0], 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_IN, kSsrc[1], kSsrc[3], kSsrc[2], 96, 97, 3);
  NET_SetStream(SD_SHARE_IN, kSsrc[4], kSsrc[5], 0, 98, 99, 3);
  for (int sd : {SD_AUDIO_OUT, SD_VIDEO_OUT, SD_SHARE_OUT}) NET_SetStreamKeys(sd, kOurs, 30, SRTP_PROFILE_AES128_CM_SHA1_80);
  for (int sd : {SD_AUDIO_IN, SD_VIDEO_IN, SD_SHARE_IN}) NET_SetStreamKeys(sd, kPeer, 30, SRTP_PROFILE_AES128_CM_SHA1_80);
  NET_SetSrtpOn(1);
  NETVideo_SetThreshold(g_media, 64);
  srtp_policy_t p{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  p.ssrc.type = ssrc_any_outbound;
  uint8_t key[30];
  std::memcpy(key, kPeer, 30);
  p.key = key;
  p.window_size = 1024;
  p.allow_repeat_tx = 1;  // the fuzzer repeats sequence numbers freely
  srtp_create(&g_peerOut, &p);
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
    NET_BundlePacket(buf, n, MEDIAPATH_DIRECT, &g_peer);
  }
  return 0;
}
