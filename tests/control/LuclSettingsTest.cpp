// LuclSM's "set" and "get" of attributes and the settings commands kept in GlobalParams.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "LuclSMTestSupport.h"
#include "app/GlobalParams.h"
#include "app/MessageTypes.h"
#include "vuda/codec/share_service.h"

namespace {

using lucltest::LuclSMFixture;
using lucltest::Posted;

class LuclSettingsTest : public LuclSMFixture {
 protected:
  void SetUp() override {
    // GlobalParams is one object for the whole process, so it is cleared before each test.
    // DisplayNameIsAnsweredOnlyWhenActive, for one, relies on an empty displayName at its start.
    GlobalParams_Clear();
    LuclSMFixture::SetUp();
  }
  // Gives the {id, msg} pairs recorded since the last Take(), in order. Taking empties the
  // recorder, so a second call shows only later posts, and a test calls it once per command.
  std::vector<std::pair<int, int>> Posts() {
    std::vector<std::pair<int, int>> out;
    for (const Posted &p : recorder_.Take()) out.emplace_back(p.id, p.msg);
    return out;
  }
};

// The rows share one state machine and run in order, so a row may build on the values left by the
// one before it. Moving or removing a row can change what the next must expect.
TEST_F(LuclSettingsTest, SetInActiveStoresAndPosts) {
  struct Case {
    const char *name;
    const char *xml;
    // Evaluated after the command has been handled; it reads GlobalParams directly, so it also
    // proves that a refused value left the old one in place.
    std::function<bool()> stored;
    // The exact posts in order; an empty list demands that the command posts nothing.
    std::vector<std::pair<int, int>> posts;
  };
  // The wide height is clamped to 90..16384 and posts a refresh even when the clamped result is
  // the old value: 16385 after 16384 stores 16384 and still posts. The displayed size posts only
  // on a change: 640x480 posts, then 640*480 is read as the same size and stays silent. A size
  // lacking its height or with a zero width is dropped whole, so 640 and 480 survive both rows.
  const Case cases[] = {
      {"wide height below the floor", "<set wideheight='50'/>", [] { return GlobalParams.wideHeight == 90; },
       {{SM_ID_CALLSM, MSG_OXGUI_REFRESH_STATE}}},
      {"wide height kept", "<set wideheight='91'/>", [] { return GlobalParams.wideHeight == 91; },
       {{SM_ID_CALLSM, MSG_OXGUI_REFRESH_STATE}}},
      {"wide height at the ceiling", "<set wideheight='16384'/>", [] { return GlobalParams.wideHeight == 16384; },
       {{SM_ID_CALLSM, MSG_OXGUI_REFRESH_STATE}}},
      {"wide height past the ceiling", "<set wideheight='16385'/>", [] { return GlobalParams.wideHeight == 16384; },
       {{SM_ID_CALLSM, MSG_OXGUI_REFRESH_STATE}}},
      {"wide height past int", "<set wideheight='99999999999'/>", [] { return GlobalParams.wideHeight == 16384; },
       {{SM_ID_CALLSM, MSG_OXGUI_REFRESH_STATE}}},
      {"negative wide height", "<set wideheight='-2147483648'/>", [] { return GlobalParams.wideHeight == 90; },
       {{SM_ID_CALLSM, MSG_OXGUI_REFRESH_STATE}}},
      {"referer without query and fragment", "<set urlreferer='https://a.example/p?q=1#f'/>",
       [] { return std::strcmp(GlobalParams.urlReferer, "https://a.example/p") == 0; }, {}},
      {"referer without fragment", "<set urlreferer='https://a.example/p#f'/>",
       [] { return std::strcmp(GlobalParams.urlReferer, "https://a.example/p") == 0; }, {}},
      {"colour in hexadecimal", "<set mycolor='ff0000'/>",
       [] { return GlobalParams.annotationColour == 0xFF0000u && GlobalParams.myColour == 0xFF0000u; }, {}},
      {"displayed size", "<set displayedsize='640x480'/>",
       [] { return GlobalParams.displayedFrameSize[0] == 640 && GlobalParams.displayedFrameSize[1] == 480; },
       {{SM_ID_CALLSM, MSG_OXMEDIAVIDEO_DISPLAYEDFRAMESIZE}}},
      {"displayed size unchanged", "<set displayedsize='640*480'/>",
       [] { return GlobalParams.displayedFrameSize[0] == 640 && GlobalParams.displayedFrameSize[1] == 480; }, {}},
      {"displayed size without height", "<set displayedsize='320'/>",
       [] { return GlobalParams.displayedFrameSize[0] == 640; }, {}},
      {"displayed size with zero width", "<set displayedsize='0x240'/>",
       [] { return GlobalParams.displayedFrameSize[1] == 480; }, {}},
      {"startup profile", "<set startupprofile='mhd'/>", [] { return GlobalParams.localVideoProfile == 2; }, {}},
      {"unknown startup profile", "<set startupprofile='xx'/>", [] { return GlobalParams.localVideoProfile == 1; },
       {}},
      {"share overlay off", "<set shareoverlay='0'/>", [] { return GlobalParams.shareOverlayOff == 1; }, {}},
      {"snapshot window", "<set showsnapshotwindow='5'/>", [] { return GlobalParams.lockMode == 1; }, {}},
      {"call window shown", "<set showcallwindow='1'/>", [] { return GlobalParams.showCallWindow == 1; },
       {{SM_ID_CALLSM, MSG_OXGUI_SHOWHIDECALLWINDOW}}},
      {"window title", "<set callwindowtitle='Support'/>",
       [] { return std::strcmp(GlobalParams.windowTitle, "Support") == 0; }, {}},
      {"startup size", "<set startupsize='wide'/>",
       [] { return std::strcmp(GlobalParams.startupSize, "wide") == 0; }, {}},
      {"test mode", "<set testmode='3'/>", [] { return GlobalParams.testMode == 3u; }, {}},
  };
  ToActive();
  Drain();
  // Discards the posts made on the way to the active state; otherwise the first row would be
  // compared with them as well.
  recorder_.Take();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Command(c.xml);
    // The drain has to come before the two checks below, which look at what the handled command
    // left behind.
    EXPECT_EQ(DrainStatuses(), std::vector<std::string>{}) << "only displayname is answered";
    EXPECT_TRUE(c.stored());
    EXPECT_EQ(Posts(), c.posts);
  }
}

