// The ICE agent driven through its hooks: sends are captured, time is the engine's fake
// clock, and two agents take turns in the one process-wide record so that they can talk to
// each other through a small model of the service (relay ports and the signalling tunnel).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vuda/internal/engine_clock.h"
#include "vuda/internal/oxce.h"
#include "vuda/internal/oxce_stun.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the port in host byte order and stores it in network order. The structure starts zeroed,
// so the bytes after the IPv4 part are the same in each address built here.
sockaddr_storage V4(const char *ip, uint16_t port) {
  sockaddr_storage s{};
  auto *a = reinterpret_cast<sockaddr_in *>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->sin_addr);
  return s;
}

bool Same(const sockaddr_storage &a, const sockaddr_storage &b) { return oxce_check_address_equal(&a, &b) == 1; }

// One captured send. `agent` is the value of g_current at the moment of the send, and World::Carry
// needs it to know whose relay and host address the packet leaves from.
struct Sent {
  int agent;
  char how;  // 'U' UDP, 'T' signalling tunnel
  Bytes data;
  sockaddr_storage to;
};

// ---- hooks ----
std::vector<Sent> g_sent;
// Index of the agent whose record is loaded, kept in step by World::Use, or -1 once a World has
// only saved its record. The fake senders stamp it on what they capture.
int g_current = 0;
// Not reset between tests, so each socket made through the hook gets the next port. The two agents
// of a World therefore have different host ports, 5000 and 5001 for the first pair.
uint16_t g_nextPort = 5000;
int g_dtlsState = 0;
// Atomic because the handshake hook can run on a thread that a test starts, as in the test with a
// network thread and a sender.
std::atomic<int> g_handshakes{0};

// The bytes are copied into the capture, so an entry stays valid after the engine's buffer is
// gone.
void FakeWriteUdp(const void *d, int n, const sockaddr_storage *to) {
  g_sent.push_back({g_current, 'U', Bytes(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + n), *to});
}
int FakeTunnel(const uint8_t *d, int n, const sockaddr_storage *peer) {
  g_sent.push_back({g_current, 'T', Bytes(d, d + n), *peer});
  return 0;
}
int FakeCreateUdp(const sockaddr_storage *, int *port) {
  *port = g_nextPort++;
  return 0;
}
int Zero() { return 0; }
// Answering 0 puts the peer outside the local network, which lets direct pairs be formed. The
// local-subnet test swaps in SameNet to get the opposite.
int NotSameNet(const sockaddr_storage *, const sockaddr_storage *) { return 0; }
// Resolving changes nothing here, so a candidate's signalled address is also the one that packets
// are sent to.
int Copy(const sockaddr_storage *in, sockaddr_storage *out) {
  *out = *in;
  return 0;
}
int DtlsState() { return g_dtlsState; }
void StartHandshake() { ++g_handshakes; }

// Hooks that are not named here stay null, among them sctpDeinit, dtlsDestroy and closeUdpSocket.
// The tests that watch the end of a call start from this set and add those three.
OxceHooks TestHooks() {
  OxceHooks h{};
  h.writeUdp = FakeWriteUdp;
  h.sendStunDtls = FakeTunnel;
  h.createUdpSocket = FakeCreateUdp;
  h.isNat64 = Zero;
  h.sameLocalNetwork = NotSameNet;
  h.resolveCandidate = Copy;
  h.dtlsState = DtlsState;
  h.dtlsStartHandshake = StartHandshake;
  return h;
}

// ---- a world of two agents and a service ----

struct Agent {
  // Has port 0 until World::SetUp writes the bound port into it. Before that, OwnerOf cannot match
  // a packet sent to the real host candidate.
  sockaddr_storage host;
  sockaddr_storage relay;  // this agent's relay port: its relay candidate and relay server
  std::unique_ptr<OxceRecord> record = std::make_unique<OxceRecord>();
};

// Runs two agents on the single global `oxce` by copying records in and out. Test code has to call
// Use(i), directly or through a helper, before it touches the engine or reads `oxce` for agent i;
// otherwise it works on whichever agent was loaded last.
class World {
 public:
  // Read when a packet goes straight to the peer's host address. Relay and tunnel traffic ignore
  // it, so clearing it forces a pair onto one of those two paths.
  bool directWorks = true;
  // Decides only whether a relay check is echoed. An agent that gets no echo keeps its relay
  // candidate on path 1, the tunnel, and does not move it to path 8.
  bool relayAnswers = true;
  Agent agent[2];

  World() {
    agent[0].host = V4("10.0.1.1", 0);
    agent[1].host = V4("10.0.2.1", 0);
    // Both relays share the loopback address and differ only in port, so telling their owners
    // apart depends on comparing ports as well as addresses.
    agent[0].relay = V4("127.0.0.1", 7001);
    agent[1].relay = V4("127.0.0.1", 7002);
    std::memset(agent[0].record.get(), 0, sizeof(OxceRecord));
    std::memset(agent[1].record.get(), 0, sizeof(OxceRecord));
    loaded_ = -1;
  }
  // Saves the loaded record while this World's storage still exists. A World is local to a test
  // body, so this runs before the fixture's TearDown resets the global record.
  ~World() { Use(-1); }

  // Puts agent i's record into the process-wide one (-1: save only).
  void Use(int i) {
    // Returning early matters: when agent i is already loaded, its saved copy is stale, and
    // copying it back would undo what the engine did since the last switch.
    if (loaded_ == i) return;
    // The old record is saved before the new one overwrites the global. With loaded_ at -1 there
    // is no owner, and the global's contents are dropped.
    if (loaded_ >= 0) std::memcpy(agent[loaded_].record.get(), &oxce, sizeof oxce);
    if (i >= 0) std::memcpy(&oxce, agent[i].record.get(), sizeof oxce);
    loaded_ = i;
    g_current = i;
  }

  // Brings agent i to the point where it has a host and a relay candidate and its relay check is
  // on the way. Use comes first so that the reset and the initialisation act on this agent's
  // record and leave the other's saved copy alone.
  void SetUp(int i) {
    Use(i);
    oxce_reset_for_test();
    ASSERT_EQ(oxce_init(), 0);
    uint32_t ip = 0;
    uint16_t port = 0;
    oxce_getlocaladdr2(&agent[i].host, &ip, &port, 0);
    // The host candidate as signalled carries the bound port.
    reinterpret_cast<sockaddr_in *>(&agent[i].host)->sin_port = port;
    EXPECT_EQ(ip, reinterpret_cast<sockaddr_in *>(&agent[i].host)->sin_addr.s_addr);
    // The first byte is the agent's index, which gives the two relay candidates different ids.
    uint8_t id[16] = {uint8_t(i)};
    oxce_set_relay_candidate(&agent[i].relay, id);
    oxce_start_rorezavu_check(&agent[i].relay);
  }

