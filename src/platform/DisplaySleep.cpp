#include "platform/DisplaySleep.h"

#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex g_backendLock;
std::shared_ptr<DisplaySleepBackend> &Backend() {
  static std::shared_ptr<DisplaySleepBackend> backend = std::make_shared<SyntheticDisplaySleep>();
  return backend;
}

}  // namespace

namespace DisplaySleep {

void set(std::shared_ptr<DisplaySleepBackend> backend) {
  if (!backend) backend = std::make_shared<SyntheticDisplaySleep>();
  std::shared_ptr<DisplaySleepBackend> old;
  {
    std::lock_guard<std::mutex> lock(g_backendLock);
    old = std::exchange(Backend(), std::move(backend));
  }
  // What the old one held goes now, not when its last user lets go of it.
  if (old) old->release();
}

std::shared_ptr<DisplaySleepBackend> current() {
  std::lock_guard<std::mutex> lock(g_backendLock);
  return Backend();
}

}  // namespace DisplaySleep

}  // namespace platform
