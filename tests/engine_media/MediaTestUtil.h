// Shared by the media tests: a media record with an in-memory transport, key blocks, and
// a look into the log store.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/LogStore.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/srtp_session.h"

#include <srtp2/srtp.h>

namespace mt {

using Bytes = std::vector<uint8_t>;

struct Sent {
  int how;  // 0 UDP, 1 plain record write, 2 media record write
  Bytes bytes;
  int waitMs;
};

// Per-stack transport state; the io functions are templates on the stack number.
struct FakeNet {
  std::vector<Sent> sent;
  int destKind = 0;
  sockaddr_storage dest{};
  int connected = 1;
  int showtime = 1;
  int call = 1;
  int join = 0;
  int conference = 0;  // the far end is the service's conference server
  Bytes stream;  // what the signalling connection delivers to TarvelBundleDeal
  size_t at = 0;
  int streamWait = -1;  // seconds the last stream read was allowed to wait
  std::vector<std::pair<Bytes, sockaddr_storage>> datagrams;
};
inline FakeNet g_net[2];

template <int N>
struct Io {
  static void Udp(const void *d, int len, const sockaddr_storage *) {
    g_net[N].sent.push_back({0, Bytes(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + len), 0});
  }
  static int Plain(const uint8_t *r, int len) {
    g_net[N].sent.push_back({1, Bytes(r, r + len), 0});
    return len;
  }
  static void Media(const uint8_t *r, int len, int ms) { g_net[N].sent.push_back({2, Bytes(r, r + len), ms}); }
  static int Connected() { return g_net[N].connected; }
  static int ReadUdp(void *buf, sockaddr_storage *from) {
    auto &q = g_net[N].datagrams;
    if (q.empty()) return -1;
    auto d = q.front();
    q.erase(q.begin());
    std::memcpy(buf, d.first.data(), d.first.size());
    *from = d.second;
    return static_cast<int>(d.first.size());
  }
  static int ReadStream(void *buf, int size, int seconds) {
    FakeNet &n = g_net[N];
    n.streamWait = seconds;
    if (n.stream.size() - n.at < static_cast<size_t>(size)) return -1;
    std::memcpy(buf, n.stream.data() + n.at, static_cast<size_t>(size));
    n.at += static_cast<size_t>(size);
    return size;
  }
  static int Dest(sockaddr_storage *a) {
    *a = g_net[N].dest;
    return g_net[N].destKind;
  }
  static int Showtime() { return g_net[N].showtime; }
  static int Call() { return g_net[N].call; }
  static int Join() { return g_net[N].join; }
  static int Conference() { return g_net[N].conference; }

  static void Install(NetMedia *m) {
    g_net[N] = FakeNet{};
    m->io.udpWrite = Udp;
    m->io.plainWrite = Plain;
    m->io.mediaWrite = Media;
    m->io.isConnected = Connected;
    m->io.readUdp = ReadUdp;
    m->io.readStream = ReadStream;
    m->io.destination = Dest;
    m->io.mediaShowtime = Showtime;
    m->io.callInProgress = Call;
    m->io.joinPending = Join;
    m->io.conferenceServer = Conference;
    m->targets.mediaLogRotate = nullptr;
  }
};

// libsrtp once per process: a second srtp_init reruns every self-test.
inline void SrtpInitOnce() {
  static const bool done = [] {
    srtp_init();
    return true;
  }();
  (void)done;
}

inline sockaddr_storage V4(const char *ip, int port) {
  sockaddr_storage s{};
  auto *in = reinterpret_cast<sockaddr_in *>(&s);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &in->sin_addr);
  return s;
}

inline Bytes KeyBlock(uint8_t seed) {
  Bytes k(kSrtpKeyBlockLen);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

// Log lines written from `mark` on.
inline uint64_t LogMark() { return g_LogInd.load(); }
inline std::vector<std::string> LogSince(uint64_t mark) {
  std::vector<std::string> out;
  uint64_t end = g_LogInd.load();
  char line[kLogLineSize];
  for (uint64_t n = mark; n < end; ++n) {
    LogReadSlot(LogSlotOf(n), line);
    out.emplace_back(line);
  }
  return out;
}
inline bool LogHas(uint64_t mark, const std::string &text) {
  for (const auto &l : LogSince(mark))
    if (l.find(text) != std::string::npos) return true;
  return false;
}

inline uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (p[2] << 8) | p[3];
}
inline void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The receive path's descriptor reader: the first payload byte marks a key frame.
inline int FirstByteKeyFrame(const uint8_t *p, int, int *kf) {
  *kf = p[0] == 1;
  return 0;
}

// One side of a two-stack call: audio and video both ways under SRTP with the given key
// blocks, this side's REMB sender, and the record selected. With `absSendTime` the video
// streams carry the abs-send-time extension (id 3).
template <int N>
void ConfigureStack(NetMedia *m, uint32_t own, uint32_t peer, const Bytes &outKey, const Bytes &inKey,
                    bool absSendTime) {
  NETMedia_Init(m);
  Io<N>::Install(m);
  NETMedia_Select(m);
  NET_SetStream(SD_AUDIO_OUT, own, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_OUT, own + 16, own + 17, own + 18, 96, 97, absSendTime ? 0x32 : 0);
  NET_SetStream(SD_AUDIO_IN, peer, 0, 0, 111, 0, 0);
  NET_SetStream(SD_VIDEO_IN, peer + 16, peer + 17, peer + 18, 96, 97, absSendTime ? 3 : 0);
  for (int sd : {SD_AUDIO_OUT, SD_VIDEO_OUT})
    NET_SetStreamKeys(sd, outKey.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80);
  for (int sd : {SD_AUDIO_IN, SD_VIDEO_IN})
    NET_SetStreamKeys(sd, inKey.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80);
  NET_SetSrtpOn(1);
  NET_SetWebrtcCall(1, 0);
  NET_SetRembSender(own + 16);
  NET_SetNRKFThreshold(32);
  NET_SetSendReceiveMode(3);
}

}  // namespace mt
