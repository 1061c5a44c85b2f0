// The call window's session flags and the conference state: flag tables for two-party
// calls, participant list, change and floor events for conferences.
#include <algorithm>
#include <functional>

#include "CallTestSupport.h"

namespace {

using calltest::CallFixture;
using calltest::Pushed;

// Shorthand for one participant in the tables below. Rows fill it by position, so the order of the
// members matters: {1, 1, 0, 1} is index 1 with video and admin set, and whatever a row leaves out
// stays 0 or empty.
struct P {
  int index;
  int video = 0;
  int webrtc = 0;
  int admin = 0;
  int lockas = 0;
  int mute = 0;
  int talking = 0;
  const char *name = "";
  const char *uid = "";
};

// Zeroes the whole record first, so members that P has no counterpart for read as 0. The texts are
// cut to the size of their arrays and always terminated.
ConfParticipant Record(const P &p) {
  ConfParticipant r;
  std::memset(&r, 0, sizeof r);
  r.index = p.index;
  r.video = static_cast<uint8_t>(p.video);
  r.webrtc = static_cast<uint8_t>(p.webrtc);
  r.admin = static_cast<uint8_t>(p.admin);
  r.lockas = static_cast<uint8_t>(p.lockas);
  r.mute = static_cast<uint8_t>(p.mute);
  r.talking = static_cast<uint8_t>(p.talking);
  std::snprintf(r.name, sizeof r.name, "%s", p.name);
  std::snprintf(r.uid, sizeof r.uid, "%s", p.uid);
  return r;
}

// Builds the three kinds of conference event and hands each to the call as one message, as raw
// bytes of a ConferenceEvent. What the call did in answer is read back from the recording media,
// window and status fakes.
class SessionTest : public CallFixture {
 public:
  // A running call: two-party, or a conference when `host`.
  callSM *Running(bool host) { return RunningCall(1, host ? CALLTYPE_HOST : CALLTYPE_PHONE); }
  void End() { Status(CALLSTATUS_ENDED); }

