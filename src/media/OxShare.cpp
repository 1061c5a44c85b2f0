/*
 * Keeps a registry of share records, each acting as a sender that captures a window or the main
 * display, a receiver that turns decoded frames into ARGB, or a still picture from a JPEG or the
 * data channel. Received and still pictures reach the viewer through two buffers: the writer steps
 * a shared state and calls the update callback, then the viewer queries, draws and clears. Per
 * handle the order is init, start, stop, close, and the pool must be set before receiving or
 * showing a picture. A record's lock is taken before the registry's, and viewer callbacks run with
 * the record's lock released.
 */
#include "media/OxShare.h"

#include <libyuv.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "gui/AnnotationText.h"
#include "media/OxMediaJPEG.h"
#include "media/OxShareInternal.h"
#include "platform/ScreenCapture.h"
#include "platform/Thread.h"
#include "vuda/internal/datachannel_api.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/vuda_share_api.h"

static_assert(sizeof(OxShare_Win_t) == 79000);

// Indexed by the state, bits 0-1 for buffer A and bits 2-3 for B. Live frames run 0 -> 3 (A
// written), 3 -> 13 (B written, A still to draw); clearing A gives 12, the next write goes to A
// and gives 7. In 3, 7, 12 and 13 the buffer to fill differs from the one to display, so the
// viewer's picture is not overwritten. The tables belong together: a change in one needs the
// matching change in the others.
const uint8_t OxShare_FrameToFill[16] = {0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
// The state after a write, on the assumption that the buffer written is the one
// OxShare_FrameToFill names for the same state. In 13 a further picture replaces the undrawn one
// in B and the state stays 13.
const uint8_t OxShare_NextFrameStatus[16] = {3, 0, 12, 13, 0, 0, 7, 7, 3, 13, 0, 0, 7, 13, 0, 0};
// -1 means nothing to draw. States 2 and 8 are what clearing leaves of 3 and 12: the upper bit of
// the pair remains, so the next write still alternates buffers.
const int8_t OxShare_FrameToDisplay[16] = {-1, 0, -1, 0, 0, 0, 1, 1, -1, 0, 0, 0, 1, 0, 0, 0};

namespace {

// The viewer size before the viewer has asked for one, and the replacement for a size that is not
// positive.
constexpr int kReceiveWidth = 800, kReceiveHeight = 592;

// A shared picture comes from a peer (decoded on the engine's event thread) or a page's
// fetch (on the call machine's), and each scan of a progressive picture walks its
// components' blocks again: a 240 KB file of 20,000 scans held the thread for 19 s. The
// planes take one byte per sample, so one pass over every block of any picture buffer B
// holds is at most OXSHARE_BUFFER_BYTES / 64 blocks; 32 passes are allowed (encoders write
// about five), under half a second of decoding. The size needs no bound of its own: the
// buffer refuses a larger picture from its header.
constexpr uint64_t kPictureScanBlocks = 32 * (OXSHARE_BUFFER_BYTES / 64);

// Guards the registry slots and the serial counter. Closing and starting take it while holding a
// record's lock, so code that holds it must not go on to take a record's lock, or two threads
// could block each other.
std::mutex g_registryMutex;
// Never destroyed: records still registered at exit are not torn down under late callers.
std::shared_ptr<OxShareRecord> *const RegisteredOxShare = new std::shared_ptr<OxShareRecord>[OXSHARE_MAX_SHARES];
// Handles are slot numbers and are reused after a close; the serial is not, so two records that
// had the same handle can still be told apart.
uint64_t g_nextSerial = 1;
// Null until OxShare_SetFBPool; receiving and picture shares refuse to start without it, while
// sending does not need it.
std::atomic<uint8_t *> g_pool{nullptr};

// Whether the record is still in the registry; a closed one a caller still holds must not
// start threads, as nobody could stop them.
bool IsRegistered(const OxShareRecord *s) {
  std::lock_guard<std::mutex> guard(g_registryMutex);
  return s->handle >= 0 && s->handle < OXSHARE_MAX_SHARES && RegisteredOxShare[s->handle].get() == s;
}
std::atomic<int> g_callParticipants{0};

// Conversion scratch shared by every record, and a second one for pictures whose planes
// must be reduced before they fit the first.
std::once_flag g_scratchOnce;
uint8_t *capturedbmp = nullptr;
uint8_t *g_planeScratch = nullptr;
// Called from both OxShare_SetFBPool and OxShare_InitShare, so the scratch is allocated whichever
// comes first, and only once.
void EnsureScratch() {
  std::call_once(g_scratchOnce, [] {
    capturedbmp = static_cast<uint8_t *>(std::malloc(OXSHARE_BUFFER_BYTES));
    g_planeScratch = static_cast<uint8_t *>(std::malloc(OXSHARE_BUFFER_BYTES));
  });
}

int PostDefault(int dest, int message, const void *payload, int length) {
  return Oxbo_SendMessage(dest, message, payload, length);
}
// The initialisers are positional: an entry must stay at the place of its field in
// OxShareEngineOps, since two entries of the same type could be swapped without a compile error.
const OxShareEngineOps kEngineOps = {
    VUDA_ShareRACSend,       VUDA_ShareSendFrame,     VUDA_ShareGetNextFrame,
    VUDA_ShareClearDecodedFrame, VUDA_SendInbandDCMessage, VUDA_SetEncoderParametersSet,
    VUDA_DCShareDecode,      VUDA_DCShareDecodeStop,  VUDA_DCShareSetDecodeFromJPEG,
    PostDefault,
};
std::atomic<const OxShareEngineOps *> g_engine{&kEngineOps};
OxShareEngineOps g_engineCopy;

// Messages go through the replaceable table too, so a table set by OxShare_SetEngineOps sees them
// along with the engine calls.
void Post(int dest, int message, const void *payload, int length) {
  OxShare_Engine().post(dest, message, payload, length);
}

// Planes of a YUV picture; uvx, uvy the chroma factors.
struct Planes {
  // The pointers are borrowed: they point into an engine frame, into buffer B or into the plane
  // scratch. The factors say how many luma samples share one chroma sample, so 2 and 2 is 4:2:0, 2
  // and 1 is 4:2:2, 1 and 1 is 4:4:4.
  const uint8_t *y, *u, *v;
  int ys, us, vs;
  int width, height;
  int uvx, uvy;
};

// Accepts just the three layouts that the scaling and conversion below can tell apart. Their final
// else treats whatever is left as 4:2:0, so a picture of unknown layout has to be checked here
// first.
bool PlanesSupported(const Planes &p) {
  return (p.uvx == 1 && p.uvy == 1) || (p.uvx == 2 && p.uvy == 1) || (p.uvx == 2 && p.uvy == 2);
}

// Planes that fit one buffer as ARGB: larger pictures are reduced (same aspect) into the
// plane scratch, so that neither the scratch nor a display buffer is written past its end.
Planes FitPlanes(const Planes &p) {
  // Computed in 64 bits because the product of two int sides can overflow 32.
  const uint64_t pixels = uint64_t(p.width) * uint64_t(p.height);
  if (pixels <= OXSHARE_BUFFER_PIXELS) return p;
  // Both sides are divided by the square root of the excess, which brings the area down to the
  // limit. With a limit of 3,000,000 pixels, 4000 x 3000 gives f = 2 and 2000 x 1500.
  const double f = std::sqrt(double(pixels) / double(OXSHARE_BUFFER_PIXELS));
  Planes out = p;
  // Even sides let the chroma planes divide without a remainder. The minimum of 2 can push a very
  // thin picture over the limit again, and the loop below then takes rows off until it fits.
  out.width = std::max(2, int(p.width / f) & ~1);
  out.height = std::max(2, int(p.height / f) & ~1);
  while (uint64_t(out.width) * uint64_t(out.height) > OXSHARE_BUFFER_PIXELS) out.height -= 2;
  const int cw = (out.width + p.uvx - 1) / p.uvx, ch = (out.height + p.uvy - 1) / p.uvy;
  // Y, U and V lie back to back in the scratch. Even 4:4:4 needs 3 bytes a pixel, less than the 4
  // of ARGB that the pixel limit is reckoned for.
  uint8_t *y = g_planeScratch, *u = y + size_t(out.width) * out.height, *v = u + size_t(cw) * ch;
  const int sw = p.width, sh = p.height;
  if (p.uvx == 1)
    libyuv::I444Scale(p.y, p.ys, p.u, p.us, p.v, p.vs, sw, sh, y, out.width, u, cw, v, cw, out.width, out.height,
                      libyuv::kFilterBox);
  else if (p.uvy == 1)
    libyuv::I422Scale(p.y, p.ys, p.u, p.us, p.v, p.vs, sw, sh, y, out.width, u, cw, v, cw, out.width, out.height,
                      libyuv::kFilterBox);
  else
    libyuv::I420Scale(p.y, p.ys, p.u, p.us, p.v, p.vs, sw, sh, y, out.width, u, cw, v, cw, out.width, out.height,
                      libyuv::kFilterBox);
  // The result now refers to the shared scratch, so it holds only until the next picture is
  // reduced; convert it before calling FitPlanes again.
  out.y = y, out.u = u, out.v = v;
  out.ys = out.width, out.us = out.vs = cw;
  return out;
}

// ARGB at the planes' own size into dst (rows width * 4 bytes).
void PlanesToArgb(const Planes &p, uint8_t *dst) {
  // The destination must hold width * height * 4 bytes. Callers pass planes that went through
  // FitPlanes, which bounds that product.
  const int stride = p.width * 4;
  if (p.uvx == 1)
    libyuv::I444ToARGB(p.y, p.ys, p.u, p.us, p.v, p.vs, dst, stride, p.width, p.height);
  else if (p.uvy == 1)
    libyuv::I422ToARGB(p.y, p.ys, p.u, p.us, p.v, p.vs, dst, stride, p.width, p.height);
  else
    libyuv::I420ToARGB(p.y, p.ys, p.u, p.us, p.v, p.vs, dst, stride, p.width, p.height);
}

// A display size the buffers hold: too large is reduced with its aspect kept, a size that
// is not positive becomes the receiving default.
void BoundSize(int *size) {
  if (size[0] <= 0 || size[1] <= 0) {
    size[0] = kReceiveWidth;
    size[1] = kReceiveHeight;
    return;
  }
  const uint64_t pixels = uint64_t(size[0]) * uint64_t(size[1]);
  if (pixels <= OXSHARE_BUFFER_PIXELS) return;
  // Same reduction as in FitPlanes, but to single pixels, as ARGB has no chroma to align. The
  // lower bound of 1 can leave a one-pixel-wide strip too large, which the loop below corrects by
  // lowering the height alone.
  const double f = std::sqrt(double(pixels) / double(OXSHARE_BUFFER_PIXELS));
  size[0] = std::max(1, int(size[0] / f));
  size[1] = std::max(1, int(size[1] / f));
  while (uint64_t(size[0]) * uint64_t(size[1]) > OXSHARE_BUFFER_PIXELS) --size[1];
}

// Marks the buffer just written as the newest. A failed exchange reloads the state, so a clear the
// viewer makes between load and store is taken into account rather than overwritten.
void StepState(OxShareRecord *s) {
  uint8_t state = s->frameBufferState.load();
  while (!s->frameBufferState.compare_exchange_weak(state, OxShare_NextFrameStatus[state & 0xF])) {
  }
}

// Frees only snapshots the capture thread allocated; pointers into the pool are just dropped.
// Called with the record's lock held and no thread of the record using the buffers.
void ResetBuffers(OxShareRecord *s) {
  for (OxShareBuffer &b : s->buffers) {
    if (b.owned) std::free(b.pixels);
    b.pixels = nullptr;
    b.width = b.height = b.sourceWidth = b.sourceHeight = 0;
    b.rowPixels = 0;
    b.owned = false;
  }
}

// Gives the record the two halves of the pool and forgets the earlier picture. It also clears
// dcFrame, so a caller that wants to show a new data-channel frame must set that field afterwards.
void PointBuffersAtPool(OxShareRecord *s) {
  ResetBuffers(s);
  uint8_t *pool = g_pool.load();
  s->buffers[0].pixels = pool;
  s->buffers[1].pixels = pool ? pool + OXSHARE_BUFFER_BYTES : nullptr;
  s->dcFrame = nullptr;
  s->frameBufferState = 0;
  s->crop = 0;
}

void ClearLockModeShown() {
  // lockMode is a plain integer, hence the atomic_ref: bit 1 is cleared in one step and the other
  // bits keep what other threads put there.
  std::atomic_ref<int32_t>(GlobalParams.lockMode).fetch_and(~2);
}

void SendAnnotation(const annotations_t &a) {
  char text[ANNOTATION_TEXT_BUFFER];
  // A length of zero or less means there is no text to send, and the annotation is dropped.
  const int length = annotation_encode(&a, text, sizeof text);
  if (length > 0) OxShare_Engine().sendInband(text, length);
}

// ---- Capture and pointer threads ----

void CaptureThread(OxShareRecord *s) {
  // Each pass waits one period, measures the source again if needed, captures, makes a snapshot if
  // a save was asked for, and sends. Leaving the loop on an error does not clear `running`:
  // OxShare_StopShare does that and then joins the thread.
  LogWrite("INFO_OXSHARE : OxShareCaptureThread: started (%d)", s->handle);
  platform::ScreenImage image;
  while (s->running) {
    // Sleep in short steps so a stop does not wait a whole period.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(s->periodUs.load());
    while (s->running && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    if (!s->running) break;
    if (!s->captureEnabled) continue;
    const std::shared_ptr<platform::ScreenSource> screen = platform::ScreenBackends::screen();
    if (screen == nullptr) continue;
    bool compute = false;
    // Read once, so that a window change during the pass cannot pair the rectangle of one source
    // with the image of another.
    const uint64_t window = s->windowId;
    if (window != 0) {
      // A window can move or be resized at any time, so it is measured in each pass; a display is
      // measured only at the start or when a refresh is asked for.
      OxShareRect r{};
      if (OxShareUtil_GetWindowSize(window, &r) != 0) {
        LogWriteText("ERROR_OXSHARE : OxShareUtil_GetWindowSize : can't get window size\n");
        Post(SM_ID_CALLSM, MSG_OXGUI_STOP_OXSHARE, nullptr, 0);
        break;
      }
      // Both sides must be under 20 to end the share: a window of 10 x 300 goes on.
      if (r.width < 20 && r.height < 20) {
        LogWrite("ERROR_OXSHARE : OxShareUtil_GetWindowSize : window too small ! (%f, %f)", r.width, r.height);
        Post(SM_ID_CALLSM, MSG_OXGUI_STOP_OXSHARE, nullptr, 0);
        break;
      }
      std::lock_guard<std::mutex> guard(s->lock);
      s->sourceRect = r;
      compute = true;
    } else if (s->lastWidth == 0 || s->refresh) {
      std::lock_guard<std::mutex> guard(s->lock);
      s->currentDisplay = 0;
      s->sourceRect = s->displayBounds[0];
      compute = true;
    }
    if (compute) {
      std::lock_guard<std::mutex> guard(s->lock);
      LogWrite("INFO_OXSHARE : OxShareCaptureThread: src window (%f,%f) [%f-%f]", s->sourceRect.x, s->sourceRect.y,
               s->sourceRect.width, s->sourceRect.height);
      const int w = int(s->sourceRect.width);
      int h = int(s->sourceRect.height);
      // Too many pixels are avoided by cutting rows at the bottom while the width stays. With a
      // limit of 4,000,000, a 2000 x 3000 source becomes 2000 x 1999.
      if (w > 0 && int64_t(w) * h > OXSHARE_MAX_CAPTURE_PIXELS) {
        h = OXSHARE_MAX_CAPTURE_PIXELS / w - 1;
        s->sourceRect.height = h;
      }
      s->capturedRect = s->sourceRect;
      s->captureWidth = int(s->capturedRect.width);
      s->captureHeight = int(s->capturedRect.height);
      // A source that only moved has its rectangles updated above, which the pointer mapping
      // needs, while the size handed to the engine stays as it is.
      if (w != s->lastWidth || h != s->lastHeight || s->refresh) {
        LogWrite("REPORT_OXSHARE : OxShareCaptureThread: new window size screen:%d (%f,%f) (%f-%f)",
                 s->currentDisplay, s->capturedRect.x, s->capturedRect.y, s->capturedRect.width,
                 s->capturedRect.height);
        s->lastWidth = w;
        s->lastHeight = h;
        // An empty source keeps the previous frame size rather than passing zeros on to the
        // sending step.
        if (s->captureWidth != 0 && s->captureHeight != 0) {
          s->frameWidth = s->captureWidth;
          s->frameHeight = s->captureHeight;
        }
      }
      s->refresh = 0;
    }
    if (s->lastWidth == 0 || s->lastHeight == 0 || s->frameWidth <= 0 || s->frameHeight <= 0) continue;
    const bool ok = window != 0 ? screen->captureWindow(window, &image) : screen->captureDisplay(&image);
    if (!ok) continue;
    LogWrite("INFO_OXSHARE : IMAGEREF : stride:%zu; bpp:%zu w:%d,h:%d", size_t(image.stride), size_t(32), image.width,
             image.height);
    // The copy and the send below read captureWidth x captureHeight pixels by stride, so a smaller
    // or inconsistent image is dropped. The refresh makes the next pass measure again.
    if (image.width < s->captureWidth || image.height < s->captureHeight || image.stride < image.width * 4 ||
        image.pixels.size() < size_t(image.stride) * size_t(image.height)) {
      LogWriteText("WARNING_OXSHARE : Image size changed, and smaller than computed scaler : discarding\n");
      s->refresh = 1;
      continue;
    }
    // Density is told from the image alone: a 1440 x 900 source that arrives as 2880 x 1800 is
    // double. It is checked on each image, since a window can move to another screen.
    if (s->hidpi && image.height == s->captureHeight) {
      s->hidpi = 0;
      LogWriteText("INFO_OXSHARE : no more HIDPI detected\n");
    } else if (!s->hidpi && image.height == 2 * s->captureHeight) {
      s->hidpi = 1;
      LogWriteText("INFO_OXSHARE : HIDPI detected\n");
    }
    const int scale = s->hidpi ? 2 : 1;
    // A double-density image must hold the doubled frame; else it goes out at single size.
    const bool doubled = s->hidpi && image.width >= 2 * s->frameWidth && image.height >= 2 * s->frameHeight;
    // The exchange takes the request and clears it in one step, so one request gives one snapshot
    // and a request made meanwhile waits for the next pass.
    if (s->pendingsave.exchange(0)) {
      LogWriteText("REPORT_OXSHARE : share out saving requested\n");
      const int cw = s->frameWidth * (doubled ? scale : 1), chh = s->frameHeight * (doubled ? scale : 1);
      auto *copy = static_cast<uint8_t *>(std::malloc(size_t(cw) * chh * 4));
      if (copy != nullptr) {
        // Copied row by row because rows of the image may be padded beyond their pixels, while the
        // snapshot is packed with cw pixels a row.
        for (int row = 0; row < chh; ++row)
          std::memcpy(copy + size_t(row) * cw * 4, image.pixels.data() + size_t(image.stride) * size_t(row), size_t(cw) * 4);
        void (*callback)(int) = nullptr;
        {
          std::lock_guard<std::mutex> guard(s->lock);
          OxShareBuffer &a = s->buffers[0];
          // A snapshot the viewer has not collected yet is replaced by the newer one, and has to
          // be freed here as nobody else refers to it.
          if (a.owned) std::free(a.pixels);
          a.pixels = copy;
          a.owned = true;
          a.width = cw;
          a.height = chh;
          a.rowPixels = uint32_t(cw);
          callback = s->updateCallback;
        }
        // Called after the lock is released, because the viewer's answer is
        // OxShare_GetFrameStatus, which takes the same non-recursive lock.
        if (callback) callback(s->handle);
      }
    }
    int format = 1;
    if (doubled) {
      format = 16;
      LogWriteText("INFO_OXSHARE : Oversized. forcing HIDPI mode\n");
    }
    // The size is the single-density one in both cases; for a doubled image only the format value
    // differs, and the stride is that of the real image.
    OxShare_Engine().sendFrame(image.pixels.data(), s->frameWidth, s->frameHeight, image.stride, format);
  }
  LogWrite("INFO_OXSHARE : OxShareCaptureThread: ended (%d)", s->handle);
}

// Sends the sharer's mouse position about ten times a second as an annotation, and stays silent
// while remote control is on. lastPointerX of -1 means that the peers have been shown no pointer.
void PointerThread(OxShareRecord *s) {
  while (s->running) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (s->running && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!s->running) break;
    if (!s->captureEnabled || s->RACenabled) continue;
    const std::shared_ptr<platform::ScreenSource> screen = platform::ScreenBackends::screen();
    double mx = 0, my = 0;
    if (screen == nullptr || !screen->mouseLocation(&mx, &my)) continue;
    annotations_t a{};
    a.source = static_cast<uint8_t>(GlobalParams.ownParticipantIndex);
    OxShareRect area;
    double displayHeight;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      area = s->capturedRect;
      displayHeight = s->displayBounds[0].height;
    }
    const double px = double(int(mx));
    // The mouse position counts upwards from the bottom of the display while the shared area
    // counts downwards from the top, hence the flip. On a 900 high display, my = 200 becomes 700.
    const double py = double(int(displayHeight - my));
    const bool inside = area.width > 0 && area.height > 0 && px >= area.x && px <= area.x + area.width &&
                        py >= area.y && py <= area.y + area.height;
    if (inside) {
      const int dx = int(px - area.x), dy = int(py - area.y);
      // Positions travel as thousandths of the shared area, so the peer's size does not matter.
      // With an area starting at y 100 and 800 high, 700 becomes (700 - 100) * 1000 / 800 = 750.
      const long x = std::clamp<long>(long(dx * 1000.0 / area.width), INT16_MIN, INT16_MAX);
      const long y = std::clamp<long>(long(dy * 1000.0 / area.height), INT16_MIN, INT16_MAX);
      // A mouse at rest sends nothing. Inside the area x cannot be negative, so a real position is
      // never mistaken for the -1 marker.
      if (x == s->lastPointerX && y == s->lastPointerY) continue;
      a.x = int16_t(x);
      a.y = int16_t(y);
      a.flags = 0x08;
      // Only the first position after the pointer enters carries its look, the stamp and colour;
      // later ones carry coordinates alone. The size goes along under 0x59, which is 0x49 plus
      // 0x10.
      if (s->lastPointerX == -1) {
        a.flags = 0x49;
        a.stampIndex = static_cast<uint8_t>(GlobalParams.sharePointerMode.type);
        a.colour = static_cast<uint32_t>(GlobalParams.sharePointerMode.colour);
        if (GlobalParams.annotationFlags & 4) {
          a.flags = 0x59;
          a.scale = static_cast<uint16_t>(GlobalParams.sharePointerMode.size * 8);
        }
      }
      s->lastPointerX = int(x);
      s->lastPointerY = int(y);
      SendAnnotation(a);
    } else if (s->lastPointerX != -1) {
      a.flags = 0x02;
      SendAnnotation(a);
      s->lastPointerX = -1;
    }
  }
}

// ---- Receive thread ----

void ReceiveThread(OxShareRecord *s) {
  // Takes decoded frames one at a time, converts each into the buffer the state names, then
  // publishes it. A frame that has a Y plane is given back to the engine on each way out of the
  // pass, including a stop and a bad size.
  LogWrite("INFO_OXSHARE : OxShareReceiveThread: started (%d)", s->handle);
  while (s->running) {
    int display[2];
    {
      std::lock_guard<std::mutex> guard(s->lock);
      // The viewer's request is taken over here, once per pass. The local copy is what the scaling
      // uses, so a request that arrives during the conversion cannot change the row length
      // halfway; it applies to the next frame.
      s->displaySize[0] = s->requestedSize[0];
      s->displaySize[1] = s->requestedSize[1];
      BoundSize(s->displaySize);
      display[0] = s->displaySize[0];
      display[1] = s->displaySize[1];
    }
    DecodedFrame frame{};
    if (OxShare_Engine().getNextFrame(&frame, 2000) != 0 || frame.y == nullptr) continue;
    if (!s->running) {
      OxShare_Engine().clearDecodedFrame(&frame);
      break;
    }
    LogWrite("INFO_OXSHARE : STRIDES: %d,%d - size : %d,%d - old : %d,%d", frame.yStride, frame.uStride, frame.width,
             frame.height, s->pictureWidth.load(), s->pictureHeight.load());
    if (frame.width <= 0 || frame.height <= 0) {
      OxShare_Engine().clearDecodedFrame(&frame);
      continue;
    }
    s->pictureWidth = frame.width;
    s->pictureHeight = frame.height;
    // Only chosen here; the state moves on in StepState after the pixels are complete, so the
    // viewer is not offered a half-written picture.
    const int d = OxShare_FrameToFill[s->frameBufferState.load() & 0xF];
    OxShareBuffer &b = s->buffers[d];
    const Planes planes =
        FitPlanes({frame.y, frame.u, frame.v, frame.yStride, frame.uStride, frame.vStride, frame.width, frame.height, 2, 2});
    const bool save = s->pendingsave.exchange(0) != 0;
    int w, h;
    // Pixels are converted without the lock; the buffer's description changes under it.
    if (s->crop || save) {
      PlanesToArgb(planes, b.pixels);
      w = planes.width;
      h = planes.height;
    } else {
      LogWrite("INFO_OXSHARE : scaling and converting:(%d,%d),(%d,%d)(%d,%d)", frame.width, frame.height, display[0],
               display[1], planes.width, planes.height);
      PlanesToArgb(planes, capturedbmp);
      libyuv::ARGBScale(capturedbmp, planes.width * 4, planes.width, planes.height, b.pixels, display[0] * 4,
                        display[0], display[1], libyuv::kFilterBilinear);
      w = display[0];
      h = display[1];
    }
    void (*callback)(int);
    {
      std::lock_guard<std::mutex> guard(s->lock);
      b.width = w;
      b.height = h;
      // This field holds the row length and, in one extra bit, the save request.
      // OxShare_GetFrameStatus takes the bit off once it has reported it.
      b.rowPixels = uint32_t(w) | (save ? OXSHARE_SAVE_BIT : 0);
      // The size reported as source is that of the decoded frame, even when FitPlanes reduced what
      // is in the buffer.
      b.sourceWidth = frame.width;
      b.sourceHeight = frame.height;
      StepState(s);
      callback = s->updateCallback;
    }
    if (callback) {
      // The flag is only read here and is cleared by the viewer's first successful query, so the
      // message can go out for more than one frame if the viewer is slow.
      if (s->firstFrame) {
        const int32_t size[2] = {frame.width, frame.height};
        Post(SM_ID_CALLSM, MSG_OXSHARE_FRAMEOK, size, sizeof size);
      }
      callback(s->handle);
    }
    OxShare_Engine().clearDecodedFrame(&frame);
  }
  LogWrite("INFO_OXSHARE : OxShareReceiveThread: ended (%d)", s->handle);
}

// Clears `running`; true for the one caller that did, which then joins the threads.
bool StopRunning(OxShareRecord *s) {
  // Starts set `running` and create the threads under this lock, so a stop sees either no start or
  // a complete one with threads to join.
  std::lock_guard<std::mutex> guard(s->lock);
  return s->running.exchange(0) != 0;
}

// Joins the threads of a sending share; the caller cleared `running`.
void JoinSender(OxShareRecord *s) {
  // Must be called without the record's lock: both threads take it in their passes, and joining
  // while holding it would wait for ever.
  if (s->captureThread.joinable()) s->captureThread.join();
  if (s->pointerThread.joinable()) s->pointerThread.join();
  s->captureEnabled = 0;
}

// ---- Picture rendering (under lock) ----

Planes PicturePlanes(OxShareRecord *s) {
  // The DC picture is read from the engine's own frame, so resizing the view can render it again
  // without decoding.
  if (s->frompic == 2 && s->dcFrame != nullptr) {
    const DecodedFrame *f = s->dcFrame;
    return {f->y, f->u, f->v, f->yStride, f->uStride, f->vStride, f->width, f->height, 2, 2};
  }
  // The decoder's planar layout in buffer B.
  const int w = s->decodedWidth, h = s->decodedHeight;
  const int ys = s->jpegYStride, rows = s->jpegYRows, cs = s->jpegCStride;
  // U starts after the padded Y rows, not after the visible height. With a stride of 800, 600
  // rows, a chroma stride of 400 and uvy 2, U is at 480,000 and V at 480,000 + 400 * 300 =
  // 600,000.
  const int crows = s->uvy > 0 ? rows / s->uvy : 0;
  const uint8_t *y = s->buffers[1].pixels;
  const uint8_t *u = y + size_t(ys) * rows;
  const uint8_t *v = u + size_t(cs) * crows;
  return {y, u, v, ys, cs, cs, w, h, s->uvx, s->uvy};
}

// Turns an Exif orientation into the clockwise rotation that sets the picture upright. Other
// values, the mirrored ones included, are drawn as stored.
libyuv::RotationMode RotationOf(int orientation) {
  switch (orientation) {
    case 6:
      return libyuv::kRotate90;
    case 8:
      return libyuv::kRotate270;
    case 3:
      return libyuv::kRotate180;
    default:
      return libyuv::kRotate0;
  }
}

// Draws the still picture into buffer A, since B may hold the JPEG planes that later renders read.
// The caller holds the lock, has bounded displaySize, and calls CallUpdate after unlocking.
void RenderPicture(OxShareRecord *s) {
  OxShareBuffer &a = s->buffers[0];
  if (a.pixels == nullptr) return;
  const Planes source = PicturePlanes(s);
  const bool supported = PlanesSupported(source) && source.width > 0 && source.height > 0;
  if (!supported && s->frompic == 1)
    LogWrite("ERROR_OXSHARE : OxShare_SetCaptureMode, jpeg pixel format not supported : uvx:%d uvy:%d", s->uvx,
             s->uvy);
  // Only a JPEG carries an orientation; a data-channel picture is drawn as decoded.
  const libyuv::RotationMode rotation = s->frompic == 1 ? RotationOf(s->orientation) : libyuv::kRotate0;
  const bool swap = rotation == libyuv::kRotate90 || rotation == libyuv::kRotate270;
  // Taking the request here means that the save applies to this rendering alone. It switches to
  // the actual size even when the viewer shows the picture scaled.
  const bool save = s->pendingsave.exchange(0) != 0;
  if (s->crop || save) {
    // Actual size; a picture larger than the buffer is shown reduced to what it holds.
    std::memset(a.pixels, 0xFF, OXSHARE_BUFFER_BYTES);
    int w = s->pictureWidth, h = s->pictureHeight;
    if (supported) {
      const Planes p = FitPlanes(source);
      if (rotation == libyuv::kRotate0) {
        PlanesToArgb(p, a.pixels);
      } else {
        PlanesToArgb(p, capturedbmp);
        // A quarter turn swaps the sides, so the row length is the old height: 800 x 600 turned by
        // 90 degrees is written in rows of 600 pixels.
        const int rw = swap ? p.height : p.width;
        libyuv::ARGBRotate(capturedbmp, p.width * 4, a.pixels, rw * 4, p.width, p.height, rotation);
      }
      w = swap ? p.height : p.width;
      h = swap ? p.width : p.height;
    } else if (uint64_t(w) * uint64_t(h) > OXSHARE_BUFFER_PIXELS) {
      // With no planes to draw, the white area takes the picture's size; one the buffer cannot
      // hold is reported as empty.
      w = 0, h = 0;
    }
    a.width = w;
    a.height = h;
    a.rowPixels = uint32_t(w);
    if (save) {
      a.rowPixels |= OXSHARE_SAVE_BIT;
      // Forgetting the requested width makes the viewer's next size call differ from it, so the
      // unchanged-size shortcut does not keep the saved picture on view.
      s->requestedSize[0] = 0;
    }
  } else {
    std::memset(capturedbmp, 0xFF, OXSHARE_BUFFER_BYTES);
    const int dw = s->displaySize[0], dh = s->displaySize[1];
    a.width = dw;
    a.height = dh;
    a.rowPixels = uint32_t(dw);
    if (supported) {
      const Planes p = FitPlanes(source);
      PlanesToArgb(p, capturedbmp);
      if (rotation == libyuv::kRotate0) {
        libyuv::ARGBScale(capturedbmp, p.width * 4, p.width, p.height, a.pixels, dw * 4, dw, dh,
                          libyuv::kFilterBilinear);
      } else {
        // Scale to the turned size into A, turn it into the scratch, copy back.
        const int sw = swap ? dh : dw, sh = swap ? dw : dh;
        libyuv::ARGBScale(capturedbmp, p.width * 4, p.width, p.height, a.pixels, sw * 4, sw, sh,
                          libyuv::kFilterBilinear);
        libyuv::ARGBRotate(a.pixels, sw * 4, capturedbmp, dw * 4, sw, sh, rotation);
        std::memcpy(a.pixels, capturedbmp, size_t(dw) * dh * 4);
      }
    } else {
      std::memset(a.pixels, 0xFF, size_t(dw) * dh * 4);
    }
  }
  a.sourceWidth = s->pictureWidth;
  a.sourceHeight = s->pictureHeight;
  StepState(s);
}

// A save asked for while the picture was still arriving becomes a pending save of the picture
// rendered now.
void RenderAskedSave(OxShareRecord *s) {
  // Called with the lock held. The request moves from the waiting flag to the active one, and the
  // rendering consumes that at once.
  s->pendingsavepic = 0;
  s->pendingsave = 1;
  s->requestedSize[0] = 0;
  RenderPicture(s);
}

// Must be called with the record's lock released: it takes the lock to copy the pointer, and the
// viewer takes it again when it answers.
void CallUpdate(OxShareRecord *s) {
  void (*callback)(int);
  {
    std::lock_guard<std::mutex> guard(s->lock);
    callback = s->updateCallback;
  }
  if (callback) callback(s->handle);
}

void SetCaptureMode(int handle, int crop, int width, int height, bool start);

}  // namespace

