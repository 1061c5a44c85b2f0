// The desktop as the share module sees it: the main display's bounds and pictures, the
// on-screen windows front to back with their bounds and pictures, the mouse location, and
// the injection of mouse, wheel and key events for remote control.
//
// Coordinates are points of the global desktop with the origin at the top left of the main
// display, except the mouse location, whose origin is the bottom left of the main display.
// Pictures are BGRA (blue first in memory, 4 bytes a pixel) with a row stride; on a 2x
// (HiDPI) desktop a picture has twice the width and height of its bounds.
//
// Backends: the synthetic desktop and the recording injector always work (tests, CI, the
// demo); the X11 ones (ScreenX11.h) come in when a display opens. The share module reads
// whatever ScreenBackends holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect &) const = default;
};

// A captured picture, BGRA. `stride` >= width * 4.
struct ScreenImage {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  int stride = 0;
  // The pixel at (x, y) as 0xAARRGGBB.
  uint32_t argb(int x, int y) const;
};

// One on-screen window. The number is never 0 (0 stands for the whole display).
struct ScreenWindowInfo {
  uint64_t number = 0;
  std::string name;   // UTF-8, may be empty (the list shows the owner then)
  std::string owner;  // the application's name, UTF-8; empty when unknown
  int layer = 0;      // 0 = a normal window; panels, docks and the like are above 0
  bool shareable = true;
  ScreenRect bounds;  // the client area, without a window manager's frame
};

// Larger pictures (display or window, in pixels) are refused: a window can be made far
// larger than any screen.
constexpr int64_t kScreenCaptureMaxPixels = int64_t(8192) * 8192;

// Longest window name or owner a backend hands out, in bytes (cut at a character boundary).
constexpr size_t kScreenWindowTextMax = 1024;

// A window's name or owner as another program set it, made safe to show and log: it ends at
// the first NUL, is read as Latin-1 or as UTF-8 (where a malformed sequence becomes U+FFFD),
// control characters become spaces, and it is cut to kScreenWindowTextMax bytes without
// splitting a character.
std::string ScreenWindowText(const std::string &bytes, bool latin1);

// Display and window pictures, window bounds, mouse location. Thread-safe: the capture and
// pointer threads, the GUI thread and the state machines' thread call it at once.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual const char *name() const = 0;
  // Number of active displays; -1 when they cannot be read.
  virtual int displayCount() = 0;
  // Bounds of the main display; false when it cannot be read.
  virtual bool mainDisplayBounds(ScreenRect *out) = 0;
  // A picture of the main display; false on failure or when larger than
  // kScreenCaptureMaxPixels.
  virtual bool captureDisplay(ScreenImage *out) = 0;
  // Bounds and layer of an on-screen window; false when it is gone or not on screen.
  virtual bool windowBounds(uint64_t window, ScreenRect *out, int *layer) = 0;
  // A picture of that window alone (covered parts included where the backend can), without
  // its frame; false when it is gone or larger than kScreenCaptureMaxPixels. Its size may differ from the last bounds read (the
  // window changed meanwhile).
  virtual bool captureWindow(uint64_t window, ScreenImage *out) = 0;
  // The mouse location, origin at the bottom left of the main display; false when unknown.
  virtual bool mouseLocation(double *x, double *y) = 0;
};

// The on-screen windows, front-most first (desktop and dock elements left out).
class WindowList {
 public:
  virtual ~WindowList() = default;
  virtual const char *name() const = 0;
  // False when the list cannot be read (out is then empty).
  virtual bool windows(std::vector<ScreenWindowInfo> *out) = 0;
  // The listed window that holds `view`, a window of this desktop (such as a widget's own
  // native window): `view` itself when it is listed, else its nearest listed ancestor where
  // the backend knows ancestors; 0 when none is listed.
  virtual uint64_t holder(uint64_t view);
};

// Modifier keys that travel with a key event.
enum KeyModifier : uint32_t {
  kKeyModifierShift = 1u << 0,
  kKeyModifierControl = 1u << 1,
  kKeyModifierAlt = 1u << 2,
};

enum class MouseButton { Left, Right };

// Input injection. Never blocks the caller on the GUI thread: the X11 injector has its own
// display connection. Thread-safe.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual const char *name() const = 0;
  // Moves the pointer to (x, y), global points (top-left origin).
  virtual void mouseMove(int x, int y) = 0;
  // Presses or releases a button at (x, y).
  virtual void mouseButton(MouseButton button, bool down, int x, int y) = 0;
  // Turns the wheel by whole lines: positive away from the user (scrolls up), negative
  // toward the user.
  virtual void wheel(int lines) = 0;
  // A key by its Linux input key code (KEY_*), with the modifiers held for it.
  virtual void key(int linuxCode, bool down, uint32_t modifiers) = 0;
  // A key that types this character (Unicode), whatever key makes it.
  virtual void character(char32_t character, bool down) = 0;
};

// ---------------------------------------------------------------------------------------
// The synthetic desktop: one main display and scripted windows with patterned pixels.

// The pattern of the display's own pixels (desktop background) at global point (x, y), and
// of a window's content at (x, y) from its client area's top left: opaque BGRA values that
// differ between neighbours and between windows, so a picture shows what was captured.
uint32_t SyntheticDesktopPixel(int x, int y);
uint32_t SyntheticWindowPixel(uint64_t window, int x, int y);

