// The call's data channel: one SCTP association (usrsctp without threads of its own) carried
// as DTLS application data, opened with DCEP (RFC 8832) on top of SCTP over DTLS (RFC 8261).
//
// usrsctp sees each channel record as an AF_CONN address: outgoing packets go through
// oxsctp_netsender into the record's DTLS connection, incoming plaintext comes in through
// oxsctp_read_message. Its timers advance only in oxsctp_checktimer, from the engine clock;
// the network thread calls it on its tick (at most 50 ms apart, traffic or not), so
// retransmissions and heartbeats run with no incoming traffic.
//
// Threads: input, timers and so receive, notifications, DCEP and reassembly run on the one
// thread that feeds usrsctp (the network thread: its receive path and its tick); the
// channel's lock keeps a reset from another thread out of a picture being reassembled.
// Senders (API calls, the picture pacer, the video encoder) only read the channel state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct DtlsConnection;
struct socket;

constexpr uint16_t OXSCTP_PORT = 5000;
constexpr uint16_t OXSCTP_OUT_STREAMS = 16;
constexpr uint16_t OXSCTP_IN_STREAMS = 2048;
constexpr uint16_t OXSCTP_STREAM = 1;  // the channel we open
constexpr uint32_t OXSCTP_PPID_DCEP = 50;
constexpr uint32_t OXSCTP_PPID_STRING = 51;
constexpr uint32_t OXSCTP_PPID_BINARY = 53;

constexpr uint8_t DCEP_OPEN = 0x03;
constexpr uint8_t DCEP_ACK = 0x02;
constexpr uint8_t DCEP_OPEN_RESPONSE = 0x01;  // older peers answer an OPEN with it
constexpr int DCEP_OPEN_MIN = 12;             // fixed part of an OPEN before label and protocol

enum OxsctpState : uint8_t { OXSCTP_CLOSED = 0, OXSCTP_CONNECTING = 1, OXSCTP_OPEN = 2 };
enum OxsctpPolicy : uint16_t { OXSCTP_RELIABLE = 0, OXSCTP_TIMED = 1, OXSCTP_REXMIT = 3 };
enum OxsctpPending : uint32_t {
  OXSCTP_PENDING_OPEN = 1u << 0,      // our OPEN still to send
  OXSCTP_PENDING_ACK = 1u << 1,       // the ACK to the peer's OPEN still to send
  OXSCTP_PENDING_FINAL_ACK = 1u << 2  // the ACK to an OPEN response still to send
};

// Picture pieces (letters 'F'/'J', final 'f'/'j').
constexpr int OXSCTP_PIECE_BYTES = 2498;
constexpr uint32_t OXSCTP_PICTURE_MAX = 10485760;  // announced by a first piece
constexpr uint32_t OXSCTP_SINGLE_PICTURE_MAX = 10240;  // announced by a lone final piece
constexpr int OXSCTP_AVATAR_NAME_MAX = 127;
constexpr int OXSCTP_AVATAR_PICTURE_MAX = 32768;

// INBAND_PICTURE_ABORT reasons.
enum { OXSCTP_ABORT_TOO_LARGE = 1, OXSCTP_ABORT_OVERFLOW = 2, OXSCTP_ABORT_MISMATCH = 3 };

struct SctpChannel {
  std::atomic<uint32_t> reliabilityValue;
  std::atomic<uint16_t> reliabilityPolicy;  // OxsctpPolicy
  std::atomic<uint8_t> state;               // OxsctpState; written under `lock`, read by senders
  std::atomic<uint32_t> pendingFlags;       // OxsctpPending
  uint8_t *reassembly;                      // picture being received, or null
  uint32_t received;
  uint32_t expected;
  uint32_t progressMark;
  uint8_t discard;  // skipping the rest of a refused picture
  std::atomic<struct socket *> sock;
  DtlsConnection *dtls;
  uint16_t localPort;
  uint16_t remotePort;
  uint8_t server;  // 1 when this side is the DTLS server (it opens the channel)
  // The stream the channel was opened on: ours, or the one of the peer's OPEN.
  std::atomic<uint16_t> stream;
  // The reassembly fields against a reset from another thread. Never held while usrsctp
  // runs (usrsctp holds its own locks while it calls back).
  std::recursive_mutex lock;
  // Sends using the socket right now: closing waits for them.
  std::atomic<int> sending;
  // The socket's set-up and its close: the handshake finishes on the network thread while
  // the call may end on the state machine's. Taken before `lock`; no DTLS lock is held
  // while it is taken.
  std::mutex life;
};

