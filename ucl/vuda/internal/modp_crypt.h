// Payload scrambler of the engine: a byte-wise stream scrambler made of a 160-bit shift
// register keystream and a 32-bit ciphertext feedback register. It hides texts and
// uploaded chunks from casual reading; it is not a cipher to rely on.
//
// Key word 1 is the session nonce XOR the deployment's mixing constant (modp_key1), key
// word 2 the second session word. `in` and `out` may be the same buffer.
#pragma once

#include <cstddef>
#include <cstdint>

void modp_encrypt(uint32_t key1, uint32_t key2, const uint8_t *in, uint8_t *out, size_t length);
void modp_decrypt(uint32_t key1, uint32_t key2, const uint8_t *in, uint8_t *out, size_t length);

// Key word 1 for a session nonce.
uint32_t modp_key1(uint32_t nonce);