  // The array comes from malloc and passes to the receiver with the event, so it is not freed
  // here. One element more than needed is allocated, which keeps the size above zero for an empty
  // list.
  void List(int own, const std::vector<P> &people) {
    ConferenceEvent e;
    std::memset(&e, 0, sizeof e);
    e.kind = kConferenceList;
    e.ownIndex = own;
    e.u.list.count = static_cast<int32_t>(people.size());
    auto *list = static_cast<ConfParticipant *>(std::malloc(sizeof(ConfParticipant) * (people.size() + 1)));
    for (size_t i = 0; i < people.size(); ++i) list[i] = Record(people[i]);
    e.u.list.list = list;
    Call(MSG_OXMVS_CONFERENCE_EVENT, &e, sizeof e);
  }
  // The event carries a whole record, not a difference. A row that is about muting must therefore
  // repeat video = 1, or the change would also read as the video stopping.
  void Change(const P &p) {
    ConferenceEvent e;
    std::memset(&e, 0, sizeof e);
    e.kind = kConferenceChange;
    e.u.change.index = p.index;
    e.u.change.fields = Record(p);
    e.u.change.fields.index = 0;  // the receiver fills it
    Call(MSG_OXMVS_CONFERENCE_EVENT, &e, sizeof e);
  }
  // Unused places hold -1, since 0 is a valid participant index: Floor({1, 2, 0}) gives 1, 2, 0,
  // -1 and so on. The entries are not checked against the size of the array, so the caller must
  // not pass more than it holds.
  void Floor(std::initializer_list<int> entries) {
    ConferenceEvent e;
    std::memset(&e, 0, sizeof e);
    e.kind = kConferenceFloor;
    int i = 0;
    for (int &f : e.u.floor) f = -1;
    for (int v : entries) e.u.floor[i++] = v;
    Call(MSG_OXMVS_CONFERENCE_EVENT, &e, sizeof e);
  }
  // Taking the lines empties the recorder, so those with another prefix are lost too. A test that
  // needs two kinds of line from the same step has to take them once and search the result itself.
  std::vector<std::string> MediaLines(const char *prefix) {
    std::vector<std::string> out;
    for (const std::string &l : media_.Take())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Empties the recorder of window updates like MediaLines does for media: updates of other kinds
  // are dropped.
  std::vector<Pushed> PushedOf(CallWindowInfo kind) {
    std::vector<Pushed> out;
    for (const Pushed &p : gui_.TakePushed())
      if (p.kind == kind) out.push_back(p);
    return out;
  }
};

// Bits seen in the table: 0x2000 is thumb size and 0x4000 wide, 0x100 is remote video and 0x200
// local video, 0x2000000 is a share being received. An active call without media has 0x2006, or
// 0x4006 when it started wide.
TEST_F(SessionTest, TwoPartyFlagTable) {
  struct Row {
    const char *name;
    const char *startupSize;
    std::function<void(SessionTest &)> steps;
    uint32_t flags;
    int keepZOrder;
    bool beforeActive = false;  // the steps run before the call becomes active
  };
  const Row rows[] = {
      {"active sets the layout byte and thumb size", "", [](SessionTest &) {}, 0x2006, 0},
      {"active in wide start-up", "wide", [](SessionTest &) {}, 0x4006, 0},
      {"video and share that came before active are kept", "",
       [](SessionTest &t) {
         // Both video directions add 0x300 and the received share adds 0x2000000. Becoming active
         // then has to merge its 0x2006 into these bits instead of overwriting them, which gives
         // 0x2002306.
         t.Int(MSG_MUCLVIDEO_START, 3);
         t.Int(MSG_MUCLSHARE_START, 2);
       },
       0x2002306, 0, true},
      {"wide rewrites only the size nibble", "",
       [](SessionTest &t) {
         // Remote video gives 0x2106. Going wide turns the 2 of the size nibble into 4 and must
         // leave 0x100 alone, hence 0x4106.
         t.Int(MSG_MUCLVIDEO_START, 2);
         t.Call(MSG_OXGUI_SIZEWIDE);
       },
       0x4106, 0},
      {"thumb after wide", "",
       [](SessionTest &t) {
         t.Call(MSG_OXGUI_SIZEWIDE);
         t.Call(MSG_OXGUI_SIZETHUMB);
       },
       0x2006, 0},
      {"video stop clears the bit and the swap", "",
       [](SessionTest &t) {
         // Stopping direction 2 removes 0x100 and leaves the local 0x200. With only one picture
         // left there is nothing to swap, so keepZOrder falls from 1 back to 0.
         t.Int(MSG_MUCLVIDEO_START, 3);
         t.Call(MSG_SWAP_LOCAL_REMOTE);
         t.Int(MSG_MUCLVIDEO_STOP, 2);
       },
       0x2206, 0},
      {"swap refused with remote video only", "",
       [](SessionTest &t) {
         t.Int(MSG_MUCLVIDEO_START, 2);
         t.Call(MSG_SWAP_LOCAL_REMOTE);
       },
       0x2106, 0},
      {"swap with both videos", "",
       [](SessionTest &t) {
         t.Int(MSG_MUCLVIDEO_START, 3);
         t.Call(MSG_SWAP_LOCAL_REMOTE);
       },
       0x2306, 1},
      {"swapping back always works", "",
       [](SessionTest &t) {
         t.Int(MSG_MUCLVIDEO_START, 3);
         t.Call(MSG_SWAP_LOCAL_REMOTE);
         t.Int(MSG_MUCLVIDEO_STOP, 1);
         t.Int(MSG_MUCLVIDEO_START, 1);
         t.Call(MSG_SWAP_LOCAL_REMOTE);
       },
       0x2306, 1},
      {"share stop clears both share bits and the pending control", "",
       [](SessionTest &t) {
         t.Int(MSG_MUCLSHARE_START, 3);
         t.Int(MSG_MUCLSHARE_STOP, 3);
       },
       0x2006, 0},
      {"picture share from the data channel, a second one ignored", "",
       [](SessionTest &t) {
         // The share from the data channel sets the same 0x2000000 bit as a received share does.
         t.Int(MSG_OXGUI_START_OXSHARE_FROMDC, 4);
         t.Int(MSG_OXGUI_START_OXSHARE_FROMDC, 5);
       },
       0x2002006, 0},
  };
  // Each row runs a call of its own. It is ended and reaped before the next row creates one, so no
  // flags carry over.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    GlobalParams_CopyText(GlobalParams.startupSize, row.startupSize);
    callSM *sm = NewCall();
    Start(0, 0);
    WindowReady();
    if (row.beforeActive) row.steps(*this);
    Status(CALLSTATUS_ACTIVE);
    if (!row.beforeActive) row.steps(*this);
    Settle();
    EXPECT_EQ(sm->sessionFlags, row.flags) << std::hex << sm->sessionFlags;
    EXPECT_EQ(GlobalParams.keepZOrder, row.keepZOrder);
    End();
    Settle();
    Post(SM_ID_GSM, calltest::kReap);
    Settle();
  }
}

// Each direction bit gets its own status, local before remote. The second start with 3 changes no
// bit and so adds no line to the expected list.
TEST_F(SessionTest, VideoAndShareEventsReportEachChangeOnce) {
  Running(false);
  Int(MSG_MUCLVIDEO_START, 3);
  Int(MSG_MUCLVIDEO_START, 3);
  // The low byte holds the direction and the next byte a participant index, here 7. The expected
  // pid is still -1, because this is a two-party call.
  Int(MSG_MUCLSHARE_START, 2 | (7 << 8));
  Int(MSG_MUCLSHARE_STOP, 2 | (7 << 8));
  Int(MSG_MUCLVIDEO_STOP, 1);
  Settle();
  const auto seen = gsm_.lucl.Take();
  std::vector<std::string> lines;
  for (const auto &s : seen) lines.push_back(s.Line() + " pid " + std::to_string(s.rec.body.statuscall.pid));
  EXPECT_EQ(lines, (std::vector<std::string>{"video_local/start pid -1", "video_remote/start pid -1",
                                             "share_remote/start pid -1", "share_remote/stop pid -1",
                                             "video_local/stop pid -1"}));
  End();
}

// One remote video is compared with minVideoToShow: 1 against 0 shows the window, 1 against 1
// makes no window call but sets firstFrameMode, and 1 against 2 hides the window.
TEST_F(SessionTest, WindowFollowsTheNumberOfVideos) {
  struct Row {
    int minVideoToShow;
    std::vector<std::string> gui;  // window calls after the remote video starts
    int firstFrameMode;
  };
  const Row rows[] = {{0, {"display"}, 0}, {1, {}, 1}, {2, {"hide"}, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.minVideoToShow);
    GlobalParams.minVideoToShow = row.minVideoToShow;
    // The row with minVideoToShow 1 leaves this global at 1, and the row after it expects 0, so it
    // is reset for each row.
    GlobalParams.firstFrameMode = 0;
    callSM *sm = NewCall();
    Start(0, 0);
    QObject *w = WindowReady();
    Status(CALLSTATUS_ACTIVE);
    Settle();
    // Discards the window calls made while the call was set up, so that only those caused by the
    // video are compared.
    gui_.Take();
    Int(MSG_MUCLVIDEO_START, 2);
    Settle();
    std::vector<std::string> expected;
    for (const std::string &l : row.gui) expected.push_back(l + " " + calltest::FakeGui::Name(w));
    EXPECT_EQ(gui_.Take(), expected);
    EXPECT_EQ(GlobalParams.firstFrameMode, row.firstFrameMode);
    EXPECT_EQ(sm->videoCount, 1);
    End();
    Settle();
    Post(SM_ID_GSM, calltest::kReap);
    Settle();
  }
}

TEST_F(SessionTest, ParticipantListFillsTheTableAndTheFlags) {
  callSM *sm = Running(true);
  ASSERT_EQ(sm->conference, 1);
  List(0, {{0, 1, 0, 0, 0, 0, 0, "me", "u0"},
           {1, 1, 0, 1, 0, 0, 0, "host", "u1"},
           {2, 0, 1, 0, 0, 0, 0, "\"browser\"", "u2"},
           {40, 1, 0, 0, 0, 0, 0, "outside", "u40"}});
  Settle();
  // Index 40 does not fit the table, so three of the four entries are kept. The status checked
  // below still lists all four.
  EXPECT_EQ(sm->participantCount, 3);
  // 0x200 comes from the own entry's video, 0x100 from another participant's video, and 0x400 is
  // the conference layout.
  EXPECT_EQ(sm->sessionFlags & 0x700u, 0x700u);
  const auto seen = gsm_.lucl.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Line(), "conference/list");
  EXPECT_EQ(seen[0].rec.body.statuscall.pid, 0);
  EXPECT_EQ(seen[0].rec.body.statuscall.host, 1);
  ASSERT_EQ(seen[0].participants.size(), 4u);
  const auto media = media_.Take();
  EXPECT_EQ(std::count(media.begin(), media.end(), "avatarSend"), 3);  // from the first new entry on
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(std::find(media.begin(), media.end(), "racParticipantListChange " + std::to_string(i) + " 1"),
              media.end());

