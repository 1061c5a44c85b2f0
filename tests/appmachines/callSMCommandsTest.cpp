// The commands of a running call: engine calls, window data and statuses per message;
// snapshot path cleaning; conference controls inside and outside a conference.
#include <functional>

#include "control/LuclCodec.h"

#include "CallTestSupport.h"

namespace {

using calltest::CallFixture;
using calltest::Pushed;
using calltest::SeenStatus;

// Each test puts a call into the running state, sends it a message the way the page, window or
// engine would, and compares what the fakes recorded: engine lines from media_, window data from
// gui_, and page statuses from gsm_.lucl. Reading a record with Take also empties it, so a test
// has to read a record before EndAndReap throws the rest away.
class CommandTest : public CallFixture {
 public:
  callSM *Running(int type = CALLTYPE_PHONE) { return RunningCall(0, type); }
  // Lets a table run many calls on one fixture. The end status has to be handled before gSM is
  // told to reap, hence the Settle between the two. The closing Takes drop whatever the ending
  // itself produced, which would otherwise show up in the next row's comparison.
  void EndAndReap() {
    Status(CALLSTATUS_ENDED);
    Settle();
    Post(SM_ID_GSM, calltest::kReap);
    Settle();
    gsm_.lucl.Take();
    media_.Take();
    gui_.TakePushed();
  }
  // Takes the engine lines without the two kinds that window layout and frame set-up send on their
  // own, so a row lists just what its command caused. The filtered lines are lost as well: a test
  // that cares about setVideoSize must read media_ itself, as the frame size table does.
  std::vector<std::string> Engine() {
    std::vector<std::string> out;
    // rfind with position 0 can match at the start of the line and nowhere else, which makes it a
    // prefix test.
    for (const std::string &l : media_.Take())
      if (l.rfind("setVideoSize", 0) != 0 && l.rfind("videoUpdateCallBack", 0) != 0) out.push_back(l);
    return out;
  }
};

// Backslashes count as slashes, leading slashes are dropped, and the characters : " * < > ? |
// become underscores. A path with a component that is exactly "." or ".." is refused with null.
// Dots inside a longer name are allowed, so "a..b/c" and "..." pass unchanged.
TEST_F(CommandTest, SnapshotPathCleaning) {
  struct Case {
    const char *in;
    const char *out;  // null: refused
  };
  // The refusal has to hold after the separators are normalised: two backslashes followed by ".."
  // reduce to a bare "..", and "..\x" is the same path as "../x". The last row keeps apart the two
  // results that are easy to mix up: an empty path is accepted and stays empty, it is not refused.
  const Case cases[] = {
      {"\\dir\\shot:1", "dir/shot_1"},
      {"a\"b*c<d>e?f|g", "a_b_c_d_e_f_g"},
      {"///x/y.jpg", "x/y.jpg"},
      {"...", "..."},
      {"a..b/c", "a..b/c"},
      {"..\\x", nullptr},
      {"a/../b", nullptr},
      {"/./x", nullptr},
      {"a/..", nullptr},
      {"\\\\..", nullptr},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    char buffer[256] = {};
    // The function takes a writable buffer, so it gets a fresh copy of the case instead of the
    // table's string literal.
    std::snprintf(buffer, sizeof buffer, "%s", c.in);
    const char *out = callSM_CleanPath(buffer);
    if (c.out == nullptr) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.out);
    }
  }
}

