/*
 * Runs a WebRTC data channel on usrsctp, with a DTLS connection instead of a UDP socket beneath
 * it. Decrypted packets enter through oxsctp_read_message_on, usrsctp passes messages and
 * notifications to ReceiveCallback, and from there they reach the DCEP open handshake or the text
 * and frame handlers, which report through replaceable hooks. oxsctp_globalinit has to come first;
 * a finished DTLS handshake then creates the socket and connects. usrsctp has no threads of its
 * own here, so oxsctp_checktimer must be called regularly. `life` serialises set-up and tear-down,
 * `lock` guards reassembly and reset, and the `sending` count holds back closing while a send uses
 * the socket.
 */
#include "vuda/internal/oxsctp.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/LogStore.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/command_pool.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/oxce_dtls.h"
#include "vuda/internal/oxce_engine.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"

// The call's channel. Its address matters: oxsctp_netsender compares against it to route packets
// through the engine's DTLS when the channel has no connection of its own.
SctpChannel g_sctpChannel;

#if defined(__SANITIZE_THREAD__)
#define PLV_OXSCTP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLV_OXSCTP_TSAN 1
#endif
#endif
#if defined(PLV_OXSCTP_TSAN)
// usrsctp takes its own endpoint and association locks in one order on input and in the
// other when its timers deliver: the thread sanitizer reports that inside the library, where
// we have no say. Reports that involve our own locks are still shown.
extern "C" const char *__tsan_default_suppressions() { return "deadlock:libusrsctp.so\n"; }
#endif

namespace {

constexpr char kLabel[] = "VeskDataChannel";
constexpr int kLabelLength = 15;
// 12 bytes of fixed DCEP header plus the 15 label characters, without a NUL: 27 bytes.
constexpr int kOpenLength = 12 + kLabelLength;
// Shortest time handed to usrsctp's timers; smaller intervals add up until they reach it.
constexpr uint32_t kTimerStepMs = 10;

// ---- outward hooks ----
void DefaultPostCommand(SctpChannel *, uint16_t word) { SM_PostInternal(word, 0); }

void PostTo(VudaCBContext *ctx, int code, int value1, int value2, void *data) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetEvent(slot, code, value1, value2, data);
  CB_Post(ctx, slot);  // frees `data` when the thread does not run
}
void DefaultPostEvent(SctpChannel *, int code, int value1, int value2, void *data) {
  // Only a participant's newest avatar matters: one not yet delivered is replaced, so a peer
  // that keeps sending pictures holds one event per participant, not the engine's slots.
  if (code == INBAND_AVATAR_AVAILABLE) {
    CB_PostLatest(VUDA_GetEventCB(), code, value1, value2, data);
    return;
  }
  PostTo(VUDA_GetEventCB(), code, value1, value2, data);
}
void DefaultPostCall(SctpChannel *, int code, int value1, int value2) {
  PostTo(VUDA_GetCallCB(), code, value1, value2, nullptr);
}
void DefaultShare(SctpChannel *, int code, int param) {
  if (VUDA_MediaCB_t cb = VUDA_GetShareCB()) cb(code, param);
}
constexpr OxsctpHooks kDefaultHooks{DefaultPostCommand, DefaultPostEvent, DefaultPostCall, DefaultShare};
std::atomic<const OxsctpHooks *> g_hooks{&kDefaultHooks};

void PostCommand(SctpChannel *ch, uint16_t word) {
  if (auto f = g_hooks.load()->postCommand) f(ch, word);
}
// Takes ownership of `data`: the hook receives it, or it is freed here when no hook is set, so
// callers must not touch it afterwards.
void PostEvent(SctpChannel *ch, int code, int v1, int v2, void *data) {
  if (auto f = g_hooks.load()->postEvent) f(ch, code, v1, v2, data);
  else std::free(data);
}
void PostCall(SctpChannel *ch, int code, int v1, int v2) {
  if (auto f = g_hooks.load()->postCall) f(ch, code, v1, v2);
}
void Share(SctpChannel *ch, int code, int param) {
  if (auto f = g_hooks.load()->share) f(ch, code, param);
}

// ---- timer ----
std::mutex g_tickLock;
// Time up to which usrsctp's timers have been driven; guarded by g_tickLock.
uint32_t g_lastTick;
std::atomic<bool> g_started{false};  // usrsctp is set up

// ---- sending ----
void FillConn(struct sockaddr_conn *a, SctpChannel *ch, uint16_t port) {
  std::memset(a, 0, sizeof *a);
  a->sconn_family = AF_CONN;
  a->sconn_port = htons(port);
  // The channel pointer itself is the SCTP address. usrsctp gives it back as `addr` in
  // oxsctp_netsender, and the same pointer serves as local and remote address.
  a->sconn_addr = ch;
}

