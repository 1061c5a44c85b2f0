/*
 * Reads the pixels of X windows through Composite, writes them as PNG, and finds and scores the
 * camera pattern in them. Screen::Open has to come first: it installs the error handler and
 * redirects the windows, without which Grab has no pixmap to name. WindowOf yields the id that
 * Grab turns into a Picture; saving and pattern reading then work on that Picture alone, with no X
 * connection. X errors arrive late and land in one process-wide variable, so the code clears it,
 * sends requests, syncs and only then reads it.
 */
#include "WindowGrab.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace wingrab {

namespace {

// Xlib's default error handler ends the process; a window that went away is an answer here.
std::atomic<int> g_lastXError{0};
// Xlib calls this when it reads the error from the connection, which can be well after the request
// was queued. Callers therefore XSync before they look at g_lastXError; a later error overwrites
// an earlier one.
int RecordXError(Display *, XErrorEvent *e) {
  g_lastXError = e->error_code;
  return 0;
}

// Images of a pixmap carry no colour masks: they come from the window's visual.
bool ToPicture(XImage *image, const Visual *visual, Picture *out) {
  out->width = image->width;
  out->height = image->height;
  out->stride = image->width;
  out->pixels.resize(size_t(image->width) * size_t(image->height));
  const unsigned long red = visual->red_mask, green = visual->green_mask, blue = visual->blue_mask;
  // True when the image already has Picture's layout on a little-endian host, so rows can be
  // copied instead of being taken apart pixel by pixel.
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && red == 0xFF0000 &&
                      green == 0xFF00 && blue == 0xFF;
  for (int y = 0; y < image->height; ++y) {
    uint32_t *row = out->pixels.data() + size_t(y) * size_t(out->stride);
    if (direct) {
      // Row by row, because bytes_per_line may include padding beyond width * 4.
      std::memcpy(row, image->data + size_t(y) * size_t(image->bytes_per_line), size_t(image->width) * 4);
      // The top byte may hold alpha or leftovers; Picture promises 0x00RRGGBB.
      for (int x = 0; x < image->width; ++x) row[x] &= 0xFFFFFF;
    } else {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        // Scales a channel of any width to 0..255. With a 5-bit red mask 0xF800 the shift is 11
        // and max is 31, so 31 becomes 255 and 16 becomes 16 * 255 / 31 = 131. A zero mask has to
        // leave early: it has no lowest set bit and would divide by zero.
        auto channel = [&](unsigned long mask) -> uint32_t {
          if (mask == 0) return 0;
          const int shift = __builtin_ctzl(mask);
          const unsigned long max = mask >> shift;
          return uint32_t(((p & mask) >> shift) * 255 / max);
        };
        row[x] = channel(red) << 16 | channel(green) << 8 | channel(blue);
      }
    }
  }
  return true;
}

}  // namespace

struct Screen::Impl {
  Display *display = nullptr;
  Window root = 0;
  Atom pidAtom = 0;
  // A shared-memory image for repeated grabs of one size (the benchmark polls).
  bool shm = false;
  // XShmCreateImage keeps a pointer to this in the image, so it must stay in place as long as
  // shmImage is in use.
  XShmSegmentInfo segment{};
  XImage *shmImage = nullptr;