// Follows a snapshot request from the message to the window. A path the cleaning refuses must push
// nothing at all, not an empty or shortened path; an accepted one arrives with the target as the
// first value and the cleaned path as the second.
TEST_F(CommandTest, SnapshotReachesTheWindowOnlyInsideThePicturesFolder) {
  Running();
  struct Case {
    int message;
    const char *path;
    CallWindowInfo kind;
    bool pushed;
  };
  // Both messages carry the same request struct; the message alone decides whether the window is
  // told to save the video or the share.
  const Case cases[] = {{MSG_OXGUI_SAVE_VIDEO, "\\dir\\shot:1", CallWindowInfo::VideoSave, true},
                        {MSG_OXGUI_SAVE_OXSHARE, "share", CallWindowInfo::ShareSave, true},
                        {MSG_OXGUI_SAVE_VIDEO, "../../etc/x", CallWindowInfo::VideoSave, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    callSnapshot_t request{};
    request.target = -1;
    std::snprintf(request.path, sizeof request.path, "%s", c.path);
    Call(c.message, &request, sizeof request);
    Settle();
    const auto pushed = gui_.TakePushed();
    // An assertion and not an expectation, because pushed[0] is read below and would be out of
    // range on an empty list.
    ASSERT_EQ(pushed.size(), c.pushed ? 1u : 0u);
    if (c.pushed) {
      EXPECT_EQ(pushed[0].kind, c.kind);
      EXPECT_EQ(pushed[0].values[0].toInt(), -1);
    }
  }
  // The example of the path rules.
  callSnapshot_t request{};
  std::snprintf(request.path, sizeof request.path, "\\dir\\shot:1");
  Call(MSG_OXGUI_SAVE_VIDEO, &request, sizeof request);
  Settle();
  const auto pushed = gui_.TakePushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].values[1].toString().toStdString(), "dir/shot_1");
  EndAndReap();
}

