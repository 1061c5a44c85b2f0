#include "vuda/internal/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "app/LogStore.h"
#include "platform/Semaphore.h"
#include "platform/Thread.h"
#include "platform_dependent/src/pluginmac/network_prim.h"
#include "plv_deployment.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/media_estimators.h"
#include "vuda/codec/share_service.h"
#include "vuda/internal/video_targets.h"
#include "vuda/internal/mvs.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_params.h"

NetworkParam g_NetworkParam;

namespace {

NetworkParam &np = g_NetworkParam;
NET_Hooks g_hooks{};
SSL_CTX *g_sslCtx = nullptr;
std::atomic<int> g_sslMode{1};
std::atomic<int> g_mediaDest{MEDIADEST_UDP};
const struct sockaddr_storage *g_mediaAddr = nullptr;
// Copy of the destination address for the sending threads (the pointer is the caller's).
std::mutex g_mediaAddrLock;
struct sockaddr_storage g_mediaAddrCopy;
bool g_mediaAddrSet = false;

std::atomic_ref<int> A(int &x) { return std::atomic_ref<int>(x); }

// ---- record reader state (network thread only) ----
uint8_t g_hdr[kRecordHeaderSize];  // lead 3, length 2, kind 1
int g_resync = 0;
int g_stage = 0;
NET_ReadFn_t g_readFn = nullptr;
int g_readTls = 1;

int ReadBytes(void *buf, int size, int seconds) {
  return g_readFn ? g_readFn(buf, size, seconds) : Network_Read_Timeout(buf, size, seconds);
}
bool TlsFraming() { return g_readFn ? g_readTls != 0 : Network_IsTLSFraming() != 0; }

// Reads and drops n bytes of the stream. 0, or -1 when they could not be read.
int SkipBytes(int n) {
  uint8_t scratch[512];
  while (n > 0) {
    int chunk = n < static_cast<int>(sizeof scratch) ? n : static_cast<int>(sizeof scratch);
    if (ReadBytes(scratch, chunk, 10) != chunk) return -1;
    n -= chunk;
  }
  return 0;
}

uint16_t GetU16LE(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// What the reader does once it has let go of the stream: posting may wait for a free slot,
// and answering a ping writes, so neither happens while the session is held.
enum ReadActionKind { ACT_NONE, ACT_POST_CMD, ACT_NETERR, ACT_PING_ANSWER, ACT_PING_ANSWERED, ACT_MEDIA };
struct ReadAction {
  ReadActionKind kind;
  uint32_t source;
  uint8_t cmd[2 + kCmdBodySize];  // CommandWord and body as they go into the slot
  void *heap;                     // variable part of an oversized command
  int mediaLen;                   // ACT_MEDIA: body of a media record
  uint8_t media[2048];
};

void SetError(ReadAction *act, uint32_t source) {
  act->kind = ACT_NETERR;
  act->source = source;
}

void PutPtr(uint8_t *at, void *p) { std::memcpy(at, &p, sizeof p); }

// Oversized command whose sizes do not fit: the rest of the record is read and dropped.
void RefuseOversized(ReadAction *act, uint16_t word, int unread) {
  LogWrite("E/NETWORK_VUDA : NetworkThread : oversized cmd. bad length : %x\n", word);
  if (SkipBytes(unread) != 0) SetError(act, NETERR_OVERSIZED);
}

// Reads `n` bytes into a fresh heap block stored at `ptrAt`; false on a read failure.
bool ReadHeapPart(ReadAction *act, uint8_t *ptrAt, int alloc, int n) {
  auto *buf = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(alloc > 0 ? alloc : 1)));
  if (!buf) return false;
  // The pointer the handler frees is always ours: it replaces whatever the wire had there.
  PutPtr(ptrAt, buf);
  act->heap = buf;
  if (n > 0 && ReadBytes(buf, n, 10) != n) {
    std::free(buf);
    act->heap = nullptr;
    return false;
  }
  return true;
}