// ---- Module state ----

std::shared_ptr<OxShareRecord> OxShare_Record(int handle) {
  if (handle < 0 || handle >= OXSHARE_MAX_SHARES) return nullptr;
  std::lock_guard<std::mutex> guard(g_registryMutex);
  return RegisteredOxShare[handle];
}

OxShareRecord::~OxShareRecord() {
  // A close succeeds only after a stop joined the threads; should one still be joinable, it
  // is stopped rather than freed under. They hold no reference, so none of them runs this.
  running = 0;
  for (std::thread *t : {&captureThread, &pointerThread, &receiveThread})
    if (t->joinable()) t->join();
  for (OxShareBuffer &b : buffers)
    if (b.owned) std::free(b.pixels);
}
const OxShareEngineOps &OxShare_Engine() { return *g_engine.load(); }

void OxShare_SetEngineOps(const OxShareEngineOps *ops) {
  if (ops == nullptr) {
    g_engine = &kEngineOps;
    return;
  }
  // The caller's table is copied, so it need not outlive this call, and the copy is complete
  // before the pointer refers to it.
  g_engineCopy = *ops;
  g_engine = &g_engineCopy;
}

void OxShare_Init() {}
int OxShare_GetNeededMemorySize() { return int(OXSHARE_POOL_BYTES); }
// The memory stays the caller's and is not freed here. It must be as large as
// OxShare_GetNeededMemorySize reports, because the second buffer starts OXSHARE_BUFFER_BYTES into
// it.
void OxShare_SetFBPool(uint8_t *pool) {
  EnsureScratch();
  g_pool = pool;
}