// Each row runs in a call of its own and lists the complete engine and status output. An
// additional call, a missing one or a changed order fails the row, and an empty list means that
// side must stay silent.
TEST_F(CommandTest, RunningCallCommandTable) {
  struct Row {
    const char *name;
    std::function<void(CommandTest &)> post;
    std::vector<std::string> engine;
    std::vector<std::string> statuses;
  };
  // A callControl line reads as the command code in hex, the call id (5 for the running call) and
  // a parameter, which is 255 except for the share start rows, where it carries flags.
  const Row rows[] = {
      {"video start", [](CommandTest &t) { t.Call(MSG_OXGUI_VIDEO_START); },
       {"checkAutoPortraitProfile", "callControl 4300 5 255"}, {}},
      {"video stop", [](CommandTest &t) { t.Call(MSG_OXGUI_VIDEO_STOP); }, {"callControl 4400 5 255"}, {}},
      {"pause", [](CommandTest &t) { t.Int(MSG_OXGUI_VIDEO_PAUSERESUME, 1); }, {"pauseSendVideo 1"}, {}},
      {"record start",
       [](CommandTest &t) {
         callRecordStart_t r{};
         r.recordingSpec = 13;
         std::snprintf(r.url, sizeof r.url, "https://rec.example/x");
         t.Call(MSG_OXGUI_RECORD_START, &r, sizeof r);
       },
       {"startRecording https://rec.example/x 13"}, {}},
      {"record stop, pause, resume",
       [](CommandTest &t) {
         // Three commands in one row also pin their order: stop gives 4e3b, pause 4e3c and resume
         // 4e3d, in the sequence they were posted.
         t.Call(MSG_OXGUI_RECORD_STOP);
         t.Call(MSG_OXGUI_RECORD_PAUSE);
         t.Call(MSG_OXGUI_RECORD_RESUME);
       },
       {"callControl 4e3b 5 255", "callControl 4e3c 5 255", "callControl 4e3d 5 255"}, {}},
      {"bookmark",
       [](CommandTest &t) {
         char name[256] = "chapter";
         t.Call(MSG_OXGUI_RECORD_BOOKMARK, name, sizeof name);
       },
       {"bookmark chapter"}, {}},
      {"share start, windowed, overlay on",
       [](CommandTest &t) {
         const uint64_t h = 0x42;
         t.Call(MSG_OXGUI_START_OXSHARE, &h, sizeof h);
       },
       // 8, and 1: viewers may point while the overlay is on.
       {"shareSendStart 42", "callControl 4c00 5 9"}, {}},
      {"share start, full screen, overlay off",
       [](CommandTest &t) {
         // The windowed row expects 9, which is 8 + 1. Here the 1 goes because the overlay is off,
         // and full screen brings a 4, so the parameter is 8 + 4 = 12.
         t.media_.fullScreen = 1;
         GlobalParams.shareOverlayOff = 1;
         const uint64_t h = 0x43;
         t.Call(MSG_OXGUI_START_OXSHARE, &h, sizeof h);
       },
       {"shareSendStart 43", "callControl 4c00 5 12"}, {}},
      {"share stop", [](CommandTest &t) { t.Call(MSG_OXGUI_STOP_OXSHARE); }, {"callControl 4d00 5 255"}, {}},
      {"selection closed", [](CommandTest &t) { t.Call(MSG_OXGUI_SELECT_STOP_OXSHARE); }, {}, {"share_local/hide"}},
      {"mute and unmute", [](CommandTest &t) { t.Call(MSG_OXGUI_MUTE_ON); t.Call(MSG_OXGUI_MUTE_OFF); },
       {"audioMute 1", "audioMute 0"}, {"sound/mute", "sound/unmute"}},
      {"profile", [](CommandTest &t) { t.Int(MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE, 3); }, {"videoChangeProfile 3"}, {}},
      {"torch", [](CommandTest &t) { t.Int(MSG_OXMEDIAVIDEO_FLASH, 1); t.Int(MSG_OXMEDIAVIDEO_FLASH, 0); }, {},
       {"torchlight/ok", "torchlight/ko"}},
      {"local recording",
       [](CommandTest &t) {
         char token[3072] = "tok";
         // Both commands reach the engine, but just the start is reported to the page, which is
         // why the row has two engine lines and one status.
         t.Call(MSG_OXGUI_LOCALRECORD_START, token, sizeof token);
         t.Call(MSG_OXGUI_LOCALRECORD_STOP);
       },
       {"localRecordStart tok", "localRecordStop"}, {"localrecord/start"}},
      {"remote control asked outside a conference asks participant 0",
       [](CommandTest &t) {
         callRAC_t r{};
         // The name is filled in to show that it plays no part in a two-party call: the request
         // still goes to participant 0.
         std::snprintf(r.uid, sizeof r.uid, "someone");
         r.start = 1;
         t.Call(MSG_CONTROL_RAC, &r, sizeof r);
       },
       {"shareRACSend 40 0 0"}, {}},
      {"remote control taken back while sharing",
       [](CommandTest &t) {
         // Local sharing has to be running first, because taking control back concerns our own
         // share. This message also accounts for the share_local/start status in the row.
         t.Int(MSG_MUCLSHARE_START, 1);
         // Left zeroed, so start is 0, which means control is taken back and not asked for.
         callRAC_t r{};
         t.Call(MSG_CONTROL_RAC, &r, sizeof r);
       },
       {"requestRACStartStop 0"}, {"share_local/start"}},
      {"share list",
       [](CommandTest &t) {
         // Two windows make the two-step query visible: the first engine call asks for the count,
         // the second fills a list of that size, hence the 2 in the second line.
         t.media_.windowCount = 2;
         t.Call(MSG_OXGUI_LIST_OXSHARE);
       },
       {"shareVisibleWindows count null 0 0", "shareVisibleWindows fill null 2 0"}, {"share_list/undefined"}},
      {"picture from a URL", [](CommandTest &t) {
         // The picture bytes are allocated with malloc and travel with the message. The test gives
         // them up here and must not free them itself.
         callPictureShare_t p{static_cast<unsigned char *>(std::malloc(10)), 10, 0};
         t.Call(MSG_OXGUI_START_OXSHARE_FROMURL, &p, sizeof p);
         t.Call(MSG_OXGUI_STOP_OXSHARE_FROMURL);
       },
       {"shareStartFromPic 10", "shareStopFromPic"}, {}},
      {"hang-up", [](CommandTest &t) { t.Call(MSG_OXGUI_CALL_HANG_UP); }, {"callControl 4200 5 255"}, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // These two are changed by the full screen share row and outlive the call, so they are put
    // back before each row; otherwise the rows after it would depend on its position in the table.
    GlobalParams.shareOverlayOff = 0;
    media_.fullScreen = 0;
    Running();
    row.post(*this);
    Settle();
    EXPECT_EQ(Engine(), row.engine);
    std::vector<std::string> lines;
    for (const auto &s : gsm_.lucl.Take()) lines.push_back(s.Line());
    EXPECT_EQ(lines, row.statuses);
    EndAndReap();
  }
}

// The engine's recording and peer statuses as the page receives them (the rendered XML), in
// a two-party call and in a conference, where the peer statuses carry the peer's text.
TEST_F(CommandTest, EngineCallStatusesAsThePageReceivesThem) {
  struct Row {
    int code;
    bool conference;
    std::vector<std::string> page;
  };
  // The peer statuses appear twice with the same text in the record. The uid element may show up
  // in the conference rows alone, so a two-party row fails if the name leaks into its XML.
  const Row rows[] = {
      {CALLSTATUS_RECORD_STARTED, false, {"<statuscall id='5'><record>start</record><filename>rec-17</filename></statuscall>"}},
      {CALLSTATUS_RECORD_PAUSED, false, {"<statuscall id='5'><record>stop</record><reason>pause request</reason></statuscall>"}},
      {CALLSTATUS_RECORD_BOOKMARKED, false, {"<statuscall id='5'><record>bookmark</record><ts>4000000000</ts></statuscall>"}},
      {CALLSTATUS_RECORD_STOPPED, false, {"<statuscall id='5'><record>stop</record><reason>stop request</reason></statuscall>"}},
      {CALLSTATUS_PEER_DISCONNECTED, false, {"<statuscall id='5'><call>peerdisconnected</call></statuscall>"}},
      {CALLSTATUS_PEER_RECONNECTED, false, {"<statuscall id='5'><call>peerreconnected</call></statuscall>"}},
      {CALLSTATUS_PEER_DISCONNECTED, true, {"<statuscall id='5'><call>peerdisconnected</call><uid>peer-9</uid></statuscall>"}},
      {CALLSTATUS_PEER_RECONNECTED, true, {"<statuscall id='5'><call>peerreconnected</call><uid>peer-9</uid></statuscall>"}},
      // Codes between them mean nothing to the page.
      {0x71A3, false, {}},
      {0x71B1, false, {}},
      {0x71BF, false, {}},
  };
  for (const Row &row : rows) {
    char name[32];
    std::snprintf(name, sizeof name, "0x%X %s", row.code, row.conference ? "conference" : "two-party");
    SCOPED_TRACE(name);
    Running(row.conference ? CALLTYPE_HOST : CALLTYPE_PHONE);
    // The status record as the bridge posts it: the code, then the text (or the time) at byte 4.
    unsigned char rec[512] = {};
    const uint32_t value = static_cast<uint32_t>(row.code);
    // Copied bytewise because the record is a plain byte array, with no promise that it is aligned
    // for a 32-bit read or write.
    std::memcpy(rec, &value, sizeof value);
    if (row.code == CALLSTATUS_RECORD_BOOKMARKED) {
      // Larger than the biggest signed 32-bit value, 2147483647, on purpose: read as signed, the
      // time would come out as -294967296 in the XML.
      const uint32_t ts = 4000000000u;
      std::memcpy(rec + 4, &ts, sizeof ts);
    } else {
      // Text is written for the other codes too, even those whose XML has no place for it, such as
      // paused and stopped. That shows the text is left out by the code's own choice and not
      // because it was missing.
      std::snprintf(reinterpret_cast<char *>(rec + 4), 128, "%s",
                    row.code == CALLSTATUS_RECORD_STARTED ? "rec-17" : "peer-9");
    }
    Call(MSG_MUCLCALL_STATUS, rec, sizeof rec);
    std::vector<std::string> page;
    for (SeenStatus &seen : gsm_.lucl.Take()) {
      // The rendering works on a copy, so that the pointer can be cleared without touching the
      // recorded status.
      msg_Lucl_t copy = seen.rec;
      copy.body.statuscall.participants = nullptr;  // the stand-in kept its own copy
      std::string xml;
      // Zero means the record could be rendered. The real renderer is used, so the expected
      // strings pin the exact element names and their order.
      ASSERT_EQ(xml2string(xml, &copy), 0);
      page.push_back(xml);
    }
    EXPECT_EQ(page, row.page);
    EndAndReap();
  }
}

// Commands whose effect is not an engine call of their own: the tile sizes the window asks
// for, the torch's answer (a preview has no page call to answer to) and the remote control
// a share stop leaves behind.
TEST_F(CommandTest, FrameSizeTorchAndShareStopTable) {
  struct Row {
    const char *name;
    bool preview;
    std::function<void(CommandTest &)> post;
    std::vector<std::string> sizes;  // the engine's setVideoSize lines (not checked when empty: layouts send some)
    std::vector<std::string> statuses;
    int controlGiven;  // remote-control hand-overs to the window
  };
  // The returned function runs long after this call has finished, so it must capture the three
  // numbers by value; references to the parameters would dangle by then.
  const auto frameSize = [](int index, int w, int h) {
    return [=](CommandTest &t) {
      // The payload is three 32-bit integers: index, width, height. With 3, 320 and 180 the engine
      // line becomes "setVideoSize 3:0:320x180".
      const int32_t v[3] = {index, w, h};
      t.Call(MSG_OXGUI_SETFRAMESIZE, v, sizeof v);
    };
  };
  const auto askControl = [](CommandTest &t) {
    callRAC_t r{};
    std::snprintf(r.uid, sizeof r.uid, "peer");
    r.start = 1;
    t.Call(MSG_CONTROL_RAC, &r, sizeof r);
  };
  const Row rows[] = {
      // A tile's size never names the main picture: that one follows the main speaker.
      {"frame size of a tile", false, frameSize(3, 320, 180), {"setVideoSize 3:0:320x180"}, {}, 0},
      {"frame size of the self view", false, frameSize(-2, 160, 90), {"setVideoSize -2:0:160x90"}, {}, 0},
      {"torch in a call", false, [](CommandTest &t) { t.Int(MSG_OXMEDIAVIDEO_FLASH, 1); }, {}, {"torchlight/ok"}, 0},
      {"torch during a preview", true, [](CommandTest &t) { t.Int(MSG_OXMEDIAVIDEO_FLASH, 1); }, {}, {}, 0},
      {"control asked, then the peer's share shows", false,
       [&](CommandTest &t) {
         // Asking for control hands nothing to the window yet. The hand-over comes when the peer's
         // share delivers a frame, so this row expects one.
         askControl(t);
         t.Ints(MSG_OXSHARE_FRAMEOK, 640, 360);
       },
       {}, {}, 1},
      {"control asked, the share stops, another share shows", false,
       [&](CommandTest &t) {
         askControl(t);
         // The stop must forget the pending request. Otherwise the next share to show a frame
         // would be given control that was asked for an earlier one, and the count would be 1
         // instead of 0.
         t.Int(MSG_MUCLSHARE_STOP, 2);
         t.Ints(MSG_OXSHARE_FRAMEOK, 640, 360);
       },
       {}, {}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A preview has no running call, so the row builds its own machine and window. The Takes then
    // discard the set-up output, leaving just what the row's own command causes.
    if (row.preview) {
      NewCall();
      Call(MSG_OXGUI_VIDEOPREVIEW);
      WindowReady();
      Settle();
      gui_.Take();
      gui_.TakePushed();
      media_.Take();
      gsm_.lucl.Take();
    } else {
      Running();
    }
    row.post(*this);
    Settle();
    std::vector<std::string> sizes;
    for (const std::string &l : media_.Take())
      if (l.rfind("setVideoSize", 0) == 0) sizes.push_back(l);
    if (!row.sizes.empty()) {
      EXPECT_EQ(sizes, row.sizes);
    }
    EXPECT_EQ(StatusLines(), row.statuses);
    // Other data may be pushed to the window in the same step, so the hand-overs are counted by
    // kind instead of comparing the whole list.
    int given = 0;
    for (const Pushed &p : gui_.TakePushed())
      if (p.kind == CallWindowInfo::ShareControlRAC) ++given;
    EXPECT_EQ(given, row.controlGiven);
    EndAndReap();
  }
}

// The third entry is checked because it is the one that would be missing or wrong if the count and
// the filled list disagreed by one. The fake's entry at index 2 has handle 0x102 and the title
// "Window 2".
TEST_F(CommandTest, ShareListCarriesEveryWindow) {
  Running();
  media_.windowCount = 3;
  Call(MSG_OXGUI_LIST_OXSHARE);
  Settle();
  const auto seen = gsm_.lucl.Take();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].shareList.size(), 3u);
  EXPECT_EQ(seen[0].shareList[2].window, 0x102u);
  EXPECT_STREQ(seen[0].shareList[2].title, "Window 2");
  EndAndReap();
}