// A kind-4 body, `body` bytes (1..sizeof ReadAction::media). Its first byte says what it
// carries; the rest is read as that kind needs it, so a record cut short says which kind was
// cut. False when the stream failed.
bool ReadMediaBody(uint8_t *media, int body) {
  if (ReadBytes(media, 1, 10) != 1) return false;
  const uint8_t first = media[0];
  if (first >= 64 && first <= 127) {  // conference server: sequence number, then the payload
    if (body >= 2 && ReadBytes(media + 1, 1, 10) != 1) {
      LogWriteText("E/NETWORK_VUDA : TarvelBundleDeal: NetworkRead MVS seq number failure\n");
      return false;
    }
    if (body > 2 && ReadBytes(media + 2, body - 2, 10) != body - 2) {
      LogWriteText("E/NETWORK_VUDA : TarvelBundleDeal: NetworkRead MVS payload failure\n");
      return false;
    }
    return true;
  }
  const int rest = body - 1;
  if (rest == 0 || ReadBytes(media + 1, rest, 10) == rest) return true;
  if (first <= 1)
    LogWrite("E/NETWORK_VUDA : TarvelBundleDeal: STUN pkt read failure %d\n", body);
  else if (first >= 128 && first <= 191)
    LogWrite("E/NETWORK_VUDA : TarvelBundleDeal: RTP pkt read failure %d\n", body);
  return false;
}

//  Command body in the slot (slot bytes: CommandWord 0-1, body 2-513, flag 514 untouched):
//  up to 514 bytes go in whole; longer bodies are read in two parts for the commands that
//  carry a variable part, the rest of which goes to a heap block:
//    0x0622/0x0623  fixed 33 -> 2..34, L = u16 @25, block ptr @27, L bytes
//    0x0621         fixed 53 -> 2..54, M = u16 @45 (metadata), ptr @47; block = M bytes of
//                   metadata, then the member entries (length - M - 56 bytes, at most
//                   byte@40 x 128); the member bytes received as u16 @55
//    0x02B0         fixed 16 -> 2..17, extra = byte @17 -> 18.., block = u16 @7, ptr @9
//    0x02AA         fixed 3 -> 2..4, L = u16 @2, N = byte @4, N id bytes -> 5.., ptr @5+N,
//                   block = L bytes of state
void ReadCommand(int body, ReadAction *act) {
  uint8_t *raw = act->cmd;
  std::memset(raw, 0, sizeof act->cmd);
  if (body <= static_cast<int>(sizeof act->cmd)) {
    if (body > 0 && ReadBytes(raw, body, 10) != body) {
      LogWriteText("E/NETWORK_VUDA : NetworkThread : Can't get commandheader\n");
      SetError(act, NETERR_COMMAND);
      return;
    }
    uint16_t word = GetU16LE(raw);
    // These commands carry the heap pointer of an oversized record in their reserved bytes;
    // whatever a peer put there in a record that fit is not a pointer of ours.
    int heapAt = word == 0x02B0 ? 2 + 7 : word == 0x0621 ? 2 + 45 : (word == 0x0622 || word == 0x0623) ? 2 + 25 : -1;
    if (heapAt >= 0) std::memset(raw + heapAt, 0, sizeof(void *));
    // A state's handler takes the pointer after the id when the lengths run past the slot:
    // in a record that fit, those bytes are the peer's.
    if (word == 0x02AA && body >= 5) {
      const int n = raw[4];
      if (3 + n + GetU16LE(raw + 2) > kCmdBodySize) std::memset(raw + 5 + n, 0, sizeof(void *));
    }
    // The engine's own commands (SRTP keys, data channel ready, disconnects...) are posted
    // only from inside: the same word from the service is not one of them.
    if (word >= 0x3000 && word <= 0x30FF && SM_IsRoutedWord(word)) {
      LogWrite("E/NETWORK_VUDA : NetworkThread : internal command 0x%x from the service dropped\n", word);
      return;
    }
    if (word & 0x8000) {
      uint16_t err = VUDA_CMDERROR;
      uint32_t failed = word & 0x7FFFu;
      std::memcpy(raw, &err, 2);
      std::memcpy(raw + 2, &failed, 4);
    } else {
      LogWrite("I/NETWORK_VUDA : NetworkThread : COMMAND FRAME : 0x%x\n", word);
    }
    act->kind = ACT_POST_CMD;
    return;
  }
  if (ReadBytes(raw, 2, 10) != 2) {
    LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get commandheader\n");
    SetError(act, NETERR_OVERSIZED);
    return;
  }
  uint16_t word = GetU16LE(raw);
  int rest = body - 2;
  switch (word) {
    case 0x0622:
    case 0x0623: {
      if (rest < 33) return RefuseOversized(act, word, rest);
      if (ReadBytes(raw + 2, 33, 10) != 33) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get CMD_CHAT_INCOMING/CMD_CHAT_HISTORY\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      int len = GetU16LE(raw + 25);
      if (len != rest - 33) return RefuseOversized(act, word, rest - 33);
      if (!ReadHeapPart(act, raw + 27, len, len)) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get CMD_CHAT_INCOMING/CMD_CHAT_HISTORY PL\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      break;
    }
    case 0x0621: {
      if (rest < 53) return RefuseOversized(act, word, rest);
      if (ReadBytes(raw + 2, 53, 10) != 53) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get CMD_CHAT_DETAILS\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      int meta = GetU16LE(raw + 45);
      int cap = raw[40] * 128;
      int payload = rest - 53 - meta;
      // The metadata (however long the record allows) and the member entries, which must fit
      // the entries announced, go to the block whole; the handler walks only what came.
      if (payload < 0 || payload > cap) return RefuseOversized(act, word, rest - 53);
      if (!ReadHeapPart(act, raw + 47, meta + payload, meta + payload)) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get CMD_CHAT_DETAILS PL\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      raw[55] = static_cast<uint8_t>(payload & 0xFF);
      raw[56] = static_cast<uint8_t>(payload >> 8);
      break;
    }
    case 0x02AA: {
      if (rest < 3) return RefuseOversized(act, word, rest);
      if (ReadBytes(raw + 2, 3, 10) != 3) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get STATE\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      int len = GetU16LE(raw + 2);
      int n = raw[4];
      if (3 + n + len != rest) return RefuseOversized(act, word, rest - 3);
      if (n > 0 && ReadBytes(raw + 5, n, 10) != n) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get STATE\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      if (!ReadHeapPart(act, raw + 5 + n, len, len)) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get STATE PL\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      break;
    }
    case 0x02B0: {
      if (rest < 16) return RefuseOversized(act, word, rest);
      if (ReadBytes(raw + 2, 16, 10) != 16) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get DCMessage\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      int extra = raw[17];
      int size = GetU16LE(raw + 7);
      if (16 + extra + size != rest) return RefuseOversized(act, word, rest - 16);
      if (extra > 0 && ReadBytes(raw + 18, extra, 10) != extra) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get DCMessage\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      if (!ReadHeapPart(act, raw + 9, size, size)) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : oversized cmd. Can't get DCMessage PL\n");
        return SetError(act, NETERR_OVERSIZED);
      }
      break;
    }
    default:
      // Skipped whole and dropped: nothing handles it, and the stream stays aligned.
      LogWrite("E/NETWORK_VUDA : NetworkThread : oversized cmd. unrecognized command : %x\n", word);
      if (SkipBytes(rest) != 0) SetError(act, NETERR_OVERSIZED);
      return;
  }
  LogWrite("I/NETWORK_VUDA : NetworkThread : COMMAND FRAME : 0x%x\n", word);
  act->kind = ACT_POST_CMD;
}

