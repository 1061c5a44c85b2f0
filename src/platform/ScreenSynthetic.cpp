// The synthetic desktop, the recording injector and the backend registry.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/ScreenCapture.h"

namespace platform {

// Coordinates outside the picture give 0, which is fully transparent and so differs from the
// opaque synthetic pixels. Memory order is blue, green, red, alpha: the bytes 10 20 30 FF come
// back as 0xFF302010.
uint32_t ScreenImage::argb(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  const uint8_t *p = pixels.data() + size_t(y) * size_t(stride) + size_t(x) * 4;
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

namespace {
// Scrambles 32 bits so that neighbouring inputs give unrelated-looking outputs. The shift-xor
// steps and the multiplications by odd constants can each be undone, so different inputs never
// collide before a caller masks the result.
uint32_t Mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

// Renders `bounds` (points) at `scale`, each pixel from `pixel(xPoint, yPoint)`.
template <typename F>
void Render(int widthPoints, int heightPoints, int scale, F pixel, ScreenImage *out) {
  out->width = widthPoints * scale;
  out->height = heightPoints * scale;
  // Rows are packed without padding, so the stride is exactly four bytes times the pixel width.
  out->stride = out->width * 4;
  out->pixels.assign(size_t(out->stride) * size_t(out->height), 0);
  for (int y = 0; y < out->height; ++y) {
    uint8_t *row = out->pixels.data() + size_t(y) * size_t(out->stride);
    for (int x = 0; x < out->width; ++x) {
      // Integer division repeats each point as a block of scale by scale pixels: at scale 2,
      // pixels (6,4) and (7,5) both take the colour of point (3,2).
      const uint32_t v = pixel(x / scale, y / scale);
      // Writing byte by byte fixes the BGRA order whatever the byte order of the CPU.
      row[x * 4 + 0] = uint8_t(v);
      row[x * 4 + 1] = uint8_t(v >> 8);
      row[x * 4 + 2] = uint8_t(v >> 16);
      row[x * 4 + 3] = uint8_t(v >> 24);
    }
  }
}
}  // namespace

// Alpha is forced to 0xFF and the hash fills the other 24 bits. The result depends on the point
// alone, so a test can compute the expected pixel itself.
uint32_t SyntheticDesktopPixel(int x, int y) {
  return 0xFF000000U | (Mix(uint32_t(x) * 0x9E3779B1U ^ uint32_t(y)) & 0xFFFFFF);
}

uint32_t SyntheticWindowPixel(uint64_t window, int x, int y) {
  // Both halves of the 64-bit number enter the seed, so the upper bits influence the pattern too.
  const uint32_t seed = Mix(uint32_t(window) ^ uint32_t(window >> 32) ^ 0x5bd1e995U);
  return 0xFF000000U | (Mix(seed ^ (uint32_t(x) * 0x85EBCA6BU) ^ (uint32_t(y) * 0xC2B2AE35U)) & 0xFFFFFF);
}

// ---------------------------------------------------------------------------------------

namespace {
// Appends one code point whole or not at all; an unchanged length is how the caller learns that
// the limit was reached. Codes below 0x20 and 0x7F are replaced by a space first. As an example of
// the three-byte branch, U+20AC becomes E2 82 AC.
void AppendUtf8(std::string &out, char32_t c) {
  if (c < 0x20 || c == 0x7F) c = U' ';
  char bytes[4];
  size_t n = 0;
  if (c < 0x80) {
    bytes[n++] = char(c);
  } else if (c < 0x800) {
    bytes[n++] = char(0xC0 | (c >> 6));
    bytes[n++] = char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes[n++] = char(0xE0 | (c >> 12));
    bytes[n++] = char(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = char(0x80 | (c & 0x3F));
  } else {
    bytes[n++] = char(0xF0 | (c >> 18));
    bytes[n++] = char(0x80 | ((c >> 12) & 0x3F));
    bytes[n++] = char(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = char(0x80 | (c & 0x3F));
  }
  if (out.size() + n <= kScreenWindowTextMax) out.append(bytes, n);
}

// The next code point of UTF-8 text at `i` (moved past it); U+FFFD for a malformed,
// overlong or surrogate sequence, which then takes one byte.
char32_t NextUtf8(const std::string &s, size_t end, size_t &i) {
  const auto b = [&](size_t k) { return uint8_t(s[k]); };
  const uint8_t lead = b(i);
  int more = 0;
  char32_t c = 0, min = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length; the check after decoding uses it to
    // reject overlong forms.
    more = 1, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    more = 2, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    more = 3, c = lead & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The last continuation byte sits at i + more, so that index must lie below end before the loop
  // reads it.
  if (i + size_t(more) >= end) {  // cut short
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= more; ++k) {
    if ((b(i + size_t(k)) & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: E2
      // 41 42 gives U+FFFD, then A, then B.
      ++i;
      return 0xFFFD;
    }
    c = c << 6 | (b(i + size_t(k)) & 0x3F);
  }
  // C0 80 would decode to 0, which is below the two-byte minimum of 0x80, and is refused here.
  // Surrogates and values above U+10FFFF are refused as well.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
    ++i;
    return 0xFFFD;
  }
  i += size_t(more) + 1;
  return c;
}
}  // namespace

std::string ScreenWindowText(const std::string &bytes, bool latin1) {
  // Without a NUL, find() returns npos, the largest size_t, and the minimum falls back to the full
  // length.
  const size_t end = std::min(bytes.find('\0'), bytes.size());
  std::string out;
  out.reserve(std::min(end, kScreenWindowTextMax));
  for (size_t i = 0; i < end && out.size() < kScreenWindowTextMax;) {
    // A Latin-1 byte is its own code point: E9 becomes U+00E9 and is written as C3 A9, so the text
    // can grow in conversion. The limit therefore applies to the output, not the input.
    const char32_t c = latin1 ? char32_t(uint8_t(bytes[i++])) : NextUtf8(bytes, end, i);
    const size_t before = out.size();
    AppendUtf8(out, c);
    // With 1023 bytes written, a two-byte character would make 1025, so the text ends at 1023.
    // Going on could let a shorter, later character slip in after the gap.
    if (out.size() == before) break;  // the next character does not fit whole
  }
  return out;
}

// ---------------------------------------------------------------------------------------

SyntheticDesktop::SyntheticDesktop() = default;

// Negative sizes become 0, which makes captureDisplay() fail, and a scale other than 2 counts as
// 1.
void SyntheticDesktop::setDisplay(int width, int height, int scale) {
  std::lock_guard lock(mutex_);
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  scale_ = scale == 2 ? 2 : 1;
}

void SyntheticDesktop::setDisplayFailure(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

void SyntheticDesktop::setWindows(std::vector<ScreenWindowInfo> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

// An unknown window number is ignored.
void SyntheticDesktop::moveWindow(uint64_t window, ScreenRect bounds) {
  std::lock_guard lock(mutex_);
  if (auto *w = find(window)) w->bounds = bounds;
}

void SyntheticDesktop::removeWindow(uint64_t window) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const ScreenWindowInfo &w) { return w.number == window; });
}

// Steps are kept in the order added, and captureWindow() applies them in that order when several
// name the same window and capture.
void SyntheticDesktop::addSteps(std::vector<SyntheticWindowStep> steps) {
  std::lock_guard lock(mutex_);
  steps_.insert(steps_.end(), steps.begin(), steps.end());
}

void SyntheticDesktop::setMouseLocation(double x, double y) {
  std::lock_guard lock(mutex_);
  mouseSet_ = true;
  mouseX_ = x;
  mouseY_ = y;
}

// Window counts include attempts that failed because the window was gone or too large, since
// captureWindow() counts first. Display captures are counted only after their checks have passed.
int SyntheticDesktop::captures(uint64_t window) const {
  std::lock_guard lock(mutex_);
  for (const auto &[w, n] : captures_)
    if (w == window) return n;
  return 0;
}

// The caller must hold mutex_. The pointer leads into windows_, so it must not be used after the
// lock is released or the list changes.
ScreenWindowInfo *SyntheticDesktop::find(uint64_t window) {
  for (auto &w : windows_)
    if (w.number == window) return &w;
  return nullptr;
}

int SyntheticDesktop::displayCount() {
  std::lock_guard lock(mutex_);
  return failing_ ? -1 : 1;
}

bool SyntheticDesktop::mainDisplayBounds(ScreenRect *out) {
  std::lock_guard lock(mutex_);
  if (failing_) return false;
  *out = ScreenRect{0, 0, double(width_), double(height_)};
  return true;
}

bool SyntheticDesktop::captureDisplay(ScreenImage *out) {
  std::unique_lock lock(mutex_);
  if (failing_ || width_ == 0 || height_ == 0) return false;
  if (int64_t(width_) * scale_ * height_ * scale_ > kScreenCaptureMaxPixels) return false;
  bool counted = false;
  for (auto &[w, n] : captures_)
    if (w == 0) ++n, counted = true;
  if (!counted) captures_.emplace_back(0, 1);
  // Size and scale are copied under the lock, which is then released so that a slow drawing does
  // not hold up the other calls.
  const int width = width_, height = height_, scale = scale_;
  lock.unlock();
  // The windows are not drawn into the display picture: tests compare the background.
  out->pixels = Cached(0, width, height, scale, SyntheticDesktopPixel, out)->pixels;
  return true;
}

// A 5K display at 2x is 59 M pixels: each picture is drawn once and copied after that.
template <typename F>
std::shared_ptr<const ScreenImage> SyntheticDesktop::Cached(uint64_t window, int width, int height, int scale,
                                                            F pixel, ScreenImage *out) {
  {
    std::lock_guard lock(cacheMutex_);
    for (const auto &entry : cache_) {
      const ScreenImage &c = *entry.second;
      if (entry.first == window && c.width == width * scale && c.height == height * scale &&
          c.width / std::max(width, 1) == scale) {
        out->width = c.width, out->height = c.height, out->stride = c.stride;
        return entry.second;
      }
    }
  }
  // Drawing happens without cacheMutex_, so two threads may draw the same picture at once. The
  // later one replaces the earlier entry below, which keeps one entry per window.
  auto image = std::make_shared<ScreenImage>();
  Render(width, height, scale, pixel, image.get());
  out->width = image->width, out->height = image->height, out->stride = image->stride;
  std::lock_guard lock(cacheMutex_);
  std::erase_if(cache_, [window](const auto &entry) { return entry.first == window; });
  // The entry stored longest ago goes first; a cache hit does not renew its place. A caller still
  // copying from an evicted picture keeps it alive through its shared pointer.
  if (cache_.size() >= kCachedPictures) cache_.erase(cache_.begin());
  cache_.emplace_back(window, image);
  return image;
}

bool SyntheticDesktop::windowBounds(uint64_t window, ScreenRect *out, int *layer) {
  std::lock_guard lock(mutex_);
  const auto *w = find(window);
  if (w == nullptr) return false;
  *out = w->bounds;
  if (layer != nullptr) *layer = w->layer;
  return true;
}

// Counts the attempt, applies the steps due at that count, and only then looks at the window. With
// beforeCapture 3, two captures show the old state and the third shows the new one, even if the
// caller has just read the old bounds.
bool SyntheticDesktop::captureWindow(uint64_t window, ScreenImage *out) {
  std::unique_lock lock(mutex_);
  int count = 0;
  for (auto &[w, n] : captures_)
    if (w == window) count = ++n;
  if (count == 0) captures_.emplace_back(window, count = 1);
  for (auto it = steps_.begin(); it != steps_.end();) {
    // The count must match exactly, so a step for a capture number already passed never fires. A
    // step that fires is erased, even when its window no longer exists.
    if (it->window == window && it->beforeCapture == count) {
      if (it->vanish) {
        std::erase_if(windows_, [&](const ScreenWindowInfo &w) { return w.number == window; });
      } else if (auto *w = find(window)) {
        w->bounds = it->bounds;
      }
      it = steps_.erase(it);
    } else {
      ++it;
    }
  }
  // The lookup comes after the steps because they may have removed the window or shifted the
  // elements of windows_.
  const auto *w = find(window);
  if (w == nullptr) return false;
  const double limit = double(kScreenCaptureMaxPixels);
  // Clamping before the cast keeps negative or huge sizes within int, and the cast drops
  // fractions: 100.7 becomes 100. With both sides at the limit of 2^26 and scale 2, the product
  // below is 2^54, which fits in 64 bits.
  const int width = int(std::clamp(w->bounds.width, 0.0, limit)), height = int(std::clamp(w->bounds.height, 0.0, limit));
  const int scale = scale_;
  if (int64_t(width) * scale * height * scale > kScreenCaptureMaxPixels) return false;
  lock.unlock();
  out->pixels = Cached(window, width, height, scale,
                       [window](int x, int y) { return SyntheticWindowPixel(window, x, y); }, out)
                    ->pixels;
  return true;
}

bool SyntheticDesktop::mouseLocation(double *x, double *y) {
  std::lock_guard lock(mutex_);
  if (!mouseSet_) return false;
  *x = mouseX_;
  *y = mouseY_;
  return true;
}

// This default knows no ancestors, so it finds only a window that is itself listed. It calls
// windows(), which locks in SyntheticDesktop, so a caller must not already hold that lock.
uint64_t WindowList::holder(uint64_t view) {
  std::vector<ScreenWindowInfo> listed;
  if (view == 0 || !windows(&listed)) return 0;
  for (const ScreenWindowInfo &w : listed)
    if (w.number == view) return view;
  return 0;
}

bool SyntheticDesktop::windows(std::vector<ScreenWindowInfo> *out) {
  std::lock_guard lock(mutex_);
  *out = windows_;
  return true;
}

// ---------------------------------------------------------------------------------------

std::string ToString(const InputEvent &e) {
  // The longest text, a key event with extreme values, takes under 40 characters, so nothing is
  // cut.
  char text[96];
  switch (e.kind) {
    case InputEvent::Kind::Move:
      std::snprintf(text, sizeof text, "move %d,%d", e.x, e.y);
      break;
    case InputEvent::Kind::Button:
      std::snprintf(text, sizeof text, "%s %s %d,%d", e.button == MouseButton::Left ? "left" : "right",
                    e.down ? "down" : "up", e.x, e.y);
      break;
    case InputEvent::Kind::Wheel:
      std::snprintf(text, sizeof text, "wheel %d", e.lines);
      break;
    case InputEvent::Kind::Key:
      // Modifiers print as the decimal value of the bit mask: Shift with Alt is 1 + 4, shown as
      // "mods 5".
      std::snprintf(text, sizeof text, "key %d %s mods %u", e.linuxCode, e.down ? "down" : "up", e.modifiers);
      break;
    case InputEvent::Kind::Character:
      std::snprintf(text, sizeof text, "char U+%04X %s", unsigned(e.character), e.down ? "down" : "up");
      break;
  }
  return text;
}

void RecordingInjector::record(const InputEvent &event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // All waiters are woken because each may wait for a different count; the lock is already free,
  // so they can go on at once.
  changed_.notify_all();
}

// Fields that a kind of event does not use keep their defaults here and in the methods below, so
// whole events can be compared with ==.
void RecordingInjector::mouseMove(int x, int y) {
  InputEvent e;
  e.kind = InputEvent::Kind::Move;
  e.x = x;
  e.y = y;
  record(e);
}

void RecordingInjector::mouseButton(MouseButton button, bool down, int x, int y) {
  InputEvent e;
  e.kind = InputEvent::Kind::Button;
  e.button = button;
  e.down = down;
  e.x = x;
  e.y = y;
  record(e);
}

void RecordingInjector::wheel(int lines) {
  InputEvent e;
  e.kind = InputEvent::Kind::Wheel;
  e.lines = lines;
  record(e);
}

void RecordingInjector::key(int linuxCode, bool down, uint32_t modifiers) {
  InputEvent e;
  e.kind = InputEvent::Kind::Key;
  e.linuxCode = linuxCode;
  e.down = down;
  e.modifiers = modifiers;
  record(e);
}

void RecordingInjector::character(char32_t character, bool down) {
  InputEvent e;
  e.kind = InputEvent::Kind::Character;
  e.character = character;
  e.down = down;
  record(e);
}

std::vector<InputEvent> RecordingInjector::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingInjector::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// The count refers to the events held now, so clear() starts it again from zero. If enough are
// already there, it returns without waiting.
bool RecordingInjector::waitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

// ---------------------------------------------------------------------------------------

namespace {
// One mutex guards the three pointers. Readers get their own shared copies and use them after the
// lock is released.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<ScreenSource> screen;
  std::shared_ptr<WindowList> windows;
  std::shared_ptr<InputInjector> injector;
};

Registry &TheRegistry() {
  // The language runs this initialiser once even when several threads arrive together.
  static Registry *registry = [] {
    auto *r = new Registry;  // never destroyed: threads may read it during exit
    // One object serves as both screen and window list, so the listed windows and their pictures
    // come from the same state.
    auto desktop = std::make_shared<SyntheticDesktop>();
    r->screen = desktop;
    r->windows = desktop;
    r->injector = std::make_shared<RecordingInjector>();
    return r;
  }();
  return *registry;
}
}  // namespace

namespace ScreenBackends {
// Each getter locks separately, so a set() between two calls can leave the caller with backends
// from different sets.
std::shared_ptr<ScreenSource> screen() {
  auto &r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.screen;
}

std::shared_ptr<WindowList> windows() {
  auto &r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.windows;
}

std::shared_ptr<InputInjector> injector() {
  auto &r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.injector;
}

void set(std::shared_ptr<ScreenSource> screen, std::shared_ptr<WindowList> windows,
         std::shared_ptr<InputInjector> injector) {
  auto &r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // If the registry held the last reference, the old backend is destroyed while the mutex is held,
  // so its destructor must not call back into ScreenBackends.
  if (screen) r.screen = std::move(screen);
  if (windows) r.windows = std::move(windows);
  if (injector) r.injector = std::move(injector);
}

// The returned pointers are the very objects installed, so a test can script the desktop and read
// back the recorded events.
Synthetic useSynthetic() {
  Synthetic s{std::make_shared<SyntheticDesktop>(), std::make_shared<RecordingInjector>()};
  set(s.desktop, s.desktop, s.injector);
  return s;
}
}  // namespace ScreenBackends

}  // namespace platform
