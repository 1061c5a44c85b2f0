// LuclSM's call commands: "controlcall" to the call machine's messages (ring and payload),
// "createcall" and its refusals, the incoming-call relay, "sendinband", "videopreview", and
// the picture downloads, which never hold the engine thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LuclSMTestSupport.h"
#include "app/CallLinks.h"
#include "app/GlobalParams.h"
#include "control/LuclSMCall.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using lucltest::LuclSMFixture;
using lucltest::Posted;
using lucltest::Recorder;
using lucltest::RecordingSM;

// ---- recording engine table ----
std::mutex g_EngineMutex;
// One list for engine, device and GUI hooks together, so a test can compare the order of calls
// across all of them. Guarded by g_EngineMutex.
std::vector<std::string> g_EngineCalls;
// What the fake callCreate returns: 0 means the engine took the request, anything else that it
// refused at once.
int g_CallCreateResult = 0;

void Note(const std::string &line) {
  std::lock_guard<std::mutex> g(g_EngineMutex);
  g_EngineCalls.push_back(line);
}
// Hands out the lines and empties the list in one step, so a table row sees its own calls alone.
// Several tests call it merely to throw earlier lines away.
std::vector<std::string> TakeEngine() {
  std::lock_guard<std::mutex> g(g_EngineMutex);
  std::vector<std::string> out;
  out.swap(g_EngineCalls);
  return out;
}

// The entries are matched to the fields of LuclCall_Engine by position, so their order must follow
// that struct. Each one notes its name and arguments and reports success; callCreate alone has a
// result the test can choose.
const LuclCall_Engine kRecordingEngine = {
    [](int type, const char *uid) {
      Note("callCreate " + std::to_string(type) + " " + uid);
      return g_CallCreateResult;
    },
    [](const char *, int length) {
      Note("sendInband " + std::to_string(length));
      return 0;
    },
    [] {
      Note("requestVideoRestart");
      return 0;
    },
    [](int on) {
      Note("enableLocalICE " + std::to_string(on));
      return 0;
    },
    [](int on) {
      Note("enableRelay " + std::to_string(on));
      return 0;
    },
    [](int s) {
      Note("setDeadPartyTimeout " + std::to_string(s));
      return 0;
    },
    [](int d) {
      Note("setPassiveStreamDivider " + std::to_string(d));
      return 0;
    },
    [](const char *capture, const char *playback, const char *camera) {
      Note(std::string("setPeripheralDetails ") + capture + "|" + playback + "|" + camera);
      return 0;
    },
    [](int *a, int *b, int *c) {
      *a = 7;
      *b = 8;
      *c = 9;
      // 7, 8 and 9 come back as "7,8,9" in the answer to the levels request.
      return 0;
    },
};

// ---- fake services ----
Recorder *g_Recorder = nullptr;
// Counts the machines made through the service. Atomic because the engine thread counts while the
// test thread reads and resets.
std::atomic<int> g_Created{0};
// The machines that are still alive. A machine takes itself out in its destructor, which is why
// the loops that delete the last entry until the list is empty come to an end.
std::vector<RecordingSM *> g_Machines;

// A machine LuclSM may delete itself (a refused call): it leaves the list when it goes.
class CreatedSM : public RecordingSM {
 public:
  // Reads g_Recorder when it is built, so SetUp must have set that pointer before a machine is
  // created.
  CreatedSM() : RecordingSM(SM_ID_CALLSM, g_Recorder) {}
  ~CreatedSM() override {
    // Erases by value, because the machine may be deleted by LuclSM or by a test and need not be
    // the last in the list.
    g_Machines.erase(std::remove(g_Machines.begin(), g_Machines.end(), this), g_Machines.end());
    // Unregisters only if this machine is still the registered one; a newer machine that took the
    // place must stay.
    if (OxboEngine_getSMPtr(SM_ID_CALLSM) == this) OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr);
  }
};

// Registers the machine before returning it, so a lookup of SM_ID_CALLSM finds it from then on.
SM *CreateRecordingCallSM(int state) {
  auto *sm = new CreatedSM;
  sm->state = state;
  g_Machines.push_back(sm);
  OxboEngine_RegisterSM(SM_ID_CALLSM, sm);
  ++g_Created;
  return sm;
}

// The fetch holds until the test lets it go, proving that the engine thread goes on.
std::mutex g_FetchMutex;
std::condition_variable g_FetchCv;
// While true, FakeFetch stays in its wait. Changed under g_FetchMutex by HoldFetch and
// ReleaseFetch.
bool g_FetchHeld = false;
std::vector<std::string> g_Fetched;
// 0 delivers the four bytes "JPEG"; any other value makes the download fail with that result.
int g_FetchResult = 0;

// Plays the server. The request is recorded before the wait, so a test can see that a download has
// begun while it is still held. On success the bytes are a malloc block that the receiver has to
// free; on failure data and size are left untouched.
int FakeFetch(const LuclUrl &url, const char *header, unsigned char **data, unsigned *size) {
  std::unique_lock<std::mutex> g(g_FetchMutex);
  // A request reads like "pics.example:443 tls p.jpg [X-A: 1]", with empty brackets when no header
  // was given.
  g_Fetched.push_back(url.host + ":" + std::to_string(url.port) + (url.tls ? " tls " : " plain ") + url.path + " [" +
                      header + "]");
  // The wait gives the mutex up, so the test can still call Fetched and ReleaseFetch meanwhile.
  g_FetchCv.wait(g, [] { return !g_FetchHeld; });
  if (g_FetchResult != 0) return g_FetchResult;
  *data = static_cast<unsigned char *>(std::malloc(4));
  std::memcpy(*data, "JPEG", 4);
  *size = 4;
  return 0;
}

// Device lists as the audio and camera modules keep them.
OxMediaAudio_Devices_t g_Play;
OxMediaAudio_Devices_t g_Capture;
OxMediaVideo_Devices_t g_Cameras;
// Positions of the devices in use: Speaker A, Mic B and Cam A at the start. The service hooks in
// SetUp read them and the choosing hooks move them.
int g_PlayIndex = 0, g_CaptureIndex = 1, g_CameraIndex = 0;

// Restores lists and choices before each test, since the setters change the global positions. The
// capture choice is 1 so that "current" is told apart from "first in the list".
void FillDevices() {
  std::memset(&g_Play, 0, sizeof g_Play);
  std::memset(&g_Capture, 0, sizeof g_Capture);
  std::memset(&g_Cameras, 0, sizeof g_Cameras);
  g_Play.count = 2;
  std::strcpy(g_Play.entries[0].description, "Speaker A");
  std::strcpy(g_Play.entries[1].description, "Speaker B");
  g_Capture.count = 2;
  std::strcpy(g_Capture.entries[0].description, "Mic A");
  std::strcpy(g_Capture.entries[1].description, "Mic B");
  g_Cameras.count = 2;
  std::strcpy(g_Cameras.entries[0].name, "Cam A");
  std::strcpy(g_Cameras.entries[0].uniqueId, "cam-a");
  std::strcpy(g_Cameras.entries[1].name, "Cam B");
  std::strcpy(g_Cameras.entries[1].uniqueId, "cam-b");
  g_PlayIndex = 0;
  g_CaptureIndex = 1;
  g_CameraIndex = 0;
}

