/*
 * Lists the machine's V4L2 capture nodes as cameras and runs one capture session at a time on its
 * own thread. open() probes the nodes, settles format and size with the driver, then maps and
 * queues its buffers; start() launches the thread. That thread waits for a buffer, copies or
 * decodes it into a pool slot, requeues the buffer and hands the slot to the sink, which returns
 * it through releaseFrame(). mutex_ guards the session state and the slots' held flags, and is
 * free during sink callbacks. A session that breaks while streaming stays open until close().
 */
#include "platform/CameraV4L2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Thread.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// The capture thread looks at stopping_ once per wait, so this also bounds how long close() waits
// for an idle camera.
constexpr int kPollMs = 100;
// DQBUF failing with EIO is a picture lost to the transport; this many in a row is a
// device that no longer works.
constexpr int kMaxIoErrors = 10;
const CameraSize kProfileSizes[] = {{640, 480}, {1280, 720}};

// The driver fills fixed-size arrays, so the search for the terminator stops at the array's end.
std::string Text(const uint8_t *bytes, size_t size) {
  return std::string(reinterpret_cast<const char *>(bytes), strnlen(reinterpret_cast<const char *>(bytes), size));
}

bool Has(const std::vector<CameraSize> &sizes, int w, int h) {
  return std::any_of(sizes.begin(), sizes.end(), [&](const CameraSize &s) { return s.width == w && s.height == h; });
}

// Drops zero, oversized and repeated sizes and keeps the order of arrival, which matters because
// open() takes the first listed size as the default.
void AddSize(std::vector<CameraSize> *sizes, int w, int h) {
  if (w > 0 && h > 0 && w <= V4L2Camera::kMaxDimension && h <= V4L2Camera::kMaxDimension && !Has(*sizes, w, h))
    sizes->push_back({w, h});
}

// Two pixels share four bytes, so an odd width is rounded up to a whole pair: 640 gives 1280
// bytes, 641 gives 1284.
int YuyvStride(int width) { return ((width + 1) / 2) * 4; }

class SystemCalls final : public V4L2Calls {
 public:
  std::vector<V4L2Node> nodes() override {
    std::vector<std::pair<int, V4L2Node>> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/dev", ec)) {
      const std::string name = entry.path().filename().string();
      // Accepts "video" followed by digits alone: "video10" passes, while "video" and "video-cam"
      // do not.
      if (name.rfind("video", 0) != 0 || name.size() == 5 ||
          name.find_first_not_of("0123456789", 5) != std::string::npos)
        continue;
      found.push_back({std::atoi(name.c_str() + 5), V4L2Node{entry.path().string(), ""}});
    }
    // Sorts by number, since directory order is unspecified and a text sort would put video10
    // before video2.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<V4L2Node> out;
    for (auto &f : found) {
      // Both sides are resolved to real paths, so a by-id link matches whichever way it is
      // written. Without a match stableId stays empty and probe() builds an id of its own.
      const fs::path target = fs::canonical(f.second.path, ec);
      for (const auto &link : fs::directory_iterator("/dev/v4l/by-id", ec)) {
        std::error_code linkError;
        if (fs::canonical(link.path(), linkError) == target && !linkError) {
          f.second.stableId = link.path().filename().string();
          break;
        }
      }
      out.push_back(std::move(f.second));
    }
    return out;
  }
  int open(const std::string &path) override {
    // O_NONBLOCK makes VIDIOC_DQBUF return EAGAIN instead of blocking when no picture is ready;
    // run() relies on that to keep checking for a stop.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void *arg) override {
    int r;
    // A signal can interrupt the call before it has done its work, so EINTR is retried here and
    // does not reach the callers.
    do r = ::ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r == -1 ? -errno : 0;
  }
  void *mmap(size_t length, int fd, off_t offset) override {
    void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return p == MAP_FAILED ? nullptr : p;
  }
  void munmap(void *address, size_t length) override { ::munmap(address, length); }
  int poll(int fd, int timeoutMs) override {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    // An interrupted wait is reported as a timeout; run() then checks stopping_ and waits again.
    if (r < 0) return errno == EINTR ? 0 : -errno;
    if (r == 0) return 0;
    // Error bits are tested before readiness, so a device that reports both counts as failed.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -ENODEV;
    return 1;
  }
};

}  // namespace