// A change the desktop applies by itself just before the n-th capture of a window (counted
// from 1 per window, display captures do not count): the window moves or changes size
// (bounds), or vanishes. The bounds read before that capture are the old ones, so a capture
// can be smaller than the bounds the caller just read.
struct SyntheticWindowStep {
  uint64_t window = 0;
  int beforeCapture = 1;
  bool vanish = false;
  ScreenRect bounds;  // when not vanishing
};

class SyntheticDesktop final : public ScreenSource, public WindowList {
 public:
  SyntheticDesktop();

  const char *name() const override { return "synthetic"; }

  // The main display's size in points (default 1920 x 1080) and scale (1, or 2 for HiDPI:
  // pictures have twice the width and height). Takes effect at the next call.
  void setDisplay(int width, int height, int scale = 1);
  // Display reading fails (displayCount -1, no bounds, no picture) while set.
  void setDisplayFailure(bool failing);
  // The windows, front-most first; replaces all.
  void setWindows(std::vector<ScreenWindowInfo> windows);
  void moveWindow(uint64_t window, ScreenRect bounds);
  void removeWindow(uint64_t window);
  void addSteps(std::vector<SyntheticWindowStep> steps);
  // The mouse location, origin at the bottom left (as mouseLocation reports it); unset
  // (the default) makes mouseLocation fail.
  void setMouseLocation(double x, double y);
  // Captures of a window so far (display captures under window 0).
  int captures(uint64_t window) const;

  int displayCount() override;
  bool mainDisplayBounds(ScreenRect *out) override;
  bool captureDisplay(ScreenImage *out) override;
  bool windowBounds(uint64_t window, ScreenRect *out, int *layer) override;
  bool captureWindow(uint64_t window, ScreenImage *out) override;
  bool mouseLocation(double *x, double *y) override;
  bool windows(std::vector<ScreenWindowInfo> *out) override;

 private:
  ScreenWindowInfo *find(uint64_t window);
  template <typename F>
  std::shared_ptr<const ScreenImage> Cached(uint64_t window, int width, int height, int scale, F pixel,
                                            ScreenImage *out);
  static constexpr size_t kCachedPictures = 4;

  mutable std::mutex mutex_;
  int width_ = 1920, height_ = 1080, scale_ = 1;
  bool failing_ = false;
  std::vector<ScreenWindowInfo> windows_;
  std::vector<SyntheticWindowStep> steps_;
  std::vector<std::pair<uint64_t, int>> captures_;
  bool mouseSet_ = false;
  double mouseX_ = 0, mouseY_ = 0;
  std::mutex cacheMutex_;
  std::vector<std::pair<uint64_t, std::shared_ptr<const ScreenImage>>> cache_;  // window 0: the display
};

// One injected event as the recording injector keeps it.
struct InputEvent {
  enum class Kind { Move, Button, Wheel, Key, Character };
  Kind kind = Kind::Move;
  int x = 0, y = 0;                       // Move, Button
  MouseButton button = MouseButton::Left;  // Button
  bool down = false;                      // Button, Key, Character
  int lines = 0;                          // Wheel
  int linuxCode = 0;                      // Key
  uint32_t modifiers = 0;                 // Key
  char32_t character = 0;                 // Character
  bool operator==(const InputEvent &) const = default;
};
std::string ToString(const InputEvent &event);

class RecordingInjector final : public InputInjector {
 public:
  const char *name() const override { return "recording"; }
  void mouseMove(int x, int y) override;
  void mouseButton(MouseButton button, bool down, int x, int y) override;
  void wheel(int lines) override;
  void key(int linuxCode, bool down, uint32_t modifiers) override;
  void character(char32_t character, bool down) override;

  std::vector<InputEvent> events() const;
  void clear();
  // Waits until at least `count` events were recorded; false at the deadline.
  bool waitForEvents(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void record(const InputEvent &event);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<InputEvent> events_;
};

// ---------------------------------------------------------------------------------------
// A machine without a display: no display and no window to share, and no input injected.
class NoDesktop final : public ScreenSource, public WindowList, public InputInjector {
 public:
  const char *name() const override { return "none"; }
  int displayCount() override { return 0; }
  bool mainDisplayBounds(ScreenRect *) override { return false; }
  bool captureDisplay(ScreenImage *) override { return false; }
  bool windowBounds(uint64_t, ScreenRect *, int *) override { return false; }
  bool captureWindow(uint64_t, ScreenImage *) override { return false; }
  bool mouseLocation(double *, double *) override { return false; }
  bool windows(std::vector<ScreenWindowInfo> *out) override {
    out->clear();
    return true;
  }
  void mouseMove(int, int) override {}
  void mouseButton(MouseButton, bool, int, int) override {}
  void wheel(int) override {}
  void key(int, bool, uint32_t) override {}
  void character(char32_t, bool) override {}
};

// ---------------------------------------------------------------------------------------
// What the share module reads. From the start: one SyntheticDesktop (as screen and window
// list) and one RecordingInjector. Any thread.
namespace ScreenBackends {
std::shared_ptr<ScreenSource> screen();
std::shared_ptr<WindowList> windows();
std::shared_ptr<InputInjector> injector();
// Replaces the backends (null keeps the current one). Holders of the old ones keep them
// until they let go.
void set(std::shared_ptr<ScreenSource> screen, std::shared_ptr<WindowList> windows,
         std::shared_ptr<InputInjector> injector);
// Back to a fresh synthetic desktop and recording injector; returns them (tests).
struct Synthetic {
  std::shared_ptr<SyntheticDesktop> desktop;
  std::shared_ptr<RecordingInjector> injector;
};
Synthetic useSynthetic();
}  // namespace ScreenBackends

}  // namespace platform
