// The engine's lowest network layer: byte-exact sends and receives on non-blocking TCP
// sockets, plain or through a TLS session, under fixed time-outs; the TLS client handshake;
// name resolution; the engine's one UDP media socket; the network thread's wait; and the
// texts of socket addresses for log lines.
//
// Results: byte counts on success; -2 for a time-out of the TLS primitives and of the plain
// receive; other negative values for errors. Time-outs of the send/receive primitives are in
// seconds, of the wait in milliseconds.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>

// The engine's UDP media socket, -1 when none. Written by the functions below (the call's
// set-up on the state-machine thread creates and closes it); read by the network thread and
// any sending thread.
extern std::atomic<int> g_SocketUDP;

int atomic_send_timeout(int s, const void *data, int len);
int atomic_trysend(int s, const void *data, int len);
int atomic_recv_timeout(int s, void *buf, int len, int seconds);
int atomic_send_SSL_timeout(SSL *ssl, int s, const void *data, int len);
int atomic_trysend_SSL(SSL *ssl, int s, const void *data, int len);
int atomic_recv_SSL_timeout(SSL *ssl, int s, void *buf, int len, int seconds);

// Client handshake on a connected non-blocking socket. `name` is the server name sent in
// the handshake and the name (or address text) the certificate must match.
SSL *startSSLhandshake(SSL_CTX *ctx, int s, const char *name);

// A TLS client context that verifies the server's chain against the trust store OpenSSL is
// configured with (system store, SSL_CERT_FILE / SSL_CERT_DIR). NULL on failure.
SSL_CTX *NetPrim_NewClientCtx(void);

int Network_ResolveIPAddr(const char *host, int port, struct sockaddr_storage *out);

int Network_CreateUDPSocket(const struct sockaddr_storage *addr, int *port);
int Network_RecreateUDPSocket(const struct sockaddr_storage *addr, int port);
int Network_CloseUDPSocket(void);
void Network_WriteUDP(const void *data, int len, const struct sockaddr_storage *to);
// buf must hold 2048 bytes.
int Network_ReadUDP(void *buf, struct sockaddr_storage *from);

// Network thread only. 0 TCP data ready (or already held by the TLS session); 1 UDP data
// ready; -5 time-out; -2 no socket to watch; -1 error. In TLS framing the wait drains the
// TLS write queue first and again whenever Network_WakeWaiter is called; records the socket
// cannot take yet are retried every 5 ms.
int Network_WaitForBytes2(int ms);
// Any thread: a record joined the TLS write queue.
void Network_WakeWaiter(void);

// Address texts for log lines. dumpaddr and dumpaddrshort return a static buffer that the
// next call overwrites; dumpaddr_r writes into the caller's buffer (128 bytes).
const char *dumpaddr(const struct sockaddr_storage *addr);
char *dumpaddr_r(const struct sockaddr_storage *addr, char *buf);
const char *dumpaddrshort(const struct sockaddr_storage *addr);

// Socket address length of the family (16 IPv4, 28 IPv6, 0 otherwise).
socklen_t NetPrim_AddrLen(const struct sockaddr_storage *addr);
void NetPrim_SetPort(struct sockaddr_storage *addr, int port);

// Tests: forget the last UDP send error.
void NetPrim_ResetForTest(void);