int OxShare_InitShare() {
  EnsureScratch();
  std::lock_guard<std::mutex> guard(g_registryMutex);
  // The lowest free slot becomes the handle, so a handle may come back soon after a close. The
  // search and the store are under one lock, which keeps two callers from taking the same slot.
  int slot = 0;
  while (slot < OXSHARE_MAX_SHARES && RegisteredOxShare[slot] != nullptr) ++slot;
  if (slot == OXSHARE_MAX_SHARES) return -1;
  std::shared_ptr<OxShareRecord> s;
  try {
    s = std::make_shared<OxShareRecord>();
  } catch (const std::bad_alloc &) {
    LogWriteText("ERROR_OXSHARE : OxShare_InitShare: can't malloc oxshare\n");
    return -1;
  }
  s->controllerIndex = -1;
  s->SendnotReceive = 0;
  s->handle = slot;
  s->serial = g_nextSerial++;
  RegisteredOxShare[slot] = s;
  LogWrite("REPORT_OXSHARE : OxShare_InitShare : Share initialized : %d - %p", slot, static_cast<void *>(s.get()));
  return slot;
}

// Closing needs a prior stop: while `running` is set it returns -1 and the record stays
// registered.
int OxShare_CloseShare(int handle) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return -1;
  {
    // Under the record's lock a start cannot slip in between the check and the unregistering.
    std::lock_guard<std::mutex> guard(s->lock);
    // A record whose threads run is never closed under them.
    if (s->running) {
      LogWrite("ERROR_OXSHARE : OxShare_CloseShare: %d still running", handle);
      return -1;
    }
    {
      std::lock_guard<std::mutex> registry(g_registryMutex);
      if (RegisteredOxShare[handle] != s) return -1;  // closed meanwhile by another thread
      RegisteredOxShare[handle] = nullptr;
    }
    // The decoder is the engine's, not the record's: a later holder must not stop it again.
    if (s->frompic == 2) OxShare_Engine().dcShareDecodeStop();
    s->frompic = 0;
    s->dcFrame = nullptr;
  }
  // Threads still inside an entry point keep the record; the last of them frees it.
  LogWrite("REPORT_OXSHARE : OxShare_CloseShare: %d closed", handle);
  return 0;
}

