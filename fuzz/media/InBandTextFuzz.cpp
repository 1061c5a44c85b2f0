// Texts a peer sends on the data channel, as the application takes them: subtitles, hold
// notices, annotations (when the call has them) and whatever goes on to the page. The text
// arrives in a block of exactly its length, without a terminating NUL.
//
// Input: a first byte (bit 0: annotations on in this call), then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/GlobalParams.h"
#include "media/OxMedia.h"

namespace {

volatile char g_sink;

int Subtitle(char *text, int) {
  for (const char *p = text; *p; ++p) g_sink = g_sink ^ *p;
  return 0;
}
void Annotation(annotations_t *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = (OxMedia_SetInbandRoutes(OxMedia_InbandRoutes{Subtitle, Annotation}), true);
  (void)once;
  if (size < 1 || size > 65536) return 0;
  GlobalParams.annotationFlags = (data[0] & 1) ? 0x02 : 0;
  const size_t n = size - 1;
  char *text = static_cast<char *>(std::malloc(n ? n : 1));
  if (n) std::memcpy(text, data + 1, n);
  OxMedia_HandleInBandMsg(text, static_cast<int>(n));
  std::free(text);
  return 0;
}
