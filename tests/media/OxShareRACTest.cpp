// Remote control: the handshake with the local user's consent, refused forgeries, and the
// event stream the recording injector receives.
#include "OxShareTestSupport.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "media/OxShareInternal.h"

using namespace sharetest;

namespace {

// The user's side of the consent question: questions wait here until a step answers them.
struct ConsentDesk {
  std::mutex m;
  std::vector<std::pair<int, int>> asked;  // kind, participant
  std::vector<std::function<void(bool)>> open;
  void install() {
    OxShare_SetConsentAsker([this](int kind, int participant, std::function<void(bool)> answer) {
      std::lock_guard<std::mutex> g(m);
      asked.emplace_back(kind, participant);
      open.push_back(std::move(answer));
    });
  }
  // Answers the oldest open question; false when none is open.
  bool answer(bool allow) {
    std::function<void(bool)> a;
    {
      std::lock_guard<std::mutex> g(m);
      if (open.empty()) return false;
      a = std::move(open.front());
      open.erase(open.begin());
    }
    a(allow);
    return true;
  }
};

class RemoteControlTest : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    desk_.install();
    desktop_->setDisplay(1000, 500);
  }
  std::vector<int> statuses() {
    std::vector<int> out;
    for (const auto &p : Engine().postsOf(MSG_OXSHARE_RACSTATUS)) {
      int32_t v;
      std::memcpy(&v, p.payload.data(), sizeof v);
      out.push_back(v);
    }
    return out;
  }
  ConsentDesk desk_;
};

enum Answer { kNone = -1, kDeny = 0, kAllow = 1 };
struct Step {
  int kind, sender, x;
  int result;
  Answer answer;  // the user's answer to the question the step opened, if any
};
struct Scenario {
  const char *name;
  uint64_t window;  // 0 whole display
  std::vector<Step> steps;
  int racEnabled, controller;
  std::vector<std::array<int, 3>> sent;  // commands to the peers
  std::vector<int> statuses;             // MSG_OXSHARE_RACSTATUS values
};

TEST_F(RemoteControlTest, HandshakeOnTheSharerWithConsent) {
  const Scenario scenarios[] = {
      {"request allowed", 0, {{8, 2, 0, 0, kAllow}}, 1, 2, {{24, 2, 0}}, {1 | 2 << 8}},
      {"request denied", 0, {{8, 2, 0, 0, kDeny}}, 0, -1, {}, {}},
      {"unanswered: a second request meanwhile is refused",
       0, {{8, 2, 0, 0, kNone}, {8, 3, 0, -1, kNone}}, 0, -1, {}, {}},
      {"single window: refused without a question", 77, {{8, 2, 0, -1, kNone}}, 0, -1, {}, {}},
      {"takeover allowed", 0, {{8, 2, 0, 0, kAllow}, {8, 3, 0, 0, kAllow}}, 1, 3,
       {{24, 2, 0}, {24, 3, 0}}, {1 | 2 << 8, 1 | 3 << 8}},
      {"takeover denied", 0, {{8, 2, 0, 0, kAllow}, {8, 3, 0, 0, kDeny}}, 1, 2, {{24, 2, 0}}, {1 | 2 << 8}},
      {"controller asks again: nothing changes", 0, {{8, 2, 0, 0, kAllow}, {8, 2, 0, 0, kNone}}, 1, 2,
       {{24, 2, 0}}, {1 | 2 << 8}},
      {"stop from the controller", 0, {{8, 2, 0, 0, kAllow}, {9, 2, 0, 0, kNone}}, 0, -1,
       {{24, 2, 0}, {25, 2, 0}}, {1 | 2 << 8, 0 | 2 << 8}},
      {"stop from another viewer refused", 0, {{8, 2, 0, 0, kAllow}, {9, 3, 0, -1, kNone}}, 1, 2,
       {{24, 2, 0}}, {1 | 2 << 8}},
      {"forged grant to the sharer refused", 0, {{24, 5, 5, -1, kNone}, {25, 5, 5, -1, kNone}}, 0, -1, {}, {}},
      {"share request while sharing refused", 0, {{40, 2, 0, -1, kNone}}, 0, -1, {}, {}},
  };
  for (const Scenario &sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Engine().reset();
    windows_.clear();
    desktop_->setWindows({});
    if (sc.window) addWindow(sc.window, "Editor", "doc", {0, 0, 400, 300});
    ASSERT_EQ(OxShare_SetSharedWindow(handle_, sc.window), 0);
    ASSERT_EQ(OxShare_StartShare(handle_, 1), 0);
    ASSERT_TRUE(WaitFor([] { return Engine().frameCount() > 0; }));
    for (const Step &st : sc.steps) {
      EXPECT_EQ(OxShare_IncomingRACcmd(handle_, st.kind, st.sender, st.x, 0), st.result) << "kind " << st.kind;
      if (st.answer != kNone) {
        EXPECT_TRUE(desk_.answer(st.answer == kAllow));
      }
    }
    std::vector<std::array<int, 3>> sent;
    for (auto c : Engine().racSent())
      if (c[0] == 24 || c[0] == 25) sent.push_back(c);
    EXPECT_EQ(sent, sc.sent);
    EXPECT_EQ(statuses(), sc.statuses);
    // Input is taken from the controller alone, and only while control is on.
    EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 0, sc.controller, 10, 10), sc.racEnabled ? 0 : -1);
    EXPECT_EQ(OxShare_StopShare(handle_), 0);
    // An answer after the stop changes nothing.
    while (desk_.answer(true)) {
    }
    EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 0, sc.controller, 10, 10), -1);
  }
}

