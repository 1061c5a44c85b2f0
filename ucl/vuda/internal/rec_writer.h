// Record builder shared by the signalling writers (network_session.cpp, network_service.cpp):
// appends the fields of one SignalRecord to the caller's buffer. The record layout is drawn
// in network_session.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vuda/internal/modp_crypt.h"

// Appends fields to a record under construction; `ok` turns false on the first overrun and
// nothing is written past `cap`.
struct RecWriter {
  uint8_t *p;
  size_t cap;
  size_t len;
  bool ok;

  void bytes(const void *src, size_t n) {
    if (!ok || n > cap - len) {
      ok = false;
      return;
    }
    if (n) std::memcpy(p + len, src, n);
    len += n;
  }
  void zeros(size_t n) {
    if (!ok || n > cap - len) {
      ok = false;
      return;
    }
    std::memset(p + len, 0, n);
    len += n;
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u16le(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    bytes(b, 2);
  }
  void u32le(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
    bytes(b, 4);
  }
  void u64le(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
    bytes(b, 8);
  }
  // Copies 4 or 2 bytes as they lie in memory (addresses and ports already in network order).
  void raw32(uint32_t v) { bytes(&v, 4); }
  void raw16(uint16_t v) { bytes(&v, 2); }
  void text(const char *s, size_t n) {  // n characters and a NUL
    bytes(s, n);
    u8(0);
  }
  // n bytes of src, scrambled on their own (from the scrambler's initial state).
  void scrambled(const void *src, size_t n, uint32_t key1, uint32_t key2) {
    size_t at = len;
    bytes(src, n);
    if (ok && n) modp_encrypt(modp_key1(key1), key2, p + at, p + at, n);
  }
  // A fixed field of `size` bytes: at most `size` characters, zero padded (no NUL when full).
  void fixed(const char *s, size_t size) {
    size_t n = s ? strnlen(s, size) : 0;
    bytes(s, n);
    zeros(size - n);
  }
  // A fixed field of `size` bytes: the text cut to size - 1 characters, zero padded (always
  // ends in a NUL).
  void fixedNul(const char *s, size_t size) {
    size_t n = s ? strnlen(s, size - 1) : 0;
    bytes(s, n);
    zeros(size - n);
  }
};

// Starts a record: lead bytes, the length (set by RecFinish) and the kind byte.
inline RecWriter RecBegin(uint8_t *out, size_t cap, uint8_t kind) {
  RecWriter w{out, cap, 0, true};
  const uint8_t head[6] = {0x17, 0x03, 0x03, 0, 0, kind};
  w.bytes(head, sizeof head);
  return w;
}

// Starts a command record: kind 0 and the command word.
inline RecWriter RecBeginCommand(uint8_t *out, size_t cap, uint16_t word) {
  RecWriter w = RecBegin(out, cap, 0);
  w.u16le(word);
  return w;
}

// Sets the length field; returns the record's size, or -1 when it did not fit.
inline int RecFinish(RecWriter &w) {
  const size_t length = w.len - 5;
  if (!w.ok || length > 0xFFFF) return -1;
  w.p[3] = static_cast<uint8_t>(length >> 8);
  w.p[4] = static_cast<uint8_t>(length);
  return static_cast<int>(w.len);
}