  // Plays the signalling service. Both agents' credentials are read in a first pass because the
  // second pass hands each agent the other's; the arrays hold 16 and 24 characters plus the
  // terminator.
  void Exchange() {
    char uf[2][17], pw[2][25];
    for (int i = 0; i < 2; ++i) {
      Use(i);
      oxce_get_local_credentials(uf[i], pw[i]);
    }
    for (int i = 0; i < 2; ++i) {
      const int peer = 1 - i;
      Use(i);
      IceCandidate host{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, agent[peer].host, agent[peer].host};
      IceCandidate relay{ICE_CAND_RELAY, 0, ICE_PRIORITY_RELAY, agent[peer].relay, agent[peer].relay};
      ASSERT_GE(oxce_add_remote_candidate(&host), 0);
      ASSERT_GE(oxce_add_remote_candidate(&relay), 0);
      const auto *r = reinterpret_cast<const sockaddr_in *>(&agent[i].relay);
      oxce_remote_candidates_done(uf[peer], pw[peer], i == 0, ntohl(r->sin_addr.s_addr), r->sin_port, i == 0 ? 2 : 1,
                                  0);
    }
  }

  // Maps a destination to the agent that has it as host or relay address, or -1. After a network
  // change the old host address belongs to no one, so packets still sent there are lost, as on a
  // real network.
  int OwnerOf(const sockaddr_storage &a) const {
    for (int i = 0; i < 2; ++i) {
      if (Same(a, agent[i].host) || Same(a, agent[i].relay)) return i;
    }
    return -1;
  }

  // Loads the receiver before handing it the packet, so the handler sees the right record and its
  // replies are captured under the receiver's index. `path` is 0 for UDP and 1 for the tunnel.
  void Deliver(int to, const Bytes &data, int path, const sockaddr_storage &from) {
    Use(to);
    oxce_handle_incoming_pkt(data.data(), int(data.size()), path, &from);
  }

  // Carries everything sent so far, and what that causes, to its destination.
  void Pump() {
    // The round limit ends the loop even if the two agents keep answering each other.
    for (int rounds = 0; rounds < 1000 && !g_sent.empty(); ++rounds) {
      std::vector<Sent> batch;
      // Handling a packet appends replies to g_sent, which could invalidate an iterator over it.
      // Swapping the batch out first leaves those replies for the next round.
      batch.swap(g_sent);
      for (const Sent &s : batch) Carry(s);
    }
  }

  // Routes one packet in three ways: through the tunnel, through the sender's own relay, or
  // directly to the peer's host. A packet that fits none of them is dropped silently, which is how
  // loss is modelled.
  void Carry(const Sent &s) {
    const Agent &me = agent[s.agent];
    if (s.how == 'T') {
      const int peer = OwnerOf(s.to);
      // The tunnel works whatever directWorks and relayAnswers say, so a pair can be found with
      // both off. The receiver sees the sender's relay address as the source.
      if (peer >= 0 && peer != s.agent) Deliver(peer, s.data, 1, me.relay);
      return;
    }
    if (Same(s.to, me.relay)) {
      if (s.data.size() < 6 || !OWNRELAY_Is(s.data.data(), s.data.size())) return;
      if (s.data[1] == OWNRELAY_CHECK) {
        // The answer is the first 6 bytes of the check sent back to the agent that asked, with its
        // own relay as the source.
        if (relayAnswers) Deliver(s.agent, Bytes(s.data.begin(), s.data.begin() + 6), 0, me.relay);
        return;
      }
      if (s.data[1] != OWNRELAY_FORWARD || s.data.size() < 12) return;
      sockaddr_storage dst{};
      auto *in = reinterpret_cast<sockaddr_in *>(&dst);
      in->sin_family = AF_INET;
      // In a forward packet the peer's IPv4 address is at bytes 6 to 9, its port at bytes 10 and
      // 11, both already in network order, and the payload starts at byte 12.
      std::memcpy(&in->sin_addr.s_addr, &s.data[6], 4);
      std::memcpy(&in->sin_port, &s.data[10], 2);
      const int peer = OwnerOf(dst);
      if (peer < 0 || peer == s.agent) return;
      Bytes out(12);
      // The relay replaces the 12-byte header with one that names the sender's relay address, so
      // the receiver learns who sent the payload and not where it was going.
      OWNRELAY_WriteHeader(out.data(), &me.relay);
      out.insert(out.end(), s.data.begin() + 12, s.data.end());
      // The source is the receiver's own relay, because an agent takes relay packets from that
      // address only.
      Deliver(peer, out, 0, agent[peer].relay);
      return;
    }
    const int peer = OwnerOf(s.to);
    // Only the peer's host address can be reached directly. A packet sent straight to the peer's
    // relay address is lost, since this model lets an agent use no relay but its own.
    if (peer < 0 || peer == s.agent || !Same(s.to, agent[peer].host) || !directWorks) return;
    Deliver(peer, s.data, 0, me.host);
  }

  // Ticks both agents every 50 ms for `ms`.
  void Run(int ms) {
    for (int t = 0; t < ms; t += 50) {
      Pump();
      for (int i = 0; i < 2; ++i) {
        Use(i);
        oxce_check_retransmitter();
      }
      Pump();
      EngineClock_AdvanceMs(50);
    }
  }

  // The chosen pair of agent i: its local path and the remote signalled address.
  bool Chosen(int i, int *path, sockaddr_storage *remote, sockaddr_storage *local = nullptr) {
    // Agent i stays loaded afterwards, and callers rely on that when they read `oxce` directly
    // after Chosen.
    Use(i);
    const int c = oxce_get_chosen_pair();
    if (c < 0) return false;
    // A pair refers to its candidates by numbers that start at 1, so 1 is subtracted for the array
    // index.
    const CandidatePair &p = oxce.pairs[c];
    *path = oxce.local[p.local - 1].path;
    *remote = oxce.remote[p.remote - 1].signalled;
    if (local) *local = oxce.local[p.local - 1].signalled;
    return p.state == ICE_PAIR_SUCCEEDED;
  }

 private:
  int loaded_;
};

class OxceTest : public ::testing::Test {
 protected:
  // The clock is set to the same fixed time before each test, so measured intervals do not depend
  // on real time or on the test before.
  void SetUp() override {
    EngineClock_SetMs(1000000);
    g_sent.clear();
    g_dtlsState = 0;
    g_handshakes = 0;
    const OxceHooks h = TestHooks();
    oxce_set_hooks(&h);
  }
  void TearDown() override {
    oxce_set_hooks(nullptr);
    oxce_reset_for_test();
    EngineClock_UseSystem();
  }
};

