/*
 * Turns a byte buffer into a gzip member in one forward pass, with no allocation and no state kept
 * between calls. The compressor looks up each position it reaches in a hash table on its stack and
 * emits either a literal or a length/distance pair through a bit writer that appends to the
 * caller's buffer. The output capacity is checked once up front, so nothing further down tests for
 * room. The checksum and size of the uncompressed input close the member.
 */
#include "vuda/external/uzgzip.h"

#include <cstring>

namespace {

constexpr int kHashBits = 12;
constexpr int kHashSize = 1 << kHashBits;
constexpr size_t kMaxDistance = 32768;
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 258;

class BitWriter {
 public:
  explicit BitWriter(uint8_t *out) : out_(out) {}

  // Writes `n` bits of `v`, least significant first (deflate's bit order for fields).
  void Bits(uint32_t v, int n) {
    // Fewer than 8 bits are pending between calls, so the 64-bit accumulator cannot overflow. `v`
    // must have no bits set above `n`, or they would corrupt the next field.
    acc_ |= static_cast<uint64_t>(v) << fill_;
    fill_ += n;
    while (fill_ >= 8) {
      out_[pos_++] = static_cast<uint8_t>(acc_);
      acc_ >>= 8;
      fill_ -= 8;
    }
  }
  // Huffman codes go most significant bit first.
  void Code(uint32_t code, int n) {
    uint32_t r = 0;
    // Reverses the code, since Bits sends the low bit first: 0x30 in 8 bits (00110000) becomes
    // 0x0C.
    for (int i = 0; i < n; ++i) r |= ((code >> i) & 1u) << (n - 1 - i);
    Bits(r, n);
  }
  void Flush() {
    // Zero-pads the last byte. Pos counts whole bytes only, so this must run before the trailer is
    // placed.
    if (fill_ > 0) Bits(0, 8 - fill_);
  }
  size_t Pos() const { return pos_; }

 private:
  uint8_t *out_;
  size_t pos_ = 0;
  uint64_t acc_ = 0;
  int fill_ = 0;
};

// Fixed literal/length code (RFC 1951, 3.2.6).
void PutLitLen(BitWriter &bw, unsigned sym) {
  if (sym <= 143)
    bw.Code(0x30 + sym, 8);
  else if (sym <= 255)
    bw.Code(0x190 + (sym - 144), 9);
  else if (sym <= 279)
    bw.Code(sym - 256, 7);
  else
    bw.Code(0xC0 + (sym - 280), 8);
}

const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void PutMatch(BitWriter &bw, unsigned len, unsigned dist) {
  // The search runs down from the largest base, so 258 gets its own symbol. Length 20 stops at
  // base 19 (index 12): symbol 269, then 1 in two extra bits.
  int li = 28;
  while (kLenBase[li] > len) --li;
  PutLitLen(bw, 257 + li);
  if (kLenExtra[li]) bw.Bits(len - kLenBase[li], kLenExtra[li]);
  int di = 29;
  while (kDistBase[di] > dist) --di;
  bw.Code(di, 5);  // fixed distance codes: 5 bits, value = symbol
  if (kDistExtra[di]) bw.Bits(dist - kDistBase[di], kDistExtra[di]);
}

inline unsigned Hash3(const uint8_t *p) {
  uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  // Keeps the product's top 12 bits as the table index. Different triples can collide, so the
  // caller compares the bytes.
  return (v * 2654435761u) >> (32 - kHashBits);
}

void PutLE32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

const uint32_t kCrcNibble[16] = {0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4,
                                 0x4DB26158, 0x5005713C, 0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
                                 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C};

}  // namespace

uint32_t uzlib_crc32(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    crc = kCrcNibble[crc & 0x0F] ^ (crc >> 4);
    crc = kCrcNibble[crc & 0x0F] ^ (crc >> 4);
  }
  // Empty input yields 0, as the final inversion undoes the initial value.
  return ~crc;
}

int uzlib_gzip(const uint8_t *data, size_t size, uint8_t *out, size_t out_cap) {
  // The size limit also keeps positions within the table's 32 bits and the result within int.
  if (out == nullptr || out_cap < uzlib_gzip_bound(size) || size > 0x7FFFFFFFu / 2) return -1;
  static const uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03};
  std::memcpy(out, kHeader, sizeof kHeader);

  BitWriter bw(out + sizeof kHeader);
  bw.Bits(1, 1);  // BFINAL
  bw.Bits(1, 2);  // BTYPE = fixed codes

  // Last position + 1 seen with each hash; 0 = none.
  uint32_t table[kHashSize] = {};
  size_t i = 0;
  while (i < size) {
    if (size - i >= kMinMatch) {
      const unsigned h = Hash3(data + i);
      const uint32_t prev1 = table[h];
      table[h] = static_cast<uint32_t>(i + 1);
      if (prev1 != 0) {
        const size_t prev = prev1 - 1;
        const size_t dist = i - prev;
        // Even the costliest 3-byte match takes 25 bits, under the 27 that the bound allows for
        // three literals.
        if (dist <= kMaxDistance && std::memcmp(data + prev, data + i, kMinMatch) == 0) {
          size_t len = kMinMatch;
          const size_t maxLen = (size - i < kMaxMatch) ? size - i : kMaxMatch;
          while (len < maxLen && data[prev + len] == data[i + len]) ++len;
          PutMatch(bw, static_cast<unsigned>(len), static_cast<unsigned>(dist));
          // Positions inside the match are not entered in the table, which saves time but misses
          // some later matches.
          i += len;
          continue;
        }
      }
    }
    PutLitLen(bw, data[i]);
    ++i;
  }
  PutLitLen(bw, 256);  // end of block
  bw.Flush();

  uint8_t *p = out + sizeof kHeader + bw.Pos();
  PutLE32(p, uzlib_crc32(data, size));
  PutLE32(p + 4, static_cast<uint32_t>(size));
  return static_cast<int>(p + 8 - out);
}