// One whole message on the channel's stream; usrsctp's result (< 0 with errno).
ssize_t SendMessage(SctpChannel *ch, const void *data, size_t len, uint32_t ppid, bool partial) {
  struct sctp_sendv_spa spa;
  std::memset(&spa, 0, sizeof spa);
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = ch->stream.load();
  // Marks the end of the record, so each call is one complete message for the receiver.
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  // usrsctp carries the PPID without converting it, so it is put in network order here and turned
  // back with ntohl in ReceiveCallback.
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  uint16_t policy = ch->reliabilityPolicy.load();
  // Limited reliability is for user messages only. Handshake messages pass partial=false and stay
  // reliable, whatever the peer asked for. The value means milliseconds for TIMED and a number of
  // retransmissions for REXMIT.
  if (partial && (policy == OXSCTP_TIMED || policy == OXSCTP_REXMIT)) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = policy == OXSCTP_TIMED ? SCTP_PR_SCTP_TTL : SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = ch->reliabilityValue.load();
  }
  // Counted before the socket is read: closing waits until no send uses it.
  ch->sending.fetch_add(1);
  struct socket *sock = ch->sock.load();
  ssize_t r = -1;
  // Result when the socket is already gone, so callers see an ordinary errno rather than a stale
  // one.
  int err = ENOTCONN;
  if (sock != nullptr) {
    r = usrsctp_sendv(sock, data, len, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    err = errno;
  }
  ch->sending.fetch_sub(1);
  errno = err;
  return r;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// ---- opening ----
void OpenChannel(SctpChannel *ch) {
  LogWrite("I/VUDA_VUDA : oxsctp_open_channel: starting DCEP open with previous state=%u.\n", ch->state.load());
  // Set before the request leaves: HandleOpenAck accepts an ACK only while CONNECTING, and the
  // answer may arrive on another thread.
  ch->state = OXSCTP_CONNECTING;
  ch->reliabilityPolicy = OXSCTP_RELIABLE;
  ch->reliabilityValue = 0;
  ch->pendingFlags = 0;
  ch->stream = OXSCTP_STREAM;
  if (oxsctp_send_open_request_message(ch)) return;
  // Saved at once, because logging may change errno.
  int err = errno;
  if (WouldBlock(err)) {
    // The request is sent again by oxsctp_retry_pending_control_messages when the association
    // comes up or the send queue has drained.
    ch->pendingFlags |= OXSCTP_PENDING_OPEN;
    LogWrite("I/VUDA_VUDA : oxsctp_open_channel: OPEN deferred after EAGAIN, flags=0x%08x.\n", ch->pendingFlags.load());
    return;
  }
  LogWrite("E/VUDA_VUDA : oxsctp_open_channel: OPEN failed errno=%d, resetting channel.\n", err);
  oxsctp_reset_channel(ch);
}

void HandleAssociationChange(SctpChannel *ch, const struct sctp_assoc_change *sac) {
  switch (sac->sac_state) {
    case SCTP_COMM_UP:
      LogWrite("I/VUDA_VUDA : oxsctp_handle_association_change_event: SCTP_COMM_UP state=%u flags=0x%08x "
               "is_server=%u.\n",
               ch->state.load(), ch->pendingFlags.load(), ch->server);
      // Goes first on purpose: a retry that fails for good resets the channel to CLOSED, and the
      // check below then lets the server side start a fresh open.
      oxsctp_retry_pending_control_messages(ch);
      // Only the side with `server` set opens the channel; the other waits for the peer's request.
      if (ch->server && ch->state.load() == OXSCTP_CLOSED) {
        LogWriteText("I/VUDA_VUDA : oxsctp_handle_association_change_event: reopening DCEP after COMM_UP.\n");
        OpenChannel(ch);
      } else {
        LogWrite("I/VUDA_VUDA : oxsctp_handle_association_change_event: no reopen on COMM_UP, state=%u.\n",
                 ch->state.load());
      }
      break;
    case SCTP_COMM_LOST:
    case SCTP_RESTART:
      LogWrite(sac->sac_state == SCTP_COMM_LOST
                   ? "I/VUDA_VUDA : oxsctp_handle_association_change_event: SCTP_COMM_LOST state=%u flags=0x%08x.\n"
                   : "I/VUDA_VUDA : oxsctp_handle_association_change_event: SCTP_RESTART state=%u flags=0x%08x.\n",
               ch->state.load(), ch->pendingFlags.load());
      if (ch->state.load() != OXSCTP_OPEN) oxsctp_reset_channel(ch);
      break;
    case SCTP_SHUTDOWN_COMP:
    case SCTP_CANT_STR_ASSOC:
      LogWrite(sac->sac_state == SCTP_SHUTDOWN_COMP
                   ? "I/VUDA_VUDA : oxsctp_handle_association_change_event: SCTP_SHUTDOWN_COMP state=%u flags=0x%08x.\n"
                   : "I/VUDA_VUDA : oxsctp_handle_association_change_event: SCTP_CANT_STR_ASSOC state=%u "
                     "flags=0x%08x.\n",
               ch->state.load(), ch->pendingFlags.load());
      // Unlike loss and restart, these two reset even an OPEN channel, dropping a half-received
      // picture.
      oxsctp_reset_channel(ch);
      break;
    default:
      LogWriteText("I/VUDA_VUDA : oxsctp_handle_association_change_event: UNKNOWN.\n");
  }
}

// Fields are copied out with memcpy because the byte buffer need not be aligned for the
// structures. A notification whose own length differs from the bytes received is ignored, so a
// partial one is not interpreted.
void HandleNotification(SctpChannel *ch, const uint8_t *data, size_t len) {
  // The common header: 16-bit type, 16-bit flags, 32-bit length (host order).
  uint16_t type;
  uint32_t length;
  if (len < 8) return;
  std::memcpy(&type, data, 2);
  std::memcpy(&length, data + 4, 4);
  if (length != len) return;
  if (type == SCTP_SENDER_DRY_EVENT) {
    // A dry sender has nothing left queued, so a control message that met EAGAIN has room now.
    oxsctp_retry_pending_control_messages(ch);
  } else if (type == SCTP_ASSOC_CHANGE && len >= sizeof(struct sctp_assoc_change)) {
    struct sctp_assoc_change sac;
    std::memcpy(&sac, data, sizeof sac);
    HandleAssociationChange(ch, &sac);
  }
}

// Runs on a thread that has called into usrsctp, since the library has none of its own here. `ulp`
// is the channel given to usrsctp_socket. The buffer is freed here after handling, so handlers
// must copy whatever they keep.
int ReceiveCallback(struct socket *, union sctp_sockstore, void *data, size_t len, struct sctp_rcvinfo info, int flags,
                    void *ulp) {
  auto *ch = static_cast<SctpChannel *>(ulp);
  if (data == nullptr) return 1;  // the socket went away
  if (ch != nullptr) {
    if (flags & MSG_NOTIFICATION)
      HandleNotification(ch, static_cast<const uint8_t *>(data), len);
    else
      oxsctp_handle_message(ch, static_cast<const uint8_t *>(data), len, ntohl(info.rcv_ppid), info.rcv_sid);
  }
  std::free(data);  // usrsctp hands the buffer over
  return 1;
}

// ---- DCEP received ----
void HandleOpenRequest(SctpChannel *ch, const uint8_t *data, size_t len, uint16_t stream) {
  // HandleDcep has already checked the length, so the fixed header bytes read below are present.
  ch->state = OXSCTP_CONNECTING;
  uint16_t policy = OXSCTP_RELIABLE;
  // The channel type: the top bit marks unordered delivery and does not change the policy, so 0x01
  // and 0x81 both give REXMIT. Other values count as reliable.
  switch (data[1]) {
    case 0x01: case 0x81: policy = OXSCTP_REXMIT; break;
    case 0x02: case 0x82: policy = OXSCTP_TIMED; break;
    default: break;
  }
  (void)len;
  ch->reliabilityPolicy = policy;
  // Big-endian, as in the rest of DCEP: bytes 00 00 01 F4 give 500, which means 500 ms under TIMED
  // or 500 retransmissions under REXMIT.
  ch->reliabilityValue = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
  ch->pendingFlags = 0;
  // Must be set before the ACK goes out, because SendMessage takes the stream from here and the
  // answer belongs on the peer's stream.
  ch->stream = stream;
  LogWrite("I/VUDA_VUDA : oxsctp_handle_open_request_message: open request received, state=%u policy=%u value=%u.\n",
           ch->state.load(), ch->reliabilityPolicy.load(), ch->reliabilityValue.load());
  // After the ACK the state stays CONNECTING until the peer's first message or an ACK moves it to
  // OPEN. Sending is already allowed meanwhile, so readiness is announced here.
  if (oxsctp_send_open_ack_message(ch)) {
    LogWriteText("I/VUDA_VUDA : oxsctp_handle_open_request_message : DATACHANNEL READY\n");
    PostCommand(ch, VUDA_DATACHANNELREADY);
    return;
  }
  int err = errno;
  if (WouldBlock(err)) {
    // Readiness is not announced yet; the retry does that once the ACK is really sent.
    ch->pendingFlags |= OXSCTP_PENDING_ACK;
    LogWrite("I/VUDA_VUDA : oxsctp_handle_open_request_message: ACK deferred after EAGAIN, flags=0x%08x.\n",
             ch->pendingFlags.load());
    return;
  }
  LogWrite("E/VUDA_VUDA : oxsctp_handle_open_request_message: ACK failed errno=%d, resetting channel.\n", err);
  oxsctp_reset_channel(ch);
}

// Only a CONNECTING channel is opened by an ACK. A repeated one is logged and changes nothing, so
// it does not announce readiness twice.
void HandleOpenAck(SctpChannel *ch) {
  switch (ch->state.load()) {
    case OXSCTP_CONNECTING:
      ch->state = OXSCTP_OPEN;
      ch->pendingFlags = 0;
      LogWriteText("I/VUDA_VUDA : oxsctp_handle_open_ack_message: channel moved to OPEN after ACK.\n");
      PostCommand(ch, VUDA_DATACHANNELREADY);
      break;
    case OXSCTP_OPEN:
      LogWriteText("E/VUDA_VUDA : oxsctp_handle_open_ack_message: channel is already open.\n");
      break;
    default:
      LogWriteText("E/VUDA_VUDA : oxsctp_handle_open_ack_message: channel isn't connecting.\n");
  }
}

// Answers a peer that replies to our request with a response of its own instead of a plain ACK:
// the channel opens and a last ACK goes back.
void HandleOpenResponse(SctpChannel *ch) {
  if (ch->state.load() != OXSCTP_CONNECTING) {
    LogWrite("E/VUDA_VUDA : oxsctp_handle_open_response_message: Channel is in state %d.\n", int(ch->state.load()));
    return;
  }
  ch->state = OXSCTP_OPEN;
  LogWriteText("I/VUDA_VUDA : oxsctp_handle_open_response_message: channel moved to OPEN.\n");
  if (oxsctp_send_open_ack_message(ch)) {
    ch->pendingFlags = 0;
  } else {
    // Any send failure is deferred here, whatever its errno; the retry decides whether it is
    // lasting and resets the channel then. The channel counts as ready either way.
    ch->pendingFlags |= OXSCTP_PENDING_FINAL_ACK;
    LogWrite("I/VUDA_VUDA : oxsctp_handle_open_response_message: final ACK deferred after EAGAIN, flags=0x%08x.\n",
             ch->pendingFlags.load());
  }
  LogWriteText("I/VUDA_VUDA : oxsctp_handle_open_response_message : DATACHANNEL READY\n");
  PostCommand(ch, VUDA_DATACHANNELREADY);
}

void HandleDcep(SctpChannel *ch, const uint8_t *data, size_t len, uint16_t stream) {
  if (len == 0) return;
  switch (data[0]) {
    case DCEP_OPEN: {
      // RFC 8832 layout: a standard peer's label and protocol may be of any length.
      if (len < size_t(DCEP_OPEN_MIN)) return;
      size_t labelLen = size_t(data[8]) << 8 | data[9];
      size_t protocolLen = size_t(data[10]) << 8 | data[11];
      // Each length is at most 65535, so the sum cannot overflow. A request cut short is ignored,
      // while extra bytes after the protocol are accepted.
      if (DCEP_OPEN_MIN + labelLen + protocolLen > len) return;
      HandleOpenRequest(ch, data, len, stream);
      break;
    }
    case DCEP_ACK:
      HandleOpenAck(ch);
      break;
    case DCEP_OPEN_RESPONSE:
      // Only the size is checked; the contents of the response are not used.
      if (len >= 6) HandleOpenResponse(ch);
      break;
    default:
      break;
  }
}

// ---- frames ----
uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// Frame fields are little-endian, unlike DCEP's: bytes 34 12 give 0x1234.
uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Heap copy for an event, with `extra` zero bytes behind it; HandleText asks for one so that the
// text ends in a NUL. Returns null when allocation fails.
void *CopyOf(const uint8_t *data, size_t len, size_t extra) {
  auto *copy = static_cast<uint8_t *>(std::malloc(len + extra));
  if (copy == nullptr) return nullptr;
  if (len) std::memcpy(copy, data, len);
  if (extra) std::memset(copy + len, 0, extra);
  return copy;
}

// A null `reassembly` means that no picture is under way, so the pointer is cleared as well. The
// counters are left to the caller.
void FreePicture(SctpChannel *ch) {
  std::free(ch->reassembly);
  ch->reassembly = nullptr;
}

// Reports the announced size, so it has to be called before `expected` is cleared. Pictures that
// are not JPEG are dropped without an event.
void Abort(SctpChannel *ch, bool jpeg, int reason) {
  if (jpeg) PostEvent(ch, INBAND_PICTURE_ABORT, reason, int(ch->expected), nullptr);
}

// Writes width, height (two bytes each, host order) and a constant 3. Both sizes stay 0 when the
// picture has no readable frame header, and the record is still written.
void LogJpegSize(const uint8_t *data, uint32_t len) {
  uint16_t w = 0, h = 0;
  readJpegDimensions(data, len, &w, &h);
  uint8_t rec[5];
  std::memcpy(rec, &w, 2);
  std::memcpy(rec + 2, &h, 2);
  rec[4] = 3;
  MediaLog_WriteEvent(0x89, rec, sizeof rec);
}

// Starts a picture from its first piece (or its only, final one). false: refused.
bool StartPicture(SctpChannel *ch, const uint8_t *data, size_t len, uint8_t letter, uint32_t limit) {
  // A first piece is '#', a byte with the sender in its upper half, the letter, a four-byte total
  // size and then data from byte 7. Bytes 10 27 00 00 announce 10000. Callers have checked that 7
  // bytes exist.
  ch->expected = Le32(data + 3);
  LogWrite("R/VUDA_VUDA : oxsctp_handle_data_message: frame start type:%c length %d\n", letter, int(ch->expected));
  size_t bytes = len - 7;
  // Checked before allocating, since the size is the peer's claim. `expected` keeps its value on
  // refusal so that the caller can report it and then clear it.
  if (ch->expected > limit || bytes > ch->expected) return false;
  // At least one byte, so that an announced 0 still marks a picture under way.
  ch->reassembly = static_cast<uint8_t *>(std::malloc(ch->expected ? ch->expected : 1));
  if (ch->reassembly == nullptr) return false;
  if (bytes) std::memcpy(ch->reassembly, data + 7, bytes);
  ch->received = uint32_t(bytes);
  // First progress threshold, a tenth of the total: 1000 for a picture of 10000 bytes.
  ch->progressMark = ch->expected / 10;
  return true;
}

// Capital letters carry first and middle pieces, small ones the last; J and j are JPEG. First and
// later pieces share a letter, so `reassembly` tells them apart: with none under way, the piece
// must carry the total size. Runs with the channel's lock held.
void HandlePiece(SctpChannel *ch, const uint8_t *data, size_t len, uint8_t letter) {
  const bool final = letter == 'f' || letter == 'j';
  const bool jpeg = letter == 'J' || letter == 'j';
  // A later piece has a three-byte header without a size; HandleFrame guarantees those three
  // bytes.
  const size_t n = len - 3;
  if (!final) {
    // The rest of a refused picture is skipped until its final piece clears the flag.
    if (ch->discard) return;
    if (ch->reassembly) {
      // Tested before copying, because the buffer holds just `expected` bytes: with 900 of 1000
      // received, a piece of 150 would run past the end and aborts the picture.
      if (ch->received + n <= ch->expected) {
        std::memcpy(ch->reassembly + ch->received, data + 3, n);
        ch->received += uint32_t(n);
        // At most one event per piece. For 10000 bytes with 1200 in the first piece, a second
        // piece reaching 2400 passes the mark of 1000, reports, and moves the mark to 2000. The
        // first piece itself reports nothing.
        if (ch->received > ch->progressMark) {
          if (jpeg) PostEvent(ch, INBAND_PICTURE_PROGRESS, int(ch->received), int(ch->expected), nullptr);
          ch->progressMark += ch->expected / 10;
        }
      } else {
        LogWrite("E/VUDA_VUDA : oxsctp_handle_data_message: type:%c overflow oversized. discarding\n", letter);
        Abort(ch, jpeg, OXSCTP_ABORT_OVERFLOW);
        FreePicture(ch);
        ch->received = 0;
        ch->expected = 0;
        ch->discard = 1;
      }
      return;
    }
    if (len < 7) return;
    // An announced size over the limit, a piece longer than the announced size and a failed
    // allocation all end here and share one abort reason.
    if (!StartPicture(ch, data, len, letter, OXSCTP_PICTURE_MAX)) {
      LogWriteText("E/VUDA_VUDA : oxsctp_handle_data_message: streamlen oversized. discarding\n");
      Abort(ch, jpeg, OXSCTP_ABORT_TOO_LARGE);
      ch->expected = 0;
      ch->discard = 1;
    }
    return;
  }

  if (ch->discard) {
    ch->discard = 0;  // the refused picture is over
    return;
  }
  if (ch->reassembly) {
    if (ch->received + n <= ch->expected) {
      std::memcpy(ch->reassembly + ch->received, data + 3, n);
      ch->received += uint32_t(n);
    } else {
      // The oversized last piece is dropped and the check below decides: with 1000 of 1000 already
      // in place the picture is still delivered, with 900 of 1000 it ends as a mismatch.
      LogWrite("E/VUDA_VUDA : oxsctp_handle_data_message: type:%c overflow oversized. discarding last packet\n",
               letter);
    }
  } else {
    if (len < 7) return;
    // A final letter with nothing under way is a whole picture in one message, held to its own
    // limit. A refusal needs neither an abort event nor `discard`, as no further pieces belong to
    // it.
    if (!StartPicture(ch, data, len, letter, OXSCTP_SINGLE_PICTURE_MAX)) {
      LogWriteText("E/VUDA_VUDA : oxsctp_handle_data_message: streamlen oversized. discarding\n");
      ch->expected = 0;
      return;
    }
  }
  if (ch->received == ch->expected) {
    if (jpeg) LogJpegSize(ch->reassembly, ch->received);
    PostEvent(ch, jpeg ? INBAND_JPEG_AVAILABLE : INBAND_PICTURE_AVAILABLE, int(ch->received), data[1] >> 4,
              ch->reassembly);
    Share(ch, SHARE_REMOTECAPS, 3);
    // The buffer now belongs to the event; the pointer is dropped without freeing.
    ch->reassembly = nullptr;
  } else {
    LogWrite("E/VUDA_VUDA : oxsctp_handle_data_message: type:%c corruption or missing packets received len %d vs "
             "expected %d. Discarding\n",
             letter, int(ch->received), int(ch->expected));
    Abort(ch, jpeg, OXSCTP_ABORT_MISMATCH);
    FreePicture(ch);
  }
  ch->received = 0;
  ch->expected = 0;
}

void HandleFrame(SctpChannel *ch, const uint8_t *data, size_t len) {
  if (len < 3) return;
  const uint8_t letter = data[2];
  // The sender sits in the upper four bits: 0x30 is sender 3.
  const int sender = data[1] >> 4;
  switch (letter) {
    case 'A': {
      if (len < 7) return;
      size_t nameLen = data[6];
      // The order of the tests matters: with len 20 and a name of 30 bytes the first one returns,
      // before 20 - 7 - 30 could wrap round as an unsigned number.
      if (len < 7 + nameLen || len - 7 - nameLen > size_t(OXSCTP_AVATAR_PICTURE_MAX)) return;
      // The copy starts at byte 3, so in the event the name length is at offset 3 and the name at
      // offset 4.
      PostEvent(ch, INBAND_AVATAR_AVAILABLE, int(len - 3), sender, CopyOf(data + 3, len - 3, 0));
      break;
    }
    case 'F': case 'J': case 'f': case 'j':
      HandlePiece(ch, data, len, letter);
      break;
    case 'N':
      if (len < 5) return;
      // Sender in the upper half, value in the lower: sender 2 with bytes 05 00 gives 0x00020005.
      PostCall(ch, CALL_REMOTE_NETWORK_EVENTS, 0, int(uint32_t(sender) << 16 | Le16(data + 3)));
      break;
    case 'P':
      if (len < 4) return;
      Share(ch, SHARE_REMOTECAPS, data[3]);  // unsigned: a share-control byte is not a sign
      break;
    case 'R':
      if (len < 8) return;
      // The code takes the whole of byte 1, not just the sender's half: 0x20 and 0x05 give
      // 0x00209405. The parameter joins two 16-bit values, the first one low: 80 02 E0 01 gives
      // 0x01E00280.
      Share(ch, int(0x9400u | data[3] | uint32_t(data[1]) << 16), int(Le16(data + 4) | uint32_t(Le16(data + 6)) << 16));
      break;
    case 'S':
      PostCommand(ch, VUDA_SHARESTOP);
      MediaLog_WriteEvent('M', nullptr, 0);
      break;
    case 's':
      PostCommand(ch, VUDA_SHAREREMOTESTOP);
      break;
    default:  // 'K' and unknown letters
      break;
  }
}

void HandleText(SctpChannel *ch, const uint8_t *data, size_t len) {
  PostEvent(ch, INBAND_DC_MESSAGE, int(len), 0, CopyOf(data, len, 1));
  // Texts starting with '@' are delivered like others but leave no record in the media log.
  if (len > 0 && data[0] == '@') return;
  // The received bytes need not end in a NUL, hence the bounded length.
  size_t textLen = strnlen(reinterpret_cast<const char *>(data), len) % 256;
  if (textLen == 0) return;
  uint8_t rec[9];
  // The record is a count and at most eight characters: "hello" becomes 5 followed by its five
  // letters, six bytes in all.
  rec[0] = uint8_t(textLen < 8 ? textLen : 8);
  std::memcpy(rec + 1, data, rec[0]);
  MediaLog_WriteEvent('Q', rec, 1u + rec[0]);
}

// The text's bytes escaped and sent as one conference-control text (NUL included).
int SendControlText(const char *text) {
  return oxsctp_send_data_channel(text, int(std::strlen(text) + 1), 0);
}

}  // namespace