int OxShare_SetSharedWindow(int handle, uint64_t window) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return -1;
  std::lock_guard<std::mutex> guard(s->lock);
  // 0 stands for the whole main display. The density is forgotten because it was measured on the
  // former source.
  s->windowId = window;
  s->hidpi = 0;
  return 0;
}

int OxShare_StartShare(int handle, int sendNotReceive) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return -1;
  // An early answer without the lock; the same condition is tested again under it before anything
  // is changed.
  if (s->running) {
    LogWrite("ERROR_OXSHARE : OxShare_StartShare : thread already started! (SendNotRecv:%d, Share:%d)", sendNotReceive,
             handle);
    return -1;
  }
  // A shown picture is stopped properly before a live share takes the buffers. The engine's
  // picture decoder is left alone: this start comes from the engine's share start event, and
  // stopping that decoder stops the engine's share, the one that has just started.
  if (s->frompic) {
    std::lock_guard<std::mutex> guard(s->lock);
    s->frompic = 0;
    s->frompiccomplete = 0;
    s->pendingclose = 0;
  }
  if (sendNotReceive) {
    const std::shared_ptr<platform::ScreenSource> screen = platform::ScreenBackends::screen();
    // -1 stands for a missing screen source, so that case and a failing display query end in the
    // same error below.
    const int displays = screen != nullptr ? screen->displayCount() : -1;
    if (displays < 0) {
      LogWrite("ERROR_OXSHARE : OxShare_StartShare: CGGetActiveDisplayList : error :%d", displays);
      return -1;
    }
    LogWrite("INFO_OXSHARE : OxShare_StartShare : detected %d screens", displays);
    platform::ScreenRect main;
    if (displays == 0 || !screen->mainDisplayBounds(&main)) {
      LogWrite("ERROR_OXSHARE : OxShare_StartShare: CGGetActiveDisplayList 2 : error :%d", -1);
      return -1;
    }
    const OxShareRect bounds{main.x, main.y, main.width, main.height};
    std::lock_guard<std::mutex> guard(s->lock);
    // Another thread may have started or closed the share since the checks above. Threads started
    // on an unregistered record could no longer be reached by a stop.
    if (s->running || !IsRegistered(s.get())) return -1;
    s->SendnotReceive = 1;
    s->displayCount = 1;
    s->currentDisplay = 0;
    s->displayBounds[0] = bounds;
    // A sender does not use the pool; its buffer A stays empty until the capture thread puts a
    // snapshot there.
    ResetBuffers(s.get());
    s->lastPointerX = -1;
    s->lastPointerY = -1;
    s->lastWidth = s->lastHeight = 0;
    // A share starts with no controller: control is granted per share, after consent.
    s->RACenabled = 0;
    s->controllerIndex = -1;
    // Rate 0 is the one without remote control. Without a setting it is 5 a second, a period of
    // 200,000 microseconds.
    const int fps = GlobalParams.shareFps[0] > 0 ? GlobalParams.shareFps[0] : 5;
    s->periodUs = 1000000 / fps;
    // Set before the threads are created, as their loops end as soon as they find it 0.
    s->running = 1;
    s->crop = 1;
    s->refresh = 1;
    s->captureEnabled = 1;
    OxShareRecord *const r = s.get();
    s->captureThread = platform::StartNamedThread("OxShareCapture", [r] { CaptureThread(r); });
    s->pointerThread = platform::StartNamedThread("OxSharePointer", [r] { PointerThread(r); });
  } else {
    if (g_pool.load() == nullptr) {
      LogWriteText("ERROR_OXSHARE : OxShare_StartShare : no frame buffer pool\n");
      return -1;
    }
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->running || !IsRegistered(s.get())) return -1;
    s->SendnotReceive = 0;
    PointBuffersAtPool(s.get());
    s->displaySize[0] = s->requestedSize[0] = kReceiveWidth;
    s->displaySize[1] = s->requestedSize[1] = kReceiveHeight;
    s->firstFrame = 1;
    s->running = 1;
    OxShareRecord *const r = s.get();
    s->receiveThread = platform::StartNamedThread("OxShareReceive", [r] { ReceiveThread(r); });
  }
  LogWrite("REPORT_OXSHARE : OxShare_StartShare : started (%d) SendnotReceive : %d", handle, sendNotReceive);
  return 0;
}