// The Allow looks again at what is shared: a share switched to a single window while the
// question was open grants nothing; one still on the whole display grants.
TEST_F(RemoteControlTest, AllowChecksTheWholeDisplayIsStillShared) {
  for (const uint64_t switchedTo : {uint64_t(77), uint64_t(0)}) {
    SCOPED_TRACE(switchedTo);
    Engine().reset();
    windows_.clear();
    addWindow(77, "Editor", "doc", {0, 0, 400, 300});
    ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
    ASSERT_EQ(OxShare_IncomingRACcmd(handle_, 8, 2, 0, 0), 0);
    ASSERT_EQ(OxShare_SetSharedWindow(handle_, switchedTo), 0);
    ASSERT_TRUE(desk_.answer(true));
    const bool granted = switchedTo == 0;
    using Sent = std::vector<std::array<int, 3>>;
    const Sent want = granted ? Sent{{24, 2, 0}} : Sent{};
    EXPECT_EQ(Engine().racSent(), want);
    EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 0, 2, 10, 10), granted ? 0 : -1);
    EXPECT_EQ(OxShare_StopShare(handle_), 0);
  }
}

// A share stop run in the window between an allowed request's checks and its grant.
int g_stopHandle = -1;
std::thread g_stopper;
std::atomic<bool> g_stopped{false};
void StopInTheGrantWindow() {
  g_stopper = std::thread([] {
    OxShare_StopShare(g_stopHandle);
    g_stopped = true;
  });
  // The stop's chance to finish inside the window; a grant made as one step with its checks
  // keeps it waiting until the grant is done.
  WaitFor([] { return g_stopped.load(); }, std::chrono::milliseconds(300));
}

// An Allow that meets a share stop: control does not outlive the share, and the next share
// starts with no controller, so the peer is asked about again.
TEST_F(RemoteControlTest, AllowRacingAShareStopLeavesNoControl) {
  ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
  ASSERT_EQ(OxShare_IncomingRACcmd(handle_, 8, 2, 0, 0), 0);
  g_stopHandle = handle_;
  g_stopped = false;
  OxShareRAC_SetGrantHook(StopInTheGrantWindow);
  ASSERT_TRUE(desk_.answer(true));
  OxShareRAC_SetGrantHook(nullptr);
  ASSERT_TRUE(g_stopper.joinable());
  g_stopper.join();
  ASSERT_TRUE(g_stopped);

  // Nothing the peer sends reaches the stopped share's desktop, and the peers heard the end.
  EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 6, 2, 'p', 0), -1);
  EXPECT_EQ(OxEventBrokerSendKeyboardEvent('p', 0, 0), -1);
  EXPECT_TRUE(injected().empty());
  std::vector<std::array<int, 3>> sent;
  for (auto c : Engine().racSent())
    if (c[0] == 24 || c[0] == 25) sent.push_back(c);
  EXPECT_TRUE(sent.empty() || sent.back()[0] == 25) << sent.size();

  // The next share: the peer's input is refused, and its request is a new question.
  ASSERT_EQ(OxShare_StartShare(handle_, 1), 0);
  EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 0, 2, 10, 10), -1);
  EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 8, 2, 0, 0), 0);
  EXPECT_EQ(desk_.asked.size(), 2u);
  EXPECT_TRUE(injected().empty());
}