void ReadRecordLocked(ReadAction *act) {
  bool tls = TlsFraming();
  static const uint8_t kLead[kRecordLeadSize] = {0x17, 0x03, 0x03};
  if (g_resync) {
    uint8_t b;
    if (ReadBytes(&b, 1, 10) != 1) {
      LogWrite("E/NETWORK_VUDA : NetworkThread: resyncing: (stage %d) socket closed or error\n", g_stage);
      return SetError(act, NETERR_RESYNC_READ);
    }
    if (b == kLead[g_stage]) {
      g_hdr[g_stage] = b;
      if (g_stage < 2) {
        g_stage++;
        return;
      }
      g_resync = 0;
      if (ReadBytes(g_hdr + 3, 3, 10) != 3) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread: resyncing 2 : socket closed or error\n");
        return SetError(act, NETERR_RESYNC_HEADER);
      }
      LogWriteText("I/NETWORK_VUDA : NetworkThread: resyncing done\n");
    } else {
      if (b == 0x17) {
        LogWrite("E/NETWORK_VUDA : NetworkThread: reset resync 1 (%02x) \n", b);
        g_hdr[0] = b;
        g_stage = 1;
      } else {
        LogWrite("E/NETWORK_VUDA : NetworkThread: reset resync 2 (%02x)\n", b);
        g_stage = 0;
      }
      return;
    }
  } else {
    int want = tls ? 3 : kRecordHeaderSize;
    if (tls) std::memcpy(g_hdr, kLead, kRecordLeadSize);
    int r = ReadBytes(tls ? g_hdr + 3 : g_hdr, want, 0);
    if (r == -5) return;
    if (r != want) {
      LogWriteText("E/NETWORK_VUDA : NetworkThread : Can't get frameheader\n");
      return SetError(act, NETERR_HEADER);
    }
    if (std::memcmp(g_hdr, kLead, kRecordLeadSize) != 0) {
      LogWrite("E/NETWORK_VUDA : NetworkThread : Error bad TLS header Resync needed : %02x,%02x,%02x,%02x,%02x\n",
               g_hdr[0], g_hdr[1], g_hdr[2], g_hdr[3], g_hdr[4]);
      g_resync = 1;
      g_stage = 0;
      return;
    }
  }
  int len = (g_hdr[3] << 8) | g_hdr[4];
  // A length of 0 cannot hold the kind byte that was read with it.
  if (len > kRecordMaxLength || len < 1) {
    LogWrite("E/NETWORK_VUDA : NetworkThread : Error bad TLS len Resync needed : %02x,%02x,%02x,%02x,%02x\n",
             g_hdr[0], g_hdr[1], g_hdr[2], g_hdr[3], g_hdr[4]);
    // Inside TLS there are no lead bytes to find the next record by.
    if (tls) return SetError(act, NETERR_HEADER);
    g_resync = 1;
    g_stage = 0;
    return;
  }
  uint8_t kindByte = g_hdr[5];
  int body = len - 1;
  switch (kindByte & 0x0F) {
    case RECORD_COMMAND:
      if (!A(np.running).load()) return;
      return ReadCommand(body, act);
    case RECORD_MEDIA:
      if (g_hooks.bundleDeal && !g_readFn) {
        g_hooks.bundleDeal(body);
        return;
      }
      // The body is handled once the stream is let go of: handling may write (receiver
      // reports, retransmissions). A body longer than a datagram is read and dropped.
      if (body > static_cast<int>(sizeof act->media)) {
        if (SkipBytes(body) != 0) SetError(act, NETERR_HEADER);
        return;
      }
      if (body > 0 && !ReadMediaBody(act->media, body)) return SetError(act, NETERR_HEADER);
      act->mediaLen = body;
      act->kind = ACT_MEDIA;
      return;
    case RECORD_PING:
      if (body > 0 && SkipBytes(body) != 0) return SetError(act, NETERR_HEADER);
      if ((kindByte >> 4) == 1) {
        LogWriteText("I/NETWORK_VUDA : NetworkThread : PING_FROM_MODP\n");
        act->kind = ACT_PING_ANSWER;
      } else {
        LogWriteText("I/NETWORK_VUDA : NetworkThread : Answer to PING_FROM_VUDA\n");
        if (A(np.running).load()) act->kind = ACT_PING_ANSWERED;
      }
      return;
    default:
      LogWrite("I/NETWORK_VUDA : NetworkThread: unknown message %02X\n", kindByte & 0x0F);
      // Its body is dropped so the next header is read where it starts (inside TLS nothing
      // else would find it).
      if (SkipBytes(body) != 0) SetError(act, NETERR_HEADER);
      return;
  }
}