// Returns 0 when stopped, -1 for an unknown handle, and 2 when a data-channel picture is still
// arriving and its closing is left to OxShare_GetFrameStatus. Must be called without the record's
// lock, since it joins threads that take it.
int OxShare_StopShare(int handle) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return -1;
  if (s->SendnotReceive) {
    if (StopRunning(s.get())) {
      JoinSender(s.get());
      // The buffers are reset only after the join, when neither thread can write to them any more.
      std::lock_guard<std::mutex> guard(s->lock);
      ResetBuffers(s.get());
    }
    OxShareRAC_OnStop(s.get());
  } else if (StopRunning(s.get())) {
    if (s->receiveThread.joinable()) s->receiveThread.join();
    void (*callback)(int);
    {
      std::lock_guard<std::mutex> guard(s->lock);
      callback = s->updateCallback;
    }
    // The viewer acknowledges with its next query (status 3). Without a viewer, or one that
    // does not answer, the stop goes on after a bounded wait; the engine thread (which the
    // watchdog needs) does not wait at all.
    if (callback) {
      // `running` is already 0, so the viewer's query returns the stopped status and signals
      // stopAck. The buffer pointer is dropped after that, as the viewer may have been drawing
      // from it.
      callback(handle);
      if (!OxboEngine_OnEngineThread() &&
          s->stopAck.timedWait(std::chrono::milliseconds(OXSHARE_STOP_ACK_WAIT_MS)) ==
          platform::Semaphore::WaitResult::TimedOut)
        LogWrite("WARNING_OXSHARE : OxShare_StopShare : no acknowledgement (%d)", handle);
    }
    std::lock_guard<std::mutex> guard(s->lock);
    s->buffers[0].pixels = nullptr;
    ClearLockModeShown();
  } else if (s->frompic) {
    std::unique_lock<std::mutex> guard(s->lock);
    const uint32_t now = CurrentTimeMs();
    // Fewer than five frames and at most 10 s since the first: the picture may still improve, so
    // the close waits. Started at 5000, at 9000 the rest is 6000 and it waits; at 16000 it is
    // -1000 and it closes. The signed difference stays right when the clock wraps.
    if (s->frompiccomplete <= 4 && int32_t(s->pictureStartMs + 10000 - now) >= 0) {
      // 5 counts as complete, so a second stop closes at once and the viewer's query may finish
      // the pending close.
      s->frompiccomplete = 5;
      s->pendingclose = 1;
      if (s->pendingsavepic) RenderAskedSave(s.get());
      guard.unlock();
      CallUpdate(s.get());
      return 2;
    }
    // Any picture: a JPEG one left the engine's data-channel decoder in JPEG mode, which would
    // refuse every later VP8 picture of the call.
    OxShare_Engine().dcShareDecodeStop();
    s->frompic = 0;
    s->frompiccomplete = 0;
    s->dcFrame = nullptr;
    guard.unlock();
    CallUpdate(s.get());
    ClearLockModeShown();
  } else {
    ClearLockModeShown();
  }
  {
    std::lock_guard<std::mutex> guard(s->lock);
    // A picture size of 0 also makes OxShare_SendAnnotations refuse, so nothing is drawn on a
    // share that has ended.
    s->pictureWidth = s->pictureHeight = 0;
    s->displayCount = 0;
    s->currentDisplay = 0;
    s->pendingsave = 0;
    s->pendingsavepic = 0;
    s->sourceRect = s->capturedRect = OxShareRect{};
    s->captureWidth = s->captureHeight = s->frameWidth = s->frameHeight = 0;
    s->lastWidth = s->lastHeight = 0;
    s->displaySize[0] = s->displaySize[1] = 0;
    s->requestedSize[0] = s->requestedSize[1] = 0;
    s->refresh = 0;
    s->RACenabled = 0;
    s->controllerIndex = -1;
    s->ownPicture = 0;
    s->consentSerial = 0;
  }
  LogWrite("REPORT_OXSHARE : OxShare_StopShare :(%d) SendnotReceive : %d", handle, int(s->SendnotReceive));
  return 0;
}

