// One-pass gzip writer for the engine's uploads: a single final deflate block with the
// fixed Huffman codes, matches found through a 4096-entry hash of the next 3 bytes. The
// result is a standard gzip member (RFC 1952).
#pragma once

#include <cstddef>
#include <cstdint>

// Output room that always suffices, incompressible input included: literals 144-255 cost
// 9 bits each, plus the 10-byte header, the 8-byte trailer and the block's framing bits.
inline size_t uzlib_gzip_bound(size_t size) { return size + size / 8 + 32; }

// Compresses `size` bytes of `data` into `out`; returns the number of bytes written, or -1
// when `out_cap` is below uzlib_gzip_bound(size) (nothing is written then).
int uzlib_gzip(const uint8_t *data, size_t size, uint8_t *out, size_t out_cap);

// The gzip CRC-32 (reflected 0xEDB88320), computed four bits at a time.
uint32_t uzlib_crc32(const uint8_t *data, size_t size);