// The same command is sent on both sides of the registration: while only connected it is neither
// stored nor answered, and once active it is stored and echoed as a status.
TEST_F(LuclSettingsTest, DisplayNameIsAnsweredOnlyWhenActive) {
  ToConnected();
  Command("<set displayname='Ann'/>");
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{});
  EXPECT_STREQ(GlobalParams.displayName, "");
  PostMsg(MSG_MONITOR_CONNECTED);
  // Takes the readiness status off the queue, so that the next drain holds nothing but the answer
  // to the name.
  ASSERT_EQ(Next(), "<readyforauthentication/>");
  Command("<set displayname='Ann'/>");
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<set displayname='Ann'/>"});
  EXPECT_STREQ(GlobalParams.displayName, "Ann");
}

// Unlike displayname, the version is accepted before there is a connection.
TEST_F(LuclSettingsTest, VersionBeforeRegistrationIsStoredAndLogged) {
  ToNotConnected();
  Command("<set version='2.0.1'/>");
  Drain();
  EXPECT_STREQ(GlobalParams.pageVersion, "2.0.1");
  // The expected text spells out the state, the message and the handler chain, so renaming any of
  // them in the log breaks this test. The count of 1 also rules out a line logged twice.
  EXPECT_EQ(enginetest::CountLogLines(
                "INFO_OXSM : LuclSM : ST_LUCL_NOTCONNECTED : MSG_LUCL_GETCMD : lucl_Set : lucl_Attribute_Version : 2.0.1"),
            1);
}

