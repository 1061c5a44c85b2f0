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

#include "FuzzMediaSetup.h"
#include "vuda/internal/rtcp_packets.h"
#include "vuda/internal/rtp_media.h"

namespace {

NetMedia *g_media;
srtp_t g_peerOut;

void Setup() {
  g_media = fuzzmedia::NewMedia();
  NET_SetStream(SD_AUDIO_OUT, 0xA0A0A0A0, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_OUT, 0xB0B0B000, 0xB0B0B001, 0xB0B0B002, 96, 97, 0x32);
  NET_SetStream(SD_SHARE_OUT, 0xC0C0C0C0, 0xC0C0C0C2, 0, 98, 99, 0);
  NET_SetStream(SD_AUDIO_IN, 0x0A0A0A0A, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_IN, 0x0B0B0B00, 0x0B0B0B01, 0x0B0B0B02, 96, 97, 3);
  NET_SetStream(SD_SHARE_IN, 0x0C0C0C0C, 0x0C0C0C0E, 0, 98, 99, 0);
  fuzzmedia::KeyStreams(&g_peerOut);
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
  NET_BundlePacket(buf, len, mode == 3 ? MEDIAPATH_TUNNEL : MEDIAPATH_DIRECT, &fuzzmedia::g_peer);
  return 0;
}
