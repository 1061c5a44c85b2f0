// An external party's line: whatever it holds, reading it either fails with a reason or gives
// parameters that read back the same once written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "localservice/Party.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  localservice::PartyParams p;
  std::string error;
  std::string event;
  localservice::PartyEvent(text, &event);
  if (!localservice::PartyFromJson(text, &p, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  localservice::PartyParams again;
  if (!localservice::PartyFromJson(localservice::PartyToJson(p), &again, &error) ||
      localservice::PartyToJson(again) != localservice::PartyToJson(p))
    std::abort();
  return 0;
}
