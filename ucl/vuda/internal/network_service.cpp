/*
 * Turns service requests into binary records and passes them to the current transport. A NET_Send
 * writer logs the request, provides a buffer, has an SVCREC_ builder fill it and gives the
 * resulting length to SendRecord, which decides whether it is written. Builders add fields to a
 * RecWriter in wire order and learn from RecFinish at the end whether everything fitted. The state
 * shared between calls is g_transport; it is replaced without a lock, so SVC_SetTransport should
 * run while no writer is active.
 */
#include "vuda/internal/network_service.h"

#include <cstring>
#include <vector>

#include "app/LogStore.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/rec_writer.h"
#include "vuda/internal/service_io.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/state_machine.h"

namespace {

// Id list: count byte, then per id a length byte and the scrambled id (no NUL).
bool IdList(RecWriter &w, int count, const char *const *ids, uint32_t key1, uint32_t key2) {
  // Checked before the cast below, which would otherwise turn a count of 256 into 0.
  if (count < 0 || count > 255 || (count > 0 && !ids)) return false;
  w.u8(static_cast<uint8_t>(count));
  for (int i = 0; i < count; i++) {
    // A null id is sent as an empty one, a length byte of 0 with nothing after it, so the count
    // stays right.
    const char *id = ids[i] ? ids[i] : "";
    // The bound is one past the limit, enough to tell 255 characters from more without reading a
    // long string to its end.
    size_t n = strnlen(id, 256);
    // The record is already partly written here, so callers must give it up and return -1 without
    // calling RecFinish.
    if (n > 255) return false;
    w.u8(static_cast<uint8_t>(n));
    w.scrambled(id, n, key1, key2);
  }
  return true;
}

// A short id: m = length + 1 (NUL included), at most 128 bytes; a longer id goes without NUL.
void ShortId(RecWriter &w, const char *id, uint32_t key1, uint32_t key2) {
  const char *s = id ? id : "";
  // Stops at 128, so an id of that length or longer gives n = 128 and is cut there.
  size_t n = strnlen(s, kShortIdMax);
  // One zero byte more than the text, which becomes the NUL when it is sent.
  std::vector<uint8_t> field(n + 1, 0);
  std::memcpy(field.data(), s, n);
  // Five characters give m = 6 and 127 give 128, both with the NUL; 128 or more also give 128, but
  // the NUL is left out.
  size_t m = n + 1 > static_cast<size_t>(kShortIdMax) ? static_cast<size_t>(kShortIdMax) : n + 1;
  w.u8(static_cast<uint8_t>(m));
  w.scrambled(field.data(), m, key1, key2);
}

// Room id: 16 bytes from the caller's text, zero padded.
void RoomId(RecWriter &w, const char *room) { w.fixed(room, kChatRoomIdSize); }

// ---- transport ----

// The signalling write path.
int PostNetworkError(uint32_t source) { return NetOp_PostNetworkError(nullptr, source); }
const SVC_Transport kDefaultTransport{NetOp_IsConnected, NetOp_Write, PostNetworkError};
SVC_Transport g_transport = kDefaultTransport;

// Common tail of every writer: refuse what could not be built, drop while disconnected,
// else write.
int SendRecord(const uint8_t *rec, int len) {
  // A builder's failure arrives as a negative length and is reported even while disconnected.
  if (len < 0) return -1;
  if (g_transport.isConnected() != 1) {
    LogWriteText("E/NETWORK_VUDA : Network not connected!\n");
    return 0;
  }
  // The write returns a byte count, so anything below 1 is a failure. It is only returned to the
  // caller; no network error is posted from here.
  return g_transport.write(rec, len) < 1 ? 1 : 0;
}

const char *Str(const char *s) { return s ? s : ""; }

}  // namespace

// The structure is copied, so the caller's may go away afterwards. Its functions are called
// without a null check, so all three must be set.
void SVC_SetTransport(const SVC_Transport *transport) {
  g_transport = transport ? *transport : kDefaultTransport;
}

// Goes through the transport so that an installed capture sees the error report as well.
// SendRecord does not call it; posting after a failed write is up to the caller.
int SvcPostNetworkError(uint32_t source) { return g_transport.postNetworkError(source); }

// ---- builders ----