// Decodes the whole JPEG into buffer B, keeps its layout in the record and renders it into A. The
// compressed data is not needed after the return, as later renders read the planes. A failed
// decode leaves the record with no picture.
int OxShare_StartShareFromPicture(int handle, const uint8_t *jpeg, int length, int own) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr || jpeg == nullptr || length <= 0) return -1;
  if (s->running) {
    // A live share owns the buffers: stop it properly first.
    if (OxShare_StopShare(handle) != 0) return -1;
  }
  uint8_t *pool = g_pool.load();
  if (pool == nullptr) return -1;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    // A live share started meanwhile keeps the buffers; clearing its flag would leave its
    // threads unjoined.
    if (s->running) return -1;
    if (s->frompic == 2) OxShare_Engine().dcShareDecodeStop();
    s->SendnotReceive = 0;
    s->frompic = 0;
    PointBuffersAtPool(s.get());
    s->displaySize[0] = s->requestedSize[0] = kReceiveWidth;
    s->displaySize[1] = s->requestedSize[1] = kReceiveHeight;
    s->lastPointerX = -1;
    const int orientation = readJpegExifOrientation(jpeg, unsigned(length));
    OxMediaJPEGDec_t *decoder = nullptr;
    // Buffer B takes the planes; a picture whose planes do not fit it is refused.
    if (OxMediaVideo_InitJPEG(&decoder, s->buffers[1].pixels, OXSHARE_BUFFER_BYTES, 0) != 0) return -1;
    OxMediaVideo_SetJPEGLimits(decoder, 0, kPictureScanBlocks);
    const uint8_t *out = OxMediaVideo_DecodeJPEG(decoder, jpeg, unsigned(length));
    unsigned w = 0, h = 0, hf = 0, vf = 0;
    OxMediaJPEGLayout layout{};
    if (out != nullptr) {
      OxMediaVideo_GetLastDecodedSize(decoder, &w, &h, &hf, &vf);
      layout = OxMediaVideo_GetLastLayout(decoder);
    }
    // Closed before the result is checked, so the failure path releases the decoder too; the
    // planes remain, since they lie in buffer B.
    OxMediaVideo_CloseJPEG(decoder);
    if (out == nullptr || w == 0 || h == 0) {
      LogWriteText("ERROR_OXSHARE : OxShare_StartShareFromPicture : decoding failed\n");
      return -1;
    }
    s->frompic = 1;
    // A JPEG arrives whole, so it counts as complete from the start: a save is carried out at once
    // and a stop is not postponed.
    s->frompiccomplete = 5;
    if (s->pendingsavepic) {
      s->pendingsavepic = 0;
      s->pendingsave = 1;
    }
    s->orientation = orientation;
    s->decodedWidth = int(w);
    s->decodedHeight = int(h);
    s->jpegYStride = int(layout.yStride);
    s->jpegCStride = int(layout.cStride);
    s->jpegYRows = int(layout.yRows);
    s->uvx = int(hf);
    s->uvy = int(vf);
    const bool swap = orientation == 6 || orientation == 8;
    // The size is given as the viewer sees it: 4000 x 3000 with orientation 6 is reported as 3000
    // x 4000, while decodedWidth and decodedHeight keep the stored order.
    s->pictureWidth = swap ? int(h) : int(w);
    s->pictureHeight = swap ? int(w) : int(h);
    s->ownPicture = own ? 1 : 0;
    s->firstFrame = 1;
  }
  OxShare_Engine().dcShareSetDecodeFromJPEG();
  int w, h;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    w = s->pictureWidth;
    h = s->pictureHeight;
  }
  // The view starts at the picture's own size, and SetCaptureMode reduces it if the buffer cannot
  // hold that. The lock must be free here, as the callee takes it.
  SetCaptureMode(handle, 0, w, h, true);
  LogWrite("REPORT_OXSHARE : OxShare_StartShareFromPicture : started (Exif orientation:%d)", s->orientation);
  return 0;
}

