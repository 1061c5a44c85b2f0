#include "localservice/Impair.h"

#include <algorithm>

namespace localservice {

void Impairer::Set(const Impairment &imp, int64_t nowUs) {
  imp_ = imp;
  imp_.lossPercent = std::clamp(imp_.lossPercent, 0.0, 100.0);
  imp_.reorderPercent = std::clamp(imp_.reorderPercent, 0.0, 100.0);
  imp_.delayMs = std::max(0, imp_.delayMs);
  imp_.jitterMs = std::max(0, imp_.jitterMs);
  imp_.reorderMs = std::max(0, imp_.reorderMs);
  blackoutUntilUs_ = imp_.blackoutMs > 0 ? nowUs + int64_t(imp_.blackoutMs) * 1000 : 0;
}

bool Impairer::Admit(size_t bytes, int64_t nowUs, int64_t *sendAtUs) {
  ++stats_.offered;
  if (nowUs < blackoutUntilUs_) {
    ++stats_.blackout;
    return false;
  }
  std::uniform_real_distribution<double> percent(0.0, 100.0);
  if (imp_.lossPercent > 0 && percent(rng_) < imp_.lossPercent) {
    ++stats_.lost;
    return false;
  }
  int64_t leave = nowUs;
  if (imp_.rateBps > 0) {
    // The bytes still waiting for the link are what its busy time holds.
    const int64_t busyUs = std::max<int64_t>(0, linkFreeUs_ - nowUs);
    const double waiting = double(busyUs) * double(imp_.rateBps) / 8e6;
    if (waiting + double(bytes) > double(imp_.queueBytes)) {
      ++stats_.overflow;
      return false;
    }
    const int64_t start = std::max(nowUs, linkFreeUs_);
    linkFreeUs_ = start + int64_t(double(bytes) * 8e6 / double(imp_.rateBps));
    leave = linkFreeUs_;
  }
  int64_t delay = int64_t(imp_.delayMs) * 1000;
  if (imp_.jitterMs > 0) {
    std::uniform_int_distribution<int64_t> j(-int64_t(imp_.jitterMs) * 1000, int64_t(imp_.jitterMs) * 1000);
    delay = std::max<int64_t>(0, delay + j(rng_));
  }
  int64_t at = leave + delay;
  if (imp_.reorderPercent > 0 && percent(rng_) < imp_.reorderPercent) {
    ++stats_.reordered;
    at += int64_t(imp_.reorderMs) * 1000;
  } else {
    // Jitter alone does not reorder: a packet never leaves before the one admitted before it.
    at = std::max(at, lastSendUs_);
    lastSendUs_ = at;
  }
  ++stats_.passed;
  *sendAtUs = at;
  return true;
}

}  // namespace localservice