int SVCREC_ConfigMP(uint8_t *out, size_t cap, const char *id, uint8_t first, uint8_t action, uint32_t v1,
                    uint32_t v2, const char *text1, const char *text2, uint32_t key1, uint32_t key2) {
  // The body is built in clear, then scrambled as one block.
  uint8_t body[kMpConfigBody];
  // The widths fill the body exactly: 32 + 1 + 1 + 4 + 4 + 128 + 128 = 298. Changing a field means
  // changing kMpConfigBody as well.
  RecWriter b{body, sizeof body, 0, true};
  b.fixed(id, kMpIdSize);
  b.u8(first);
  b.u8(action);
  b.u32le(v1);
  b.u32le(v2);
  // At most 127 characters, then an explicit zero, so the text ends in NUL even when it fills its
  // field.
  b.fixed(text1, kMpTextSize - 1);
  b.u8(0);
  b.fixed(text2, kMpTextSize - 1);
  b.u8(0);
  RecWriter w = RecBeginCommand(out, cap, CMD_MP_CONFIG);
  w.scrambled(body, sizeof body, key1, key2);
  return RecFinish(w);
}

int SVCREC_ControlMP(uint8_t *out, size_t cap, const char *id, uint8_t action, const char *uid, uint32_t key1,
                     uint32_t key2) {
  // 32 for the id, 1 for the action, 127 for the uid and 257 zeros make 417 bytes.
  uint8_t body[kMpControlBody];
  RecWriter b{body, sizeof body, 0, true};
  b.fixed(id, kMpIdSize);
  b.u8(action);
  b.fixed(uid, kMpTextSize - 1);
  // The first of these zeros ends the uid; the other 256 are the two empty text fields.
  b.zeros(1 + kMpTextSize + kMpTextSize);  // display name and conference number: the server's
  RecWriter w = RecBeginCommand(out, cap, CMD_MP_CONTROL);
  w.scrambled(body, sizeof body, key1, key2);
  return RecFinish(w);
}

int SVCREC_RosterOperation(uint8_t *out, size_t cap, int add, int count, const char *const *ids, uint32_t key1,
                           uint32_t key2) {
  // Adding and removing share one layout and differ only in the command word.
  RecWriter w = RecBeginCommand(out, cap, add ? CMD_RPDC_ROSTER_ADD : CMD_RPDC_ROSTER_REMOVE);
  if (!IdList(w, count, ids, key1, key2)) return -1;
  return RecFinish(w);
}

// The record is the 8-byte header alone, which is why its callers use an 8-byte buffer.
int SVCREC_Empty(uint8_t *out, size_t cap, uint16_t word) {
  RecWriter w = RecBeginCommand(out, cap, word);
  return RecFinish(w);
}

int SVCREC_PresenceSet(uint8_t *out, size_t cap, uint8_t presence) {
  RecWriter w = RecBeginCommand(out, cap, CMD_RPDC_PRESENCE_SET);
  w.u8(presence);
  return RecFinish(w);
}

// A count of 0 is accepted, even with null ids, and sends just a zero count byte.
int SVCREC_PresenceGet(uint8_t *out, size_t cap, int count, const char *const *ids, uint32_t key1, uint32_t key2) {
  RecWriter w = RecBeginCommand(out, cap, CMD_RPDC_PRESENCE_GET);
  if (!IdList(w, count, ids, key1, key2)) return -1;
  return RecFinish(w);
}

int SVCREC_StateSet(uint8_t *out, size_t cap, const char *text, uint32_t key1, uint32_t key2) {
  const char *s = Str(text);
  // Reads at most one character past the limit, enough to see that the text must be cut.
  size_t n = strnlen(s, kStateTextMax + 1);
  if (n > static_cast<size_t>(kStateTextMax)) n = kStateTextMax;
  // n + 1 bytes of the text: its NUL when whole, one more character when cut.
  RecWriter w = RecBeginCommand(out, cap, CMD_RPDC_STATE_SET);
  // The length includes the extra byte: "away" is sent as 5, and a text of 4000 characters as
  // 3073.
  w.u16le(static_cast<uint16_t>(n + 1));
  w.u8(0);  // an empty id: the state is our own
  w.scrambled(s, n + 1, key1, key2);
  return RecFinish(w);
}

