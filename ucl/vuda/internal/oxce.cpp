/*
 * Finds a working network path between two call peers in the manner of ICE, and moves STUN, DTLS
 * and keys over it. Local, relay and remote candidates are gathered in any order; when the last
 * kind is reported, they are combined into pairs and checked by priority, and the best nominated
 * pair that answers becomes the chosen one, which starts DTLS and steers the media. A periodic
 * call to oxce_check_retransmitter repeats unanswered packets, while oxce_handle_incoming_pkt
 * unwraps and dispatches arriving ones. State lives in one global record under a recursive lock,
 * which helpers ending in Locked expect to be held.
 */
#include "vuda/internal/oxce.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/LogStore.h"
#include "platform_dependent/src/pluginmac/network_prim.h"
#include "platform_dependent/src/pluginmac/network_util.h"
#include "vuda/internal/command_pool.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/network.h"
#include "vuda/internal/network_session.h"
#include "vuda/internal/oxce_stun.h"
#include "vuda/internal/state_machine.h"

// The one agent of the process, guarded by g_mu. References to candidates and to the chosen pair
// are stored as index plus one, so zeroed memory means none; a candidate slot with priority 0 and
// a retransmit slot with length 0 are free.
OxceRecord oxce;

namespace {

// The address the UDP socket was last created on (port left out).
sockaddr_storage g_socketAddress;

constexpr int kCheckInterval = 100;
constexpr int kCheckMaxTries = 5;
// Stops the relay check in the retransmitter; any value that is no transaction id of ours
// would do, as transaction ids are 12 random bytes.
constexpr uint8_t kRelayCheckKey[8] = {'R', 'O', 'R', 'E', 'Z', 'A', 'V', 'U'};
constexpr uint16_t kCmdSrtpKeys = 0x3008;  // VUDA_CALLPARAMETERSSRTP

void LogEvent(uint8_t tag, const void *data, uint32_t len) { MediaLog_WriteEvent(tag, data, len); }

// Queues both SRTP keys for the state machine. Returns -1 when no command slot is free, in which
// case the keys are not delivered.
int PostSrtpKeys(const uint8_t remote[30], const uint8_t local[30]) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  if (!slot) return -1;
  CmdSlot_SetWord(slot, kCmdSrtpKeys);
  std::memcpy(slot->body + 30, remote, 30);
  std::memcpy(slot->body + 60, local, 30);
  return SM_PostCmd(slot);
}

// Filled by position, so the order here must follow the fields of OxceHooks. Null entries are
// tested before use throughout the agent.
const OxceHooks kDefaultHooks = {
    Network_WriteUDP,
    nullptr,  // tunnelled STUN/DTLS: the media transport fills it in
    NET_SetMediaDestination,
    NET_SendSelectedICECandidate,
    nullptr,  // control-traffic counter: the estimators fill it in
    NET_UpdateShowtimeMediaStatus,
    NET_GetShowtimeMediaStatus,
    NET_ResetEstimators,
    Network_CreateUDPSocket,
    Network_RecreateUDPSocket,
    Network_CloseUDPSocket,
    Network_IsNAT64,
    checksamelocalnetwork,
    NET_ResolveCandidate,
    nullptr,  // receive path for unwrapped packets
    LogEvent,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // DTLS and SCTP
    PostSrtpKeys,
};

OxceHooks g_hooks = kDefaultHooks;

// ---- the one lock, and what runs after it is let go ----

std::recursive_mutex g_mu;
// Nesting depth of Locked on this thread. Public functions call one another under the recursive
// lock, and only the outermost one may run the postponed work.
thread_local int t_depth = 0;
// The relay server address as the media senders read it: under a lock of its own, so that
// a sender never waits for the agent (the agent calls into the estimators under its lock).
std::mutex g_relayServerMu;
// A copy of oxce.relayServer for readers that do not take g_mu.
sockaddr_storage g_relayServer{};

// Changes both copies together, so go through here rather than assigning oxce.relayServer. The
// caller holds g_mu and the relay lock is taken second; taking them the other way round elsewhere
// could deadlock.
void SetRelayServerLocked(const sockaddr_storage &a) {
  oxce.relayServer = a;
  std::lock_guard<std::mutex> g(g_relayServerMu);
  g_relayServer = a;
}
// The media path's end (data channel and DTLS) runs whole, once per call, before the socket
// may close: the hang-up starts it ahead of the call's reset on another thread.
std::mutex g_endMu;
bool g_mediaPathEnded = false;  // guarded by g_mu
// These thread-local flags are requests made under the lock and carried out by the outermost
// Locked destructor of the same thread.
thread_local bool t_startHandshake = false;
thread_local bool t_postKeys = false;
// The DTLS connection takes its own lock and calls into the agent: it is made after ours is
// let go.
thread_local bool t_dtlsCreate = false;
// The remote key fills the first 30 bytes and the local key the last 30.
thread_local uint8_t t_keys[60];

