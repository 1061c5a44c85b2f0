// The conference-server protocol: short control packets between the client and the
// conference server, sent as one UDP datagram or as the body of a kind-4 record on the
// signalling connection.
//
//   0        1        2
//  +--------+--------+---------------------------+
//  | opcode | seq    | payload (0..254 bytes)     |
//  +--------+--------+---------------------------+
//   opcode 0x20-0x3F from the client, 0x40-0x7F from the server; seq 0 = not acknowledged.
//
// Every client packet but an acknowledgement is built in one of the call's 16 pending slots
// (state_machine.h), which hold it with its record head until the server acknowledges it:
//
//   0      3       5      6        7     8             8+n          262
//  +------+-------+------+--------+-----+-------------+------ ... --+-----+
//  |17 03 03| len+1 BE | kind | opcode | seq | payload n  |  (unused)   | try |
//  +------+-------+------+--------+-----+-------------+------ ... --+-----+
//
// The acknowledger thread (one per call, started by the server's hello, stopped and joined
// by the call reset) resends unacknowledged packets every 300 ms of engine time and gives a
// packet up after 12 resends. Writers run on application, state-machine and video threads;
// taking a slot, filling it and freeing it happen under one lock, so the acknowledger never
// resends a slot that is half written.
#pragma once

#include <cstdint>

#include "vuda/internal/command_pool.h"

struct SMParam;
struct NetMedia;

constexpr int kMvsPayloadMax = 254;
constexpr int kMvsHeadRoom = 6;
constexpr uint32_t kMvsResendIntervalMs = 300;
constexpr int kMvsMaxResends = 12;

// Writer results besides 0: -1 no free pending slot, -2 payload over kMvsPayloadMax (the
// packet is refused, nothing is sent), 1 the signalling connection refused the write.
constexpr int MVS_ERR_NOSLOT = -1;
constexpr int MVS_ERR_TOOLONG = -2;

// `buf` holds kMvsHeadRoom bytes of room, then the n-byte packet. Writes the record head
// into the room and sends by the media destination: 0 sent (or nothing to send to), 1 the
// tunnel write failed.
int MVS_SendPacket(uint8_t *buf, int n);

int MVS_SendAck(uint8_t seq);
// Multiplex description: three header bytes, then the elements the arguments ask for. Texts may be
// NULL (left out; the user id is then an empty element).
int MVS_SendMultiplexSpec(uint8_t seq, uint8_t header0, uint8_t header1, uint8_t header2, const char *uid, int mirror,
                          int broadcast, const char *confNumber, const char *pid, const char *mcu, int callCenter);
int MVS_RequestKF(uint8_t seq);
int MVS_RequestKFPassive(uint8_t seq, uint8_t layer);
int MVS_ResetBWE(uint8_t seq);
// One value byte, left out when `value` is -1.
int MVS_SendControlCommand(uint8_t seq, uint8_t opcode, int value);
int MVS_SendStartRecordCommand(uint8_t seq, const char *url, uint8_t mode);
int MVS_SendNamedBookmarkCommand(uint8_t seq, const char *name);
int MVS_SendSwitchHostCommand(uint8_t seq, int take, uint8_t participant);
// Sends a pending slot's packet again (its length from the slot's record head).
int MVS_ResendNackedPacket(const uint8_t *slot);

// Frees every pending slot and empties the duplicate table (call active).
void MVS_PurgeAckqueue(void);
// One acknowledger pass over the pending slots (the thread runs it every 300 ms).
void MVS_AcknowledgerTick(void);

// The acknowledger thread: a second install while it runs does nothing (0); -1 when the
// thread cannot be created. The uninstall stops and joins it (no-op when not running).
int SMMVS_InstallAcknowledger(void);
void SMMVS_DesinstallAcknowledger(void);
int SMMVS_AcknowledgerRunning(void);
// Tests: how many acknowledger passes the thread has made.
uint64_t SMMVS_AcknowledgerTicks(void);
// Server packets dropped for a payload too short for their handler, and participant lists
// cut at the payload's end (diagnostics and tests).
uint64_t MVS_MalformedCount(void);

// The receive path's conference-server targets on `m`: server packets become state-machine
// commands (word = opcode; body: u32 payload length, seq byte, payload pointer), sequenced
// ones are acknowledged.
void MVS_InstallTargets(NetMedia *m);
// Body offsets of a queued server packet.
constexpr size_t MVS_OFF_LEN = 0;
constexpr size_t MVS_OFF_SEQ = 4;
constexpr size_t MVS_OFF_PAYLOAD = 5;
// Queues one server packet (takes the heap payload) to the state-machine thread.
int MVS_QueueServerPacket(uint8_t opcode, uint8_t seq, uint8_t *payload, int len);

// Handlers of the server's packets (state-machine thread).
int SMMVS_hello(SMParam *sm, CommandSlot *slot);
int SMMVS_participantsList(SMParam *sm, CommandSlot *slot);
int SMMVS_floorlist(SMParam *sm, CommandSlot *slot);
int SMMVS_changeParticipant(SMParam *sm, CommandSlot *slot);
int SMMVS_sendKeyframe(SMParam *sm, CommandSlot *slot);
int SMMVS_sendKeyframePassive(SMParam *sm, CommandSlot *slot);
int SMMVS_shareStart(SMParam *sm, CommandSlot *slot);
int SMMVS_shareStop(SMParam *sm, CommandSlot *slot);
int SMMVS_shareLock(SMParam *sm, CommandSlot *slot);
int SMMVS_switchhostrequest(SMParam *sm, CommandSlot *slot);
int SMMVS_remotecapsupdate(SMParam *sm, CommandSlot *slot);
int SMMVS_broadcastmode(SMParam *sm, CommandSlot *slot);
int SMMVS_recordStarted(SMParam *sm, CommandSlot *slot);
int SMMVS_recordStopped(SMParam *sm, CommandSlot *slot);
int SMMVS_recordBookmarked(SMParam *sm, CommandSlot *slot);
int SMMVS_ack(SMParam *sm, CommandSlot *slot);
int SMMVS_unknown(SMParam *sm, CommandSlot *slot);