int SVCREC_StateGet(uint8_t *out, size_t cap, const char *id, uint32_t key1, uint32_t key2) {
  // Sent as a list of one, so the body starts with a count byte of 1.
  const char *ids[1] = {Str(id)};
  RecWriter w = RecBeginCommand(out, cap, CMD_RPDC_STATE_GET);
  if (!IdList(w, 1, ids, key1, key2)) return -1;
  return RecFinish(w);
}

// Builds both kinds of data message, with word choosing the command. The recipients' ids come
// between the fixed fields and the data, so the data size is given up front.
int SVCREC_Message(uint8_t *out, size_t cap, uint16_t word, int count, const char *const *ids, uint32_t code,
                   const void *data, int size, uint32_t key1, uint32_t key2) {
  // At least one recipient is required, and the size has to fit its 16-bit field. No data is fine,
  // and the pointer may then be null.
  if (count < 1 || count > 255 || !ids || size < 0 || size > 0xFFFF || (size > 0 && !data)) return -1;
  RecWriter w = RecBeginCommand(out, cap, word);
  w.u8(static_cast<uint8_t>(count));
  w.u32le(code);
  w.u16le(static_cast<uint16_t>(size));
  w.zeros(8);
  for (int i = 0; i < count; i++) {
    const char *id = Str(ids[i]);
    size_t n = strnlen(id, 255);
    // The length byte counts the NUL here, so 254 characters is the longest id; IdList sends no
    // NUL and takes 255.
    if (n + 1 > 255) return -1;
    w.u8(static_cast<uint8_t>(n + 1));
    w.scrambled(id, n + 1, key1, key2);
  }
  // A size that passes the check above can still be too much for the buffer, and the builder then
  // returns -1.
  w.scrambled(data, static_cast<size_t>(size), key1, key2);
  return RecFinish(w);
}

// The id comes last because its length varies; at most the body is 4 + 1 + 1 + 128 = 134 bytes.
int SVCREC_Ack(uint8_t *out, size_t cap, const char *id, uint32_t code, uint8_t byte, uint32_t key1, uint32_t key2) {
  RecWriter w = RecBeginCommand(out, cap, CMD_RPDC_ACK);
  w.u32le(code);
  w.u8(byte);
  ShortId(w, id, key1, key2);
  return RecFinish(w);
}

// A nonzero flag selects the list form of the command; the body is the same either way.
int SVCREC_ACDGetUser(uint8_t *out, size_t cap, uint64_t first, uint64_t second, int flag) {
  RecWriter w = RecBeginCommand(out, cap, flag ? CMD_ACD_GET_USER_LIST : CMD_ACD_GET_USER);
  w.u64le(first);
  w.u64le(second);
  return RecFinish(w);
}

// Body of one action byte and a short id, at most 130 bytes.
int SVCREC_ACDRequest(uint8_t *out, size_t cap, uint8_t action, const char *id, uint32_t key1, uint32_t key2) {
  RecWriter w = RecBeginCommand(out, cap, CMD_ACD_REQUEST);
  w.u8(action);
  ShortId(w, id, key1, key2);
  return RecFinish(w);
}

int SVCREC_ACDSetPresence(uint8_t *out, size_t cap, uint64_t presence) {
  RecWriter w = RecBeginCommand(out, cap, CMD_ACD_SET_PRESENCE);
  w.u64le(presence);
  return RecFinish(w);
}

int SVCREC_ACDSetPriority(uint8_t *out, size_t cap, uint32_t priority) {
  RecWriter w = RecBeginCommand(out, cap, CMD_ACD_SET_PRIORITY);
  w.u32le(priority);
  return RecFinish(w);
}

int SVCREC_EmergencyContact(uint8_t *out, size_t cap, uint8_t kind, const char *text, uint32_t key1, uint32_t key2) {
  RecWriter w = RecBeginCommand(out, cap, CMD_EMERGENCY_CONTACT);
  w.u8(kind);
  ShortId(w, text, key1, key2);
  return RecFinish(w);
}