// Holds the agent's lock for a scope and, when the outermost scope of the thread ends, runs the
// hooks that were asked for meanwhile. Those hooks may take other locks and call back into the
// agent, so running them under g_mu could deadlock.
class Locked {
 public:
  Locked() {
    g_mu.lock();
    ++t_depth;
  }
  ~Locked() {
    bool handshake = false, keys = false, create = false;
    uint8_t k[60];
    // An inner scope leaves the requests pending, because the thread still owns the mutex after
    // its unlock.
    if (--t_depth == 0) {
      handshake = t_startHandshake;
      keys = t_postKeys;
      create = t_dtlsCreate;
      std::memcpy(k, t_keys, sizeof k);
      OPENSSL_cleanse(t_keys, sizeof t_keys);
      // Cleared before the hooks run: a hook that enters the agent again makes its own outermost
      // scope, which would otherwise repeat the same work.
      t_startHandshake = t_postKeys = t_dtlsCreate = false;
    }
    g_mu.unlock();
    // The connection is made before the handshake is started, in case one entry asked for both.
    if (create && g_hooks.dtlsCreate && g_hooks.dtlsCreate() != 0)
      LogWriteText("E/VUDA_VUDA : oxce_getlocaladdr2: Couldn't create a new DTLS connection\n");
    if (handshake && g_hooks.dtlsStartHandshake) g_hooks.dtlsStartHandshake();
    if (keys && g_hooks.postSrtpKeys) g_hooks.postSrtpKeys(k, k + 30);
    if (keys) OPENSSL_cleanse(k, sizeof k);
  }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

// ---- small helpers ----

const char *AddrText(const sockaddr_storage *a, char *buf, size_t n) {
  char host[INET6_ADDRSTRLEN] = "0.0.0.0";
  int port = 0;
  if (a && a->ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (a && a->ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    // IPv6 goes in brackets, so that the port can be told from the address groups.
    std::snprintf(buf, n, "[%s]:%d", host, port);
    return buf;
  }
  std::snprintf(buf, n, "%s:%d", host, port);
  return buf;
}

uint16_t PortOf(const sockaddr_storage *a) {
  if (a->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
  if (a->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port);
  return 0;
}

// An address with port 0 counts as none, since nothing could be sent to it.
bool HasIpv4(const sockaddr_storage *a) { return a->ss_family == AF_INET && PortOf(a) != 0; }

bool SameAddr(const sockaddr_storage *a, const sockaddr_storage *b) {
  // Two empty addresses do not match either: an unset family falls through to false at the end, so
  // blank slots never look like duplicates.
  if (!a || !b || a->ss_family != b->ss_family) return false;
  if (a->ss_family == AF_INET) {
    const auto *x = reinterpret_cast<const sockaddr_in *>(a);
    const auto *y = reinterpret_cast<const sockaddr_in *>(b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
  }
  if (a->ss_family == AF_INET6) {
    const auto *x = reinterpret_cast<const sockaddr_in6 *>(a);
    const auto *y = reinterpret_cast<const sockaddr_in6 *>(b);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 && x->sin6_port == y->sin6_port;
  }
  return false;
}

// The candidate's address as the media log keeps it: first and last octets only.
void MaskedAddr(const sockaddr_storage *a, uint8_t out[4]) {
  std::memset(out, 0, 4);
  if (a->ss_family != AF_INET) return;
  std::memcpy(out, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr, 4);
  out[1] = out[2] = 0;
}

void LogCandidate(uint8_t tag, const IceCandidate *c) {
  // Four bytes of masked address, two of port in host order, one of path.
  uint8_t rec[7];
  MaskedAddr(&c->signalled, rec);
  const uint16_t port = PortOf(&c->signalled);
  std::memcpy(rec + 4, &port, 2);
  rec[6] = uint8_t(c->path);
  if (g_hooks.mediaLog) g_hooks.mediaLog(tag, rec, sizeof rec);
}

void RandomBytes(uint8_t *p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) {
    // The CSPRNG failing is not something a call can recover from; the ids stay unique per
    // process at least.
    static uint32_t counter = 0;
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(++counter * 2654435761u >> 24);
  }
}

void NewTransactionId(uint32_t id[3]) { RandomBytes(reinterpret_cast<uint8_t *>(id), 12); }

// The stored number is one-based: 1 means oxce.local[0] and 0 means no candidate, which gives
// null.
IceCandidate *LocalOf(const CandidatePair *p) { return p->local ? &oxce.local[p->local - 1] : nullptr; }
IceCandidate *RemoteOf(const CandidatePair *p) { return p->remote ? &oxce.remote[p->remote - 1] : nullptr; }
CandidatePair *Chosen() { return oxce.chosen ? &oxce.pairs[oxce.chosen - 1] : nullptr; }

// Pairs, checklist and chosen pair are cleared together, because the last two refer to slots of
// the first. Queued retransmissions stay; a late answer to one of them then matches no pair and
// HandleSuccess drops it.
void ClearPairs() {
  std::memset(oxce.pairs, 0, sizeof oxce.pairs);
  std::memset(oxce.checklist, 0, sizeof oxce.checklist);
  oxce.checklistLength = 0;
  oxce.chosen = 0;
  oxce.pairCount = 0;
}

// Where a packet for `remote` on `path` goes: the sending address for UDP, the signalled
// address for the relay and the tunnel (the service knows peers by it).
const sockaddr_storage *DestinationFor(int path, const IceCandidate *remote) {
  return path == 0 ? &remote->sending : &remote->signalled;
}

// Sends by one of three ways: path 8 wraps the packet in a relay header naming the peer and sends
// it to the relay server, path 1 hands it to the tunnel hook, and the rest goes straight out over
// UDP.
void SendByPath(const uint8_t *pkt, int len, int path, const sockaddr_storage *dest) {
  if (path == 8) {
    uint8_t buf[OWNRELAY_HEADER_SIZE + OXCE_PACKET_MAX];
    // A packet that is too large, or a destination the header cannot carry, is dropped without a
    // report to the caller.
    if (len > OXCE_PACKET_MAX || OWNRELAY_WriteHeader(buf, dest) != 0) return;
    std::memcpy(buf + OWNRELAY_HEADER_SIZE, pkt, size_t(len));
    if (g_hooks.writeUdp) g_hooks.writeUdp(buf, len + int(OWNRELAY_HEADER_SIZE), &oxce.relayServer);
    // Both wrapped ways count 12 bytes more than the packet, so a 100-byte check counts as 112
    // here and as 100 when sent directly.
    if (g_hooks.controlOut) g_hooks.controlOut(len + 12);
  } else if (path == 1) {
    if (g_hooks.sendStunDtls) g_hooks.sendStunDtls(pkt, len, dest);
    if (g_hooks.controlOut) g_hooks.controlOut(len + 12);
  } else {
    if (g_hooks.writeUdp) g_hooks.writeUdp(pkt, len, dest);
    if (g_hooks.controlOut) g_hooks.controlOut(len);
  }
}

// Stores a packet in the first free slot; -1 when none is free.
int StoreSlot(const uint8_t *pkt, int len, int path, const sockaddr_storage *dest, int interval, int maxTries,
              const uint8_t *key, int keyLength, int uncounted) {
  // Length 0 marks a free slot, so an empty packet must not be stored. The key field holds at most
  // the 12 bytes of a transaction id.
  if (len <= 0 || len > OXCE_PACKET_MAX || keyLength < 0 || keyLength > 12) return -1;
  for (RetransmitSlot &s : oxce.retransmit) {
    if (s.length != 0) continue;
    std::memcpy(s.packet, pkt, size_t(len));
    s.length = uint32_t(len);
    s.path = path;
    std::memset(&s.destination, 0, sizeof s.destination);
    if (dest) s.destination = *dest;
    // Shorter keys are padded with zeros, so nothing of the slot's previous key can match later.
    std::memset(s.key, 0, sizeof s.key);
    if (key) std::memcpy(s.key, key, size_t(keyLength));
    s.keyLength = keyLength;
    s.interval = interval;
    s.maxTries = maxTries;
    s.tries = 0;
    s.uncounted = uncounted;
    // The first repeat is due one interval from now. The slot does not send the packet itself; the
    // caller does that once right away.
    s.due = CurrentTimeMs() + uint32_t(interval);
    ++oxce.retransmitCount;
    return 0;
  }
  return -1;
}

bool ChosenSucceeded() {
  const CandidatePair *c = Chosen();
  return c && c->state == ICE_PAIR_SUCCEEDED;
}

// Copies instead of casting, as the key bytes need not be aligned for 32-bit reads.
void KeyWords(const uint8_t key[12], uint32_t w[3]) { std::memcpy(w, key, 12); }

int StopRetransmitLocked(const uint8_t *key, int keyLength) {
  if (!key || keyLength <= 0) return -1;
  if (keyLength >= 13) {
    LogWriteText("E/VUDA_VUDA : oxce_stop_retransmit: id is too long\n");
    return -1;
  }
  for (RetransmitSlot &s : oxce.retransmit) {
    // Compares only as many bytes as the caller gives, and frees just the first slot that matches.
    if (s.length == 0 || std::memcmp(s.key, key, size_t(keyLength)) != 0) continue;
    uint32_t w[3];
    KeyWords(s.key, w);
    LogWrite("I/VUDA_VUDA : oxce_stop_retransmit: removing packet with transid=%08x %08x %08x\n", w[0], w[1], w[2]);
    s.length = 0;
    --oxce.retransmitCount;
    return 0;
  }
  return -1;
}

void SendCheck(int localIdx, int remoteIdx, const uint32_t id[3], uint32_t priority) {
  const IceCandidate *local = &oxce.local[localIdx];
  const IceCandidate *remote = &oxce.remote[remoteIdx];
  char text[64];
  LogWrite("I/VUDA_VUDA : oxce_send_connectivity_check: from :%d to : %s with transid=%08x %08x %08x\n", local->path,
           AddrText(&remote->signalled, text, sizeof text), id[0], id[1], id[2]);
  char username[600];
  // The peer's name comes first, as the receiver looks for its own fragment before the colon;
  // HandleRequest makes the same test on this side. The request is likewise signed with the peer's
  // password.
  std::snprintf(username, sizeof username, "%s:%s", oxce.remoteUfrag, oxce.localUfrag);
  StunRequestFields f{};
  std::memcpy(f.transactionId, id, 12);
  f.username = username;
  f.controlling = oxce.controlling;
  f.networkChange = uint32_t(oxce.networkChange);
  f.priority = priority;
  f.password = oxce.remotePwd;
  uint8_t pkt[OXCE_PACKET_MAX];
  const int len = STUN_BuildBindingRequest(pkt, sizeof pkt, &f);
  if (len < 0) return;
  const sockaddr_storage *dest = DestinationFor(local->path, remote);
  // Until a pair is chosen, repeats do not use up tries, because the peer may not be ready to
  // answer yet.
  const int uncounted = !ChosenSucceeded() && !oxce.countingEnabled;
  // With every slot taken the check still goes out once.
  StoreSlot(pkt, len, local->path, dest, kCheckInterval, kCheckMaxTries, reinterpret_cast<const uint8_t *>(id), 12,
            uncounted);
  SendByPath(pkt, len, local->path, dest);
}

void SendSuccess(int path, const sockaddr_storage *source, const uint8_t id[12]) {
  uint8_t pkt[128];
  // Signed with our own password, which the peer knows from the exchange of credentials and checks
  // against. The answer returns on the path the request came by.
  const int len = STUN_BuildBindingSuccess(pkt, sizeof pkt, id, source, oxce.controlling, oxce.localPwd);
  if (len < 0) return;
  SendByPath(pkt, len, path, source);
}

int CheckPairLocked(int slot) {
  if (slot < 0 || slot >= OXCE_PAIRS) return -1;
  CandidatePair *p = &oxce.pairs[slot];
  // Pairs already in progress or finished are passed over with 0, so the whole checklist can be
  // run again without repeating their checks.
  if (!p->local || !p->remote || p->state != ICE_PAIR_WAITING) return 0;
  NewTransactionId(p->transId);
  SendCheck(p->local - 1, p->remote - 1, p->transId, LocalOf(p)->priority);
  // The controlling side nominates each pair it checks, so the choice falls to whichever succeeds
  // with the highest priority. The other side waits for a request with the use-candidate mark.
  if (oxce.controlling) p->nominated = 1;
  p->state = ICE_PAIR_IN_PROGRESS;
  return 0;
}

void ReorderLocked() {
  // Bubble sort, descending, strict compare: equal priorities keep their insertion order.
  for (int n = oxce.checklistLength; n > 1; --n) {
    bool moved = false;
    for (int i = 0; i + 1 < n; ++i) {
      // Only the slot numbers in the checklist move. The pairs stay where they are, so the chosen
      // pair and transaction lookups keep their slots.
      if (oxce.pairs[oxce.checklist[i]].priority < oxce.pairs[oxce.checklist[i + 1]].priority) {
        const int t = oxce.checklist[i];
        oxce.checklist[i] = oxce.checklist[i + 1];
        oxce.checklist[i + 1] = t;
        moved = true;
      }
    }
    if (!moved) break;
  }
}

void DumpLocked() {
  LogWrite("I/VUDA_VUDA : oxce_dump_checklist (%d pairs in checklist)\n", oxce.checklistLength);
  for (int i = 0; i < oxce.checklistLength; ++i) {
    const CandidatePair *p = &oxce.pairs[oxce.checklist[i]];
    const IceCandidate *l = LocalOf(p);
    const IceCandidate *r = RemoteOf(p);
    if (!l || !r) continue;
    char a[64], b[64];
    LogWrite("I/VUDA_VUDA : pair %d : from %s (t=%d, p=%d) seen as %s to %s (t=%d, p=%d) : nominated=%d, state=%d, "
             "priority=%llu\n",
             p->index, AddrText(&l->signalled, a, sizeof a), l->type, l->priority, p->mapped,
             AddrText(&r->signalled, b, sizeof b), r->type, r->priority, p->nominated, p->state,
             static_cast<unsigned long long>(p->priority));
  }
}

// Adds a pair; its slot, or -1 when discarded or the table is full.
int AddPairLocked(int localIdx, int remoteIdx) {
  LogWrite("I/VUDA_VUDA : oxce_add_pair: checklist_len = %d\n", oxce.checklistLength);
  // Both indexes are zero-based and must name filled candidate slots; the pair stores them plus
  // one.
  const IceCandidate *l = &oxce.local[localIdx];
  const IceCandidate *r = &oxce.remote[remoteIdx];
  // A local IPv4 candidate has no use for a remote one whose signalled address is not a usable
  // IPv4 address.
  if (HasIpv4(&l->signalled) && !HasIpv4(&r->signalled)) {
    LogWriteText("I/VUDA_VUDA : oxce_add_pair: discard NAT64 PRFLX pair\n");
    return -1;
  }
  if (g_hooks.sameLocalNetwork && g_hooks.sameLocalNetwork(&l->signalled, &r->signalled)) {
    LogWriteText("I/VUDA_VUDA : oxce_add_pair: discard same local network pair\n");
    return -1;
  }
  int slot = -1;
  for (int i = 0; i < OXCE_PAIRS; ++i) {
    // An empty local reference marks a free slot. Pairs are only ever cleared as a whole table, so
    // slots fill from 0 without gaps, and that is why slot + 1 serves as the pair count further
    // down.
    if (!oxce.pairs[i].local) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    LogWriteText("E/VUDA_VUDA : oxce_add_pair: Cannot add this pair, no space left.\n");
    return -1;
  }
  CandidatePair *p = &oxce.pairs[slot];
  std::memset(p, 0, sizeof *p);
  p->index = uint8_t(slot);
  p->local = localIdx + 1;
  p->remote = remoteIdx + 1;
  // Stands in for the address the peer sees until a success answer tells the real one and
  // ValidPairLocked replaces it.
  AddrText(&l->signalled, p->mapped, sizeof p->mapped);
  p->priority = oxce_compute_pair_priority(l->priority, r->priority, oxce.controlling);
  oxce.pairCount = slot + 1;
  if (oxce.checklistLength < OXCE_PAIRS) oxce.checklist[oxce.checklistLength++] = slot;
  // Sorting at each insertion keeps the checklist in descending order, which SetDefaultPairLocked
  // relies on to find the best pair first.
  ReorderLocked();
  LogWrite("I/VUDA_VUDA : oxce_add_pair: Pair added at index %d (prio=%llu)\n", slot,
           static_cast<unsigned long long>(p->priority));
  return slot;
}

int FormPairsLocked() {
  static const uint8_t kLocalTag[2] = {'0', '1'};
  for (int li = 0; li < OXCE_LOCAL_CANDIDATES; ++li) {
    const IceCandidate *l = &oxce.local[li];
    // Local slots have fixed roles, host in 0 and relay in 1, so either may be empty and the loop
    // must go on to the next.
    if (l->priority == 0) continue;
    LogCandidate(kLocalTag[li], l);
    for (int ri = 0; ri < OXCE_REMOTE_CANDIDATES; ++ri) {
      const IceCandidate *r = &oxce.remote[ri];
      // Remote slots are filled from the front without gaps, so the first empty one ends the list.
      if (r->priority == 0) break;
      LogCandidate(r->type == ICE_CAND_HOST ? '2' : r->type == ICE_CAND_PRFLX ? '3' : '4', r);
      // A pair that exists already (pairs are formed again after each restart step) is kept.
      bool exists = false;
      for (const CandidatePair &p : oxce.pairs) exists = exists || (p.local == li + 1 && p.remote == ri + 1);
      if (exists) continue;
      if (AddPairLocked(li, ri) >= 0) {
        LogWrite("I/VUDA_VUDA : oxce_form_candidate_pairs: Adding pair to checklist %d (tun=%d) <-> %d\n",
                 PortOf(&l->signalled), l->path, PortOf(&r->signalled));
      }
    }
  }
  DumpLocked();
  return 0;
}

int ConnectivityCheckLocked() {
  LogWriteText("I/VUDA_VUDA : oxce_connectivity_check\n");
  // The list is sorted, so checks leave in descending order of priority.
  for (int i = 0; i < oxce.checklistLength; ++i) CheckPairLocked(oxce.checklist[i]);
  return 0;
}

// Collects the parts that are ready, in any order, and starts the checks once when the last one
// arrives. For example, host and relay reported first only log the addresses; the remote bit then
// completes the set.
int GatheringProgressLocked(int bits) {
  oxce.gathering |= bits;
  // Once gathering is over, the bits are still recorded but start nothing.
  if (oxce.iceState != ICE_STATE_GATHERING) return 0;
  if (bits != ICE_GATHER_REMOTE && (oxce.gathering & (ICE_GATHER_HOST | ICE_GATHER_RELAY)) ==
                                       (ICE_GATHER_HOST | ICE_GATHER_RELAY)) {
    char a[64];
    LogWrite("I/VUDA_VUDA : oxce_gathering_progress: HOST:  %s through %d\n",
             AddrText(&oxce.local[0].signalled, a, sizeof a), oxce.local[0].path);
    LogWrite("I/VUDA_VUDA : oxce_gathering_progress: RELAY:  %s through %d\n",
             AddrText(&oxce.local[1].signalled, a, sizeof a), oxce.local[1].path);
  }
  if (oxce.gathering == ICE_GATHER_ALL) {
    // Left before the pairs are formed, so a later report stops at the state test above and cannot
    // start the checks a second time.
    oxce.iceState = ICE_STATE_CHECKING;
    FormPairsLocked();
    ConnectivityCheckLocked();
  }
  return 0;
}

int AddRemoteLocked(const IceCandidate *c) {
  if (!c) {
    LogWriteText("E/VUDA_VUDA : oxce_add_remote_candidate: Invalid parameters.\n");
    return -1;
  }
  // IPv4 candidates are compared by signalled address; others have none, so their sending address
  // identifies them. The loop below compares the same kind of address on both sides.
  const sockaddr_storage *key = HasIpv4(&c->signalled) || c->signalled.ss_family == AF_INET ? &c->signalled : &c->sending;
  for (int i = 0; i < OXCE_REMOTE_CANDIDATES; ++i) {
    const IceCandidate *r = &oxce.remote[i];
    if (r->priority == 0) continue;
    const sockaddr_storage *other = key == &c->signalled ? &r->signalled : &r->sending;
    if (SameAddr(key, other)) {
      LogWriteText("E/VUDA_VUDA : oxce_add_remote_candidate: This candidate already exists.\n");
      return -1;
    }
  }
  for (int i = 0; i < OXCE_REMOTE_CANDIDATES; ++i) {
    if (oxce.remote[i].priority != 0) continue;
    // The priority must not be 0, or the slot would go on looking free. The results are the slot
    // on success, -1 for a missing or known candidate and -2 when the table is full.
    oxce.remote[i] = *c;
    char a[64];
    LogWrite("I/VUDA_VUDA : oxce_add_remote_candidate: Added %s (prio=%d)\n", AddrText(key, a, sizeof a),
             int(c->priority));
    return i;
  }
  LogWriteText("E/VUDA_VUDA : oxce_add_remote_candidate: Too many candidates for this type.\n");
  return -2;
}

int RemoteFromAddrLocked(const sockaddr_storage *a) {
  // The null test sits in the loop condition, so a missing address simply ends as not found.
  for (int i = 0; a && i < OXCE_REMOTE_CANDIDATES; ++i) {
    const IceCandidate *r = &oxce.remote[i];
    if (r->priority == 0) continue;
    if (a->ss_family == AF_INET ? SameAddr(a, &r->signalled) : SameAddr(a, &r->sending)) return i;
  }
  LogWriteText("I/VUDA_VUDA : oxce_get_remote_candidate_from_addr: Not found.\n");
  return -1;
}

void SetDestinationForChosen() {
  const CandidatePair *c = Chosen();
  if (!c || !g_hooks.setMediaDestination) return;
  const IceCandidate *r = RemoteOf(c);
  // Passes both addresses of the remote candidate, since direct UDP uses the sending address while
  // relay and tunnel use the signalled one.
  g_hooks.setMediaDestination(LocalOf(c)->path, &r->signalled, &r->sending);
}

void ShowtimeOn() {
  // Turns the media on only when it is off, so repeated calls do not update the status again.
  if (g_hooks.getShowtimeMedia && !g_hooks.getShowtimeMedia() && g_hooks.updateShowtimeMedia)
    g_hooks.updateShowtimeMedia(1);
}

// Chooses the best pair that has both succeeded and been nominated. The trigger is the pair that
// caused the call; it need not be the one chosen and only helps decide whether another check is
// sent.
int SetDefaultPairLocked(int trigger) {
  if (trigger < 0 || trigger >= OXCE_PAIRS) {
    LogWriteText("E/VUDA_VUDA : oxce_set_default_pair: Invalid pair.\n");
    return -1;
  }
  int best = -1;
  // The checklist is in descending priority, so the first pair that qualifies is the best.
  for (int i = 0; i < oxce.checklistLength; ++i) {
    const CandidatePair *p = &oxce.pairs[oxce.checklist[i]];
    if (p->state == ICE_PAIR_SUCCEEDED && p->nominated) {
      best = oxce.checklist[i];
      break;
    }
  }
  if (best < 0) {
    LogWriteText("W/VUDA_VUDA : oxce_set_default_pair: No pair with both valid and nominated flags set.\n");
    return -1;
  }
  oxce.iceState = ICE_STATE_CHOSEN;
  const int previous = oxce.chosen;
  oxce.chosen = best + 1;
  CandidatePair *c = &oxce.pairs[best];
  // The controlling side checks the chosen pair once more when it is new or another pair triggered
  // the call. The answer comes back with trigger equal to best and the choice unchanged, so no
  // further check follows and the exchange ends.
  if (oxce.controlling && (trigger != best || previous != oxce.chosen)) {
    NewTransactionId(c->transId);
    SendCheck(c->local - 1, c->remote - 1, c->transId, LocalOf(c)->priority);
  }
  // With the same pair as before, neither the media nor DTLS must be started again.
  if (previous == oxce.chosen) return 0;
  const IceCandidate *l = LocalOf(c);
  const IceCandidate *r = RemoteOf(c);
  char a[64], b[64];
  LogWrite("I/VUDA_VUDA : oxce_set_default_pair: NEW CHOSEN PAIR!!!! : %d LOCAL: %s (tunnel:%d) seen as %s, REMOTE:%s\n",
           best, AddrText(&l->signalled, a, sizeof a), l->path, c->mapped, AddrText(&r->signalled, b, sizeof b));
  // With a path found, the remaining checks begin to count their tries, so those that get no
  // answer run out instead of repeating on and on.
  for (RetransmitSlot &s : oxce.retransmit) s.uncounted = 0;
  oxce.countingEnabled = 1;
  // Layout: masked local and remote address in 0 to 7, the two ports in 8 to 11, the path in 12,
  // and the first 24 bytes of the mapped address text from 13 on.
  uint8_t rec[37] = {};
  MaskedAddr(&l->signalled, rec);
  MaskedAddr(&r->signalled, rec + 4);
  const uint16_t lp = PortOf(&l->signalled), rp = PortOf(&r->signalled);
  std::memcpy(rec + 8, &lp, 2);
  std::memcpy(rec + 10, &rp, 2);
  rec[12] = uint8_t(l->path);
  std::memcpy(rec + 13, c->mapped, 24);
  if (g_hooks.mediaLog) g_hooks.mediaLog('5', rec, sizeof rec);
  const int dtls = g_hooks.dtlsState ? g_hooks.dtlsState() : 0;
  // State 2 is the one oxce_enable_srtp sets: keys exist, so media moves to the new pair at once.
  // State 0 has no handshake yet and asks for one. In other states nothing is done here, and
  // oxce_enable_srtp sets the destination when it runs.
  if (dtls == 2) {
    ShowtimeOn();
    SetDestinationForChosen();
    if (g_hooks.sendSelectedCandidate) g_hooks.sendSelectedCandidate(r->type);
  } else if (dtls == 0) {
    LogWrite("I/VUDA_VUDA : oxce_set_default_pair: Calling oxce_dtls_do_handshake (%p).\n",
             static_cast<void *>(&oxce));
    // Only a request: the handshake sends through the agent and starts when the outermost lock is
    // released.
    t_startHandshake = true;
  }
  return 0;
}

int ValidPairLocked(int slot, const sockaddr_storage *mapped) {
  if (slot < 0 || slot >= OXCE_PAIRS || !oxce.pairs[slot].local) {
    LogWriteText("E/VUDA_VUDA : oxce_valid_pair: Invalid pair.\n");
    return -1;
  }
  CandidatePair *p = &oxce.pairs[slot];
  // The mapped address is taken from the first success only. Later answers still go on to the
  // choice below, as the pair may have been nominated meanwhile.
  if (p->state != ICE_PAIR_SUCCEEDED) {
    p->state = ICE_PAIR_SUCCEEDED;
    AddrText(mapped, p->mapped, sizeof p->mapped);
    char a[64], b[64];
    LogWrite("I/VUDA_VUDA : oxce_valid_pair: PAIR SUCCEEDED : %d, (prio=%llu) LOCAL:%s (tunnel:%d) seen as %s, "
             "REMOTE:%s\n",
             slot, static_cast<unsigned long long>(p->priority), AddrText(&LocalOf(p)->signalled, a, sizeof a),
             LocalOf(p)->path, p->mapped, AddrText(&RemoteOf(p)->signalled, b, sizeof b));
  }
  return SetDefaultPairLocked(slot);
}

// The pair a request arrived on, or -1 after learning a peer-reflexive candidate.
int PeerReflexiveLocked(int path, const sockaddr_storage *source) {
  // Free slots are skipped: stopping at the first one would learn nothing until all 16
  // pairs exist.
  for (int i = 0; i < OXCE_PAIRS; ++i) {
    const CandidatePair *p = &oxce.pairs[i];
    if (!p->local || !p->remote) continue;
    // The same peer reached by another path is a different pair, so address and path must both
    // match.
    if (LocalOf(p)->path != path) continue;
    const IceCandidate *r = RemoteOf(p);
    if (source->ss_family == AF_INET ? SameAddr(source, &r->signalled) : SameAddr(source, &r->sending)) {
      LogWrite("I/VUDA_VUDA : oxce_check_peer_rflx_remote: Existing pair : %d\n", i);
      return i;
    }
  }
  IceCandidate c{};
  c.type = ICE_CAND_PRFLX;
  c.priority = ICE_PRIORITY_PRFLX;
  c.path = 0;
  if (source->ss_family == AF_INET) {
    c.signalled = *source;
    // If the address cannot be resolved, the source itself is used, since a packet has just come
    // from there.
    if (!g_hooks.resolveCandidate || g_hooks.resolveCandidate(&c.signalled, &c.sending) != 0) c.sending = *source;
  } else {
    c.sending = *source;
  }
  const int idx = AddRemoteLocked(&c);
  if (idx < 0) return -1;
  char a[64];
  LogWrite("I/VUDA_VUDA : oxce_check_peer_rflx_remote: New remote PRFLX candidate detected (%s)\n",
           AddrText(source, a, sizeof a));
  for (int li = 0; li < OXCE_LOCAL_CANDIDATES; ++li) {
    if (oxce.local[li].priority == 0) continue;
    const int slot = AddPairLocked(li, idx);
    if (slot < 0) continue;
    LogWrite("I/VUDA_VUDA : oxce_form_candidate_pairs: Adding pair to checklist %d (through=%d) <-> %d\n",
             PortOf(&oxce.local[li].signalled), oxce.local[li].path, PortOf(source));
    // Each new pair is checked at once instead of waiting for a run over the checklist. The result
    // is still -1, so the caller stops; a later request from this source can then find the pair
    // and nominate it.
    CheckPairLocked(slot);
  }
  DumpLocked();
  return -1;
}

// Reduces the remote list to the relay candidate in slot 0, for a restart after a network change.
// Direct addresses are forgotten and have to be learned again from incoming requests.
void KeepOnlyRemoteRelayLocked() {
  if (!(oxce.remote[0].priority && oxce.remote[0].type == ICE_CAND_RELAY)) {
    for (int i = 1; i < OXCE_REMOTE_CANDIDATES; ++i) {
      if (oxce.remote[i].priority && oxce.remote[i].type == ICE_CAND_RELAY) {
        // Moved to the front because readers stop at the first empty slot.
        oxce.remote[0] = oxce.remote[i];
        break;
      }
    }
  }
  if (oxce.remote[0].priority && oxce.remote[0].type == ICE_CAND_RELAY) {
    std::memset(&oxce.remote[1], 0, sizeof(IceCandidate) * (OXCE_REMOTE_CANDIDATES - 1));
  } else {
    LogWriteText("I/VUDA_VUDA : oxce_keep_only_remote_relay: no remote relay candidate\n");
    std::memset(oxce.remote, 0, sizeof oxce.remote);
  }
  // Pairs refer to remote candidates by slot, and those slots have just changed their content.
  ClearPairs();
}

// Looks for the best address to reach the peer through the service. The result points into the
// agent's own table, so it holds only until the remote list changes.
const sockaddr_storage *RemoteRelayAddrLocked() {
  static const int kOrder[3] = {ICE_CAND_RELAY, ICE_CAND_HOST, ICE_CAND_PRFLX};
  static const char *kNames[3] = {"relay", "host", "peer reflex"};
  // The kind is the outer loop, so a relay candidate in a late slot wins over a host candidate in
  // an earlier one.
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < OXCE_REMOTE_CANDIDATES; ++i) {
      const IceCandidate *r = &oxce.remote[i];
      if (r->priority == 0 || r->type != kOrder[k]) continue;
      char a[64];
      LogWrite("I/VUDA_VUDA : oxce_get_remote_relay_addr: found remote %s cand %d %s\n", kNames[k], i,
               AddrText(&r->signalled, a, sizeof a));
      return &r->signalled;
    }
  }
  LogWriteText("E/VUDA_VUDA : oxce_get_remote_relay_addr: no remote relay found\n");
  return nullptr;
}

void HandleRequest(const uint8_t *p, const StunMessage *m, int path, const sockaddr_storage *source) {
  const uint32_t *id = reinterpret_cast<const uint32_t *>(m->transactionId);
  uint32_t w[3];
  std::memcpy(w, id, 12);
  char a[64];
  LogWrite("I/VUDA_VUDA : ICE_MSG_TYPE_BINDING_REQUEST: from : %s (through:%d) transid=%08x %08x %08x\n",
           AddrText(source, a, sizeof a), path, w[0], w[1], w[2]);
  // Before the check phase the peer's retransmissions carry the request until we are ready.
  if (oxce.iceState == ICE_STATE_GATHERING) return;
  const size_t ufragLen = std::strlen(oxce.localUfrag);
  // The name must start with our fragment followed by a colon: with fragment abcd, abcd:wxyz
  // passes and abcde:wxyz does not. An empty fragment is refused, and the length test keeps the
  // colon lookup inside the name.
  const bool userOk = ufragLen > 0 && m->username && m->usernameLength > ufragLen &&
                      std::memcmp(m->username, oxce.localUfrag, ufragLen) == 0 && m->username[ufragLen] == ':';
  // Nothing is answered or changed before name, integrity and fingerprint all pass.
  if (!userOk || !STUN_CheckIntegrity(p, m, oxce.localPwd) || !STUN_CheckFingerprint(p, m)) return;
  if (m->malformed) LogWriteText("E/VUDA_VUDA : oxce_handle_incoming_pkt: Malformed STUN packet.\n");
  // Answered before the pair is looked up, so the peer's check succeeds even when this side has
  // yet to learn the address.
  SendSuccess(path, source, m->transactionId);
  if (m->useCandidate) LogWriteText("I/VUDA_VUDA : USE_CANDIDATE is set.\n");
  const int index = m->hasNetworkChange ? int(m->networkChange) : 0;
  // Only a higher index restarts: a peer moving from 0 to 1 causes one restart, and its repeated
  // requests, still carrying 1, cause none.
  if (index > oxce.remoteNetworkChange) {
    LogWrite("I/VUDA_VUDA : TarvelBundleDeal: ICE restart requested (index:%d vs %d)\n", index,
             oxce.remoteNetworkChange);
    if (g_hooks.mediaLog) g_hooks.mediaLog('V', nullptr, 0);
    if (g_hooks.setMediaDestination) {
      // Takes the direct destination away and sends media through the tunnel while new pairs are
      // checked. The address is looked up before the list is cut down, as that step can wipe the
      // host or peer-reflexive candidate it may fall back on.
      g_hooks.setMediaDestination(0, nullptr, nullptr);
      g_hooks.setMediaDestination(1, RemoteRelayAddrLocked(), nullptr);
    }
    if (g_hooks.resetEstimators) g_hooks.resetEstimators();
    oxce.remoteNetworkChange = index;
    KeepOnlyRemoteRelayLocked();
    FormPairsLocked();
    ConnectivityCheckLocked();
  }
  const int pair = PeerReflexiveLocked(path, source);
  if (pair < 0) {
    LogWriteText("E/VUDA_VUDA : TarvelBundleDeal: This pair was not found.\n");
    return;
  }
  if (m->useCandidate) {
    // The mark stays on the pair. If our own check has not succeeded yet, the call below chooses
    // nothing from it, and ValidPairLocked makes the choice when the answer arrives.
    oxce.pairs[pair].nominated = 1;
    SetDefaultPairLocked(pair);
  }
}

void HandleSuccess(const uint8_t *p, const StunMessage *m, int path, const sockaddr_storage *source) {
  uint32_t w[3];
  std::memcpy(w, m->transactionId, 12);
  char a[64];
  LogWrite("I/VUDA_VUDA : ICE_MSG_TYPE_BINDING_SUCCESS_RESPONSE: from : %s (through:%d) transid=%08x %08x %08x\n",
           AddrText(source, a, sizeof a), path, w[0], w[1], w[2]);
  // Answers are signed with the peer's password, requests with ours.
  if (!STUN_CheckIntegrity(p, m, oxce.remotePwd) || !STUN_CheckFingerprint(p, m)) return;
  // Any verified answer ends the repeats, even if the tests below then reject its content.
  StopRetransmitLocked(m->transactionId, 12);
  if (m->malformed) LogWriteText("E/VUDA_VUDA : oxce_handle_incoming_pkt: Malformed STUN packet.\n");
  if (!m->hasMapped) return;
  if (m->mappedFamily != 1) {
    LogWriteText("E/VUDA_VUDA : TarvelBundleDeal: unsupported protocol family\n");
    return;
  }
  if (RemoteFromAddrLocked(source) < 0) {
    LogWriteText("E/VUDA_VUDA : TarvelBundleDeal: Received an answer from an unexpected source\n");
    return;
  }
  // A pair holds just its latest transaction id, so answers to an earlier check on it, or to pairs
  // cleared by a restart, end here.
  const int pair = oxce_get_pair_from_transactionid(m->transactionId);
  if (pair < 0) {
    LogWriteText("E/VUDA_VUDA : TarvelBundleDeal: This answer's transaction id doesn't match any known pair.\n");
    return;
  }
  ValidPairLocked(pair, &m->mapped);
}

void RelayCheckLocked(const sockaddr_storage *to) {
  uint8_t pkt[OWNRELAY_CHECK_SIZE];
  OWNRELAY_BuildCheck(pkt, oxce.relayId);
  // Repeats count from the start, so a relay that does not answer is given up and the relay
  // candidate keeps the tunnel.
  StoreSlot(pkt, sizeof pkt, 0, to, kCheckInterval, kCheckMaxTries, kRelayCheckKey, sizeof kRelayCheckKey, 0);
  if (g_hooks.writeUdp) g_hooks.writeUdp(pkt, sizeof pkt, to);
}

// Fills the host slot from the socket's address; oxce.localPort must hold the bound port by then.
// Returns true only if there is an IPv4 address to signal.
bool BuildHostCandidate(const sockaddr_storage *local, uint32_t *ipv4, uint16_t *port) {
  IceCandidate *h = &oxce.local[0];
  std::memset(h, 0, sizeof *h);
  h->type = ICE_CAND_HOST;
  h->path = 0;
  h->priority = ICE_PRIORITY_HOST;
  sockaddr_storage addr = *local;
  if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons(oxce.localPort);
  } else {
    reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons(oxce.localPort);
  }
  // Behind NAT64 or on IPv6 there is no address of use to an IPv4 peer, so only the sending
  // address is set and the output values stay as the caller left them. The candidate still has its
  // priority and can form pairs.
  if ((g_hooks.isNat64 && g_hooks.isNat64()) || addr.ss_family != AF_INET) {
    h->sending = addr;
    return false;
  }
  h->signalled = addr;
  h->sending = addr;
  // As the socket address holds them (network order), which is how the commands carry them.
  if (ipv4) *ipv4 = reinterpret_cast<sockaddr_in *>(&addr)->sin_addr.s_addr;
  if (port) *port = reinterpret_cast<sockaddr_in *>(&addr)->sin_port;
  return true;
}

}  // namespace

