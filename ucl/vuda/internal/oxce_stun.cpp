/*
 * Builds and reads the agent's STUN binding messages, and writes and recognises the own relay's
 * packets. Both builders work out the full size first, zero the buffer, write header and
 * attributes front to back, then append the HMAC and last the CRC. On receipt STUN_Parse comes
 * first: it records values, pointers and offsets in a StunMessage but verifies neither HMAC nor
 * CRC. The two check functions then use those offsets, so they need the same buffer, still
 * unchanged. The only state kept between calls is the CRC table, filled on first use.
 */
#include "vuda/internal/oxce_stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <mutex>

namespace {

// Writing byte by byte gives network order on any host and works at unaligned offsets.
void Put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t Get16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
size_t Pad4(size_t n) { return (n + 3) & ~size_t(3); }

void Header(uint8_t *out, uint16_t type, const uint8_t id[12]) {
  Put16(out, type);
  // Placeholder: the two Append functions each write the length that their own checksum has to
  // cover.
  Put16(out + 2, 0);
  Put32(out + 4, STUN_MAGIC_COOKIE);
  std::memcpy(out + 8, id, 12);
}

// HMAC-SHA1 over out[0, at) with the header length counting MESSAGE-INTEGRITY, written as
// the attribute at `at`.
void AppendIntegrity(uint8_t *out, size_t at, const char *password) {
  // The length must already count the 24 bytes about to be added, because the HMAC covers the
  // header. In an IPv4 response `at` is 44, so the length hashed is 44 - 20 + 24 = 48.
  Put16(out + 2, uint16_t(at - STUN_HEADER_SIZE + 24));
  Put16(out + at, STUN_ATTR_MESSAGE_INTEGRITY);
  Put16(out + at + 2, 20);
  unsigned int len = 20;
  HMAC(EVP_sha1(), password, int(std::strlen(password)), out, at, out + at + 4, &len);
}

// CRC-32 over out[0, at) with the header length counting FINGERPRINT.
void AppendFingerprint(uint8_t *out, size_t at) {
  // This is the final length of the message, so nothing may be appended later. In the IPv4
  // response `at` is 68, giving 56, and 20 + 56 is the full 76 bytes.
  Put16(out + 2, uint16_t(at - STUN_HEADER_SIZE + 8));
  Put16(out + at, STUN_ATTR_FINGERPRINT);
  Put16(out + at + 2, 4);
  Put32(out + at + 4, Update_CRC32(out, int(at)) ^ STUN_FINGERPRINT_XOR);
}

constexpr size_t kMaxUsername = 513;  // RFC 5389: under 513 bytes

}  // namespace

int STUN_BindingRequestSize(const StunRequestFields *f) {
  if (!f || !f->username || !f->password) return -1;
  const size_t user = std::strlen(f->username);
  if (user == 0 || user >= kMaxUsername) return -1;
  // A 9-byte username takes 12 padded bytes, so the sum starts at 20 + 4 + 12 + 12 = 48. With
  // USE-CANDIDATE and no network change the request comes to 48 + 4 + 40 = 92.
  size_t n = STUN_HEADER_SIZE + 4 + Pad4(user) + 12;  // USERNAME, ICE-CONTROLL(ED|ING)
  if (f->controlling) n += 4;                          // USE-CANDIDATE
  if (f->networkChange) n += 8;
  n += 8 + 24 + 8;  // PRIORITY, MESSAGE-INTEGRITY, FINGERPRINT
  return int(n);
}

int STUN_BuildBindingRequest(uint8_t *out, size_t cap, const StunRequestFields *f) {
  const int size = STUN_BindingRequestSize(f);
  if (size < 0 || !out || cap < size_t(size)) return -1;
  // The zeros serve as username padding, as the tie-breaker and as USE-CANDIDATE's zero length;
  // none of these is written again below.
  std::memset(out, 0, size_t(size));
  Header(out, STUN_BINDING_REQUEST, f->transactionId);
  size_t at = STUN_HEADER_SIZE;
  const size_t user = std::strlen(f->username);
  Put16(out + at, STUN_ATTR_USERNAME);
  Put16(out + at + 2, uint16_t(user));
  std::memcpy(out + at + 4, f->username, user);
  at += 4 + Pad4(user);
  // The tie-breaker is always 0: the service assigns the roles, so there is nothing to break.
  Put16(out + at, f->controlling ? STUN_ATTR_ICE_CONTROLLING : STUN_ATTR_ICE_CONTROLLED);
  Put16(out + at + 2, 8);
  at += 12;
  if (f->controlling) {
    Put16(out + at, STUN_ATTR_USE_CANDIDATE);
    at += 4;
  }
  if (f->networkChange) {
    Put16(out + at, STUN_ATTR_NETWORK_CHANGE);
    Put16(out + at + 2, 4);
    Put32(out + at + 4, f->networkChange);
    at += 8;
  }
  Put16(out + at, STUN_ATTR_PRIORITY);
  Put16(out + at + 2, 4);
  Put32(out + at + 4, f->priority);
  at += 8;
  // Integrity has to precede the fingerprint, whose CRC also covers the HMAC bytes.
  AppendIntegrity(out, at, f->password);
  at += 24;
  AppendFingerprint(out, at);
  return size;
}