int SVCREC_ChatGet(uint8_t *out, size_t cap, int mode, int count, const char *const *rooms) {
  // Any mode other than 1 or 2 asks for all. The count and the rooms are written in every mode,
  // just as they were passed.
  const uint16_t word = mode == 1 ? CMD_CHAT_GET_FOR_MID : mode == 2 ? CMD_CHAT_GET_ROOMS : CMD_CHAT_GET_ALL;
  if (count < 0 || count > kChatRoomsMax || (count > 0 && !rooms)) return -1;
  RecWriter w = RecBeginCommand(out, cap, word);
  w.u8(static_cast<uint8_t>(count));
  // Rooms have a fixed width and need no length bytes: three rooms make a body of 1 + 48 bytes.
  for (int i = 0; i < count; i++) RoomId(w, rooms[i]);
  return RecFinish(w);
}

// Shared by chat messages and metadata, with word telling them apart. Only the data is scrambled;
// the size and room go in clear.
int SVCREC_ChatData(uint8_t *out, size_t cap, uint16_t word, const char *room, const void *data, int size,
                    uint32_t key1, uint32_t key2) {
  if (size < 0 || size > 0xFFFF || (size > 0 && !data)) return -1;
  RecWriter w = RecBeginCommand(out, cap, word);
  w.u16le(static_cast<uint16_t>(size));
  RoomId(w, room);
  w.scrambled(data, static_cast<size_t>(size), key1, key2);
  return RecFinish(w);
}

int SVCREC_ChatTS(uint8_t *out, size_t cap, const char *room, uint32_t stamp) {
  RecWriter w = RecBeginCommand(out, cap, CMD_CHAT_TS);
  // The stamp precedes the room here, whereas SVCREC_ChatGetHistory puts the room first; the order
  // is part of each record's layout.
  w.u32le(stamp);
  RoomId(w, room);
  return RecFinish(w);
}

int SVCREC_ChatGetHistory(uint8_t *out, size_t cap, const char *room, uint16_t first, uint16_t second) {
  RecWriter w = RecBeginCommand(out, cap, CMD_CHAT_GET_HISTORY);
  RoomId(w, room);
  w.u16le(first);
  w.u16le(second);
  return RecFinish(w);
}

// ---- writers ----

namespace {
// One record buffer per writer call: the largest record the service takes.
struct RecBuf {
  // 16390 bytes on the heap for each call, which keeps a buffer of this size off the caller's
  // stack and lets threads build records independently.
  std::vector<uint8_t> b = std::vector<uint8_t>(kServiceRecordMax);
  uint8_t *data() { return b.data(); }
  size_t size() const { return b.size(); }
};
}  // namespace

int NET_SendCommandConfigMP(const char *id, uint8_t first, uint8_t action, uint32_t v1, uint32_t v2,
                            const char *text1, const char *text2, uint32_t key1, uint32_t key2) {
  LogWriteText("I/NETWORK_VUDA : NET_SendCommandConfigMP\n");
  // Exactly the 8-byte header plus the fixed body.
  uint8_t rec[8 + kMpConfigBody];
  return SendRecord(rec, SVCREC_ConfigMP(rec, sizeof rec, id, first, action, v1, v2, text1, text2, key1, key2));
}

int NET_SendCommandControlMP(const char *id, uint8_t action, const char *uid, uint32_t key1, uint32_t key2) {
  // The precisions limit how much is read: an id that fills its 32-byte field need not end in NUL.
  LogWrite("I/NETWORK_VUDA : NET_SendCommandControlMP : mpid:%.32s, action:%d, uid:%.127s\n", Str(id), action,
           Str(uid));
  uint8_t rec[8 + kMpControlBody];
  return SendRecord(rec, SVCREC_ControlMP(rec, sizeof rec, id, action, uid, key1, key2));
}

int NET_SendRPDC_RosterOperation(int add, int count, const char *const *ids, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendRPDC_RosterOperation (%d - %d contacts)\n", add, count);
  RecBuf rec;
  // The builder runs as an argument, so it has finished before SendRecord looks at the connection.
  return SendRecord(rec.data(), SVCREC_RosterOperation(rec.data(), rec.size(), add, count, ids, key1, key2));
}

int NET_SendRPDC_RosterClear() {
  LogWriteText("I/NETWORK_VUDA : NET_SendRPDC_RosterClear\n");
  uint8_t rec[8];
  return SendRecord(rec, SVCREC_Empty(rec, sizeof rec, CMD_RPDC_ROSTER_CLEAR));
}

