// The ICE agent of the one call the engine carries, with the service's own UDP relay.
//
// Two local candidates (host: the engine's UDP socket; relay: the service's own relay, not
// TURN), remote candidates from the service and learned from incoming checks (peer
// reflexive), pairs in a check list by priority, checks with USE-CANDIDATE from the
// controlling side (aggressive nomination), and one 32-slot retransmitter shared with the
// DTLS handshake. Every candidate, pair and packet carries a path (MediaDestination):
// 0 UDP to the peer, 1 inside the signalling connection, 8 UDP through the own relay.
//
// Threads: set-up and the candidate handlers run on the state-machine thread, receive and
// the retransmitter tick on the network thread, oxce_send_to_chosen_pair on data-channel
// senders. One lock serialises the record; the DTLS handshake start, the SRTP key hand-over,
// the data channel's tear-down and the DTLS connection's creation and destruction run after
// it is released, so DTLS may call back into the agent and the command pool never waits
// while the record is locked (lock order: data channel, DTLS, then the agent).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

enum IceCandidateType : int { ICE_CAND_HOST = 1, ICE_CAND_PRFLX = 4, ICE_CAND_RELAY = 8 };
enum IceState : int { ICE_STATE_GATHERING = 0, ICE_STATE_CHECKING = 1, ICE_STATE_CHOSEN = 2 };
enum IcePairState : int { ICE_PAIR_WAITING = 0, ICE_PAIR_IN_PROGRESS = 1, ICE_PAIR_SUCCEEDED = 2 };
enum IceGatheringBits : int { ICE_GATHER_HOST = 1, ICE_GATHER_RELAY = 4, ICE_GATHER_REMOTE = 8, ICE_GATHER_ALL = 13 };

constexpr uint32_t ICE_PRIORITY_HOST = 0x7effffff;
constexpr uint32_t ICE_PRIORITY_PRFLX = 0x6effffff;
constexpr uint32_t ICE_PRIORITY_RELAY = 0x00ffffff;

constexpr int OXCE_LOCAL_CANDIDATES = 2;  // [0] host, [1] relay
constexpr int OXCE_REMOTE_CANDIDATES = 8;
constexpr int OXCE_PAIRS = 16;
constexpr int OXCE_RETRANSMIT_SLOTS = 32;
constexpr int OXCE_PACKET_MAX = 2052;
constexpr int OXCE_GATHER_GIVE_UP_MS = 2500;

struct IceCandidate {
  int type;      // IceCandidateType
  int path;      // MediaDestination
  uint32_t priority;  // 0: free slot
  // As exchanged with the service: IPv4 (family, port, address); all zero for a peer
  // reflexive candidate learned from an IPv6 source.
  struct sockaddr_storage signalled;
  // Where UDP goes: the signalled address, its NAT64 synthesis, or the source as received.
  struct sockaddr_storage sending;
};

// References are 1-based so that a zeroed record has none: local 1 host, 2 relay; remote
// 1..8.
struct CandidatePair {
  int local;
  int remote;
  char mapped[24];     // XOR-MAPPED-ADDRESS of the success response, as text
  uint64_t priority;
  int state;           // IcePairState
  uint8_t nominated;
  uint8_t index;       // the pair's slot
  uint32_t transId[3];
};

struct RetransmitSlot {
  uint8_t packet[OXCE_PACKET_MAX];
  uint32_t length;  // 0: free
  int path;
  struct sockaddr_storage destination;
  uint8_t key[12];
  int keyLength;
  uint32_t due;      // engine ms
  int interval;      // ms
  int maxTries;
  int tries;
  int uncounted;     // while set the slot does not count its tries
};

