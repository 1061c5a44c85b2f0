// What one end of a call received of the other's hang-up on the media path: the end of the
// data channel's association in its log (an abort, or a shutdown that completed first) and
// a protected alert record among its DTLS datagrams (close_notify: the call sends no other
// alert). Install in the engine's process after VUDA_InitMedia, which sets the receive
// targets; read once the call is over, when the socket is closed and nothing more arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "EngineClient.h"
#include "vuda/internal/rtp_media.h"

namespace callendwatch {

inline void (*g_dtlsTarget)(const uint8_t *, int, int, const struct sockaddr_storage *) = nullptr;
inline std::atomic<int> g_protectedAlerts{0};

inline void CountingDtlsIn(const uint8_t *pkt, int len, int path, const struct sockaddr_storage *from) {
  // Records: type(1) version(2) epoch(2) sequence(6) length(2) body.
  for (int off = 0; off + 13 <= len; off += 13 + (pkt[off + 11] << 8 | pkt[off + 12]))
    if (pkt[off] == 21 && (pkt[off + 3] << 8 | pkt[off + 4]) != 0) ++g_protectedAlerts;
  g_dtlsTarget(pkt, len, path, from);
}

inline void Install() {
  g_protectedAlerts = 0;
  g_dtlsTarget = NETMedia_Default()->targets.dtls;
  NETMedia_Default()->targets.dtls = CountingDtlsIn;
}

// "association-end close-notify" when both arrived; each missing one leaves its word out.
inline std::string Received() {
  const std::string ended = engineclient::RecentLogLines(4000, [](const std::string &l) {
    return engineclient::HasAnyOf(l, {"SCTP_COMM_LOST", "SCTP_SHUTDOWN_COMP"});
  });
  return std::string(ended.empty() ? "" : "association-end ") + (g_protectedAlerts.load() > 0 ? "close-notify" : "");
}

}  // namespace callendwatch