  // Participant 2 leaves: tile, floor place and record go, remote control is told.
  Floor({1, 2, 0});
  Settle();
  gsm_.lucl.Take();
  gui_.TakePushed();
  List(0, {{0, 1}, {1, 1, 0, 1}});
  Settle();
  EXPECT_EQ(sm->participantCount, 2);
  EXPECT_EQ(sm->participants[2], nullptr);
  // The floor list closes the gap left by participant 2: 1, 2, 0 becomes 1, 0, -1.
  EXPECT_EQ(sm->floorList[0], 1);
  EXPECT_EQ(sm->floorList[1], 0);
  EXPECT_EQ(sm->floorList[2], -1);
  EXPECT_EQ(sm->sessionFlags & 0x700u, 0x300u);  // two participants never use the conference layout
  EXPECT_EQ(MediaLines("racParticipantListChange"), std::vector<std::string>{"racParticipantListChange 2 0"});
  gsm_.lucl.Take();

  // No new participant: no avatar.
  List(0, {{0, 1}, {1, 1, 0, 1}});
  Settle();
  EXPECT_TRUE(MediaLines("avatarSend").empty());
  gsm_.lucl.Take();
  End();
}

// Own index 32 is stored as -1 rather than kept, and the status sent for the list carries that -1
// as its pid.
TEST_F(SessionTest, OwnIndexOutsideTheTableCountsAsUnknown) {
  callSM *sm = Running(true);
  List(32, {{0, 1}, {1, 1}, {2, 1}});
  Floor({0, 1, 2});
  Settle();
  EXPECT_EQ(sm->ownIndex, -1);
  const auto seen = gsm_.lucl.Take();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].rec.body.statuscall.pid, -1);
  // While the own index is unknown nobody gets a speaker tile.
  for (const Pushed &p : gui_.TakePushed()) EXPECT_NE(p.kind, CallWindowInfo::ParticipantMainSpeaker);
  End();
}