// Window calls that these tests do not look at do nothing. Those that matter write into the same
// list as the engine hooks, or return fixed values for the expected answers.
class RecordingGui : public GuiLink {
 public:
  void initWindow(callSM *) override {}
  void displayWindow(QObject *) override {}
  void hideWindow(QObject *) override {}
  void closeWindow(QObject *) override {}
  void connectReceivers(callSM *, QObject *) override {}
  void setDataContext(callSM *, CallWindowInfo, const QList<QVariant> &) override {}
  QPoint videoPos(const callSM &, int) override { return {-1, -1}; }
  QSize videoSize(const callSM &, int) override { return {-1, -1}; }
  void followWindowScreen(QObject *) override {}
  bool hasOwnAvatar() override { return true; }
  void buildAvatar(int, const unsigned char *, int, const char *, uint8_t, uint8_t, uint8_t) override {}
  void displayDummyWindow() override { Note("gui dummyWindow"); }
  void openAudioTest(int withDialog) override { Note("gui openAudioTest " + std::to_string(withDialog)); }
  void closeAudioTest() override { Note("gui closeAudioTest"); }
  QPoint callWindowDefaultPosition() override { return {12, -34}; }
  // Half the height makes the results easy to follow: 400 gives 200 and the capped 10000 gives
  // 5000 in CallWindowPositionTable.
  int computeWideHeight(int height) override { return height / 2; }
  void showInFileManager(const QString &path) override { Note("gui show " + path.toStdString()); }
  void replaceWindowIcon(unsigned char *bytes, int length) override {
    // A missing icon is noted as -1, which keeps it apart from an icon of length 0.
    Note("gui icon " + std::to_string(bytes != nullptr ? length : -1));
    // The icon's bytes belong to the GUI once handed over, so the fake frees them; freeing null
    // does nothing.
    std::free(bytes);
  }
};
RecordingGui g_Gui;

class LuclCallTest : public LuclSMFixture {
 protected:
  // Resets the globals that outlive a test, then fills services_ and installs the engine and GUI
  // tables before the base SetUp. g_Recorder must be set here as well, because the machines made
  // later report to it.
  void SetUp() override {
    GlobalParams_Clear();
    TakeEngine();
    g_CallCreateResult = 0;
    g_FetchResult = 0;
    g_Created = 0;
    g_Recorder = &recorder_;
    ASSERT_TRUE(pictures_.isValid());
    services_.picturesFolder = pictures_.path().toStdString();
    services_.createCallSM = CreateRecordingCallSM;
    services_.fetch = FakeFetch;
    FillDevices();
    services_.getPlaybackDevices = [](OxMediaAudio_Devices_t **l, int *i) {
      *l = &g_Play;
      *i = g_PlayIndex;
      return 0;
    };
    services_.getCaptureDevices = [](OxMediaAudio_Devices_t **l, int *i) {
      *l = &g_Capture;
      *i = g_CaptureIndex;
      return 0;
    };
    services_.getCameras = [](OxMediaVideo_Devices_t **l, int *i) {
      *l = &g_Cameras;
      *i = g_CameraIndex;
      return 0;
    };
    // Looks both names up and moves the positions, so the list sent after a change shows the new
    // device as selected. An unknown name leaves its position alone.
    services_.setAudioDevices = [](const char *play, const char *capture) {
      Note(std::string("setAudioDevices ") + play + "|" + capture);
      for (int i = 0; i < 2; ++i) {
        if (std::strcmp(g_Play.entries[i].description, play) == 0) g_PlayIndex = i;
        if (std::strcmp(g_Capture.entries[i].description, capture) == 0) g_CaptureIndex = i;
      }
      return 0;
    };
    services_.setCamera = [](const char *id) {
      Note(std::string("setCamera ") + id);
      // The camera is chosen by its unique id and not by its shown name; any id but "cam-b"
      // selects the first.
      g_CameraIndex = std::strcmp(id, "cam-b") == 0 ? 1 : 0;
      return 0;
    };
    services_.writePreferences = [] {
      Note("writePreferences");
      return 0;
    };
    LuclCall_SetEngine(&kRecordingEngine);
    SetCallGui(&g_Gui);
    LuclSMFixture::SetUp();
  }
  void TearDown() override {
    // Comes first: a test that stopped early may have left the fetch held, and the download thread
    // could then not be joined below.
    ReleaseFetch();
    LuclSMFixture::TearDown();  // stops the download thread
    // The tables are taken away only after the thread has stopped, so no running download can
    // still call into them.
    LuclCall_SetEngine(nullptr);
    SetCallGui(nullptr);
    while (!g_Machines.empty()) delete g_Machines.back();
    std::lock_guard<std::mutex> g(g_FetchMutex);
    g_Fetched.clear();
  }
  // Takes the machine out of the registry without deleting it. The object stays in g_Machines
  // until a test or TearDown deletes it.
  void NoCallMachine() { OxboEngine_RegisterSM(SM_ID_CALLSM, nullptr); }
  // The engine reports the page's outgoing call under `callId` (the bridge's createdcall).
  void ReportOutgoingCall(int callId) {
    msg_Lucl_t created;
    std::memset(&created, 0, sizeof created);
    created.type = lucl_CreatedCall;
    created.uniqId = -1;
    created.body.createdcall.callId = callId;
    // 1 marks the call as outgoing; the zero left by memset would mean incoming.
    created.body.createdcall.direction = 1;
    PostStatus(created);
  }
  // The call machine tells the page the call ended.
  void ReportCallEnded(int callId) {
    // Sends the terminated status. With callId -1 it plays a machine that was never given an id,
    // as the id table below does.
    msg_Lucl_t ended;
    std::memset(&ended, 0, sizeof ended);
    ended.type = lucl_StatusCall;
    ended.uniqId = -1;
    ended.body.statuscall.callId = callId;
    ended.body.statuscall.node = lucl_Call;
    ended.body.statuscall.value = lucl_Terminated;
    PostStatus(ended);
  }
  // The commands posted so far were handled, their downloads ended and what those posted
  // was handled too.
  void DownloadsDone() {
    // Three steps are needed: the first drain lets the command start its download, the wait lets
    // the download end, and the second drain handles the message with its result. Without the last
    // one a test could look too early.
    Drain();
    LuclSM_WaitDownloadsIdle();
    Drain();
  }
  void HoldFetch() {
    std::lock_guard<std::mutex> g(g_FetchMutex);
    g_FetchHeld = true;
  }
  void ReleaseFetch() {
    std::lock_guard<std::mutex> g(g_FetchMutex);
    g_FetchHeld = false;
    // The flag is cleared under the mutex before the wake-up, so the waiting fetch finds its
    // condition true.
    g_FetchCv.notify_all();
  }
  std::vector<std::string> Fetched() {
    std::lock_guard<std::mutex> g(g_FetchMutex);
    return g_Fetched;
  }
  // Messages posted to the call machine, in order.
  std::vector<Posted> ToCall() {
    // Takes everything the recorder holds and keeps what went to the call machine. Messages to
    // other machines are dropped for good, so a test that wants those must not call this first.
    std::vector<Posted> out;
    for (Posted &p : recorder_.Take())
      if (p.id == SM_ID_CALLSM) out.push_back(std::move(p));
    return out;
  }
  // True when what `xml` posts is served on the state-machine ring: it then overtakes the
  // message that a later command posts there.
  bool OnMachineRing(const std::string &xml) {
    // Stops the recorder at a marker message so that both commands are handled while nothing is
    // delivered. After the release the order tells the ring: with the machine ring the tested
    // message arrives first and the unmute second, while a message sent the ordinary way comes
    // after the unmute.
    recorder_.StartHolding();
    EXPECT_EQ(Oxbo_SendMessage(SM_ID_GSM, lucltest::kBlockMarker, nullptr, 0), 0);
    recorder_.WaitHeld();
    Command(xml);
    Command("<controlcall id='1'><sound>unmute</sound></controlcall>");
    recorder_.Release();
    Drain();
    const auto posts = ToCall();
    EXPECT_EQ(posts.size(), 2u);
    // The size is tested again because the expectation above does not stop the function, and
    // reading a second entry that is missing must not happen.
    return posts.size() == 2 && posts[1].msg == MSG_OXGUI_MUTE_OFF;
  }

  QTemporaryDir pictures_;
};

template <typename T>
T As(const Posted &p) {
  // Copies the bytes out, since the payload need not be aligned for T. A payload that is too short
  // fails the test and gives a zero value instead of reading past its end.
  T value{};
  EXPECT_GE(p.payload.size(), sizeof value);
  if (p.payload.size() >= sizeof value) std::memcpy(&value, p.payload.data(), sizeof value);
  return value;
}

// Payload of the conference messages: the participant, with -1 where all are meant, and then a
// switch of 0 or 1.
struct Ints2 {
  int32_t a, b;
};

