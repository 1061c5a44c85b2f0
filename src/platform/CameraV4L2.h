// The V4L2 camera backend ("v4l2"): the machine's video capture nodes as the camera list,
// capture in YUYV, or in MJPEG decoded to YUYV where the camera offers the asked size only
// that way. Pictures are copied out of the driver's buffers into a small pool of our own,
// so the driver never starves while the media layer holds pictures and a picture held
// past close() stays valid.
//
// Every call into the kernel goes through V4L2Calls, a narrow seam that tests replace with
// scripted devices and recorded buffers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Camera.h"

namespace platform {

// One capture node and the name that stays the same across plugs (its /dev/v4l/by-id
// link), empty when it has none.
struct V4L2Node {
  std::string path;
  std::string stableId;
};

// The kernel calls the backend makes. Results follow the system calls, with -errno in
// place of -1 and errno.
class V4L2Calls {
 public:
  virtual ~V4L2Calls() = default;
  virtual std::vector<V4L2Node> nodes() = 0;
  virtual int open(const std::string &path) = 0;  // a descriptor, or -errno
  virtual void close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void *arg) = 0;  // 0, or -errno
  virtual void *mmap(size_t length, int fd, off_t offset) = 0;     // null on failure
  virtual void munmap(void *address, size_t length) = 0;
  // Waits for a picture: > 0 ready, 0 nothing within timeoutMs, -errno when the device
  // failed (unplugged: -ENODEV).
  virtual int poll(int fd, int timeoutMs) = 0;
};

// The real kernel: /dev/video* nodes, the by-id links, ioctl, mmap and poll.
std::unique_ptr<V4L2Calls> SystemV4L2Calls();

// Decodes one MJPEG picture into YUYV of exactly width x height (rows `stride` bytes
// apart); false for a picture that is broken or of another size.
class CameraJpegDecoder {
 public:
  virtual ~CameraJpegDecoder() = default;
  virtual bool decode(const uint8_t *jpeg, size_t length, int width, int height, uint8_t *yuy2,
                      int stride) = 0;
};
using CameraJpegDecoderFactory = std::function<std::unique_ptr<CameraJpegDecoder>()>;

class V4L2Camera final : public CameraBackend {
 public:
  static constexpr int kPoolFrames = 4;       // pictures out at once; more are dropped
  static constexpr int kDriverBuffers = 4;    // buffers queued with the driver
  static constexpr int kMaxDimension = 8192;  // a size beyond is refused

  // Without a decoder factory, MJPEG-only sizes are not offered.
  explicit V4L2Camera(std::unique_ptr<V4L2Calls> calls, CameraJpegDecoderFactory jpeg = nullptr);
  ~V4L2Camera() override;

  const char *name() const override { return "v4l2"; }
  std::vector<CameraDevice> devices() override;
  int open(const std::string &uniqueId, int width, int height, CameraSink *sink) override;
  void start() override;
  bool running() const override;
  void close() override;
  void releaseFrame(CameraFrame *frame) override;

  // What the open session delivers (for the tests and the log).
  CameraSize sessionSize() const;
  uint32_t sessionFormat() const;  // the V4L2 pixel format fetched from the driver
  int framesDelivered() const { return delivered_.load(); }
  int framesDropped() const { return dropped_.load(); }
  int framesHeld() const;

 private:
  struct Slot {
    CameraFrame frame;
    std::vector<uint8_t> pixels;
    bool held = false;
  };
  struct Mapped {
    void *address = nullptr;
    size_t length = 0;
  };
  struct Probe;
  Probe probe(const V4L2Node &node);
  void run();
  void unmapAll();
  void closeDevice();  // mutex_ held

  std::unique_ptr<V4L2Calls> calls_;
  CameraJpegDecoderFactory jpegFactory_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool open_ = false, running_ = false, stopping_ = false;
  CameraSink *sink_ = nullptr;
  CameraSize size_;
  int stride_ = 0;      // of the driver's YUYV rows
  uint32_t format_ = 0;
  std::unique_ptr<CameraJpegDecoder> decoder_;
  std::vector<Mapped> mapped_;
  Slot slots_[kPoolFrames];
  std::atomic<int> delivered_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace platform
