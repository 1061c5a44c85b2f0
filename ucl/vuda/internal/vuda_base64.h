// Base64 codecs of the engine: standard alphabet (padded) and URL-safe alphabet (no
// padding). Both decoders share one table, so either reads either alphabet; '=' reads as
// a zero digit.
#pragma once

#include <cstddef>

// Room an encoder needs for `length` bytes, NUL included (the allocating form reserves
// this much or more).
inline size_t VUDA_base64_encoded_size(size_t length) { return (length + 2) / 3 * 4 + 1; }

// Encodes `length` bytes into `out` (at least VUDA_base64_encoded_size(length) bytes), or
// into a new buffer of length * 4 / 3 + 5 bytes when `out` is NULL (the caller frees it;
// NULL when it cannot be allocated). Ends the text with NUL and returns it.
char *VUDA_base64_encode(const unsigned char *data, size_t length, char *out);
char *VUDA_base64url_encode(const unsigned char *data, size_t length, char *out);

// Decodes at most `length` characters of `text`, stopping at the first character outside
// the alphabet (a NUL included). Every 4 characters give 3 bytes.
//   VUDA_base64_decode: characters after the last complete group are ignored; a last group
//     whose third character is '=' gives 1 byte, whose fourth only is '=' gives 2.
//   VUDA_base64url_decode: a trailing group of 2 or 3 characters gives 1 or 2 bytes.
// With `out` NULL, the valid characters of the text are counted: a count that is not a
// multiple of 4 gives NULL, otherwise a buffer of that many bytes is allocated (the caller
// frees it) and `out_cap` is ignored. With a caller's buffer, a result longer than
// `out_cap` gives NULL and nothing is written.
// The decoded length goes to `out_len` when it is not NULL (0 on failure). No NUL is added.
unsigned char *VUDA_base64_decode(const char *text, size_t length, unsigned char *out, size_t out_cap,
                                  int *out_len);
unsigned char *VUDA_base64url_decode(const char *text, size_t length, unsigned char *out, size_t out_cap,
                                     int *out_len);
