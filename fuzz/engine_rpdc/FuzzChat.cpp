// Chat room details, messages and history.
#include "FuzzServiceHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const uint16_t kWords[] = {CMD_CHAT_DETAILS, CMD_CHAT_INCOMING, CMD_CHAT_HISTORY};
  return FuzzServiceHandler(data, size, kWords, sizeof kWords / sizeof kWords[0]);
}
