// Writers of the service commands: meeting points, roster, presence, state, data messages
// and their acknowledgements, the agent queue, emergency contacts and chat.
//
// Each record is a SignalRecord in plain form, kind 0 (see network_session.h):
//
//    0          3        5      6      8
//   +----------+--------+------+------+---------------------------+
//   | 17 03 03 | length | kind | word | body                      |
//   +----------+--------+------+------+---------------------------+
//
// Scrambled fields go through modp_encrypt with modp_key1(key1) and key2, where key1 is the
// session nonce and key2 the server's session word; every field starts from the scrambler's
// initial state. Counts, lengths, codes and numbers travel in clear, little-endian.
//
// Id list (roster, presence, state request): count byte, then per id a length byte and the
// scrambled id without its NUL. Ids longer than 255 characters and lists of more than 255
// ids cannot be expressed and are refused.
//
// The SVCREC_ builders are pure: they write one record into the caller's buffer and return
// its size, or -1 when the arguments cannot be sent (or the buffer is too small). The
// NET_Send writers log their line, refuse bad arguments with -1 (nothing written), drop their
// record while disconnected (0, "E/NETWORK_VUDA : Network not connected!"), and otherwise
// write it: 0 written, 1 the write failed.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint16_t {
  CMD_MP_CONFIG = 0x0400,
  CMD_MP_CONTROL = 0x0401,
  CMD_MP_LIST = 0x0402,
  CMD_RPDC_REGISTER_STATUS = 0x0280,
  CMD_RPDC_USER_DROPPED = 0x0281,
  CMD_RPDC_ROSTER_ADD = 0x0290,
  CMD_RPDC_ROSTER_REMOVE = 0x0291,
  CMD_RPDC_ROSTER_CLEAR = 0x0292,
  CMD_RPDC_ROSTER_GET = 0x0293,
  CMD_RPDC_ROSTER_UPDATED = 0x0294,
  CMD_RPDC_PRESENCE_SET = 0x02A0,
  CMD_RPDC_PRESENCE_GET = 0x02A1,
  CMD_RPDC_PRESENCE_UPDATED = 0x02A2,
  CMD_RPDC_PRESENCE_BURST = 0x02A3,
  CMD_RPDC_PRESENCE_UPDATED2 = 0x02A4,
  CMD_RPDC_STATE_SET = 0x02A8,
  CMD_RPDC_STATE_GET = 0x02A9,
  CMD_RPDC_STATE_UPDATED = 0x02AA,
  CMD_RPDC_MESSAGE = 0x02B0,
  CMD_RPDC_ACK = 0x02B1,
  CMD_RPDC_MESSAGE_MPI = 0x02B2,
  CMD_ACD_GET_USER = 0x02C0,
  CMD_ACD_GET_USER_LIST = 0x02C1,
  CMD_ACD_LIST = 0x02C2,
  CMD_ACD_GET_WAITING_LIST = 0x02C3,
  CMD_ACD_WAITING_LIST = 0x02C4,
  CMD_ACD_CANCEL_WAIT = 0x02C5,
  CMD_ACD_REQUEST = 0x02C6,
  CMD_ACD_SET_PRESENCE = 0x02C7,
  CMD_ACD_SET_PRIORITY = 0x02C8,
  CMD_EMERGENCY_CONTACT = 0x02D0,
  CMD_CHAT_GET_ALL = 0x0601,
  CMD_CHAT_GET_FOR_MID = 0x0602,
  CMD_CHAT_GET_ROOMS = 0x0603,
  CMD_CHAT_SEND = 0x0610,
  CMD_CHAT_TS = 0x0611,
  CMD_CHAT_METADATA = 0x0612,
  CMD_CHAT_GET_HISTORY = 0x0613,
  CMD_CHAT_DETAILS = 0x0621,
  CMD_CHAT_INCOMING = 0x0622,
  CMD_CHAT_HISTORY = 0x0623,
};

constexpr int kMpConfigBody = 298;
constexpr int kMpControlBody = 417;
constexpr int kMpIdSize = 32;        // meeting-point id field: no NUL when full
constexpr int kMpTextSize = 128;     // meeting-point text fields
constexpr int kStateTextMax = 3072;  // longer states are cut
constexpr int kShortIdMax = 128;     // acknowledgement, agent-queue and emergency ids (with NUL)
constexpr int kChatRoomIdSize = 16;  // no NUL when full
constexpr int kChatRoomsMax = 255;   // a count byte
constexpr uint32_t kJoinCode = 0x4A4F494E;  // "JOIN", the conference-join acknowledgement
// The largest record the service's reader takes; longer data cannot be sent.
constexpr int kServiceRecordMax = 6 + 16384;

// ---- pure builders ----
int SVCREC_ConfigMP(uint8_t *out, size_t cap, const char *id, uint8_t first, uint8_t action, uint32_t v1,
                    uint32_t v2, const char *text1, const char *text2, uint32_t key1, uint32_t key2);
int SVCREC_ControlMP(uint8_t *out, size_t cap, const char *id, uint8_t action, const char *uid, uint32_t key1,
                     uint32_t key2);