TEST_F(LuclCallTest, ControlCallTable) {
  // One command per row with the message it must become and a check of the payload. Some rows pin
  // down conversions: "sd" and "md" both give profile 1, and the app id "1f" is read as
  // hexadecimal, 0x1F.
  struct Row {
    const char *xml;
    int msg;  // -1: nothing posted
    std::function<void(const Posted &)> payload;
  };
  // Small makers for the usual payload checks: two numbers, one number, or no payload at all.
  const auto ints = [](int a, int b) {
    return [a, b](const Posted &p) {
      const auto v = As<Ints2>(p);
      EXPECT_EQ(v.a, a);
      EXPECT_EQ(v.b, b);
    };
  };
  const auto one = [](int v) { return [v](const Posted &p) { EXPECT_EQ(As<int32_t>(p), v); }; };
  const auto none = [](const Posted &p) { EXPECT_TRUE(p.payload.empty()); };
  const Row rows[] = {
      {"<controlcall id='9'><call>stop</call></controlcall>", MSG_OXGUI_CALL_HANG_UP, none},
      {"<controlcall id='9'><call>joinmvs</call></controlcall>", MSG_OXGUI_CALL_JOINMVS, none},
      {"<controlcall id='9'><video_local>start</video_local></controlcall>", MSG_OXGUI_VIDEO_START, none},
      {"<controlcall id='9'><video_local>stop</video_local></controlcall>", MSG_OXGUI_VIDEO_STOP, none},
      {"<controlcall id='9'><video_local>pause</video_local></controlcall>", MSG_OXGUI_VIDEO_PAUSERESUME, one(1)},
      {"<controlcall id='9'><video_local>resume</video_local></controlcall>", MSG_OXGUI_VIDEO_PAUSERESUME, one(0)},
      {"<controlcall id='9'><video_local>sd</video_local></controlcall>", MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE, one(1)},
      {"<controlcall id='9'><video_local>md</video_local></controlcall>", MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE, one(1)},
      {"<controlcall id='9'><video_local>mhd</video_local></controlcall>", MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE, one(2)},
      {"<controlcall id='9'><video_local>hd</video_local></controlcall>", MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE, one(3)},
      {"<controlcall id='9'><video_local>pmd</video_local></controlcall>", MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE, one(4)},
      {"<controlcall id='9'><video_local>swaplocalremote</video_local></controlcall>", MSG_SWAP_LOCAL_REMOTE, none},
      {"<controlcall id='9'><video_remote>save<filename>a\\b:c</filename></video_remote></controlcall>",
       MSG_OXGUI_SAVE_VIDEO,
       [](const Posted &p) {
         // The first number says what becomes of the picture: -1 for a file that is then shown, -3
         // with "noexplorer". A positive number is the connection that wants the bytes. The file
         // name follows at offset 4, here with its backslash and colon unchanged.
         EXPECT_EQ(As<int32_t>(p), -1);
         EXPECT_STREQ(reinterpret_cast<const char *>(p.payload.data() + 4), "a\\b:c");
       }},
      {"<controlcall id='9'><video_remote>save<filename>x</filename><noexplorer>1</noexplorer></video_remote></controlcall>",
       MSG_OXGUI_SAVE_VIDEO, [](const Posted &p) { EXPECT_EQ(As<int32_t>(p), -3); }},
      {"<controlcall id='9'><video_remote>savejs</video_remote></controlcall>", MSG_OXGUI_SAVE_VIDEO,
       [](const Posted &p) {
         EXPECT_EQ(As<int32_t>(p), 1);  // the asking connection
         EXPECT_EQ(p.payload[4], 0);
       }},
      {"<controlcall id='9'><share_local>start</share_local></controlcall>", MSG_OXGUI_SELECT_START_OXSHARE, none},
      {"<controlcall id='9'><share_local>start<filter>Edit</filter></share_local></controlcall>",
       MSG_OXGUI_SELECT_START_OXSHARE,
       [](const Posted &p) { EXPECT_STREQ(reinterpret_cast<const char *>(p.payload.data()), "Edit"); }},
      {"<controlcall id='9'><share_local>start<appid>1f</appid></share_local></controlcall>",
       MSG_OXGUI_START_OXSHARE, [](const Posted &p) { EXPECT_EQ(As<uint64_t>(p), 0x1Fu); }},
      {"<controlcall id='9'><share_local>stop</share_local></controlcall>", MSG_OXGUI_STOP_OXSHARE, none},
      {"<controlcall id='9'><share_local>list</share_local></controlcall>", MSG_OXGUI_LIST_OXSHARE, none},
      {"<controlcall id='9'><share_remote>show</share_remote></controlcall>", MSG_OXGUI_RAISE_OXSHARE, none},
      {"<controlcall id='9'><share_remote>startrac<uid>u-7</uid></share_remote></controlcall>", MSG_CONTROL_RAC,
       [](const Posted &p) {
         // The uid fills a field of 128 bytes and the byte after it says start (1) or stop (0).
         EXPECT_STREQ(reinterpret_cast<const char *>(p.payload.data()), "u-7");
         EXPECT_EQ(p.payload[128], 1);
       }},
      {"<controlcall id='9'><share_remote>stoprac</share_remote></controlcall>", MSG_CONTROL_RAC,
       [](const Posted &p) {
         EXPECT_EQ(p.payload[0], 0);
         EXPECT_EQ(p.payload[128], 0);
       }},
      {"<controlcall id='9'><sound>mute</sound></controlcall>", MSG_OXGUI_MUTE_ON, none},
      {"<controlcall id='9'><pip>hide</pip></controlcall>", MSG_OXGUI_PIPONOFF, one(0)},
      {"<controlcall id='9' mode='3' url='https://rec.example/r'><record>start</record></controlcall>",
       MSG_OXGUI_RECORD_START,
       [](const Posted &p) {
         // The record mode comes first and the url follows at offset 4.
         EXPECT_EQ(As<int32_t>(p), 3);
         EXPECT_STREQ(reinterpret_cast<const char *>(p.payload.data() + 4), "https://rec.example/r");
       }},
      {"<controlcall id='9'><record>resume</record></controlcall>", MSG_OXGUI_RECORD_RESUME, none},
      {"<controlcall id='9'><record>bookmark<name>ch1</name></record></controlcall>", MSG_OXGUI_RECORD_BOOKMARK,
       [](const Posted &p) { EXPECT_STREQ(reinterpret_cast<const char *>(p.payload.data()), "ch1"); }},
      {"<controlcall id='9'><annotationtext>hi there</annotationtext></controlcall>", MSG_OXGUI_SET_ANNOTATION_TEXT,
       [](const Posted &p) { EXPECT_STREQ(reinterpret_cast<const char *>(p.payload.data()), "hi there"); }},
      {"<controlcall id='9'><conference>mute</conference></controlcall>", MSG_OXGUI_CONFMUTEALL, ints(-1, 1)},
      {"<controlcall id='9'><conference>mute<p>3</p></conference></controlcall>", MSG_OXGUI_CONFMUTE, ints(3, 1)},
      {"<controlcall id='9'><conference>unmute<p>3</p></conference></controlcall>", MSG_OXGUI_CONFMUTE, ints(3, 0)},
      {"<controlcall id='9'><conference>drop</conference></controlcall>", MSG_OXGUI_CONFKICKALL, none},
      {"<controlcall id='9'><conference>drop<p>4</p></conference></controlcall>", MSG_OXGUI_CONFKICK, ints(4, 0)},
      {"<controlcall id='9'><conference>lockas<p>2</p></conference></controlcall>", MSG_OXGUI_CONFLOCKAS, ints(2, 1)},
      {"<controlcall id='9'><conference>unlockas<p>2</p></conference></controlcall>", MSG_OXGUI_CONFLOCKAS,
       ints(2, 0)},
      {"<controlcall id='9'><conference>turnoffas</conference></controlcall>", MSG_OXGUI_CONFASONOFF, ints(-1, 0)},
      {"<controlcall id='9'><conference>switchhost<p>6</p></conference></controlcall>", MSG_OXGUI_CONFSWITCHHOST,
       ints(6, 0)},
      {"<controlcall id='9'><windowsize>wide</windowsize></controlcall>", MSG_OXGUI_SIZEWIDE, none},
      {"<controlcall id='9'><windowsize>show</windowsize></controlcall>", -1, nullptr},
      {"<controlcall id='9'><torchlight>start</torchlight></controlcall>", MSG_OXGUI_VIDEO_CONTROLFLASH, one(1)},
      {"<controlcall id='9' jwt='tok'><localrecord>start</localrecord></controlcall>", MSG_OXGUI_LOCALRECORD_START,
       [](const Posted &p) { EXPECT_STREQ(reinterpret_cast<const char *>(p.payload.data()), "tok"); }},
      {"<controlcall id='9'><unknownnode>start</unknownnode></controlcall>", -1, nullptr},
  };
  ToActive();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.xml);
    Command(row.xml);
    // The messages are posted by the engine thread, so they are complete only after the drain. For
    // the rows with -1 it also gives an unwanted message time to show up.
    Drain();
    const auto posts = ToCall();
    if (row.msg == -1) {
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].msg, row.msg);
    row.payload(posts[0]);
  }
  EXPECT_EQ(GlobalParams.windowSizeMode, lucl_Show);  // "show" only stored
}

