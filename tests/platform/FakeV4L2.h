// Scripted V4L2 devices behind the camera backend's seam: capabilities, formats and sizes,
// a busy or vanishing device, a driver that answers another size, and recorded pictures
// replayed in turn from the mapped buffers. The script stays reachable through a shared
// handle after the calls object went to the camera.
#pragma once

#include <linux/videodev2.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CameraV4L2.h"

namespace fakev4l2 {

// One scripted device. The test fills it in, and Calls reads it on every request, so a field
// changed later takes effect at the next call that looks at it.
struct Camera {
  std::string path = "/dev/video0";
  std::string stableId;
  std::string card = "Test Camera";
  std::string busInfo = "usb-0000:00:14.0-1";
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::map<uint32_t, std::vector<platform::CameraSize>> formats;  // pixel format -> sizes
  int openError = 0;            // -errno of open()
  bool busy = false;            // another program streams from it
  // Only the width is tested, so a script that sets it has to set the height too.
  platform::CameraSize answer;  // non-zero: S_FMT gives this size whatever was asked
  uint32_t extraStride = 0;     // bytes of padding after each YUYV row
  std::vector<std::vector<uint8_t>> recorded;  // pictures, replayed in turn
  // 0 flags none; 3 flags the 3rd, 6th and 9th picture.
  uint32_t errorFlagEvery = 0;  // every n-th picture carries V4L2_BUF_FLAG_ERROR
  // Negative means it stays. With 2, two pictures are delivered and the third VIDIOC_DQBUF fails;
  // with 0, the first one does.
  int vanishAfter = -1;         // gone (ENODEV) after this many pictures
};

// Shared between the test and Calls. Each method of Calls holds the mutex while it touches these
// fields, so a test that looks at them while a camera thread runs must lock it as well.
struct State {
  std::mutex mutex;
  std::vector<Camera> cameras;
  struct Open {
    int camera = 0;
    v4l2_pix_format pix{};
    // The memory that mmap hands out. Such a pointer holds only until the next VIDIOC_REQBUFS or
    // the close of the descriptor.
    std::vector<std::vector<uint8_t>> buffers;
    // Buffer indices waiting for a picture, oldest first.
    std::vector<uint32_t> queued;
    bool streaming = false;
    bool ownsQueue = false;
  };
  std::map<int, Open> open;
  int nextFd = 100;
  // Pictures delivered over all cameras and opens. It is not reset by a reopen, so replay, error
  // flags and vanishing carry on from the earlier count.
  int dequeued = 0;
  // mmap calls that succeeded minus munmap calls; 0 once each mapping has been given back.
  int maps = 0;
  bool vanished = false;
};

class Calls final : public platform::V4L2Calls {
 public:
  explicit Calls(std::shared_ptr<State> state) : s_(std::move(state)) {}

