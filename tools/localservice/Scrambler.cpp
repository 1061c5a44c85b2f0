/*
 * XORs a byte stream with a keystream that depends on two key words, the configured masks and the
 * ciphertext already passed, so both ends must start from equal values.
 */
#include "localservice/Scrambler.h"

namespace localservice {

void Scramble(const ScramblerSettings &s, uint32_t key1, uint32_t key2, const uint8_t *in, uint8_t *out,
              size_t size, bool decrypt) {
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  uint32_t feedback = key1;  // ciphertext feedback register
  uint32_t b = key2;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t x = in[i];
    const uint8_t y = uint8_t(x ^ uint8_t(s2 ^ feedback));
    out[i] = y;
    // Both directions feed back the ciphertext byte, which keeps their registers in step. It comes
    // from x, not in[i], since out may overlay in.
    const uint8_t cipher = decrypt ? x : y;
    feedback = (feedback >> 8) | (uint32_t(cipher) << 24);
    const bool f = b & 1;
    uint32_t n0 = (s0 >> 1) | (s3 << 31);
    uint32_t n1 = (s1 >> 1) | (s0 << 31);
    uint32_t nb = (b >> 1) | (s1 << 31);
    uint32_t n3 = (s3 >> 1) | (s2 << 31);
    uint32_t n2 = s2 >> 1;
    if (f) {
      n0 ^= s.mask128[0];
      n1 ^= s.mask128[1];
      nb ^= s.mask128[2];
      n3 ^= s.mask128[3];
      n2 ^= s.mask32;
    }
    s0 = n0;
    s1 = n1;
    s2 = n2;
    s3 = n3;
    b = nb;
  }
}

}  // namespace localservice