// The smaller priority fills the upper 32 bits, twice the larger is added, and 1 more if the
// controlling side's own priority is the larger. For host-relay the local side is larger, so the
// extra 1 appears when the local agent controls and disappears when the remote one does.
TEST_F(OxceTest, PairPriorityFollowsTheControllingSide) {
  struct Case {
    const char *name;
    uint32_t local, remote;
    int controlling;
    uint64_t expect;
  } cases[] = {
      {"host-host", ICE_PRIORITY_HOST, ICE_PRIORITY_HOST, 1, (uint64_t(0x7effffff) << 32) + 2ull * 0x7effffff},
      {"host-relay controlling", ICE_PRIORITY_HOST, ICE_PRIORITY_RELAY, 1,
       (uint64_t(0x00ffffff) << 32) + 2ull * 0x7effffff + 1},
      {"host-relay controlled", ICE_PRIORITY_HOST, ICE_PRIORITY_RELAY, 0,
       (uint64_t(0x00ffffff) << 32) + 2ull * 0x7effffff},
      {"relay-host controlling", ICE_PRIORITY_RELAY, ICE_PRIORITY_HOST, 1,
       (uint64_t(0x00ffffff) << 32) + 2ull * 0x7effffff},
      {"relay-relay", ICE_PRIORITY_RELAY, ICE_PRIORITY_RELAY, 0, (uint64_t(0x00ffffff) << 32) + 2ull * 0x00ffffff},
      {"unsigned compare", 0xFFFFFFFFu, 1, 1, (uint64_t(1) << 32) + 2ull * 0xFFFFFFFFu + 1},
  };
  // In the last case 0xFFFFFFFF must count as the larger value. Compared as a signed number it
  // would be -1, end up in the upper half and give a different result.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oxce_compute_pair_priority(c.local, c.remote, c.controlling), c.expect);
  }
  EXPECT_EQ(oxce_compute_candidate_priority(1), ICE_PRIORITY_HOST);
  EXPECT_EQ(oxce_compute_candidate_priority(4), ICE_PRIORITY_PRFLX);
  EXPECT_EQ(oxce_compute_candidate_priority(8), ICE_PRIORITY_RELAY);
  EXPECT_EQ(oxce_compute_candidate_priority(2), 1u);
}

TEST_F(OxceTest, CheckListIsSortedByPriorityAndKeepsInsertionOrderOnTies) {
  World w;
  w.SetUp(0);
  // Remote slots: relay, host 1, host 2 (same priority as host 1).
  IceCandidate relay{ICE_CAND_RELAY, 0, ICE_PRIORITY_RELAY, V4("127.0.0.1", 7002), V4("127.0.0.1", 7002)};
  IceCandidate h1{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, V4("10.9.0.1", 1000), V4("10.9.0.1", 1000)};
  IceCandidate h2{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, V4("10.9.0.2", 1000), V4("10.9.0.2", 1000)};
  EXPECT_EQ(oxce_add_remote_candidate(&relay), 0);
  EXPECT_EQ(oxce_add_remote_candidate(&h1), 1);
  EXPECT_EQ(oxce_add_remote_candidate(&h2), 2);
  // The role is set before the pairs are formed because it decides the final 1 in each pair's
  // priority.
  oxce_set_controlling(1);
  oxce_form_candidate_pairs();
  // Pairs in creation order: (host,relay) (host,h1) (host,h2) (relay,relay) (relay,h1) (relay,h2).
  ASSERT_EQ(oxce.checklistLength, 6);
  // Pairs 1 and 2 are host-host and tie, so they keep creation order. Pairs 0, 4 and 5 share the
  // same two priorities, but only in pair 0 does the controlling side hold the larger one, which
  // puts it ahead by 1. Pair 3, relay-relay, comes last.
  const int expect[6] = {1, 2, 0, 4, 5, 3};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(oxce.checklist[i], expect[i]) << "entry " << i;
  for (int i = 0; i + 1 < 6; ++i)
    EXPECT_GE(oxce.pairs[oxce.checklist[i]].priority, oxce.pairs[oxce.checklist[i + 1]].priority);
}

TEST_F(OxceTest, RemoteCandidateTableLimitsAndDuplicates) {
  World w;
  w.SetUp(0);
  IceCandidate c{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, V4("10.9.0.1", 1000), V4("10.9.0.1", 1000)};
  EXPECT_EQ(oxce_add_remote_candidate(&c), 0);
  EXPECT_EQ(oxce_add_remote_candidate(&c), -1) << "same address and port";
  c.signalled = c.sending = V4("10.9.0.1", 1001);
  EXPECT_EQ(oxce_add_remote_candidate(&c), 1) << "same address, other port";
  // Fills slots 2 to 7. The return value is the slot used, so it rises with each accepted
  // candidate up to the table's limit of 8.
  for (int i = 2; i < 8; ++i) {
    c.signalled = c.sending = V4("10.9.1.1", uint16_t(2000 + i));
    EXPECT_EQ(oxce_add_remote_candidate(&c), i);
  }
  c.signalled = c.sending = V4("10.9.2.1", 3000);
  EXPECT_EQ(oxce_add_remote_candidate(&c), -2) << "ninth candidate";
  EXPECT_EQ(oxce_add_remote_candidate(nullptr), -1);
  // The table is still full here, so -1 and not -2 shows that a broadcast address is refused
  // before the free space is considered.
  c.signalled = c.sending = V4("255.255.255.255", 3000);
  EXPECT_EQ(oxce_add_remote_candidate(&c), -1);
}

// Retransmission times (ms after the first send) for a slot, ticking every 50 ms.
std::vector<int> Schedule(World &w, int ms, int fromSent = 0) {
  std::vector<int> times;
  // Times are measured from this call, so the caller must send the first packet at the same fake
  // time. `fromSent` is the number of captured packets to skip, which is 1 when that first send is
  // already in g_sent.
  const uint64_t start = CurrentTimeMs64();
  size_t seen = size_t(fromSent);
  for (int t = 0; t <= ms; t += 50) {
    // Nothing is pumped in this loop, so no answer can arrive and the times show the retransmitter
    // alone.
    w.Use(0);
    oxce_check_retransmitter();
    while (seen < g_sent.size()) {
      times.push_back(int(CurrentTimeMs64() - start));
      ++seen;
    }
    EngineClock_AdvanceMs(50);
  }
  return times;
}

