// One media record on the in-memory transport, with its streams and keys set, and the
// peer's libsrtp sessions to read what it sends and to protect what it receives.
#pragma once

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <memory>

#include "MediaTestUtil.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/rtcp_packets.h"

namespace mt {

// Sets up one sending and receiving media record whose packets stay in memory, and plays its peer
// with two plain libsrtp sessions. What the record sends collects in Out(), and Open decrypts it
// with the record's own key. In the other direction a test builds a clear packet, protects it with
// Seal under the peer's key and hands it to the receive path with Deliver. The constants keep the
// SSRCs of the two directions apart.
constexpr uint32_t kAudioOut = 0xA0A0A0A0, kVideoOut = 0xB0B0B000, kShareOut = 0xC0C0C0C0;
constexpr uint32_t kAudioIn = 0x0A0A0A0A, kVideoIn = 0x0B0B0B00, kShareIn = 0x0C0C0C0C;
constexpr uint8_t kExtId = 3;

struct PlainSrtp {
  srtp_t ctx = nullptr;
  PlainSrtp(const Bytes &key, bool outbound) {
    srtp_policy_t p{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
    // The wildcard SSRC lets one session serve audio, video, share and their RTX streams, with
    // separate sequence state per SSRC.
    p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    // The policy takes a non-const key pointer, so a copy is passed; it need only live until
    // srtp_create has derived the session keys.
    Bytes k = key;
    p.key = k.data();
    p.window_size = 1024;
    srtp_create(&ctx, &p);
  }
  ~PlainSrtp() { srtp_dealloc(ctx); }
};

class MediaFixture : public ::testing::Test {
 protected:
  std::unique_ptr<NetMedia> media = std::make_unique<NetMedia>();
  Bytes ourKey = KeyBlock(11), peerKey = KeyBlock(55);
  std::unique_ptr<PlainSrtp> peerIn, peerOut;

  void SetUp() override {
    SrtpInitOnce();
    EngineClock_SetMs(1000000);
    NETMedia_Init(media.get());
    Io<0>::Install(media.get());
    // The NET_Set calls below take no record argument and act on the selected one, so selection
    // has to come first.
    NETMedia_Select(media.get());
    g_net[0].dest = V4("127.0.0.1", 40000);
    NET_SetStream(SD_AUDIO_OUT, kAudioOut, 0, 0, 111, 0, 0);
    // Outgoing video gets the whole extension header byte, (3 << 4) | 2 = 0x32, id and length
    // minus one; incoming video gets the bare id 3.
    NET_SetStream(SD_VIDEO_OUT, kVideoOut, kVideoOut + 1, kVideoOut + 2, 96, 97, (kExtId << 4) | 2);
    NET_SetStream(SD_SHARE_OUT, kShareOut, kShareOut + 2, 0, 98, 99, 0);
    NET_SetStream(SD_AUDIO_IN, kAudioIn, 0, 0, 111, 0, 0);
    NET_SetStream(SD_VIDEO_IN, kVideoIn, kVideoIn + 1, kVideoIn + 2, 96, 97, kExtId);
    NET_SetStream(SD_SHARE_IN, kShareIn, kShareIn + 2, 0, 98, 99, 0);
    for (int sd : {SD_AUDIO_OUT, SD_VIDEO_OUT, SD_SHARE_OUT})
      ASSERT_EQ(NET_SetStreamKeys(sd, ourKey.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80), 0);
    for (int sd : {SD_AUDIO_IN, SD_VIDEO_IN, SD_SHARE_IN})
      ASSERT_EQ(NET_SetStreamKeys(sd, peerKey.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80), 0);
    NET_SetSrtpOn(1);
    NET_SetCname(MEDIUM_AUDIO, "abcdefghijklmnop");
    peerIn = std::make_unique<PlainSrtp>(ourKey, false);
    peerOut = std::make_unique<PlainSrtp>(peerKey, true);
  }
  void TearDown() override {
    // Deselects first, so that no released record stays selected.
    NETMedia_Select(nullptr);
    NETMedia_Release(media.get());
    EngineClock_UseSystem();
  }

  std::vector<mt::Sent> &Out() { return g_net[0].sent; }

  // What the peer reads from one of our packets (RTP or RTCP by the second byte).
  Bytes Open(const Bytes &wire) {
    Bytes b = wire;
    int len = static_cast<int>(b.size());
    // RTCP types such as 200 fall in this range, while RTP type 96 with the marker gives 224, just
    // above it.
    bool rtcp = b.size() > 1 && b[1] >= 192 && b[1] <= 223;
    srtp_err_status_t e = rtcp ? srtp_unprotect_rtcp(peerIn->ctx, b.data(), &len) : srtp_unprotect(peerIn->ctx, b.data(), &len);
    EXPECT_EQ(e, srtp_err_status_ok);
    // A packet that fails authentication or is opened a second time (replay) fails the test and
    // comes back empty, so check the size before indexing.
    b.resize(e == srtp_err_status_ok ? static_cast<size_t>(len) : 0);
    return b;
  }
  // A packet the peer protects for us.
  Bytes Seal(const Bytes &clear, bool rtcp) {
    Bytes b = clear;
    // libsrtp appends the tag in place, so the buffer grows first and is cut to the protected
    // length afterwards.
    b.resize(clear.size() + kSrtpTrailerRoom);
    int len = static_cast<int>(clear.size());
    srtp_err_status_t e = rtcp ? srtp_protect_rtcp(peerOut->ctx, b.data(), &len) : srtp_protect(peerOut->ctx, b.data(), &len);
    EXPECT_EQ(e, srtp_err_status_ok);
    b.resize(static_cast<size_t>(len));
    return b;
  }
  // As Seal, but a packet the library will not protect stays as it is.
  Bytes TrySeal(const Bytes &clear, bool rtcp) {
    Bytes b = clear;
    b.resize(clear.size() + kSrtpTrailerRoom);
    int len = static_cast<int>(clear.size());
    srtp_err_status_t e = rtcp ? srtp_protect_rtcp(peerOut->ctx, b.data(), &len) : srtp_protect(peerOut->ctx, b.data(), &len);
    if (e != srtp_err_status_ok) return clear;
    b.resize(static_cast<size_t>(len));
    return b;
  }
  void Deliver(const Bytes &pkt, int path = MEDIAPATH_DIRECT) {
    Bytes buf = pkt;
    // Pads to the receive buffer size while the true length is passed on; packets must not exceed
    // 2048 bytes.
    buf.resize(2048);
    sockaddr_storage from = g_net[0].dest;
    NET_BundlePacket(buf.data(), static_cast<int>(pkt.size()), path, &from);
  }
  // Here the stated length may differ from the bytes given; anything beyond them reads as zeros.
  void DeliverN(Bytes pkt, int len) {
    Bytes buf = pkt;
    buf.resize(2048);
    sockaddr_storage from = g_net[0].dest;
    NET_BundlePacket(buf.data(), len, MEDIAPATH_DIRECT, &from);
  }
};

inline Bytes RtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, uint8_t pt, const Bytes &payload, bool marker = false) {
  // 0x80 is version 2 without padding, extension or CSRCs; type 111 with the marker makes the
  // second byte 0xEF.
  Bytes b = {0x80, static_cast<uint8_t>(pt | (marker ? 0x80 : 0)), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
             static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
             static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
             static_cast<uint8_t>(ssrc)};
  b.resize(12 + payload.size());
  if (!payload.empty()) std::memcpy(b.data() + 12, payload.data(), payload.size());
  return b;
}

}  // namespace mt