// The call's channel (cleared with the call's ICE record).
extern SctpChannel g_sctpChannel;

// What a channel reports outward. Defaults: state-machine commands through the command pool,
// Event and Call callbacks through their callback threads, the Share callback called
// directly. Tests replace entries; the channel tells which record speaks.
struct OxsctpHooks {
  void (*postCommand)(SctpChannel *ch, uint16_t word);  // 0x3009, 0x300B, 0x3011
  // Event callback: `data` (malloc'ed or null) belongs to the callback mechanism.
  void (*postEvent)(SctpChannel *ch, int code, int value1, int value2, void *data);
  void (*postCall)(SctpChannel *ch, int code, int value1, int value2);
  void (*share)(SctpChannel *ch, int code, int param);
};
// NULL restores the defaults. Not while channels receive.
void oxsctp_set_hooks(const OxsctpHooks *hooks);

// ---- library ----
// Once per process: usrsctp without threads, no UDP encapsulation, oxsctp_netsender as the
// packet output; the call channel's functions become the call DTLS's data-channel hooks.
// Later calls do nothing.
void oxsctp_globalinit(void);

// ---- the call's channel (g_sctpChannel) ----
// The call's DTLS handshake finished with `role` (1 server, 2 client): sets the channel up
// (its packets go out through the call's DTLS connection) and connects. 0, or -1 when the
// call goes on without a data channel.
int oxsctp_dtls_ready_cb(int role);
// Decrypted DTLS application data of the call.
void oxsctp_read_message(const uint8_t *data, int len);
// One message on the call's channel: PPID 53 when `binary`, else 51. 0 when sent; -1 when
// the channel is closed (errno ENOTCONN) or the send failed (errno tells why).
int oxsctp_send_data_channel(const void *data, int len, int binary);
// Call end or full restart: closes the association.
void oxsctp_deinit_call(void);
// Advances usrsctp's timers by the engine-clock time since the last tick (at least 10 ms).
void oxsctp_checktimer(void);

// ---- any channel record (the call's, or a test's) ----
// `cnx` null: the call's DTLS connection (the call channel only).
int oxsctp_dtls_ready(SctpChannel *ch, DtlsConnection *cnx, int role);
int oxsctp_init(SctpChannel *ch, DtlsConnection *cnx);
int oxsctp_connect(SctpChannel *ch);
void oxsctp_read_message_on(SctpChannel *ch, const uint8_t *data, int len);
int oxsctp_send_data_channel_on(SctpChannel *ch, const void *data, int len, int binary);
int oxsctp_send_open_request_message(SctpChannel *ch);
int oxsctp_send_open_ack_message(SctpChannel *ch);
void oxsctp_retry_pending_control_messages(SctpChannel *ch);
void oxsctp_reset_channel(SctpChannel *ch);
void oxsctp_deinit(SctpChannel *ch);
void oxsctp_resetstreams(SctpChannel *ch);
// Dispatch of one received message (usrsctp's receive callback calls it; tests and the fuzz
// target call it directly). `data` is not kept.
// `stream` is the SCTP stream it came on (a peer's OPEN names the channel's stream).
void oxsctp_handle_message(SctpChannel *ch, const uint8_t *data, size_t len, uint32_t ppid, uint16_t stream);
// usrsctp's packet output for the channel registered as `addr`.
int oxsctp_netsender(void *addr, void *packet, size_t length, uint8_t tos, uint8_t setDf);

// Width and height of a baseline JPEG from its start-of-frame segment; the outputs stay as
// they are when the data is not such a JPEG.
void readJpegDimensions(const uint8_t *data, size_t len, uint16_t *width, uint16_t *height);

// ---- conference-control texts (PPID 51, NUL included); values escaped as JSON strings ----
int oxsctp_send_translate(int on);
int oxsctp_send_translator_params(const char *token);
// "jwt://..." address split in two halves, then the recording start with `recordingSpec` (0..255).
int oxsctp_send_recording_jwt(const char *address, int recordingSpec);
int oxsctp_send_mcu(const char *mcu);
// `value` as the body of a JSON string into `out` (NUL-terminated); -1 when it does not fit.
int oxsctp_json_escape(const char *value, size_t valueLen, char *out, size_t outSize);

// Tests: the default hooks back, the timer's last tick at the engine clock.
void oxsctp_reset_for_test(void);