  // The server detaches first, and the sync makes sure it has done so before the memory is
  // unmapped here. XDestroyImage frees just the structure of a shared image, so shmdt is still
  // needed. Does nothing when no image is held.
  void DropShmImage() {
    if (shmImage == nullptr) return;
    XShmDetach(display, &segment);
    XSync(display, False);
    XDestroyImage(shmImage);
    shmdt(segment.shmaddr);
    shmImage = nullptr;
  }
  // Hands back the cached image while size and depth stay the same, else replaces it. The image
  // remains owned by Impl, so callers must not destroy it. Null sends Grab to its XGetImage path,
  // and the next grab tries again.
  XImage *ShmImage(Visual *visual, int depth, int width, int height) {
    if (shmImage != nullptr && shmImage->width == width && shmImage->height == height && shmImage->depth == depth)
      return shmImage;
    DropShmImage();
    // Created without data first: the segment's size depends on the bytes_per_line that Xlib works
    // out here.
    XImage *image = XShmCreateImage(display, visual, unsigned(depth), ZPixmap, nullptr, &segment, unsigned(width),
                                    unsigned(height));
    if (image == nullptr) return nullptr;
    segment.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
    if (segment.shmid < 0) {
      XDestroyImage(image);
      return nullptr;
    }
    segment.shmaddr = image->data = static_cast<char *>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    g_lastXError = 0;
    // A true XShmAttach means no more than that the request was sent. A refusal, as from a server
    // on another machine, shows up as an X error after the sync.
    const bool attached = XShmAttach(display, &segment) && (XSync(display, False), g_lastXError == 0);
    // Removed now: it goes once both sides have detached, even if this process dies.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
      XDestroyImage(image);
      shmdt(segment.shmaddr);
      return nullptr;
    }
    shmImage = image;
    return image;
  }
};

Screen::Screen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The shared image goes first, as detaching it needs the open connection.
Screen::~Screen() {
  impl_->DropShmImage();
  XCloseDisplay(impl_->display);
}

std::unique_ptr<Screen> Screen::Open(std::string *error) {
  XSetErrorHandler(RecordXError);
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    *error = "no X display (DISPLAY unset or unreachable)";
    return nullptr;
  }
  int event = 0, err = 0, major = 0, minor = 0;
  // Grab depends on XCompositeNameWindowPixmap, which came with Composite 0.2.
  if (!XCompositeQueryExtension(display, &event, &err) || !XCompositeQueryVersion(display, &major, &minor) ||
      (major == 0 && minor < 2)) {
    XCloseDisplay(display);
    *error = "the X server has no Composite 0.2";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->root = DefaultRootWindow(display);
  // False creates the atom if no client has used it yet, so it is valid even before the programs
  // start.
  impl->pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  impl->shm = XShmQueryExtension(display);
  // Held as long as this connection is open.
  XCompositeRedirectSubwindows(display, impl->root, CompositeRedirectAutomatic);
  // Makes the server carry out the redirection before Open returns, so windows mapped afterwards
  // are covered by it.
  XSync(display, False);
  return std::unique_ptr<Screen>(new Screen(std::move(impl)));
}

