// Writers of the session commands (hello, close, ping, display name, parameters, statistics
// pieces) and call commands (call creation, call control, ICE parameters and candidates).
//
// Every record is a SignalRecord in plain form (the TLS framing drops the lead bytes on
// write):
//
//    0          3        5      6      8
//   +----------+--------+------+------+--------------------------+
//   | 17 03 03 | length | kind | word | fields, no padding       |
//   +----------+--------+------+------+--------------------------+
//   length: big-endian, counts kind, word and fields (1 for a ping, which has no word)
//   kind:   0x00 command; pings (n << 4) | 1
//   word:   CommandWord, little-endian; integers little-endian, IPv4 addresses and ports
//           in network order, texts with their NUL
//
// The NETREC_ builders write one record into the caller's buffer and return its size (-1
// when it does not fit); they are pure. The NET_Send writers log, drop their record while
// disconnected (returning 0), and otherwise write it: 0 written, 1 the write failed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kRecordHeader = 6;          // lead, length, kind
constexpr int kRecordLengthLimit = 16384;  // largest length field a reader accepts
constexpr int kDisplayNameMax = 126;
constexpr int kCallTargetMax = 1013;       // call create
constexpr int kCallTarget2Max = 1007;      // call create with local address
constexpr int kHelloTokenMax = 4095;
constexpr int kTlvValueMax = 384;
constexpr int kStatsPieceMax = 16384;

enum : uint16_t {
  CMD_STATS_HEADER = 0x0134,
  CMD_STATS_CHUNK = 0x0135,
  CMD_STATS_LAST = 0x0136,
  CMD_DISPLAY_NAME = 0x0240,
  CMD_CALL_CREATE = 0x0300,
  CMD_CALL_CONTROL = 0x0302,
  CMD_CALL_STATUS = 0x0303,
  CMD_LOCAL_CANDIDATES = 0x0309,
  CMD_SELECTED_CANDIDATE = 0x030C,
  CMD_CALL_CREATE2 = 0x0310,
  CMD_ICE_PARAMS2 = 0x0319,
  CMD_CLOSE = 0x0F06,
  CMD_TLV = 0x0F30,
  CMD_HELLO = 0x0F40,
  CMD_WARM_HELLO = 0x0F42,
  CMD_HELLO_ACU = 0x0F43,
  CMD_SWAP_FATHERS = 0x0F50,
};

// TLV parameter types the engine sends.
enum : uint16_t { TLV_WARMBOOT_TIMEOUT = 0x1008, TLV_CAPABILITIES = 0x1014, TLV_TOKEN_ACCEPTED = 0x1016 };

// ---- pure builders ----
int NETREC_Ping(uint8_t *out, size_t cap, int n);
int NETREC_Command(uint8_t *out, size_t cap, uint16_t word, const void *fields, size_t len);
int NETREC_ColdBootHello(uint8_t *out, size_t cap, uint32_t nonce, uint8_t flags, const char *token,
                         uint32_t caps, int acu);
int NETREC_WarmBootHello(uint8_t *out, size_t cap, uint32_t nonce, const uint8_t token[32]);
int NETREC_DisplayName(uint8_t *out, size_t cap, const char *name);
int NETREC_CallCreate(uint8_t *out, size_t cap, uint16_t type, const char *target);
int NETREC_CallCreate2(uint8_t *out, size_t cap, uint16_t type, const char *target, uint32_t ipv4,
                       uint16_t port);
int NETREC_CallControl(uint8_t *out, size_t cap, uint8_t type, uint8_t a, uint8_t b);
// The value (when given) is scrambled with the session keys (key1 = the nonce).
int NETREC_TLVParam(uint8_t *out, size_t cap, uint16_t type, uint16_t size, const void *value,
                    uint32_t key1, uint32_t key2);

// Statistics pieces: the data is cut into pieces of at most 16384 bytes, each gzipped and
// scrambled; a piece whose compressed form would not fit a record of the reader's limit is
// cut smaller. `emit` gets each finished record; a non-zero result stops the series.
typedef int (*NETREC_Emit_t)(const uint8_t *record, int length, void *arg);
int NETREC_StatsPieces(const uint8_t *data, size_t size, int type, uint32_t key1, uint32_t key2,
                       NETREC_Emit_t emit, void *arg);

// ---- writers ----
int NET_SendCommandColdBootHelloJWT(uint32_t nonce, int flags, const char *token, uint32_t caps, int acu);
int NET_SendCommandWarmBootHelloJWT(uint32_t nonce, const uint8_t *token);
int NET_SendCommandCloseConnection();
int NET_SendSwapFathers();
int NET_SendPing(int n);
int NET_SendDisplayName(const char *name);
int NET_SendCommandCallCreate(uint16_t type, const char *target);
// Unlike the other writers, -1 when disconnected: nothing was asked of the service.
int NET_SendCommandCallCreate2(uint16_t type, const char *target, uint32_t ipv4, uint16_t port);
int NET_SendCommandCallControl(int type, int a, int b);
int NET_SendTLVParam(uint16_t type, uint16_t size, const void *value, uint32_t key1, uint32_t key2);
int NET_SendLocalCandidates(uint32_t hostIp, uint16_t hostPort, uint32_t srflxIp, uint16_t srflxPort,
                            uint32_t relayIp, uint16_t relayPort, const char *ufrag, const char *pwd,
                            const char *fingerprint);
int NET_SendICEParams2(uint32_t ipv4, uint16_t port, const char *ufrag, const char *pwd,
                       const char *fingerprint);
int NET_SendSelectedICECandidate(int type);
int NET_SendStatsChunk(const uint8_t *data, size_t size, int type, uint32_t key1, uint32_t key2);