// The message has no payload: the status is built from GlobalParams, so the sizes and the mode
// must be set before it is posted.
TEST_F(CommandTest, DisplayedFrameSizeReportsBothSizes) {
  callSM *sm = Running();
  GlobalParams.windowSizeMode = 35;
  GlobalParams.displayedFrameSize[0] = 640;
  GlobalParams.displayedFrameSize[1] = 360;
  GlobalParams.remoteFrameSize[0] = 1280;
  GlobalParams.remoteFrameSize[1] = 720;
  Call(MSG_OXMEDIAVIDEO_DISPLAYEDFRAMESIZE);
  const auto seen = gsm_.lucl.Take();
  ASSERT_EQ(seen.size(), 1u);
  const msg_Lucl_t &rec = seen[0].rec;
  EXPECT_EQ(rec.type, lucl_StatusCall);
  EXPECT_EQ(rec.uniqId, -1);
  const lucl_StatusCall_t &sc = rec.body.statuscall;
  EXPECT_EQ(sc.callId, sm->callId);
  EXPECT_EQ(sc.node, lucl_WindowSize);
  EXPECT_EQ(sc.value, 35);
  EXPECT_EQ(sc.pid, -1);
  // The order is displayed width and height, then remote width and height. The two unused slots
  // must be zero.
  EXPECT_EQ(std::vector<int>(sc.ints, sc.ints + 6), (std::vector<int>{640, 360, 1280, 720, 0, 0}));
  EXPECT_EQ(sc.detail, 0);
  EXPECT_STREQ(sc.text, "");
  EndAndReap();
}

