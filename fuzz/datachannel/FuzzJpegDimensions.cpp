// The JPEG size reader on any bytes: never a read outside them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vuda/internal/oxsctp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  uint16_t w = 0, h = 0;
  readJpegDimensions(copy, size, &w, &h);
  std::free(copy);
  return 0;
}