void RunAction(ReadAction *act) {
  switch (act->kind) {
    case ACT_NONE:
      return;
    case ACT_NETERR:
      NET_PostNetworkError(nullptr, act->source);
      return;
    case ACT_PING_ANSWER:
      if (NET_SendPing(1) != 0) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : Can't answer ping\n");
        NET_PostNetworkError(nullptr, NETERR_PING_ANSWER);
      }
      return;
    case ACT_PING_ANSWERED:
      SM_PostInternal(VUDA_PINGANSWERED, 0);
      return;
    case ACT_MEDIA:
      if (act->mediaLen > 0) NET_BundlePacket(act->media, act->mediaLen, MEDIADEST_TUNNEL, nullptr);
      return;
    case ACT_POST_CMD: {
      CommandSlot *slot = SM_GetNextAvailableCmd();
      std::memcpy(slot->word, act->cmd, 2);
      std::memcpy(slot->body, act->cmd + 2, kCmdBodySize);
      // A refused post releases the slot; the block it carried is then ours to free.
      if (SM_PostCmd(slot) != 0) std::free(act->heap);
      return;
    }
  }
}

// ---- keep-alive and showtime (network thread) ----

void SetTimeoutValue(int ms) {
  LogWrite("I/NETWORK_VUDA : NET_SetTimeout : %d\n", ms);
  A(np.keepAliveMs).store(ms);
  A(np.keepAliveLeftMs).store(ms);
}

// Count-down after an idle wait of 50 ms. true: leave the thread's loop.
bool CountDownStep(bool connected) {
  int period = A(np.keepAliveMs).load();
  if (period == 0) return false;
  if (!A(np.running).load()) return true;
  int before = A(np.keepAliveLeftMs).fetch_sub(50);
  if (before > 50) return false;
  A(np.keepAliveLeftMs).store(period);
  if (connected) {
    LogWriteText("I/NETWORK_VUDA : NetworkThread : Connected Timeout\n");
    SM_PostInternal(VUDA_TIMEOUT, 0);
  } else {
    LogWriteText("I/NETWORK_VUDA : NetworkThread : Not Connected Timeout\n");
    if (Network_KillSocketifHandshaking() == 0) SM_PostInternal(VUDA_NOTCONNECTED, 0);
  }
  return false;
}