// Only the pointer is stored, so the table must outlive its use. Null restores the defaults.
// Single entries may be null, and their calls are then dropped.
void oxsctp_set_hooks(const OxsctpHooks *hooks) { g_hooks.store(hooks ? hooks : &kDefaultHooks); }

void oxsctp_globalinit(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Port 0 means no UDP encapsulation: outgoing packets go to oxsctp_netsender, and incoming
    // ones must be fed in through usrsctp_conninput.
    usrsctp_init_nothreads(0, oxsctp_netsender, nullptr);
    g_started.store(true);
    {
      std::lock_guard<std::mutex> hold(g_tickLock);
      g_lastTick = CurrentTimeMs();
    }
    // The call's DTLS hands us its decrypted packets and its finished handshake.
    static const OxceDataChannelHooks kCallHooks{oxsctp_read_message, [](int role) { oxsctp_dtls_ready_cb(role); },
                                                 oxsctp_deinit_call};
    OXCE_SetDataChannelHooks(&kCallHooks);
  });
}

// Called by usrsctp for each outgoing packet; `addr` is the channel that FillConn stored. The
// outcome of the DTLS send is not passed on, since SCTP retransmits packets that go missing.
int oxsctp_netsender(void *addr, void *packet, size_t length, uint8_t, uint8_t) {
  auto *ch = static_cast<SctpChannel *>(addr);
  if (ch == nullptr) return -1;
  // The call's channel goes through the call's DTLS connection, which the engine owns.
  if (ch->dtls)
    oxce_dtls_send_data_packet(ch->dtls, static_cast<const uint8_t *>(packet), int(length));
  else if (ch == &g_sctpChannel)
    OXCE_DtlsSendData(static_cast<const uint8_t *>(packet), int(length));
  return 0;
}

