/*
 * Draws colour bars carrying a stamp of black and white cells, reads that stamp back from a
 * possibly scaled or cropped picture, and runs a camera that delivers such pictures from its own
 * thread. The stamp holds a frame counter and a capture time, so a receiver can detect lost
 * pictures and measure delay. A session goes through open, start and close; each picture is lent
 * to the sink in a slot until releaseFrame returns it. mutex_ guards the script, slots and session
 * state, and the thread lets go of it while it calls the sink.
 */
#include "platform/Camera.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/Thread.h"

namespace platform {

namespace {

// 96 cells carry 12 bytes, one byte per row of cells.
constexpr int kStampCols = 8, kStampRows = 12, kStampBits = kStampCols * kStampRows;
constexpr uint8_t kWhite = 235, kBlack = 16;
// The stamp has room for 48 bits of microseconds, which wrap after almost nine years.
constexpr uint64_t kTimeMask = (uint64_t(1) << 48) - 1;

// 75% colour bars in Y, Cb, Cr: white, yellow, cyan, green, magenta, red, blue, black.
constexpr uint8_t kBars[8][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44},
                                 {112, 72, 58},   {84, 184, 198}, {65, 100, 212},
                                 {35, 212, 114},  {16, 128, 128}};

// Bitwise CRC, high bit first. Because it starts from a nonzero value, ten zero bytes do not give
// a zero CRC, so an all-black area is not taken for a stamp.
uint16_t Crc16(const uint8_t *p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// The 12 bytes of a stamp: counter and time big-endian, then their CRC.
void StampBytes(const CameraPatternStamp &s, uint8_t out[12]) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(s.frameCounter >> (24 - 8 * i));
  const uint64_t t = s.captureTimeUs & kTimeMask;
  for (int i = 0; i < 6; ++i) out[4 + i] = uint8_t(t >> (40 - 8 * i));
  const uint16_t crc = Crc16(out, 10);
  out[10] = uint8_t(crc >> 8);
  out[11] = uint8_t(crc);
}

struct StampGeometry {
  int cell, x0, y0;
};

// Shared by the drawing and the reading side, which must agree on it to the pixel. For 640x480 the
// cell is 24 pixels and the stamp starts at (224, 96). x0 is made even so that the stamp begins on
// a pair of pixels sharing chroma.
StampGeometry Geometry(int width, int height) {
  StampGeometry g;
  g.cell = std::max(1, height / 20);
  g.x0 = ((width - kStampCols * g.cell) / 2) & ~1;
  g.y0 = (height - kStampRows * g.cell) / 2;
  return g;
}

}  // namespace

int64_t CameraClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Subtracting modulo 2^48 stays right across the wrap: a stamp taken 10 before it and read 5 after
// it gives 15. `nowUs` must come from the clock that made the stamp; an earlier time gives a huge
// age, not a negative one.
int64_t CameraPatternAgeUs(const CameraPatternStamp &stamp, int64_t nowUs) {
  return int64_t((uint64_t(nowUs) - stamp.captureTimeUs) & kTimeMask);
}

void DrawCameraPattern(uint8_t *yuy2, int width, int height, int stride,
                       const CameraPatternStamp &stamp, uint32_t detailSeed) {
  // Bars scroll 4 pixels a frame, so consecutive pictures differ everywhere.
  const int barWidth = std::max(2, width / 8);
  // The remainder is taken before multiplying, which keeps the shift below four widths. At width
  // 640 a bar is 80 pixels wide, so the picture moves by one bar in 20 frames.
  const int shift = int(stamp.frameCounter % uint32_t(width > 0 ? width : 1)) * 4;
  for (int y = 0; y < height; ++y) {
    uint8_t *row = yuy2 + size_t(y) * size_t(stride);
    // xorshift32 per row; its state must never be zero.
    uint32_t noise = detailSeed == 0 ? 0
                                     : (detailSeed * 0x9E3779B1u ^ stamp.frameCounter * 0x85EBCA6Bu ^
                                        uint32_t(y) * 0xC2B2AE35u) | 1u;
    // Adds -8 to +7 to the luma and stays within 16 to 235. With seed 0 the noise stays 0 and the
    // bars stay flat; otherwise the same seed, counter and row repeat the same noise.
    auto detail = [&](uint8_t luma) -> uint8_t {
      if (noise == 0) return luma;
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      return uint8_t(std::clamp(int(luma) + int(noise & 15) - 8, 16, 235));
    };
    // Two pixels share four bytes (Y, Cb, Y, Cr) and take the bar of the left one. An odd width
    // still writes the chroma of a full last pair, so the stride must have room for it.
    for (int x = 0; x < width; x += 2) {
      const uint8_t *c = kBars[((x + shift) / barWidth) % 8];
      uint8_t *p = row + size_t(x) * 2;
      p[0] = detail(c[0]);
      p[1] = c[1];
      if (x + 1 < width) p[2] = detail(c[0]);
      p[3] = c[2];
    }
  }
  const StampGeometry g = Geometry(width, height);
  if (g.x0 < 0 || g.y0 < 0) return;
  uint8_t bytes[12];
  StampBytes(stamp, bytes);
  for (int bit = 0; bit < kStampBits; ++bit) {
    // The highest bit of each byte comes first: bit 10 is bit 5 of byte 1, drawn in column 2 of
    // row 1.
    const uint8_t luma = (bytes[bit / 8] >> (7 - bit % 8)) & 1 ? kWhite : kBlack;
    const int cx = g.x0 + (bit % kStampCols) * g.cell, cy = g.y0 + (bit / kStampCols) * g.cell;
    for (int y = cy; y < cy + g.cell; ++y) {
      uint8_t *row = yuy2 + size_t(y) * size_t(stride);
      for (int x = cx; x < cx + g.cell; ++x) {
        row[size_t(x) * 2] = luma;
        row[size_t(x) * 2 + 1] = 128;  // neutral chroma under the cells
      }
    }
  }
}

