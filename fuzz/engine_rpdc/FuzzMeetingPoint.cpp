// Meeting-point answers and list entries.
#include "FuzzServiceHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first input byte modulo three picks the word, so 4 selects CMD_MP_CONTROL.
  static const uint16_t kWords[] = {CMD_MP_CONFIG, CMD_MP_CONTROL, CMD_MP_LIST};
  return FuzzServiceHandler(data, size, kWords, sizeof kWords / sizeof kWords[0]);
}