// A setting of -1 keeps the one in use; only modes 1 and 5 change the settings, and only the
// call pointer takes a mode (2 also takes the annotation colour).
TEST_F(CommandTest, PointerModeTable) {
  struct Row {
    const char *name;
    int message;
    int32_t payload[4];  // mode, type, colour, size
    PointerModeParams call, share;
    uint32_t annotationColour;
  };
  // Four different values, so that a field written to the wrong place or wrongly kept shows up in
  // the comparison.
  const PointerModeParams before{7, 2, 3, 4};
  // Traced from {7, 2, 3, 4}: the call request {5, -1, 12, -1} keeps mode 7 because mode 5 does
  // not store itself, keeps type 2 and size 4 because of the -1s, and takes colour 12, giving {7,
  // 2, 12, 4}. The pointer that was not addressed must stay as it was, which is why each row lists
  // both.
  const Row rows[] = {
      {"call, mode 1", MSG_OXGUI_SET_CALLPOINTER_MODE, {1, 11, 12, 13}, {1, 11, 12, 13}, before, 0},
      {"call, mode 1 keeping the colour", MSG_OXGUI_SET_CALLPOINTER_MODE, {1, 11, -1, 13}, {1, 11, 3, 13}, before, 0},
      {"call, mode 5 keeps its mode", MSG_OXGUI_SET_CALLPOINTER_MODE, {5, -1, 12, -1}, {7, 2, 12, 4}, before, 0},
      {"call, mode 2 sets the annotation colour", MSG_OXGUI_SET_CALLPOINTER_MODE, {2, 11, 0xff, 13}, {2, 2, 3, 4},
       before, 0xff},
      {"call, mode 3 takes only the mode", MSG_OXGUI_SET_CALLPOINTER_MODE, {3, 11, 12, 13}, {3, 2, 3, 4}, before, 0},
      {"share, mode 1 keeps its mode", MSG_OXGUI_SET_SHAREPOINTER_MODE, {1, 11, -1, 13}, before, {7, 11, 3, 13}, 0},
      {"share, mode 5 all kept", MSG_OXGUI_SET_SHAREPOINTER_MODE, {5, -1, -1, -1}, before, before, 0},
      {"share, mode 3 changes nothing", MSG_OXGUI_SET_SHAREPOINTER_MODE, {3, 11, 12, 13}, before, before, 0},
  };
  // Compares field by field, so a field added to PointerModeParams must be added here too, or
  // changes to it go unnoticed.
  auto same = [](const PointerModeParams &a, const PointerModeParams &b) {
    return a.mode == b.mode && a.type == b.type && a.colour == b.colour && a.size == b.size;
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Running();
    // The settings are global and survive the call, so each row has to start from the same values
    // again.
    GlobalParams.callPointerMode = before;
    GlobalParams.sharePointerMode = before;
    GlobalParams.currentAnnotationColour = 0;
    Call(row.message, row.payload, sizeof row.payload);
    EXPECT_TRUE(same(GlobalParams.callPointerMode, row.call));
    EXPECT_TRUE(same(GlobalParams.sharePointerMode, row.share));
    EXPECT_EQ(GlobalParams.currentAnnotationColour, row.annotationColour);
    // The window hears what the page asked, -1s included.
    const auto pushed = gui_.TakePushed();
    // One push is expected in each row, even for the share pointer's mode 3, which changes no
    // setting: telling the window does not depend on storing anything.
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].kind, row.message == MSG_OXGUI_SET_CALLPOINTER_MODE ? CallWindowInfo::CallPointerMode
                                                                          : CallWindowInfo::SharePointerMode);
    EXPECT_EQ(pushed[0].values,
              (QList<QVariant>{row.payload[0], row.payload[1], row.payload[2], row.payload[3]}));
    EndAndReap();
  }
}