// Walks the root's direct children and keeps the largest viewable one whose pid property matches.
// With equal areas the earlier child stays, which is the lower one in the stacking order.
unsigned long Screen::WindowOf(int pid) {
  Display *d = impl_->display;
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, impl_->root, &rootReturn, &parent, &children, &count)) return 0;
  Window best = 0;
  long bestArea = 0;
  for (unsigned i = 0; i < count; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *value = nullptr;
    g_lastXError = 0;
    // A window can vanish after XQueryTree listed it; the call then fails, the handler records the
    // error, and the scan goes on.
    if (XGetWindowProperty(d, children[i], impl_->pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &value) != Success)
      continue;
    // Xlib delivers format 32 data as an array of long, also where long has 64 bits, hence the
    // cast.
    const bool ours = value != nullptr && format == 32 && items == 1 && *reinterpret_cast<long *>(value) == pid;
    if (value != nullptr) XFree(value);
    XWindowAttributes a;
    if (!ours || !XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (long(a.width) * a.height > bestArea) {
      bestArea = long(a.width) * a.height;
      best = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return best;
}

// Tries shared memory first and falls back to XGetImage. On false, out keeps its former content,
// because ToPicture runs only after a read has succeeded.
bool Screen::Grab(unsigned long window, Picture *out) {
  Display *d = impl_->display;
  g_lastXError = 0;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a) || a.map_state != IsViewable) return false;
  // The window's own off-screen pixels, whatever covers it on the screen.
  const Pixmap pixmap = XCompositeNameWindowPixmap(d, window);
  // The naming call returns an id at once; whether the server accepted it is known after the sync.
  // On an error there is no pixmap to free.
  XSync(d, False);
  if (g_lastXError != 0) return false;
  bool ok = false;
  if (impl_->shm) {
    if (XImage *image = impl_->ShmImage(a.visual, a.depth, a.width, a.height)) {
      ok = XShmGetImage(d, pixmap, image, 0, 0, AllPlanes) && (XSync(d, False), g_lastXError == 0) &&
           ToPicture(image, a.visual, out);
    }
  }
  // Reached without shared memory, without a usable segment, or after a failed read. The error is
  // cleared so that one from the shared path does not spoil this attempt.
  if (!ok) {
    g_lastXError = 0;
    if (XImage *image = XGetImage(d, pixmap, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
      ok = g_lastXError == 0 && ToPicture(image, a.visual, out);
      XDestroyImage(image);
    }
  }
  // The name holds a reference to the window's pixels on the server, so leaving it out would use
  // up server memory with each grab.
  XFreePixmap(d, pixmap);
  XSync(d, False);
  return ok;
}

// ---------------------------------------------------------------------------------------

namespace {

// Most significant byte first, as PNG wants its integers: 258 is written as 00 00 01 02.
void Put32(std::string &out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
}

// The length counts the data alone, while the CRC covers type and data together. IEND has length 0
// and a CRC over its four letters.
void Chunk(std::string &out, const char *type, const std::string &data) {
  Put32(out, uint32_t(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  Put32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
}

}  // namespace

bool SavePng(const Picture &picture, const std::string &path, std::string *error) {
  if (picture.width <= 0 || picture.height <= 0) {
    *error = "empty picture";
    return false;
  }
  // 8-bit RGB rows, each behind filter byte 0.
  std::string raw;
  raw.reserve(size_t(picture.height) * (size_t(picture.width) * 3 + 1));
  for (int y = 0; y < picture.height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < picture.width; ++x) {
      const uint32_t p = picture.at(x, y);
      raw.push_back(char(p >> 16));
      raw.push_back(char(p >> 8));
      raw.push_back(char(p));
    }
  }
  // Goes in as the buffer's capacity and comes back as the real compressed length, which the
  // resize below cuts to.
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packedSize, reinterpret_cast<const Bytef *>(raw.data()),
                uLong(raw.size()), 6) != Z_OK) {
    *error = "compression failed";
    return false;
  }
  packed.resize(packedSize);
  std::string header;
  Put32(header, uint32_t(picture.width));
  Put32(header, uint32_t(picture.height));
  // The explicit length matters: the literal contains zero bytes, at which a plain string
  // constructor would stop.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no interlace
  std::string file("\x89PNG\r\n\x1a\n", 8);
  Chunk(file, "IHDR", header);
  Chunk(file, "IDAT", packed);
  Chunk(file, "IEND", "");
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot write " + path;
    return false;
  }
  const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  // fclose stands first so that the file is closed after a short write too; it also reports data
  // that failed to reach the disk when flushed.
  if (std::fclose(f) != 0 || !written) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------