// ---- hooks ----

const OxceHooks *oxce_default_hooks(void) { return &kDefaultHooks; }

void oxce_set_hooks(const OxceHooks *hooks) {
  Locked l;
  // The table is copied, so the caller's need not outlive the call; null brings back the defaults.
  g_hooks = hooks ? *hooks : kDefaultHooks;
}

// ---- life cycle ----

int oxce_init(void) {
  Locked l;
  if (oxce.initialised) return 0;
  LogWriteText("I/VUDA_VUDA : oxce_init\n");
  std::memset(&oxce, 0, sizeof oxce);
  SetRelayServerLocked(sockaddr_storage{});
  g_mediaPathEnded = false;
  // DTLS receives oxce_enable_srtp as its callback. A failure leaves the agent uninitialised, so a
  // later call tries again from the start.
  if (g_hooks.dtlsInit && g_hooks.dtlsInit(oxce_enable_srtp) != 0) {
    LogWriteText("E/VUDA_VUDA : oxce_init: oxce_dtls_init failed\n");
    return -1;
  }
  oxce.initialised = 1;
  LogWriteText("I/VUDA_VUDA : Exit oxce_init.\n");
  return 0;
}

int oxce_deinit(void) {
  Locked l;
  if (!oxce.initialised) return 0;
  LogWriteText("I/VUDA_VUDA : oxce_deinit\n");
  if (g_hooks.dtlsDeinit) g_hooks.dtlsDeinit();
  oxce.initialised = 0;
  return 0;
}

