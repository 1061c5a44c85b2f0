// Camera capture, as the media layer's camera code needs it: a list of devices with their
// state and capture sizes, and one capture session at a time that delivers packed 4:2:2
// (YUY2) pictures on its own thread, one at a time, each held until given back.
//
// The synthetic camera is always there (tests, CI, the demo): a moving test pattern that
// carries its frame counter and capture time in the picture (optionally under detail an
// encoder cannot predict, for rate tests), and a script that makes it send nothing, die
// after some frames, deliver another size or be busy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// Packed 4:2:2, bytes Y0 Cb Y1 Cr: the only format the media layer asks for.
constexpr uint32_t kCameraFormatYuy2 = 0x79757673;

struct CameraSize {
  int width = 0, height = 0;
};

struct CameraDevice {
  std::string uniqueId;
  std::string name;
  bool connected = true;
  bool inUseByOther = false;  // another program holds it
  bool hasVideo = true;
  bool hasMuxed = false;
  std::vector<CameraSize> formats;  // capture sizes it offers
};

// One delivered picture; its memory stays valid until CameraBackend::releaseFrame.
struct CameraFrame {
  const uint8_t *data = nullptr;
  int width = 0, height = 0;
  int stride = 0;  // bytes between rows
  uint32_t pixelFormat = 0;
};

class CameraSink {
 public:
  virtual ~CameraSink() = default;
  // On the session's thread, one picture at a time; must return quickly.
  virtual void cameraFrame(CameraFrame *frame) = 0;
  // The session broke (device gone, taken over); no picture follows. Session's thread.
  virtual void cameraError(const char *description) = 0;
};

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  virtual const char *name() const = 0;
  virtual std::vector<CameraDevice> devices() = 0;
  // Opens the device for YUY2 pictures of width x height (0 x 0: its own size).
  // 0; -1 when the device is missing or held by another program; -2 when a session is
  // open already (a broken one too, until close()).
  virtual int open(const std::string &uniqueId, int width, int height, CameraSink *sink) = 0;
  // Starts delivery of an open session.
  virtual void start() = 0;
  // True while an open session delivers (false once it broke).
  virtual bool running() const = 0;
  // Stops delivery and closes the session; returns after the last callback has returned.
  // Must not be called from the sink's callbacks.
  virtual void close() = 0;
  // Gives back a picture that was delivered; each exactly once.
  virtual void releaseFrame(CameraFrame *frame) = 0;
};

// ---------------------------------------------------------------------------------------
// Test pattern stamp: a grid of 8 x 12 black/white cells, H/20 pixels square, centred in
// the picture (inside every band the send profiles keep), holding 96 bits in row order,
// most significant first: frame counter (32), capture time in microseconds (48, steady
// clock, wraps), CRC-16/CCITT of those 10 bytes (16).

struct CameraPatternStamp {
  uint32_t frameCounter = 0;
  uint64_t captureTimeUs = 0;  // low 48 bits
};

// The capture picture's window [x, y, w, h] shown scaled over the whole picture being
// read; the default (all zero) means the whole capture picture.
struct CameraPatternView {
  int captureWidth = 0, captureHeight = 0;
  int windowX = 0, windowY = 0, windowWidth = 0, windowHeight = 0;
};

// Draws the moving pattern with its stamp into a YUY2 picture (stride bytes a row).
// A non-zero `detailSeed` lays luma noise over the bars, new in every picture (from the seed
// and the frame counter, so the same inputs give the same picture): detail no encoder can
// predict, so it spends whatever rate it is given. The stamp cells stay clean.
void DrawCameraPattern(uint8_t *yuy2, int width, int height, int stride,
                       const CameraPatternStamp &stamp, uint32_t detailSeed = 0);
// Reads the stamp from a luma plane (pixelStep 1) or from YUY2 (pixelStep 2). False when
// the picture is too small to hold the cells or the check does not match.
bool ReadCameraPatternStamp(const uint8_t *luma, int pixelStep, int stride, int width,
                            int height, const CameraPatternView &view, CameraPatternStamp *out);
// Microseconds from a stamp's capture time to `nowUs` (same clock), across the 48-bit wrap.
int64_t CameraPatternAgeUs(const CameraPatternStamp &stamp, int64_t nowUs);
// The steady clock in microseconds, as the synthetic camera stamps it.
int64_t CameraClockUs();

// ---------------------------------------------------------------------------------------

struct SyntheticCameraScript {
  std::vector<CameraDevice> devices;  // empty: one "Synthetic Camera" (640x480, 1280x720)
  bool busy = false;                  // every device in use by another program
  bool sendNothing = false;           // opens and starts, never delivers
  int dieAfterFrames = -1;            // a runtime error after this many pictures
  CameraSize deliverSize;             // non-zero: deliver this size whatever was asked
  int framesPerSecond = 30;
  uint32_t detailSeed = 0;            // non-zero: the high-detail pattern (DrawCameraPattern)
  std::function<int64_t()> clockUs;   // capture time source; default CameraClockUs
};

class SyntheticCamera final : public CameraBackend {
 public:
  static constexpr int kPoolFrames = 4;  // pictures out at once; more are dropped

  SyntheticCamera();
  ~SyntheticCamera() override;

  // Takes effect at the next open (devices, busy, sizes) or at once (busy, dieAfterFrames
  // count from the session's start).
  void setScript(SyntheticCameraScript script);
  // Pictures delivered by the current or last session; pictures not yet given back.
  int framesDelivered() const { return delivered_.load(); }
  int framesHeld() const;
  CameraSize sessionSize() const;

  const char *name() const override { return "synthetic"; }
  std::vector<CameraDevice> devices() override;
  int open(const std::string &uniqueId, int width, int height, CameraSink *sink) override;
  void start() override;
  bool running() const override;
  void close() override;
  void releaseFrame(CameraFrame *frame) override;

 private:
  struct Slot {
    CameraFrame frame;
    std::vector<uint8_t> pixels;
    bool held = false;
  };
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  SyntheticCameraScript script_;
  bool open_ = false;
  bool running_ = false;
  bool stopping_ = false;
  CameraSink *sink_ = nullptr;
  CameraSize size_;
  Slot slots_[kPoolFrames];
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

}  // namespace platform
