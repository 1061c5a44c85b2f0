/*
 * XORs each byte with a key byte drawn from a shift register and recent ciphertext. Both
 * directions pass the ciphertext byte to Step, which keeps their states equal. Each call starts
 * afresh, so unscrambling must begin at the same byte as scrambling did.
 */
#include "vuda/internal/modp_crypt.h"

#include "plv_deployment.h"

namespace {

struct ModpState {
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  uint32_t b;  // shift register word carrying the feedback bit
  uint32_t a;  // ciphertext feedback register

  ModpState(uint32_t key1, uint32_t key2) : b(key2), a(key1) {}

  // s2 starts at 0, so key1's low byte alone masks the first byte.
  uint8_t KeyByte() const { return static_cast<uint8_t>(s2 ^ a); }

  void Step(uint8_t cipher) {
    // Ciphertext enters at the top: byte 0 reaches the low end in time to mask byte 4.
    a = (a >> 8) | (static_cast<uint32_t>(cipher) << 24);
    const uint32_t f = b & 1u;
    // Bits travel s2, s3, s0, s1, b; temporaries keep each neighbour's old low bit available.
    uint32_t n0 = (s0 >> 1) | (s3 << 31);
    uint32_t n1 = (s1 >> 1) | (s0 << 31);
    uint32_t nb = (b >> 1) | (s1 << 31);
    uint32_t n3 = (s3 >> 1) | (s2 << 31);
    uint32_t n2 = s2 >> 1;
    if (f) {
      n0 ^= PLV_MODP_FEEDBACK_MASK0;
      n1 ^= PLV_MODP_FEEDBACK_MASK1;
      nb ^= PLV_MODP_FEEDBACK_MASK2;
      n3 ^= PLV_MODP_FEEDBACK_MASK3;
      n2 ^= PLV_MODP_FEEDBACK_MASK32;
    }
    s0 = n0;
    s1 = n1;
    b = nb;
    s3 = n3;
    s2 = n2;
  }
};

}  // namespace

void modp_encrypt(uint32_t key1, uint32_t key2, const uint8_t *in, uint8_t *out, size_t length) {
  ModpState st(key1, key2);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = in[i] ^ st.KeyByte();
    out[i] = c;
    st.Step(c);
  }
}

// A damaged input byte i spoils only output bytes i and i + 4.
void modp_decrypt(uint32_t key1, uint32_t key2, const uint8_t *in, uint8_t *out, size_t length) {
  ModpState st(key1, key2);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = in[i];  // read before writing: in and out may be one buffer
    out[i] = c ^ st.KeyByte();
    st.Step(c);
  }
}

uint32_t modp_key1(uint32_t nonce) { return nonce ^ PLV_MODP_MIXING_CONSTANT; }
