// What peers send a share: remote-control commands to a sharer (with control granted, so
// input reaches the recording injector), pointer positions over the shared screen, and
// pictures shown as shares at sizes the viewer asks for. Nothing may write outside the
// share's buffers, and only the controller's commands may reach the injector.
//
// Input: byte 0 picks the path. 0: commands of 7 bytes (kind, sender, x le16, y le16, one
// byte for the pointer's flags). Otherwise: crop flag, width le16, height le16, then JPEG.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/GlobalParams.h"
#include "gui/AnnotationText.h"
#include "media/OxShare.h"
#include "platform/ScreenCapture.h"

namespace {

int Zero3(int, int, int) { return 0; }
int SendFrame(const uint8_t *, int, int, int, int) { return 0; }
int NoFrame(DecodedFrame *, unsigned) { return -1; }
int Clear(DecodedFrame *) { return 0; }
int Inband(const char *, int) { return 0; }
int Set(int) { return 0; }
DecodedFrame *NoDecode(const uint8_t *, int) { return nullptr; }
int Zero() { return 0; }
int Post(int, int, const void *, int) { return 0; }
const OxShareEngineOps kOps = {Zero3, SendFrame, NoFrame, Clear, Inband, Set, NoDecode, Zero, Zero, Post};

uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

struct Setup {
  int sharer = -1, viewer = -1;
  std::shared_ptr<platform::RecordingInjector> injector;
  Setup() {
    GlobalParams.shareFps[0] = 1;
    GlobalParams.shareFps[1] = 1;
    OxShare_SetEngineOps(&kOps);
    injector = platform::ScreenBackends::useSynthetic().injector;
    OxShare_SetFBPool(static_cast<uint8_t *>(std::malloc(OXSHARE_POOL_BYTES)));
    OxShare_SetConsentAsker([](int, int, std::function<void(bool)> answer) { answer(true); });
    sharer = OxShare_InitShare();
    viewer = OxShare_InitShare();
    if (OxShare_StartShare(sharer, 1) != 0) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  if (size < 1 || size > (1u << 20)) return 0;
  if (data[0] == 0) {
    // Participant 1 holds control from the start of each input.
    OxShare_RequestRACStartStop(setup.sharer, 0);
    OxShare_IncomingRACcmd(setup.sharer, 8, 1, 0, 0);
    setup.injector->clear();
    bool foreignInput = false;
    for (size_t at = 1; at + 7 <= size; at += 7) {
      const uint8_t *c = data + at;
      const int kind = c[0], sender = c[1], x = Le16(c + 2), y = Le16(c + 4);
      const bool handshake = kind == 8 || kind == 9 || kind == 24 || kind == 25 || kind == 40;
      // After a takeover or a stop the controller changes: only count input from 1 before.
      if (handshake) foreignInput = true;
      const size_t before = setup.injector->events().size();
      OxShare_IncomingRACcmd(setup.sharer, kind, sender, x, y);
      if (!foreignInput && sender != 1 && setup.injector->events().size() != before) std::abort();
      annotations_t a{};
      a.source = uint8_t(sender & 15);
      a.x = int16_t(x);
      a.y = int16_t(y);
      a.flags = c[6];
      OxShare_UpdateReceiverPtr(setup.sharer, &a);
    }
    return 0;
  }
  if (size < 6) return 0;
  const int crop = data[1] & 1, width = Le16(data + 2), height = Le16(data + 4);
  if (OxShare_StartShareFromPicture(setup.viewer, data + 6, int(size - 6), 0) == 0) {
    OxShare_SetCaptureMode(setup.viewer, crop, width, height);
    int sw, sh, w, h;
    uint8_t *pixels = nullptr;
    OxShare_GetFrameStatus(setup.viewer, &sw, &sh, &pixels, &w, &h);
    if (pixels != nullptr && uint64_t(w) * uint64_t(h) > OXSHARE_BUFFER_PIXELS) std::abort();
    OxShare_SaveFrame(setup.viewer);
    OxShare_StopShare(setup.viewer);
  }
  return 0;
}
