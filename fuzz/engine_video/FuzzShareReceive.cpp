// Packets from a share sender through the viewer's receive thread (legacy or WebRTC):
// queue slots, the legacy header or the RTP header and VP8 descriptor, the reorder buffer,
// frame assembly, the decoder and the display buffers. The input is a list of packets, each
// [RTP header length (WebRTC; 0 legacy)][length, 2 bytes, big-endian][bytes]. The viewer's
// answers (commands, NACK, FIR) go nowhere.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vuda/codec/share_service.h"

#ifndef PLV_FUZZ_SHARE_WEBRTC
#define PLV_FUZZ_SHARE_WEBRTC 0
#endif

namespace {

int Header(void *, uint8_t *h, int, uint32_t, uint16_t) {
  std::memset(h, 0, 12);
  h[0] = 0x80;
  return 12;
}
void Rtx(void *, uint32_t *ssrc, uint8_t *pt) {
  *ssrc = 1;
  *pt = 99;
}
int Send(void *, uint8_t *, int) { return 0; }
void Nack(void *, const uint16_t *, int) {}
void Fir(void *) {}
void Allocate(void *, int) {}

ShareService *Viewer() {
  static ShareService *s = [] {
    auto *v = new ShareService(ShareHooks{nullptr, Header, Rtx, Send, Nack, Fir, Allocate, nullptr});
    v->Start(0, 0, PLV_FUZZ_SHARE_WEBRTC, 0);
    if (!PLV_FUZZ_SHARE_WEBRTC) {
      // Past the handshake: HELLO, then the periodic command.
      uint8_t hello[22] = {0xC2};
      hello[12] = 6;
      v->QueuePacket(hello, sizeof hello, 0);
      uint8_t periodic[22] = {0xC2};
      periodic[12] = 7;
      v->QueuePacket(periodic, sizeof periodic, 0);
    }
    // The receive thread stops before the process's statics go.
    std::atexit([] { Viewer()->Stop(); });
    return v;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ShareService *v = Viewer();
  const int before = v->PacketsHandled();
  int queued = 0;
  size_t at = 0;
  while (at + 3 <= size) {
    const int hl = data[at];
    size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    // An exact copy, so reads past the packet are caught.
    std::vector<uint8_t> pkt(data + at, data + at + len);
    at += len;
    // The descriptor parse on its own, on a buffer of exactly the payload's length (the
    // receive thread reads its copy from a larger queue slot, where an over-read hides).
    if (PLV_FUZZ_SHARE_WEBRTC && size_t(hl) < len) {
      std::vector<uint8_t> payload(pkt.begin() + hl, pkt.end());
      int descriptor = 0;
      bool key = false;
      ShareService::ParseVp8Payload(payload.data(), int(payload.size()), &descriptor, &key);
    }
    if (v->QueuePacket(pkt.empty() ? nullptr : pkt.data(), int(len), hl) == 0) ++queued;
  }
  // Until the thread has taken them all (a bounded wait: the legacy thread takes nothing
  // while it waits for HELLO).
  for (int i = 0; i < 2000 && v->PacketsHandled() - before < queued; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return 0;
}
