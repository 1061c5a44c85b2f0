// The bridge's conference and recording rows: engine events become the call machine's
// conference events and call-status records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FakeLinks.h"
#include "app/CallSession.h"
#include "app/GlobalParams.h"
#include "app/VudaBridge.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using apptest::FakeLinks;
using Bytes = std::vector<uint8_t>;

// Each test hands raw engine arguments to CallCB and reads what the bridge posted in links_.queue,
// through Only or, for conference events, through Event, which decodes the payload. Both empty the
// queue, so a test calls one of them once per callback.
class BridgeConference : public ::testing::Test {
 protected:
  void SetUp() override {
    // GlobalParams outlives the fixture. A share left pending by another test could make a
    // participant list post a second message and fail Only.
    GlobalParams.sharerParamsStatus = 0;
    GlobalParams.sharerParams = nullptr;
  }
  // The one message the callback posted to the call machine.
  apptest::Posted Only() {
    EXPECT_EQ(links_.queue.size(), 1u);
    // EXPECT lets the function go on after a failure, so an empty queue has to yield a default
    // Posted rather than reach front().
    apptest::Posted p = links_.queue.empty() ? apptest::Posted{} : links_.queue.front();
    links_.queue.clear();
    EXPECT_EQ(p.dest, SM_ID_CALLSM);
    return p;
  }
  ConferenceEvent Event() {
    apptest::Posted p = Only();
    ConferenceEvent e{};
    EXPECT_EQ(p.message, MSG_OXMVS_CONFERENCE_EVENT);
    EXPECT_EQ(p.payload.size(), sizeof e);
    if (p.payload.size() == sizeof e) std::memcpy(&e, p.payload.data(), sizeof e);
    return e;
  }
  FakeLinks links_;
};

Bytes Entry(uint8_t index, uint8_t flags, const std::string &name, const std::string &uid) {
  // Both lengths are 16 bits, low byte first, and the texts carry no NUL: a 200-character name is
  // written as 200, 0 and then its 200 bytes.
  Bytes b = {index, flags, uint8_t(name.size()), uint8_t(name.size() >> 8)};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(uint8_t(uid.size()));
  b.push_back(uint8_t(uid.size() >> 8));
  b.insert(b.end(), uid.begin(), uid.end());
  return b;
}

TEST_F(BridgeConference, ParticipantListBecomesParticipants) {
  Bytes data = {3};
  for (const Bytes &e : {Entry(2, 0x08 | 0x20, "\"Al\"", "alice"), Entry(4, 0x01 | 0x02 | 0x04 | 0x40 | 0x80, "\"", "d"),
                         Entry(5, 0, std::string(200, 'n'), std::string(140, 'u'))})
    data.insert(data.end(), e.begin(), e.end());
  // A share that ran before the call became a conference starts again once three are in.
  static int sharer;
  GlobalParams.sharerParamsStatus = 1;
  GlobalParams.sharerParams = &sharer;
  // The number holds our own index in the high byte and the participant count in the low one: 2 <<
  // 8 | 3 is 0x203.
  CallCB(CONFERENCE_PARTICIPANTLIST, 7, 2 << 8 | 3, data.data());
  ASSERT_EQ(links_.queue.size(), 2u);
  EXPECT_EQ(links_.queue.back().message, MSG_OXGUI_START_OXSHARE);
  void *params = nullptr;
  std::memcpy(&params, links_.queue.back().payload.data(), sizeof params);
  EXPECT_EQ(params, &sharer);
  EXPECT_EQ(GlobalParams.sharerParamsStatus, 0);
  // The restart is queued after the conference event and has to go before Event, which accepts a
  // single message.
  links_.queue.pop_back();
  ConferenceEvent e = Event();
  EXPECT_EQ(e.kind, kConferenceList);
  EXPECT_EQ(e.ownIndex, 2);
  EXPECT_EQ(GlobalParams.ownParticipantIndex, 2);
  ASSERT_EQ(e.u.list.count, 3);
  ConfParticipant *p = e.u.list.list;
  ASSERT_NE(p, nullptr);
  // Quotes around a name go; a lone quote stays.
  EXPECT_STREQ(p[0].name, "Al");
  EXPECT_STREQ(p[0].uid, "alice");
  EXPECT_EQ(p[0].index, 2);
  EXPECT_EQ((Bytes{p[0].admin, p[0].video, p[0].webrtc, p[0].mute}), (Bytes{1, 1, 0, 0}));
  EXPECT_STREQ(p[1].name, "\"");
  EXPECT_EQ((Bytes{p[1].webrtc, p[1].deaf, p[1].mute, p[1].talking, p[1].lockas, p[1].admin}),
            (Bytes{1, 1, 1, 1, 1, 0}));
  // Long texts are cut to what the records hold.
  EXPECT_EQ(std::strlen(p[2].name), 127u);
  EXPECT_EQ(std::strlen(p[2].uid), 128u);
  // The event carries a bare pointer to the list, so its receiver, here the test, frees it.
  std::free(p);
}

TEST_F(BridgeConference, FloorAndChangeEvents) {
  const uint8_t floor[] = {4, 2};
  // The low byte, 2, is the number of floor bytes; the slots after them read -1.
  CallCB(CONFERENCE_FLOORLIST, 7, 2 | 1 << 8, const_cast<uint8_t *>(floor));
  ConferenceEvent e = Event();
  EXPECT_EQ(e.kind, kConferenceFloor);
  EXPECT_EQ(std::vector<int>(e.u.floor, e.u.floor + kConfFloorSize), (std::vector<int>{4, 2, -1, -1, -1, -1}));

  // Everything is in the number: index 5 in the high byte and flags 0x24 = 0x20 | 0x04 in the low
  // one, giving video and mute.
  CallCB(CONFERENCE_PARTICIPANTCHANGE, 7, 5 << 8 | 0x24, nullptr);
  e = Event();
  EXPECT_EQ(e.kind, kConferenceChange);
  EXPECT_EQ(e.u.change.index, 5);
  EXPECT_EQ((Bytes{e.u.change.fields.mute, e.u.change.fields.video, e.u.change.fields.deaf}), (Bytes{1, 1, 0}));
}

TEST_F(BridgeConference, RecordingNoticesCarryTheirData) {
  // After the tag and a zero byte comes a 16-bit length, low byte first, then the text without a
  // NUL. The posted copy starts at offset 4 and is terminated.
  const uint8_t started[] = {0xA7, 0, 3, 0, 'r', '-', '1'};
  CallCB(CALL_STATUS, 7, CALLSTATUS_RECORD_STARTED, const_cast<uint8_t *>(started));
  apptest::Posted p = Only();
  ASSERT_EQ(p.payload.size(), 512u);
  EXPECT_STREQ(reinterpret_cast<const char *>(p.payload.data() + 4), "r-1");

  const uint8_t other[] = {0xA8, 0, 3, 0, 'x', 'y', 'z'};
  CallCB(CALL_STATUS, 7, CALLSTATUS_RECORD_STARTED, const_cast<uint8_t *>(other));
  p = Only();
  EXPECT_EQ(p.payload[4], 0);  // not a recording id: empty text

  const uint8_t mark[] = {0x10, 0x20, 0, 0};
  CallCB(CALL_STATUS, 7, CALLSTATUS_RECORD_BOOKMARKED, const_cast<uint8_t *>(mark));
  p = Only();
  EXPECT_EQ(p.payload, (std::vector<unsigned char>{0xA2, 0x71, 0, 0, 0x10, 0x20, 0, 0}));
}

}  // namespace