TEST_F(RemoteControlTest, ControlStateFollowsGrantAndEnd) {
  ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
  ASSERT_EQ(OxShare_IncomingRACcmd(handle_, 8, 2, 0, 0), 0);
  EXPECT_TRUE(Engine().racSent().empty());  // nothing before the user answers
  ASSERT_TRUE(desk_.answer(true));
  EXPECT_EQ(Engine().encoderSets, std::vector<int>{1});
  // The own pointer is hidden at the peers once control starts.
  ASSERT_FALSE(Engine().texts().empty());
  EXPECT_NE(Engine().texts().back().find("D"), std::string::npos);
  // A newcomer hears who controls; the controller leaving ends control.
  EXPECT_EQ(OxShare_RACParticipantListChange(handle_, 4, 1), 0);
  EXPECT_EQ(Engine().racSent().back(), (std::array<int, 3>{24, 2, 0}));
  EXPECT_EQ(OxShare_RACParticipantListChange(handle_, 2, 0), 0);
  EXPECT_EQ(Engine().racSent().back(), (std::array<int, 3>{25, 2, 0}));
  EXPECT_EQ(statuses().back(), 0 | 2 << 8);
  EXPECT_EQ(Engine().encoderSets, (std::vector<int>{1, 0}));
  EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 0, 2, 10, 10), -1);
  // The sharer ends control itself.
  ASSERT_EQ(OxShare_IncomingRACcmd(handle_, 8, 3, 0, 0), 0);
  ASSERT_TRUE(desk_.answer(true));
  EXPECT_EQ(OxShare_RequestRACStartStop(handle_, 0), 0);
  EXPECT_EQ(Engine().racSent().back(), (std::array<int, 3>{25, 3, 0}));
  EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 0, 3, 10, 10), -1);
}

TEST_F(RemoteControlTest, ViewerMirrorsGrantsAndAsks) {
  ASSERT_EQ(OxShare_StartShare(handle_, 0), 0);
  GlobalParams.ownParticipantIndex = 2;
  struct Case {
    const char *name;
    int kind, x;
    int result;
    int status;  // posted, or -1 none
  } cases[] = {
      {"grant to me", 24, 2, 0, 2 * 256 + 1},
      {"revoked", 25, 2, 0, 0},
      {"grant to another", 24, 3, 0, 3 * 256 + 1},
      {"input on a viewer refused", 0, 0, -1, -1},
      {"request on a viewer refused", 8, 0, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Engine().reset();
    EXPECT_EQ(OxShare_IncomingRACcmd(handle_, c.kind, 0, c.x, 0), c.result);
    const std::vector<int> st = statuses();
    if (c.status < 0) {
      EXPECT_TRUE(st.empty());
    } else {
      EXPECT_EQ(st, std::vector<int>{c.status});
    }
  }
  // Another controls: asking sends 8. Then I control: giving up sends 9.
  Engine().reset();
  EXPECT_EQ(OxShare_RequestRACStartStop(handle_, 1), 0);
  OxShare_IncomingRACcmd(handle_, 24, 0, 2, 0);
  EXPECT_EQ(OxShare_RequestRACStartStop(handle_, 1), 0);  // already mine: nothing
  EXPECT_EQ(OxShare_RequestRACStartStop(handle_, 0), 0);
  EXPECT_EQ(Engine().racSent(), (std::vector<std::array<int, 3>>{{8, 0, 0}, {9, 0, 0}}));
  EXPECT_TRUE(desk_.open.empty());
}

// A participant that joins during a controlled share may get the sharer's grant before its
// own share runs: it keeps who controls, and the share that starts then knows it.
TEST_F(RemoteControlTest, ViewerTakesAGrantBeforeItsShareRuns) {
  GlobalParams.ownParticipantIndex = 2;
  EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 24, 0, 2, 0), 0);
  EXPECT_EQ(statuses(), std::vector<int>{2 * 256 + 1});
  ASSERT_EQ(OxShare_StartShare(handle_, 0), 0);
  // I control already: asking again sends nothing, giving up sends 9.
  EXPECT_EQ(OxShare_RequestRACStartStop(handle_, 1), 0);
  EXPECT_EQ(OxShare_RequestRACStartStop(handle_, 0), 0);
  EXPECT_EQ(Engine().racSent(), (std::vector<std::array<int, 3>>{{9, 0, 0}}));
  Engine().reset();
  EXPECT_EQ(OxShare_StopShare(handle_), 0);
  EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 25, 0, 2, 0), 0);
  EXPECT_EQ(statuses(), std::vector<int>{0});
}

