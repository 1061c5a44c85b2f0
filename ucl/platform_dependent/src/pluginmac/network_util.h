// The signalling connection's transport and the server speed test.
//
// One TCP connection to the selected server: connect, TLS handshake (in both framings), the
// 4-byte preamble, then records:
//
//   SignalRecord (plain form, as every writer builds it)
//    0          3        5      6
//   +----------+--------+------+----------------------+
//   | 17 03 03 | length | kind | body (length - 1)    |
//   +----------+--------+------+----------------------+
//   length: big-endian, counts the kind byte and the body.
//   TLS framing ("VUDA"): the lead bytes are dropped and records travel inside TLS.
//   Plain framing ("ROR2"): the preamble travels inside TLS, the records on the bare stream.
//
// RecordKind = kind & 0x0F: 0 command (body = CommandWord, little-endian, then fields),
// 1 ping (high nibble 1: server ping / our answer and cold-boot ping; 0: keep-alive ping and
// the server's answer), 4 media or tunnelled packet, 5 packet to relay.
//
// Threads: connect, handshake, attach and disconnect run on the state-machine thread;
// writes on any thread; reads and the TLS queue draining on the network thread only. The
// TLS session is used by one thread at a time: the network thread's read and drain steps
// hold the session lock (Network_LockSession), and disconnect takes it before it frees the
// session, after shutting the reading side down so a waiting read ends at once.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <cstdint>

constexpr int kRecordLeadSize = 3;
constexpr int kRecordHeaderSize = 6;      // lead, length, kind
constexpr int kRecordMaxLength = 16384;   // largest length field accepted
constexpr int kSSLQueueSlots = 64;
constexpr int kSSLQueueSlotSize = 1536;
constexpr int kSSLQueueMaxPending = 60;   // a write with more pending is refused
constexpr int kSSLQueueGather = 10;       // records per TLS write

enum RecordKind : uint8_t {
  RECORD_COMMAND = 0,
  RECORD_PING = 1,
  RECORD_MEDIA = 4,
  RECORD_RELAY = 5,
};

// The proxy block of the engine's network record (its first fields, in this order).
struct NetworkProxyBlock {
  int proxyEnabled;
  struct sockaddr_storage proxyAddress;
  char proxyHostName[256];
  int alternatePort;  // replaces every server port in the next speed test; 0 = none
};

// One candidate of the server list (792 bytes).
struct ServerEntry {
  char name[8];
  struct sockaddr_storage serverAddr;  // connection address, resolved after the selection
  struct sockaddr_storage probeAddr;   // speed-test address, resolved before the test
  char host[256];
  char probeHost[256];  // resolved for the test, TLS server name in the test
  int port;
  int probePort;
  int port2;
  int port3;
};
static_assert(sizeof(ServerEntry) == 792, "ServerEntry layout");

// ---- connection state (shared with the primitives and the network thread) ----
extern struct sockaddr_storage g_Addr;
extern std::atomic<int> g_Socket;  // closed by disconnect while senders check it
extern std::atomic<uint8_t> TCPAttached;  // the network thread watches the TCP socket while set

int Network_Init(int corePlatform);
int Network_Uninit(void);
int Network_SetSSLCtx(SSL_CTX *ctx, int mode);
int Network_SetProxyParams(NetworkProxyBlock *proxy, const ServerEntry *entry);
int Network_UpdateServer(const struct sockaddr_storage *addr, int *familyChanged);
int Network_Connect(void);
int Network_TLSHandshake(void);
int Network_Attach(void);
int Network_KillSocketifHandshaking(void);
// Writes one record given in plain form. Bytes accepted (TLS framing: length - 3), or -1
// (no connection, full queue, lock time-out, send error).
int Network_Write(const uint8_t *record, int length);
// Media records: written or dropped (emergency brake on congestion).
void Network_Write_Media(const uint8_t *record, int length, int ms);
// Network thread only, under Network_LockSession. size bytes, -5 nothing in time, -2 peer
// closed the plain stream, -4 size < 1, -1 error or no connection.
int Network_Read_Timeout(void *buf, int size, int seconds);
int Network_Disconnect(void);
int Network_IsConnected(void);
int Network_SetResetNoDelay(int flag);
int Network_IsNAT64(void);
int Network_getLocalAddr(struct sockaddr_storage *out);
int checksamelocalnetwork(const struct sockaddr_storage *a, const struct sockaddr_storage *b);
int NET_ResolveCandidate(const struct sockaddr_storage *candidate, struct sockaddr_storage *out);

// 1 in TLS framing, 0 in plain framing.
int Network_IsTLSFraming(void);
// One draining step of the TLS write queue (network thread; also run by the wait).
void Network_SSLQueueStep(void);
// Records queued and not yet sent.
int Network_SSLQueuePending(void);
// Whether the TLS session already holds received bytes (read them before waiting).
int Network_SSLHasPending(void);
// The network thread's hold on the session and socket while it reads.
void Network_LockSession(void);
void Network_UnlockSession(void);

// Applied when media cannot be written (Part of the video rate control; may be NULL).
void Network_SetEmergencyBrake(void (*brake)(void));

// ---- server speed test ----
constexpr int kSpeedTestPasses = 12;
constexpr int kSpeedTestMinPasses = 7;
constexpr int kSpeedTestNone = 0x11A4;  // STATUS_CONNECTION_ERRORSPEEDTEST

struct SpeedTestProbe {
  ServerEntry *entry;
  int index;
  float mean;  // microseconds
  NetworkProxyBlock *net;
  int result;  // 0 passed, 1 connect failed, 2 preamble/echo failed, 6 handshake failed, -1 not run
  std::atomic<int> done;  // 0 running, 1 finished, 2 collected
  pthread_t thread;
  int selector;  // 0 probe port, 1 port2, 2 port3
  std::mutex sockLock;  // guards sock against the stop shutting it down while it is closed
  int sock = -1;
};

// Winner as entry index (low 16 bits) plus port (high 16 bits, 0 = the entry's own), or
// kSpeedTestNone.
int Network_SpeedTest(ServerEntry *entries, int n, float *best, NetworkProxyBlock *net);
void *Network_SpeedTestThread(void *probe);
// Stop asked (the engine closes): a running speed test shuts its probes' sockets, starts no
// further phase and reports no winner. Cleared by Network_Init.
void Network_AbortSpeedTest(void);
int Network_SpeedTestAborted(void);

// Tests: drop the queue and the connection state (no thread may use the module).
void Network_ResetForTest(void);
