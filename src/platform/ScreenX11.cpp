// The X11 desktop backends. Each object opens its own connection and serialises its calls
// with a mutex, so the capture, pointer, GUI and state-machine threads may share one object
// and none waits behind the GUI's own connection.
//
// Protocol errors (a window that vanished between two requests, a picture that cannot be
// read) must not end the process, which is what Xlib's default error handler does: every
// request that can fail runs inside an ErrorTrap, and errors on our connections outside a
// trap are dropped. Errors on other connections go to the handler that was there before.
#include "platform/ScreenX11.h"

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace platform {
namespace {

// --- errors ----------------------------------------------------------------------------

std::mutex gDisplaysMutex;
std::set<Display *> gDisplays;  // our connections
std::mutex gHandlerMutex;
std::atomic<XErrorHandler> gPreviousHandler{nullptr};
std::atomic<XIOErrorHandler> gPreviousIOHandler{nullptr};

struct ErrorTrap;
thread_local ErrorTrap *tTrap = nullptr;

// Catches the errors of the requests made on `display` by this thread while it lives.
struct ErrorTrap {
  explicit ErrorTrap(Display *d) : display(d), outer(tTrap) {
    XSync(display, False);  // earlier errors are not ours
    Reinstall();
    tTrap = this;
  }
  // Whoever set a handler after ours (the GUI toolkit) gets what is not ours.
  static void Reinstall();
  ~ErrorTrap() { tTrap = outer; }
  ErrorTrap(const ErrorTrap &) = delete;
  ErrorTrap &operator=(const ErrorTrap &) = delete;
  // Waits for the server's answers; true when no request failed.
  bool ok() {
    XSync(display, False);
    return error == 0;
  }
  Display *display;
  ErrorTrap *outer;
  int error = 0;
};

bool IsOurs(Display *display) {
  std::lock_guard lock(gDisplaysMutex);
  return gDisplays.count(display) != 0;
}

int OnXError(Display *display, XErrorEvent *event) {
  for (ErrorTrap *t = tTrap; t != nullptr; t = t->outer) {
    if (t->display == display) {
      if (t->error == 0) t->error = event->error_code;
      return 0;
    }
  }
  if (IsOurs(display)) return 0;  // a late answer to a trapped request
  const XErrorHandler previous = gPreviousHandler.load();
  return previous != nullptr ? previous(display, event) : 0;
}

// A lost server ends our connection, not the process: Xlib's default handler prints and
// exits, so ours returns for our connections (the exit handler below then marks the object
// dead) and passes the others on.
int OnXIOError(Display *display) {
  if (IsOurs(display)) return 0;
  const XIOErrorHandler previous = gPreviousIOHandler.load();
  return previous != nullptr ? previous(display) : 0;
}

void OnXIOExit(Display *, void *dead) { static_cast<std::atomic<bool> *>(dead)->store(true); }

void ErrorTrap::Reinstall() {
  std::lock_guard lock(gHandlerMutex);
  const XErrorHandler current = XSetErrorHandler(OnXError);
  if (current != OnXError) gPreviousHandler = current;
  const XIOErrorHandler currentIO = XSetIOErrorHandler(OnXIOError);
  if (currentIO != OnXIOError) gPreviousIOHandler = currentIO;
}

// Opens a connection of ours, with the error handling above.
Display *OpenDisplay(const char *name, std::string *error) {
  XInitThreads();  // Qt's connection lives in the same process
  Display *display = XOpenDisplay(name);
  if (display == nullptr) {
    if (error != nullptr) {
      const char *shown = name != nullptr ? name : std::getenv("DISPLAY");
      *error = std::string("cannot open display ") + (shown != nullptr ? shown : "(unset)");
    }
    return nullptr;
  }
  {
    std::lock_guard lock(gDisplaysMutex);
    gDisplays.insert(display);
  }
  ErrorTrap::Reinstall();
  return display;
}

void CloseDisplay(Display *display, bool dead) {
  {
    std::lock_guard lock(gDisplaysMutex);
    gDisplays.erase(display);
  }
  if (!dead) XCloseDisplay(display);  // a dead connection is left as it is
}

// --- properties --------------------------------------------------------------------------

// Reads up to `maxBytes` of a property of 8-bit items; false when it is missing or of
// another format.
bool ReadText(Display *d, Window w, Atom property, Atom *type, std::string *out, size_t maxBytes) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  const long longs = long((maxBytes + 3) / 4);
  if (XGetWindowProperty(d, w, property, 0, longs, False, AnyPropertyType, &actualType, &format, &count, &after,
                         &data) != Success) {
    return false;
  }
  const bool good = data != nullptr && format == 8;
  if (good) out->assign(reinterpret_cast<const char *>(data), std::min<size_t>(count, maxBytes));
  if (data != nullptr) XFree(data);
  if (type != nullptr) *type = actualType;
  return good;
}

// Reads up to `maxItems` 32-bit items (windows, atoms) of a property.
// `present` tells a missing property from an empty one.
std::vector<unsigned long> ReadList(Display *d, Window w, Atom property, Atom type, long maxItems,
                                   bool *present = nullptr) {
  std::vector<unsigned long> items;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  const int status =
      XGetWindowProperty(d, w, property, 0, maxItems, False, type, &actualType, &format, &count, &after, &data);
  if (present != nullptr) *present = status == Success && actualType != None;
  if (status == Success &&
      data != nullptr && format == 32 && actualType == type) {
    // Xlib hands 32-bit items out as longs.
    const auto *values = reinterpret_cast<const unsigned long *>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// --- pictures ----------------------------------------------------------------------------

int Shift(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++s;
  return s;
}

int Bits(unsigned long mask) {
  int n = 0;
  for (; mask != 0; mask >>= 1) n += int(mask & 1);
  return n;
}

// BGRA from an XImage of a TrueColor visual.
void ToBgra(XImage *image, const Visual *visual, ScreenImage *out) {
  out->width = image->width;
  out->height = image->height;
  out->stride = image->width * 4;
  out->pixels.assign(size_t(out->stride) * size_t(out->height), 0);
  const unsigned long rm = visual->red_mask, gm = visual->green_mask, bm = visual->blue_mask;
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && rm == 0xFF0000 &&
                      gm == 0xFF00 && bm == 0xFF;
  for (int y = 0; y < image->height; ++y) {
    uint8_t *row = out->pixels.data() + size_t(y) * size_t(out->stride);
    if (direct) {
      std::memcpy(row, image->data + size_t(y) * size_t(image->bytes_per_line), size_t(out->stride));
      for (int x = 0; x < image->width; ++x) row[x * 4 + 3] = 0xFF;
      continue;
    }
    for (int x = 0; x < image->width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      auto channel = [p](unsigned long mask) {
        const int bits = Bits(mask);
        if (bits == 0) return uint8_t(0);
        const unsigned long v = (p & mask) >> Shift(mask);
        return uint8_t(v * 255 / ((1ul << bits) - 1));
      };
      row[x * 4 + 0] = channel(bm);
      row[x * 4 + 1] = channel(gm);
      row[x * 4 + 2] = channel(rm);
      row[x * 4 + 3] = 0xFF;
    }
  }
}

// --- the screen source -----------------------------------------------------------------

class X11Screen final : public ScreenSource, public WindowList {
 public:
  X11Screen(Display *display, bool composite) : d_(display), root_(DefaultRootWindow(display)) {
    auto atom = [&](const char *name) { return XInternAtom(d_, name, False); };
    clientList_ = atom("_NET_CLIENT_LIST_STACKING");
    wmName_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
    compoundText_ = atom("COMPOUND_TEXT");
    type_ = atom("_NET_WM_WINDOW_TYPE");
    typeDesktop_ = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    typeDock_ = atom("_NET_WM_WINDOW_TYPE_DOCK");
    typeNormal_ = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    typeDialog_ = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    state_ = atom("_NET_WM_STATE");
    stateAbove_ = atom("_NET_WM_STATE_ABOVE");
    stateHidden_ = atom("_NET_WM_STATE_HIDDEN");
    composite_ = composite;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_ = XShmQueryVersion(d_, &major, &minor, &pixmaps) == True;
  }

  ~X11Screen() override {
    dropShm();
    CloseDisplay(d_, dead_.load());
  }

  std::atomic<bool> *deadFlag() { return &dead_; }

  const char *name() const override { return "x11"; }

  int displayCount() override {
    std::lock_guard lock(mutex_);
    return dead_ ? -1 : 1;
  }

  bool mainDisplayBounds(ScreenRect *out) override {
    std::lock_guard lock(mutex_);
    int width = 0, height = 0;
    if (!rootSize(&width, &height)) return false;
    *out = ScreenRect{0, 0, double(width), double(height)};
    return true;
  }

  bool captureDisplay(ScreenImage *out) override {
    std::lock_guard lock(mutex_);
    int width = 0, height = 0;
    if (!rootSize(&width, &height) || int64_t(width) * height > kScreenCaptureMaxPixels) return false;
    return grab(root_, DefaultVisual(d_, DefaultScreen(d_)), DefaultDepth(d_, DefaultScreen(d_)), 0, 0, width, height,
                out);
  }

  bool windowBounds(uint64_t window, ScreenRect *out, int *layer) override {
    std::lock_guard lock(mutex_);
    if (dead_ || !known(window)) return false;
    ErrorTrap trap(d_);
    XWindowAttributes a{};
    const Window w = Window(window);
    if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child)) return false;
    const int l = layerOf(w);
    if (!trap.ok() || l < 0) return false;
    *out = ScreenRect{double(x), double(y), double(a.width), double(a.height)};
    if (layer != nullptr) *layer = l;
    return true;
  }

  bool captureWindow(uint64_t window, ScreenImage *out) override {
    std::lock_guard lock(mutex_);
    if (dead_ || !known(window)) return false;
    const Window w = Window(window);
    XWindowAttributes a{}, fa{};
    Window frame = None;
    int offsetX = 0, offsetY = 0;
    {
      ErrorTrap trap(d_);
      if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
      if (int64_t(a.width) * a.height > kScreenCaptureMaxPixels) return false;
      frame = topLevel(w);
      Window child = None;
      if (frame == None || !XTranslateCoordinates(d_, w, frame, 0, 0, &offsetX, &offsetY, &child)) return false;
      if (!XGetWindowAttributes(d_, frame, &fa)) return false;
      if (!trap.ok()) return false;
    }
    if (composite_ && !redirected_) {
      // Automatic redirection keeps every top-level window's content in a pixmap of its own,
      // so a covered or partly off-screen window can still be read. It starts with the first
      // window picture (the desktop is not made to composite before anything is shared) and
      // the server ends it with our connection. Until a covered window repaints, its hidden
      // part may be missing from the first pictures.
      ErrorTrap trap(d_);
      XCompositeRedirectSubwindows(d_, root_, CompositeRedirectAutomatic);
      redirected_ = trap.ok();
      composite_ = redirected_;
    }
    if (redirected_) {
      // The client area inside the frame's own pixmap, whatever covers it on screen.
      Pixmap pixmap = None;
      {
        ErrorTrap trap(d_);
        pixmap = XCompositeNameWindowPixmap(d_, frame);
        if (!trap.ok()) pixmap = None;
      }
      if (pixmap != None) {
        // The pixmap has the frame's format, which may differ from the client's.
        const bool ok = grab(pixmap, fa.visual, fa.depth, offsetX, offsetY, a.width, a.height, out);
        XFreePixmap(d_, pixmap);
        XSync(d_, False);
        if (ok) return true;
      }
    }
    // Without composition only what is on screen can be read.
    return grab(w, a.visual, a.depth, 0, 0, a.width, a.height, out);
  }

  bool mouseLocation(double *x, double *y) override {
    std::lock_guard lock(mutex_);
    int width = 0, height = 0;
    if (!rootSize(&width, &height)) return false;
    ErrorTrap trap(d_);
    Window rootReturn = None, child = None;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d_, root_, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) || !trap.ok()) {
      return false;
    }
    *x = rootX;
    *y = height - rootY;
    return true;
  }

  bool windows(std::vector<ScreenWindowInfo> *out) override {
    out->clear();
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    std::vector<Window> stacking;
    if (!clients(&stacking)) return false;
    listed_.clear();
    // Bottom to top: the front-most comes first here.
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      const Window w = Window(*it);
      listed_.insert(w);
      ScreenWindowInfo info;
      if (describe(w, &info)) out->push_back(std::move(info));
    }
    return true;
  }

  // A native child (a toolkit's widget window) lies below its top-level client window, and a
  // reparenting window manager's frame lies above it: walk up until a listed one.
  uint64_t holder(uint64_t view) override {
    std::vector<ScreenWindowInfo> listed;
    if (view == 0 || view > 0xFFFFFFFFu || !windows(&listed)) return 0;
    std::lock_guard lock(mutex_);
    if (dead_) return 0;
    ErrorTrap trap(d_);
    Window w = Window(view);
    for (int depth = 0; depth < kMaxDepth && w != None && w != root_; ++depth) {
      for (const ScreenWindowInfo &info : listed)
        if (info.number == w) return info.number;
      Window rootReturn = None, parent = None, *children = nullptr;
      unsigned int count = 0;
      const Status status = XQueryTree(d_, w, &rootReturn, &parent, &children, &count);
      if (children != nullptr) XFree(children);
      if (status == 0 || !trap.ok()) return 0;  // not a window (any more)
      w = parent;
    }
    return 0;
  }

 private:
  static constexpr long kMaxWindows = 4096;
  static constexpr int kMaxDepth = 64;  // windows nest far less deep than this

  bool rootSize(int *width, int *height) {
    if (dead_) return false;
    ErrorTrap trap(d_);
    Window rootReturn = None;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(d_, root_, &rootReturn, &x, &y, &w, &h, &border, &depth) || !trap.ok()) return false;
    *width = int(w);
    *height = int(h);
    return true;
  }

  // The application windows, bottom to top: the window manager's stacking list or, on a
  // display without a window manager, the root's mapped children that are not menus or
  // tooltips (override-redirect). False when they cannot be read.
  bool clients(std::vector<Window> *out) {
    out->clear();
    ErrorTrap trap(d_);
    bool managed = false;
    for (unsigned long w : ReadList(d_, root_, clientList_, XA_WINDOW, kMaxWindows, &managed))
      out->push_back(Window(w));
    if (managed) return trap.ok();
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, root_, &rootReturn, &parent, &children, &count)) return false;
    for (unsigned int i = 0; i < count && out->size() < size_t(kMaxWindows); ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable && !a.override_redirect &&
          a.c_class == InputOutput) {
        out->push_back(children[i]);
      }
    }
    if (children != nullptr) XFree(children);
    trap.ok();  // a child that went away meanwhile is simply not listed
    return true;
  }

  // Only windows of that list are ours to read (a number from a peer or the page could name
  // any drawable of the server otherwise).
  bool known(uint64_t window) {
    if (window == 0 || window > 0xFFFFFFFFu) return false;
    if (listed_.count(Window(window)) != 0) return true;
    std::vector<Window> stacking;
    if (!clients(&stacking)) return false;
    listed_ = std::set<Window>(stacking.begin(), stacking.end());
    return listed_.count(Window(window)) != 0;
  }

  // The child of the root that holds `w` (the window manager's frame, or `w` itself).
  Window topLevel(Window w) {
    for (int depth = 0; depth < 64; ++depth) {
      Window rootReturn = None, parent = None, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d_, w, &rootReturn, &parent, &children, &count)) return None;
      if (children != nullptr) XFree(children);
      if (parent == root_ || parent == None) return w;
      w = parent;
    }
    return None;
  }

  // 0 for a normal window, 3 for a window kept above the others, -1 for desktop elements.
  int layerOf(Window w) {
    for (unsigned long t : ReadList(d_, w, type_, XA_ATOM, 32)) {
      if (t == typeDesktop_ || t == typeDock_) return -1;
      if (t != typeNormal_ && t != typeDialog_) return 3;
      break;  // the first type the window knows is the one that counts
    }
    for (unsigned long s : ReadList(d_, w, state_, XA_ATOM, 32))
      if (s == stateAbove_) return 3;
    return 0;
  }

  bool describe(Window w, ScreenWindowInfo *info) {
    ErrorTrap trap(d_);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
    for (unsigned long s : ReadList(d_, w, state_, XA_ATOM, 32))
      if (s == stateHidden_) return false;
    const int layer = layerOf(w);
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child)) return false;
    std::string name, owner;
    Atom type = None;
    if (ReadText(d_, w, wmName_, &type, &name, kScreenWindowTextMax) && type == utf8_) {
      name = ScreenWindowText(name, false);
    } else if (ReadText(d_, w, XA_WM_NAME, &type, &name, kScreenWindowTextMax) && type == XA_STRING) {
      name = ScreenWindowText(name, true);
    } else if (type == compoundText_ && !name.empty()) {
      name = ScreenWindowText(FromCompoundText(name), false);
    } else {
      name.clear();  // other encodings are not read
    }
    std::string wmClass;
    if (ReadText(d_, w, XA_WM_CLASS, nullptr, &wmClass, kScreenWindowTextMax)) {
      // instance NUL class NUL: the class names the application
      const size_t split = wmClass.find('\0');
      std::string cls = split == std::string::npos ? std::string() : wmClass.substr(split + 1);
      owner = ScreenWindowText(cls.empty() ? wmClass : cls, true);
    }
    if (!trap.ok() || layer < 0) return false;
    info->number = w;
    info->name = std::move(name);
    info->owner = std::move(owner);
    info->layer = layer;
    info->bounds = ScreenRect{double(x), double(y), double(a.width), double(a.height)};
    return true;
  }

  // Older programs name their windows in compound text (ISO 2022); Xlib converts it. The
  // bytes were read bounded, so a name cut inside a sequence may lose its tail.
  std::string FromCompoundText(const std::string &bytes) {
    XTextProperty property{};
    property.value = reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data()));
    property.encoding = compoundText_;
    property.format = 8;
    property.nitems = bytes.size();
    char **list = nullptr;
    int count = 0;
    std::string text;
    if (Xutf8TextPropertyToTextList(d_, &property, &list, &count) >= Success && list != nullptr) {
      for (int i = 0; i < count && list[i] != nullptr; ++i) text += list[i];
    }
    if (list != nullptr) XFreeStringList(list);
    return text;
  }

  // Reads (x, y, width, height) of a drawable into BGRA, through shared memory when the
  // server offers it.
  bool grab(Drawable drawable, Visual *visual, int depth, int x, int y, int width, int height, ScreenImage *out) {
    if (dead_) return false;
    if (width <= 0 || height <= 0) {
      *out = ScreenImage{};
      return true;
    }
    if (visual == nullptr || visual->c_class != TrueColor) return false;
    if (shm_ && prepareShm(visual, depth, width, height)) {
      ErrorTrap trap(d_);
      const bool got = XShmGetImage(d_, drawable, shmImage_, x, y, AllPlanes) == True;
      if (trap.ok() && got) {
        ToBgra(shmImage_, visual, out);
        return true;
      }
      if (trap.error == BadAccess || trap.error == BadImplementation) {
        dropShm();
        shm_ = false;  // a server that cannot share our memory (remote display)
      }
      if (trap.error != 0 && trap.error != BadAccess && trap.error != BadImplementation) return false;
    }
    ErrorTrap trap(d_);
    XImage *image = XGetImage(d_, drawable, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    const bool ok = trap.ok() && image != nullptr;
    if (ok) ToBgra(image, visual, out);
    if (image != nullptr) XDestroyImage(image);
    return ok;
  }

  bool prepareShm(Visual *visual, int depth, int width, int height) {
    // The server lays rows out for the size asked, so a segment serves one size only.
    if (shmImage_ != nullptr && shmVisual_ == visual && shmDepth_ == depth && shmImage_->width == width &&
        shmImage_->height == height) {
      return true;
    }
    dropShm();
    XImage *image = XShmCreateImage(d_, visual, unsigned(depth), ZPixmap, nullptr, &shmInfo_, unsigned(width),
                                    unsigned(height));
    if (image == nullptr) return false;
    const size_t bytes = size_t(image->bytes_per_line) * size_t(height);
    shmInfo_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmInfo_.shmid < 0) {
      XDestroyImage(image);
      return false;
    }
    shmInfo_.shmaddr = image->data = static_cast<char *>(shmat(shmInfo_.shmid, nullptr, 0));
    shmInfo_.readOnly = False;
    bool attached = false;
    if (shmInfo_.shmaddr != reinterpret_cast<char *>(-1)) {
      ErrorTrap trap(d_);
      attached = XShmAttach(d_, &shmInfo_) == True && trap.ok();
    }
    // Removed now, freed once both sides detach: nothing is left behind after a crash.
    shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shmInfo_.shmaddr != reinterpret_cast<char *>(-1)) shmdt(shmInfo_.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      shm_ = false;
      return false;
    }
    shmImage_ = image;
    shmVisual_ = visual;
    shmDepth_ = depth;
    return true;
  }

  void dropShm() {
    if (shmImage_ == nullptr) return;
    if (!dead_) {
      ErrorTrap trap(d_);
      XShmDetach(d_, &shmInfo_);
      trap.ok();
    }
    shmdt(shmInfo_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
  }

  std::mutex mutex_;
  Display *const d_;
  const Window root_;
  std::atomic<bool> dead_{false};
  bool composite_ = false;   // the server has Composite
  bool redirected_ = false;  // our connection redirects the top-level windows
  bool shm_ = false;
  XShmSegmentInfo shmInfo_{};
  XImage *shmImage_ = nullptr;
  Visual *shmVisual_ = nullptr;
  int shmDepth_ = 0;
  std::set<Window> listed_;
  Atom clientList_, wmName_, utf8_, compoundText_, type_, typeDesktop_, typeDock_, typeNormal_, typeDialog_, state_, stateAbove_,
      stateHidden_;
};