// Mutes a machine that has just been created and unmutes it after an incoming call has moved it
// on. Both must reach the engine and the page at once instead of waiting for the active status.
TEST_F(CommandTest, MuteWorksInEveryStateBeforeTheCallIsActive) {
  callSM *sm = NewCall();
  // Creating the machine can leave engine lines behind; they are dropped so that the comparison
  // sees the two mute calls alone.
  media_.Take();
  Call(MSG_OXGUI_MUTE_ON);
  CallIn(8);
  Call(MSG_OXGUI_MUTE_OFF);
  Settle();
  EXPECT_EQ(sm->muted, 0);
  EXPECT_EQ(Engine(), (std::vector<std::string>{"audioMute 1", "audioMute 0"}));
  std::vector<std::string> lines;
  for (const auto &s : gsm_.lucl.Take()) lines.push_back(s.Line());
  EXPECT_EQ(lines, (std::vector<std::string>{"sound/mute", "sound/unmute"}));
  EndAndReap();
}

// A new machine cannot share, yet it has been handed the picture bytes and so must release them.
// No assertion here can see that release; losing the buffer shows under a leak checker. What is
// asserted is that the state does not move and the engine is not called.
TEST_F(CommandTest, PictureHandedOverOutsideAnActiveCallIsFreed) {
  callSM *sm = NewCall();
  callPictureShare_t p{static_cast<unsigned char *>(std::malloc(32)), 32, 0};
  Call(MSG_OXGUI_START_OXSHARE_FROMURL, &p, sizeof p);
  Settle();
  EXPECT_EQ(sm->state, ST_CALLSM_INIT);
  EXPECT_TRUE(Engine().empty());
  EndAndReap();
}