// Maps each cell centre from capture coordinates through the view's window into the picture,
// averages the luma there and accepts the bits only if the CRC agrees. `pixelStep` is the distance
// in bytes between luma samples, 2 for YUY2. `out` is written only on success.
bool ReadCameraPatternStamp(const uint8_t *luma, int pixelStep, int stride, int width,
                            int height, const CameraPatternView &viewIn,
                            CameraPatternStamp *out) {
  if (luma == nullptr || width <= 0 || height <= 0 || pixelStep <= 0) return false;
  CameraPatternView view = viewIn;
  // Without a capture size the picture is taken to be the whole capture, unscaled.
  if (view.captureWidth <= 0 || view.captureHeight <= 0) {
    view = CameraPatternView{width, height, 0, 0, width, height};
  }
  if (view.windowWidth <= 0 || view.windowHeight <= 0) return false;
  const StampGeometry g = Geometry(view.captureWidth, view.captureHeight);
  // One cell's size in the picture read, and the half-width of the square averaged at
  // each cell's centre (a quarter of the cell, so edges blurred by scaling stay out).
  const double sx = double(width) / view.windowWidth, sy = double(height) / view.windowHeight;
  // A 640x480 capture shown at 320x240 has cells of 12 pixels, so the radius is 3 and 7x7 samples
  // are averaged.
  const int rx = int(g.cell * sx / 4), ry = int(g.cell * sy / 4);
  if (g.cell * sx < 2 || g.cell * sy < 2) return false;
  uint8_t bytes[12] = {};
  for (int bit = 0; bit < kStampBits; ++bit) {
    const double cx = g.x0 + ((bit % kStampCols) + 0.5) * g.cell;
    const double cy = g.y0 + ((bit / kStampCols) + 0.5) * g.cell;
    const int px = int((cx - view.windowX) * sx), py = int((cy - view.windowY) * sy);
    // One cell outside the picture fails the whole read, since the CRC needs every bit.
    if (px - rx < 0 || py - ry < 0 || px + rx >= width || py + ry >= height) return false;
    unsigned sum = 0, n = 0;
    for (int y = py - ry; y <= py + ry; ++y)
      for (int x = px - rx; x <= px + rx; ++x, ++n)
        sum += luma[size_t(y) * size_t(stride) + size_t(x) * size_t(pixelStep)];
    // The threshold is 125, midway between the two cell values, which tolerates moderate changes
    // of contrast.
    if (sum / n >= (kWhite + kBlack) / 2) bytes[bit / 8] |= uint8_t(0x80 >> (bit % 8));
  }
  if (Crc16(bytes, 10) != (uint16_t(bytes[10]) << 8 | bytes[11])) return false;
  CameraPatternStamp s;
  for (int i = 0; i < 4; ++i) s.frameCounter = s.frameCounter << 8 | bytes[i];
  for (int i = 0; i < 6; ++i) s.captureTimeUs = s.captureTimeUs << 8 | bytes[4 + i];
  *out = s;
  return true;
}

// ---------------------------------------------------------------------------------------

namespace {

std::vector<CameraDevice> DefaultDevices() {
  CameraDevice d;
  d.uniqueId = "synthetic-camera-0";
  d.name = "Synthetic Camera";
  d.formats = {{640, 480}, {1280, 720}};
  return {d};
}

}  // namespace

SyntheticCamera::SyntheticCamera() = default;

SyntheticCamera::~SyntheticCamera() { close(); }

// The thread reads the script anew for each picture, so most changes reach a running session; the
// picture size is settled in open().
void SyntheticCamera::setScript(SyntheticCameraScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

int SyntheticCamera::framesHeld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Slot &s : slots_) n += s.held ? 1 : 0;
  return n;
}

CameraSize SyntheticCamera::sessionSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

std::vector<CameraDevice> SyntheticCamera::devices() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CameraDevice> list = script_.devices.empty() ? DefaultDevices() : script_.devices;
  if (script_.busy)
    for (CameraDevice &d : list) d.inUseByOther = true;
  return list;
}

