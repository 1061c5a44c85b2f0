// Protect and send of a 1200-byte audio payload through the media path (header, counters,
// SRTP under the session lock, destination choice; the UDP write itself is a no-op here)
// beside bare srtp_protect of the same packet, in the same run.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include <netinet/in.h>

#include "vuda/internal/rtp_media.h"

namespace {

// Two timed loops share one key, SSRC and payload size, so the difference between their rates is
// the cost of the media path around the cipher. The first drives a NetMedia through stub hooks,
// the second calls libsrtp on a hand-built RTP packet. Both count payload bytes only. main must
// start libsrtp before either loop creates a session.
const uint8_t kKey[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
constexpr int kPayload = 1200;

void NoUdp(const void *, int, const sockaddr_storage *) {}
int Dest(sockaddr_storage *a) {
  std::memset(a, 0, sizeof *a);
  a->ss_family = AF_INET;
  return 0;
}
int One() { return 1; }
int Zero() { return 0; }

void BM_ProtectAndSend(benchmark::State &state) {
  auto *m = new NetMedia();
  NETMedia_Init(m);
  NETMedia_Select(m);
  m->io.udpWrite = NoUdp;
  m->io.destination = Dest;
  m->io.mediaShowtime = One;
  m->io.callInProgress = One;
  m->io.joinPending = Zero;
  m->targets.mediaLogRotate = nullptr;
  NET_SetStream(SD_AUDIO_OUT, 0xA0A0A0A0, 0, 0, 111, 0, 0);
  NET_SetStreamKeys(SD_AUDIO_OUT, kKey, 30, SRTP_PROFILE_AES128_CM_SHA1_80);
  NET_SetSrtpOn(1);
  std::vector<uint8_t> clear(6 + 12 + kPayload + kSrtpTrailerRoom, 0x5A);
  std::vector<uint8_t> buf(clear.size());
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), clear.data(), 6 + 12 + kPayload);
    benchmark::DoNotOptimize(NET_SendAudio(buf.data(), seq++, kPayload));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  // Deselected before release and delete, so the selection never points at freed memory.
  NETMedia_Select(nullptr);
  NETMedia_Release(m);
  delete m;
}
BENCHMARK(BM_ProtectAndSend);

void BM_BareSrtpProtect(benchmark::State &state) {
  srtp_policy_t p{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  p.ssrc.type = ssrc_any_outbound;
  uint8_t key[30];
  // The policy takes a non-const key pointer, hence this copy of the const key: 16 bytes of AES
  // key, then 14 of salt.
  std::memcpy(key, kKey, 30);
  p.key = key;
  p.window_size = 1024;
  srtp_t ctx;
  srtp_create(&ctx, &p);
  std::vector<uint8_t> clear(12 + kPayload + SRTP_MAX_TRAILER_LEN, 0x5A);
  // Version 2 with no padding, extension or CSRCs, which keeps the header at 12 bytes; the 0x5A
  // fill would read as version 1.
  clear[0] = 0x80;
  clear[1] = 111;
  clear[8] = clear[9] = clear[10] = clear[11] = 0xA0;
  std::vector<uint8_t> buf(clear.size());
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), clear.data(), 12 + kPayload);
    // Big-endian, as RTP requires: 258 is stored as 1, 2.
    buf[2] = static_cast<uint8_t>(seq >> 8);
    buf[3] = static_cast<uint8_t>(seq);
    ++seq;
    // Set anew each pass because srtp_protect grows it by the tag: 1212 goes in, 1222 comes out.
    int len = 12 + kPayload;
    benchmark::DoNotOptimize(srtp_protect(ctx, buf.data(), &len));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  srtp_dealloc(ctx);
}
BENCHMARK(BM_BareSrtpProtect);

}  // namespace

int main(int argc, char **argv) {
  srtp_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