TEST_F(OxceTest, RetransmitterScheduleWithTheEngineClock) {
  World w;
  w.SetUp(0);
  // SetUp has left the relay check in the retransmitter. Unless it is removed, its sends would mix
  // with the ones measured here.
  oxce_net_stop_retransmitter();
  IceCandidate h{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, V4("10.9.0.1", 1000), V4("10.9.0.1", 1000)};
  oxce_add_remote_candidate(&h);
  oxce_set_remote_credentials("rf", "rp");
  oxce_set_ice_state(ICE_STATE_CHECKING);
  oxce_form_candidate_pairs();

  // Counted (a pair was chosen once): 0, 100, 200, 400, 700, 1100, 1600, then dropped.
  oxce_retransmitter_enablemaxretry();
  g_sent.clear();
  oxce_check_pair(0);
  ASSERT_EQ(g_sent.size(), 1u);
  // After the first 100 ms the gaps grow by the interval: 100, 200, 300, 400, 500, which gives
  // 200, 400, 700, 1100 and 1600.
  std::vector<int> times = Schedule(w, 3000, 1);
  EXPECT_EQ(times, (std::vector<int>{100, 200, 400, 700, 1100, 1600}));
  EXPECT_EQ(oxce.retransmitCount, 0);

  // A DTLS flight slot (interval 1000, at most 3 tries): 1000, 2000, 4000, 7000.
  g_sent.clear();
  const uint8_t flight[40] = {22, 0xFE, 0xFD};
  const sockaddr_storage dst = V4("10.9.0.1", 1000);
  const uint8_t key[12] = {'D', 'T', 'L', 'S'};
  // Adding the flight sends nothing by itself, since a send at this moment would show up as a
  // leading 0. The first one comes after the 1000 ms interval, followed by three tries with gaps
  // of 1000, 2000 and 3000.
  ASSERT_EQ(oxce_add_to_retransmitter(flight, sizeof flight, 0, &dst, 1000, 3, key, 12, 0), 0);
  times = Schedule(w, 9000);
  EXPECT_EQ(times, (std::vector<int>{1000, 2000, 4000, 7000}));
  EXPECT_EQ(oxce.retransmitCount, 0);

  // Stopped by its key: nothing more.
  g_sent.clear();
  ASSERT_EQ(oxce_add_to_retransmitter(flight, sizeof flight, 0, &dst, 1000, 3, key, 12, 0), 0);
  // Four key bytes are enough to stop a slot that was added with twelve, of which the last eight
  // are zero. It happens before the first send is due, so the schedule stays empty.
  EXPECT_EQ(oxce_net_stop_retransmit(key, 4), 0);
  EXPECT_TRUE(Schedule(w, 2000).empty());
  EXPECT_EQ(oxce_net_stop_retransmit(key, 13), -1);
  EXPECT_EQ(oxce_net_stop_retransmit(key, 0), -1);
}

// The same set-up as the schedule test but without oxce_retransmitter_enablemaxretry, so the check
// neither slows down nor runs out of tries.
TEST_F(OxceTest, ChecksRepeatEveryTickUntilAPairIsChosen) {
  World w;
  w.SetUp(0);
  oxce_net_stop_retransmitter();
  IceCandidate h{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, V4("10.9.0.1", 1000), V4("10.9.0.1", 1000)};
  oxce_add_remote_candidate(&h);
  oxce_set_remote_credentials("rf", "rp");
  oxce_set_ice_state(ICE_STATE_CHECKING);
  oxce_form_candidate_pairs();
  g_sent.clear();
  oxce_check_pair(0);
  const std::vector<int> times = Schedule(w, 3000, 1);
  // Every tick from the first due time on (100 ms) up to 3000 ms, never dropped.
  EXPECT_EQ(times.size(), size_t((3000 - 100) / 50 + 1));
  EXPECT_EQ(oxce.retransmitCount, 1);
}

TEST_F(OxceTest, RetransmitterTableFullStillSendsOnce) {
  World w;
  w.SetUp(0);
  oxce_net_stop_retransmitter();
  const uint8_t pkt[4] = {1, 2, 3, 4};
  const sockaddr_storage dst = V4("10.9.0.1", 1000);
  for (int i = 0; i < OXCE_RETRANSMIT_SLOTS; ++i) {
    // Each slot gets its own one-byte key, so the loop fills the table with distinct entries.
    const uint8_t key[1] = {uint8_t(i)};
    ASSERT_EQ(oxce_add_to_retransmitter(pkt, 4, 0, &dst, 100, 5, key, 1, 0), 0);
  }
  EXPECT_EQ(oxce_add_to_retransmitter(pkt, 4, 0, &dst, 100, 5, pkt, 1, 0), -1);
  // The length is larger than the 4-byte array behind it, so the call has to refuse it without
  // reading that many bytes.
  EXPECT_EQ(oxce_add_to_retransmitter(pkt, OXCE_PACKET_MAX + 1, 0, &dst, 100, 5, pkt, 1, 0), -1);
}