void oxce_reset_for_test(void) {
  Locked l;
  std::memset(&oxce, 0, sizeof oxce);
  SetRelayServerLocked(sockaddr_storage{});
  g_mediaPathEnded = false;
}

// Begins a call: clears what the last one left, draws new credentials, opens the UDP socket and
// reports the host part as gathered. The outputs give the address to signal in network order, or
// zeros when there is none.
int oxce_getlocaladdr2(const struct sockaddr_storage *local, uint32_t *ipv4, uint16_t *port, int localIceDisabled) {
  Locked l;
  std::memset(oxce.localKeys, 0, sizeof oxce.localKeys);
  oxce.srtpEnabled = 0;
  oxce.iceState = ICE_STATE_GATHERING;
  oxce.gathering = 0;
  // Each call starts its own role and network-change numbering: an earlier call's would
  // make a fresh peer restart at once, or hide this peer's first restart.
  oxce.controlling = 0;
  oxce.networkChange = 0;
  oxce.remoteNetworkChange = 0;
  std::memset(oxce.local, 0, sizeof oxce.local);
  std::memset(oxce.remote, 0, sizeof oxce.remote);
  ClearPairs();
  // Lengths include the NUL, so these are 16 and 24 characters.
  oxce_randalphanum(oxce.localUfrag, 17);
  oxce_randalphanum(oxce.localPwd, 25);
  t_dtlsCreate = true;  // replaces a connection left from an earlier call
  g_mediaPathEnded = false;
  // Starts the clock that limits gathering, unless it is running already; oxce_delete_call stops
  // it for the next call.
  if (!oxce.retransmitStarted) {
    oxce.retransmitStart = CurrentTimeMs();
    oxce.retransmitStarted = 1;
    oxce.countingEnabled = 0;
  }
  if (ipv4) *ipv4 = 0;
  if (port) *port = 0;
  int bound = 0;
  std::memset(&g_socketAddress, 0, sizeof g_socketAddress);
  // Without a socket there is no host candidate, but the host part is still reported below, so the
  // call can go on over the relay.
  if (local && g_hooks.createUdpSocket && g_hooks.createUdpSocket(local, &bound) == 0) {
    g_socketAddress = *local;
    oxce.localPort = uint16_t(bound);
    if (!localIceDisabled) BuildHostCandidate(local, ipv4, port);
  }
  GatheringProgressLocked(ICE_GATHER_HOST);
  oxce.active = 1;
  return 0;
}

