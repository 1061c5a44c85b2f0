// Decoders of page and token text: never write past the given capacity, and whatever
// decodes encodes back to a text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vuda/internal/vuda_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const bool url = data[0] & 1;
  const bool allocate = data[0] & 2;
  const size_t cap = data[1];
  const char *text = reinterpret_cast<const char *>(data + 2);
  const size_t len = size - 2;

  // An exact-size heap block lets the sanitizer catch a single byte too many.
  unsigned char *buf = allocate ? nullptr : static_cast<unsigned char *>(std::malloc(cap ? cap : 1));
  int outLen = -1;
  unsigned char *out = url ? VUDA_base64url_decode(text, len, buf, cap, &outLen)
                           : VUDA_base64_decode(text, len, buf, cap, &outLen);
  if (out != nullptr) {
    if (outLen < 0 || (!allocate && static_cast<size_t>(outLen) > cap)) std::abort();
    std::vector<char> enc(VUDA_base64_encoded_size(static_cast<size_t>(outLen)));
    if (url)
      VUDA_base64url_encode(out, static_cast<size_t>(outLen), enc.data());
    else
      VUDA_base64_encode(out, static_cast<size_t>(outLen), enc.data());
    std::vector<unsigned char> again(static_cast<size_t>(outLen) + 1);
    int againLen = -1;
    const size_t encLen = std::strlen(enc.data());
    unsigned char *r = url ? VUDA_base64url_decode(enc.data(), encLen, again.data(), again.size(), &againLen)
                           : VUDA_base64_decode(enc.data(), encLen, again.data(), again.size(), &againLen);
    if (r == nullptr || againLen != outLen || std::memcmp(again.data(), out, static_cast<size_t>(outLen)) != 0)
      std::abort();
  } else if (outLen != 0) {
    std::abort();
  }
  if (allocate)
    std::free(out);
  else
    std::free(buf);
  return 0;
}