std::unique_ptr<V4L2Calls> SystemV4L2Calls() { return std::make_unique<SystemCalls>(); }

// The format flags are kept apart from the size lists because a driver may offer a format without
// enumerating sizes for it. Such a camera still counts as having video, and open() can try a size
// on it.
struct V4L2Camera::Probe {
  bool camera = false;  // a capture node at all (else not listed)
  CameraDevice device;
  bool yuyv = false, mjpeg = false;
  std::vector<CameraSize> yuyvSizes, mjpegSizes;
};

V4L2Camera::V4L2Camera(std::unique_ptr<V4L2Calls> calls, CameraJpegDecoderFactory jpeg)
    : calls_(std::move(calls)), jpegFactory_(std::move(jpeg)) {}

V4L2Camera::~V4L2Camera() { close(); }

// Opens the node for the length of the queries and closes it again, without touching session
// state, so devices() and open() call it without mutex_.
V4L2Camera::Probe V4L2Camera::probe(const V4L2Node &node) {
  Probe p;
  // The by-id name is preferred. Without one the path serves until QUERYCAP answers, when an id
  // made of bus position and card name replaces it.
  p.device.uniqueId = node.stableId.empty() ? node.path : node.stableId;
  p.device.name = node.path;
  p.device.hasVideo = false;
  const int fd = calls_->open(node.path);
  if (fd < 0) {
    // Gone between the listing and now, or not ours to open: shown as such, not usable.
    p.camera = true;
    p.device.connected = fd == -EBUSY;
    p.device.inUseByOther = fd == -EBUSY;
    return p;
  }
  v4l2_capability cap{};
  if (calls_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
    // `capabilities` covers the whole physical device, `device_caps` just this node. Using the
    // former where the latter exists would make a camera's metadata node look like a capture node.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    // Metadata, output and codec nodes are no cameras.
    p.camera = (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
    const std::string card = Text(cap.card, sizeof cap.card);
    if (!card.empty()) p.device.name = card;
    if (node.stableId.empty())
      p.device.uniqueId = "v4l2:" + Text(cap.bus_info, sizeof cap.bus_info) + ":" + card;
  }
  if (p.camera) {
    // Enumeration normally ends with the driver's error past the last entry; the limits here and
    // on sizes stop a driver that never reports one.
    for (uint32_t i = 0; i < 64; ++i) {
      v4l2_fmtdesc desc{};
      desc.index = i;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (calls_->ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
      const bool yuyv = desc.pixelformat == V4L2_PIX_FMT_YUYV;
      const bool mjpeg = (desc.pixelformat == V4L2_PIX_FMT_MJPEG || desc.pixelformat == V4L2_PIX_FMT_JPEG) &&
                         jpegFactory_ != nullptr;
      if (!yuyv && !mjpeg) continue;
      (yuyv ? p.yuyv : p.mjpeg) = true;
      std::vector<CameraSize> &sizes = yuyv ? p.yuyvSizes : p.mjpegSizes;
      for (uint32_t k = 0; k < 256; ++k) {
        v4l2_frmsizeenum size{};
        size.index = k;
        size.pixel_format = desc.pixelformat;
        if (calls_->ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          AddSize(&sizes, int(size.discrete.width), int(size.discrete.height));
          continue;
        }
        // A range: the capture profiles' sizes it holds.
        for (const CameraSize &s : kProfileSizes)
          if (uint32_t(s.width) >= size.stepwise.min_width && uint32_t(s.width) <= size.stepwise.max_width &&
              uint32_t(s.height) >= size.stepwise.min_height && uint32_t(s.height) <= size.stepwise.max_height)
            AddSize(&sizes, s.width, s.height);
        // A range is described by a single entry, so there is no next index to ask for.
        break;
      }
    }
    p.device.hasVideo = p.yuyv || p.mjpeg;
    // YUYV sizes go first, so the default size in open() comes from them when there are any;
    // AddSize drops the sizes MJPEG repeats.
    for (const CameraSize &s : p.yuyvSizes) AddSize(&p.device.formats, s.width, s.height);
    for (const CameraSize &s : p.mjpegSizes) AddSize(&p.device.formats, s.width, s.height);
    // Another program streaming from it owns its buffer queue: asking for none says so
    // without disturbing it.
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    p.device.inUseByOther = calls_->ioctl(fd, VIDIOC_REQBUFS, &none) == -EBUSY;
  }
  calls_->close(fd);
  return p;
}

std::vector<CameraDevice> V4L2Camera::devices() {
  std::vector<CameraDevice> list;
  for (const V4L2Node &node : calls_->nodes()) {
    Probe p = probe(node);
    if (p.camera) list.push_back(std::move(p.device));
  }
  return list;
}

// Checks open_ twice: probing talks to every node up to the match and runs without the lock, so
// another thread may have opened a session by the time the lock is taken again.
int V4L2Camera::open(const std::string &uniqueId, int width, int height, CameraSink *sink) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) return -2;
  }
  if (sink == nullptr) return -1;
  Probe found;
  std::string path;
  for (const V4L2Node &node : calls_->nodes()) {
    Probe p = probe(node);
    if (p.camera && p.device.uniqueId == uniqueId) {
      found = std::move(p);
      path = node.path;
      break;
    }
  }
  if (path.empty() || !found.device.connected || found.device.inUseByOther || !found.device.hasVideo) return -1;
  if (width <= 0 || height <= 0) {
    const CameraSize s = found.device.formats.empty() ? CameraSize{640, 480} : found.device.formats.front();
    width = s.width;
    height = s.height;
  }
  // The asked size in YUYV, else in MJPEG; else whichever the camera has, at the size the
  // driver makes of the asked one.
  uint32_t format = V4L2_PIX_FMT_YUYV;
  // Example: asked for 1280x720 with YUYV listed at 640x480 only and MJPEG at 1280x720, this picks
  // MJPEG. If neither lists the size, YUYV is kept when the camera has it.
  if (!Has(found.yuyvSizes, width, height) && (Has(found.mjpegSizes, width, height) || !found.yuyv))
    format = V4L2_PIX_FMT_MJPEG;

  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return -2;
  const int fd = calls_->open(path);
  if (fd < 0) return -1;
  // Stored before the first fail(), because closeDevice() works on fd_ and does nothing while it
  // is negative.
  fd_ = fd;
  auto fail = [this] {
    closeDevice();
    return -1;
  };
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = uint32_t(width);
  f.fmt.pix.height = uint32_t(height);
  f.fmt.pix.pixelformat = format;
  f.fmt.pix.field = V4L2_FIELD_ANY;
  // The driver may succeed with other values than asked and writes them back into f, so everything
  // below uses f and not width and height.
  if (calls_->ioctl(fd, VIDIOC_S_FMT, &f) != 0) return fail();
  // What the driver made of it: the format must be the one asked, the size sane.
  const v4l2_pix_format &pix = f.fmt.pix;
  if (pix.pixelformat != format && !(format == V4L2_PIX_FMT_MJPEG && pix.pixelformat == V4L2_PIX_FMT_JPEG))
    return fail();
  if (pix.width == 0 || pix.height == 0 || pix.width > uint32_t(kMaxDimension) || pix.height > uint32_t(kMaxDimension))
    return fail();
  const int w = int(pix.width), h = int(pix.height);
  int stride = int(pix.bytesperline);
  if (format == V4L2_PIX_FMT_YUYV) {
    // The driver's rows may be padded but never shorter than the packed row; run() copies a packed
    // row's length from each.
    if (stride == 0) stride = YuyvStride(w);
    if (stride < YuyvStride(w) || stride > 4 * kMaxDimension) return fail();
  }
  if (format != V4L2_PIX_FMT_YUYV) {
    decoder_ = jpegFactory_ ? jpegFactory_() : nullptr;
    if (!decoder_) return fail();
  }

  v4l2_requestbuffers req{};
  req.count = kDriverBuffers;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  // The driver may grant another number of buffers than asked and writes it to req.count, which
  // the loop follows.
  if (calls_->ioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) return fail();
  for (uint32_t i = 0; i < req.count && i < 32; ++i) {
    v4l2_buffer b{};
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (calls_->ioctl(fd, VIDIOC_QUERYBUF, &b) != 0 || b.length == 0) return fail();
    void *address = calls_->mmap(b.length, fd, off_t(b.m.offset));
    if (address == nullptr) return fail();
    // Recorded before queueing so that fail() unmaps this buffer too. Entries are pushed in index
    // order, which lets run() look up mapped_ by the index the driver returns.
    mapped_.push_back({address, b.length});
    if (calls_->ioctl(fd, VIDIOC_QBUF, &b) != 0) return fail();
  }

  // Pictures still held from an earlier session keep their memory; free ones of another
  // size are dropped.
  for (Slot &s : slots_) {
    // A held slot is left alone even when its size differs, since the sink still reads its memory.
    if (!s.held && (s.frame.width != w || s.frame.height != h)) {
      s.pixels.clear();
      s.pixels.shrink_to_fit();
      s.frame = CameraFrame{};
    }
  }
  size_ = {w, h};
  stride_ = stride;
  format_ = pix.pixelformat;
  sink_ = sink;
  open_ = true;
  running_ = stopping_ = false;
  delivered_ = 0;
  dropped_ = 0;
  return 0;
}