void ApplyShowtimeRequest() {
  int req = A(np.showtimeRequest).load();
  if (!(req & 0x8000)) return;
  if (req & 1) {
    LogWriteText("I/NETWORK_VUDA : NetworkThread: set media showtime\n");
    NET_ResetMediaRecords();
    NET_ResetEstimators();
    A(np.showtime).fetch_or(2);
    if (A(np.keepAliveMs).load() != 0) SetTimeoutValue(250);
    if (g_hooks.generateKeyFrame) g_hooks.generateKeyFrame(0);
  } else {
    LogWriteText("I/NETWORK_VUDA : NetworkThread: reset media showtime\n");
    A(np.showtime).fetch_and(~2);
    NET_ResetMediaRecords();
    if (g_hooks.resetReceiveRecords) g_hooks.resetReceiveRecords();
    if (A(np.keepAliveMs).load() != 0) SetTimeoutValue(8000);
  }
  A(np.showtimeRequest).store(0);
  np.showtimeAck->signal();
}

void ReadDatagram() {
  if (g_hooks.readDatagram) {
    g_hooks.readDatagram();
    return;
  }
  uint8_t buf[2048];
  TarvelBundleDeal(&np, buf, 0);
}

void IceTick() {
  if (g_hooks.iceTick) g_hooks.iceTick();
}

// The warm-boot retry: checked after every wait while disconnected, whether or not anything
// arrived on a socket.
void CheckReconnectDeadline() {
  uint32_t deadline = static_cast<uint32_t>(A(np.reconnectDeadline).load());
  if (deadline && static_cast<int32_t>(CurrentTimeMs() - deadline) > 0) {
    LogWriteText("I/NETWORK_VUDA : NetworkThread : Not Connected ReconnectDeadline reached\n");
    A(np.reconnectDeadline).store(0);
    SM_PostInternal(VUDA_NOTCONNECTED, 0);
  }
}

void *NetworkThread(void *) {
  LogWriteText("I/NETWORK_VUDA : NetworkThread started\n");
  A(np.keepAliveLeftMs).store(A(np.keepAliveMs).load());
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  while (A(np.running).load()) {
    ApplyShowtimeRequest();
    int state = A(np.connectionState).load();
    if (state == CONSTATE_DISCONNECTED) {
      if (g_SocketUDP >= 0) {
        int r = Network_WaitForBytes2(50);
        IceTick();
        if (r == 1) {
          A(np.keepAliveLeftMs).store(A(np.keepAliveMs).load());
          ReadDatagram();
        } else if (A(np.connectionState).load() == CONSTATE_CONNECTED) {
          LogWriteText("I/NETWORK_VUDA : NetworkThread : Not Connected Manual Unlock\n");
        } else if (r != 0) {
          if (CountDownStep(false)) break;
        }
        if (A(np.connectionState).load() == CONSTATE_DISCONNECTED) CheckReconnectDeadline();
      } else {
        bool woke;
        // Without a count-down and without an armed retry nothing is due: sleep until woken.
        if (A(np.keepAliveMs).load() == 0 && A(np.reconnectDeadline).load() == 0) {
          np.wakeSemaphore->wait();
          woke = true;
        } else {
          woke = np.wakeSemaphore->timedWait(std::chrono::milliseconds(50)) ==
                 platform::Semaphore::WaitResult::Signalled;
        }
        if (woke) {
          LogWriteText("I/NETWORK_VUDA : NetworkThread : Not Connected Manual Unlock\n");
        } else if (CountDownStep(false)) {
          break;
        }
        if (A(np.connectionState).load() == CONSTATE_DISCONNECTED) CheckReconnectDeadline();
      }
    } else if (state == CONSTATE_CONNECTED) {
      int r = Network_WaitForBytes2(50);
      IceTick();
      if (r == -1 || r == -2 || g_Socket < 0) {
        LogWriteText("E/NETWORK_VUDA : NetworkThread : Connected : Error\n");
        NET_PostNetworkError(nullptr, NETERR_CONNECTED);
      } else if (r == -5) {
        if (CountDownStep(true)) break;
      } else if (r == 1) {
        A(np.keepAliveLeftMs).store(A(np.keepAliveMs).load());
        ReadDatagram();
      } else if (r == 0) {
        A(np.keepAliveLeftMs).store(A(np.keepAliveMs).load());
        NET_ReadRecord();
      }
    } else {
      LogWriteText("I/NETWORK_VUDA : Step CONSTATE_NETWORK_ERROR\n");
      np.wakeSemaphore->wait();
    }
  }
  LogWriteText("I/NETWORK_VUDA : NetworkThread ending\n");
  np.wakeSemaphore->wait();
  Network_Disconnect();
  LogWriteText("I/NETWORK_VUDA : NetworkThread ended\n");
  return nullptr;
}