TEST_F(SessionTest, FloorLaysOutAtMostFiveTilesWithoutTheOwnParticipant) {
  callSM *sm = Running(true);
  List(0, {{0, 1}, {1, 1}, {2, 1, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}});
  Settle();
  // Clears what the list itself caused, so that the checks below see only the effect of the floor
  // event.
  gui_.TakePushed();
  media_.Take();
  gsm_.lucl.Take();
  Floor({0, 1, 2, 3, 4, 5});
  Settle();
  std::vector<int> main, speakers;
  for (const Pushed &p : gui_.TakePushed()) {
    // The own index 0 is left out of the six floor entries. The first one remaining, 1, becomes
    // the main speaker and 2 to 5 the small tiles. Participant 6 has video but is not on the
    // floor, so it gets no tile.
    if (p.kind == CallWindowInfo::ParticipantMainSpeaker) main.push_back(p.values[0].toInt());
    // A position of (-1, -1) places no tile, so such updates are not counted.
    if (p.kind == CallWindowInfo::ParticipantSpeaker && p.values[1].toPoint() != QPoint(-1, -1))
      speakers.push_back(p.values[0].toInt());
  }
  EXPECT_EQ(main, std::vector<int>{1});
  EXPECT_EQ(speakers, (std::vector<int>{2, 3, 4, 5}));
  // One call carries all five sizes, each as index, main flag and size. The width differs by
  // place, 90 to 94, so a participant put in the wrong tile would show up here.
  EXPECT_EQ(MediaLines("setVideoSize"),
            std::vector<std::string>{"setVideoSize 1:1:90x60 2:0:91x60 3:0:92x60 4:0:93x60 5:0:94x60"});
  const auto seen = gsm_.lucl.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Line(), "conference/floor");
  // The sixth floor entry is still 5, so the status reports the floor as received, including the
  // own index that the tiles leave out.
  EXPECT_EQ(seen[0].rec.body.statuscall.ints[5], 5);
  EXPECT_EQ(sm->participantCount, 7);
  End();
}

