/*
 * Scrambles bytes with a keystream drawn from a keyed shift register and earlier output; state
 * carries across calls, so one dump's pieces must pass through one object in order.
 */
#include "app/DumpScrambler.h"

#include "plv_deployment.h"

DumpScrambleKey DumpScrambleDeploymentKey() {
  return DumpScrambleKey{PLV_DUMP_SCRAMBLE_W,
                         {PLV_DUMP_SCRAMBLE_S0, PLV_DUMP_SCRAMBLE_S1, PLV_DUMP_SCRAMBLE_S2, PLV_DUMP_SCRAMBLE_S3},
                         PLV_DUMP_SCRAMBLE_M,
                         {PLV_DUMP_SCRAMBLE_N0, PLV_DUMP_SCRAMBLE_N1, PLV_DUMP_SCRAMBLE_N2, PLV_DUMP_SCRAMBLE_N3}};
}

DumpScrambler::DumpScrambler(const DumpScrambleKey &key)
    : m_(key.m), n_{key.n[0], key.n[1], key.n[2], key.n[3]}, w_(key.w), s_{key.s[0], key.s[1], key.s[2], key.s[3]} {}

void DumpScrambler::Scramble(const void *in, void *out, size_t n) {
  const uint8_t *src = static_cast<const uint8_t *>(in);
  uint8_t *dst = static_cast<uint8_t *>(out);
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = static_cast<uint8_t>(w_ ^ s_[2] ^ src[i]);
    dst[i] = c;
    // The output byte enters at the top and reaches the low byte, hence the keystream, four bytes
    // later.
    w_ = (w_ >> 8) | (static_cast<uint32_t>(c) << 24);
    uint32_t b = e_ & 1u;
    // One 160-bit right shift, s_[2] through s_[3], s_[0], s_[1] into e_; temporaries keep the
    // carries from old values.
    uint32_t t0 = (s_[0] >> 1) | (s_[3] << 31);
    uint32_t t1 = (s_[1] >> 1) | (s_[0] << 31);
    uint32_t t2 = (e_ >> 1) | (s_[1] << 31);
    uint32_t t3 = (s_[3] >> 1) | (s_[2] << 31);
    if (b) {
      t0 ^= n_[0];
      t1 ^= n_[1];
      t2 ^= n_[2];
      t3 ^= n_[3];
    }
    e_ = t2;
    s_[0] = t0;
    s_[1] = t1;
    s_[3] = t3;
    s_[2] = b ? ((s_[2] >> 1) ^ m_) : (s_[2] >> 1);
  }
}