int oxce_end_media_path(void) {
  // Held through both hooks, so a second caller returns only after the first has finished. It is
  // taken before the agent's lock, which is held just for the test.
  std::lock_guard<std::mutex> ending(g_endMu);
  {
    Locked l;
    if (!oxce.active || g_mediaPathEnded) return 0;
    g_mediaPathEnded = true;
  }
  // The data channel's end and DTLS's close_notify leave on the chosen pair: the peer learns
  // of the end at once instead of when its checks fail. Both send through the agent, so they
  // run without its lock.
  if (g_hooks.sctpDeinit) g_hooks.sctpDeinit();
  // The data channel runs over DTLS, so it has to end first.
  if (g_hooks.dtlsDestroy) g_hooks.dtlsDestroy();
  return 0;
}

int oxce_delete_call(void) {
  {
    // The lock ends with this block: had this thread kept it, the hooks of oxce_end_media_path
    // would run with the agent locked.
    Locked l;
    if (!oxce.active) return 0;
  }
  // Before the socket closes; waits for an end the hang-up started.
  oxce_end_media_path();
  Locked l;
  // Asked again, since another thread may have finished the call while the lock was free.
  if (!oxce.active) return 0;
  std::memset(oxce.retransmit, 0, sizeof oxce.retransmit);
  oxce.retransmitCount = 0;
  oxce.retransmitStarted = 0;
  // Drops a request still pending on this thread, which would make a connection for a call that is
  // over.
  t_dtlsCreate = false;
  if (g_hooks.closeUdpSocket) g_hooks.closeUdpSocket();
  oxce.active = 0;
  return 0;
}