// Creates, configures and binds the socket without connecting it. On failure it returns -1 and may
// leave the socket in the channel; DtlsReadyLocked then tears it down.
int oxsctp_init(SctpChannel *ch, DtlsConnection *cnx) {
  LogWriteText("I/VUDA_VUDA : oxsctp_init: Entering.\n");
  {
    std::lock_guard<std::mutex> tick(g_tickLock);
    // Time that passed before set-up is not charged to usrsctp's timers.
    g_lastTick = CurrentTimeMs();
  }
  {
    // Held for the field reset only and released before usrsctp is called, so the channel's lock
    // and the library's locks do not nest here.
    std::lock_guard<std::recursive_mutex> hold(ch->lock);
    ch->dtls = cnx;
    ch->localPort = OXSCTP_PORT;
    ch->remotePort = OXSCTP_PORT;
    ch->sock = nullptr;
    ch->state = OXSCTP_CLOSED;
    ch->pendingFlags = 0;
    FreePicture(ch);
    ch->received = ch->expected = ch->progressMark = 0;
    ch->discard = 0;
    ch->stream = OXSCTP_STREAM;
  }

  struct socket *sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, ReceiveCallback, nullptr, 0, ch);
  if (sock == nullptr) {
    LogWriteText("E/VUDA_VUDA : oxsctp_init: Error creating usrsctp socket...\n");
    return -1;
  }
  // Stored before the options are set, so DeinitLocked can find and close the socket if a later
  // step fails.
  ch->sock = sock;
  // Sends then return EAGAIN instead of stalling the calling thread; the deferred handshake
  // messages depend on this.
  if (usrsctp_set_non_blocking(sock, 1) < 0) {
    LogWriteText("E/VUDA_VUDA : oxsctp_init: Failed to set SCTP to non blocking.\n");
    return -1;
  }
  struct linger lg{1, 0};  // closing aborts
  if (usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0) {
    LogWriteText("E/VUDA_VUDA : oxsctp_init: setsockopt error: SO_LINGER\n");
    return -1;
  }
  // Has to be enabled here for oxsctp_resetstreams to be able to reset streams later.
  struct sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset) < 0) {
    LogWriteText("E/VUDA_VUDA : oxsctp_init: setsockopt error: SCTP_ENABLE_STREAM_RESET\n");
    return -1;
  }
  // Small texts leave at once instead of waiting to be bundled.
  int on = 1;
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) < 0) {
    LogWriteText("E/VUDA_VUDA : oxsctp_init: setsockopt error: SCTP_NODELAY\n");
    return -1;
  }
  static const uint16_t kEvents[] = {SCTP_ASSOC_CHANGE, SCTP_PEER_ADDR_CHANGE, SCTP_SEND_FAILED_EVENT,
                                     SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT};
  // Of these, HandleNotification acts on association changes and the dry sender; the rest are
  // ignored there.
  for (uint16_t type : kEvents) {
    struct sctp_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev) < 0) {
      LogWriteText("E/VUDA_VUDA : oxsctp_init: setsockopt error: SCTP_EVENT\n");
      return -1;
    }
  }
  // usrsctp must know the pointer as a local address before the socket can be bound to it.
  usrsctp_register_address(ch);
  struct sctp_initmsg init;
  std::memset(&init, 0, sizeof init);
  init.sinit_num_ostreams = OXSCTP_OUT_STREAMS;
  init.sinit_max_instreams = OXSCTP_IN_STREAMS;
  // Has to precede connecting, because the stream counts are announced in the first packet of the
  // association.
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) < 0) {
    LogWriteText("E/VUDA_VUDA : oxsctp_init: setsockopt error: SCTP_INITMSG\n");
    return -1;
  }
  struct sockaddr_conn local;
  FillConn(&local, ch, ch->localPort);
  if (usrsctp_bind(sock, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0) {
    LogWrite("E/VUDA_VUDA : oxsctp_init: Error binding client on port %u\n", unsigned(ch->localPort));
    return -1;
  }
  return 0;
}