// The remote-control status: who controls is named only in a conference, from its record.
TEST_F(SessionTest, RemoteControlStatusTable) {
  struct Row {
    const char *name;
    bool conference;
    int status, controller;
    int value;
    const char *text, *uid;
    int shown;  // what the window hears
  };
  // The window hears 1 only when this side is in control: at a start in a two-party call, or in a
  // conference when the controller equals the own index 0. A controller without a record still
  // produces a status, with empty texts.
  const Row rows[] = {
      {"two-party start", false, 1, 3, lucl_StartRAC, "", "", 1},
      {"two-party stop", false, 0, 0, lucl_StopRAC, "", "", 0},
      {"another participant controls", true, 1, 1, lucl_StartRAC, "host", "u1", 0},
      {"we control", true, 1, 0, lucl_StartRAC, "me", "u0", 1},
      {"a controller without a record", true, 1, 9, lucl_StartRAC, "", "", 0},
      {"a controller past the table", true, 1, 200, lucl_StartRAC, "", "", 0},
      {"stop in a conference", true, 0, 1, lucl_StopRAC, "", "", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    callSM *sm = Running(row.conference);
    if (row.conference) {
      List(0, {{0, 1, 0, 0, 0, 0, 0, "me", "u0"}, {1, 1, 0, 1, 0, 0, 0, "host", "u1"}});
      gsm_.lucl.Take();
      gui_.TakePushed();
    }
    // The status sits in the low byte and the controller above it: status 1 with controller 200 is
    // 1 + 200 * 256 = 51201.
    Int(MSG_OXSHARE_RACSTATUS, row.status | row.controller << 8);
    const auto seen = gsm_.lucl.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rec.type, lucl_StatusCall);
    EXPECT_EQ(seen[0].rec.uniqId, -1);
    const lucl_StatusCall_t &sc = seen[0].rec.body.statuscall;
    EXPECT_EQ(sc.callId, sm->callId);
    EXPECT_EQ(sc.node, lucl_ShareRemote);
    EXPECT_EQ(sc.value, row.value);
    EXPECT_EQ(sc.pid, -1);
    EXPECT_STREQ(sc.text, row.text);
    EXPECT_STREQ(sc.uid, row.uid);
    const auto pushed = PushedOf(CallWindowInfo::ShareStatusRAC);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].values[0].toInt(), row.shown);
    End();
    Settle();
    Post(SM_ID_GSM, calltest::kReap);
    Settle();
  }
}

