// Stamp resource blobs come from the page: the loader must take any bytes without reading
// past them, and every entry it fills must hold whole SVG documents it can colour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gui/AnnotationStamps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy: a read past the blob is a fault the sanitizer sees.
  std::vector<unsigned char> blob(data, data + size);
  Annotation_InitSrc();
  const int last = Annotation_LoadResources(blob.empty() ? nullptr : blob.data(), static_cast<int>(blob.size()));
  if (last < 0 || last >= kStampCount) std::abort();
  const auto table = Annotation_Stamps();
  for (int i = 1; i <= last; ++i) {
    const StampEntry &e = (*table)[static_cast<size_t>(i)];
    if (e.frames < 0 || e.frames > kStampMaxFrames) std::abort();
    for (int k = 0; k < e.frames; ++k) {
      const std::string &t = e.text[static_cast<size_t>(k)];
      if (t.rfind("<?xml", 0) != 0 || t.size() < 6 || t.compare(t.size() - 6, 6, "</svg>") != 0) std::abort();
      if (Annotation_Colourise(t, 0x123456).find("COLOR") != std::string::npos) std::abort();
    }
  }
  return 0;
}
