// Engine API over the network layer's settings: proxy, alternate port, framing, and the
// figures of the last server selection.
#include <cstdio>
#include <cstring>

#include "vuda/internal/network.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_params.h"

int VUDA_SetProxy(const char *host, int port) { return NET_SetProxy(host, port); }

int VUDA_SetAlternatePort(int port) { return NET_SetAlternatePort(port); }

int VUDA_SetSSLMode(int mode) { return NET_SetSSLMode(mode); }

int VUDA_SetAudioPktLossParams(int loss, int burst, int burstMin, int burstMax) {
  return NET_SetAudioPktLossParams(loss, burst, burstMin, burstMax);
}

int VUDA_GetStats(VudaStats *stats) {
  if (stats == nullptr) return -1;
  std::memset(stats, 0, sizeof *stats);
  stats->rttUs = NET_GetLastModPRtt() * 1000;
  std::snprintf(stats->mode, sizeof stats->mode, "%s",
                NET_GetMediaDestination() == MEDIADEST_UDP ? "udp" : "tcp");
  // The selected host can be as long as the field it is kept in: cut to ours.
  const char *host = VudaParams.speedTest.host;
  size_t n = strnlen(host, sizeof stats->host - 1);
  std::memcpy(stats->host, host, n);
  stats->host[n] = '\0';
  return 0;
}