// Answers have the form of a "set" element, the same shape that the page uses for its own
// commands.
TEST_F(LuclSettingsTest, GetAnswersToTheAskingConnection) {
  struct Case {
    const char *name;
    const char *xml;
    std::vector<std::string> answers;
  };
  ToActive();
  Command("<set displayname='Ann'/>");
  // Drops the echo of the name just set, which would otherwise be counted as an answer to the
  // first "get".
  DrainStatuses();
  const Case cases[] = {
      {"version", "<get type='version'/>", {"<set version='9.6.4436'/>"}},
      {"display name", "<get type='displayname'/>", {"<set displayname='Ann'/>"}},
      {"levels without a call", "<get type='levels'/>", {"<set levels='0,0,0'/>"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Command(c.xml, 1);
    EXPECT_EQ(DrainStatuses(), c.answers);
  }
}

// Ids count from zero and index the table directly: 6 lands in LocalizedStrings[6], the last slot,
// and 7 is the first id to be ignored.
TEST_F(LuclSettingsTest, LocalizationKeepsItsSevenTexts) {
  ToActive();
  Command("<localization id='6'>NO VIDEO</localization>");
  Command("<localization id='7'>OUT OF RANGE</localization>");
  Drain();
  EXPECT_STREQ(LocalizedStrings[6], "NO VIDEO");
  // Searches every slot, so a text with a bad id that was clamped or wrapped into another entry
  // would be found too.
  for (int i = 0; i < kLocalizedStringCount; i++) EXPECT_EQ(std::strstr(LocalizedStrings[i], "OUT OF RANGE"), nullptr);
}

TEST(LuclVoiceProcessing, TextGivesMode) {
  struct Case {
    const char *text;
    int mode;
  };
  // Words and digits are both understood: "on" and "2" give 2. Null, empty text and numbers
  // outside the range, such as "3" and "-1", fall back to 0.
  const Case cases[] = {{nullptr, 0}, {"", 0}, {"auto", 0}, {"off", 1}, {"on", 2}, {"2", 2}, {"3", 0}, {"-1", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // No row expects 7, so a call that leaves the field untouched fails even where the expected
    // mode is 0.
    GlobalParams.voiceProcessingMode = 7;
    LuclSM_SetAudioVoiceProcessingMode(c.text);
    EXPECT_EQ(GlobalParams.voiceProcessingMode, c.mode);
  }
}

}  // namespace

namespace {

// Filled by RecordVBMode, a plain function with no access to the fixture. The list therefore
// outlives a test and SetUp has to empty it.
std::vector<int> g_vbModes;
int RecordVBMode(int mode) {
  g_vbModes.push_back(mode);
  return 0;
}

class LuclEffectsTest : public LuclSettingsTest {
 protected:
  void SetUp() override {
    // The hook and its list are made ready before the base SetUp, so a mode set during start-up
    // would be recorded here and not mixed with those of the previous test.
    services_.setVBMode = RecordVBMode;
    g_vbModes.clear();
    LuclSettingsTest::SetUp();
  }
};

}  // namespace

// "vbmode" names the background mode; "vbparams" stores the levels it carries and re-applies
// the mode in force.
TEST_F(LuclEffectsTest, ModesAndLevelsReachTheEffects) {
  struct Case {
    const char *xml;
    // The value the hook must receive, exactly once per command; "vbparams" passes -1, which is
    // how it asks for the mode in force again.
    int mode;
    EffectLevels levels;
  };
  // Levels arrive as percentages and are stored as fractions, blur='30' giving 0.3, while speed is
  // stored as it is. An attribute that is not given keeps its level: the second "vbparams" row
  // still has blur 0.3 from the first. A given 0 is a real value, as the last row shows. Mode
  // names are case-sensitive, so 'Blur' ends as mode 0, like an empty name.
  const Case cases[] = {
      {"<set vbmode='blur'/>", 1, {0.5f, 0, 0, 0, 0, 0}},
      {"<set vbmode='picture'/>", 2, {0.5f, 0, 0, 0, 0, 0}},
      {"<set vbmode='denoise'/>", 3, {0.5f, 0, 0, 0, 0, 0}},
      {"<set vbmode='denoiseface'/>", 4, {0.5f, 0, 0, 0, 0, 0}},
      {"<set vbmode='Blur'/>", 0, {0.5f, 0, 0, 0, 0, 0}},
      {"<set vbmode=''/>", 0, {0.5f, 0, 0, 0, 0, 0}},
      {"<vbparams blur='30'/>", -1, {0.3f, 0, 0, 0, 0, 0}},
      {"<vbparams beauty='20' color='40' denoise='60' zoom='80' speed='2'/>", -1, {0.3f, 0.2f, 0.4f, 0.6f, 0.8f, 2}},
      {"<vbparams blur='0' speed='0'/>", -1, {0, 0.2f, 0.4f, 0.6f, 0.8f, 0}},
  };
  // A blur of 0.5 to begin with lets the "vbmode" rows show that changing the mode leaves the
  // levels alone.
  GlobalParams.effectLevels = EffectLevels{0.5f, 0, 0, 0, 0, 0};
  // Before the registration, "vbmode" does nothing.
  ToConnected();
  Command("<set vbmode='blur'/>");
  Drain();
  EXPECT_EQ(g_vbModes, std::vector<int>{});
  PostMsg(MSG_MONITOR_CONNECTED);
  ASSERT_EQ(Next(), "<readyforauthentication/>");
  Drain();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    g_vbModes.clear();
    Command(c.xml);
    Drain();
    EXPECT_EQ(g_vbModes, std::vector<int>{c.mode});
    const EffectLevels &l = GlobalParams.effectLevels;
    EXPECT_FLOAT_EQ(l.blurPower, c.levels.blurPower);
    EXPECT_FLOAT_EQ(l.beautification, c.levels.beautification);
    EXPECT_FLOAT_EQ(l.colourCorrection, c.levels.colourCorrection);
    EXPECT_FLOAT_EQ(l.denoise, c.levels.denoise);
    EXPECT_FLOAT_EQ(l.smartZoom, c.levels.smartZoom);
    EXPECT_EQ(l.segmentationPreset, c.levels.segmentationPreset);
  }
}

namespace {

int g_fpsUpdates = 0;
// Not a counter like its neighbours: it is the answer computeBrowserOffsets gives, chosen by each
// row of the lock test.
int g_offsetsChanged = 0;
std::vector<int> g_offsetHeights;
int g_titleRequests = 0;

class LuclShareCommandsTest : public LuclSettingsTest {
 protected:
  void SetUp() override {
    services_.shareUpdateFps = [] { return ++g_fpsUpdates, 0; };
    // Knows two windows by their exact pattern and returns 0 for everything else, which stands for
    // no such window.
    services_.getBrowserHandle = [](const char *pattern) -> uint64_t {
      return std::strcmp(pattern, "Browser") == 0 ? 0x1234 : std::strcmp(pattern, "Other") == 0 ? 0x5678 : 0;
    };
    services_.computeBrowserOffsets = [](int h) {
      g_offsetHeights.push_back(h);
      return g_offsetsChanged;
    };
    services_.getExternalProcessTitle = [] { ++g_titleRequests; };
    g_fpsUpdates = g_offsetsChanged = g_titleRequests = 0;
    g_offsetHeights.clear();
    LuclSettingsTest::SetUp();
    // The share module lives between the base SetUp and TearDown and is closed first, in reverse
    // order. SHARE_Current() is used by the tests only in that span.
    SHARE_Init();
  }
  void TearDown() override {
    SHARE_Close();
    LuclSettingsTest::TearDown();
  }
};

}  // namespace

// Two parameter sets (normal, remote control): the engine keeps fields of -1; the capture
// rate is kept only above 0; another set index is refused before anything is written.
TEST_F(LuclShareCommandsTest, ScreenShareParamsReachTheEngineAndTheCaptureRate) {
  struct Case {
    const char *xml;
    // The set read back afterwards, not always the one named in the command: the refused rows look
    // at set 1 to show that it still holds the first row's values.
    int set;
    ShareEncoderParams engine;  // of `set` afterwards
    int fps[2];
    // An accepted command asks for one update even if its rate is ignored, as with fps='-1'; a
    // refused one asks for none.
    int updates;
  };
  const ShareEncoderParams d0 = kShareDefaultParams[0];
  const Case cases[] = {
      {"<screenshareparams rac='1' brfactor='2000' fps='15' mode='1' overshoot='50'/>", 1, {2000, 15, 1, 50}, {7, 15}, 1},
      {"<screenshareparams rac='0' fps='12'/>", 0, {d0.pixelsPerKbps, 12, d0.mode, d0.overshoot}, {12, 15}, 1},
      {"<screenshareparams rac='0' fps='-1' mode='3'/>", 0, {d0.pixelsPerKbps, 12, 3, d0.overshoot}, {12, 15}, 1},
      {"<screenshareparams rac='0' fps='0'/>", 0, {d0.pixelsPerKbps, 12, 3, d0.overshoot}, {12, 15}, 1},
      {"<screenshareparams rac='2' fps='30'/>", 1, {2000, 15, 1, 50}, {12, 15}, 0},
      {"<screenshareparams rac='-1' fps='30'/>", 1, {2000, 15, 1, 50}, {12, 15}, 0},
      {"<screenshareparams fps='30'/>", 1, {2000, 15, 1, 50}, {12, 15}, 0},
  };
  // A rate that no row sends, so the first row's {7, 15} proves that writing set 1 leaves set 0
  // alone.
  GlobalParams.shareFps[0] = GlobalParams.shareFps[1] = 7;
  ToActive();
  Drain();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xml);
    g_fpsUpdates = 0;
    Command(c.xml);
    Drain();
    const ShareEncoderParams p = SHARE_Current()->EncoderParameters(c.set);
    EXPECT_EQ(p.pixelsPerKbps, c.engine.pixelsPerKbps);
    EXPECT_EQ(p.frameRate, c.engine.frameRate);
    EXPECT_EQ(p.mode, c.engine.mode);
    EXPECT_EQ(p.overshoot, c.engine.overshoot);
    EXPECT_EQ(GlobalParams.shareFps[0], c.fps[0]);
    EXPECT_EQ(GlobalParams.shareFps[1], c.fps[1]);
    EXPECT_EQ(g_fpsUpdates, c.updates);
  }
}