// ---- candidates ----

uint32_t oxce_compute_candidate_priority(int type) {
  switch (type) {
    case ICE_CAND_HOST: return ICE_PRIORITY_HOST;
    case ICE_CAND_PRFLX: return ICE_PRIORITY_PRFLX;
    case ICE_CAND_RELAY: return ICE_PRIORITY_RELAY;
    // An unknown type gets 1 rather than 0, because 0 would mark the candidate's slot as free.
    default: LogWrite("E/VUDA_VUDA : oxce_compute_candidate_priority: Invalid type %d\n", type); return 1;
  }
}

int oxce_gathering_progress(int bits) {
  Locked l;
  return GatheringProgressLocked(bits);
}

int oxce_set_relay_candidate(const struct sockaddr_storage *relay, const uint8_t relayId[16]) {
  if (!relay) return -1;
  Locked l;
  IceCandidate *c = &oxce.local[1];
  std::memset(c, 0, sizeof *c);
  c->type = ICE_CAND_RELAY;
  // The relay starts out through the tunnel and changes to path 8 when the relay answers a check
  // over UDP.
  c->path = 1;
  c->priority = oxce_compute_candidate_priority(ICE_CAND_RELAY);
  c->signalled = *relay;
  if (!g_hooks.resolveCandidate || g_hooks.resolveCandidate(relay, &c->sending) != 0) c->sending = *relay;
  SetRelayServerLocked(c->sending);
  if (relayId) std::memcpy(oxce.relayId, relayId, 16);
  // If the other parts are in already, this call forms the pairs and sends the checks before it
  // returns.
  return GatheringProgressLocked(ICE_GATHER_RELAY);
}

int oxce_get_relay_server(struct sockaddr_storage *out) {
  if (!out) return -1;
  std::lock_guard<std::mutex> g(g_relayServerMu);
  *out = g_relayServer;
  return 0;
}

int oxce_add_remote_candidate(const IceCandidate *candidate) {
  Locked l;
  if (candidate && candidate->signalled.ss_family == AF_INET &&
      reinterpret_cast<const sockaddr_in *>(&candidate->signalled)->sin_addr.s_addr == 0xFFFFFFFFu)
    return -1;
  return AddRemoteLocked(candidate);
}

int oxce_remote_candidates_done(const char *remoteUfrag, const char *remotePwd, int controlling, uint32_t relayIpv4,
                                uint16_t relayPortNet, int dtlsRole, int defer) {
  Locked l;
  oxce_set_remote_credentials(remoteUfrag, remotePwd);
  oxce.controlling = controlling;
  oxce.dtlsRole = dtlsRole;
  IceCandidate *relay = &oxce.local[1];
  auto *in = reinterpret_cast<sockaddr_in *>(&relay->signalled);
  in->sin_family = AF_INET;
  // The address arrives in host order and is converted, while the port is already in network
  // order. The relay's sending address is left as it was.
  in->sin_addr.s_addr = htonl(relayIpv4);
  in->sin_port = relayPortNet;
  // Leaves the remote part unreported, so no checks start until oxce_gathering_progress is called
  // with that bit.
  if (defer) {
    LogWriteText("I/VUDA_VUDA : oxce_remote_candidates_done: don't start connectivity check too early\n");
    return 0;
  }
  return GatheringProgressLocked(ICE_GATHER_REMOTE);
}

int oxce_set_remote_credentials(const char *ufrag, const char *pwd) {
  Locked l;
  // Cleared first, so that a null argument leaves an empty text instead of the previous one.
  std::memset(oxce.remoteUfrag, 0, sizeof oxce.remoteUfrag);
  std::memset(oxce.remotePwd, 0, sizeof oxce.remotePwd);
  if (ufrag) std::strncpy(oxce.remoteUfrag, ufrag, 32);
  if (pwd) std::strncpy(oxce.remotePwd, pwd, 32);
  return 0;
}

void oxce_get_local_credentials(char ufrag[17], char pwd[25]) {
  Locked l;
  std::memcpy(ufrag, oxce.localUfrag, 17);
  std::memcpy(pwd, oxce.localPwd, 25);
  ufrag[16] = 0;
  pwd[24] = 0;
}

int oxce_form_candidate_pairs(void) {
  Locked l;
  return FormPairsLocked();
}

int oxce_connectivity_check(void) {
  Locked l;
  return ConnectivityCheckLocked();
}

int oxce_keep_only_remote_relay(void) {
  Locked l;
  KeepOnlyRemoteRelayLocked();
  return 0;
}

int oxce_reset_remote_candidates(void) {
  Locked l;
  std::memset(oxce.remote, 0, sizeof oxce.remote);
  ClearPairs();
  // Skips gathering, so the caller forms pairs and starts the checks itself once new candidates
  // are added.
  oxce.iceState = ICE_STATE_CHECKING;
  return 0;
}