TEST_F(LuclCallTest, RingOfTheCallMessages) {
  ToActive();
  // Hanging up and raising a shared picture have to take the machine ring; the stop below is the
  // counterexample.
  EXPECT_TRUE(OnMachineRing("<controlcall id='1'><call>stop</call></controlcall>"));
  EXPECT_TRUE(OnMachineRing("<controlcall id='1'><share_remote>show</share_remote></controlcall>"));
  // Stopping a shown picture goes the ordinary way.
  EXPECT_FALSE(OnMachineRing("<controlcall id='1'><share_remote>stop</share_remote></controlcall>"));
}

TEST_F(LuclCallTest, CallStartCarriesNameIdMediaAndKind) {
  // The four values combine two independent switches, and each combination has its own row.
  struct Row {
    const char *value;
    int video, noAudio;
  };
  const Row rows[] = {{"start", 1, 0}, {"start_novideo", 0, 0}, {"start_noaudio", 1, 1},
                      {"start_noaudio_novideo", 0, 1}};
  ToActive();
  lucl_->callDisplayName = QString::fromUtf8("Zoë");
  // 0xFFFE is 65534, the number that createcall passes to the engine for type "host".
  lucl_->callKind = 0xFFFE;
  lucl_->pageCallId = 11;  // the call the page was told of
  for (const Row &row : rows) {
    SCOPED_TRACE(row.value);
    Command(std::string("<controlcall id='11'><call>") + row.value + "</call></controlcall>");
    Drain();
    const auto posts = ToCall();
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(posts[0].msg, MSG_OXGUI_CALL_START);
    const unsigned char *p = posts[0].payload.data();
    EXPECT_STREQ(reinterpret_cast<const char *>(p), "Zoë");
    int32_t v[4];
    // The payload is a name field of 128 bytes, then four numbers: call id, video, no audio, and
    // the kind of call. The checks below follow that order.
    std::memcpy(v, p + 128, sizeof v);
    EXPECT_EQ(v[0], 11);
    EXPECT_EQ(v[1], row.video);
    EXPECT_EQ(v[2], row.noAudio);
    EXPECT_EQ(v[3], 0xFFFE);
  }
}

// The call machine adopts the id of the start: an id the page got wrong would leave the
// engine's call running on, unknown to the page, while controls go to a call that does not exist.
TEST_F(LuclCallTest, CallStartNamesTheCallTheEngineReported) {
  // The id in the page's command is compared with the one the engine reported, and the reported
  // one has to win. With 6 reported, ids of 77, -1, 2147483647 and "x7" all start call 6. With
  // none reported the start carries -1, even if the page says 11.
  struct Row {
    const char *name;
    int reported;  // -1: the engine has reported no call yet
    const char *pageId;
    int started;
  };
  const Row rows[] = {
      {"the page names the call", 6, "6", 6},
      {"a wrong id", 6, "77", 6},
      {"a negative id", 6, "-1", 6},
      {"a huge id", 6, "2147483647", 6},
      {"an id that is no number", 6, "x7", 6},
      {"no call reported: the start names none", -1, "11", -1},
  };
  ToActive();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the createcall would be refused because a machine is registered.
    NoCallMachine();
    Command("<createcall uid='bob' type='phone' displayname='Bob'/>");
    Drain();
    if (row.reported >= 0) {
      ReportOutgoingCall(row.reported);
    }
    // Statuses and messages from setting up the call are thrown away, so that exactly one message
    // is left to check after the start.
    DrainStatuses();
    ToCall();
    Command(std::string("<controlcall id='") + row.pageId + "'><call>start</call></controlcall>");
    Drain();
    const auto posts = ToCall();
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(posts[0].msg, MSG_OXGUI_CALL_START);
    int32_t id = 0;
    std::memcpy(&id, posts[0].payload.data() + 128, sizeof id);
    EXPECT_EQ(id, row.started);
    // The hang-up names the same call.
    Command(std::string("<controlcall id='") + row.pageId + "'><call>stop</call></controlcall>");
    Drain();
    const auto hangUp = ToCall();
    ASSERT_EQ(hangUp.size(), 1u);
    EXPECT_EQ(hangUp[0].msg, MSG_OXGUI_CALL_HANG_UP);
    // Checked only where a call was reported; As would fail on a payload that is too short.
    if (row.reported >= 0) {
      EXPECT_EQ(As<int32_t>(hangUp[0]), row.reported);
    }
    // The call ends: the next row starts from nothing.
    ReportCallEnded(-1);
    DrainStatuses();
    while (!g_Machines.empty()) delete g_Machines.back();
  }
}

// The service may refuse a call after the engine took the request (VUDA_CallCreate returned
// 0): the engine then reports a call created without id. The page's "createcall" gets its
// answer, and the machine made for the call goes so that the next "createcall" is served.
TEST_F(LuclCallTest, ServiceRefusalAnswersTheCreateCallAndFreesItsMachine) {
  struct Row {
    const char *name;
    bool startedEarly;  // the page started the call before the refusal came
    // The two outcomes: a machine the page has not started is deleted by LuclSM, while a started
    // one is told that the call has ended and goes by itself.
    int machineGets;    // what the call machine is sent: -1 nothing (it is deleted)
  };
  const Row rows[] = {
      {"refused before the page started it", false, -1},
      {"refused after an early start", true, MSG_MUCLCALL_STATUS},
  };
  ToActive();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    NoCallMachine();
    g_Created = 0;
    Command("<createcall uid='bob' type='phone' displayname='Bob'/>");
    Drain();
    ASSERT_EQ(g_Created.load(), 1);
    SM *machine = OxboEngine_getSMPtr(SM_ID_CALLSM);
    ASSERT_NE(machine, nullptr);
    // Stands for a machine that has already started its call. This state is what separates the two
    // rows.
    if (row.startedEarly) machine->state = 2;
    // A second "createcall" meanwhile is refused by us: the awaited call is not disturbed.
    Command("<createcall uid='carol' type='phone' displayname='Carol'/>");
    // The refusal carries the name Bob, that of the call being awaited: the refused request must
    // not overwrite it. The machine for Bob also stays registered.
    EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='out' id='-1' displayname='Bob'/>"});
    EXPECT_EQ(OxboEngine_getSMPtr(SM_ID_CALLSM), machine);
    ToCall();
    // Drops the "callCreate" line of the first request, so the check near the end sees the later
    // one alone.
    TakeEngine();

    msg_Lucl_t refused;
    std::memset(&refused, 0, sizeof refused);
    refused.type = lucl_CreatedCall;
    refused.uniqId = -1;
    // A created call with id -1 is how the refusal by the service arrives.
    refused.body.createdcall.callId = -1;
    refused.body.createdcall.direction = 1;
    PostStatus(refused);
    // The page gets the same answer as for a request refused at once, so it needs no second way to
    // handle this.
    EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='out' id='-1' displayname='Bob'/>"});
    EXPECT_EQ(LogCall.load(), 0u);
    const auto posts = ToCall();
    if (row.machineGets < 0) {
      EXPECT_EQ(OxboEngine_getSMPtr(SM_ID_CALLSM), nullptr);
      EXPECT_TRUE(posts.empty());
    } else {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].msg, row.machineGets);
      EXPECT_EQ(As<uint32_t>(posts[0]), static_cast<uint32_t>(CALLSTATUS_ENDED));
      NoCallMachine();  // as the machine does once its window is gone
    }
    // The next "createcall" is served.
    Command("<createcall uid='bob' type='phone' displayname='Bob'/>");
    EXPECT_TRUE(DrainStatuses().empty());
    EXPECT_EQ(TakeEngine(), std::vector<std::string>{"callCreate 65535 bob"});
    // One machine for the refused call and one for this one; Carol's request must not have made
    // any.
    EXPECT_EQ(g_Created.load(), 2);
    // Its call is reported as the page's own outgoing call.
    ReportOutgoingCall(8);
    EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='out' id='8' displayname='Bob'/>"});
    ReportCallEnded(8);
    DrainStatuses();
    ToCall();
    while (!g_Machines.empty()) delete g_Machines.back();
    // LogCall is global, so it is reset before the next row checks that a refusal leaves it at 0.
    LogCallClear();
  }
}

