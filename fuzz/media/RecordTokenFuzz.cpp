// The page's recording token: base64url claims read as JSON, the URL split into its parts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/OxMediaRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string token(reinterpret_cast<const char *>(data), size);
  LocalRecordTarget target;
  if (LocalRecord_ParseToken(token.c_str(), &target)) {
    // What the uploads put into the request line and headers stays a plain name.
    if (target.rid.find('/') != std::string::npos || target.rid.find("..") != std::string::npos) __builtin_trap();
    for (char c : target.rid + target.url)
      if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    if (target.port < 1 || target.port > 65535 || target.host.empty()) __builtin_trap();
  }
  return 0;
}
