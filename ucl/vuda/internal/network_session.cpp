/*
 * Turns session and call commands into plain records and writes them to the service connection. A
 * pure builder lays out one record through RecWriter in the caller's buffer and gives back its
 * size or -1; a NET_Send writer adds logging, a buffer sized for the command and the connection
 * test. Most writers end in SendRecord, which settles the common result codes, while the cold
 * hello, the second call creation and the statistics writer also test the connection themselves.
 * Statistics take a longer way: they are compressed, scrambled and framed piece by piece, and a
 * callback writes each piece.
 */
#include "vuda/internal/network_session.h"

#include <cstring>
#include <vector>

#include "app/LogStore.h"
#include "vuda/external/uzgzip.h"
#include "vuda/internal/modp_crypt.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/rec_writer.h"

namespace {

// Null counts as an empty text, and a text longer than max is measured as max, so callers that
// pass their field limit cut the text instead of refusing it.
size_t TextLen(const char *s, size_t max) { return s ? strnlen(s, max) : 0; }

// Common tail of every writer: drop while disconnected, else write.
int SendRecord(const uint8_t *rec, int len) {
  // Tested before the connection, so a record that could not be built reports 1 even while
  // disconnected.
  if (len < 0) return 1;
  if (NetOp_IsConnected() != 1) {
    LogWriteText("E/NETWORK_VUDA : Network not connected!\n");
    return 0;
  }
  return NetOp_Write(rec, len) <= 0 ? 1 : 0;
}

bool Connected() {
  if (NetOp_IsConnected() == 1) return true;
  LogWriteText("E/NETWORK_VUDA : Network not connected!\n");
  return false;
}

// Reads the bytes as they lie in memory, so octet 0 is the first one of the dotted form whatever
// the byte order of the host.
int IpByte(uint32_t netOrder, int i) { return reinterpret_cast<const uint8_t *>(&netOrder)[i]; }
uint16_t PortHost(uint16_t netOrder) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&netOrder);
  // Puts the first byte in memory on top: the bytes 1F 90 give 0x1F90, port 8080.
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// The ICE credentials closing both candidate records: fixed fields, each ending in a NUL.
void IceCredentials(RecWriter &w, const char *ufrag, const char *pwd, const char *fingerprint) {
  w.fixedNul(ufrag, 32);
  w.fixedNul(pwd, 32);
  w.fixedNul(fingerprint, 160);
}

}  // namespace

// ---- builders ----

int NETREC_Ping(uint8_t *out, size_t cap, int n) {
  // The number shares the kind byte with the ping mark, so only its low four bits survive the
  // cast: n = 2 gives 0x21, while n = 17 gives 0x11, the same as n = 1.
  RecWriter w = RecBegin(out, cap, static_cast<uint8_t>((n << 4) | 1));
  return RecFinish(w);
}

int NETREC_Command(uint8_t *out, size_t cap, uint16_t word, const void *fields, size_t len) {
  RecWriter w = RecBeginCommand(out, cap, word);
  w.bytes(fields, len);
  return RecFinish(w);
}

int NETREC_ColdBootHello(uint8_t *out, size_t cap, uint32_t nonce, uint8_t flags, const char *token,
                         uint32_t caps, int acu) {
  // Looks one character past the limit so that a token that is too long is noticed: 4095
  // characters pass, while 4096 or more measure 4096 and are refused. A token cut short would be
  // useless, unlike a cut name.
  const size_t n = TextLen(token, kHelloTokenMax + 1);
  if (n > static_cast<size_t>(kHelloTokenMax)) return -1;
  RecWriter w = RecBeginCommand(out, cap, acu ? CMD_HELLO_ACU : CMD_HELLO);
  w.u8(flags);
  w.u32le(nonce);
  w.u32le(caps);
  w.text(token, n);
  // The service reads these three token lengths with one byte more.
  if (n == 577 || n == 589 || n == 969) w.u8(0);
  return RecFinish(w);
}

int NETREC_WarmBootHello(uint8_t *out, size_t cap, uint32_t nonce, const uint8_t token[32]) {
  RecWriter w = RecBeginCommand(out, cap, CMD_WARM_HELLO);
  w.u32le(nonce);
  w.bytes(token, 32);
  return RecFinish(w);
}