// Called once for each frame of a picture that arrives in steps: the first good one starts the
// share, later ones replace the shown picture. Returns -1 for a frame that gives no picture,
// without ending a share already on view.
int OxShare_StartShareFromDC(int handle, const uint8_t *frame, int length) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr || frame == nullptr || length <= 0) return -1;
  if (s->running && OxShare_StopShare(handle) != 0) return -1;
  if (g_pool.load() == nullptr) return -1;
  std::unique_lock<std::mutex> guard(s->lock);
  if (s->running) return -1;  // a live share started meanwhile keeps the buffers
  DecodedFrame *decoded = OxShare_Engine().dcShareDecode(frame, length);
  // Frames that fail to decode count as well, so a save that waits for the fifth frame is not held
  // up by a lost one.
  s->frompiccomplete++;
  if (decoded == nullptr || decoded->width <= 0 || decoded->height <= 0 || decoded->y == nullptr) {
    // The fifth or a later frame failed while a save is waiting: the last good picture is saved
    // instead.
    if (s->frompic == 2 && s->pendingsavepic && s->frompiccomplete > 4) {
      RenderAskedSave(s.get());
      guard.unlock();
      CallUpdate(s.get());
    }
    return -1;
  }
  if (s->frompic == 2) {
    LogWrite("REPORT_OXSHARE : OxShare_StartShareFromDC : new frame pic:%p, size:%d pendingsavepic:%d "
             "frompiccomplete:%d",
             static_cast<const void *>(frame), length, s->pendingsavepic, s->frompiccomplete);
    s->dcFrame = decoded;
    s->pictureWidth = decoded->width;
    s->pictureHeight = decoded->height;
    if (s->pendingsavepic && s->frompiccomplete > 4) {
      s->pendingsavepic = 0;
      s->pendingsave = 1;
    }
    guard.unlock();
    // A width of 0 means render again at the present size and crop, so a new frame does not undo
    // the viewer's choice of size. The lock is released first, because the callee takes it.
    OxShare_SetCaptureMode(handle, 0, 0, 0);
    return 0;
  }
  // Set by the first frame only; the 10 s that a stop may be postponed are counted from here.
  s->pictureStartMs = CurrentTimeMs();
  s->SendnotReceive = 0;
  PointBuffersAtPool(s.get());
  s->frompic = 2;
  s->frompiccomplete = 1;
  // Has to follow PointBuffersAtPool, which clears this pointer. The frame is the engine's and is
  // not freed here.
  s->dcFrame = decoded;
  s->displaySize[0] = s->requestedSize[0] = 800;
  s->displaySize[1] = s->requestedSize[1] = 600;
  s->lastPointerX = -1;
  s->pictureWidth = decoded->width;
  s->pictureHeight = decoded->height;
  s->uvx = s->uvy = 2;
  s->orientation = 0;
  s->firstFrame = 1;
  s->ownPicture = 0;
  LogWrite("REPORT_OXSHARE : OxShare_StartShareFromDC : started pic:%p, size:%d pendingsavepic:%d frompiccomplete:%d",
           static_cast<const void *>(frame), length, s->pendingsavepic, s->frompiccomplete);
  const int w = s->pictureWidth, h = s->pictureHeight;
  guard.unlock();
  SetCaptureMode(handle, 0, w, h, true);
  return 0;
}

namespace {

// `start`: the first picture of a picture share, rendered even when its size is the one the
// start has just reset the viewer size to (an 800 x 592 JPEG, an 800 x 600 data-channel
// picture), which the unchanged-size shortcut would otherwise never show.
void SetCaptureMode(int handle, int crop, int width, int height, bool start) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return;
  LogWrite("INFO_OXSHARE : OxShare_SetCaptureMode, Share:%p, Crop:%d, w:%d, h:%d, pendingsave:%d",
           static_cast<void *>(s.get()), crop, width, height, s->pendingsave.load());
  std::unique_lock<std::mutex> guard(s->lock);
  // For a live share the request is only noted: the receive thread takes it over in its next pass
  // and scales there. For a still picture no thread is running, so the rendering is done in this
  // call.
  if (!s->frompic) {
    s->crop = crop ? 1 : 0;
    s->requestedSize[0] = width;
    s->requestedSize[1] = height;
    return;
  }
  if (width != 0) {
    // Repeated calls with the same size cost nothing, but a pending save must get through, as only
    // a rendering carries it out.
    if (!start && width == s->requestedSize[0] && height == s->requestedSize[1] && (crop ? 1 : 0) == s->crop &&
        !s->pendingsave)
      return;
    s->crop = crop ? 1 : 0;
    s->requestedSize[0] = width;
    s->requestedSize[1] = height;
    s->displaySize[0] = width;
    s->displaySize[1] = height;
  }
  // Also covers a width of 0 when no size is set: displaySize then becomes the receiving default.
  BoundSize(s->displaySize);
  RenderPicture(s.get());
  guard.unlock();
  CallUpdate(s.get());
}

}  // namespace

void OxShare_SetCaptureMode(int handle, int crop, int width, int height) {
  SetCaptureMode(handle, crop, width, height, false);
}

// A live share leaves the request to its own thread, which serves it with the next picture. An
// unfinished still picture keeps it in pendingsavepic until the fifth frame or a stop; a finished
// one is rendered for saving right away.
void OxShare_SaveFrame(int handle) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return;
  LogWriteText("REPORT_OXSHARE : OxShare_SaveFrame\n");
  if (s->running) {
    s->pendingsave = 1;
    return;
  }
  if (!s->frompic) return;
  int w, h;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    LogWrite("REPORT_OXSHARE : OxShare_SaveFrame : frompic:%d, frompiccomplete:%d pendingsave:%d pendingsavepic:%d",
             s->frompic.load(), s->frompiccomplete, s->pendingsave.load(), s->pendingsavepic);
    if (s->frompiccomplete < 5) {
      s->pendingsavepic = 1;
      return;
    }
    s->pendingsave = 1;
    s->pendingsavepic = 0;
    s->requestedSize[0] = 0;
    w = s->displaySize[0];
    h = s->displaySize[1];
  }
  OxShare_SetCaptureMode(handle, 0, w, h);
}