int NET_SendRPDC_GetWholeRoster() {
  LogWriteText("I/NETWORK_VUDA : NET_SendRPDC_GetWholeRoster\n");
  uint8_t rec[8];
  return SendRecord(rec, SVCREC_Empty(rec, sizeof rec, CMD_RPDC_ROSTER_GET));
}

int NET_SendRPDC_PresenceSet(uint8_t presence) {
  LogWrite("I/NETWORK_VUDA : NET_SendRPDC_PresenceSet (%d)\n", presence);
  // The header plus one presence byte.
  uint8_t rec[9];
  return SendRecord(rec, SVCREC_PresenceSet(rec, sizeof rec, presence));
}

int NET_SendRPDC_PresenceGet(int count, const char *const *ids, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendRPDC_PresenceGet (%d contacts)\n", count);
  RecBuf rec;
  return SendRecord(rec.data(), SVCREC_PresenceGet(rec.data(), rec.size(), count, ids, key1, key2));
}

int NET_SendRPDC_StateSet(const char *text, uint32_t key1, uint32_t key2) {
  // Applies the same cut as the builder, so the logged length is that of the text actually sent,
  // without the extra byte.
  size_t n = strnlen(Str(text), kStateTextMax + 1);
  LogWrite("I/NETWORK_VUDA : NET_SendRPDC_StateSet (%d)\n", static_cast<int>(n > kStateTextMax ? kStateTextMax : n));
  RecBuf rec;
  return SendRecord(rec.data(), SVCREC_StateSet(rec.data(), rec.size(), text, key1, key2));
}

int NET_SendRPDC_StateGet(const char *id, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendRPDC_StateGet (%.255s)\n", Str(id));
  RecBuf rec;
  return SendRecord(rec.data(), SVCREC_StateGet(rec.data(), rec.size(), id, key1, key2));
}

int NET_SendRPDC_Message(int count, const char *const *ids, uint32_t code, const void *data, int size, uint32_t key1,
                         uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendRPDC_Message (%d contacts, %d bytes)\n", count, size);
  RecBuf rec;
  return SendRecord(rec.data(),
                    SVCREC_Message(rec.data(), rec.size(), CMD_RPDC_MESSAGE, count, ids, code, data, size, key1, key2));
}

int NET_SendRPDC_MessageMPI(const char *mpi, uint32_t code, const void *data, int size, uint32_t key1,
                            uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendRPDC_MessageMPI (to %.255s : %d bytes)\n", Str(mpi), size);
  // A single target is passed as a list of one, so the ordinary message builder can be reused. A
  // null mpi becomes an empty id, which is sent as its NUL alone.
  const char *ids[1] = {Str(mpi)};
  RecBuf rec;
  return SendRecord(rec.data(),
                    SVCREC_Message(rec.data(), rec.size(), CMD_RPDC_MESSAGE_MPI, 1, ids, code, data, size, key1, key2));
}

int NET_SendRPDC_Ack(const char *id, uint32_t code, uint8_t byte, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendRPDC_Ack (%d - %d)\n", static_cast<int>(code), byte);
  // The 6 bytes are the 4-byte code, the single byte and the id's length byte.
  uint8_t rec[8 + 6 + kShortIdMax];
  return SendRecord(rec, SVCREC_Ack(rec, sizeof rec, id, code, byte, key1, key2));
}

int NET_SendACDGetUser(uint64_t first, uint64_t second, int flag) {
  LogWrite("I/NETWORK_VUDA : NET_SendACDGetUser (%llu, %llu)[%d]\n", static_cast<unsigned long long>(first),
           static_cast<unsigned long long>(second), flag);
  // Two 64-bit values after the header.
  uint8_t rec[8 + 16];
  return SendRecord(rec, SVCREC_ACDGetUser(rec, sizeof rec, first, second, flag));
}

int NET_SendACDGetWaitingList() {
  LogWriteText("I/NETWORK_VUDA : NET_SendACDGetWaitingList\n");
  uint8_t rec[8];
  return SendRecord(rec, SVCREC_Empty(rec, sizeof rec, CMD_ACD_GET_WAITING_LIST));
}