TEST_F(CommandTest, ConferenceControlTable) {
  struct Row {
    int message;
    bool payload;
    int participant;
    int action;
    const char *inConference;  // null: nothing
    const char *outside;
  };
  // The action picks the code: mute is 2a for 1 and 2b for 0. A message without a payload counts
  // as action 0 for everybody, so mute-all without one gives 27 with participant -1. Switching the
  // host is the one control that is also passed on outside a conference.
  const Row rows[] = {
      {MSG_OXGUI_CONFMUTE, true, 3, 1, "confControl 2a 3", nullptr},
      {MSG_OXGUI_CONFMUTE, true, 3, 0, "confControl 2b 3", nullptr},
      {MSG_OXGUI_CONFMUTEALL, true, -1, 1, "confControl 26 -1", nullptr},
      {MSG_OXGUI_CONFMUTEALL, false, 0, 0, "confControl 27 -1", nullptr},
      {MSG_OXGUI_CONFKICK, true, 4, 0, "confControl 2e 4", nullptr},
      {MSG_OXGUI_CONFKICKALL, false, 0, 0, "confControl 38 -1", nullptr},
      {MSG_OXGUI_CONFLOCKAS, true, 2, 1, "confControl 35 2", nullptr},
      {MSG_OXGUI_CONFLOCKAS, true, 2, 0, "confControl 36 2", nullptr},
      {MSG_OXGUI_CONFHOSTLESS, false, 0, 0, "confControl 24 -1", nullptr},
      {MSG_OXGUI_CONFASONOFF, true, -1, 1, "changeMultiplex 15 1 4", nullptr},
      {MSG_OXGUI_CONFASONOFF, true, -1, 0, "changeMultiplex 14 1 4", nullptr},
      {MSG_OXGUI_CONFMIRRORMODE, false, 0, 0, "setMirrorMode 1", nullptr},
      {MSG_OXGUI_CONFSWITCHHOST, true, 6, 0, "switchHost 6", "switchHost 6"},
  };
  // Unlike the other tables, the rows of one pass share a single call, and Engine() empties the
  // record after each. A new row that ends or changes the call would therefore affect the rows
  // after it.
  for (int conference = 1; conference >= 0; --conference) {
    // The conference pass joins as an attendee and not as the host, and the controls still go to
    // the engine: the call machine does not filter them by role.
    Running(conference ? CALLTYPE_ATTENDEE : CALLTYPE_PHONE);
    for (const Row &row : rows) {
      SCOPED_TRACE(std::to_string(row.message) + (conference ? " in a conference" : " outside"));
      if (row.payload) {
        Ints(row.message, row.participant, row.action);
      } else {
        Call(row.message);
      }
      Settle();
      const char *expected = conference ? row.inConference : row.outside;
      std::vector<std::string> want;
      // A null expectation leaves the list empty, and the comparison then demands that no engine
      // call was made.
      if (expected != nullptr) want.push_back(expected);
      EXPECT_EQ(Engine(), want);
    }
    EndAndReap();
  }
}

}  // namespace