void V4L2Camera::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A broken session has running_ false but its thread is not yet joined, so joinable() keeps it
  // from being restarted before close().
  if (!open_ || running_ || thread_.joinable()) return;
  running_ = true;
  thread_ = StartNamedThread("V4L2Cam", [this] { run(); });
}

bool V4L2Camera::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ && running_;
}

// Safe to repeat, and also run by the destructor. The thread is moved out under the lock but
// joined without it, because run() takes mutex_ itself and the join would otherwise never finish.
// The device is torn down only after the join, as the thread reads the mapped buffers unlocked.
void V4L2Camera::close() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    finished = std::move(thread_);
  }
  if (finished.joinable()) finished.join();
  std::lock_guard<std::mutex> lock(mutex_);
  closeDevice();
  open_ = running_ = false;
  sink_ = nullptr;
}

// The order matters: streaming stops first so the driver no longer fills the buffers, then the
// mappings go, then the driver is asked to free the buffers, which it may refuse while they are
// mapped. Also cleans up a half-finished open().
void V4L2Camera::closeDevice() {
  if (fd_ < 0) return;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  calls_->ioctl(fd_, VIDIOC_STREAMOFF, &type);
  unmapAll();
  v4l2_requestbuffers none{};
  none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  none.memory = V4L2_MEMORY_MMAP;
  calls_->ioctl(fd_, VIDIOC_REQBUFS, &none);
  calls_->close(fd_);
  fd_ = -1;
  decoder_.reset();
}