int NET_SendACDCancelWait() {
  LogWriteText("I/NETWORK_VUDA : NET_SendACDCancelWait\n");
  uint8_t rec[8];
  return SendRecord(rec, SVCREC_Empty(rec, sizeof rec, CMD_ACD_CANCEL_WAIT));
}

int NET_SendACDRequest(uint8_t action, const char *id, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendACDRequest : %d, %.127s\n", action, Str(id));
  // The 2 bytes are the action and the id's length byte; the id is cut to fit, so the buffer is
  // large enough for any text.
  uint8_t rec[8 + 2 + kShortIdMax];
  return SendRecord(rec, SVCREC_ACDRequest(rec, sizeof rec, action, id, key1, key2));
}

int NET_SendACDSetPresence(uint64_t presence) {
  LogWrite("I/NETWORK_VUDA : NET_SendACDSetPresence [%llu]\n", static_cast<unsigned long long>(presence));
  uint8_t rec[8 + 8];
  return SendRecord(rec, SVCREC_ACDSetPresence(rec, sizeof rec, presence));
}

int NET_SendACDSetPriority(uint32_t priority) {
  LogWrite("I/NETWORK_VUDA : NET_SendACDSetPriority [%u]\n", priority);
  uint8_t rec[8 + 4];
  return SendRecord(rec, SVCREC_ACDSetPriority(rec, sizeof rec, priority));
}

int NET_SendEmergencyContact(uint8_t kind, const char *text, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendEmergencyContact : %d, %.127s\n", kind, Str(text));
  // Same layout as an agent request: the kind, a length byte and up to 128 bytes of text.
  uint8_t rec[8 + 2 + kShortIdMax];
  return SendRecord(rec, SVCREC_EmergencyContact(rec, sizeof rec, kind, text, key1, key2));
}

int NET_SendChat_Get(int mode, int count, const char *const *rooms) {
  LogWrite("I/NETWORK_VUDA : NET_SendChat_Get (mode %d ncid %d)\n", mode, count);
  // Sized for a full list, 8 + 1 + 255 * 16 = 4089 bytes; the builder refuses longer ones.
  uint8_t rec[8 + 1 + kChatRoomsMax * kChatRoomIdSize];
  return SendRecord(rec, SVCREC_ChatGet(rec, sizeof rec, mode, count, rooms));
}

int NET_SendChat_Message(const char *room, const void *data, int size, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendChat_Message (to %.16s : %d bytes)\n", Str(room), size);
  // The header, size and room take 26 bytes, which leaves 16364 for the data; more than that makes
  // the builder fail and nothing is sent.
  RecBuf rec;
  return SendRecord(rec.data(), SVCREC_ChatData(rec.data(), rec.size(), CMD_CHAT_SEND, room, data, size, key1, key2));
}

int NET_SendChat_TS(const char *room, uint32_t stamp) {
  LogWrite("I/NETWORK_VUDA : NET_SendChat_TS %.16s -> %d\n", Str(room), static_cast<int>(stamp));
  // The 20 bytes are the 4-byte stamp and the 16-byte room.
  uint8_t rec[8 + 20];
  return SendRecord(rec, SVCREC_ChatTS(rec, sizeof rec, room, stamp));
}

int NET_SendChat_Metadata(const char *room, const void *data, int size, uint32_t key1, uint32_t key2) {
  LogWrite("I/NETWORK_VUDA : NET_SendChat_Metadata (to %.16s : %d bytes)\n", Str(room), size);
  // Metadata has the same layout and size limit as a chat message; only the command word differs.
  RecBuf rec;
  return SendRecord(rec.data(),
                    SVCREC_ChatData(rec.data(), rec.size(), CMD_CHAT_METADATA, room, data, size, key1, key2));
}

int NET_SendChat_GetHistory(const char *room, uint16_t first, uint16_t second) {
  LogWrite("I/NETWORK_VUDA : NET_SendChat_GetHistory %.16s -> %d,%d\n", Str(room), first, second);
  // The 20 bytes are the 16-byte room and two 16-bit numbers.
  uint8_t rec[8 + 20];
  return SendRecord(rec, SVCREC_ChatGetHistory(rec, sizeof rec, room, first, second));
}

// Sends nothing; the flag is passed on to the state machine, and no copy is kept here.
void SvcSetACDPending(int on) { SM_SetACDPendingRequest(on); }