const struct sockaddr_storage *oxce_get_remote_relay_addr(void) {
  Locked l;
  return RemoteRelayAddrLocked();
}

int oxce_get_remote_candidate_from_addr(const struct sockaddr_storage *address) {
  Locked l;
  return RemoteFromAddrLocked(address);
}

int oxce_get_pair_from_transactionid(const uint8_t id[12]) {
  if (!id) return -1;
  Locked l;
  for (int i = 0; i < OXCE_PAIRS; ++i) {
    // The test for a used slot matters because free slots hold a zeroed id, which an all-zero id
    // would match.
    if (oxce.pairs[i].local && std::memcmp(oxce.pairs[i].transId, id, 12) == 0) return i;
  }
  return -1;
}

int oxce_resolvecandidates(void) {
  Locked l;
  LogWriteText("I/VUDA_VUDA : oxce_resolvecandidates\n");
  if (!g_hooks.resolveCandidate) return 0;
  for (IceCandidate &r : oxce.remote) {
    // The signalled address is the lasting one; the sending address is worked out from it again,
    // as the form the current network needs can change.
    if (r.priority && r.signalled.ss_family == AF_INET) g_hooks.resolveCandidate(&r.signalled, &r.sending);
  }
  IceCandidate *relay = &oxce.local[1];
  if (relay->priority && relay->signalled.ss_family == AF_INET) {
    g_hooks.resolveCandidate(&relay->signalled, &relay->sending);
    SetRelayServerLocked(relay->sending);
  }
  return 0;
}

int oxce_set_ice_state(int state) {
  Locked l;
  oxce.iceState = state;
  return 0;
}

int oxce_get_ice_state(void) {
  Locked l;
  return oxce.iceState;
}

int oxce_set_controlling(int controlling) {
  Locked l;
  oxce.controlling = controlling;
  return 0;
}

// ---- pairs and checks ----

uint64_t oxce_compute_pair_priority(uint32_t local, uint32_t remote, int controlling) {
  // The two roles swap local and remote, so both peers reach the same number and sort alike.
  // Controlling with local 10 and remote 5 gives 5 x 2^32 + 20 + 1 = 21474836501, and the other
  // peer, with local 5 and remote 10, gets the same.
  const uint64_t g = controlling ? local : remote;
  const uint64_t d = controlling ? remote : local;
  const uint64_t mn = g < d ? g : d;
  const uint64_t mx = g < d ? d : g;
  return (mn << 32) + 2 * mx + (g > d ? 1 : 0);
}

int oxce_reorder_checklist(void) {
  Locked l;
  ReorderLocked();
  return 0;
}

int oxce_dump_checklist(void) {
  Locked l;
  DumpLocked();
  return 0;
}

int oxce_check_pair(int pairSlot) {
  Locked l;
  return CheckPairLocked(pairSlot);
}

int oxce_set_default_pair(int pairSlot) {
  Locked l;
  return SetDefaultPairLocked(pairSlot);
}

int oxce_set_chosen_pair(void) {
  Locked l;
  const CandidatePair *c = Chosen();
  if (!c) return -1;
  ShowtimeOn();
  SetDestinationForChosen();
  if (g_hooks.sendSelectedCandidate) g_hooks.sendSelectedCandidate(RemoteOf(c)->type);
  return 0;
}

int oxce_get_chosen_path(void) {
  Locked l;
  const CandidatePair *c = Chosen();
  // The path is 0 for direct UDP, 1 for the tunnel and 8 for the relay, so -1 is free to mean that
  // there is no working pair.
  return c && c->state == ICE_PAIR_SUCCEEDED ? LocalOf(c)->path : -1;
}

int oxce_get_chosen_addresses(struct sockaddr_storage *local, struct sockaddr_storage *remote) {
  Locked l;
  const CandidatePair *c = Chosen();
  if (!c || c->state != ICE_PAIR_SUCCEEDED) return -1;
  if (local) *local = LocalOf(c)->signalled;
  // The remote side is the address packets are really sent to, while the local side is the
  // signalled one.
  if (remote) *remote = RemoteOf(c)->sending;
  return 0;
}

int oxce_is_active(void) {
  Locked l;
  return oxce.active;
}

int oxce_get_chosen_pair(void) {
  Locked l;
  // Turns the one-based number into a slot, so no choice comes out as -1.
  return oxce.chosen - 1;
}

// ---- receive and send ----

int oxce_is_stun(const uint8_t *packet, int length) {
  // Returns 0 for STUN and -1 otherwise, so do not test it as a truth value. A STUN header takes
  // 20 bytes and carries the fixed cookie 21 12 A4 42 from offset 4.
  return packet && length > 19 && packet[4] == 0x21 && packet[5] == 0x12 && packet[6] == 0xA4 && packet[7] == 0x42 ? 0
                                                                                                                  : -1;
}

// Strips relay headers, then handles STUN here and passes all else on. Returns 0 when the packet
// was taken and -1 when it was dropped.
int oxce_handle_incoming_pkt(const uint8_t *packet, int length, int path, const struct sockaddr_storage *source) {
  if (!packet || length <= 0 || !source) return -1;
  const uint8_t *inner = nullptr;
  int innerLength = 0;
  sockaddr_storage from = *source;
  {
    Locked l;
    // Between calls nothing is answered: late packets of the last call find no credentials.
    if (!oxce.active) return -1;
    const uint8_t *p = packet;
    int n = length;
    // A relay packet that reached us over UDP is trusted only from the relay itself; the
    // signalling connection is the service already.
    if (OWNRELAY_Is(p, size_t(n)) && path == 0 && !SameAddr(source, &oxce.relayServer)) return -1;
    // A loop, as a forwarded packet may itself hold a relay packet; sender and path then come from
    // the innermost header.
    while (OWNRELAY_Is(p, size_t(n))) {
      if (p[1] == OWNRELAY_CHECK) {
        LogWriteText("I/NETWORK_VUDA : TarvelBundleDeal : ROREZAVU_CMDCHECK : will use ROREZAVU\n");
        // The relay answered over UDP, so the repeats stop and the relay candidate leaves the
        // tunnel for path 8. A pair chosen earlier may use this candidate, hence the new media
        // destination.
        StopRetransmitLocked(kRelayCheckKey, sizeof kRelayCheckKey);
        oxce.local[1].path = 8;
        if (Chosen()) SetDestinationForChosen();
        return 0;
      }
      if (p[1] != OWNRELAY_FORWARD || n < int(OWNRELAY_HEADER_SIZE)) return -1;
      std::memset(&from, 0, sizeof from);
      auto *in = reinterpret_cast<sockaddr_in *>(&from);
      in->sin_family = AF_INET;
      // Address and port lie in network order in the header, just as the socket address keeps
      // them, so they are copied without conversion.
      std::memcpy(&in->sin_addr.s_addr, p + 6, 4);
      std::memcpy(&in->sin_port, p + 10, 2);
      path = 8;
      p += OWNRELAY_HEADER_SIZE;
      n -= int(OWNRELAY_HEADER_SIZE);
    }
    if (n <= 0) return -1;
    // The STUN types handled here start with byte 0 or 1, so a higher first byte means other
    // traffic, such as DTLS, whose records start at 20.
    if (p[0] >= 2) {
      inner = p;
      innerLength = n;
    } else {
      if (oxce_is_stun(p, n) != 0) return -1;
      StunMessage m;
      if (STUN_Parse(p, size_t(n), &m) != 0) return -1;
      switch (m.type) {
        case STUN_BINDING_REQUEST: HandleRequest(p, &m, path, &from); break;
        case STUN_BINDING_SUCCESS: HandleSuccess(p, &m, path, &from); break;
        default: LogWrite("E/VUDA_VUDA : Unsupported message type: %d\n", m.type); break;
      }
      return 0;
    }
  }
  // Runs after the lock is released, since the receivers may call back into the agent. The inner
  // pointer still refers to the caller's packet, so it holds only during this call.
  if (g_hooks.deliverInner) g_hooks.deliverInner(inner, innerLength, path, &from);
  return 0;
}

int oxce_send_to_chosen_pair(const uint8_t *packet, int length, int interval, int maxTries, const uint8_t *key,
                             int keyLength) {
  if (!packet || length <= 0 || length > OXCE_PACKET_MAX) return -1;
  Locked l;
  const CandidatePair *c = Chosen();
  // Without a working pair the packet is dropped, and the result is 0 all the same.
  if (!c || c->state != ICE_PAIR_SUCCEEDED) return 0;
  const IceCandidate *local = LocalOf(c);
  const sockaddr_storage *dest = DestinationFor(local->path, RemoteOf(c));
  // An interval of 0 means send once. Otherwise the packet repeats under its key until
  // oxce_net_stop_retransmit is called with that key or the tries run out.
  if (interval != 0) StoreSlot(packet, length, local->path, dest, interval, maxTries, key, keyLength, 0);
  SendByPath(packet, length, local->path, dest);
  return 0;
}