// A request from the peer as a standard agent would send it, damaged in each way.
TEST_F(OxceTest, OnlyAuthenticRequestsAreAnswered) {
  struct Case {
    const char *name;
    const char *user;
    const char *pwd;
    int damage;  // 0 none, 1 flip a MESSAGE-INTEGRITY byte, 2 flip a FINGERPRINT byte, 3 call ended
    int iceState;
    bool answered;
  } cases[] = {
      {"good", "LOCALUFRAG:peer", "LOCALPASSWORD", 0, ICE_STATE_CHECKING, true},
      {"bad integrity", "LOCALUFRAG:peer", "LOCALPASSWORD", 1, ICE_STATE_CHECKING, false},
      {"bad fingerprint", "LOCALUFRAG:peer", "LOCALPASSWORD", 2, ICE_STATE_CHECKING, false},
      {"wrong password", "LOCALUFRAG:peer", "other", 0, ICE_STATE_CHECKING, false},
      {"wrong fragment", "OTHERUFRAG:peer", "LOCALPASSWORD", 0, ICE_STATE_CHECKING, false},
      {"fragment without colon", "LOCALUFRAGpeer", "LOCALPASSWORD", 0, ICE_STATE_CHECKING, false},
      {"fragment prefix only", "LOCALUFRA:peer", "LOCALPASSWORD", 0, ICE_STATE_CHECKING, false},
      {"before the check phase", "LOCALUFRAG:peer", "LOCALPASSWORD", 0, ICE_STATE_GATHERING, false},
      {"after the call ended", "LOCALUFRAG:peer", "LOCALPASSWORD", 3, ICE_STATE_CHECKING, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.SetUp(0);
    // Known credentials replace the generated ones so that the user names and passwords in the
    // table can be written as constants.
    std::strcpy(oxce.localUfrag, "LOCALUFRAG");
    std::strcpy(oxce.localPwd, "LOCALPASSWORD");
    oxce_set_ice_state(c.iceState);
    StunRequestFields f{};
    f.transactionId[0] = 9;
    f.username = c.user;
    f.password = c.pwd;
    f.priority = ICE_PRIORITY_HOST;
    Bytes m(size_t(STUN_BindingRequestSize(&f)));
    STUN_BuildBindingRequest(m.data(), m.size(), &f);
    // The message ends with a 20-byte HMAC followed by the 8-byte FINGERPRINT attribute. Going
    // back 8 and then 10 lands in the middle of the HMAC, while the last byte of the message
    // belongs to the fingerprint's CRC.
    if (c.damage == 1) m[m.size() - 8 - 10] ^= 1;
    if (c.damage == 2) m[m.size() - 1] ^= 1;
    // The call ends after the state was set to checking, so it is the ended call and not the ICE
    // state that has to silence the agent.
    if (c.damage == 3) oxce_delete_call();
    g_sent.clear();
    const sockaddr_storage src = V4("10.7.7.7", 4444);
    oxce_handle_incoming_pkt(m.data(), int(m.size()), 0, &src);
    // An answered request also teaches a peer-reflexive candidate, checked at once; an
    // unanswered one teaches nothing.
    EXPECT_EQ(g_sent.size(), c.answered ? 3u : 0u);
    EXPECT_EQ(oxce.remote[0].priority != 0, c.answered);
    EXPECT_EQ(oxce.remote[0].type, c.answered ? ICE_CAND_PRFLX : 0);
    if (c.answered) {
      ASSERT_EQ(g_sent[0].data.size(), 76u);
      EXPECT_TRUE(Same(g_sent[0].to, src));
      StunMessage r;
      ASSERT_EQ(STUN_Parse(g_sent[0].data.data(), 76, &r), 0);
      EXPECT_EQ(r.type, STUN_BINDING_SUCCESS);
      // The answer is signed with the answering agent's own password, the same one that protected
      // the request.
      EXPECT_EQ(STUN_CheckIntegrity(g_sent[0].data.data(), &r, "LOCALPASSWORD"), 1);
      EXPECT_TRUE(Same(r.mapped, src));
    }
  }
}

TEST_F(OxceTest, RelayPacketsAreTakenOnlyFromTheRelay) {
  World w;
  w.SetUp(0);
  const Bytes answer = {0x01, 0x0A, 0x66, 0x1E, 0x0C, 0xC0};
  // Has the relay's port but another address, so a comparison by port alone would wrongly accept
  // it.
  const sockaddr_storage stranger = V4("10.66.6.6", 7001);
  oxce_handle_incoming_pkt(answer.data(), int(answer.size()), 0, &stranger);
  // Entry 1 is the relay candidate, after the host at 0. Its path starts as 1, the tunnel, and
  // becomes 8 once the relay has answered.
  EXPECT_EQ(oxce.local[1].path, 1);
  oxce_handle_incoming_pkt(answer.data(), int(answer.size()), 0, &w.agent[0].relay);
  EXPECT_EQ(oxce.local[1].path, 8);
  EXPECT_EQ(oxce.retransmitCount, 0) << "the answer stops the relay check";
}

TEST_F(OxceTest, RelayCheckRetriesFiveTimesWithoutAnAnswer) {
  World w;
  w.SetUp(0);
  // SetUp has already sent the check once, which is the first of the captured packets. The
  // schedule therefore skips one entry and lists the repeats only.
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].data.size(), 22u);
  EXPECT_TRUE(Same(g_sent[0].to, w.agent[0].relay));
  const std::vector<int> times = Schedule(w, 3000, 1);
  EXPECT_EQ(times, (std::vector<int>{100, 200, 400, 700, 1100, 1600}));
  EXPECT_EQ(oxce.local[1].path, 1) << "without an answer the relay stays in the tunnel";
}

TEST_F(OxceTest, TwoAgentsReachAChosenPairOnEachPath) {
  struct Case {
    const char *name;
    bool direct;
    bool relay;
    int path;
  } cases[] = {
      {"direct", true, true, 0},
      {"relay", false, true, 8},
      {"tunnel", false, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.directWorks = c.direct;
    w.relayAnswers = c.relay;
    // Packets left over from the previous case carry agent indexes that would now be read against
    // the new World, so they are thrown away.
    g_sent.clear();
    w.SetUp(0);
    w.SetUp(1);
    // Delivers the relay checks and their answers first, so that each agent knows whether its
    // relay is usable before the pairs are formed.
    w.Pump();
    w.Exchange();
    w.Run(3000);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      int path = -1;
      sockaddr_storage remote{};
      ASSERT_TRUE(w.Chosen(i, &path, &remote));
      EXPECT_EQ(path, c.path);
      if (c.direct) {
        EXPECT_TRUE(Same(remote, w.agent[1 - i].host));
      }
      EXPECT_EQ(oxce.iceState, ICE_STATE_CHOSEN);
    }
    EXPECT_GE(g_handshakes, 2) << "a chosen pair starts DTLS";
  }
}

// At the end of a call the data channel's end and DTLS's close_notify go out on the chosen
// pair before the socket closes, on every path.
std::vector<std::string> g_teardown;
void TeardownSend(const char *what) {
  // The first byte, 23, marks these packets so that the test can find them among the captured
  // sends. The name is logged after the send, so the log shows the order in which the hooks ran.
  const Bytes packet = {23, 0xFE, 0xFD, static_cast<uint8_t>(what[0])};
  oxce_send_to_chosen_pair(packet.data(), int(packet.size()), 0, 0, nullptr, 0);
  g_teardown.push_back(what);
}

TEST_F(OxceTest, CallEndLeavesOnTheChosenPairBeforeTheSocketCloses) {
  // With a direct path the relay flag does not change the result; without one, the pair falls to
  // the relay or, failing that, to the tunnel.
  for (bool direct : {true, false}) {
    for (bool relay : {true, false}) {
      SCOPED_TRACE(std::string(direct ? "direct" : "no direct") + (relay ? ", relay" : ", no relay"));
      World w;
      w.directWorks = direct;
      w.relayAnswers = relay;
      g_sent.clear();
      g_teardown.clear();
      w.SetUp(0);
      w.SetUp(1);
      w.Pump();
      w.Exchange();
      w.Run(3000);
      int path = -1;
      sockaddr_storage remote{};
      ASSERT_TRUE(w.Chosen(0, &path, &remote));
      OxceHooks h = TestHooks();
      // The lambdas capture nothing and report through the global g_teardown.
      h.sctpDeinit = [] { TeardownSend("sctp"); };
      h.dtlsDestroy = [] { TeardownSend("dtls"); };
      h.closeUdpSocket = [] {
        g_teardown.push_back("socket closed");
        return 0;
      };
      oxce_set_hooks(&h);
      g_sent.clear();
      w.Use(0);
      EXPECT_EQ(oxce_delete_call(), 0);
      EXPECT_EQ(g_teardown, (std::vector<std::string>{"sctp", "dtls", "socket closed"}));
      int out = 0;
      // The marker is looked for 4 bytes from the end because a packet sent through the relay has
      // a 12-byte header in front. There it is at byte 12, on a direct path at byte 0.
      for (const Sent &s : g_sent) out += s.agent == 0 && s.data.size() >= 4 && s.data[s.data.size() - 4] == 23;
      EXPECT_EQ(out, 2) << "both left on path " << path;
      g_teardown.clear();
      EXPECT_EQ(oxce_delete_call(), 0);
      EXPECT_TRUE(g_teardown.empty()) << "a second end does nothing";
      // The next World must be set up without these hooks, or its reset and set-up could add
      // entries to the log.
      const OxceHooks plain = TestHooks();
      oxce_set_hooks(&plain);
    }
  }
}

