// The byte-stream scrambler that peers apply to statistics pieces and parameter values.
// Its three constants are settings of the deployment: the service takes them as
// configuration and must hold the same values as its clients.
#pragma once

#include <cstddef>
#include <cstdint>

namespace localservice {

struct ScramblerSettings {
  uint32_t mix = 0;                      // XORed into the session nonce for key word 1
  uint32_t mask128[4] = {0, 0, 0, 0};    // feedback mask of the four wide words
  uint32_t mask32 = 0;                   // feedback mask of the short word
};

// Scrambles (`decrypt` false) or unscrambles `size` bytes; `in` and `out` may be equal.
void Scramble(const ScramblerSettings &s, uint32_t key1, uint32_t key2, const uint8_t *in, uint8_t *out,
              size_t size, bool decrypt);

}  // namespace localservice