void DisconnectionSteps(bool setStateAfter) {
  LogWrite("I/NETWORK_VUDA : NET_UpdateShowtimeNETWORK :%d (old showtime:%d)\n", 0, A(np.showtime).load());
  A(np.showtime).fetch_and(~1);
  if (g_mediaDest.load() == MEDIADEST_TUNNEL) NET_UpdateShowtimeMediaStatus(0);
  Network_Disconnect();
  if (setStateAfter) A(np.connectionState).store(CONSTATE_DISCONNECTED);
  if (A(np.keepAliveMs).load() != 0) A(np.keepAliveMs).store(VudaParams.fastMode ? 2000 : 4000);
  A(np.keepAliveLeftMs).store(0);
}

void Wake() {
  if (np.wakeSemaphore) np.wakeSemaphore->signal();
}

}  // namespace

const NET_Hooks *NET_GetHooks(void) { return &g_hooks; }

void NET_SetHooks(const NET_Hooks *hooks) {
  g_hooks = hooks ? *hooks : NET_Hooks{};
  Network_SetEmergencyBrake(g_hooks.emergencyBrake);
}

int NET_CallIceInit(void) { return g_hooks.iceInit ? g_hooks.iceInit() : 0; }
int NET_CallIceResolveCandidates(void) { return g_hooks.iceResolveCandidates ? g_hooks.iceResolveCandidates() : 0; }

// ---- life cycle ----

int NET_Init(int corePlatform) {
  LogWrite("I/NETWORK_VUDA : NET_Init (corepf : %d)\n", corePlatform);
  std::memset(&np, 0, sizeof np);
  NET_FreeModPList();
  Network_Init(corePlatform);
  A(np.running).store(1);
  g_sslMode.store(1);
  if (!TLS_client_method()) {
    LogWriteText("E/NETWORK_VUDA : NET_Init: TLS_client_method error\n");
    return -1;
  }
  g_sslCtx = NetPrim_NewClientCtx();
  if (!g_sslCtx) {
    LogWriteText("E/NETWORK_VUDA : NET_Init: Unable to create a new SSL context structure.\n");
    return -1;
  }
  np.wakeSemaphore = new platform::Semaphore(0);
  np.showtimeAck = new platform::Semaphore(0);
  MediaEstimators_Install(NETMedia_Default());
  ShareTargets_Install(NETMedia_Default());
  VideoTargets_Install(NETMedia_Default());
  VideoTargets_InstallNetHooks();
  MVS_InstallTargets(NETMedia_Default());
  if (platform::StartNamedPthread(&np.networkThread, "VUDA_Network", NetworkThread, nullptr) != 0) return -1;
  np.threadStarted = 1;
  return 0;
}

int NET_Stop(void) {
  A(np.running).store(0);
  // A server selection in progress on the state-machine thread ends now instead of after
  // its probes' timeouts, so the close is not held up.
  Network_AbortSpeedTest();
  Wake();
  return 0;
}

int NET_Close(void) {
  Wake();
  if (np.threadStarted) {
    pthread_join(np.networkThread, nullptr);
    np.threadStarted = 0;
  }
  delete np.wakeSemaphore;
  delete np.showtimeAck;
  np.wakeSemaphore = nullptr;
  np.showtimeAck = nullptr;
  Network_Uninit();
  NET_FreeModPList();
  // Freed only here: until the state-machine thread is joined a selection or a connect may
  // still start a session on it (sessions keep their own reference).
  SSL_CTX_free(g_sslCtx);
  g_sslCtx = nullptr;
  return 0;
}

SSL_CTX *NET_GetSSLCtx(void) { return g_sslCtx; }

int NET_SetTimeout(int ms) {
  SetTimeoutValue(ms);
  if (A(np.connectionState).load() != CONSTATE_CONNECTED) Wake();
  return 0;
}

int NET_GetTimeout(void) { return A(np.keepAliveMs).load(); }

