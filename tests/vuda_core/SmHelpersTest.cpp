/*
 * Checks small state-machine helpers without starting the engine, so the tests can write g_SMParam
 * directly. Two tests call a helper from several threads at once to show that a sequence number or
 * packet slot is not given out twice. The others fill the global record, call the helper and
 * compare what it returns or leaves behind.
 */
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "EngineFixture.h"

namespace {

class SmHelpersTest : public EngineTest {};

TEST_F(SmHelpersTest, ConferenceSequenceIsUniqueAcrossThreadsAndWraps) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::multiset<int> seen;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 32; i++) {
        int v = SM_GetNextMVSSeq();
        // The lock guards only the set; the call above stays outside it so that the threads really
        // compete for numbers.
        std::lock_guard<std::mutex> lock(mu);
        seen.insert(v);
      }
    });
  for (std::thread &t : threads) t.join();
  ASSERT_EQ(seen.size(), 256u);
  for (int v = 0; v < 256; v++) EXPECT_EQ(seen.count(v), 1u) << v;
  // 8 threads with 32 calls each used up 0 to 255, so call 257 starts over at 0.
  EXPECT_EQ(SM_GetNextMVSSeq(), 0);  // wrapped
}

TEST_F(SmHelpersTest, PendingPacketSlotsAreClaimedOnce) {
  // A leftover count in slot 3 makes it visible that claiming a slot clears its try byte.
  g_SMParam.call.mvsPending[3][kMvsAckTryByte] = 9;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<uint8_t *> got;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; i++) {
        uint8_t *p = SMMVS_GetNextPktToAck();
        std::lock_guard<std::mutex> lock(mu);
        got.insert(p);
      }
    });
  for (std::thread &t : threads) t.join();
  // 4 threads claim 4 slots each; 16 different pointers mean that no slot went out twice.
  EXPECT_EQ(got.size(), 16u);
  EXPECT_EQ(got.count(nullptr), 0u);
  EXPECT_EQ(g_SMParam.call.mvsPending[3][kMvsAckTryByte], 0);  // try counter cleared

  EXPECT_EQ(SMMVS_GetNextPktToAck(), nullptr);
  EXPECT_EQ(LogCount(mark_, "E/SM_VUDA : SMMVS_GetNextPktToAck : no more packet available\n"), 1);
  // A zero sequence byte makes a slot free again. The other 15 are still claimed, so slot 5 is the
  // only possible answer.
  g_SMParam.call.mvsPending[5][kMvsAckSeqByte] = 0;  // acknowledged
  EXPECT_EQ(SMMVS_GetNextPktToAck(), g_SMParam.call.mvsPending[5]);
}

TEST_F(SmHelpersTest, MeetingPointLookups) {
  auto set = [](int i, const char *id, const char *conf, const char *host) {
    MeetingPointEntry &e = g_SMParam.meetingPoints[i];
    std::strcpy(e.id, id);
    std::strcpy(e.confNumber, conf);
    std::strcpy(e.hostUid, host);
  };
  set(2, "mp-a", "111222", "");
  set(7, "mp-b", "333444", "host-b");
  struct Case {
    const char *name;
    const char *id;
    int flag;
    const char *want;  // NULL: not found
  };
  const Case cases[] = {
      {"no host: conference number", "mp-a", 0, "111222"},
      {"host known, flag 0: host id", "mp-b", 0, "host-b"},
      {"host known, flag 1: conference number", "mp-b", 1, "333444"},
      {"unknown id", "mp-c", 0, nullptr},
      {"empty id never matches a free entry", "", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const char *got = SM_MPIDLookup(c.id, c.flag);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
    }
  }
  ASSERT_NE(SM_ConfNbLookup("333444"), nullptr);
  EXPECT_STREQ(SM_ConfNbLookup("333444"), "mp-b");
  EXPECT_EQ(SM_ConfNbLookup("999"), nullptr);
  // Entries not filled above have an empty number, which must not count as a match.
  EXPECT_EQ(SM_ConfNbLookup(""), nullptr);
}

TEST_F(SmHelpersTest, OneToOneMeetingIdIsCutTo127Characters) {
  std::string longId(200, 'x');
  SM_StoreOneToOneMPI(longId.c_str());
  // A length of 127 also shows that the cut text still has its terminator.
  EXPECT_EQ(std::strlen(g_SMParam.oneToOneMPI), 127u);
}

TEST_F(SmHelpersTest, CallResetClearsTheCall) {
  CallRecord &call = g_SMParam.call;
  call.flags = CALLFLAG_EXISTS | CALLFLAG_ACTIVE;
  call.callId = 12;
  call.inConference = 1;
  call.confHost = 1;
  call.webrtcPeer = 1;
  call.mvsSeq = 40;
  call.ownIndex = 3;
  std::strcpy(call.peerId, "peer");
  SM_call_reset(&call);
  EXPECT_EQ(call.flags, 0u);
  // The id goes back to -1, not to 0 like the other numbers.
  EXPECT_EQ(call.callId, -1);
  EXPECT_EQ(call.inConference, 0);
  EXPECT_EQ(call.confHost, 0);
  EXPECT_EQ(call.webrtcPeer, 0);
  EXPECT_EQ(call.mvsSeq, 0);
  EXPECT_EQ(call.ownIndex, 0);
  EXPECT_EQ(call.peerId[0], '\0');
}

}  // namespace