int NETREC_DisplayName(uint8_t *out, size_t cap, const char *name) {
  RecWriter w = RecBeginCommand(out, cap, CMD_DISPLAY_NAME);
  // A longer name is cut to its first 126 bytes, and a null name is sent as an empty text.
  w.text(name, TextLen(name, kDisplayNameMax));
  return RecFinish(w);
}

int NETREC_CallCreate(uint8_t *out, size_t cap, uint16_t type, const char *target) {
  RecWriter w = RecBeginCommand(out, cap, CMD_CALL_CREATE);
  w.u16le(type);
  // A null target leaves the field out and the record ends after the type, whereas an empty string
  // still writes a text.
  if (target) w.text(target, TextLen(target, kCallTargetMax));
  return RecFinish(w);
}

int NETREC_CallCreate2(uint8_t *out, size_t cap, uint16_t type, const char *target, uint32_t ipv4,
                       uint16_t port) {
  RecWriter w = RecBeginCommand(out, cap, CMD_CALL_CREATE2);
  w.u16le(type);
  // Address and port arrive in network order and are copied as they are; the type before them is a
  // host integer and is written little-endian.
  w.raw32(ipv4);
  w.raw16(port);
  if (target) w.text(target, TextLen(target, kCallTarget2Max));
  return RecFinish(w);
}

int NETREC_CallControl(uint8_t *out, size_t cap, uint8_t type, uint8_t a, uint8_t b) {
  const uint8_t f[3] = {type, a, b};
  return NETREC_Command(out, cap, CMD_CALL_CONTROL, f, sizeof f);
}

int NETREC_TLVParam(uint8_t *out, size_t cap, uint16_t type, uint16_t size, const void *value,
                    uint32_t key1, uint32_t key2) {
  // The limit applies when a value is given. Without one, the record carries just the type and the
  // size number, so any size is accepted.
  if (value && size > kTlvValueMax) return -1;
  RecWriter w = RecBeginCommand(out, cap, CMD_TLV);
  w.u16le(type);
  w.u16le(size);
  if (value) w.scrambled(value, size, key1, key2);
  return RecFinish(w);
}

int NETREC_StatsPieces(const uint8_t *data, size_t size, int type, uint32_t key1, uint32_t key2,
                       NETREC_Emit_t emit, void *arg) {
  // A piece that does not compress could grow past the reader's record limit: such a piece
  // is cut to the size whose worst case still fits.
  constexpr size_t kSafePiece = kRecordLengthLimit - 3 - 32 - (kRecordLengthLimit - 3) / 9;
  static_assert(kSafePiece + kSafePiece / 8 + 32 + 3 <= kRecordLengthLimit);
  // One buffer serves all pieces. The compressed bytes start at offset 8, which leaves room for
  // the lead, length, kind and word that are filled in once the compressed size is known.
  std::vector<uint8_t> rec(kRecordHeader + 2 + uzlib_gzip_bound(kStatsPieceMax));
  size_t done = 0;
  while (done < size) {
    size_t piece = size - done < static_cast<size_t>(kStatsPieceMax) ? size - done : kStatsPieceMax;
    int z = uzlib_gzip(data + done, piece, rec.data() + 8, rec.size() - 8);
    if (z < 0) return -1;
    // The length field also counts the kind byte and the two word bytes, so at most 16381
    // compressed bytes fit.
    if (z + 3 > kRecordLengthLimit) {
      piece = kSafePiece;
      z = uzlib_gzip(data + done, piece, rec.data() + 8, rec.size() - 8);
      if (z < 0 || z + 3 > kRecordLengthLimit) return -1;
    }
    // Worked out after a possible cut, since a shortened piece no longer reaches the end. For
    // 16384 bytes that do not compress, the first piece is 14529 bytes and not the last; the next
    // one takes the remaining 1855 and is.
    const bool last = done + piece == size;
    uint16_t word = static_cast<uint16_t>(CMD_STATS_HEADER + type);
    // Type 2 picks its word by position in the data; other types use one word for all their
    // pieces, so type 0 gives CMD_STATS_HEADER.
    if (type == 2) word = last ? CMD_STATS_LAST : CMD_STATS_CHUNK;
    // Scrambles in place, after compression because scrambled bytes would hardly compress. The
    // record length is taken from z, so this step must keep the size.
    modp_encrypt(modp_key1(key1), key2, rec.data() + 8, rec.data() + 8, static_cast<size_t>(z));
    const int length = z + 3;
    rec[0] = 0x17;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = static_cast<uint8_t>(length >> 8);
    rec[4] = static_cast<uint8_t>(length);
    rec[5] = 0;
    rec[6] = static_cast<uint8_t>(word);
    rec[7] = static_cast<uint8_t>(word >> 8);
    // The size passed on adds the five lead and length bytes that the length field leaves out. A
    // refusal ends the series with 1, a compression failure with -1; pieces already emitted are
    // not taken back. Empty data emits nothing and returns 0.
    if (emit(rec.data(), length + 5, arg) != 0) return 1;
    done += piece;
  }
  return 0;
}

