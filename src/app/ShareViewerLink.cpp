// Before any Qt header: the video block has a member named like Qt's "slots" keyword.
#include "app/VudaBridgeVideo.h"
#include "app/ShareViewerLink.h"

#include <QImage>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/VudaBridgeShare.h"
#include "gui/CallwindowShareWindows.h"
#include "gui/Sharewindow.h"
#include "gui/SharewindowDesktopPointer.h"
#include "gui/SharewindowSelection.h"
#include "media/OxShare.h"
#include "vuda/internal/datachannel_api.h"

namespace {

// The viewer's opaque handle is an integer carried in pointer form, not an address: it must never
// be dereferenced. UpdateFrame does the reverse conversion.
int Handle(void *handle) { return int(reinterpret_cast<intptr_t>(handle)); }

void UpdateFrame(int handle) { Sharewindow_Mainwindow::st_updateFrame(reinterpret_cast<void *>(intptr_t(handle))); }

}  // namespace

// A null list or a count of zero or less gives an empty vector.
std::vector<SharewindowEntry> ShareViewerLink_ReadList(const OxShare_Win_t *list, int count) {
  std::vector<SharewindowEntry> out;
  if (list == nullptr || count <= 0) return out;
  out.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    const OxShare_Win_t &w = list[i];
    SharewindowEntry e;
    e.windowNumber = w.window;
    // strnlen stops at the array's end, so a title that fills it without a terminator is not read
    // past.
    e.title = QString::fromUtf8(w.title, int(strnlen(w.title, sizeof w.title)));
    // QImage only wraps the caller's pixels; copy() gives the entry its own, so it outlives the
    // list, which list.release frees.
    e.icon = QImage(w.icon, 32, 32, 32 * 4, QImage::Format_ARGB32).copy();
    const int sw = w.snapshotWidth, sh = w.snapshotHeight;
    // Rows are packed at the snapshot's own width: 100 pixels wide means 400 bytes per row. A
    // 176x107 snapshot fails the height check, and its entry stays in the list with a null image.
    if (sw > 0 && sh > 0 && sw <= 176 && sh <= 106)
      e.snapshot = QImage(w.snapshot, sw, sh, sw * 4, QImage::Format_RGB32).copy();
    out.push_back(std::move(e));
  }
  return out;
}

// Fills the service tables before registering the callbacks, so that a callback arriving at once
// finds them ready.
void ShareViewerLink_Install() {
  SharewindowServices &s = Sharewindow_Services();
  s.getFrameStatus = [](void *handle, SharewindowFrame *frame) {
    int sw = 0, sh = 0, w = 0, h = 0;
    uint8_t *pixels = nullptr;
    // The pixels are passed on as a bare pointer without a copy. The outcome travels in
    // frame->status, as the function itself returns true in every case.
    frame->status = OxShare_GetFrameStatus(Handle(handle), &sw, &sh, &pixels, &w, &h);
    frame->sourceWidth = sw;
    frame->sourceHeight = sh;
    frame->pixels = pixels;
    frame->width = w;
    frame->height = h;
    return true;
  };
  s.clearFrameStatus = [](void *handle, unsigned char *drawn) { OxShare_ClearFrameStatus(Handle(handle), drawn); };
  s.setCaptureMode = [](void *handle, int actual, int w, int h) { OxShare_SetCaptureMode(Handle(handle), actual, w, h); };
  s.saveFrame = [](void *handle) { OxShare_SaveFrame(Handle(handle)); };
  // The sharer's snapshot copy is the share module's malloc'd block, handed over.
  s.freeSnapshot = [](unsigned char *pixels) { std::free(pixels); };
  s.racSend = [](int kind, int x, int y) { return VUDA_ShareRACSend(kind, x, y); };
  s.requestRAC = vuda_RequestRACStartStop;
  s.sendAnnotation = [](annotations_t *record) { vuda_SendAnnotation(record); };
  // The bridge reports success as 0, the viewer expects true.
  s.sharedCoordinates = [](int *x, int *y) { return vuda_getSharedCoordinates(x, y) == 0; };

  SharewindowListServices &list = Sharewindow_ListServices();
  list.read = [](int count, quint64 address) {
    return ShareViewerLink_ReadList(reinterpret_cast<const OxShare_Win_t *>(static_cast<uintptr_t>(address)), count);
  };
  // The call machine hands the entries over with the selection (calloc'd).
  list.release = [](quint64 address) { std::free(reinterpret_cast<void *>(static_cast<uintptr_t>(address))); };

  vuda_SetShareViewerCallbacks({UpdateFrame, Sharewindow_Mainwindow::st_updateDrawingPainter,
                                Sharewindow_DesktopPointer::st_updateReceiverPointer});
  Sharewindow_InstallShareWindows();
}

// Undoes Install, cutting the callbacks first so that no new frame update is sent towards services
// that are being cleared.
void ShareViewerLink_Remove() {
  vuda_SetShareViewerCallbacks({});
  Callwindow_SetShareWindowsFactory(nullptr);
  Sharewindow_ListServices() = {};
  SharewindowServices &s = Sharewindow_Services();
  // Exactly the nine entries set by Install are cleared; one added there needs its line here as
  // well.
  s.getFrameStatus = nullptr;
  s.clearFrameStatus = nullptr;
  s.setCaptureMode = nullptr;
  s.saveFrame = nullptr;
  s.freeSnapshot = nullptr;
  s.racSend = nullptr;
  s.requestRAC = nullptr;
  s.sendAnnotation = nullptr;
  s.sharedCoordinates = nullptr;
}