// --- the injector ------------------------------------------------------------------------

class X11Injector final : public InputInjector {
 public:
  explicit X11Injector(Display *display) : d_(display) {
    XDisplayKeycodes(d_, &minKeycode_, &maxKeycode_);
    shift_ = XKeysymToKeycode(d_, XK_Shift_L);
    control_ = XKeysymToKeycode(d_, XK_Control_L);
    alt_ = XKeysymToKeycode(d_, XK_Alt_L);
  }

  ~X11Injector() override {
    if (!dead_) {
      // Spare key codes we borrowed for characters go back to having no symbol.
      for (const auto &spare : spares_) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(d_, spare.keycode, 1, &none, 1);
      }
      XSync(d_, False);
    }
    CloseDisplay(d_, dead_.load());
  }

  std::atomic<bool> *deadFlag() { return &dead_; }

  const char *name() const override { return "xtest"; }

  void mouseMove(int x, int y) override {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XFlush(d_);
  }

  void mouseButton(MouseButton button, bool down, int x, int y) override {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d_, button == MouseButton::Left ? 1 : 3, down ? True : False, CurrentTime);
    XFlush(d_);
  }

  void wheel(int lines) override {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    // Buttons 4 and 5 are one line up and down each.
    const unsigned button = lines > 0 ? 4 : 5;
    const int clicks = std::clamp(lines, -kMaxWheelLines, kMaxWheelLines) * (lines < 0 ? -1 : 1);
    for (int i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(d_, button, True, CurrentTime);
      XTestFakeButtonEvent(d_, button, False, CurrentTime);
    }
    XFlush(d_);
  }

  void key(int linuxCode, bool down, uint32_t modifiers) override {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    // The X server's key codes are the input layer's plus 8.
    if (linuxCode <= 0 || linuxCode > maxKeycode_ - 8) return;
    const int keycode = linuxCode + 8;
    if (keycode < minKeycode_) return;
    send(KeyCode(keycode), down, modifiers);
  }

  void character(char32_t character, bool down) override {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    const KeySym keysym = KeysymFor(character);
    if (keysym == NoSymbol) return;
    KeyCode keycode = XKeysymToKeycode(d_, keysym);
    const bool plain = keycode != 0 && XkbKeycodeToKeysym(d_, keycode, 0, 0) == keysym;
    const bool shifted = !plain && keycode != 0 && XkbKeycodeToKeysym(d_, keycode, 0, 1) == keysym;
    if (!plain && !shifted) {
      // On no key, or only with AltGr and the like: a spare key gets it.
      keycode = borrow(keysym);
      if (keycode == 0) return;
    }
    send(keycode, down, shifted ? uint32_t(kKeyModifierShift) : 0u);
  }

 private:
  static constexpr int kMaxWheelLines = 300;  // 16-bit deltas give at most 273
  static constexpr size_t kSpares = 8;

  // The modifiers are held around the key and let go after it, as they travel with each key.
  void send(KeyCode keycode, bool down, uint32_t modifiers) {
    const KeyCode held[] = {(modifiers & kKeyModifierShift) ? shift_ : KeyCode(0),
                            (modifiers & kKeyModifierControl) ? control_ : KeyCode(0),
                            (modifiers & kKeyModifierAlt) ? alt_ : KeyCode(0)};
    for (KeyCode m : held)
      if (m != 0) XTestFakeKeyEvent(d_, m, True, CurrentTime);
    XTestFakeKeyEvent(d_, keycode, down ? True : False, CurrentTime);
    for (KeyCode m : held)
      if (m != 0) XTestFakeKeyEvent(d_, m, False, CurrentTime);
    XFlush(d_);
  }

  static KeySym KeysymFor(char32_t c) {
    switch (c) {
      case 0x08: return XK_BackSpace;
      case 0x09: return XK_Tab;
      case 0x0A:
      case 0x0D: return XK_Return;
      case 0x1B: return XK_Escape;
      case 0x7F: return XK_Delete;
      default: break;
    }
    if (c < 0x20 || (c >= 0x80 && c < 0xA0) || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) return NoSymbol;
    if (c < 0x100) return KeySym(c);  // Latin-1 key symbols are the code points
    return KeySym(0x01000000u | c);
  }

  // A key code with no symbol of its own, given this symbol: for characters no key makes.
  KeyCode borrow(KeySym keysym) {
    for (const auto &spare : spares_)
      if (spare.keysym == keysym) return spare.keycode;
    if (spares_.size() < kSpares) {
      const int count = maxKeycode_ - minKeycode_ + 1;
      int perCode = 0;
      KeySym *map = XGetKeyboardMapping(d_, KeyCode(minKeycode_), count, &perCode);
      if (map == nullptr) return 0;
      for (int i = count - 1; i >= 0 && spares_.size() < kSpares; --i) {
        const KeyCode kc = KeyCode(minKeycode_ + i);
        bool empty = true;
        for (int j = 0; j < perCode; ++j) empty = empty && map[i * perCode + j] == NoSymbol;
        const bool taken = std::any_of(spares_.begin(), spares_.end(), [kc](const Spare &s) { return s.keycode == kc; });
        if (empty && !taken) {
          spares_.push_back({kc, NoSymbol});
          break;
        }
      }
      XFree(map);
    }
    if (spares_.empty()) return 0;
    Spare &spare = spares_[next_++ % spares_.size()];
    KeySym both[2] = {keysym, keysym};
    ErrorTrap trap(d_);
    XChangeKeyboardMapping(d_, spare.keycode, 2, both, 1);
    if (!trap.ok()) return 0;
    spare.keysym = keysym;
    return spare.keycode;
  }

  struct Spare {
    KeyCode keycode;
    KeySym keysym;
  };

  std::mutex mutex_;
  Display *const d_;
  std::atomic<bool> dead_{false};
  int minKeycode_ = 8, maxKeycode_ = 255;
  KeyCode shift_ = 0, control_ = 0, alt_ = 0;
  std::vector<Spare> spares_;
  size_t next_ = 0;
};

}  // namespace