// The page may call again as soon as it hears "terminated": while the ended call's machine
// still closes its window, a "createcall" waits for that machine to go and is then served; a
// second one meanwhile is refused as before.
TEST_F(LuclCallTest, CreateCallAfterTerminatedWaitsForTheEndedCallsMachine) {
  // Runs a call to its end but leaves its machine registered, which is the time in which the old
  // window closes. A request made then is kept and carried out when the machine is gone. There is
  // room for one such request.
  ToActive();
  NoCallMachine();
  g_Created = 0;
  Command("<createcall uid='bob' type='phone' displayname='Bob'/>");
  Drain();
  ASSERT_EQ(g_Created.load(), 1);
  TakeEngine();
  ReportOutgoingCall(8);
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='out' id='8' displayname='Bob'/>"});
  ReportCallEnded(8);
  // The one status is the end of the call; taking it leaves the queue empty for the checks on the
  // waiting request.
  EXPECT_EQ(DrainStatuses().size(), 1u);

  // The machine still closes its window: the new call waits, nothing is asked of the engine.
  Command("<createcall uid='carol' type='phone' displayname='Carol'/>");
  EXPECT_TRUE(DrainStatuses().empty());
  EXPECT_TRUE(TakeEngine().empty());
  Command("<createcall uid='dave' type='phone' displayname='Dave'/>");
  // Dave is turned down because Carol already waits. The answer still names Bob, since the waiting
  // request has not yet changed the display name.
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='out' id='-1' displayname='Bob'/>"});

  // The machine goes (gSM unregisters it, then tells LuclSM): the waiting call is made.
  NoCallMachine();
  // The order matters: the machine must be out of the registry before LuclSM is told, or the
  // waiting call would still find one there.
  LuclSM_CallMachineGone();
  Drain();
  // The engine is asked once, for Carol, and Dave's request is not made up for.
  EXPECT_EQ(TakeEngine(), std::vector<std::string>{"callCreate 65535 carol"});
  EXPECT_EQ(g_Created.load(), 2);
  EXPECT_TRUE(DrainStatuses().empty());
  ToCall();
  while (!g_Machines.empty()) delete g_Machines.back();
  LogCallClear();
}

TEST_F(LuclCallTest, CreateCallTable) {
  // The engine column shows the number each type turns into, from "phone" with 65535 down to
  // "external" with 65530. Types are compared by case, so "Host" is no host. An attendee request
  // passes beside an existing call only for an external user, and then without a new machine.
  struct Row {
    const char *name;
    const char *type;
    bool machineExists;
    int externalUser;
    int engineResult;
    std::vector<std::string> engine;
    bool refused;
    int created;
  };
  const Row rows[] = {
      {"phone", "phone", false, 0, 0, {"callCreate 65535 bob"}, false, 1},
      {"host", "host", false, 0, 0, {"callCreate 65534 bob"}, false, 1},
      {"capital Host is a phone call", "Host", false, 0, 0, {"callCreate 65535 bob"}, false, 1},
      {"sixdigits", "sixdigits", false, 0, 0, {"callCreate 65531 bob"}, false, 1},
      {"external", "external", false, 0, 0, {"callCreate 65530 bob"}, false, 1},
      {"engine refuses", "phone", false, 0, -1, {"callCreate 65535 bob"}, true, 1},
      {"a call exists", "phone", true, 0, 0, {}, true, 0},
      {"attendee follow-up of an external user", "attendee", true, 1, 0, {"callCreate 65533 bob"}, false, 0},
      {"attendee of an internal user while a call exists", "attendee", true, 0, 0, {}, true, 0},
  };
  ToActive();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    g_CallCreateResult = row.engineResult;
    g_Created = 0;
    lucl_->externalUser = row.externalUser;
    // A known old name shows whether a refused request put its own name in its place.
    lucl_->callDisplayName = QString::fromUtf8("before");
    if (row.machineExists) {
      // The fixture's own machine plays the running call; it is not counted in g_Created.
      OxboEngine_RegisterSM(SM_ID_CALLSM, &callSM_);
    } else {
      NoCallMachine();
    }
    Command(std::string("<createcall type='") + row.type + "' uid='bob' displayname='Bob B'/>");
    const auto statuses = DrainStatuses();
    EXPECT_EQ(TakeEngine(), row.engine);
    EXPECT_EQ(g_Created.load(), row.created);
    if (row.refused) {
      // Both kinds of refusal, by the client itself and by the engine, give this same answer with
      // id -1 and the old name.
      EXPECT_EQ(statuses, std::vector<std::string>{"<createdcall direction='out' id='-1' displayname='before'/>"});
      EXPECT_EQ(lucl_->callDisplayName.toStdString(), "before");
      EXPECT_EQ(LogCall.load(), 0u);
    } else {
      EXPECT_TRUE(statuses.empty());
      EXPECT_EQ(lucl_->callDisplayName.toStdString(), "Bob B");
    }
    // A refused engine leaves no machine registered.
    if (row.engineResult != 0) {
      // Here a machine had been made before the engine refused, as the count of 1 in that row
      // shows, so it has to be taken away again.
      EXPECT_EQ(OxboEngine_getSMPtr(SM_ID_CALLSM), nullptr);
    }
    LogCallClear();
  }
}

TEST_F(LuclCallTest, IncomingCallCreatesOneMachineAndRefusesASecond) {
  ToActive();
  NoCallMachine();
  msg_Lucl_t in;
  // direction stays 0 and marks the call as incoming.
  std::memset(&in, 0, sizeof in);
  in.type = lucl_CreatedCall;
  in.uniqId = -1;
  in.body.createdcall.callId = 6;
  std::strcpy(in.body.createdcall.remote, "sip:peer@example");
  std::strcpy(in.body.createdcall.displayname, "Peer");
  PostStatus(in);
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='in' id='6' displayname='Peer'/>"});
  EXPECT_EQ(g_Created.load(), 1);
  auto posts = ToCall();
  ASSERT_EQ(posts.size(), 1u);
  // The new machine gets the incoming call as its first and only message.
  EXPECT_EQ(posts[0].msg, MSG_GSM_CALL_IN);

  // Another incoming call while this one runs: the page hears of it, no machine is made
  // and the running call gets nothing.
  in.body.createdcall.callId = 7;
  PostStatus(in);
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='in' id='7' displayname='Peer'/>"});
  EXPECT_EQ(g_Created.load(), 1);
  EXPECT_TRUE(ToCall().empty());
}

