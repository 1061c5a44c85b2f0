#include "vuda/internal/mvs.h"

#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/LogStore.h"
#include "platform/Semaphore.h"
#include "platform/Thread.h"
#include "vuda/codec/share_service.h"
#include "vuda/codec/video_service.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/network.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/codec/audio_service.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_records.h"

namespace {

constexpr int kPacketMax = 2 + kMvsPayloadMax;
constexpr uint32_t kResendFailed = 0x2003;
constexpr uint32_t kHelloSpecFailed = 0x2004;
constexpr uint32_t kSwitchHostFailed = 0xA123;
// A media-log record holds at most 509 data bytes: the count and 11 participants of 43.
constexpr int kListLogEntries = 11;

// Guards the pending slots' contents: writers claim and fill, the acknowledger reads and
// frees, the acknowledgement handler and the purge free.
std::mutex g_slotLock;

std::atomic_ref<uint8_t> SeqByte(uint8_t *slot) { return std::atomic_ref<uint8_t>(slot[kMvsAckSeqByte]); }

void PutHead(uint8_t *buf, int n) {
  buf[0] = 0x17;
  buf[1] = 0x03;
  buf[2] = 0x03;
  buf[3] = static_cast<uint8_t>((n + 1) >> 8);
  buf[4] = static_cast<uint8_t>(n + 1);
}

void Put16LE(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Get16LE(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Sends one record (head at 0, packet from 6) by the media destination.
int SendRecord(uint8_t *rec, int n, const char *notConnected) {
  NetMedia *m = NETMedia_Current();
  sockaddr_storage addr;
  const int kind = m->io.destination(&addr);
  if (kind == MEDIADEST_UDP || kind == MEDIADEST_RELAY) {
    NET_UpdateBWSControlOut(n);
    m->io.udpWrite(rec + kMvsHeadRoom, n, &addr);
    return 0;
  }
  if (kind != MEDIADEST_TUNNEL) return 0;
  if (!m->io.isConnected()) {
    LogWriteText(notConnected);
    return 0;
  }
  rec[5] = static_cast<uint8_t>((rec[5] & 0xF0) | RECORD_MEDIA);
  NET_UpdateBWSControlOut(n + kMvsHeadRoom);
  return m->io.plainWrite(rec, n + kMvsHeadRoom) < 1 ? 1 : 0;
}

// Builds opcode, seq and payload in a pending slot and sends it. A packet of sequence 0 is
// sent once and its slot freed at once.
int SendPending(uint8_t opcode, uint8_t seq, const uint8_t *payload, int plen) {
  if (plen < 0 || plen > kMvsPayloadMax) return MVS_ERR_TOOLONG;
  uint8_t rec[kMvsHeadRoom + kPacketMax];
  const int n = 2 + plen;
  PutHead(rec, n);
  rec[5] = 0;
  rec[6] = opcode;
  rec[7] = seq;
  if (plen) std::memcpy(rec + 8, payload, static_cast<size_t>(plen));
  {
    std::lock_guard<std::mutex> hold(g_slotLock);
    uint8_t *slot = SMMVS_GetNextPktToAck();
    if (!slot) return MVS_ERR_NOSLOT;
    std::memcpy(slot, rec, kMvsAckSeqByte);
    std::memcpy(slot + kMvsAckSeqByte + 1, rec + kMvsAckSeqByte + 1, static_cast<size_t>(plen));
    SeqByte(slot).store(seq, std::memory_order_release);  // 0 frees it again
  }
  return MVS_SendPacket(rec, n);
}

// ---- acknowledger thread ----

struct Acknowledger {
  std::mutex lock;  // installs and uninstalls
  pthread_t thread;
  bool started = false;
  std::atomic<int> run{0};
  platform::Semaphore *wake = nullptr;
  std::atomic<uint64_t> ticks{0};
  uint32_t firstTick = 0;  // the schedule counts from the install, not from the thread's start
} g_ack;

void *AcknowledgerThread(void *) {
  LogWriteText("I/VUDA_VUDA : MVSAcknowledgerThread : started\n");
  uint32_t next = g_ack.firstTick;
  while (g_ack.run.load(std::memory_order_acquire)) {
    int32_t left = static_cast<int32_t>(next - CurrentTimeMs());
    if (left > static_cast<int32_t>(kMvsResendIntervalMs)) {
      // The clock went back (it follows the wall clock): count the interval from now.
      next = CurrentTimeMs() + kMvsResendIntervalMs;
      left = static_cast<int32_t>(kMvsResendIntervalMs);
    }
    if (left > 0) {
      // Short real waits: the engine clock may be a test's, moved by jumps.
      g_ack.wake->timedWait(std::chrono::milliseconds(std::min<int32_t>(left, 20)));
      continue;
    }
    // After a stall the next pass comes a full interval later, not in a burst.
    next = left < -static_cast<int32_t>(kMvsResendIntervalMs) ? CurrentTimeMs() + kMvsResendIntervalMs
                                                               : next + kMvsResendIntervalMs;
    MVS_AcknowledgerTick();
    g_ack.ticks.fetch_add(1, std::memory_order_release);
  }
  LogWriteText("I/VUDA_VUDA : MVSAcknowledgerThread : stopped\n");
  return nullptr;
}

// ---- receive side ----

void ServerPacket(uint8_t opcode, uint8_t seq, uint8_t *payload, int len) {
  if (opcode == 0x40 && len > 0) {
    // The floor right behind a hello is demultiplexed here, before the state machine has
    // read the hello: the own index the decoders leave out must be the hello's already.
    std::atomic_ref<uint8_t>(g_SMParam.call.ownIndex).store(payload[0], std::memory_order_relaxed);
  }
  if (opcode == 0x42 && len > 0) {
    // The decoders learn the floor's order before the state machine hears of it.
    int floor[kMvsPayloadMax + 2];
    const int count = std::min(len, static_cast<int>(sizeof floor / sizeof floor[0]));
    for (int i = 0; i < count; i++) floor[i] = payload[i];
    VID_SetVDecoderDemux(floor, count);
  }
  MVS_QueueServerPacket(opcode, seq, payload, len);
}

void ServerAck(uint8_t seq) { MVS_SendAck(seq); }

// ---- handler helpers ----

struct ServerCmd {
  uint32_t len;
  uint8_t seq;
  uint8_t *payload;  // heap, NULL when empty
};

ServerCmd Take(CommandSlot *slot) {
  ServerCmd c;
  c.len = CmdSlot_GetU32(slot, MVS_OFF_LEN);
  c.seq = slot->body[MVS_OFF_SEQ];
  c.payload = static_cast<uint8_t *>(CmdSlot_GetPtr(slot, MVS_OFF_PAYLOAD));
  if (!c.payload) c.len = 0;
  return c;
}

// Server packets the handlers could not read whole (counted, not logged).
std::atomic<uint64_t> g_malformed{0};

// A payload too short for what the handler reads is dropped whole.
bool Short(const ServerCmd &c, uint32_t need) {
  if (c.len >= need) return false;
  g_malformed.fetch_add(1, std::memory_order_relaxed);
  std::free(c.payload);
  return true;
}

void PostCall(CommandSlot *slot, int code, int v1, int v2, void *data) {
  CmdSlot_SetEvent(slot, code, v1, v2, data);
  CB_Post(&g_MUCLS.call, slot);
}

void ShareCB(int code, int param) {
  if (g_MUCLS.shareCB) g_MUCLS.shareCB(code, param);
}

uint32_t MaskCaps(uint32_t c) { return (c & VudaParams.capabilities & ~0xFu) | (c & 0xFu); }

void SendShareRequest(SMParam *sm) {
  const uint8_t frame[4] = {'#', static_cast<uint8_t>(sm->call.ownIndex << 4), 'P',
                            static_cast<uint8_t>(sm->shareRequest)};
  oxsctp_send_data_channel(frame, sizeof frame, 1);
}

void Sha1Hex(const uint8_t *text, size_t len, char out[41]) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(text, len, digest);
  for (int i = 0; i < SHA_DIGEST_LENGTH; i++) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

}  // namespace

// ---- sending ----

int MVS_SendPacket(uint8_t *buf, int n) {
  PutHead(buf, n);
  return SendRecord(buf, n, "E/NETWORK_VUDA : MVS_SendPacket : Network not connected!\n");
}

int MVS_SendAck(uint8_t seq) {
  uint8_t rec[kMvsHeadRoom + 2] = {};
  rec[6] = 0x3F;
  rec[7] = seq;
  return MVS_SendPacket(rec, 2);
}

// Payload: header bytes, then elements of u16 type, u16 length, value (little-endian):
//   A5 uid, A6 02 06, A9 conference number, AA pid, A8 mirror, AB broadcast, AC mcu, AD call centre.
int MVS_SendMultiplexSpec(uint8_t seq, uint8_t header0, uint8_t header1, uint8_t header2, const char *uid, int mirror,
                          int broadcast, const char *confNumber, const char *pid, const char *mcu, int callCenter) {
  uint8_t p[kMvsPayloadMax];
  int n = 0;
  auto element = [&](uint16_t type, const void *value, size_t len) {
    if (n < 0 || len > static_cast<size_t>(kMvsPayloadMax) || n + 4 + static_cast<int>(len) > kMvsPayloadMax) {
      n = -1;
      return;
    }
    Put16LE(p + n, type);
    Put16LE(p + n + 2, static_cast<uint32_t>(len));
    if (len) std::memcpy(p + n + 4, value, len);
    n += 4 + static_cast<int>(len);
  };
  p[0] = header0;
  p[1] = header1;
  p[2] = header2;
  n = 3;
  const char *id = uid ? uid : "";
  element(0xA5, id, std::strlen(id));
  static const uint8_t kA6[2] = {0x02, 0x06};
  element(0xA6, kA6, sizeof kA6);
  if (confNumber) element(0xA9, confNumber, std::strlen(confNumber));
  if (pid) element(0xAA, pid, std::strlen(pid));
  if (mirror) element(0xA8, nullptr, 0);
  if (broadcast) element(0xAB, nullptr, 0);
  if (mcu && mcu[0]) element(0xAC, nullptr, 0);
  if (callCenter) element(0xAD, nullptr, 0);
  if (n < 0) return MVS_ERR_TOOLONG;
  LogWrite("I/NETWORK_VUDA : MVS_SendMultiplexSpec: seq %u %x %x %x %s\n", seq, header0, header1, header2, id);
  return SendPending(0x20, seq, p, n);
}

int MVS_RequestKF(uint8_t seq) { return SendPending(0x21, seq, nullptr, 0); }

int MVS_RequestKFPassive(uint8_t seq, uint8_t layer) { return SendPending(0x2F, seq, &layer, 1); }

int MVS_ResetBWE(uint8_t seq) { return SendPending(0x39, seq, nullptr, 0); }

int MVS_SendControlCommand(uint8_t seq, uint8_t opcode, int value) {
  const uint8_t v = static_cast<uint8_t>(value);
  return SendPending(opcode, seq, &v, value == -1 ? 0 : 1);
}

// Payload: mode, u16 URL length with its NUL (little-endian), the URL and its NUL.
int MVS_SendStartRecordCommand(uint8_t seq, const char *url, uint8_t mode) {
  const char *u = url ? url : "";
  const size_t len = std::strlen(u) + 1;
  if (len + 3 > static_cast<size_t>(kMvsPayloadMax)) return MVS_ERR_TOOLONG;
  uint8_t p[kMvsPayloadMax];
  p[0] = mode;
  Put16LE(p + 1, static_cast<uint32_t>(len));
  std::memcpy(p + 3, u, len);
  return SendPending(0x3A, seq, p, static_cast<int>(len + 3));
}

int MVS_SendNamedBookmarkCommand(uint8_t seq, const char *name) {
  const char *text = name ? name : "";
  const size_t len = strnlen(text, kMvsPayloadMax + 1);
  if (len > static_cast<size_t>(kMvsPayloadMax)) return MVS_ERR_TOOLONG;
  return SendPending(0x3E, seq, reinterpret_cast<const uint8_t *>(text), static_cast<int>(len));
}

int MVS_SendSwitchHostCommand(uint8_t seq, int take, uint8_t participant) {
  const uint8_t p[2] = {static_cast<uint8_t>(take ? 0xAA : 0xBB), participant};
  return SendPending(0x37, seq, p, sizeof p);
}

int MVS_ResendNackedPacket(const uint8_t *slot) {
  uint8_t rec[kMvsAckSlotSize];
  int n = ((slot[3] << 8) | slot[4]) - 1;
  if (n < 2 || n > kPacketMax) return 0;
  std::memcpy(rec, slot, static_cast<size_t>(kMvsHeadRoom + n));
  return SendRecord(rec, n, "E/NETWORK_VUDA : MVS_ResendNackedPacket : Network not connected!\n");
}

// ---- pending slots ----

void MVS_PurgeAckqueue(void) {
  {
    std::lock_guard<std::mutex> hold(g_slotLock);
    for (uint8_t *slot : g_SMParam.call.mvsPending) {
      SeqByte(slot).store(0, std::memory_order_relaxed);
      std::memset(slot, 0, kMvsAckSeqByte);
      std::memset(slot + kMvsAckSeqByte + 1, 0, kMvsAckSlotSize - kMvsAckSeqByte - 1);
    }
  }
  NET_ResetMVSTable();
}

void MVS_AcknowledgerTick(void) {
  // One slot at a time: its try is counted and its packet copied out under the lock, then sent
  // after it (a tunnel write may wait). A discarded packet or a failed resend ends the tick, so
  // the slots after it spend no try and are not logged as re-sent.
  uint8_t resend[kMvsAckSlotSize];
  for (int i = 0; i < kMvsAckSlots; i++) {
    {
      std::lock_guard<std::mutex> hold(g_slotLock);
      uint8_t *slot = g_SMParam.call.mvsPending[i];
      const uint8_t seq = SeqByte(slot).load(std::memory_order_acquire);
      if (seq == 0) continue;
      if (++slot[kMvsAckTryByte] > kMvsMaxResends) {
        LogWrite("I/VUDA_VUDA : Discarding packet to resend : index:%d seq:%d\n", i, seq);
        SeqByte(slot).store(0, std::memory_order_release);
        return;
      }
      LogWrite("I/VUDA_VUDA : Re-sending packet index:%d seq:%d\n", i, seq);
      std::memcpy(resend, slot, kMvsAckSlotSize);
    }
    if (MVS_ResendNackedPacket(resend) != 0) {
      // The slot is taken first and given up when this thread is being stopped: the call's
      // end joins it from the state machine, the ring's only consumer, so a wait on a full
      // ring would never end. The call is ending then, and no error was marked yet.
      if (CommandSlot *slot = SM_GetNextAvailableCmdWhile(&g_ack.run)) NetOp_PostNetworkError(slot, kResendFailed);
      return;
    }
  }
}

// ---- acknowledger thread ----

int SMMVS_InstallAcknowledger(void) {
  std::lock_guard<std::mutex> hold(g_ack.lock);
  if (g_ack.started) return 0;
  g_ack.wake = new platform::Semaphore(0);
  g_ack.firstTick = CurrentTimeMs() + kMvsResendIntervalMs;
  g_ack.run.store(1, std::memory_order_release);
  if (platform::StartNamedPthread(&g_ack.thread, "VUDA_MVSAck", AcknowledgerThread, nullptr) != 0) {
    g_ack.run.store(0, std::memory_order_release);
    delete g_ack.wake;
    g_ack.wake = nullptr;
    return -1;
  }
  g_ack.started = true;
  return 0;
}

void SMMVS_DesinstallAcknowledger(void) {
  std::lock_guard<std::mutex> hold(g_ack.lock);
  if (!g_ack.started) return;
  g_ack.run.store(0, std::memory_order_release);
  g_ack.wake->signal();
  CmdPool_WakeTakers();  // it may be waiting for a slot to report a failed resend
  pthread_join(g_ack.thread, nullptr);
  g_ack.started = false;
  delete g_ack.wake;
  g_ack.wake = nullptr;
}

int SMMVS_AcknowledgerRunning(void) {
  std::lock_guard<std::mutex> hold(g_ack.lock);
  return g_ack.started ? 1 : 0;
}

uint64_t SMMVS_AcknowledgerTicks(void) { return g_ack.ticks.load(std::memory_order_acquire); }

uint64_t MVS_MalformedCount(void) { return g_malformed.load(std::memory_order_relaxed); }

// ---- receive side ----

void MVS_InstallTargets(NetMedia *m) {
  m->targets.mvs = ServerPacket;
  m->targets.mvsAck = ServerAck;
}

int MVS_QueueServerPacket(uint8_t opcode, uint8_t seq, uint8_t *payload, int len) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  if (!slot) {
    std::free(payload);
    return -1;
  }
  CmdSlot_SetWord(slot, opcode);
  CmdSlot_SetU32(slot, MVS_OFF_LEN, static_cast<uint32_t>(payload ? len : 0));
  slot->body[MVS_OFF_SEQ] = seq;
  CmdSlot_SetPtr(slot, MVS_OFF_PAYLOAD, payload);
  if (SM_PostCmd(slot) != 0) {
    // The state machine has closed: nobody will free it.
    std::free(payload);
    return -1;
  }
  return 0;
}

// ---- handlers ----

int SMMVS_hello(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  LogWriteText("I/SM_VUDA : SMMVS_hello");
  if (Short(c, 1)) return 0;
  SMMVS_InstallAcknowledger();
  std::atomic_ref<int>(sm->mpJoinPending).store(0);
  std::atomic_ref<uint8_t>(sm->call.mvsSeq).store(1, std::memory_order_relaxed);
  std::atomic_ref<uint8_t>(sm->call.ownIndex).store(c.payload[0], std::memory_order_relaxed);
  const int broadcast = SM_GetBroadcastMode() ? 1 : 0;
  VID_ChangeConfiguration(broadcast ? 2 : 1);
  char uid[VUDA_TEXT_LEN + 1], pid[sizeof VudaParams.pid + 1], mcu[VUDA_TEXT_LEN + 1];
  SM_LockIdentity();
  std::memcpy(uid, VudaParams.userId, sizeof uid);
  std::memcpy(pid, VudaParams.pid, sizeof VudaParams.pid);
  std::memcpy(mcu, VudaParams.mcu, sizeof mcu);
  SM_UnlockIdentity();
  uid[sizeof uid - 1] = 0;
  pid[sizeof pid - 1] = 0;
  mcu[sizeof mcu - 1] = 0;
  char confNumber[sizeof sm->call.confNumber + 1] = {};
  std::memcpy(confNumber, sm->call.confNumber, sizeof sm->call.confNumber);
  if (MVS_SendMultiplexSpec(SM_GetNextMVSSeq(), 1, 1, 4, uid, sm->call.inConference == 2, broadcast, confNumber, pid,
                            mcu, AU_GetCallCenterMode()) != 0)
    NetOp_PostNetworkError(nullptr, kHelloSpecFailed);
  if (mcu[0]) oxsctp_send_mcu(mcu);
  std::free(c.payload);
  return 0;
}

// Payload: count, then per participant: index, flags, u16 name length, name, u16 uid
// length, uid. Only entries wholly inside the payload count.
int SMMVS_participantsList(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  LogWriteText("I/SM_VUDA : SMMVS_participantsList");
  if (Short(c, 1)) return 0;
  const uint8_t *p = c.payload;
  const int claimed = p[0];
  int count = 0;
  int hostIndex = -1;
  bool webrtc = false;
  uint8_t record[1 + kListLogEntries * 43];
  uint32_t at = 1;
  for (; count < claimed; count++) {
    if (c.len - at < 4) break;
    const uint8_t index = p[at], flags = p[at + 1];
    const uint32_t nameLen = Get16LE(p + at + 2);
    if (c.len - at - 4 < nameLen + 2) break;
    const uint32_t uidAt = at + 4 + nameLen + 2;
    const uint32_t uidLen = Get16LE(p + uidAt - 2);
    if (c.len - uidAt < uidLen) break;
    if (flags & 0x08) hostIndex = index;
    if (flags & 0x01) webrtc = true;
    if (count < kListLogEntries) {
      uint8_t *e = record + 1 + count * 43;
      e[0] = index;
      e[1] = flags;
      Sha1Hex(p + uidAt, uidLen, reinterpret_cast<char *>(e + 2));
      e[42] = 0;
    }
    at = uidAt + uidLen;
  }
  if (count < claimed) g_malformed.fetch_add(1, std::memory_order_relaxed);
  if (count > sm->call.confParticipants && SHARE_isSending()) SendShareRequest(sm);
  sm->call.confParticipants = static_cast<uint8_t>(count);
  VID_SetNbParticipant(count);
  // The record names as many participants as it holds, so that it reads back whole.
  record[0] = static_cast<uint8_t>(std::min(count, kListLogEntries));
  MediaLog_WriteEvent(0x60, record, 1 + record[0] * 43u);
  std::atomic_ref<uint8_t>(sm->call.shareJpeg).store(webrtc ? 1 : 0, std::memory_order_relaxed);
  const uint8_t own = sm->call.ownIndex;
  // Read by the API's recording checks on other threads.
  std::atomic_ref<uint8_t>(sm->call.confHost).store(hostIndex >= 0 && hostIndex == own ? 1 : 0);
  PostCall(slot, CONFERENCE_PARTICIPANTLIST, sm->call.callId, own << 8 | count, c.payload);
  return 0;
}

int SMMVS_floorlist(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  LogWriteText("I/SM_VUDA : SMMVS_floorlist");
  const int len = static_cast<int>(std::min<uint32_t>(c.len, 0xFF));
  PostCall(slot, CONFERENCE_FLOORLIST, sm->call.callId, len | sm->call.ownIndex << 8, c.payload);
  return 0;
}

int SMMVS_changeParticipant(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  LogWrite("I/SM_VUDA : SMMVS_changeParticipant %p", static_cast<void *>(c.payload));
  if (Short(c, 2)) return 0;
  const uint8_t index = c.payload[0], flags = c.payload[1];
  std::free(c.payload);
  const uint8_t change[2] = {index, flags};
  MediaLog_WriteEvent('a', change, sizeof change);
  if (SM_GetBroadcastMode() && index == sm->call.ownIndex && (flags & 0x20) && !(flags & 0x80)) {
    LogWriteText("I/SM_VUDA : Stop sending video in broadcast mode on ASlock loss");
    VUDA_CallControl(0x4400, sm->call.callId, 0);
  }
  PostCall(slot, CONFERENCE_PARTICIPANTCHANGE, sm->call.callId, index << 8 | flags, nullptr);
  return 0;
}

int SMMVS_sendKeyframe(SMParam *, CommandSlot *slot) {
  std::free(Take(slot).payload);
  MediaLog_WriteEvent('f', nullptr, 0);
  VID_GenerateKF(0);
  return 0;
}

int SMMVS_sendKeyframePassive(SMParam *, CommandSlot *slot) {
  std::free(Take(slot).payload);
  MediaLog_WriteEvent('g', nullptr, 0);
  VID_GenerateKF(1);
  return 0;
}

// Payload: sharer's index, share parameter (the share's transport).
int SMMVS_shareStart(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  if (Short(c, 2)) return 0;
  const uint8_t sharer = c.payload[0], param = c.payload[1];
  std::free(c.payload);
  sm->call.shareRtp = param;
  NET_SetWebrtcCall(sm->call.webrtcPeer, param);
  NET_SetShareRemoveStreams();
  const uint8_t own = sm->call.ownIndex;
  const bool sending = sharer == own;
  if (SHARE_Start(sending ? 1 : 0, own, param, SM_GetBroadcastMode() ? 1 : 0) != 0) {
    LogWriteText("I/SM_VUDA : Msg : SMMVS_shareStart failed to start");
    return 0;
  }
  sm->call.shareState = sending ? SHARESTATE_SENDING : SHARESTATE_RECEIVING;
  if (sending) {
    ShareCB(SHARE_START, SEND);
    SendShareRequest(sm);
  } else {
    ShareCB(SHARE_SHARERPID, sharer);
    ShareCB(SHARE_START, RECV);
  }
  return 0;
}

int SMMVS_shareStop(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  if (Short(c, 1)) return 0;
  const uint8_t sharer = c.payload[0];
  std::free(c.payload);
  if (sharer != sm->call.ownIndex) {
    ShareCB(SHARE_SHARERPID, sharer);
    ShareCB(SHARE_STOP, RECV);
  } else {
    ShareCB(SHARE_STOP, SEND);
  }
  SHARE_Stop();
  sm->call.shareState = SHARESTATE_NONE;
  // We asked to take over while the other side shared: ask now.
  if (sm->shareRequest & 0x80) {
    sm->shareRequest &= ~0x80;
    VUDA_CallControl(0x4C00, 0, sm->shareRequest);
  }
  return 0;
}

int SMMVS_shareLock(SMParam *, CommandSlot *slot) {
  std::free(Take(slot).payload);
  return 0;
}

int SMMVS_switchhostrequest(SMParam *, CommandSlot *slot) {
  std::free(Take(slot).payload);
  LogWriteText("I/SM_VUDA : SMMVS_switchhostrequest");
  if (!SM_TokenFlags.hostingAllowed) return 0;
  if (MVS_SendSwitchHostCommand(SM_GetNextMVSSeq(), 0, 0) != 0) NetOp_PostNetworkError(nullptr, kSwitchHostFailed);
  return 0;
}

int SMMVS_remotecapsupdate(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  if (Short(c, 4)) return 0;
  const uint32_t caps = uint32_t(c.payload[0]) | uint32_t(c.payload[1]) << 8 | uint32_t(c.payload[2]) << 16 |
                        uint32_t(c.payload[3]) << 24;
  std::free(c.payload);
  LogWrite("I/SM_VUDA : SMMVS_remotecapsupdate : %x", caps);
  sm->call.remoteCaps = MaskCaps(caps);
  PostCall(slot, CALL_REMOTECAPS, sm->call.callId, static_cast<int>(sm->call.remoteCaps & ~0xFu), nullptr);
  return 0;
}

int SMMVS_broadcastmode(SMParam *, CommandSlot *slot) {
  std::free(Take(slot).payload);
  LogWriteText("I/SM_VUDA : SMMVS_broadcastmode");
  SM_SetBroadcastMode(1);
  VID_ChangeConfiguration(2);
  return 0;
}

// Payload: u16 type 0xA7, u16 length, the recording id. The application reads the id by the
// length field, so the field never claims more than the payload holds.
int SMMVS_recordStarted(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  LogWriteText("I/SM_VUDA : SMMVS_recordStarted");
  if (c.len >= 4 && Get16LE(c.payload) == 0xA7) {
    const uint32_t textLen = std::min<uint32_t>(Get16LE(c.payload + 2), c.len - 4);
    Put16LE(c.payload + 2, textLen);
    char id[256] = {};
    std::memcpy(id, c.payload + 4, std::min<uint32_t>(textLen, sizeof id - 1));
    MediaLog_WriteText('b', id);
  } else {
    MediaLog_WriteText('b', "none");
    if (c.len < 4) {
      std::free(c.payload);
      c.payload = nullptr;
    }
  }
  PostCall(slot, CALL_STATUS, sm->call.callId, CALLSTATUS_RECORD_STARTED, c.payload);
  return 0;
}

int SMMVS_recordStopped(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  LogWriteText("I/SM_VUDA : SMMVS_recordStopped");
  const bool pause = c.len >= 7 && std::memcmp(c.payload + 2, "pause", 5) == 0;
  std::free(c.payload);
  MediaLog_WriteEvent(pause ? 'c' : 'e', nullptr, 0);
  PostCall(slot, CALL_STATUS, sm->call.callId, pause ? CALLSTATUS_RECORD_PAUSED : CALLSTATUS_RECORD_STOPPED, nullptr);
  return 0;
}

// The application reads the bookmark's first 32-bit word: a shorter payload is padded.
int SMMVS_recordBookmarked(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  LogWriteText("I/SM_VUDA : SMMVS_recordBookmarked");
  uint8_t *data = c.payload;
  if (data && c.len < 4) {
    data = static_cast<uint8_t *>(std::calloc(1, 4));
    if (data) std::memcpy(data, c.payload, c.len);
    std::free(c.payload);
  }
  PostCall(slot, CALL_STATUS, sm->call.callId, CALLSTATUS_RECORD_BOOKMARKED, data);
  MediaLog_WriteEvent('d', nullptr, 0);
  return 0;
}

int SMMVS_ack(SMParam *sm, CommandSlot *slot) {
  ServerCmd c = Take(slot);
  std::free(c.payload);
  if (c.seq != 0) {
    std::lock_guard<std::mutex> hold(g_slotLock);
    for (int i = 0; i < kMvsAckSlots; i++) {
      uint8_t *p = sm->call.mvsPending[i];
      if (SeqByte(p).load(std::memory_order_acquire) != c.seq) continue;
      SeqByte(p).store(0, std::memory_order_release);
      LogWrite("I/VUDA_VUDA : Ack received for packet index:%d seq:%d\n", i, c.seq);
      return 0;
    }
  }
  LogWrite("E/SM_VUDA : SMMVS_ack : ack received for unknown command :%d\n", c.seq);
  return 0;
}

int SMMVS_unknown(SMParam *, CommandSlot *) { return 0; }