struct OxceRecord {
  int initialised;
  int active;
  int iceState;
  int gathering;
  int controlling;
  int networkChange;        // own counter, sent in 0x002E when non-zero
  int remoteNetworkChange;  // highest index received
  IceCandidate local[OXCE_LOCAL_CANDIDATES];
  IceCandidate remote[OXCE_REMOTE_CANDIDATES];
  CandidatePair pairs[OXCE_PAIRS];
  int checklist[OXCE_PAIRS];  // pair slots by descending priority
  int checklistLength;
  int chosen;                 // pair slot + 1, 0 none
  int pairCount;
  uint16_t localPort;
  char localUfrag[256];
  char localPwd[256];
  char remoteUfrag[256];
  char remotePwd[256];
  uint8_t localKeys[30];   // SrtpKeyBlock, outbound (filled by DTLS)
  uint8_t remoteKeys[30];  // SrtpKeyBlock, inbound
  int srtpEnabled;
  int dtlsRole;            // 1 server, 2 client
  uint8_t relayId[16];
  struct sockaddr_storage relayServer;
  RetransmitSlot retransmit[OXCE_RETRANSMIT_SLOTS];
  int retransmitCount;
  int retransmitStarted;
  uint32_t retransmitStart;
  int countingEnabled;
};

extern OxceRecord oxce;

// What the agent calls outside itself. Defaults are the engine's network layer; tests (and
// the neighbours not built yet) replace entries. A NULL entry does nothing (returns 0).
struct OxceHooks {
  void (*writeUdp)(const void *data, int len, const struct sockaddr_storage *to);
  int (*sendStunDtls)(const uint8_t *data, int len, const struct sockaddr_storage *peer);  // path 1
  int (*setMediaDestination)(int kind, const struct sockaddr_storage *address, const struct sockaddr_storage *peer);
  int (*sendSelectedCandidate)(int type);
  void (*controlOut)(int bytes);
  int (*updateShowtimeMedia)(int on);
  int (*getShowtimeMedia)(void);
  int (*resetEstimators)(void);
  int (*createUdpSocket)(const struct sockaddr_storage *addr, int *port);
  int (*recreateUdpSocket)(const struct sockaddr_storage *addr, int port);
  int (*closeUdpSocket)(void);
  int (*isNat64)(void);
  int (*sameLocalNetwork)(const struct sockaddr_storage *local, const struct sockaddr_storage *remote);
  int (*resolveCandidate)(const struct sockaddr_storage *candidate, struct sockaddr_storage *out);
  // An unwrapped relay packet that is not STUN (DTLS, RTP, RTCP, conference) goes back to
  // the receive path with path 8 and the peer's address.
  void (*deliverInner)(const uint8_t *data, int len, int path, const struct sockaddr_storage *source);
  // Media-log records ('0'..'5', 'V').
  void (*mediaLog)(uint8_t tag, const void *data, uint32_t len);
  // DTLS (0 idle, 1 handshaking, 2 finished) and its life cycle; SRTP keys posted as 0x3008.
  int (*dtlsInit)(int (*srtpReady)(void));
  void (*dtlsDeinit)(void);
  int (*dtlsCreate)(void);
  void (*dtlsDestroy)(void);
  int (*dtlsState)(void);
  void (*dtlsSetState)(int state);
  void (*dtlsStartHandshake)(void);
  void (*sctpDeinit)(void);
  int (*postSrtpKeys)(const uint8_t remote[30], const uint8_t local[30]);
};
// The default table (engine network layer, command pool).
const OxceHooks *oxce_default_hooks(void);
// Replaces the table (NULL: the default). Not while the agent runs on other threads.
void oxce_set_hooks(const OxceHooks *hooks);

// ---- life cycle ----
// Addresses and ports that go into commands (ipv4/port outputs) are in network order, as
// the socket address holds them.
int oxce_init(void);
int oxce_deinit(void);
int oxce_getlocaladdr2(const struct sockaddr_storage *local, uint32_t *ipv4, uint16_t *port, int localIceDisabled);
// The call's media path ends: the data channel's abort and DTLS's close_notify go to the
// peer on the chosen pair. Once per call; the hang-up runs it before the signalling end
// (after which the service's relay no longer forwards), the call's deletion otherwise.
int oxce_end_media_path(void);
int oxce_delete_call(void);
// 1 while a call's ICE state exists (from oxce_getlocaladdr2 to oxce_delete_call).
int oxce_is_active(void);
// Tests: clears the record and the initialised mark.
void oxce_reset_for_test(void);