// Called for both DTLS roles. EINPROGRESS is the normal result on a non-blocking socket. Failure
// is only logged and 0 is returned regardless; how the association turns out arrives later as a
// notification.
int oxsctp_connect(SctpChannel *ch) {
  LogWriteText("I/VUDA_VUDA : oxsctp_connect: Entering.\n");
  struct sockaddr_conn remote;
  FillConn(&remote, ch, OXSCTP_PORT);
  struct socket *sock = ch->sock.load();
  if (sock == nullptr || (usrsctp_connect(sock, reinterpret_cast<struct sockaddr *>(&remote), sizeof remote) < 0 &&
                          errno != EINPROGRESS))
    LogWrite("E/VUDA_VUDA : oxsctp_connect: Error connecting to SCTP server at port %d\n", int(OXSCTP_PORT));
  return 0;
}

namespace {

// The caller holds `life`. The reset comes first, so new user sends are refused by state before
// the socket goes. Calling it again is harmless: with no socket left it stops after the reset.
void DeinitLocked(SctpChannel *ch) {
  LogWriteText("I/VUDA_VUDA : oxsctp_deinit\n");
  oxsctp_reset_channel(ch);
  // Works together with SendMessage, which raises `sending` before it reads the socket: a send
  // either finds null here or is counted and waited for. Closing before the count is 0 would pull
  // the socket from under it.
  struct socket *sock = ch->sock.exchange(nullptr);
  if (sock == nullptr) return;
  while (ch->sending.load() != 0) std::this_thread::yield();
  usrsctp_shutdown(sock, SHUT_RDWR);
  usrsctp_close(sock);
  usrsctp_deregister_address(ch);
}

int DtlsReadyLocked(SctpChannel *ch, DtlsConnection *cnx, int role) {
  if (oxsctp_init(ch, cnx) != 0) {
    // A socket made before the failing step goes again, not left half set up.
    DeinitLocked(ch);
    LogWriteText("E/VUDA_VUDA : oxsctp_dtls_ready_cb: SCTP init failed. WebRTC data channel will be disabled for "
                 "this call.\n");
    return -1;
  }
  LogWrite("I/VUDA_VUDA : oxsctp_dtls_ready_cb: DTLS ROLE IS %d (%d).\n", role, 2);
  // Set before connecting, because the handler for SCTP_COMM_UP reads it to decide who opens the
  // channel.
  ch->server = role == 1;
  oxsctp_connect(ch);
  return 0;
}

}  // namespace