// Called when DTLS has its keys: marks it as up, opens the media on the chosen pair and has the
// keys posted.
int oxce_enable_srtp(void) {
  Locked l;
  LogWriteText("I/VUDA_VUDA : oxce_enable_srtp\n");
  if (oxce.srtpEnabled) {
    LogWriteText("E/VUDA_VUDA : oxce_enable_srtp: SRTP already enabled for this \n");
    return 0;
  }
  oxce.srtpEnabled = 1;
  if (g_hooks.dtlsSetState) g_hooks.dtlsSetState(2);
  ShowtimeOn();
  SetDestinationForChosen();
  const CandidatePair *c = Chosen();
  if (c && g_hooks.sendSelectedCandidate) g_hooks.sendSelectedCandidate(RemoteOf(c)->type);
  // Copied while the lock is held, so the posted keys are those of this moment even if
  // oxce.remoteKeys or oxce.localKeys change before the hook runs.
  std::memcpy(t_keys, oxce.remoteKeys, 30);
  std::memcpy(t_keys + 30, oxce.localKeys, 30);
  t_postKeys = true;
  return 0;
}

int oxce_reset_srtp(void) {
  Locked l;
  oxce.srtpEnabled = 0;
  OPENSSL_cleanse(oxce.localKeys, sizeof oxce.localKeys);
  OPENSSL_cleanse(oxce.remoteKeys, sizeof oxce.remoteKeys);
  return 0;
}

// ---- own relay ----

int oxce_start_rorezavu_check(const struct sockaddr_storage *relay) {
  if (!relay) return -1;
  Locked l;
  RelayCheckLocked(relay);
  return 0;
}

int oxce_restartusapturncheck(void) {
  Locked l;
  RelayCheckLocked(&oxce.local[1].sending);
  return 0;
}

int oxce_sendto_rorezavu(const struct sockaddr_storage *relay, const uint8_t *packet, int length,
                         const struct sockaddr_storage *peer) {
  if (!relay || !packet || length <= 0 || length > OXCE_PACKET_MAX) return -1;
  uint8_t buf[OWNRELAY_HEADER_SIZE + OXCE_PACKET_MAX];
  if (OWNRELAY_WriteHeader(buf, peer) != 0) return -1;
  std::memcpy(buf + OWNRELAY_HEADER_SIZE, packet, size_t(length));
  Locked l;
  // Goes straight to the given relay: nothing is stored for repeating and the control-traffic
  // counter is not told.
  if (g_hooks.writeUdp) g_hooks.writeUdp(buf, length + int(OWNRELAY_HEADER_SIZE), relay);
  return 0;
}

// ---- network change ----

int oxce_refreshlocaladdr(const struct sockaddr_storage *local, uint32_t *ipv4, uint16_t *port, int localIceDisabled,
                          int relayDisabled) {
  Locked l;
  oxce.iceState = ICE_STATE_CHECKING;
  // The new number travels in each later check. A peer that sees it exceed the one it knows
  // restarts its own side in HandleRequest.
  ++oxce.networkChange;
  // Path 8 depends on the UDP socket that is being replaced, so the relay returns to the tunnel
  // until a new relay check is answered.
  oxce.local[1].path = 1;
  std::memset(&oxce.local[0], 0, sizeof oxce.local[0]);
  // No pairs are formed here. Remote candidates are kept, and the caller continues with
  // oxce_form_candidate_pairs and oxce_connectivity_check.
  ClearPairs();
  if (ipv4) *ipv4 = 0;
  if (port) *port = 0;
  int bound = 0;
  // Still 0 without a socket, as the tunnel can carry the call.
  if (!local || !g_hooks.createUdpSocket || g_hooks.createUdpSocket(local, &bound) != 0) return 0;
  g_socketAddress = *local;
  oxce.localPort = uint16_t(bound);
  if (!localIceDisabled) BuildHostCandidate(local, ipv4, port);
  if (!relayDisabled) RelayCheckLocked(&oxce.local[1].sending);
  return 0;
}

int oxce_check_address_equal(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
  return SameAddr(a, b) ? 1 : 0;
}

int oxce_local_address_changed(const struct sockaddr_storage *local) {
  if (!local) return 1;
  Locked l;
  // Only family and address are compared, not the port. A missing address or an unknown family
  // counts as changed.
  if (local->ss_family != g_socketAddress.ss_family) return 1;
  if (local->ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in *>(local)->sin_addr.s_addr !=
                   reinterpret_cast<const sockaddr_in *>(&g_socketAddress)->sin_addr.s_addr
               ? 1
               : 0;
  if (local->ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(local)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 *>(&g_socketAddress)->sin6_addr, 16) != 0
               ? 1
               : 0;
  return 1;
}

int oxce_try_reopen_socket(const struct sockaddr_storage *local) {
  Locked l;
  if (!g_hooks.recreateUdpSocket) return -1;
  // Asks for the same port again, so that the address already signalled to the peer can stay
  // valid.
  return g_hooks.recreateUdpSocket(local, oxce.localPort);
}

// ---- retransmitter ----

int oxce_check_retransmitter(void) {
  Locked l;
  if (!oxce.retransmitStarted) return 0;
  const uint32_t now = CurrentTimeMs();
  // After the waiting time, missing local parts are reported as done, so a relay that never came
  // does not hold the call back. The checks still wait for the remote part. The signed difference
  // keeps working when the 32-bit clock wraps.
  if ((oxce.gathering & (ICE_GATHER_HOST | ICE_GATHER_RELAY)) != (ICE_GATHER_HOST | ICE_GATHER_RELAY) &&
      int32_t(now - (oxce.retransmitStart + OXCE_GATHER_GIVE_UP_MS)) > 0) {
    GatheringProgressLocked(ICE_GATHER_HOST | ICE_GATHER_RELAY);
  }
  if (oxce.retransmitCount == 0) return 0;
  for (RetransmitSlot &s : oxce.retransmit) {
    if (s.length == 0) continue;
    uint32_t w[3];
    KeyWords(s.key, w);
    // With a limit of 5, the count reaches 6 at the sixth repeat, and the next tick frees the
    // slot. The pair keeps its transaction id, so a late answer still counts.
    if (s.maxTries < s.tries) {
      LogWrite("I/VUDA_VUDA : oxce_retransmit: Discarding packet with transid=%08x %08x %08x: too many retransmit.\n",
               w[0], w[1], w[2]);
      s.length = 0;
      --oxce.retransmitCount;
      continue;
    }
    // Due or past: with ticks on the 50-ms loop a check goes out at 100, 200, 400, 700, 1100
    // and 1600 ms.
    if (int32_t(now - s.due) < 0) continue;
    LogWrite("I/VUDA_VUDA : oxce_retransmit: packet with transid=%08x %08x %08x retrycount=%d\n", w[0], w[1], w[2],
             s.tries);
    if (!s.uncounted) ++s.tries;
    SendByPath(s.packet, int(s.length), s.path, &s.destination);
    // The wait grows with the tries. An uncounted packet stays at 0 tries, so it is due again at
    // the next tick.
    s.due = uint32_t(s.tries * s.interval) + now;
  }
  return 0;
}

int oxce_net_stop_retransmit(const uint8_t *key, int keyLength) {
  Locked l;
  return StopRetransmitLocked(key, keyLength);
}

int oxce_add_to_retransmitter(const uint8_t *packet, int length, int path, const struct sockaddr_storage *destination,
                              int interval, int maxTries, const uint8_t *key, int keyLength, int uncounted) {
  Locked l;
  // Uncounted is honoured only until counting begins; after that, a new packet has to use up its
  // tries like the rest.
  return StoreSlot(packet, length, path, destination, interval, maxTries, key, keyLength,
                   uncounted && !oxce.countingEnabled);
}

int oxce_net_start_retransmitter(void) {
  Locked l;
  // Also restarts the time allowed for gathering. Packets already stored are kept.
  oxce.retransmitStart = CurrentTimeMs();
  oxce.retransmitStarted = 1;
  oxce.countingEnabled = 0;
  return 0;
}

int oxce_net_stop_retransmitter(void) {
  Locked l;
  // Empties the slots but leaves the clock running, so packets stored later are repeated as
  // before.
  std::memset(oxce.retransmit, 0, sizeof oxce.retransmit);
  oxce.retransmitCount = 0;
  return 0;
}

int oxce_retransmitter_enablemaxretry(void) {
  Locked l;
  // Stored packets need the change too, since each slot keeps its own copy of the setting.
  for (RetransmitSlot &s : oxce.retransmit) s.uncounted = 0;
  oxce.countingEnabled = 1;
  return 0;
}

int oxce_randalphanum(char *buffer, int length) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The length counts the closing NUL, so 17 gives 16 characters and 1 gives an empty text.
  if (!buffer || length < 1) return -1;
  int i = 0;
  // Dropped bytes leave gaps to fill, so fresh blocks of 32 are drawn until the text is complete.
  while (i < length - 1) {
    uint8_t b[32];
    RandomBytes(b, sizeof b);
    // 248 = 4 x 62: bytes above it are dropped so that every character is equally likely.
    for (size_t k = 0; k < sizeof b && i < length - 1; ++k) {
      // For example, byte 65 gives index 3 and the letter d, while byte 250 is dropped.
      if (b[k] < 248) buffer[i++] = kAlphabet[b[k] % 62];
    }
  }
  buffer[length - 1] = 0;
  return 0;
}