int SVCREC_RosterOperation(uint8_t *out, size_t cap, int add, int count, const char *const *ids, uint32_t key1,
                           uint32_t key2);
int SVCREC_Empty(uint8_t *out, size_t cap, uint16_t word);
int SVCREC_PresenceSet(uint8_t *out, size_t cap, uint8_t presence);
int SVCREC_PresenceGet(uint8_t *out, size_t cap, int count, const char *const *ids, uint32_t key1, uint32_t key2);
int SVCREC_StateSet(uint8_t *out, size_t cap, const char *text, uint32_t key1, uint32_t key2);
int SVCREC_StateGet(uint8_t *out, size_t cap, const char *id, uint32_t key1, uint32_t key2);
int SVCREC_Message(uint8_t *out, size_t cap, uint16_t word, int count, const char *const *ids, uint32_t code,
                   const void *data, int size, uint32_t key1, uint32_t key2);
int SVCREC_Ack(uint8_t *out, size_t cap, const char *id, uint32_t code, uint8_t byte, uint32_t key1, uint32_t key2);
int SVCREC_ACDGetUser(uint8_t *out, size_t cap, uint64_t first, uint64_t second, int flag);
int SVCREC_ACDRequest(uint8_t *out, size_t cap, uint8_t action, const char *id, uint32_t key1, uint32_t key2);
int SVCREC_ACDSetPresence(uint8_t *out, size_t cap, uint64_t presence);
int SVCREC_ACDSetPriority(uint8_t *out, size_t cap, uint32_t priority);
int SVCREC_EmergencyContact(uint8_t *out, size_t cap, uint8_t kind, const char *text, uint32_t key1, uint32_t key2);
int SVCREC_ChatGet(uint8_t *out, size_t cap, int mode, int count, const char *const *rooms);
int SVCREC_ChatData(uint8_t *out, size_t cap, uint16_t word, const char *room, const void *data, int size,
                    uint32_t key1, uint32_t key2);
int SVCREC_ChatTS(uint8_t *out, size_t cap, const char *room, uint32_t stamp);
int SVCREC_ChatGetHistory(uint8_t *out, size_t cap, const char *room, uint16_t first, uint16_t second);

// ---- writers (caller's thread) ----
int NET_SendCommandConfigMP(const char *id, uint8_t first, uint8_t action, uint32_t v1, uint32_t v2,
                            const char *text1, const char *text2, uint32_t key1, uint32_t key2);
int NET_SendCommandControlMP(const char *id, uint8_t action, const char *uid, uint32_t key1, uint32_t key2);
int NET_SendRPDC_RosterOperation(int add, int count, const char *const *ids, uint32_t key1, uint32_t key2);
int NET_SendRPDC_RosterClear();
int NET_SendRPDC_GetWholeRoster();
int NET_SendRPDC_PresenceSet(uint8_t presence);
int NET_SendRPDC_PresenceGet(int count, const char *const *ids, uint32_t key1, uint32_t key2);
int NET_SendRPDC_StateSet(const char *text, uint32_t key1, uint32_t key2);
int NET_SendRPDC_StateGet(const char *id, uint32_t key1, uint32_t key2);
int NET_SendRPDC_Message(int count, const char *const *ids, uint32_t code, const void *data, int size, uint32_t key1,
                         uint32_t key2);
int NET_SendRPDC_MessageMPI(const char *mpi, uint32_t code, const void *data, int size, uint32_t key1,
                            uint32_t key2);
int NET_SendRPDC_Ack(const char *id, uint32_t code, uint8_t byte, uint32_t key1, uint32_t key2);
int NET_SendACDGetUser(uint64_t first, uint64_t second, int flag);
int NET_SendACDGetWaitingList();
int NET_SendACDCancelWait();
int NET_SendACDRequest(uint8_t action, const char *id, uint32_t key1, uint32_t key2);
int NET_SendACDSetPresence(uint64_t presence);
int NET_SendACDSetPriority(uint32_t priority);
int NET_SendEmergencyContact(uint8_t kind, const char *text, uint32_t key1, uint32_t key2);
int NET_SendChat_Get(int mode, int count, const char *const *rooms);
int NET_SendChat_Message(const char *room, const void *data, int size, uint32_t key1, uint32_t key2);
int NET_SendChat_TS(const char *room, uint32_t stamp);
int NET_SendChat_Metadata(const char *room, const void *data, int size, uint32_t key1, uint32_t key2);
int NET_SendChat_GetHistory(const char *room, uint16_t first, uint16_t second);

// Where the writers put their records: the signalling write path by default; tests install a
// capture. `write` returns what the connection's write returns (bytes, or <= 0 on failure),
// `isConnected` 1 while the connection is up; `postNetworkError` reports a failed write so
// the engine reconnects. NULL restores the signalling path.
struct SVC_Transport {
  int (*isConnected)(void);
  int (*write)(const uint8_t *record, int length);
  int (*postNetworkError)(uint32_t source);
};
void SVC_SetTransport(const SVC_Transport *transport);