// The bridge reports a call as outgoing whenever a call machine exists: during a preview a
// call from outside would reach the page as its own outgoing call.
TEST_F(LuclCallTest, CreatedCallDirectionFollowsWhoAskedForTheCall) {
  // In both rows the engine reports the same call with direction 1. What the page sees depends on
  // its own earlier command: after a createcall it is outgoing and bears the name Bob from that
  // command, after a preview it is incoming with the caller's name.
  struct Row {
    const char *name;
    const char *before;  // the page's command before the engine reports the call
    const char *seen;
  };
  const Row rows[] = {
      {"outgoing call the page asked for", "<createcall uid='bob' type='phone' displayname='Bob'/>",
       "<createdcall direction='out' id='6' displayname='Bob'/>"},
      {"incoming call during a preview", "<videopreview/>", "<createdcall direction='in' id='6' displayname='Peer'/>"},
  };
  ToActive();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    NoCallMachine();
    Command(row.before);
    Drain();
    ToCall();
    msg_Lucl_t in;
    std::memset(&in, 0, sizeof in);
    in.type = lucl_CreatedCall;
    in.uniqId = -1;
    in.body.createdcall.callId = 6;
    std::strcpy(in.body.createdcall.remote, "peer");
    std::strcpy(in.body.createdcall.displayname, "Peer");
    in.body.createdcall.direction = 1;  // a machine exists
    PostStatus(in);
    EXPECT_EQ(DrainStatuses(), std::vector<std::string>{row.seen});
    // An empty list shows in particular that the preview's machine is not told of an incoming
    // call.
    EXPECT_TRUE(ToCall().empty()) << "the running machine is left alone";
  }
}

// A call can end before the page starts it (the callee is unknown or busy): the call machine
// has no call id yet, and the page must still learn the end of the call it was told of.
TEST_F(LuclCallTest, CallStatusesCarryTheIdThePageWasGiven) {
  ToActive();
  NoCallMachine();
  Command("<createcall uid='bob' type='phone' displayname='Bob'/>");
  Drain();
  ReportOutgoingCall(6);
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<createdcall direction='out' id='6' displayname='Bob'/>"});
  msg_Lucl_t status;
  std::memset(&status, 0, sizeof status);
  status.type = lucl_StatusCall;
  status.uniqId = -1;
  // The status has no id of its own. The client must put in 6, the id under which the page knows
  // the call.
  status.body.statuscall.callId = -1;  // the machine was never started
  status.body.statuscall.node = lucl_Call;
  status.body.statuscall.value = lucl_Proceeding;
  PostStatus(status);
  auto seen = DrainStatuses();
  ASSERT_EQ(seen.size(), 1u);
  // Compares only the beginning, since the status may go on with further elements.
  EXPECT_EQ(seen[0].rfind("<statuscall id='6'><call>proceeding</call>", 0), 0u) << seen[0];
  // The page may hang up before it starts the call: the hang-up names the reported call.
  ToCall();
  Command("<controlcall id='6'><call>stop</call></controlcall>");
  Drain();
  auto posts = ToCall();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].msg, MSG_OXGUI_CALL_HANG_UP);
  // The hang-up carries the reported id even though the call was never started.
  EXPECT_EQ(As<int32_t>(posts[0]), 6);
  // The terminated status is the last one to get the id. After it the client has forgotten the
  // call, which the checks below rely on.
  status.body.statuscall.value = lucl_Terminated;
  PostStatus(status);
  seen = DrainStatuses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("<statuscall id='6'><call>terminated</call>", 0), 0u) << seen[0];
  // The call is over: a later status without an id is not given the old one, nor a hang-up.
  status.body.statuscall.value = lucl_Proceeding;
  PostStatus(status);
  seen = DrainStatuses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("<statuscall id='-1'>", 0), 0u) << seen[0];
  Command("<controlcall id='6'><call>stop</call></controlcall>");
  Drain();
  posts = ToCall();
  ASSERT_EQ(posts.size(), 1u);
  // With no call known the hang-up is still posted, but without an id, although the page named 6.
  EXPECT_TRUE(posts[0].payload.empty());
}

TEST_F(LuclCallTest, SendInbandIsCutAt1300Bytes) {
  ToActive();
  struct Row {
    size_t length;
    int sent;
  };
  // The limit is tried just below and just above: 1300 goes out whole, 1301 loses one byte. What
  // is cut off is not sent in a second call, as there is one engine line per command.
  for (const Row row : {Row{5, 5}, Row{1300, 1300}, Row{1301, 1300}, Row{2000, 1300}}) {
    SCOPED_TRACE(row.length);
    Command("<sendinband>" + std::string(row.length, 'x') + "</sendinband>");
    Drain();
    EXPECT_EQ(TakeEngine(), std::vector<std::string>{"sendInband " + std::to_string(row.sent)});
  }
}

TEST_F(LuclCallTest, VideoPreviewCreatesAMachineOnlyWhenNoneExists) {
  ToActive();
  NoCallMachine();
  Command("<videopreview/>");
  Drain();
  EXPECT_EQ(g_Created.load(), 1);
  Command("<videopreview/>");
  Drain();
  EXPECT_EQ(g_Created.load(), 1);
  const auto posts = ToCall();
  // The second command reuses the machine but still posts its own message.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].msg, MSG_OXGUI_VIDEOPREVIEW);
  EXPECT_EQ(posts[1].msg, MSG_OXGUI_VIDEOPREVIEW);
}

TEST_F(LuclCallTest, DownloadUrlTable) {
  // The scheme decides the default port and TLS, and no scheme counts as http. An explicit port
  // changes the port alone, so https on 8080 keeps TLS. The path is stored without its leading
  // slash, and a url without a host is refused.
  struct Row {
    const char *url;
    bool ok;
    const char *host;
    int port;
    bool tls;
    const char *path;
  };
  const Row rows[] = {
      {"https://pics.example/a/b.jpg?x=1&y=2", true, "pics.example", 443, true, "a/b.jpg?x=1&y=2"},
      {"http://pics.example/a.jpg", true, "pics.example", 80, false, "a.jpg"},
      {"pics.example/a.jpg", true, "pics.example", 80, false, "a.jpg"},
      {"http://pics.example:8443/a.jpg", true, "pics.example", 8443, false, "a.jpg"},
      {"https://pics.example:8080/p", true, "pics.example", 8080, true, "p"},
      {"https://pics.example", true, "pics.example", 443, true, ""},
      {"https://pics.example/?q=1", true, "pics.example", 443, true, ""},
      {"http:///nohost", false, "", 0, false, ""},
      {"", false, "", 0, false, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.url);
    LuclUrl u;
    ASSERT_EQ(LuclSM_ParseDownloadUrl(row.url, u), row.ok);
    // The fields of a refused url are not looked at.
    if (!row.ok) continue;
    EXPECT_EQ(u.host, row.host);
    EXPECT_EQ(u.port, row.port);
    EXPECT_EQ(u.tls, row.tls);
    EXPECT_EQ(u.path, row.path);
  }
}

TEST_F(LuclCallTest, LoadUrlRunsOffTheEngineThreadAndHandsThePictureOver) {
  ToActive();
  // Held before the command is sent, so the download cannot be finished by the time the mute is
  // checked.
  HoldFetch();
  Command("<controlcall id='1'><share_remote>loadurl<url>https://pics.example/p.jpg</url><header>X-A: 1</header>"
          "</share_remote></controlcall>");
  // The engine thread serves the next command while the download waits on its server.
  Command("<controlcall id='1'><sound>mute</sound></controlcall>");
  Drain();
  auto posts = ToCall();
  // Only the mute has arrived: the download has not posted anything, and it has not held up the
  // engine thread.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].msg, MSG_OXGUI_MUTE_ON);
  ReleaseFetch();
  DownloadsDone();
  EXPECT_EQ(Fetched(), std::vector<std::string>{"pics.example:443 tls p.jpg [X-A: 1]"});
  posts = ToCall();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].msg, MSG_OXGUI_START_OXSHARE_FROMURL);
  unsigned char *bytes = nullptr;
  // The payload starts with the pointer to the bytes and the length follows at offset 8, which
  // assumes pointers of 8 bytes.
  std::memcpy(&bytes, posts[0].payload.data(), sizeof bytes);
  int32_t length = 0;
  std::memcpy(&length, posts[0].payload.data() + 8, sizeof length);
  EXPECT_EQ(length, 4);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, "JPEG", 4), 0);
  std::free(bytes);  // the recording machine stands for callSM, which owns them
}