TEST_F(RemoteControlTest, ShareRequestNeedsConsent) {
  GlobalParams.ownParticipantIndex = 1;
  EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 40, 0, 2, 0), -1);  // asks someone else
  ASSERT_EQ(OxShare_IncomingRACcmd(handle_, 40, 0, 1, 0), 0);
  ASSERT_TRUE(desk_.answer(false));
  EXPECT_TRUE(Engine().postsOf(MSG_OXGUI_START_OXSHARE).empty());
  ASSERT_EQ(OxShare_IncomingRACcmd(handle_, 40, 0, 1, 0), 0);
  ASSERT_TRUE(desk_.answer(true));
  const auto posts = Engine().postsOf(MSG_OXGUI_START_OXSHARE);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].payload, std::vector<uint8_t>(8, 0));  // the whole display
}

TEST_F(RemoteControlTest, WithoutAnAskerEverythingIsDenied) {
  OxShare_SetConsentAsker(nullptr);
  ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
  EXPECT_EQ(OxShare_IncomingRACcmd(handle_, 8, 2, 0, 0), -1);
  EXPECT_TRUE(Engine().racSent().empty());
}

TEST_F(RemoteControlTest, InjectedEventStream) {
  ASSERT_NO_FATAL_FAILURE(StartSendingDisplay());
  ASSERT_EQ(OxShare_IncomingRACcmd(handle_, 8, 2, 0, 0), 0);
  ASSERT_TRUE(desk_.answer(true));
  const uint64_t firstLine = g_LogInd.load();
  struct Cmd {
    int kind, sender, x, y, result;
  } cmds[] = {
      {0, 2, 500, 500, 0},      // move to the middle of 1000 x 500
      {11, 2, 500, 500, 0},     // left down, no move
      {11, 2, 600, 500, 0},     // held: moved
      {0, 2, 600, 500, 0},      // left up
      {12, 2, 600, 500, 0},     // right down
      {0, 2, 5000, 2000, 0},    // right up at the clamped corner
      {0, 3, 10, 10, -1},       // not the controller
      {13, 2, 65416, 0, 0},     // -120: one line back
      {13, 2, 60, 0, 0},        // less than a notch: nothing
      {13, 2, 360, 0, 0},       // three lines
      {6, 2, 0, 0x0241, 0},     // Shift + A
      {7, 2, 0, 0x0241, 0},
      {6, 2, 0, 0x0210, 0},     // Shift alone: nothing
      {6, 2, 0, 0x0C0D, 0},     // Control + Alt + Enter
      {6, 2, 0xE9, 0, 0},       // a character
      {7, 2, 0xE9, 0, 0},
      {14, 2, 0, 0, -1},        // no such button set
  };
  for (const Cmd &c : cmds)
    EXPECT_EQ(OxShare_IncomingRACcmd(handle_, c.kind, c.sender, c.x, c.y), c.result) << c.kind << " " << c.x;
  const std::vector<std::string> want = {
      "move 500,250",   "left down 500,250", "move 600,250", "left up 600,250",
      "right down 600,250", "right up 1000,500", "wheel -1", "wheel 3",
      "key 30 down mods 1", "key 30 up mods 1", "key 28 down mods 6",
      "char U+00E9 down", "char U+00E9 up",
  };
  EXPECT_EQ(injected(), want);
  // Keys reach the log only as a mark.
  for (uint64_t n = firstLine; n < g_LogInd.load(); ++n) {
    char line[kLogLineSize];
    LogReadSlot(LogSlotOf(n), line);
    if (std::strstr(line, "upnotdown") == nullptr) continue;
    EXPECT_EQ(std::strstr(line, "41"), nullptr) << line;
    EXPECT_EQ(std::strstr(line, "e9"), nullptr) << line;
  }
  // Stopping the share stops injection.
  EXPECT_EQ(OxShare_StopShare(handle_), 0);
  EXPECT_EQ(OxEventBrokerSendMouseEvent(1, 1, 0), -1);
  EXPECT_EQ(OxEventBrokerSendKeyboardEvent('a', 0, 0), -1);
}

}  // namespace
