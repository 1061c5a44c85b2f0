/*
 * Turns bytes into base64 text and back through one encoder and one decoder, which the four public
 * functions call with the alphabet, padding or tail rule they need. Decoding measures first: the
 * run of usable characters fixes the byte total, the size checks follow, and output is written
 * last, so a refused text leaves the caller's buffer untouched. The only shared state is a
 * constant table, so concurrent calls on separate buffers do not disturb each other.
 */
#include "vuda/internal/vuda_base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t kInvalid = -1;

struct DecodeTable {
  int8_t v[256];
  constexpr DecodeTable() : v{} {
    // Zero is the digit of 'A', so the entries not filled below need a mark that differs from it.
    for (int i = 0; i < 256; ++i) v[i] = kInvalid;
    for (int i = 0; i < 26; ++i) {
      v['A' + i] = static_cast<int8_t>(i);
      v['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<int8_t>(52 + i);
    v[int{'+'}] = v[int{'-'}] = 62;
    v[int{'/'}] = v[int{'_'}] = 63;
    v[int{'='}] = 0;
  }
};
constexpr DecodeTable kTable;

// The cast keeps bytes from 0x80 up inside the table: where plain char is signed they would index
// below its start.
inline int8_t Digit(char c) { return kTable.v[static_cast<unsigned char>(c)]; }

char *Encode(const unsigned char *data, size_t length, char *out, const char *alphabet, bool pad) {
  if (out == nullptr) {
    // Each started group of 3 bytes gives at most 4 characters: one byte needs 4 plus the NUL, and
    // 1 * 4 / 3 + 5 = 6 holds them.
    out = static_cast<char *>(std::malloc(length * 4 / 3 + 5));
    if (out == nullptr) return nullptr;
  }
  char *p = out;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t w = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = alphabet[(w >> 18) & 63];
    *p++ = alphabet[(w >> 12) & 63];
    *p++ = alphabet[(w >> 6) & 63];
    *p++ = alphabet[w & 63];
  }
  size_t rest = length - i;
  if (rest > 0) {
    // The missing low bytes stay zero: "Ma" makes 0x4D6100 and gives "TWE=", a single "M" gives
    // "TQ==".
    uint32_t w = uint32_t{data[i]} << 16;
    if (rest == 2) w |= uint32_t{data[i + 1]} << 8;
    *p++ = alphabet[(w >> 18) & 63];
    *p++ = alphabet[(w >> 12) & 63];
    if (rest == 2) {
      *p++ = alphabet[(w >> 6) & 63];
      if (pad) *p++ = '=';
    } else if (pad) {
      *p++ = '=';
      *p++ = '=';
    }
  }
  *p = '\0';
  return out;
}

// Number of leading alphabet characters among the first `length` (decoding stops there).
size_t RunLength(const char *text, size_t length) {
  size_t n = 0;
  while (n < length && Digit(text[n]) != kInvalid) ++n;
  return n;
}

// Valid characters among the first `length`, for the allocating form. A NUL ends the text.
size_t CountValid(const char *text, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length && text[i] != '\0'; ++i)
    if (Digit(text[i]) != kInvalid) ++n;
  return n;
}

unsigned char *Decode(const char *text, size_t length, unsigned char *out, size_t out_cap, int *out_len,
                      bool url) {
  if (out_len) *out_len = 0;
  if (text == nullptr) return nullptr;
  const size_t run = RunLength(text, length);
  const size_t groups = run / 4;
  size_t total = groups * 3;
  if (url) {
    const size_t rest = run % 4;
    // Two characters hold 12 bits, enough for one byte, and three hold 18, enough for two; a
    // single one holds 6 and is dropped.
    if (rest >= 2) total += rest - 1;
  } else if (groups > 0) {
    const char *last = text + (groups - 1) * 4;
    if (last[2] == '=')
      total -= 2;
    else if (last[3] == '=')
      total -= 1;
  }

  if (total > 0x7FFFFFFF) return nullptr;  // the length is reported as an int

  if (out == nullptr) {
    const size_t count = CountValid(text, length);
    // Applies to the URL form too: an unpadded "TWE" is refused here, while a caller's buffer gets
    // its 2 bytes.
    if (count % 4 != 0) return nullptr;
    // malloc(0) may return null, which would make an empty text look like a failure.
    out = static_cast<unsigned char *>(std::malloc(count > 0 ? count : 1));
    if (out == nullptr) return nullptr;
    out_cap = count;  // count >= total: every group of 4 characters gives at most 3 bytes
  } else if (total > out_cap) {
    return nullptr;
  }

  // Writes exactly `total` bytes: a padded last group does not spill its zero bytes.
  size_t w = 0;
  size_t i = 0;
  auto put = [&](uint32_t v, int bytes) {
    // The high byte goes first; "TQ==" has a total of 1, so only the 0x4D of 0x4D0000 is stored.
    for (int b = 0; b < bytes && w < total; ++b) out[w++] = static_cast<unsigned char>(v >> (16 - 8 * b));
  };
  for (; i + 4 <= run; i += 4) {
    uint32_t v = (uint32_t(Digit(text[i])) << 18) | (uint32_t(Digit(text[i + 1])) << 12) |
                 (uint32_t(Digit(text[i + 2])) << 6) | uint32_t(Digit(text[i + 3]));
    put(v, 3);
  }
  if (url && run - i >= 2) {
    uint32_t v = (uint32_t(Digit(text[i])) << 18) | (uint32_t(Digit(text[i + 1])) << 12);
    if (run - i == 3) v |= uint32_t(Digit(text[i + 2])) << 6;
    put(v, static_cast<int>(run - i - 1));
  }
  if (out_len) *out_len = static_cast<int>(total);
  return out;
}

}  // namespace

char *VUDA_base64_encode(const unsigned char *data, size_t length, char *out) {
  return Encode(data, length, out, kStd, true);
}

char *VUDA_base64url_encode(const unsigned char *data, size_t length, char *out) {
  return Encode(data, length, out, kUrl, false);
}

unsigned char *VUDA_base64_decode(const char *text, size_t length, unsigned char *out, size_t out_cap,
                                  int *out_len) {
  return Decode(text, length, out, out_cap, out_len, false);
}

unsigned char *VUDA_base64url_decode(const char *text, size_t length, unsigned char *out, size_t out_cap,
                                     int *out_len) {
  return Decode(text, length, out, out_cap, out_len, true);
}