int STUN_BuildBindingSuccess(uint8_t *out, size_t cap, const uint8_t transactionId[12],
                             const struct sockaddr_storage *mapped, int controlling, const char *password) {
  if (!out || !transactionId || !mapped || !password) return -1;
  const bool v6 = mapped->ss_family == AF_INET6;
  if (!v6 && mapped->ss_family != AF_INET) return -1;
  const size_t addrLen = v6 ? 20 : 8;
  const size_t size = STUN_HEADER_SIZE + 4 + addrLen + 12 + 24 + 8;
  if (cap < size) return -1;
  std::memset(out, 0, size);
  Header(out, STUN_BINDING_SUCCESS, transactionId);
  size_t at = STUN_HEADER_SIZE;
  Put16(out + at, STUN_ATTR_XOR_MAPPED_ADDRESS);
  Put16(out + at + 2, uint16_t(addrLen));
  uint8_t *v = out + at + 4;
  if (v6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(mapped);
    v[1] = 2;
    // The port is XORed with the cookie's upper half, 0x2112: port 3478 (0x0D96) goes out as
    // 0x2C84.
    Put16(v + 2, uint16_t(ntohs(a->sin6_port) ^ (STUN_MAGIC_COOKIE >> 16)));
    // An IPv6 address is masked with the cookie followed by the transaction id, the same 16 bytes
    // that stand at offset 4 of the header.
    uint8_t key[16];
    Put32(key, STUN_MAGIC_COOKIE);
    std::memcpy(key + 4, transactionId, 12);
    for (int i = 0; i < 16; ++i) v[4 + i] = a->sin6_addr.s6_addr[i] ^ key[i];
  } else {
    const auto *a = reinterpret_cast<const sockaddr_in *>(mapped);
    v[1] = 1;
    Put16(v + 2, uint16_t(ntohs(a->sin_port) ^ (STUN_MAGIC_COOKIE >> 16)));
    Put32(v + 4, ntohl(a->sin_addr.s_addr) ^ STUN_MAGIC_COOKIE);
  }
  at += 4 + addrLen;
  Put16(out + at, controlling ? STUN_ATTR_ICE_CONTROLLING : STUN_ATTR_ICE_CONTROLLED);
  Put16(out + at + 2, 8);
  at += 12;
  AppendIntegrity(out, at, password);
  at += 24;
  AppendFingerprint(out, at);
  return int(size);
}

int STUN_Parse(const uint8_t *p, size_t n, StunMessage *m) {
  if (!p || !m || n < STUN_HEADER_SIZE) return -1;
  if ((p[0] & 0xC0) != 0 || Get32(p + 4) != STUN_MAGIC_COOKIE) return -1;
  const size_t length = Get16(p + 2);
  // Bytes beyond the announced length are tolerated; the walk is bounded by m->size, not by `n`.
  if ((length & 3) != 0 || STUN_HEADER_SIZE + length > n) return -1;
  std::memset(m, 0, sizeof *m);
  m->type = Get16(p);
  m->size = STUN_HEADER_SIZE + length;
  m->transactionId = p + 8;
  m->integrityOffset = -1;
  m->fingerprintOffset = -1;
  size_t at = STUN_HEADER_SIZE;
  while (m->size - at >= 4) {
    const uint16_t type = Get16(p + at);
    const size_t len = Get16(p + at + 2);
    // Compared by subtraction: the loop condition guarantees at least 4 bytes remain, so the right
    // side cannot wrap.
    if (len > m->size - at - 4) {
      m->malformed = 1;
      break;
    }
    const uint8_t *v = p + at + 4;
    if (m->fingerprintOffset >= 0) {
      // Nothing may follow FINGERPRINT.
      m->fingerprintOffset = -2;
      break;
    }
    if (type == STUN_ATTR_FINGERPRINT) {
      if (len == 4) m->fingerprintOffset = long(at);
    } else if (m->integrityOffset >= 0) {
      // Attributes after MESSAGE-INTEGRITY (but FINGERPRINT) are not covered by it: ignored.
    } else {
      switch (type) {
        case STUN_ATTR_USERNAME:
          m->username = v;
          m->usernameLength = len;
          break;
        case STUN_ATTR_MESSAGE_INTEGRITY:
          // With another length the offset stays -1 and STUN_CheckIntegrity returns 0.
          if (len == 20) m->integrityOffset = long(at);
          break;
        case STUN_ATTR_USE_CANDIDATE: m->useCandidate = 1; break;
        case STUN_ATTR_NETWORK_CHANGE:
          if (len == 4) {
            m->hasNetworkChange = 1;
            m->networkChange = Get32(v);
          }
          break;
        case STUN_ATTR_PRIORITY:
          if (len == 4) {
            m->hasPriority = 1;
            m->priority = Get32(v);
          }
          break;
        case STUN_ATTR_XOR_MAPPED_ADDRESS:
          if (len >= 4) {
            m->hasMapped = 1;
            // An unknown family is kept here with `mapped` left zeroed, so readers must test for 1
            // or 2 before using the address.
            m->mappedFamily = v[1];
            const uint16_t port = uint16_t(Get16(v + 2) ^ (STUN_MAGIC_COOKIE >> 16));
            if (v[1] == 1 && len == 8) {
              auto *a = reinterpret_cast<sockaddr_in *>(&m->mapped);
              a->sin_family = AF_INET;
              a->sin_port = htons(port);
              a->sin_addr.s_addr = htonl(Get32(v + 4) ^ STUN_MAGIC_COOKIE);
            } else if (v[1] == 2 && len == 20) {
              auto *a = reinterpret_cast<sockaddr_in6 *>(&m->mapped);
              a->sin6_family = AF_INET6;
              a->sin6_port = htons(port);
              for (int i = 0; i < 16; ++i) a->sin6_addr.s6_addr[i] = v[4 + i] ^ p[4 + i];
            } else if (v[1] == 1 || v[1] == 2) {
              m->mappedFamily = 0;  // wrong length for the family
            }
          }
          break;
        default: break;
      }
    }
    // Steps over the value and its padding: a length of 5 advances 4 + 8 = 12 bytes.
    at += 4 + ((len + 3) & ~size_t(3));
    if (at > m->size) break;
  }
  return 0;
}

