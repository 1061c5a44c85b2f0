// What the media receive-path fuzz targets share: a media context whose I/O goes nowhere
// (the far end at 127.0.0.1:5000, always connected, in a call, media flowing), and the SRTP
// keys of both sides with a session that seals input as the far end would.
#pragma once

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>

#include "vuda/internal/rtp_media.h"

namespace fuzzmedia {

inline sockaddr_storage g_peer;

inline const uint8_t kOurs[30] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
inline const uint8_t kPeer[30] = {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,
                                  46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60};

// A fresh selected media context with stub I/O and targets that drop what they get.
inline NetMedia *NewMedia() {
  srtp_init();
  NetMedia *media = new NetMedia();
  NETMedia_Init(media);
  NETMedia_Select(media);
  auto *in = reinterpret_cast<sockaddr_in *>(&g_peer);
  in->sin_family = AF_INET;
  in->sin_port = htons(5000);
  in->sin_addr.s_addr = htonl(0x7F000001);
  MediaIo &io = media->io;
  io.udpWrite = [](const void *, int, const sockaddr_storage *) {};
  io.plainWrite = [](const uint8_t *, int len) { return len; };
  io.mediaWrite = [](const uint8_t *, int, int) {};
  io.isConnected = [] { return 1; };
  io.readUdp = [](void *, sockaddr_storage *) { return -1; };
  io.readStream = [](void *, int, int) { return -1; };
  io.destination = [](sockaddr_storage *a) {
    *a = g_peer;
    return 0;
  };
  io.mediaShowtime = [] { return 1; };
  io.callInProgress = [] { return 1; };
  io.joinPending = [] { return 0; };
  io.conferenceServer = [] { return 1; };  // a conference: its commands reach the handlers
  MediaTargets &t = media->targets;
  t.mediaLogRotate = nullptr;
  t.mvs = [](uint8_t, uint8_t, uint8_t *payload, int) { std::free(payload); };
  t.share = [](const uint8_t *, int, int) {};
  t.videoPassive = [](uint8_t, const uint8_t *, int, int) {};
  t.audio = [](const uint8_t *, int, uint16_t) {};
  media->webrtcShare = 1;
  media->webrtcCall = 1;
  return media;
}

// Once the streams are set: our keys on the outgoing ones, the far end's on the incoming
// ones, SRTP on, and `peerOut` sealing as the far end (sequence numbers may repeat).
inline void KeyStreams(srtp_t *peerOut) {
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
  p.allow_repeat_tx = 1;
  srtp_create(peerOut, &p);
}

}  // namespace fuzzmedia