// ---- candidates ----
uint32_t oxce_compute_candidate_priority(int type);
int oxce_gathering_progress(int bits);
// The relay candidate of the call-created message (type 8, path 1) with the relay id.
int oxce_set_relay_candidate(const struct sockaddr_storage *relay, const uint8_t relayId[16]);
// Where path-8 packets go (the relay candidate's sending address).
int oxce_get_relay_server(struct sockaddr_storage *out);
int oxce_add_remote_candidate(const IceCandidate *candidate);
int oxce_remote_candidates_done(const char *remoteUfrag, const char *remotePwd, int controlling, uint32_t relayIpv4,
                                uint16_t relayPortNet, int dtlsRole, int defer);
int oxce_form_candidate_pairs(void);
int oxce_connectivity_check(void);
int oxce_keep_only_remote_relay(void);
int oxce_reset_remote_candidates(void);
const struct sockaddr_storage *oxce_get_remote_relay_addr(void);
int oxce_get_remote_candidate_from_addr(const struct sockaddr_storage *address);
int oxce_get_pair_from_transactionid(const uint8_t id[12]);
int oxce_resolvecandidates(void);
int oxce_set_ice_state(int state);
int oxce_get_ice_state(void);
int oxce_set_controlling(int controlling);
int oxce_set_remote_credentials(const char *ufrag, const char *pwd);  // 32 bytes of each at most
// Local credentials (16 and 24 characters) for the ICE parameters command.
void oxce_get_local_credentials(char ufrag[17], char pwd[25]);

// ---- pairs and checks ----
uint64_t oxce_compute_pair_priority(uint32_t local, uint32_t remote, int controlling);
int oxce_reorder_checklist(void);
int oxce_dump_checklist(void);
int oxce_check_pair(int pairSlot);
int oxce_set_default_pair(int pairSlot);
int oxce_set_chosen_pair(void);
// The chosen pair slot, -1 when none.
int oxce_get_chosen_pair(void);
// The local path (0, 1, 8) of a succeeded chosen pair; -1 when there is none.
int oxce_get_chosen_path(void);
// The chosen pair's local signalled and remote sending addresses; -1 when none succeeded.
int oxce_get_chosen_addresses(struct sockaddr_storage *local, struct sockaddr_storage *remote);

// ---- receive and send ----
int oxce_is_stun(const uint8_t *packet, int length);
int oxce_handle_incoming_pkt(const uint8_t *packet, int length, int path, const struct sockaddr_storage *source);
int oxce_send_to_chosen_pair(const uint8_t *packet, int length, int interval, int maxTries, const uint8_t *key,
                             int keyLength);
int oxce_enable_srtp(void);
// Full restart: SRTP off for the agent and the exported key blocks wiped.
int oxce_reset_srtp(void);

// ---- own relay ----
int oxce_start_rorezavu_check(const struct sockaddr_storage *relay);
int oxce_restartusapturncheck(void);
int oxce_sendto_rorezavu(const struct sockaddr_storage *relay, const uint8_t *packet, int length,
                         const struct sockaddr_storage *peer);

// ---- network change ----
int oxce_refreshlocaladdr(const struct sockaddr_storage *local, uint32_t *ipv4, uint16_t *port, int localIceDisabled,
                          int relayDisabled);
int oxce_check_address_equal(const struct sockaddr_storage *a, const struct sockaddr_storage *b);
int oxce_try_reopen_socket(const struct sockaddr_storage *local);
// 1 when `local` is not the address the UDP socket was created on (ports not compared).
int oxce_local_address_changed(const struct sockaddr_storage *local);

// ---- retransmitter ----
int oxce_check_retransmitter(void);
int oxce_net_stop_retransmit(const uint8_t *key, int keyLength);
int oxce_add_to_retransmitter(const uint8_t *packet, int length, int path, const struct sockaddr_storage *destination,
                              int interval, int maxTries, const uint8_t *key, int keyLength, int uncounted);
int oxce_net_start_retransmitter(void);
int oxce_net_stop_retransmitter(void);
int oxce_retransmitter_enablemaxretry(void);

// A random string of `length` - 1 characters from [a-zA-Z0-9] and a NUL (CSPRNG).
int oxce_randalphanum(char *buffer, int length);
