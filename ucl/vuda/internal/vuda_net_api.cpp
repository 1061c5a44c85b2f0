// Engine API over the network layer's settings: proxy, alternate port, framing, and the
// figures of the last server selection.
#include <cstdio>
#include <cstring>

#include "vuda/internal/network.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_params.h"

int VUDA_SetProxy(const char *host, int port) { return NET_SetProxy(host, port); }

int VUDA_SetAlternatePort(int port) { return NET_SetAlternatePort(port); }

int VUDA_SetSSLMode(int mode) { return NET_SetSSLMode(mode); }

int VUDA_GetStats(VudaStats *stats) {
  if (stats == nullptr) return -1;
  std::memset(stats, 0, sizeof *stats);
  stats->rttUs = NET_GetLastModPRtt() * 1000;
  std::snprintf(stats->mode, sizeof stats->mode, "%s",
                NET_GetMediaDestination() == MEDIADEST_UDP ? "udp" : "tcp");
  std::snprintf(stats->host, sizeof stats->host, "%s", VudaParams.speedTest.host);
  return 0;
}
