// The engine's network thread and network settings, and the server list with the server
// selection.
//
// The network thread is the only reader of the signalling connection and of the UDP media
// socket and the only drainer of the TLS write queue. It frames records, resynchronises the
// plain stream after a bad header, hands commands to the state-machine thread in command
// slots, answers the server's pings, passes media records and datagrams to the media
// receiver, and runs the keep-alive count-down that makes the state machine ping or
// reconnect.
//
// ConnectionState: 0 disconnected, 1 connected, 2 network error. Only the compare-and-swap
// 1 -> 2 reports an error, so a burst of failures yields one VUDA_NETWORKERROR.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform_dependent/src/pluginmac/network_util.h"
#include "vuda/internal/command_pool.h"
#include "vuda/internal/vuda.h"

namespace platform {
class Semaphore;
}

enum ConnectionState : int { CONSTATE_DISCONNECTED = 0, CONSTATE_CONNECTED = 1, CONSTATE_NETWORK_ERROR = 2 };
enum MediaDestination : int { MEDIADEST_UDP = 0, MEDIADEST_TUNNEL = 1, MEDIADEST_RELAY = 8 };

// Network-error sources raised by the network thread.
constexpr uint32_t NETERR_CONNECTED = 0x3000;
constexpr uint32_t NETERR_RESYNC_READ = 0x3001;
constexpr uint32_t NETERR_RESYNC_HEADER = 0x3002;
constexpr uint32_t NETERR_HEADER = 0x3003;
constexpr uint32_t NETERR_OVERSIZED = 0x3005;
constexpr uint32_t NETERR_COMMAND = 0x3006;
constexpr uint32_t NETERR_PING_ANSWER = 0x3106;

struct NetworkStats_t {
  char platform[8];
  char host[256];
  int rtt;  // selection round trip, ms
};

// The engine's network record; NET_Init zeroes it. Fields shared between threads are read
// and written through atomic references (network.cpp).
struct NetworkParam {
  NetworkProxyBlock proxy;  // proxyEnabled, proxyAddress, proxyHostName, alternatePort
  pthread_t networkThread;
  int threadStarted;
  int running;              // 1 from NET_Init until NET_Stop
  int keepAliveMs;          // 0 = no count-down
  int keepAliveLeftMs;      // network thread only
  int connectionState;      // ConnectionState
  int showtime;             // bit 0 network (registered), bit 1 media flowing
  int showtimeRequest;      // 0, or 0x8000 | requested media showtime
  platform::Semaphore *wakeSemaphore;
  platform::Semaphore *showtimeAck;
  int reconnectDeadline;  // engine ms (CurrentTimeMs, as int); 0 = none
  NetworkStats_t NetworkStats;
};

extern NetworkParam g_NetworkParam;

// What the network module calls in the media, ICE and video modules. Each may be NULL:
// then a media record's body and a datagram are read and dropped, and the rest is skipped.
struct NET_Hooks {
  void (*bundleDeal)(int bodyLength);  // reads one kind-4 record body from the stream
  void (*readDatagram)(void);          // reads and handles one UDP datagram
  void (*iceTick)(void);               // ICE retransmission tick
  int (*iceInit)(void);
  int (*iceResolveCandidates)(void);
  void (*resetEstimators)(void);       // receive- and send-side estimators, RTCP records
  void (*resetReceiveRecords)(void);   // media showtime off: RTCP records, receive counters
  void (*generateKeyFrame)(int);
  void (*setMediaTransport)(int tunnel);
  void (*emergencyBrake)(void);
};
void NET_SetHooks(const NET_Hooks *hooks);
const NET_Hooks *NET_GetHooks(void);
// ICE agent set-up and candidate re-resolution through the hooks; 0 without them.
int NET_CallIceInit(void);
int NET_CallIceResolveCandidates(void);

// ---- life cycle and settings ----
int NET_Init(int corePlatform);
int NET_Stop(void);
int NET_Close(void);
int NET_SetTimeout(int ms);
int NET_GetTimeout(void);
int NET_ArmReconnectTimer(int ms);
int NET_UpdateConnectionStatus(int status);
int NET_IsConnected(void);
int NET_UpdateShowtimeNetworkStatus(int on);
int NET_UpdateShowtimeMediaStatus(int on);
int NET_GetShowtimeMediaStatus(void);
NetworkStats_t *NET_GetStatsPtr(void);
int NET_ResetStats(void);
int NET_ResetEstimators(void);
int NET_GetMediaDestination(void);
// Copies the current destination address (peer for kind 0, service for 1 and 8); 0 when none.
int NET_GetMediaAddress(struct sockaddr_storage *out);
int NET_SetMediaDestination(int kind, const struct sockaddr_storage *address,
                            const struct sockaddr_storage *peer);
int NET_SetProxy(const char *host, int port);
int NET_SetAlternatePort(int port);
// 1 TLS framing, 0 plain framing. Plain is taken only where the deployment allows it
// (PLV_SIGNALLING_ALLOW_PLAIN); otherwise the setting stays TLS.
int NET_SetSSLMode(int mode);
int NET_GetSSLMode(void);
// The TLS client context made by NET_Init (shared by the connection and the speed test).
SSL_CTX *NET_GetSSLCtx(void);
// Reports a network error once per connection. A slot given and not used is released.
int NET_PostNetworkError(CommandSlot *slot, uint32_t source);
// Ping record: kind (n << 4) | 1, no body (network_session.h): 0 written or dropped while
// disconnected, 1 the write failed.
int NET_SendPing(int n);

// ---- record reader (one call per wait that found TCP data) ----
// Returns after one record, one resynchronisation step, or nothing to read.
void NET_ReadRecord(void);
// Tests and fuzzing: read the stream through `read` (same results as Network_Read_Timeout)
// with the given framing instead of the connection. NULL restores the connection.
typedef int (*NET_ReadFn_t)(void *buf, int size, int seconds);
void NET_SetRecordSourceForTest(NET_ReadFn_t read, int tlsFraming);
// Tests: zero the network record and the reader's state, set `running` and the state.
void NET_ResetForTest(int running, int connectionState);

// ---- server list and selection ----
int NET_GetModPList(VUDA_GetHAPCB_t callback, int refetch);
int NET_ParseHAP(const char *text);
int NET_SelectModP(int *rtt, char *name, char *host);
int NET_SelectModPFast(int *rtt, char *name, char *host);
int NET_IsModPSelected(void);
int NET_ResolveMODP(void);
void *ProbeResolverThread(void *entryIndex);
// The list as parsed (tests and diagnostics).
int NET_GetModPCount(void);
const ServerEntry *NET_GetModPEntry(int index);
int NET_GetSelectedModP(void);
// Round trip of the last selection in ms (kept across lists, like the entry itself).
int NET_GetLastModPRtt(void);
int NET_GetAltPort(void);
void NET_ClearLastModP(void);
// Frees the list (NET_Close) or empties it (NET_Init).
void NET_FreeModPList(void);
void NET_EmptyModPList(void);
