// Helpers of the service-command tests: scrambling with fixed session keys and a byte
// builder for command bodies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vuda/internal/modp_crypt.h"

// Supplies the expected bytes for scrambled service commands. Scr, ScrZ and Unscr run the modp
// cipher with a key derived from kNonce and with kWord2, so a test that hands the same pair to a
// writer can compare or undo its output. Bytes chains integers, blocks and padded text into the
// body to compare with.
constexpr uint32_t kNonce = 0x11223344;
constexpr uint32_t kWord2 = 0xA5A55A5A;

// A field the writer scrambles on its own needs its own call; a block scrambled whole must be
// built first and passed once.
inline std::vector<uint8_t> Scr(const void *p, size_t n) {
  std::vector<uint8_t> out(n);
  if (n) modp_encrypt(modp_key1(kNonce), kWord2, static_cast<const uint8_t *>(p), out.data(), n);
  return out;
}
inline std::vector<uint8_t> Scr(const std::string &s) { return Scr(s.c_str(), s.size()); }
// The text with its NUL.
inline std::vector<uint8_t> ScrZ(const std::string &s) { return Scr(s.c_str(), s.size() + 1); }
inline std::string Unscr(const uint8_t *p, size_t n) {
  std::string out(n, '\0');
  if (n) modp_decrypt(modp_key1(kNonce), kWord2, p, reinterpret_cast<uint8_t *>(out.data()), n);
  return out;
}

struct Bytes {
  std::vector<uint8_t> b;
  Bytes &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Low byte first: 0x0102 is appended as 02 01, and u32 and u64 build on this order.
  Bytes &u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  Bytes &u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  Bytes &u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  Bytes &raw(const std::vector<uint8_t> &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Bytes &str(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The count is unsigned, so fixed() needs a text no longer than its field.
  Bytes &zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // A fixed field: the text, zero padded to `size`.
  Bytes &fixed(const std::string &s, size_t size) { return str(s).zeros(size - s.size()); }
};