// The hang-up ends the media path on the state-machine thread while the call is deleted on
// another: the delete must wait for that end to finish before it closes the socket, or the
// data channel's end and the close_notify go out on a closed socket.
std::mutex g_endingMu;
std::condition_variable g_endingChanged;
// Set once the hang-up thread is inside the data-channel hook, which tells the main thread that
// the end is really under way.
bool g_endingInside = false;
// Lets a socket that is closed too early wake the waiting hook at once, which then logs "sctp"
// after "socket closed" and makes the order check fail.
bool g_endingSocketClosed = false;
std::vector<std::string> g_endingOrder;

TEST_F(OxceTest, DeletingTheCallWaitsForAnEndAlreadyUnderWay) {
  World w;
  w.SetUp(0);
  g_endingInside = g_endingSocketClosed = false;
  g_endingOrder.clear();
  OxceHooks h = TestHooks();
  // Waiting on the condition variable releases the mutex, so closeUdpSocket could get in during
  // the pause. In a passing run nobody sets the flag and the hook sits out the full 300 ms.
  h.sctpDeinit = [] {
    std::unique_lock<std::mutex> lock(g_endingMu);
    g_endingInside = true;
    g_endingChanged.notify_all();
    // Long enough for a delete that does not wait to close the socket meanwhile.
    g_endingChanged.wait_for(lock, std::chrono::milliseconds(300), [] { return g_endingSocketClosed; });
    g_endingOrder.push_back("sctp");
  };
  h.dtlsDestroy = [] {
    std::lock_guard<std::mutex> lock(g_endingMu);
    g_endingOrder.push_back("dtls");
  };
  h.closeUdpSocket = [] {
    std::lock_guard<std::mutex> lock(g_endingMu);
    g_endingSocketClosed = true;
    g_endingOrder.push_back("socket closed");
    g_endingChanged.notify_all();
    return 0;
  };
  oxce_set_hooks(&h);
  std::thread hangUp([] { oxce_end_media_path(); });
  {
    std::unique_lock<std::mutex> lock(g_endingMu);
    // Deleting the call before the hook has been entered would not test the overlap. The 10-second
    // limit turns a hook that is never called into a failure instead of a hang.
    EXPECT_TRUE(g_endingChanged.wait_for(lock, std::chrono::seconds(10), [] { return g_endingInside; }));
  }
  EXPECT_EQ(oxce_delete_call(), 0);
  // After the join no other thread writes the order, so it can be read without the mutex. Exactly
  // three entries also show that the delete does not run the two end hooks a second time.
  hangUp.join();
  EXPECT_EQ(g_endingOrder, (std::vector<std::string>{"sctp", "dtls", "socket closed"}));
  EXPECT_EQ(oxce.active, 0);
  const OxceHooks plain = TestHooks();
  oxce_set_hooks(&plain);
}

TEST_F(OxceTest, NetworkChangeRestartsAndFindsANewPair) {
  World w;
  w.SetUp(0);
  w.SetUp(1);
  w.Pump();
  w.Exchange();
  w.Run(2000);
  int path = -1;
  sockaddr_storage remote{}, local{};
  ASSERT_TRUE(w.Chosen(0, &path, &remote, &local));
  ASSERT_TRUE(Same(local, w.agent[0].host));

  // Agent 0 moves to another network: its old address is gone.
  const sockaddr_storage oldHost = w.agent[0].host;
  // Changing the address here also cuts the old one off, since OwnerOf no longer finds an owner
  // for it. The port is filled in once the engine has returned it.
  w.agent[0].host = V4("10.0.3.1", 0);
  w.Use(0);
  uint32_t ip = 0;
  uint16_t port = 0;
  oxce_refreshlocaladdr(&w.agent[0].host, &ip, &port, 0, 0);
  reinterpret_cast<sockaddr_in *>(&w.agent[0].host)->sin_port = port;
  EXPECT_EQ(oxce.networkChange, 1);
  // The refresh drops the chosen pair but does not start new checks by itself here; the test forms
  // the pairs and starts the checks in the next two calls.
  EXPECT_EQ(oxce_get_chosen_pair(), -1);
  oxce_form_candidate_pairs();
  oxce_connectivity_check();
  w.Run(2000);

  ASSERT_TRUE(w.Chosen(0, &path, &remote, &local));
  EXPECT_TRUE(Same(local, w.agent[0].host)) << "the new host candidate";
  EXPECT_FALSE(Same(local, oldHost));
  sockaddr_storage peerRemote{};
  ASSERT_TRUE(w.Chosen(1, &path, &peerRemote));
  // Chosen(1) has just loaded agent 1, so this reads the peer's record.
  EXPECT_EQ(oxce.remoteNetworkChange, 1) << "the peer saw the restart once";
  EXPECT_FALSE(Same(peerRemote, oldHost));
}

// ---- edge cases of the receive rules ----

int g_sameNet = 0;
int SameNet(const sockaddr_storage *, const sockaddr_storage *) { return g_sameNet; }

// Agent 0 checking, with known credentials, one remote host and one remote relay.
void CheckingAgent(World &w) {
  w.SetUp(0);
  // Drops the relay check that SetUp sent, so what follows in g_sent comes from the candidates.
  // That check is not answered, so the relay candidate is still on the tunnel path.
  g_sent.clear();
  std::strcpy(oxce.localUfrag, "LU");
  std::strcpy(oxce.localPwd, "LP");
  IceCandidate host{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, V4("10.5.0.1", 4000), V4("10.5.0.1", 4000)};
  IceCandidate relay{ICE_CAND_RELAY, 0, ICE_PRIORITY_RELAY, V4("127.0.0.1", 7002), V4("127.0.0.1", 7002)};
  oxce_add_remote_candidate(&host);
  oxce_add_remote_candidate(&relay);
  // Role 0 makes this the controlled agent. The check list exists once this call returns, and the
  // tests read its first entry directly.
  oxce_remote_candidates_done("RU", "RP", 0, 0x7F000001, htons(7001), 1, 0);
}

// Builds a request that passes CheckingAgent's authentication: its fragment and password are the
// ones set there. `idByte` makes the transaction ids differ, so a series of requests does not look
// like repeats of one.
Bytes PeerRequest(uint32_t netChange, bool useCandidate, uint8_t idByte = 1) {
  StunRequestFields f{};
  f.transactionId[0] = idByte;
  f.username = "LU:RU";
  f.password = "LP";
  f.controlling = useCandidate;
  f.networkChange = netChange;
  f.priority = ICE_PRIORITY_HOST;
  Bytes m(size_t(STUN_BindingRequestSize(&f)));
  STUN_BuildBindingRequest(m.data(), m.size(), &f);
  return m;
}