// ---- writers ----

int NET_SendCommandColdBootHelloJWT(uint32_t nonce, int flags, const char *token, uint32_t caps, int acu) {
  LogWriteText("I/NETWORK_VUDA : NET_SendCommandColdBootHelloJWT\n");
  // Tested before building, so while disconnected even a token that is too long returns 0 here.
  if (!Connected()) return 0;
  // The 9 covers the flags byte, nonce and capabilities (1 + 4 + 4), and the last 2 the token's
  // NUL and the extra zero byte some lengths get.
  std::vector<uint8_t> rec(kRecordHeader + 2 + 9 + kHelloTokenMax + 2);
  const int len = NETREC_ColdBootHello(rec.data(), rec.size(), nonce, static_cast<uint8_t>(flags), token,
                                       caps, acu);
  return len < 0 ? 1 : (NetOp_Write(rec.data(), len) <= 0 ? 1 : 0);
}

int NET_SendCommandWarmBootHelloJWT(uint32_t nonce, const uint8_t *token) {
  LogWriteText("I/NETWORK_VUDA : NET_SendCommandWarmBootHelloJWT\n");
  uint8_t rec[64];
  return SendRecord(rec, NETREC_WarmBootHello(rec, sizeof rec, nonce, token));
}

int NET_SendCommandCloseConnection() {
  LogWriteText("I/NETWORK_VUDA : NET_SendCommandCloseConnection\n");
  uint8_t rec[16];
  return SendRecord(rec, NETREC_Command(rec, sizeof rec, CMD_CLOSE, nullptr, 0));
}

int NET_SendSwapFathers() {
  LogWriteText("I/NETWORK_VUDA : NET_SendSwapFathers\n");
  uint8_t rec[16];
  return SendRecord(rec, NETREC_Command(rec, sizeof rec, CMD_SWAP_FATHERS, nullptr, 0));
}

int NET_SendPing(int n) {
  LogWrite("I/NETWORK_VUDA : NET_SendPing %d\n", n);
  uint8_t rec[8];
  return SendRecord(rec, NETREC_Ping(rec, sizeof rec, n));
}

int NET_SendDisplayName(const char *name) {
  LogWrite("I/NETWORK_VUDA : NET_SendDisplayName : %s\n", name ? name : "");
  uint8_t rec[kRecordHeader + 2 + kDisplayNameMax + 1];
  return SendRecord(rec, NETREC_DisplayName(rec, sizeof rec, name));
}

int NET_SendCommandCallCreate(uint16_t type, const char *target) {
  LogWrite("I/NETWORK_VUDA : NET_SendCommandCallCreate %u (0x%X) %s\n", type, type, target ? target : "");
  uint8_t rec[kRecordHeader + 4 + kCallTargetMax + 1];
  return SendRecord(rec, NETREC_CallCreate(rec, sizeof rec, type, target));
}

int NET_SendCommandCallCreate2(uint16_t type, const char *target, uint32_t ipv4, uint16_t port) {
  LogWrite("I/NETWORK_VUDA : NET_SendCommandCallCreate2 %u (0x%X) [%d.%d.%d.%d:%d] %s\n", type, type,
           IpByte(ipv4, 0), IpByte(ipv4, 1), IpByte(ipv4, 2), IpByte(ipv4, 3), PortHost(port),
           target ? target : "");
  // The 10 is the word, type, address and port: 2 + 2 + 4 + 2.
  uint8_t rec[kRecordHeader + 10 + kCallTarget2Max + 1];
  const int len = NETREC_CallCreate2(rec, sizeof rec, type, target, ipv4, port);
  // A call exists only once the service has its request: a request dropped while
  // disconnected is a failure the caller must see.
  if (len >= 0 && !Connected()) return -1;
  return SendRecord(rec, len);
}