int oxsctp_dtls_ready(SctpChannel *ch, DtlsConnection *cnx, int role) {
  std::lock_guard<std::mutex> life(ch->life);
  return DtlsReadyLocked(ch, cnx, role);
}

int oxsctp_dtls_ready_cb(int role) {
  std::lock_guard<std::mutex> life(g_sctpChannel.life);
  // A new handshake (full restart) means a new association: the old one goes first.
  if (g_sctpChannel.sock.load() != nullptr) DeinitLocked(&g_sctpChannel);
  // A null connection makes oxsctp_netsender use the engine's DTLS for this channel.
  return DtlsReadyLocked(&g_sctpChannel, nullptr, role);
}

void oxsctp_read_message_on(SctpChannel *ch, const uint8_t *data, int len) {
  if (data == nullptr || len <= 0) return;
  // The channel pointer selects the socket bound to it. ReceiveCallback may run before this
  // returns, so the caller must not hold a lock that the handlers need.
  usrsctp_conninput(ch, data, size_t(len), 0);
}

void oxsctp_read_message(const uint8_t *data, int len) { oxsctp_read_message_on(&g_sctpChannel, data, len); }

int oxsctp_send_data_channel_on(SctpChannel *ch, const void *data, int len, int binary) {
  // CONNECTING is allowed because a channel that has answered the peer's open stays in that state
  // until the first message comes in. The socket may still vanish after this check; SendMessage
  // reads it again and fails with ENOTCONN.
  uint8_t state = ch->state.load();
  if ((state != OXSCTP_CONNECTING && state != OXSCTP_OPEN) || ch->sock.load() == nullptr) {
    // Nothing leaves: the caller must know (a picture must not count as sent).
    errno = ENOTCONN;
    return -1;
  }
  if (data == nullptr || len <= 0) {
    errno = EINVAL;
    return -1;
  }
  if (SendMessage(ch, data, size_t(len), binary ? OXSCTP_PPID_BINARY : OXSCTP_PPID_STRING, true) < 0) {
    // Kept across the logging so the caller can tell a full send buffer from a real failure.
    int err = errno;
    LogWrite("E/VUDA_VUDA : oxsctp_send_user_message sctp_sendv : err:%d, errno:%d\n", -1, err);
    errno = err;
    return -1;
  }
  return 0;
}

int oxsctp_send_data_channel(const void *data, int len, int binary) {
  return oxsctp_send_data_channel_on(&g_sctpChannel, data, len, binary);
}

int oxsctp_send_open_request_message(SctpChannel *ch) {
  // Type, channel type 0 (reliable, ordered), two bytes of priority, four of reliability, label
  // length 00 0F and protocol length 0. The label follows from byte 12.
  uint8_t open[kOpenLength] = {DCEP_OPEN, 0x00, 0, 0, 0, 0, 0, 0, 0, kLabelLength, 0, 0};
  std::memcpy(open + 12, kLabel, kLabelLength);
  if (SendMessage(ch, open, sizeof open, OXSCTP_PPID_DCEP, false) >= 0) return 1;
  int err = errno;
  LogWriteText("E/VUDA_VUDA : oxsctp_send_open_request_message: error usrsctp_sendv\n");
  errno = err;
  return 0;
}

// One byte, used both to answer a request and as the final ACK after a response. Returns 1 when
// sent, otherwise 0 with errno set.
int oxsctp_send_open_ack_message(SctpChannel *ch) {
  const uint8_t ack = DCEP_ACK;
  if (SendMessage(ch, &ack, 1, OXSCTP_PPID_DCEP, false) >= 0) return 1;
  int err = errno;
  LogWriteText("E/VUDA_VUDA : oxsctp_send_open_ack_message : sctp_sendv\n");
  errno = err;
  return 0;
}

