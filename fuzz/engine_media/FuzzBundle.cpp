// Arbitrary datagrams through the media receive path. The first byte picks how the rest
// arrives: 0 as it is; 1 sealed as SRTCP and 2 as SRTP with the peer's key, so that the
// parsers behind authentication see the bytes; 3 through the signalling tunnel. Whatever
// parses as report blocks must build and parse back to the same blocks.
#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>

#include "vuda/internal/rtcp_packets.h"
#include "vuda/internal/rtp_media.h"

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

NetMedia *g_media;
srtp_t g_peerOut;
const uint8_t kOurs[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
const uint8_t kPeer[30] = {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,
                           46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60};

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
  g_media->targets.mediaLogRotate = nullptr;
  g_media->targets.mvs = [](uint8_t, uint8_t, uint8_t *payload, int) { std::free(payload); };
  g_media->targets.share = [](const uint8_t *, int, int) {};
  g_media->targets.videoPassive = [](uint8_t, const uint8_t *, int, int) {};
  g_media->targets.audio = [](const uint8_t *, int, uint16_t) {};
  g_media->webrtcShare = 1;
  g_media->webrtcCall = 1;
  NET_SetStream(SD_AUDIO_OUT, 0xA0A0A0A0, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_OUT, 0xB0B0B000, 0xB0B0B001, 0xB0B0B002, 96, 97, 0x32);
  NET_SetStream(SD_SHARE_OUT, 0xC0C0C0C0, 0xC0C0C0C2, 0, 98, 99, 0);
  NET_SetStream(SD_AUDIO_IN, 0x0A0A0A0A, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_IN, 0x0B0B0B00, 0x0B0B0B01, 0x0B0B0B02, 96, 97, 3);
  NET_SetStream(SD_SHARE_IN, 0x0C0C0C0C, 0x0C0C0C0E, 0, 98, 99, 0);
  for (int sd : {SD_AUDIO_OUT, SD_VIDEO_OUT, SD_SHARE_OUT}) NET_SetStreamKeys(sd, kOurs, 30, SRTP_PROFILE_AES128_CM_SHA1_80);
  for (int sd : {SD_AUDIO_IN, SD_VIDEO_IN, SD_SHARE_IN}) NET_SetStreamKeys(sd, kPeer, 30, SRTP_PROFILE_AES128_CM_SHA1_80);
  NET_SetSrtpOn(1);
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
}

void CheckReportRoundTrip(const uint8_t *d, int len) {
  RtcpReportBlock b[31], back[31];
  int n = RTCP_ParseReportBlocks(d, len, b, 2);
  if (n <= 0) return;
  uint8_t out[8 + 24 * 2];
  int m = RTCP_BuildRR(out, 1, b, n);
  if (RTCP_ParseReportBlocks(out, m, back, 2) != n) abort();
  for (int i = 0; i < n; ++i)
    if (back[i].ssrc != b[i].ssrc || back[i].extSeq != b[i].extSeq || back[i].lsr != b[i].lsr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_media) Setup();
  if (size < 1 || size > 1500) return 0;
  int mode = data[0] & 3;
  int len = static_cast<int>(size - 1);
  uint8_t buf[2048 + 256];
  std::memset(buf, 0, sizeof buf);
  std::memcpy(buf, data + 1, static_cast<size_t>(len));
  CheckReportRoundTrip(buf, len);
  if (mode == 1 && len >= 8) {
    if (srtp_protect_rtcp(g_peerOut, buf, &len) != srtp_err_status_ok) return 0;
  } else if (mode == 2 && len >= 12) {
    if (srtp_protect(g_peerOut, buf, &len) != srtp_err_status_ok) return 0;
  }
  if (len > 2048) return 0;
  NET_BundlePacket(buf, len, mode == 3 ? MEDIAPATH_TUNNEL : MEDIAPATH_DIRECT, &g_peer);
  return 0;
}