// Both participants begin with video, so the two video bits start as 0x300 and each row shows what
// a single change leaves of them. Only the own video stopping adds a video status, ahead of the
// conference one; the other side's stop shows in the flags alone.
TEST_F(SessionTest, ChangeEventTable) {
  struct Row {
    const char *name;
    P change;
    std::vector<std::string> statuses;
    uint32_t flagsMask;
    uint32_t flags;
    int lockedSpeaker;
  };
  const Row rows[] = {
      {"talking only: layout, no status", {1, 1, 0, 0, 0, 0, 1}, {}, 0x300, 0x300, -1},
      {"mute: status", {1, 1, 0, 0, 0, 1}, {"conference/status"}, 0x300, 0x300, -1},
      {"own video stops", {0, 0}, {"video_local/stop", "conference/status"}, 0x300, 0x100, -1},
      {"the only other video stops", {1, 0}, {"conference/status"}, 0x300, 0x200, -1},
      {"locked speaker", {1, 1, 0, 0, 1}, {"conference/status"}, 0x300, 0x300, 1},
      {"unknown participant dropped", {7, 1}, {}, 0x300, 0x300, -1},
      {"index outside the table dropped", {99, 1}, {}, 0x300, 0x300, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    callSM *sm = Running(true);
    List(0, {{0, 1}, {1, 1}});
    Settle();
    gsm_.lucl.Take();
    Change(row.change);
    Settle();
    std::vector<std::string> lines;
    for (const auto &s : gsm_.lucl.Take()) lines.push_back(s.Line());
    EXPECT_EQ(lines, row.statuses);
    EXPECT_EQ(sm->sessionFlags & row.flagsMask, row.flags);
    EXPECT_EQ(sm->lockedSpeaker, row.lockedSpeaker);
    End();
    Settle();
    Post(SM_ID_GSM, calltest::kReap);
    Settle();
  }
}

// Three participants would normally use the conference layout, bit 0x400. Here the only video
// belongs to the locked speaker, so the refresh leaves the bit clear. Once participant 2 has video
// as well, the change event alone sets it again.
TEST_F(SessionTest, LockedSpeakerWithOneVideoDropsTheConferenceLayout) {
  callSM *sm = Running(true);
  List(0, {{0, 0}, {1, 1, 0, 0, 1}, {2, 0}});
  Settle();
  EXPECT_EQ(sm->lockedSpeaker, 1);
  Call(MSG_OXGUI_REFRESH_STATE);
  Settle();
  EXPECT_EQ(sm->sessionFlags & 0x400u, 0u);
  Change({2, 1});
  Settle();
  EXPECT_EQ(sm->sessionFlags & 0x400u, 0x400u);
  End();
}

// The list and the floor must leave no trace in a two-party call: the count stays 0, the floor
// stays at -1 and no status goes out.
TEST_F(SessionTest, ConferenceEventsOutsideAConferenceAreDropped) {
  callSM *sm = Running(false);
  // The list it carries is freed (the leak checker would say otherwise).
  List(0, {{0, 1}, {1, 1}, {2, 1}});
  Floor({1});
  Settle();
  EXPECT_EQ(sm->participantCount, 0);
  EXPECT_EQ(sm->floorList[0], -1);
  EXPECT_TRUE(gsm_.lucl.Take().empty());
  End();
}

// Runs the join both ways, by the window's message and by the engine's status, since each has to
// carry the mute over.
TEST_F(SessionTest, JoiningAConferenceKeepsTheMicrophoneMuted) {
  for (int viaEngine = 0; viaEngine < 2; ++viaEngine) {
    SCOPED_TRACE(viaEngine);
    callSM *sm = Running(false);
    Call(MSG_OXGUI_MUTE_ON);
    Settle();
    // Drops the line that muting itself produced. The single "audioMute 1" expected below must
    // then come from the join, which sets the mute again.
    media_.Take();
    if (viaEngine) {
      Status(CALLSTATUS_JOINMVS);
    } else {
      Call(MSG_OXGUI_CALL_JOINMVS);
    }
    Settle();
    EXPECT_EQ(sm->muted, 1);
    EXPECT_EQ(sm->conference, 1);
    EXPECT_EQ(MediaLines("audioMute"), std::vector<std::string>{"audioMute 1"});
    End();
    Settle();
    Post(SM_ID_GSM, calltest::kReap);
    Settle();
  }
}

}  // namespace