int NET_SendCommandCallControl(int type, int a, int b) {
  LogWrite("I/NETWORK_VUDA : NET_SendCommandCallControl %d %d %d\n", type, a, b);
  uint8_t rec[16];
  return SendRecord(rec, NETREC_CallControl(rec, sizeof rec, static_cast<uint8_t>(type),
                                            static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
}

int NET_SendTLVParam(uint16_t type, uint16_t size, const void *value, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendTLVParam (%x - %d bytes)\n", type, size);
  uint8_t rec[kRecordHeader + 6 + kTlvValueMax];
  return SendRecord(rec, NETREC_TLVParam(rec, sizeof rec, type, size, value, key1, key2));
}

int NET_SendLocalCandidates(uint32_t hostIp, uint16_t hostPort, uint32_t srflxIp, uint16_t srflxPort,
                            uint32_t relayIp, uint16_t relayPort, const char *ufrag, const char *pwd,
                            const char *fingerprint) {
  LogWrite(
      "I/NETWORK_VUDA : NET_SendLocalCandidates (local : %d.%d.%d.%d:%d, srflx : %d.%d.%d.%d:%d relay : "
      "%d.%d.%d.%d:%d)\n",
      IpByte(hostIp, 0), IpByte(hostIp, 1), IpByte(hostIp, 2), IpByte(hostIp, 3), PortHost(hostPort),
      IpByte(srflxIp, 0), IpByte(srflxIp, 1), IpByte(srflxIp, 2), IpByte(srflxIp, 3), PortHost(srflxPort),
      IpByte(relayIp, 0), IpByte(relayIp, 1), IpByte(relayIp, 2), IpByte(relayIp, 3), PortHost(relayPort));
  // Fits the whole record: 8 bytes of header and word, 18 of addresses and ports, and 224 of
  // credentials make 250. These fields are fixed, so the size does not depend on the texts.
  uint8_t rec[256];
  RecWriter w = RecBeginCommand(rec, sizeof rec, CMD_LOCAL_CANDIDATES);
  w.raw32(hostIp);
  w.raw16(hostPort);
  w.raw32(srflxIp);
  w.raw16(srflxPort);
  w.raw32(relayIp);
  w.raw16(relayPort);
  IceCredentials(w, ufrag, pwd, fingerprint);
  return SendRecord(rec, RecFinish(w));
}

int NET_SendICEParams2(uint32_t ipv4, uint16_t port, const char *ufrag, const char *pwd,
                       const char *fingerprint) {
  LogWriteText("I/NETWORK_VUDA : NET_SendICEParams2\n");
  uint8_t rec[256];
  RecWriter w = RecBeginCommand(rec, sizeof rec, CMD_ICE_PARAMS2);
  w.raw32(ipv4);
  w.raw16(port);
  IceCredentials(w, ufrag, pwd, fingerprint);
  return SendRecord(rec, RecFinish(w));
}

int NET_SendSelectedICECandidate(int type) {
  LogWrite("I/NETWORK_VUDA : NET_SendSelectedICECandidate: type:%d\n", type);
  const uint8_t t = static_cast<uint8_t>(type);
  uint8_t rec[16];
  return SendRecord(rec, NETREC_Command(rec, sizeof rec, CMD_SELECTED_CANDIDATE, &t, 1));
}

int NET_SendStatsChunk(const uint8_t *data, size_t size, int type, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendStatsChunk type:%d (%d bytes)\n", type, static_cast<int>(size));
  if (!Connected()) return 0;
  // Captures nothing, so that it converts to the plain function pointer the builder takes. A
  // connection lost midway shows up as a failed write, which stops the series.
  auto write = [](const uint8_t *rec, int len, void *) { return NetOp_Write(rec, len) <= 0 ? 1 : 0; };
  return NETREC_StatsPieces(data, size, type, key1, key2, write, nullptr) == 0 ? 0 : 1;
}
