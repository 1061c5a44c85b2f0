// Impairment of one direction of media through the service (relay or tunnel), in place of
// the kernel's netem: random loss, added delay with jitter, reordering, a rate cap with a
// queue, and a blackout. Pure: the caller brings the time and carries the packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace localservice {

struct Impairment {
  double lossPercent = 0;     // 0..100
  int delayMs = 0;            // added to every packet
  int jitterMs = 0;           // uniform in [-jitter, +jitter] around the delay (never below 0)
  double reorderPercent = 0;  // packets held back by reorderMs so that later ones overtake
  int reorderMs = 20;
  uint64_t rateBps = 0;       // 0: no cap
  size_t queueBytes = 64 * 1024;  // what may wait for the cap; more is dropped at the tail
  int blackoutMs = 0;         // from the moment the impairment is set, everything is dropped

  bool Any() const {
    return lossPercent > 0 || delayMs > 0 || jitterMs > 0 || reorderPercent > 0 || rateBps > 0 || blackoutMs > 0;
  }
};

struct ImpairStats {
  uint64_t offered = 0;
  uint64_t passed = 0;
  uint64_t lost = 0;       // random loss
  uint64_t overflow = 0;   // rate-cap queue full
  uint64_t blackout = 0;
  uint64_t reordered = 0;
  // What the packets let through the rate cap waited for the link before their turn, summed
  // (the cap's queueing delay: divide a difference by the difference of `passed`).
  uint64_t queuedUs = 0;
};

class Impairer {
 public:
  explicit Impairer(uint64_t seed = std::random_device{}()) : rng_(seed) {}

  // Takes effect for the next packet; a blackout starts at `nowUs`.
  void Set(const Impairment &imp, int64_t nowUs);
  const Impairment &Get() const { return imp_; }
  // False when the packet is dropped; else the time it leaves (>= nowUs).
  bool Admit(size_t bytes, int64_t nowUs, int64_t *sendAtUs);
  const ImpairStats &Stats() const { return stats_; }

 private:
  Impairment imp_;
  std::mt19937_64 rng_;
  int64_t blackoutUntilUs_ = 0;
  int64_t linkFreeUs_ = 0;  // when the capped link has sent everything admitted so far
  int64_t lastSendUs_ = 0;  // keeps order when only jitter is asked for
  ImpairStats stats_;
};

// Reads "loss=10,delay=50,jitter=10,reorder=5,reorder-ms=20,rate=1000000,queue=65536,
// blackout=500" (any subset, in any order; "none" for no impairment). False with `error`
// on an unknown key or a value out of range.
bool ParseImpairment(const std::string &text, Impairment *out, std::string *error);

}  // namespace localservice