TEST_F(OxceTest, PeerReflexiveFromIpv6IsNotPairedWithIpv4Candidates) {
  World w;
  CheckingAgent(w);
  const int pairsBefore = oxce.checklistLength;
  sockaddr_storage v6{};
  auto *a = reinterpret_cast<sockaddr_in6 *>(&v6);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(9000);
  inet_pton(AF_INET6, "2001:db8::5", &a->sin6_addr);
  const Bytes m = PeerRequest(0, false);
  g_sent.clear();
  oxce_handle_incoming_pkt(m.data(), int(m.size()), 0, &v6);
  // Slots 0 and 1 hold the host and relay from CheckingAgent, so the newly learned candidate is in
  // slot 2.
  EXPECT_EQ(oxce.remote[2].type, ICE_CAND_PRFLX);
  EXPECT_TRUE(Same(oxce.remote[2].sending, v6));
  EXPECT_EQ(oxce.checklistLength, pairsBefore) << "no pair with an IPv4 local candidate";
  ASSERT_GE(g_sent.size(), 1u);
  // An IPv6 address takes 16 bytes instead of 4, which lengthens the 76-byte IPv4 answer by 12.
  EXPECT_EQ(g_sent[0].data.size(), 88u) << "the answer maps the IPv6 source";
}

TEST_F(OxceTest, PeerInTheLocalSubnetGetsNoDirectPair) {
  OxceHooks h = TestHooks();
  h.sameLocalNetwork = SameNet;
  // Must be in place before CheckingAgent, because the pairs are formed inside it.
  oxce_set_hooks(&h);
  g_sameNet = 1;
  World w;
  CheckingAgent(w);
  g_sameNet = 0;
  // The hook says yes for each address it is asked about, so the list should be empty, and each
  // pair found is reported as a failure of its own.
  for (int i = 0; i < oxce.checklistLength; ++i) ADD_FAILURE() << "pair " << oxce.checklist[i] << " was formed";
}

TEST_F(OxceTest, ResponseWithAnUnknownTransactionIdChangesNothing) {
  World w;
  CheckingAgent(w);
  const uint8_t id[12] = {0xEE};
  const sockaddr_storage src = V4("10.5.0.1", 4000);
  Bytes r(128);
  // "RP" is the peer's password, which signs the answers to our checks, so the unknown id is the
  // only thing wrong with this response.
  r.resize(size_t(STUN_BuildBindingSuccess(r.data(), r.size(), id, &src, 0, "RP")));
  OxceRecord before;
  // A byte copy of the whole record, so that the pair table can be compared afterwards without
  // listing its fields.
  std::memcpy(&before, &oxce, sizeof oxce);
  oxce_handle_incoming_pkt(r.data(), int(r.size()), 0, &src);
  EXPECT_EQ(std::memcmp(&before.pairs, &oxce.pairs, sizeof oxce.pairs), 0);
  EXPECT_EQ(oxce_get_chosen_pair(), -1);
  // The same with the right id but the wrong password: dropped before anything.
  std::memcpy(const_cast<uint8_t *>(r.data()) + 8, oxce.pairs[oxce.checklist[0]].transId, 12);
  Bytes wrong(128);
  // The transaction id sits at byte 8 of a STUN message, after type, length and magic cookie. The
  // line before has put the real id of the first pair's check there, so only the password is wrong
  // now.
  wrong.resize(size_t(STUN_BuildBindingSuccess(wrong.data(), wrong.size(), r.data() + 8, &src, 0, "XX")));
  oxce_handle_incoming_pkt(wrong.data(), int(wrong.size()), 0, &src);
  EXPECT_NE(oxce.pairs[oxce.checklist[0]].state, ICE_PAIR_SUCCEEDED);
}

TEST_F(OxceTest, ControlledSideChoosesOnlyASucceededAndNominatedPair) {
  World w;
  CheckingAgent(w);  // controlled
  const int first = oxce.checklist[0];
  const CandidatePair &p = oxce.pairs[first];
  const sockaddr_storage src = oxce.remote[p.remote - 1].signalled;
  Bytes r(128);
  // Answers the check that the first pair has outstanding, using its transaction id and coming
  // from the address that was checked.
  r.resize(size_t(STUN_BuildBindingSuccess(r.data(), r.size(), reinterpret_cast<const uint8_t *>(p.transId), &src, 1,
                                          "RP")));
  oxce_handle_incoming_pkt(r.data(), int(r.size()), 0, &src);
  EXPECT_EQ(oxce.pairs[first].state, ICE_PAIR_SUCCEEDED);
  EXPECT_EQ(oxce_get_chosen_pair(), -1) << "succeeded but not nominated";
  // The nomination arrives as a request from the same remote address, so it applies to the pair
  // that has already succeeded. Only then is it chosen and the single handshake started.
  const Bytes nominate = PeerRequest(0, true);
  oxce_handle_incoming_pkt(nominate.data(), int(nominate.size()), 0, &src);
  EXPECT_EQ(oxce_get_chosen_pair(), first);
  EXPECT_EQ(g_handshakes, 1);
}

// The network thread (receive, tick), a data-channel sender and the state-machine thread
// (candidates) at once: the one lock keeps the record whole (run under TSan).
TEST_F(OxceTest, ThreadsShareTheRecordThroughItsLock) {
  World w;
  CheckingAgent(w);
  const int first = oxce.checklist[0];
  // A copy, not a reference as in the test above, because the record's pairs change under the
  // other threads once they run.
  const CandidatePair p = oxce.pairs[first];
  const sockaddr_storage src = oxce.remote[p.remote - 1].signalled;
  Bytes r(128);
  r.resize(size_t(STUN_BuildBindingSuccess(r.data(), r.size(), reinterpret_cast<const uint8_t *>(p.transId), &src, 1,
                                          "RP")));
  std::atomic<bool> stop{false};
  std::thread network([&] {
    // Wraps after 255, so transaction ids repeat during a long run.
    uint8_t id = 1;
    while (!stop) {
      const Bytes m = PeerRequest(0, true, id++);
      oxce_handle_incoming_pkt(m.data(), int(m.size()), 0, &src);
      oxce_handle_incoming_pkt(r.data(), int(r.size()), 0, &src);
      oxce_check_retransmitter();
    }
  });
  std::thread sender([&] {
    const uint8_t data[100] = {23, 0xFE, 0xFD};
    while (!stop) oxce_send_to_chosen_pair(data, sizeof data, 0, 0, nullptr, 0);
  });
  for (int i = 0; i < 300; ++i) {
    // Only four ports are used, so most additions are duplicates and exercise the refusal path.
    IceCandidate c{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, V4("10.6.0.1", uint16_t(1000 + i % 4)),
                   V4("10.6.0.1", uint16_t(1000 + i % 4))};
    oxce_add_remote_candidate(&c);
    oxce_get_remote_relay_addr();
    // Runs six times, at i = 49, 99 and so on up to 299, and empties the table of hosts so that
    // additions succeed again.
    if (i % 50 == 49) oxce_keep_only_remote_relay();
    oxce_form_candidate_pairs();
  }
  stop = true;
  network.join();
  sender.join();
  // No result is compared, because the interleaving varies from run to run. The test is about
  // finishing without a crash, a deadlock or a reported race.
  SUCCEED();
}