namespace {

// The synthetic camera's sizes with the windows the send profiles take from them: the
// 16:9 band of 640x480, the whole of 1280x720, the whole of 640x480.
const platform::CameraPatternView kViews[] = {
    {640, 480, 0, 60, 640, 360},
    {1280, 720, 0, 0, 1280, 720},
    {640, 480, 0, 0, 640, 480},
};

// ReadStamp needs this check before its pointer arithmetic, and Picture::at has no bounds check of
// its own.
bool Inside(const Picture &picture, const Rect &area) {
  return area.width > 0 && area.height > 0 && area.x >= 0 && area.y >= 0 && area.x + area.width <= picture.width &&
         area.y + area.height <= picture.height;
}

// Studio-range luma of an RGB pixel, as the camera's Y before the display's conversion.
double Luma(uint32_t p) {
  const double r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  // The three weights add up to 219, so white gives 16 + 219 = 235 and black gives 16.
  return 16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0;
}

// Draws the stamp's picture anew at capture size, samples every second pixel of every second row
// in the tile's middle, and compares each with the luma of the reference pixel under its centre.
// In a 320x180 tile showing the 640x360 window at y 60, tile pixel (64, 36) maps to x = int(64.5 *
// 2) = 129 and y = 60 + int(36.5 * 2) = 133.
double PatternPsnr(const Picture &picture, const Rect &area, const platform::CameraPatternView &view,
                   const platform::CameraPatternStamp &stamp) {
  const int w = view.captureWidth, h = view.captureHeight;
  std::vector<uint8_t> yuy2(size_t(w) * size_t(h) * 2);
  platform::DrawCameraPattern(yuy2.data(), w, h, w * 2, stamp);
  std::vector<double> want, got;
  // The middle of the tile only: a self view may cover a corner.
  for (int y = area.height / 5; y < area.height * 4 / 5; y += 2) {
    const int cy = view.windowY + int((y + 0.5) * view.windowHeight / area.height);
    for (int x = area.width / 5; x < area.width * 4 / 5; x += 2) {
      const int cx = view.windowX + int((x + 0.5) * view.windowWidth / area.width);
      // YUY2 has two bytes a pixel with luma in the first, so doubling the pixel index lands on Y.
      want.push_back(yuy2[(size_t(cy) * size_t(w) + size_t(cx)) * 2]);
      got.push_back(Luma(picture.at(area.x + x, area.y + y)));
    }
  }
  // The display's YUV-to-RGB conversion may take studio or full range: fit gain and offset
  // first, so that only the picture's shape counts.
  const double n = double(want.size());
  double sw = 0, sg = 0, sww = 0, swg = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    sw += want[i];
    sg += got[i];
    sww += want[i] * want[i];
    swg += want[i] * got[i];
  }
  // Least-squares line from want to got. A display that shows Y unexpanded as grey gives got = 16
  // + 219 / 255 * want, which the fit absorbs with gain 0.859 and offset 16. A flat reference has
  // no variance to divide by; its gain stays 1 and the offset takes up the difference of the
  // means.
  const double var = sww - sw * sw / n;
  const double gain = var > 0 ? (swg - sw * sg / n) / var : 1.0;
  const double offset = (sg - gain * sw) / n;
  double sum = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = (gain * want[i] + offset) - got[i];
    sum += d * d;
  }
  const double mse = sum / std::max(1.0, n);
  // Peak value 255: a mean square error of 65.025 gives 30 dB. The cap of 99 avoids dividing by an
  // error of zero.
  return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

bool ReadStamp(const Picture &picture, const Rect &area, const platform::CameraPatternView &view,
               platform::CameraPatternStamp *out) {
  if (!Inside(picture, area)) return false;
  // Green (byte 1 of each little-endian pixel) follows luma closely enough for the black
  // and white cells.
  const auto *bytes = reinterpret_cast<const uint8_t *>(picture.pixels.data());
  // Steps are in bytes from here on: with a stride of 640, an area at (10, 2) starts at (2 * 640 +
  // 10) * 4 + 1 = 5161.
  const uint8_t *origin = bytes + (size_t(area.y) * size_t(picture.stride) + size_t(area.x)) * 4 + 1;
  return platform::ReadCameraPatternStamp(origin, 4, picture.stride * 4, area.width, area.height, view, out);
}

// The first view in kViews order whose stamp reads is taken; the PSNR is reported but does not
// choose between views. On false, out is untouched.
bool FindCameraPattern(const Picture &picture, const Rect &area, PatternMatch *out) {
  for (const auto &view : kViews) {
    platform::CameraPatternStamp stamp;
    if (!ReadStamp(picture, area, view, &stamp)) continue;
    out->stamp = stamp;
    out->view = view;
    out->psnr = PatternPsnr(picture, area, view, stamp);
    return true;
  }
  return false;
}

}  // namespace wingrab
