#include "platform/DisplaySleep.h"

#include <utility>

namespace platform {

bool SyntheticDisplaySleep::hold(const std::string &reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_) reason_ = reason;
  held_ = true;
  return true;
}

void SyntheticDisplaySleep::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = false;
}

bool SyntheticDisplaySleep::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

std::string SyntheticDisplaySleep::reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reason_;
}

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