std::shared_ptr<ScreenSource> OpenX11Screen(const char *display, std::string *error) {
  Display *d = OpenDisplay(display, error);
  if (d == nullptr) return nullptr;
  int event = 0, err = 0;
  const bool composite = XCompositeQueryExtension(d, &event, &err) == True;
  auto screen = std::make_shared<X11Screen>(d, composite);
  XSetIOErrorExitHandler(d, OnXIOExit, screen->deadFlag());
  return screen;
}

std::shared_ptr<InputInjector> OpenX11Injector(const char *display, std::string *error) {
  Display *d = OpenDisplay(display, error);
  if (d == nullptr) return nullptr;
  int event = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &err, &major, &minor)) {
    if (error != nullptr) *error = "the X server has no XTest extension";
    CloseDisplay(d, false);
    return nullptr;
  }
  auto injector = std::make_shared<X11Injector>(d);
  XSetIOErrorExitHandler(d, OnXIOExit, injector->deadFlag());
  return injector;
}

bool UseX11Desktop(std::string *error) { return UseX11Desktop(nullptr, error); }

bool UseX11Desktop(const char *display, std::string *error) {
  auto screen = OpenX11Screen(display, error);
  if (!screen) return false;
  auto injector = OpenX11Injector(display, error);
  if (!injector) return false;
  ScreenBackends::set(screen, std::dynamic_pointer_cast<WindowList>(screen), injector);
  return true;
}

}  // namespace platform
