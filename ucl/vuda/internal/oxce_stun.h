// STUN messages of the ICE agent (binding request and success response), the own relay's
// wire forms, and the CRC-32 of FINGERPRINT. Pure functions: no state, no allocation.
//
// STUN header (20 bytes, big-endian):
//
//   0                   1                   2                   3
//   +-------------------------------+-------------------------------+
//   | 0 0 |  message type (14)      |  message length (attributes)  |
//   +-------------------------------+-------------------------------+
//   |                  magic cookie 0x2112A442                      |
//   +---------------------------------------------------------------+
//   |                  transaction id (12 bytes)                    |
//   +---------------------------------------------------------------+
//   | attribute type (2) | value length (2) | value, padded to 4 ... |
//
// Own relay (not TURN: no allocation):
//
//   check   (22 bytes): 0x01 0x0A tag(4) relay-id(16)      client -> relay
//   answer            : 0x01 0x0A tag(4) ...               relay -> client (rest not read)
//   forward (12 + n)  : 0x01 0x10 tag(4) ipv4(4) port(2) packet(n)   both directions
//
// The tag 0x66 0x1E 0x0C 0xC0 tells relay packets apart from STUN (also first byte 0 or 1).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr uint32_t STUN_FINGERPRINT_XOR = 0x5354554E;
constexpr size_t STUN_HEADER_SIZE = 20;
// Largest message checked for integrity (the UDP read size).
constexpr size_t STUN_MAX_MESSAGE = 2048;

enum StunMessageType : uint16_t {
  STUN_BINDING_REQUEST = 0x0001,
  STUN_BINDING_SUCCESS = 0x0101,
};

enum StunAttribute : uint16_t {
  STUN_ATTR_USERNAME = 0x0006,
  STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
  STUN_ATTR_PRIORITY = 0x0024,
  STUN_ATTR_USE_CANDIDATE = 0x0025,
  STUN_ATTR_NETWORK_CHANGE = 0x002E,  // the agent's network-change counter
  STUN_ATTR_FINGERPRINT = 0x8028,
  STUN_ATTR_ICE_CONTROLLED = 0x8029,
  STUN_ATTR_ICE_CONTROLLING = 0x802A,
};

// What a binding request carries besides the header.
struct StunRequestFields {
  uint8_t transactionId[12];
  const char *username;     // "remote-fragment:local-fragment"
  int controlling;          // ICE-CONTROLLING and USE-CANDIDATE, else ICE-CONTROLLED
  uint32_t networkChange;   // attribute 0x002E when non-zero
  uint32_t priority;
  const char *password;     // MESSAGE-INTEGRITY key (the remote password)
};

// Size of the request for these fields, then the request itself into `out`. Both return -1
// when the username is missing or too long, and Build when `cap` is too small.
int STUN_BindingRequestSize(const StunRequestFields *f);
int STUN_BuildBindingRequest(uint8_t *out, size_t cap, const StunRequestFields *f);

// Binding success response for `mapped` (the request's source, IPv4 or IPv6): 76 bytes for
// IPv4, 88 for IPv6; -1 for another family or a short buffer.
int STUN_BuildBindingSuccess(uint8_t *out, size_t cap, const uint8_t transactionId[12],
                             const struct sockaddr_storage *mapped, int controlling, const char *password);

// A received message. Pointers point into the caller's buffer.
struct StunMessage {
  uint16_t type;
  size_t size;  // header + attributes as announced
  const uint8_t *transactionId;
  const uint8_t *username;
  size_t usernameLength;
  int useCandidate;
  int hasNetworkChange;
  uint32_t networkChange;
  int hasPriority;
  uint32_t priority;
  int hasMapped;
  int mappedFamily;                 // 1 IPv4, 2 IPv6 (STUN family values)
  struct sockaddr_storage mapped;   // filled for family 1 and 2
  long integrityOffset;             // -1 when absent
  long fingerprintOffset;           // -1 when absent
  int malformed;                    // an attribute ran past the message: the walk stopped there
};

// 0 when `p` holds a STUN message (first two bits 0, the cookie, a length that is a multiple
// of 4 and fits in `n`) whose attributes were walked into `m`; -1 otherwise. A malformed
// attribute list still gives 0 with `malformed` set (the walk stops at the bad attribute).
int STUN_Parse(const uint8_t *p, size_t n, StunMessage *m);
// 1 when MESSAGE-INTEGRITY is present and is the HMAC-SHA1 of the message before it keyed
// with `password` (length field adjusted as RFC 5389 says); else 0.
int STUN_CheckIntegrity(const uint8_t *p, const StunMessage *m, const char *password);
// 1 when FINGERPRINT is absent or matches; 0 when present and wrong or not last.
int STUN_CheckFingerprint(const uint8_t *p, const StunMessage *m);

// IEEE 802.3 CRC-32 (reflected 0xEDB88320, init 0xFFFFFFFF, final complement); 0 for len < 1.
uint32_t Update_CRC32(const uint8_t *data, int len);

// ---- own relay ----
constexpr uint8_t OWNRELAY_TAG[4] = {0x66, 0x1E, 0x0C, 0xC0};
constexpr uint8_t OWNRELAY_CHECK = 0x0A;
constexpr uint8_t OWNRELAY_FORWARD = 0x10;
constexpr size_t OWNRELAY_HEADER_SIZE = 12;
constexpr size_t OWNRELAY_CHECK_SIZE = 22;

// 1 when the packet starts 0x01, any byte, the relay tag.
int OWNRELAY_Is(const uint8_t *p, size_t n);
void OWNRELAY_BuildCheck(uint8_t out[OWNRELAY_CHECK_SIZE], const uint8_t relayId[16]);
// Writes the forwarding header for an IPv4 peer; -1 for another family.
int OWNRELAY_WriteHeader(uint8_t out[OWNRELAY_HEADER_SIZE], const struct sockaddr_storage *peer);
