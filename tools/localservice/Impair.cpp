/*
 * Decides for each offered packet whether it is dropped and, if not, when it leaves; it has no
 * clock, thread or socket of its own. Set installs the settings, then Admit takes a packet through
 * blackout, random loss, the rate cap's queue, delay with jitter and reordering, in that order,
 * and counts the outcome. The link's busy time and the last ordered send time carry over between
 * packets, so all times must come from one clock that does not run backwards. ParseImpairment
 * builds settings from a text.
 */
#include "localservice/Impair.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace localservice {

void Impairer::Set(const Impairment &imp, int64_t nowUs) {
  imp_ = imp;
  imp_.lossPercent = std::clamp(imp_.lossPercent, 0.0, 100.0);
  imp_.reorderPercent = std::clamp(imp_.reorderPercent, 0.0, 100.0);
  imp_.delayMs = std::max(0, imp_.delayMs);
  imp_.jitterMs = std::max(0, imp_.jitterMs);
  imp_.reorderMs = std::max(0, imp_.reorderMs);
  // Zero also ends a blackout left from earlier settings; link time, send order and statistics
  // carry on.
  blackoutUntilUs_ = imp_.blackoutMs > 0 ? nowUs + int64_t(imp_.blackoutMs) * 1000 : 0;
}

bool Impairer::Admit(size_t bytes, int64_t nowUs, int64_t *sendAtUs) {
  ++stats_.offered;
  if (nowUs < blackoutUntilUs_) {
    ++stats_.blackout;
    return false;
  }
  std::uniform_real_distribution<double> percent(0.0, 100.0);
  // A lost packet never reaches the link below, so it uses none of the rate.
  if (imp_.lossPercent > 0 && percent(rng_) < imp_.lossPercent) {
    ++stats_.lost;
    return false;
  }
  int64_t leave = nowUs, queuedUs = 0;
  if (imp_.rateBps > 0) {
    // The bytes still waiting for the link are what its busy time holds.
    const int64_t busyUs = std::max<int64_t>(0, linkFreeUs_ - nowUs);
    // Turns busy time back into bytes: 10000 us at 1000000 bit/s are 1250 bytes. A packet larger
    // than queueBytes is dropped even when the link is idle.
    const double waiting = double(busyUs) * double(imp_.rateBps) / 8e6;
    if (waiting + double(bytes) > double(imp_.queueBytes)) {
      ++stats_.overflow;
      return false;
    }
    const int64_t start = std::max(nowUs, linkFreeUs_);
    queuedUs = start - nowUs;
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
    // Held-back packets leave lastSendUs_ alone; otherwise later ones would be pushed behind them
    // and could not overtake.
    lastSendUs_ = at;
  }
  ++stats_.passed;
  stats_.queuedUs += uint64_t(queuedUs);
  *sendAtUs = at;
  return true;
}

// Writes the result only once the whole text has been read, so a failure leaves the caller's
// settings untouched. A repeated key takes its last value.
bool ParseImpairment(const std::string &text, Impairment *out, std::string *error) {
  Impairment imp;
  if (text != "none") {
    size_t at = 0;
    while (at <= text.size()) {
      // Without a further comma the item runs to the end of the text. An empty item, as after a
      // trailing comma, fails for lack of '='.
      const size_t end = std::min(text.find(',', at), text.size());
      const std::string item = text.substr(at, end - at);
      at = end + 1;
      const size_t eq = item.find('=');
      if (eq == std::string::npos) {
        *error = "expected key=value: " + item;
        return false;
      }
      const std::string key = item.substr(0, eq);
      const std::string value = item.substr(eq + 1);
      char *stop = nullptr;
      errno = 0;
      const double v = std::strtod(value.c_str(), &stop);
      if (value.empty() || errno || *stop || v < 0 || v > 1e12) {
        *error = "bad value for " + key;
        return false;
      }
      const bool percent = key == "loss" || key == "reorder";
      const bool ms = key == "delay" || key == "jitter" || key == "reorder-ms" || key == "blackout";
      if ((percent && v > 100) || (ms && v > 600000)) {
        *error = "value out of range for " + key;
        return false;
      }
      if (key == "loss") imp.lossPercent = v;
      else if (key == "reorder") imp.reorderPercent = v;
      else if (key == "delay") imp.delayMs = int(v);
      else if (key == "jitter") imp.jitterMs = int(v);
      else if (key == "reorder-ms") imp.reorderMs = int(v);
      else if (key == "blackout") imp.blackoutMs = int(v);
      else if (key == "rate") imp.rateBps = uint64_t(v);
      else if (key == "queue") imp.queueBytes = size_t(v);
      else {
        *error = "unknown key " + key;
        return false;
      }
      if (end == text.size()) break;
    }
  }
  *out = imp;
  return true;
}

}  // namespace localservice