// Sends what met EAGAIN earlier. Another EAGAIN leaves the flag set for the next dry event; any
// other error resets the channel, which clears the remaining flags too, so the function then
// stops.
void oxsctp_retry_pending_control_messages(SctpChannel *ch) {
  if (ch->sock.load() == nullptr || ch->pendingFlags == 0) return;
  LogWrite("I/VUDA_VUDA : oxsctp_retry_pending_control_messages: retrying flags=0x%08x state=%u.\n", ch->pendingFlags.load(),
           ch->state.load());
  if (ch->pendingFlags & OXSCTP_PENDING_OPEN) {
    LogWriteText("I/VUDA_VUDA : oxsctp_retry_pending_control_messages: retrying deferred OPEN request.\n");
    if (oxsctp_send_open_request_message(ch)) {
      ch->pendingFlags &= ~OXSCTP_PENDING_OPEN;
      LogWrite("I/VUDA_VUDA : oxsctp_retry_pending_control_messages: OPEN request sent, remaining flags=0x%08x.\n",
               ch->pendingFlags.load());
    } else if (!WouldBlock(errno)) {
      LogWrite("E/VUDA_VUDA : oxsctp_retry_pending_control_messages: OPEN retry failed errno=%d.\n", errno);
      oxsctp_reset_channel(ch);
      return;
    }
  }
  if (ch->pendingFlags & OXSCTP_PENDING_ACK) {
    LogWriteText("I/VUDA_VUDA : oxsctp_retry_pending_control_messages: retrying deferred OPEN response/ACK.\n");
    if (oxsctp_send_open_ack_message(ch)) {
      ch->pendingFlags &= ~OXSCTP_PENDING_ACK;
      LogWrite("I/VUDA_VUDA : oxsctp_retry_pending_control_messages: OPEN response/ACK sent, remaining "
               "flags=0x%08x.\n",
               ch->pendingFlags.load());
      // HandleOpenRequest held this back when the ACK was deferred.
      PostCommand(ch, VUDA_DATACHANNELREADY);
    } else if (!WouldBlock(errno)) {
      LogWrite("E/VUDA_VUDA : oxsctp_retry_pending_control_messages: OPEN response retry failed errno=%d.\n", errno);
      oxsctp_reset_channel(ch);
      return;
    }
  }
  if (ch->pendingFlags & OXSCTP_PENDING_FINAL_ACK) {
    LogWriteText("I/VUDA_VUDA : oxsctp_retry_pending_control_messages: retrying deferred ACK.\n");
    if (oxsctp_send_open_ack_message(ch)) {
      // No readiness is posted here, because HandleOpenResponse announced it when it deferred this
      // ACK.
      ch->pendingFlags &= ~OXSCTP_PENDING_FINAL_ACK;
      LogWrite("I/VUDA_VUDA : oxsctp_retry_pending_control_messages: ACK sent, remaining flags=0x%08x.\n",
               ch->pendingFlags.load());
    } else if (!WouldBlock(errno)) {
      LogWrite("E/VUDA_VUDA : oxsctp_retry_pending_control_messages: ACK retry failed errno=%d.\n", errno);
      oxsctp_reset_channel(ch);
    }
  }
}

// Returns the channel to its closed defaults and drops a half-received picture. Socket, ports,
// role and DTLS connection stay, so the channel can be opened again on the same association.
void oxsctp_reset_channel(SctpChannel *ch) {
  std::lock_guard<std::recursive_mutex> hold(ch->lock);
  LogWrite("I/VUDA_VUDA : oxsctp_reset_channel: state=%u flags=0x%08x streamoffset=%u streamlen=%u discard=%u.\n",
           ch->state.load(), ch->pendingFlags.load(), ch->received, ch->expected, unsigned(ch->discard));
  FreePicture(ch);
  ch->state = OXSCTP_CLOSED;
  ch->reliabilityPolicy = OXSCTP_RELIABLE;
  ch->reliabilityValue = 0;
  ch->pendingFlags = 0;
  ch->received = ch->expected = ch->progressMark = 0;
  ch->discard = 0;
  ch->stream = OXSCTP_STREAM;
}

void oxsctp_deinit(SctpChannel *ch) {
  std::lock_guard<std::mutex> life(ch->life);
  DeinitLocked(ch);
}

void oxsctp_deinit_call(void) { oxsctp_deinit(&g_sctpChannel); }

void oxsctp_resetstreams(SctpChannel *ch) {
  LogWriteText("I/VUDA_VUDA : oxsctp_resetstreams\n");
  // Counted like a send, before the socket is read, so DeinitLocked waits for this call as well.
  ch->sending.fetch_add(1);
  struct socket *sock = ch->sock.load();
  if (sock == nullptr) {
    ch->sending.fetch_sub(1);
    return;
  }
  struct sctp_reset_streams rs;
  std::memset(&rs, 0, sizeof rs);
  rs.srs_assoc_id = SCTP_ALL_ASSOC;
  rs.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs.srs_number_streams = 0;  // all
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, &rs, sizeof rs) < 0)
    LogWriteText("E/VUDA_VUDA : oxsctp_resetstreams error\n");
  ch->sending.fetch_sub(1);
}

void oxsctp_checktimer(void) {
  if (!g_started.load()) return;
  uint32_t elapsed;
  {
    std::lock_guard<std::mutex> hold(g_tickLock);
    uint32_t now = CurrentTimeMs();
    // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x00000010 gives 32.
    elapsed = now - g_lastTick;
    // More than half the range means a step back: last 1000 and now 990 give 0xFFFFFFF6, not a
    // real wait.
    if (elapsed > 0x7fffffffu) {
      // The clock went back: start counting again from here rather than stop for good.
      g_lastTick = now;
      return;
    }
    // g_lastTick stays as it is, so short steps are not lost: calls after 4, 8 and 12 ms pass 12
    // ms on at the third.
    if (elapsed < kTimerStepMs) return;
    g_lastTick = now;
  }
  // Called without g_tickLock, since timers may send packets and run callbacks.
  usrsctp_handle_timers(elapsed);
}

void oxsctp_handle_message(SctpChannel *ch, const uint8_t *data, size_t len, uint32_t ppid, uint16_t stream) {
  // Handled before the lock is taken, because the handshake handlers send through usrsctp.
  if (ppid == OXSCTP_PPID_DCEP) {
    HandleDcep(ch, data, len, stream);
    return;
  }
  if (ppid != OXSCTP_PPID_STRING && ppid != OXSCTP_PPID_BINARY) return;
  // Reassembly and frames call nothing in usrsctp: the lock is never held while it runs.
  std::lock_guard<std::recursive_mutex> hold(ch->lock);
  // A first message from the peer proves that it considers the channel open, so a lost or still
  // deferred ACK no longer matters and the flags are cleared.
  if (ch->state.load() == OXSCTP_CONNECTING) {
    ch->state = OXSCTP_OPEN;
    ch->pendingFlags = 0;
    LogWriteText("I/VUDA_VUDA : oxsctp_handle_data_message: implicit ACK, channel moved to OPEN.\n");
    PostCommand(ch, VUDA_DATACHANNELREADY);
  }
  if (ch->state.load() != OXSCTP_OPEN) return;
  // The first byte alone separates frames from texts; the string or binary PPID makes no
  // difference.
  if (len > 0 && data[0] == '#')
    HandleFrame(ch, data, len);
  else
    HandleText(ch, data, len);
}