int OxShare_GetFrameStatus(int handle, int *sourceWidth, int *sourceHeight, uint8_t **pixels, int *width,
                           int *height) {
  int sw = 0, sh = 0, w = 0, h = 0;
  uint8_t *p = nullptr;
  int status = SHARE_FRAME_STOPPED;
  // Each return goes through here, so the outputs are set on failure too, to zero and null. Output
  // pointers that are null are skipped.
  auto write = [&] {
    if (sourceWidth) *sourceWidth = sw;
    if (sourceHeight) *sourceHeight = sh;
    if (pixels) *pixels = p;
    if (width) *width = w;
    if (height) *height = h;
    return status;
  };
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return write();
  std::unique_lock<std::mutex> guard(s->lock);
  if (!s->running && !s->frompic) {
    guard.unlock();
    // This is the acknowledgement OxShare_StopShare waits for; it is given after unlocking, as the
    // stop needs the lock to go on.
    s->stopAck.signal();
    return write();
  }
  LogWrite("INFO_OXSHARE : OxShare_GetFrameStatus, pendingclose:%d frompiccomplete:%d", s->pendingclose,
           s->frompiccomplete);
  status = SHARE_FRAME_NONE;
  // Finishes the close that a stop postponed. While buffer A still has its save bit the branch is
  // skipped, so the viewer first gets the picture to save and the next query closes.
  if (s->pendingclose && s->frompiccomplete >= 5 && (s->buffers[0].rowPixels & OXSHARE_SAVE_BIT) == 0) {
    const int32_t value = 2;
    Post(SM_ID_CALLSM, MSG_MUCLSHARE_STOP, &value, sizeof value);
    OxShare_Engine().dcShareDecodeStop();  // whichever picture it was, as in the stop
    s->frompic = 0;
    s->frompiccomplete = 0;
    s->pendingclose = 0;
    s->dcFrame = nullptr;
    s->pictureWidth = s->pictureHeight = 0;
    s->currentDisplay = 0;
    s->pendingsave = 0;
    s->pendingsavepic = 0;
    s->sourceRect = s->capturedRect = OxShareRect{};
    s->captureWidth = s->captureHeight = 0;
    s->displaySize[0] = s->displaySize[1] = 0;
    s->requestedSize[0] = s->requestedSize[1] = 0;
    return write();
  }
  if (s->SendnotReceive) {
    // The sender's snapshot copy passes to the viewer, which frees it after saving.
    OxShareBuffer &a = s->buffers[0];
    // Ownership moves with the pointer: clearing both fields keeps ResetBuffers and the next
    // snapshot from freeing memory the viewer now holds.
    if (a.owned && a.pixels != nullptr) {
      status = SHARE_FRAME_SAVE_SENT;
      p = a.pixels;
      w = a.width;
      h = a.height;
      a.pixels = nullptr;
      a.owned = false;
    }
    return write();
  }
  // For a still picture the state only tells whether there is something to draw; the pixels are
  // always in A.
  const int c = s->frompic ? (OxShare_FrameToDisplay[s->frameBufferState & 0xF] < 0 ? -1 : 0)
                           : OxShare_FrameToDisplay[s->frameBufferState & 0xF];
  if (c < 0) return write();
  OxShareBuffer &b = s->buffers[c];
  // The first-picture status is given once per start. A save below replaces it.
  status = s->firstFrame.exchange(0) ? (s->ownPicture ? SHARE_FRAME_FIRST_OWN_PICTURE : SHARE_FRAME_FIRST)
                                     : SHARE_FRAME_NEXT;
  p = b.pixels;
  w = b.width;
  h = b.height;
  sw = b.sourceWidth;
  sh = b.sourceHeight;
  if (b.rowPixels & OXSHARE_SAVE_BIT) {
    b.rowPixels &= ~OXSHARE_SAVE_BIT;
    // Tells the viewer whether the share ends after this save or goes on.
    status = s->pendingclose && s->frompiccomplete >= 5 ? SHARE_FRAME_SAVE_CLOSING : SHARE_FRAME_SAVE;
    LogWrite("INFO_OXSHARE : OxShare_GetFrameStatus Sharewindow_UpdateFrame_Cmd_Save : %d", status);
  }
  return write();
}

void OxShare_ClearFrameStatus(int handle, const uint8_t *drawn) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return;
  LogWriteText("REPORT_OXSHARE : OxShare_ClearFrameStatus\n");
  // A null pointer has to be ignored, since it would match a buffer that has no pixels.
  if (drawn == nullptr) return;
  // The pointer tells which buffer was drawn. The masks clear the lower bit of its pair: 13 & 0xE
  // = 12 after A, 7 & 0xB = 3 after B. B of a data-channel picture is left out, as such pictures
  // are drawn from A.
  if (drawn == s->buffers[0].pixels)
    s->frameBufferState &= 0xE;
  else if (drawn == s->buffers[1].pixels && s->frompic != 2)
    s->frameBufferState &= 0xB;
}

int OxShare_SetUpdateCallBack(int handle, void (*callback)(int)) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return -1;
  std::lock_guard<std::mutex> guard(s->lock);
  // Null turns the notifications off. Threads copy the pointer under the lock and call it
  // afterwards, so the former callback may still run once after this returns.
  s->updateCallback = callback;
  return 0;
}

int OxShare_SetUpdateRemoteMouseCallBack(int handle, void (*callback)(int, int, int)) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr) return -1;
  std::lock_guard<std::mutex> guard(s->lock);
  s->remoteMouseCallback = callback;
  return 0;
}

int OxShare_UpdateFps(int handle, int rateIndex) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr || !s->SendnotReceive) return -1;
  // -1 picks the rate by the present state: index 1 under remote control, else 0. A rate that is
  // not set leaves the old period in force.
  const int index = rateIndex == -1 ? (s->RACenabled ? 1 : 0) : rateIndex;
  if (index != 0 && index != 1) return -1;
  const int fps = GlobalParams.shareFps[index];
  if (fps <= 0) return -1;
  s->periodUs = 1000000 / fps;
  return 0;
}

// Returns 1 only for a live sending share, and then gives the window id in the form of a pointer;
// for the whole display that pointer is null. Errors return 0 here, not -1.
int OxShare_GetSharerParams(int handle, void **params) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr || !s->SendnotReceive || !s->running || s->frompic) return 0;
  if (params) *params = reinterpret_cast<void *>(static_cast<uintptr_t>(s->windowId.load()));
  return 1;
}

int OxShare_IsSharingFullScreen(int handle) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  // An unknown handle gives 0. The answer rests on the window id alone, so it is 1 for a record
  // with no window set, whether or not it is sharing.
  return s != nullptr && s->windowId == 0 ? 1 : 0;
}

int OxShare_GetSharedCoordinates(int handle, int *x, int *y) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr || !s->SendnotReceive) return -1;
  std::lock_guard<std::mutex> guard(s->lock);
  if (x) *x = int(s->sourceRect.x);
  if (y) *y = int(s->sourceRect.y);
  return 0;
}

int OxShare_UpdateReceiverPtr(int handle, const annotations_t *annotation) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr || annotation == nullptr) return -1;
  std::unique_lock<std::mutex> guard(s->lock);
  void (*callback)(int, int, int) = s->remoteMouseCallback;
  if (callback == nullptr) return 0;
  // 0x02 is what PointerThread sends when the pointer leaves the area. It is passed on as -1, -1,
  // as is any position that arrives before an area has been captured.
  if (annotation->flags == 0x02 || int(s->capturedRect.width) == 0) {
    guard.unlock();
    callback(-1, -1, annotation->source);
    return 0;
  }
  // Peer coordinates are thousandths of the shared area; anything outside is clamped.
  const uint32_t ax = uint32_t(std::clamp<int>(annotation->x, 0, 1000));
  const uint32_t ay = uint32_t(std::clamp<int>(annotation->y, 0, 1000));
  const OxShareRect &d = s->displayBounds[s->currentDisplay];
  // Maps thousandths back to the screen: 250 in a 1600 wide area is 400 from its left edge. The
  // sum is unsigned so that a negative origin works by wrap-around: -1600 and 400 give -1200 once
  // converted back.
  const int x = int(uint32_t(int(d.x)) + uint32_t(int(s->capturedRect.x)) + ax * uint32_t(s->captureWidth) / 1000u);
  const int y = int(uint32_t(int(d.y)) + uint32_t(int(s->capturedRect.y)) + ay * uint32_t(s->captureHeight) / 1000u);
  guard.unlock();
  callback(x, y, annotation->source);
  return 0;
}

int OxShare_SendAnnotations(int handle, annotations_t *annotation) {
  const std::shared_ptr<OxShareRecord> s = OxShare_Record(handle);
  if (s == nullptr || annotation == nullptr) return -1;
  // The picture size is 0 until a picture has been received or decoded, and again after a stop, so
  // there is nothing to draw on.
  if (s->pictureWidth == 0 || s->pictureHeight == 0) return -1;
  // With more than two participants and shared pointers turned off, only the one in control may
  // draw on a live share. A still picture has no threads running and is exempt.
  if (s->running && GlobalParams.allSharePointers == 0 && g_callParticipants.load() > 2 &&
      !(s->RACenabled && s->controllerIndex == GlobalParams.ownParticipantIndex))
    return -1;
  char text[ANNOTATION_TEXT_BUFFER];
  const int length = annotation_encode(annotation, text, sizeof text);
  LogWrite("REPORT_OXSHARE : OxShare_SendAnnotations : sending %s", length > 0 ? text : "");
  if (length > 0) OxShare_Engine().sendInband(text, length);
  return 0;
}

void OxShare_SetCallParticipants(int count) { g_callParticipants = count; }

void OxShare_StartExternalProcess() {}

// Always answers with the fixed title "not found". The message is zeroed first, so the unused
// parts of its body have a defined value when the whole structure is posted.
void OxShare_GetExternalProcessTitle() {
  auto status = std::make_unique<msg_Lucl_t>();
  std::memset(status.get(), 0, sizeof *status);
  status->type = lucl_ProcessWindowTitle;
  std::strcpy(status->body.processwindowtitle.title, "not found");
  status->uniqId = -1;
  Post(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, status.get(), sizeof *status);
}