void V4L2Camera::unmapAll() {
  for (const Mapped &m : mapped_) calls_->munmap(m.address, m.length);
  mapped_.clear();
}

// Matches by address, so a null or unknown pointer, or a picture already given back, changes
// nothing. Works after close() as well, since the slots belong to the camera and not to the
// session.
void V4L2Camera::releaseFrame(CameraFrame *frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot &s : slots_) {
    if (&s.frame == frame && s.held) {
      s.held = false;
      return;
    }
  }
}

CameraSize V4L2Camera::sessionSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

uint32_t V4L2Camera::sessionFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return format_;
}

int V4L2Camera::framesHeld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Slot &s : slots_) n += s.held ? 1 : 0;
  return n;
}

void V4L2Camera::run() {
  // Set by open() and left alone until close() has joined this thread.
  const int fd = fd_;
  const int w = size_.width, h = size_.height, driverStride = stride_;
  const bool yuyv = format_ == V4L2_PIX_FMT_YUYV;
  CameraSink *sink = sink_;
  // running_ is cleared before the sink hears of the error, so running() already answers false
  // inside the callback. The lock is released first because that call would take it too.
  auto broke = [&](const char *why) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    sink->cameraError(why);
  };
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (calls_->ioctl(fd, VIDIOC_STREAMON, &type) != 0) return broke("The camera cannot start streaming.");
  const int stride = YuyvStride(w);
  int ioErrors = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    const int ready = calls_->poll(fd, kPollMs);
    if (ready == 0) continue;
    if (ready < 0) return broke("The camera was disconnected.");
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    const int got = calls_->ioctl(fd, VIDIOC_DQBUF, &b);
    if (got == -EAGAIN) continue;
    // Nine EIO results are skipped and the tenth falls through to the error below; a successful
    // dequeue resets the count.
    if (got == -EIO && ++ioErrors < kMaxIoErrors) continue;
    if (got != 0) return broke("The camera was disconnected.");
    ioErrors = 0;
    if (b.index >= mapped_.size()) {
      ++dropped_;
      continue;
    }
    const uint8_t *data = static_cast<const uint8_t *>(mapped_[b.index].address);
    // The driver's byte count is capped at the mapping's length, so neither the copy nor the
    // decoder reads past the mapped memory.
    const size_t used = std::min<size_t>(b.bytesused, mapped_[b.index].length);

    Slot *slot = nullptr;
    {
      // The lock covers the choice of slot only; copying or decoding runs without it, so
      // releaseFrame() and running() need not wait for a picture. With every slot held, slot stays
      // null and the picture is dropped, but its buffer is still requeued.
      std::lock_guard<std::mutex> lock(mutex_);
      for (Slot &s : slots_) {
        if (!s.held && (s.pixels.empty() || (s.frame.width == w && s.frame.height == h))) {
          slot = &s;
          slot->held = true;  // ours while it fills
          break;
        }
      }
    }
    bool filled = false;
    if (slot != nullptr && !(b.flags & V4L2_BUF_FLAG_ERROR)) {
      slot->pixels.resize(size_t(stride) * size_t(h));
      if (yuyv) {
        // A short picture (the transport lost its end) is dropped, not shown torn.
        if (used >= size_t(driverStride) * size_t(h - 1) + size_t(stride)) {
          // Rows are copied singly to strip the driver's padding. With 640x480 and driver rows of
          // 1344 bytes, 1280 are taken from each, and the check above needs 1344 * 479 + 1280 =
          // 645056 bytes, as the last row's padding may be absent.
          for (int y = 0; y < h; ++y)
            std::memcpy(slot->pixels.data() + size_t(y) * size_t(stride), data + size_t(y) * size_t(driverStride),
                        size_t(stride));
          filled = true;
        }
      } else {
        filled = used > 0 && decoder_->decode(data, used, w, h, slot->pixels.data(), stride);
      }
    }
    // The driver gets its buffer back at once; the picture lives on in the slot.
    const bool requeued = calls_->ioctl(fd, VIDIOC_QBUF, &b) == 0;
    if (!filled) {
      ++dropped_;
      if (slot != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->held = false;
      }
    } else {
      slot->frame = CameraFrame{slot->pixels.data(), w, h, stride, kCameraFormatYuy2};
      // Called without mutex_, so the sink may give the picture back from inside the callback. The
      // count rises after the callback returns.
      sink->cameraFrame(&slot->frame);
      ++delivered_;
    }
    // Checked last so that a picture already copied out still reaches the sink before the error
    // does.
    if (!requeued) return broke("The camera was disconnected.");
  }
}

}  // namespace platform