int NET_ArmReconnectTimer(int ms) {
  LogWrite("I/NETWORK_VUDA : NET_ArmReconnectTimer : %d\n", ms);
  if (A(np.connectionState).load() == CONSTATE_DISCONNECTED) {
    // 0 means "none": a deadline that falls on 0 is taken one millisecond later.
    uint32_t at = CurrentTimeMs() + static_cast<uint32_t>(ms);
    A(np.reconnectDeadline).store(static_cast<int>(at ? at : 1));
    // A thread sleeping without limit must start counting towards it.
    Wake();
  }
  return 0;
}

int NET_UpdateConnectionStatus(int status) {
  int state = A(np.connectionState).load();
  LogWrite("I/NETWORK_VUDA : NET_UpdateConnectionStatus : %d [%d]\n", status, state);
  switch (state) {
    case CONSTATE_DISCONNECTED:
      if (status) {
        A(np.connectionState).store(CONSTATE_CONNECTED);
        A(np.reconnectDeadline).store(0);
        if (g_SocketUDP >= 0)
          A(np.keepAliveLeftMs).store(A(np.keepAliveMs).load());
        else
          Wake();
      }
      break;
    case CONSTATE_CONNECTED:
      if (!status) {
        A(np.connectionState).store(CONSTATE_DISCONNECTED);
        DisconnectionSteps(false);
      }
      break;
    case CONSTATE_NETWORK_ERROR:
      if (status) {
        A(np.connectionState).store(CONSTATE_CONNECTED);
        A(np.reconnectDeadline).store(0);
      } else {
        DisconnectionSteps(true);
      }
      Wake();
      break;
    default:
      LogWriteText("I/NETWORK_VUDA : NET_UpdateConnectionStatus : bad parameters\n");
      break;
  }
  return 0;
}

int NET_IsConnected(void) { return A(np.connectionState).load() == CONSTATE_CONNECTED ? 1 : 0; }

int NET_UpdateShowtimeNetworkStatus(int on) {
  int v = on ? 1 : 0;
  LogWrite("I/NETWORK_VUDA : NET_UpdateShowtimeNETWORK :%d (old showtime:%d)\n", v, A(np.showtime).load());
  if (v)
    A(np.showtime).fetch_or(1);
  else
    A(np.showtime).fetch_and(~1);
  if (!v && g_mediaDest.load() == MEDIADEST_TUNNEL) NET_UpdateShowtimeMediaStatus(0);
  return 0;
}

int NET_UpdateShowtimeMediaStatus(int on) {
  LogWrite("I/NETWORK_VUDA : NET_UpdateShowtimeMEDIA :%d (current showtime:%d)\n", on, A(np.showtime).load());
  A(np.showtimeRequest).store((on ? 1 : 0) | 0x8000);
  // A thread with nothing due sleeps until woken: wake it so the request is taken at once.
  if (A(np.connectionState).load() != CONSTATE_CONNECTED) Wake();
  if (!np.showtimeAck ||
      np.showtimeAck->timedWait(std::chrono::milliseconds(100)) != platform::Semaphore::WaitResult::Signalled) {
    LogWriteText("E/NETWORK_VUDA : NET_UpdateShowtimeMEDIA : Timeout\n");
    return -1;
  }
  return 0;
}

int NET_GetShowtimeMediaStatus(void) { return (A(np.showtime).load() >> 1) & 1; }

NetworkStats_t *NET_GetStatsPtr(void) { return &np.NetworkStats; }

int NET_ResetStats(void) {
  NetworkStats_t keep = np.NetworkStats;
  std::memset(&np.NetworkStats, 0, sizeof np.NetworkStats);
  std::memcpy(np.NetworkStats.platform, keep.platform, sizeof keep.platform);
  np.NetworkStats.rtt = keep.rtt;
  NET_ResetMediaCounters();
  return 0;
}

int NET_ResetEstimators(void) {
  NET_ResetMediaEstimatorState();
  if (g_hooks.resetEstimators) g_hooks.resetEstimators();
  return 0;
}

int NET_GetMediaDestination(void) { return g_mediaDest.load(); }