// A picture link signed in its query is fetched whole up to the url's 2,046 characters; past
// them the command itself keeps the first 2,046.
TEST_F(LuclCallTest, LoadUrlFetchesTheWholeLongUrl) {
  ToActive();
  g_FetchResult = -1;  // only the request matters here
  const std::string head = "https://pics.example/p.jpg?sig=";
  // The longest url that is kept whole, and one character more.
  for (size_t length : {size_t(2046), size_t(2047)}) {
    SCOPED_TRACE(length);
    // Fills up behind the fixed beginning so that the whole url has exactly the wanted length.
    const std::string url = head + std::string(length - head.size(), 's');
    Command("<controlcall id='1'><share_remote>loadurl<url>" + url + "</url></share_remote></controlcall>");
    DownloadsDone();
    // The prefix has 21 characters, so the path may have 2046 - 21 = 2025. Both lengths give the
    // same expected path: with 2047 the last character is lost.
    const std::string path = url.substr(std::strlen("https://pics.example/"), 2046 - std::strlen("https://pics.example/"));
    // The list of requests grows during the test, so the newest one is at the back.
    EXPECT_EQ(Fetched().back(), "pics.example:443 tls " + path + " []");
  }
}

// A failed fetch must not post a message with a missing picture, and a good one needs a receiver
// that will own the bytes.
TEST_F(LuclCallTest, FailedOrUnwantedDownloadsHandNothingOver) {
  ToActive();
  g_FetchResult = -1;
  Command("<controlcall id='1'><share_remote>loadurl<url>http://pics.example/p.jpg</url></share_remote>"
          "</controlcall>");
  DownloadsDone();
  EXPECT_TRUE(ToCall().empty());
  // Without a call machine the picture is freed, not posted into the void.
  g_FetchResult = 0;
  NoCallMachine();
  Command("<controlcall id='1'><share_remote>loadurl<url>http://pics.example/p.jpg</url></share_remote>"
          "</controlcall>");
  DownloadsDone();
  EXPECT_TRUE(ToCall().empty());
}

// The file name comes from the page without an extension, and ".jpg" is added. Rows run in order
// within one folder: "doc" becomes doc.jpg, doc-2.jpg and doc-3.jpg, and an empty name counts up
// as Share1.jpg and Share2.jpg.
TEST_F(LuclCallTest, SaveUrlNamesFilesAndStaysInsideThePicturesFolder) {
  ToActive();
  const std::string base = pictures_.path().toStdString();
  // Links in the Pictures folder that lead out of it: a folder and a file name not yet taken.
  QTemporaryDir outside;
  ASSERT_TRUE(outside.isValid());
  const std::string out = outside.path().toStdString();
  // Points to an existing folder outside, so "link/x" would land there if the link were followed.
  ASSERT_EQ(symlink(out.c_str(), (base + "/link").c_str()), 0);
  ASSERT_EQ(symlink((out + "/dangled.jpg").c_str(), (base + "/dangling.jpg").c_str()), 0);
  struct Row {
    const char *filename;
    bool noexplorer;
    const char *written;  // relative to the Pictures folder; null: nothing
  };
  const Row rows[] = {
      {"doc", false, "doc.jpg"},         {"doc", false, "doc-2.jpg"},     {"doc", true, "doc-3.jpg"},
      {"", true, "Share1.jpg"},          {"", true, "Share2.jpg"},        {"trip/day1/pic", true, "trip/day1/pic.jpg"},
      {"/abs/pic", true, "abs/pic.jpg"}, {"../escape", true, nullptr},    {"a/../../escape", true, nullptr},
      {"./x", true, nullptr},            {"link/x", true, nullptr},       {"link/sub/x", true, nullptr},
      {"dangling", true, "dangling-2.jpg"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.filename);
    // The GUI lines of the previous row must not be mistaken for this one's.
    TakeEngine();
    Command(std::string("<controlcall id='1'><share_remote>saveurl<url>http://pics.example/p.jpg</url><filename>") +
            row.filename + "</filename>" + (row.noexplorer ? "<noexplorer>1</noexplorer>" : "") + "</share_remote></controlcall>");
    DownloadsDone();
    const auto gui = TakeEngine();
    if (row.written == nullptr) {
      EXPECT_TRUE(gui.empty());
      continue;
    }
    const std::string path = base + "/" + row.written;
    // Plain streams: a QFile (a Qt object) would give this thread Qt thread data for good.
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    // Exact content, so neither an empty nor a partly written file would pass.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "JPEG");
    if (row.noexplorer) {
      EXPECT_TRUE(gui.empty());
    } else {
      EXPECT_EQ(gui, std::vector<std::string>{"gui show " + path});
    }
  }
  // Where "../escape" would have ended up, one level above the Pictures folder.
  EXPECT_FALSE(std::ifstream(base + "/../escape.jpg").good());
  EXPECT_TRUE(QDir(outside.path()).isEmpty()) << "written through a link";
}

TEST_F(LuclCallTest, SetIconDownloadsAndHandsTheIconToTheGui) {
  ToActive();
  Command("<seticon><url>https://icons.example/i.png</url><header>H: v</header></seticon>");
  DownloadsDone();
  EXPECT_EQ(Fetched(), std::vector<std::string>{"icons.example:443 tls i.png [H: v]"});
  // 4 is the length of the fake "JPEG" bytes, so the icon arrived whole.
  EXPECT_EQ(TakeEngine(), std::vector<std::string>{"gui icon 4"});
  // A failed fetch clears the icon.
  g_FetchResult = -1;
  Command("<seticon><url>https://icons.example/i.png</url></seticon>");
  DownloadsDone();
  // After a failed download the GUI is still called, with no bytes, which the fake notes as -1.
  EXPECT_EQ(TakeEngine(), std::vector<std::string>{"gui icon -1"});
}

TEST_F(LuclCallTest, ShutdownDuringADownloadJoinsTheThread) {
  ToActive();
  HoldFetch();
  Command("<controlcall id='1'><share_remote>loadurl<url>http://pics.example/p.jpg</url></share_remote>"
          "</controlcall>");
  Drain();
  // Waits until the first download is really inside the fetch. Otherwise the stop could come
  // before it began, and nothing would be tested.
  ASSERT_TRUE(enginetest::WaitFor([&] { return Fetched().size() == 1; }));
  // A second job waits behind the first and is dropped at the stop.
  Command("<controlcall id='1'><share_remote>loadurl<url>http://pics.example/q.jpg</url></share_remote>"
          "</controlcall>");
  Drain();
  // Must come before the stop: a fetch that is still held would keep the thread from ending, and
  // the join would wait for good.
  ReleaseFetch();
  LuclSM_StopDownloads();
  Drain();
  // It is left open whether the second job begins between release and stop, so one or two requests
  // are both right.
  EXPECT_LE(Fetched().size(), 2u);
  // The first download may have finished and posted its picture. The recording machine does not
  // free the bytes, so the test does.
  for (const Posted &p : ToCall()) {
    if (p.msg != MSG_OXGUI_START_OXSHARE_FROMURL) continue;
    unsigned char *bytes = nullptr;
    std::memcpy(&bytes, p.payload.data(), sizeof bytes);
    std::free(bytes);
  }
}

// ---- settings, window and device rows ----