TEST_F(OxceTest, NetworkChangeIndexRestartsOnlyWhenItGrows) {
  struct Step {
    uint32_t index;
    // A restart needs an index above the last one seen: 1 after 0 restarts, a repeated 1 and a
    // late 0 do not, and 3 does although 2 was skipped.
    bool restart;
  } steps[] = {{0, false}, {1, true}, {1, false}, {0, false}, {3, true}};
  World w;
  CheckingAgent(w);
  const sockaddr_storage src = V4("10.5.0.1", 4000);
  uint8_t id = 1;
  for (const Step &st : steps) {
    SCOPED_TRACE(st.index);
    // Mark the state a restart would clear: a remote host beside the relay.
    const bool hadHost = oxce.remote[0].type == ICE_CAND_HOST || oxce.remote[1].type == ICE_CAND_HOST;
    const Bytes m = PeerRequest(st.index, false, id++);
    oxce_handle_incoming_pkt(m.data(), int(m.size()), 0, &src);
    if (st.restart) {
      EXPECT_EQ(oxce.remoteNetworkChange, int(st.index));
      EXPECT_EQ(oxce.remote[0].type, ICE_CAND_RELAY) << "only the remote relay is kept";
    } else if (hadHost) {
      EXPECT_TRUE(oxce.remote[0].type == ICE_CAND_HOST || oxce.remote[1].type == ICE_CAND_HOST);
    }
  }
  EXPECT_EQ(oxce.remoteNetworkChange, 3);
}

// A call's set-up starts the agent's role and both network-change numbers afresh (the
// engine sets calls up one after the other on the one record): after a call whose peer
// changed networks three times and which changed its own once, the next call's peer
// restarting with index 1 is heard, and its checks carry no change index of ours.
TEST_F(OxceTest, CallSetUpStartsTheNetworkChangeNumbersAfresh) {
  World w;
  CheckingAgent(w);
  // Set to 1 so that the later check for 0 proves a reset and not just an untouched value.
  oxce_set_controlling(1);
  const sockaddr_storage src = V4("10.5.0.1", 4000);
  const Bytes third = PeerRequest(3, false, 1);
  oxce_handle_incoming_pkt(third.data(), int(third.size()), 0, &src);
  ASSERT_EQ(oxce.remoteNetworkChange, 3);
  uint32_t ip = 0;
  uint16_t port = 0;
  const sockaddr_storage moved = V4("10.0.9.1", 0);
  oxce_refreshlocaladdr(&moved, &ip, &port, 0, 0);
  ASSERT_EQ(oxce.networkChange, 1);
  oxce_delete_call();

  // Set-up for the next call goes on without oxce_reset_for_test, so the fresh numbers have to
  // come from the engine's own set-up.
  oxce_getlocaladdr2(&w.agent[0].host, &ip, &port, 0);
  EXPECT_EQ(oxce.controlling, 0) << "the service gives the next call's role";
  std::strcpy(oxce.localUfrag, "LU");
  std::strcpy(oxce.localPwd, "LP");
  IceCandidate host{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, src, src};
  IceCandidate relay{ICE_CAND_RELAY, 0, ICE_PRIORITY_RELAY, V4("127.0.0.1", 7002), V4("127.0.0.1", 7002)};
  uint8_t relayId[16] = {0};
  oxce_set_relay_candidate(&w.agent[0].relay, relayId);
  oxce_add_remote_candidate(&host);
  oxce_add_remote_candidate(&relay);
  g_sent.clear();
  oxce_remote_candidates_done("RU", "RP", 1, 0x7F000001, htons(7001), 1, 0);
  oxce_form_candidate_pairs();
  oxce_connectivity_check();
  int checks = 0;
  for (const Sent &sent : g_sent) {
    StunMessage m{};
    // Sends that are not a plain STUN binding request are skipped, and the count after the loop
    // makes sure that at least one check was really examined.
    if (STUN_Parse(sent.data.data(), sent.data.size(), &m) != 0 || m.type != 0x0001) continue;
    checks++;
    EXPECT_EQ(m.hasNetworkChange, 0);
  }
  EXPECT_GT(checks, 0);
  // Index 1 is below the 3 of the earlier call. Had that number survived, this request would be
  // ignored as old.
  const Bytes first = PeerRequest(1, false, 2);
  oxce_handle_incoming_pkt(first.data(), int(first.size()), 0, &src);
  EXPECT_EQ(oxce.remoteNetworkChange, 1);
  EXPECT_EQ(oxce.remote[0].type, ICE_CAND_RELAY) << "the peer's restart dropped its old host";
}

TEST_F(OxceTest, RelayAnswerMovesLaterRelayChecksToUdp) {
  World w;
  CheckingAgent(w);
  // Before the answer, the relay candidate's checks go through the tunnel.
  bool tunnel = false;
  for (const Sent &s : g_sent) tunnel = tunnel || s.how == 'T';
  EXPECT_TRUE(tunnel);
  const Bytes answer = {0x01, 0x0A, 0x66, 0x1E, 0x0C, 0xC0};
  oxce_handle_incoming_pkt(answer.data(), int(answer.size()), 0, &w.agent[0].relay);
  EXPECT_EQ(oxce.local[1].path, 8);
  // With no pair chosen yet, checks for a new candidate still go out.
  EXPECT_EQ(oxce_get_chosen_pair(), -1);
  // A new remote candidate: its relay pair is checked over UDP through the relay.
  g_sent.clear();
  IceCandidate h2{ICE_CAND_HOST, 0, ICE_PRIORITY_HOST, V4("10.5.0.9", 4000), V4("10.5.0.9", 4000)};
  oxce_add_remote_candidate(&h2);
  oxce_form_candidate_pairs();
  oxce_connectivity_check();
  bool viaRelay = false;
  for (const Sent &s : g_sent) {
    EXPECT_EQ(s.how, 'U');
    if (Same(s.to, w.agent[0].relay)) {
      viaRelay = true;
      // Beyond the 12-byte relay header there must be a payload, the check itself. Bytes 6 to 9
      // name the final destination, so each packet sent to the relay here has to be meant for the
      // new candidate.
      ASSERT_GT(s.data.size(), 12u);
      EXPECT_EQ(s.data[1], 0x10);
      EXPECT_EQ(std::memcmp(&s.data[6], &reinterpret_cast<const sockaddr_in *>(&h2.signalled)->sin_addr, 4), 0);
    }
  }
  EXPECT_TRUE(viaRelay);
}

}  // namespace