int NET_SetMediaDestination(int kind, const struct sockaddr_storage *address, const struct sockaddr_storage *peer) {
  LogWrite("I/NETWORK_VUDA : NET_SetMediaDestination: through:%d, to %s\n", kind, dumpaddr(address));
  bool throughService = kind == MEDIADEST_TUNNEL || kind == MEDIADEST_RELAY;
  if (NET_IsConnected()) {
    Network_SetResetNoDelay(kind == MEDIADEST_TUNNEL ? 0 : 1);
    if (address && throughService && (address != g_mediaAddr || kind != g_mediaDest.load()) &&
        address->ss_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(address);
      uint16_t word = kind == MEDIADEST_TUNNEL ? 0x0143 : 0x0144;
      uint16_t port = ntohs(in->sin_port);
      uint8_t rec[14] = {0x17, 0x03, 0x03, 0x00, 9, RECORD_COMMAND, static_cast<uint8_t>(word & 0xFF),
                         static_cast<uint8_t>(word >> 8)};
      std::memcpy(rec + 8, &in->sin_addr.s_addr, 4);
      rec[12] = static_cast<uint8_t>(port & 0xFF);
      rec[13] = static_cast<uint8_t>(port >> 8);
      Network_Write(rec, sizeof rec);
    }
  }
  g_mediaDest.store(kind);
  g_mediaAddr = throughService ? address : peer;
  {
    std::lock_guard<std::mutex> g(g_mediaAddrLock);
    g_mediaAddrSet = g_mediaAddr != nullptr;
    if (g_mediaAddr) g_mediaAddrCopy = *g_mediaAddr;
  }
  if (g_hooks.setMediaTransport) g_hooks.setMediaTransport(kind == MEDIADEST_TUNNEL ? 1 : 0);
  return 0;
}

int NET_GetMediaAddress(struct sockaddr_storage *out) {
  std::lock_guard<std::mutex> g(g_mediaAddrLock);
  if (g_mediaAddrSet) *out = g_mediaAddrCopy;
  return g_mediaAddrSet ? 1 : 0;
}

int NET_SetProxy(const char *host, int port) {
  if (A(np.connectionState).load() == CONSTATE_CONNECTED) return -1;
  np.proxy.proxyEnabled = 0;
  std::memset(&np.proxy.proxyAddress, 0, sizeof np.proxy.proxyAddress);
  std::memset(np.proxy.proxyHostName, 0, sizeof np.proxy.proxyHostName);
  np.proxy.alternatePort = 0;
  if (!host) return 0;
  if (Network_ResolveIPAddr(host, port, &np.proxy.proxyAddress) != 0) return -1;
  std::strncpy(np.proxy.proxyHostName, host, sizeof np.proxy.proxyHostName - 1);
  np.proxy.proxyEnabled = 1;
  LogWrite("I/NETWORK_VUDA : NET_SetProxy: proxy address resolved : %s:%d->%s\n", host, port,
           dumpaddr(&np.proxy.proxyAddress));
  return 0;
}

int NET_SetAlternatePort(int port) {
  np.proxy.alternatePort = port;
  return 0;
}

int NET_SetSSLMode(int mode) {
  // Plain framing would carry the registration token and the call credentials in clear.
  int effective = (mode == 0 && !PLV_SIGNALLING_ALLOW_PLAIN) ? 1 : mode;
  g_sslMode.store(effective);
  LogWrite("I/NETWORK_VUDA : NET_SetSSLMode : %d\n", effective);
  return 0;
}

int NET_GetSSLMode(void) { return g_sslMode.load(); }

int NET_PostNetworkError(CommandSlot *slot, uint32_t source) {
  int expected = CONSTATE_CONNECTED;
  if (!A(np.connectionState).compare_exchange_strong(expected, CONSTATE_NETWORK_ERROR)) {
    if (slot) SM_CheckUnlockCmdPool(slot, CMD_TAKEN);
    return expected;
  }
  if (!A(np.running).load()) {
    if (slot) SM_CheckUnlockCmdPool(slot, CMD_TAKEN);
    return 1;
  }
  if (!slot) slot = SM_GetNextAvailableCmd();
  CmdSlot_SetWord(slot, VUDA_NETWORKERROR);
  CmdSlot_SetU32(slot, 0, source);
  return SM_PostCmd(slot);
}


// ---- record reader ----

void NET_ReadRecord(void) {
  ReadAction act;
  act.kind = ACT_NONE;
  act.heap = nullptr;
  bool own = g_readFn == nullptr;
  if (own) Network_LockSession();
  ReadRecordLocked(&act);
  if (own) Network_UnlockSession();
  RunAction(&act);
}

void NET_SetRecordSourceForTest(NET_ReadFn_t read, int tlsFraming) {
  g_readFn = read;
  g_readTls = tlsFraming;
}

void NET_ResetForTest(int running, int connectionState) {
  std::memset(&np, 0, sizeof np);
  A(np.running).store(running);
  A(np.connectionState).store(connectionState);
  g_resync = 0;
  g_stage = 0;
  std::memset(g_hdr, 0, sizeof g_hdr);
  g_mediaDest.store(MEDIADEST_UDP);
  g_mediaAddr = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mediaAddrLock);
    g_mediaAddrSet = false;
  }
  g_sslMode.store(1);
}