// Returns 0, -2 when a session is already open, or -1 when the device is unknown, disconnected or
// in use, or the sink is null. No picture flows until start().
int SyntheticCamera::open(const std::string &uniqueId, int width, int height, CameraSink *sink) {
  // devices() takes mutex_ itself, so it has to run before the lock below.
  std::vector<CameraDevice> list = devices();
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return -2;
  const auto it = std::find_if(list.begin(), list.end(), [&](const CameraDevice &d) {
    return d.uniqueId == uniqueId && d.connected && !d.inUseByOther;
  });
  if (it == list.end() || sink == nullptr) return -1;
  CameraSize size{width, height};
  // The size is the requested one, else the device's first format, else 640x480; a size in the
  // script overrides them all.
  if (size.width <= 0 || size.height <= 0)
    size = it->formats.empty() ? CameraSize{640, 480} : it->formats.front();
  if (script_.deliverSize.width > 0 && script_.deliverSize.height > 0) size = script_.deliverSize;
  // Pictures still held from an earlier session keep their memory; free ones of another
  // size are dropped.
  for (Slot &s : slots_) {
    if (!s.held && (s.frame.width != size.width || s.frame.height != size.height)) {
      s.pixels.clear();
      s.pixels.shrink_to_fit();
      s.frame = CameraFrame{};
    }
  }
  size_ = size;
  sink_ = sink;
  open_ = true;
  running_ = false;
  stopping_ = false;
  delivered_ = 0;
  return 0;
}

void SyntheticCamera::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a scripted disconnect running_ is false but the ended thread is still joinable, so a
  // restart needs close() and open() first.
  if (!open_ || running_ || thread_.joinable()) return;
  running_ = true;
  thread_ = StartNamedThread("SyntheticCam", [this] { run(); });
}

bool SyntheticCamera::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ && running_;
}

// The thread is moved out under the lock but joined without it, because run() needs mutex_ to
// finish. sink_ is cleared only after the join, so the thread never picks up a null sink. Calling
// this from a sink callback would make the thread join itself.
void SyntheticCamera::close() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    finished = std::move(thread_);
  }
  if (finished.joinable()) finished.join();
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  running_ = false;
  sink_ = nullptr;
}

// Pointers that match no held slot are ignored. A frame may come back after close(), since the
// slots outlive the session.
void SyntheticCamera::releaseFrame(CameraFrame *frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot &s : slots_) {
    if (&s.frame == frame && s.held) {
      s.held = false;
      return;
    }
  }
}

void SyntheticCamera::run() {
  uint32_t counter = 0;
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const int fps = std::max(1, script_.framesPerSecond);
    // Deadlines follow from the previous deadline, not from the current time, so drawing time does
    // not add up to drift. After a slow sink the waits return at once until the schedule is caught
    // up.
    next += std::chrono::microseconds(1000000 / fps);
    wake_.wait_until(lock, next, [this] { return stopping_; });
    if (stopping_) break;
    // Catches a limit of 0 and one lowered during the session; otherwise the check after delivery
    // ends the run.
    if (script_.dieAfterFrames >= 0 && delivered_ >= script_.dieAfterFrames) {
      // Unplugged: the session stays open but delivers nothing more until closed.
      running_ = false;
      CameraSink *sink = sink_;
      lock.unlock();
      sink->cameraError("The synthetic camera was disconnected.");
      return;
    }
    if (script_.sendNothing) continue;
    // The number is used up even when the picture is dropped, so the receiver sees a gap, while
    // delivered_ counts only pictures handed over.
    const uint32_t tick = counter++;
    // A free slot of this size (or an empty one); none free: the picture is dropped, as a
    // real camera drops when its consumer holds every buffer.
    Slot *slot = nullptr;
    for (Slot &s : slots_) {
      if (!s.held && (s.pixels.empty() ||
                      (s.frame.width == size_.width && s.frame.height == size_.height))) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) continue;
    // Whole pixel pairs: width 640 gives 1280 bytes, width 641 gives 1284.
    const int stride = ((size_.width + 1) / 2) * 4;
    slot->pixels.resize(size_t(stride) * size_t(size_.height));
    slot->frame = CameraFrame{slot->pixels.data(), size_.width, size_.height, stride,
                              kCameraFormatYuy2};
    CameraPatternStamp stamp;
    stamp.frameCounter = tick;
    // The script's clock runs with mutex_ held, so it must not call back into the camera.
    stamp.captureTimeUs = uint64_t(script_.clockUs ? script_.clockUs() : CameraClockUs());
    DrawCameraPattern(slot->pixels.data(), size_.width, size_.height, stride, stamp,
                      script_.detailSeed);
    // Marked before unlocking, because the sink may release the frame from within its callback.
    slot->held = true;
    CameraSink *sink = sink_;
    CameraFrame *frame = &slot->frame;
    lock.unlock();
    sink->cameraFrame(frame);
    lock.lock();
    ++delivered_;
    // With a limit of 3 the error follows directly after the third picture, without waiting for
    // another tick.
    if (script_.dieAfterFrames >= 0 && delivered_ >= script_.dieAfterFrames) {
      running_ = false;
      lock.unlock();
      sink->cameraError("The synthetic camera was disconnected.");
      return;
    }
  }
}

}  // namespace platform