// Walks the JPEG segments up to the baseline frame header. The outputs are left untouched when the
// data is not a JPEG, is cut short or has no such header, so callers must preset them.
void readJpegDimensions(const uint8_t *data, size_t len, uint16_t *width, uint16_t *height) {
  if (data == nullptr || len < 2 || data[0] != 0xFF || data[1] != 0xD8) return;
  size_t i = 2;
  while (i < len) {
    if (data[i] != 0xFF) {
      ++i;
      continue;
    }
    // A marker may be preceded by any number of 0xFF fill bytes; `m` ends on the marker's code.
    size_t m = i + 1;
    while (m < len && data[m] == 0xFF) ++m;
    if (m + 2 >= len) return;
    size_t segment = size_t(data[m + 1]) << 8 | data[m + 2];
    // The length counts its own two bytes, so less than 2 is malformed, and one reaching past the
    // data ends the search.
    if (segment < 2 || segment > len - (m + 1)) return;
    // Two length bytes and one of precision come before the sizes, with height first: 01 E0 02 80
    // means 480 high and 640 wide.
    if (data[m] == 0xC0) {
      // Length, precision, height and width: the segment must hold all of them.
      if (segment < 7) return;
      *height = uint16_t(data[m + 4] << 8 | data[m + 5]);
      *width = uint16_t(data[m + 6] << 8 | data[m + 7]);
      return;
    }
    // For FF D8 FF E0 00 10 the code is at index 3 and the length is 16, so the walk goes on at 3
    // + 1 + 16 = 20.
    i = m + 1 + segment;
  }
}

// Returns the escaped length without the NUL, or -1 when it does not fit; `out` then holds an
// unfinished text without a NUL. Bytes from 0x80 up pass unchanged, so UTF-8 survives.
int oxsctp_json_escape(const char *value, size_t valueLen, char *out, size_t outSize) {
  size_t o = 0;
  for (size_t i = 0; i < valueLen; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    char esc[7];
    size_t n;
    if (c == '"' || c == '\\') {
      esc[0] = '\\';
      esc[1] = char(c);
      n = 2;
    } else if (c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      n = 6;
    } else {
      esc[0] = char(c);
      n = 1;
    }
    // One byte is kept for the NUL: with outSize 4, "abc" fits and a fourth character fails at 3 +
    // 1 >= 4.
    if (o + n >= outSize) return -1;
    std::memcpy(out + o, esc, n);
    o += n;
  }
  // Reached only by an empty value with outSize 0, where not even the NUL has room.
  if (o >= outSize) return -1;
  out[o] = '\0';
  return int(o);
}

namespace {
constexpr size_t kControlTextMax = 1024;
}

int oxsctp_send_translate(int on) {
  char text[kControlTextMax];
  std::snprintf(text, sizeof text, "{cmd:\"conferencecontrol\",type:\"%s\"}", on ? "translate" : "stoptranslate");
  return SendControlText(text);
}

int oxsctp_send_translator_params(const char *token) {
  if (token == nullptr) return -1;
  char escaped[kControlTextMax];
  if (oxsctp_json_escape(token, std::strlen(token), escaped, sizeof escaped) < 0) return -1;
  char text[kControlTextMax];
  // The escaped token alone may take 1023 characters, so the whole text can still be too long
  // although escaping succeeded.
  int n = std::snprintf(text, sizeof text, "{cmd:\"conferencecontrol\",type:\"tparams\",token:\"%s\"}", escaped);
  if (n < 0 || size_t(n) >= sizeof text) return -1;  // a cut text would not parse at the far end
  return SendControlText(text);
}

// Sends the token in two halves and then the start command, in that order. A failure stops the
// sequence, so recording is not started with half a token, though the first half may already have
// gone out.
int oxsctp_send_recording_jwt(const char *address, int recordingSpec) {
  if (address == nullptr) return -1;
  size_t len = std::strlen(address);
  // Split before escaping, so an escape sequence is not torn between the texts. An odd length puts
  // the extra byte in the second half: 5 gives 2 and 3.
  size_t half = len / 2;
  // Each text goes out whole; a token too long for one is refused rather than cut.
  char escaped[4096];
  // The fixed part of the two token texts is 50 characters, so 4095 escaped ones plus the NUL
  // still fit.
  char text[4096 + 64];
  if (oxsctp_json_escape(address, half, escaped, sizeof escaped) < 0) return -1;
  std::snprintf(text, sizeof text, "{cmd:\"conferencecontrol\",type:\"setrecjwt1\",jwt:\"%s\"}", escaped);
  if (SendControlText(text) != 0) return -1;
  if (oxsctp_json_escape(address + half, len - half, escaped, sizeof escaped) < 0) return -1;
  std::snprintf(text, sizeof text, "{cmd:\"conferencecontrol\",type:\"setrecjwt2\",jwt:\"%s\"}", escaped);
  if (SendControlText(text) != 0) return -1;
  // Only the low eight bits are sent: 0x1FF goes out as 255.
  std::snprintf(text, sizeof text, "{cmd:\"conferencecontrol\",type:\"recordingstart\",file:\"JWT\",spec:%d}",
                recordingSpec & 0xFF);
  return SendControlText(text) != 0 ? -1 : 0;
}

int oxsctp_send_mcu(const char *mcu) {
  // Nothing to send counts as success, unlike the null token in the other senders.
  if (mcu == nullptr || *mcu == '\0') return 0;
  char escaped[512];
  if (oxsctp_json_escape(mcu, std::strlen(mcu), escaped, sizeof escaped) < 0) return -1;
  // 511 escaped characters, 43 fixed ones and the NUL make 555, so the text is not cut.
  char text[600];
  std::snprintf(text, sizeof text, "{cmd:\"conferencecontrol\",type:\"mcu\",mcu:\"%s\"}", escaped);
  return SendControlText(text);
}

// Restores the default hooks and restarts the timer count. usrsctp stays initialised and channels
// are not touched.
void oxsctp_reset_for_test(void) {
  g_hooks.store(&kDefaultHooks);
  std::lock_guard<std::mutex> hold(g_tickLock);
  g_lastTick = CurrentTimeMs();
}