int STUN_CheckIntegrity(const uint8_t *p, const StunMessage *m, const char *password) {
  if (!p || !m || !password || m->integrityOffset < 0) return 0;
  const size_t at = size_t(m->integrityOffset);
  if (at > STUN_MAX_MESSAGE) return 0;
  uint8_t copy[STUN_MAX_MESSAGE];
  std::memcpy(copy, p, at);
  // The sender computed the HMAC before FINGERPRINT was counted, so the length is set back in a
  // copy: a 76-byte response announces 56 but is hashed with 48. The caller's buffer stays intact
  // for the CRC check.
  Put16(copy + 2, uint16_t(at - STUN_HEADER_SIZE + 24));
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), password, int(std::strlen(password)), copy, at, mac, &len) || len != 20) return 0;
  // Compares in constant time, so timing does not reveal how many bytes matched. The 20 bytes lie
  // inside the message because the parser stored the offset only after checking the length.
  return CRYPTO_memcmp(mac, p + at + 4, 20) == 0 ? 1 : 0;
}

int STUN_CheckFingerprint(const uint8_t *p, const StunMessage *m) {
  if (!p || !m) return 0;
  if (m->fingerprintOffset == -1) return 1;
  if (m->fingerprintOffset < 0) return 0;
  const size_t at = size_t(m->fingerprintOffset);
  if (at + 8 != m->size || at > STUN_MAX_MESSAGE) return 0;
  uint8_t copy[STUN_MAX_MESSAGE];
  std::memcpy(copy, p, at);
  Put16(copy + 2, uint16_t(at - STUN_HEADER_SIZE + 8));
  return (Update_CRC32(copy, int(at)) ^ STUN_FINGERPRINT_XOR) == Get32(p + at + 4) ? 1 : 0;
}

uint32_t Update_CRC32(const uint8_t *data, int len) {
  static uint32_t table[256];
  static std::once_flag once;
  // Concurrent first callers wait here until the table is complete.
  std::call_once(once, [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  });
  if (!data || len < 1) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < len; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

int OWNRELAY_Is(const uint8_t *p, size_t n) {
  // The size test comes first because the tag ends at byte 6. Byte 1 is left open so that checks
  // and forwarded packets both match.
  return p && n >= 6 && p[0] == 0x01 && std::memcmp(p + 2, OWNRELAY_TAG, 4) == 0 ? 1 : 0;
}

void OWNRELAY_BuildCheck(uint8_t out[OWNRELAY_CHECK_SIZE], const uint8_t relayId[16]) {
  out[0] = 0x01;
  out[1] = OWNRELAY_CHECK;
  std::memcpy(out + 2, OWNRELAY_TAG, 4);
  std::memcpy(out + 6, relayId, 16);
}

int OWNRELAY_WriteHeader(uint8_t out[OWNRELAY_HEADER_SIZE], const struct sockaddr_storage *peer) {
  if (!peer || peer->ss_family != AF_INET) return -1;
  const auto *a = reinterpret_cast<const sockaddr_in *>(peer);
  out[0] = 0x01;
  out[1] = OWNRELAY_FORWARD;
  std::memcpy(out + 2, OWNRELAY_TAG, 4);
  // Address and port are already in network order in the sockaddr, so they are copied without
  // conversion.
  std::memcpy(out + 6, &a->sin_addr.s_addr, 4);
  std::memcpy(out + 10, &a->sin_port, 2);
  return 0;
}
