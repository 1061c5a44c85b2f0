// The server list as the service sends it, through the list parser. Every entry read keeps
// its texts terminated inside their fields and its ports within 0..65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vuda/internal/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);  // ends at the first NUL
  NET_ParseHAP(text.c_str());
  for (int i = 0; i < NET_GetModPCount(); ++i) {
    const ServerEntry *e = NET_GetModPEntry(i);
    if (!e || !std::memchr(e->name, 0, sizeof e->name) || !std::memchr(e->host, 0, sizeof e->host) ||
        !std::memchr(e->probeHost, 0, sizeof e->probeHost))
      std::abort();
    for (int port : {e->port, e->probePort, e->port2, e->port3})
      if (port < 0 || port > 65535) std::abort();
  }
  return 0;
}