TEST_F(LuclShareCommandsTest, SetLockOnWindowFollowsTheBrowserWindow) {
  struct Case {
    const char *name;
    const char *xml;
    int offsetsChanged;
    uint64_t locked;
    std::vector<int> heights;  // asked offsets for
    std::vector<std::pair<int, int>> posts;
  };
  const std::vector<std::pair<int, int>> refresh = {{SM_ID_CALLSM, MSG_OXGUI_REFRESH_LOCKWINDOW}};
  // A refresh is posted when the locked window changes or when the hook reports new offsets. The
  // repeated 700 is silent, 650 with changed offsets posts, and 'Other' posts although its offsets
  // did not change. An unknown window keeps the old lock and never asks for offsets. Empty text
  // unlocks, and a second unlock has nothing to announce.
  const Case cases[] = {
      {"first lock", "<setlockonwindow h='700'>Browser</setlockonwindow>", 0, 0x1234, {700}, refresh},
      {"same window, same offsets", "<setlockonwindow h='700'>Browser</setlockonwindow>", 0, 0x1234, {700}, {}},
      {"same window, new offsets", "<setlockonwindow h='650'>Browser</setlockonwindow>", 1, 0x1234, {650}, refresh},
      {"no such window", "<setlockonwindow h='650'>Nothing</setlockonwindow>", 1, 0x1234, {}, {}},
      {"another window", "<setlockonwindow h='600'>Other</setlockonwindow>", 0, 0x5678, {600}, refresh},
      {"unlocked", "<setlockonwindow h='600'></setlockonwindow>", 0, 0, {}, refresh},
      {"unlocked again", "<setlockonwindow h='600'></setlockonwindow>", 0, 0, {}, {}},
  };
  ToActive();
  Drain();
  recorder_.Take();
  // Planted as a leftover for the first row, which locks from no window, to wipe.
  GlobalParams.lockedWindowRect[2] = 99;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_offsetHeights.clear();
    g_offsetsChanged = c.offsetsChanged;
    Command(c.xml);
    Drain();
    EXPECT_EQ(GlobalParams.lockedWindowId, c.locked);
    EXPECT_EQ(g_offsetHeights, c.heights);
    EXPECT_EQ(Posts(), c.posts);
  }
  // A lock area left from an earlier lock is cleared when a window is locked from none.
  EXPECT_EQ(GlobalParams.lockedWindowRect[2], 0);
  // Bound to the share viewer: nothing changes.
  GlobalParams.lockMode = 3;
  // The last row left nothing locked, so an accepted command would show up as 0x1234 and a
  // refresh.
  Command("<setlockonwindow h='700'>Browser</setlockonwindow>");
  Drain();
  EXPECT_EQ(GlobalParams.lockedWindowId, 0u);
  EXPECT_EQ(Posts(), (std::vector<std::pair<int, int>>{}));
}

// The state machine only passes the request on: no status comes from it, and the hook is called
// once.
TEST_F(LuclShareCommandsTest, ProcessWindowTitleIsAnsweredByTheShareModule) {
  ToActive();
  Drain();
  Command("<get type='processwindowtitle'/>");
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{});
  EXPECT_EQ(g_titleRequests, 1);
}
