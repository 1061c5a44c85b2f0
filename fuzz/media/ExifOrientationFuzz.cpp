// EXIF blocks of shared pictures: the reader stays inside the data and answers -1..8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/OxMediaJPEG.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so a read one past the end is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const int orientation = readJpegExifOrientation(copy.get(), static_cast<unsigned>(size));
  if (orientation < -1 || orientation > 8) std::abort();
  return 0;
}