  std::vector<platform::V4L2Node> nodes() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    std::vector<platform::V4L2Node> out;
    // After the vanishing, cameras with a vanishAfter of 0 or more drop out of the list and the
    // others stay.
    for (const Camera &c : s_->cameras)
      if (!(s_->vanished && c.vanishAfter >= 0)) out.push_back({c.path, c.stableId});
    return out;
  }
  int open(const std::string &path) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    for (size_t i = 0; i < s_->cameras.size(); ++i) {
      const Camera &c = s_->cameras[i];
      if (c.path != path) continue;
      // A scripted error comes first, so it is returned even for a camera that has vanished.
      if (c.openError) return c.openError;
      if (s_->vanished && c.vanishAfter >= 0) return -ENODEV;
      const int fd = s_->nextFd++;
      s_->open[fd].camera = int(i);
      return fd;
    }
    return -ENOENT;
  }
  void close(int fd) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->open.erase(fd);
  }
  void *mmap(size_t length, int fd, off_t offset) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    auto it = s_->open.find(fd);
    // Undoes the offset given by VIDIOC_QUERYBUF: 33554432 / 16777216 is buffer 2.
    const size_t index = size_t(offset) / kOffsetStep;
    if (it == s_->open.end() || index >= it->second.buffers.size() || length > it->second.buffers[index].size())
      return nullptr;
    ++s_->maps;
    return it->second.buffers[index].data();
  }
  // Only the count changes; the memory belongs to the Open entry.
  void munmap(void *, size_t) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    --s_->maps;
  }
  int poll(int fd, int timeoutMs) override {
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      if (s_->vanished) return -ENODEV;
      auto it = s_->open.find(fd);
      if (it != s_->open.end() && it->second.streaming && !it->second.queued.empty()) {
        // A camera's pace, roughly: pictures come some milliseconds apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 1;
      }
    }
    // Reached with the lock released, so other threads can use the script meanwhile. The wait is
    // capped: a timeout of 1000 returns 0 after about 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 10)));
    return 0;
  }

  // Errors come back as negative errno values in the result, and errno itself is left alone. The
  // lock is held for the whole request.
  int ioctl(int fd, unsigned long request, void *arg) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    auto it = s_->open.find(fd);
    if (it == s_->open.end()) return -EBADF;
    State::Open &o = it->second;
    Camera &c = s_->cameras[size_t(o.camera)];
    if (s_->vanished && c.vanishAfter >= 0) return -ENODEV;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto *cap = static_cast<v4l2_capability *>(arg);
        // Zeroing first ends a name shorter than its field with a NUL, as the copies below bring
        // none.
        std::memset(cap, 0, sizeof *cap);
        // The kernel's fields need no terminating NUL when full.
        std::memcpy(cap->card, c.card.data(), std::min(c.card.size(), sizeof cap->card));
        std::memcpy(cap->bus_info, c.busInfo.data(), std::min(c.busInfo.size(), sizeof cap->bus_info));
        cap->capabilities = c.caps | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = c.caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto *d = static_cast<v4l2_fmtdesc *>(arg);
        // The formats come in ascending order of their pixel format code, the map's order, not in
        // the order the test added them. -EINVAL past the last one ends the caller's enumeration.
        if (d->index >= c.formats.size()) return -EINVAL;
        d->pixelformat = std::next(c.formats.begin(), d->index)->first;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto *f = static_cast<v4l2_frmsizeenum *>(arg);
        auto sizes = c.formats.find(f->pixel_format);
        if (sizes == c.formats.end() || f->index >= sizes->second.size()) return -EINVAL;
        f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        f->discrete.width = uint32_t(sizes->second[f->index].width);
        f->discrete.height = uint32_t(sizes->second[f->index].height);
        return 0;
      }
      case VIDIOC_S_FMT: {
        // A busy camera still opens and lists its formats; it refuses only here and in
        // VIDIOC_REQBUFS.
        if (c.busy) return -EBUSY;
        auto *f = static_cast<v4l2_format *>(arg);
        // An unknown format is replaced by the first one instead of being refused, as V4L2 drivers
        // do. This needs at least one entry in formats.
        if (!c.formats.count(f->fmt.pix.pixelformat)) f->fmt.pix.pixelformat = c.formats.begin()->first;
        if (c.answer.width > 0) {
          f->fmt.pix.width = uint32_t(c.answer.width);
          f->fmt.pix.height = uint32_t(c.answer.height);
        }
        const bool yuyv = f->fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV;
        // YUYV packs two pixels into 4 bytes, so an odd width rounds up: 641 pixels take 321 * 4 =
        // 1284 bytes, plus the padding. Other formats report no row length.
        f->fmt.pix.bytesperline = yuyv ? ((f->fmt.pix.width + 1) / 2) * 4 + c.extraStride : 0;
        f->fmt.pix.sizeimage = yuyv ? f->fmt.pix.bytesperline * f->fmt.pix.height
                                    : f->fmt.pix.width * f->fmt.pix.height * 2;
        // VIDIOC_REQBUFS sizes its buffers from this, so the format has to be set first; before
        // that sizeimage is 0 and the buffers are empty.
        o.pix = f->fmt.pix;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto *r = static_cast<v4l2_requestbuffers *>(arg);
        if (c.busy) return -EBUSY;
        // A count of 0 frees all buffers.
        o.buffers.assign(r->count, std::vector<uint8_t>(o.pix.sizeimage));
        o.queued.clear();
        o.ownsQueue = r->count > 0;
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= o.buffers.size()) return -EINVAL;
        b->length = uint32_t(o.buffers[b->index].size());
        b->m.offset = b->index * kOffsetStep;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= o.buffers.size()) return -EINVAL;
        o.queued.push_back(b->index);
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (!o.streaming || o.queued.empty()) return -EAGAIN;
        // Tested before a buffer is taken, so the failing call delivers nothing and leaves the
        // queue as it was.
        if (c.vanishAfter >= 0 && s_->dequeued >= c.vanishAfter) {
          s_->vanished = true;
          return -ENODEV;
        }
        b->index = o.queued.front();
        o.queued.erase(o.queued.begin());
        std::vector<uint8_t> &buffer = o.buffers[b->index];
        // With nothing recorded, the picture is the buffer itself, returned as it stands; the
        // address comparison below then skips the copy onto itself.
        const std::vector<uint8_t> &picture =
            c.recorded.empty() ? buffer : c.recorded[size_t(s_->dequeued) % c.recorded.size()];
        // A recording longer than the buffer is cut off; after a shorter one the rest of the
        // buffer keeps its old bytes.
        const size_t n = std::min(picture.size(), buffer.size());
        if (n > 0 && &picture != &buffer) std::memcpy(buffer.data(), picture.data(), n);
        b->bytesused = uint32_t(n);
        ++s_->dequeued;
        // The count has already gone up, so the first picture is number 1. A flagged picture still
        // carries its data.
        b->flags = c.errorFlagEvery && s_->dequeued % c.errorFlagEvery == 0 ? V4L2_BUF_FLAG_ERROR : 0;
        return 0;
      }
      case VIDIOC_STREAMON:
        o.streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        o.streaming = false;
        return 0;
      default:
        return -ENOTTY;
    }
  }

  // Offsets are only labels for buffer indices, so a buffer may be larger than a step. The product
  // is 32 bits wide: index 255 still fits, 256 would wrap to 0.
  static constexpr uint32_t kOffsetStep = 1u << 24;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace fakev4l2