TEST_F(LuclCallTest, SetRowsPerState) {
  // The same command can stand in several rows with different states. An empty list means that the
  // command must have no effect there: ICE mode, as an example, reaches the engine when active but
  // not before.
  struct Row {
    const char *xml;
    int state;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"<set icemode='nolocal'/>", ST_LUCL_ACTIVE, {"enableLocalICE 0"}},
      {"<set icemode='nousapturn'/>", ST_LUCL_ACTIVE, {"enableRelay 0"}},
      {"<set icemode='all'/>", ST_LUCL_ACTIVE, {"enableLocalICE 1", "enableRelay 1"}},
      {"<set deadparty='12'/>", ST_LUCL_ACTIVE, {"setDeadPartyTimeout 12"}},
      {"<set passivebwdivider='3'/>", ST_LUCL_ACTIVE, {"setPassiveStreamDivider 3"}},
      {"<set dummywindow='1'/>", ST_LUCL_ACTIVE, {}},
      {"<set dummywindow='1'/>", ST_LUCL_NOTCONNECTED, {"gui dummyWindow"}},
      {"<set dummywindow='1'/>", ST_LUCL_CONNECTED, {}},
      {"<set icemode='nolocal'/>", ST_LUCL_NOTCONNECTED, {}},
      {"<set deadparty='12'/>", ST_LUCL_CONNECTED, {}},
  };
  // One client per state, brought there by the real messages.
  for (int state : {ST_LUCL_NOTCONNECTED, ST_LUCL_CONNECTED, ST_LUCL_ACTIVE}) {
    // Each state gets a new client, since the earlier one has been taken further already. The
    // manual pair stays balanced with the framework's own SetUp and TearDown.
    TearDown();
    SetUp();
    if (state == ST_LUCL_NOTCONNECTED) ToNotConnected();
    if (state == ST_LUCL_CONNECTED) ToConnected();
    if (state == ST_LUCL_ACTIVE) ToActive();
    for (const Row &row : rows) {
      if (row.state != state) continue;
      SCOPED_TRACE(std::string(row.xml) + " in " + std::to_string(row.state));
      // Reaching the state may have made calls of its own; these are dropped before the command.
      TakeEngine();
      Command(row.xml);
      Drain();
      Pending();
      EXPECT_EQ(TakeEngine(), row.calls);
    }
  }
}

TEST_F(LuclCallTest, GetAnswersOfTheWindowAndTheCall) {
  ToActive();
  Command("<get type='callwindowdefaultposition'/>", 3);
  // The numbers are the fixed point that RecordingGui returns; the negative one shows that the
  // sign survives.
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<set callwindowdefaultposition='12,-34'/>"});
  Command("<get type='levels'/>", 3);
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<set levels='7,8,9'/>"});
  // Without a call the engine has no levels.
  LuclCall_Engine noLevels = kRecordingEngine;
  // A copy of the table with one entry replaced. It fails without writing the numbers, and the
  // page must then get zeros.
  noLevels.getAudioVideoLevels = [](int *, int *, int *) { return -1; };
  LuclCall_SetEngine(&noLevels);
  Command("<get type='levels'/>", 3);
  EXPECT_EQ(DrainStatuses(), std::vector<std::string>{"<set levels='0,0,0'/>"});
  // The copy lives on this function's stack, so the global table has to be put back before the
  // function ends.
  LuclCall_SetEngine(&kRecordingEngine);
}

TEST_F(LuclCallTest, WindowAndTestCommands) {
  ToActive();
  struct Row {
    const char *xml;
    std::vector<std::string> calls;
  };
  // Taken as a string first because the expected lines in the table are built from it.
  const std::string pictures = pictures_.path().toStdString();
  const Row rows[] = {
      {"<audiotest>startnoui</audiotest>", {"gui openAudioTest 0"}},
      {"<audiotest>start</audiotest>", {"gui openAudioTest 1"}},
      {"<audiotest>stop</audiotest>", {"gui closeAudioTest"}},
      {"<openexplorer>trip/day1</openexplorer>", {"gui show " + pictures + "/trip/day1"}},
      {"<openexplorer/>", {"gui show " + pictures + "/"}},
      // Only the Pictures folder and what lies below it are shown.
      {"<openexplorer>..</openexplorer>", {}},
      {"<openexplorer>../../home</openexplorer>", {}},
      {"<openexplorer>trip/../../..</openexplorer>", {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.xml);
    Command(row.xml);
    Drain();
    EXPECT_EQ(TakeEngine(), row.calls);
  }
}

TEST_F(LuclCallTest, CallWindowPositionTable) {
  // Rows are steps of one sequence: each starts from the position and height that the row before
  // it left. refresh says whether the call machine is told, and it should be when something
  // changed or when force is set.
  struct Row {
    const char *name;
    int height, x, y, force;
    bool refresh;
    int wideHeight;
    int storedX = -2, storedY = -2;  // the stored position; -2: not checked
  };
  // The starting point that the first row repeats exactly, so it changes nothing.
  GlobalParams.defaultWindowPosition[0] = 10;
  GlobalParams.defaultWindowPosition[1] = 20;
  GlobalParams.wideHeight = 100;
  GlobalParams.wideHeightPercent = 0;
  // Heights traced with the fake screen: 400 is halved to 200 and stored; 100 gives 50, below 90,
  // and 200 stays; the huge value is first capped at 10000 and then gives 5000. Offsets are capped
  // at 10000 in both directions.
  const Row rows[] = {
      {"same place, not forced", 0, 10, 20, 0, false, 100},
      {"same place, forced", 0, 10, 20, 1, true, 100},
      {"new place", 0, 11, 20, 0, true, 100},
      {"new browser height gives a new wide height", 400, 11, 20, 0, true, 200},
      {"same browser height", 400, 11, 20, 0, false, 200},
      {"wide height below 90 is ignored", 100, 11, 20, 0, false, 200},
      {"a huge percentage counts as 10000 (half of it on the fake screen)", 2147483647, 11, 20, 0, true, 5000},
      {"huge offsets count as 10000", 0, 2147483647, -2147483647, 0, true, 5000, 10000, -10000},
      {"a hugely negative percentage gives no height", -2147483647, 10000, -10000, 0, false, 5000},
  };
  ToActive();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier messages are dropped so that the count below belongs to this command.
    recorder_.Take();
    Command("<callwindowposition height='" + std::to_string(row.height) + "' xoffset='" + std::to_string(row.x) +
            "' yoffset='" + std::to_string(row.y) + "' force='" + std::to_string(row.force) + "'/>");
    Drain();
    const auto posts = ToCall();
    // At most one refresh is posted, even if position and height both change.
    EXPECT_EQ(posts.size(), row.refresh ? 1u : 0u);
    if (!posts.empty()) {
      EXPECT_EQ(posts[0].msg, MSG_OXGUI_REFRESH_STATE);
    }
    EXPECT_EQ(GlobalParams.wideHeight, row.wideHeight);
    if (row.storedX != -2) {
      EXPECT_EQ(GlobalParams.defaultWindowPosition[0], row.storedX);
      EXPECT_EQ(GlobalParams.defaultWindowPosition[1], row.storedY);
    }
  }
}

TEST_F(LuclCallTest, PeripheralsListAndChoice) {
  ToActive();
  Command("<getperipherals/>", 4);
  const auto got = DrainStatuses();
  ASSERT_EQ(got.size(), 1u);
  // Exactly as set in FillDevices: the second microphone is in use, so the id is the position in
  // the list and the selection follows the current device.
  EXPECT_NE(got[0].find("<p id='1' selected='1'>Mic B</p>"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("<p id='0' selected='1'>Speaker A</p>"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(">Cam A</p>"), std::string::npos) << got[0];

  struct Row {
    // The rows build on each other: Mic A chosen in the second row and Cam B in the third stay
    // current afterwards. Changing one device passes the other one's present name along. An index
    // such as 99, or the camera already in use, sets no device, yet the details and the
    // preferences are written all the same.
    const char *name;
    const char *xml;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"capture index beyond the list keeps the current device",
       "<setperipherals><audiocap>99</audiocap></setperipherals>",
       {"setPeripheralDetails Mic B|Speaker A|Cam A", "writePreferences"}},
      {"new capture device", "<setperipherals><audiocap>0</audiocap></setperipherals>",
       {"setAudioDevices Speaker A|Mic A", "setPeripheralDetails Mic A|Speaker A|Cam A", "writePreferences"}},
      {"new camera", "<setperipherals><videocap>1</videocap></setperipherals>",
       {"setCamera cam-b", "setPeripheralDetails Mic A|Speaker A|Cam B", "writePreferences"}},
      {"current camera again", "<setperipherals><videocap>1</videocap></setperipherals>",
       {"setPeripheralDetails Mic A|Speaker A|Cam B", "writePreferences"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Command(row.xml, 4);
    const auto statuses = DrainStatuses();
    // Order counts here: the device is set first, then its new name goes to the engine, and the
    // preferences are written last.
    EXPECT_EQ(TakeEngine(), row.calls);
    // The new lists go to the connected page.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].rfind("<peripherals>", 0), 0u);
  }
}

}  // namespace
