// The call machine under test: the real message engine, a stand-in gSM (unregisters ended
// machines, creates and deletes call machines on the engine thread), a stand-in LuclSM
// that keeps the statuses, and fake GUI and media links that record what they are asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../app/EngineTestSupport.h"
#include "app/CallLinks.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "app/SmKill.h"
#include "app/callSM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "vuda/internal/vuda_codes.h"

namespace calltest {

// These are requests to StandInGSM under spare message numbers, so they travel through the same
// queue as real traffic. Creating and reaping a call machine therefore happen inside a handler on
// the engine thread, and a kDrain that has been counted shows that what was queued ahead of it has
// run.
constexpr int kDrain = MSG_UNUSED_3;
constexpr int kCreate = MSG_UNUSED_6;
constexpr int kReap = MSG_UNUSED_44;

// Prints lowercase digits without a prefix, so 0x8001 becomes "8001". A negative value comes out
// as its unsigned bit pattern, -1 as "ffffffff". Expected log lines have to be written the same
// way.
inline std::string Hex(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// One window datum as the window would receive it.
struct Pushed {
  CallWindowInfo kind;
  QList<QVariant> values;
};

// Handlers call this on the engine thread while the test reads from its own, so the lists sit
// behind mutex_. Calls become text lines in log_, and window data goes to pushed_. Log takes the
// mutex itself and std::mutex is not recursive, so a method must let go of the lock before it
// logs.
class FakeGui : public GuiLink {
 public:
  void initWindow(callSM *) override { Log("initWindow"); }
  void displayWindow(QObject *w) override { Log("display " + Name(w)); }
  void hideWindow(QObject *w) override { Log("hide " + Name(w)); }
  void closeWindow(QObject *w) override {
    {
      // The inner block ends the lock before Log takes it again. Without it the engine thread
      // would block on its own mutex.
      std::lock_guard<std::mutex> g(mutex_);
      live_.erase(w);
    }
    Log("close " + Name(w));
    // As the window does once it is destroyed.
    Oxbo_SendMessage(SM_ID_CALLSM, MSG_OXGUI_CLOSE_WINDOW_OK, nullptr, 0);
  }
  void connectReceivers(callSM *, QObject *w) override { Log("connect " + Name(w)); }
  // Data is kept apart from log_, so a test can compare the order of window calls without listing
  // each datum pushed between them.
  void setDataContext(callSM *, CallWindowInfo kind, const QList<QVariant> &values) override {
    std::lock_guard<std::mutex> g(mutex_);
    pushed_.push_back({kind, values});
  }
  // Derives the place from the position, so a mixed-up tile shows in the result: position 2 gives
  // (200, 10), while -2 gives the origin.
  QPoint videoPos(const callSM &, int position) override {
    return position == -2 ? QPoint(0, 0) : QPoint(position * 100, 10);
  }
  // The width carries the position, so sizes can be told apart in a setVideoSize line: position 1
  // gives 91x60, position -2 gives 50x40. With noTiles set, any position gets -1 by -1.
  QSize videoSize(const callSM &, int position) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (noTiles) return {-1, -1};
    return position == -2 ? QSize(50, 40) : QSize(90 + position, 60);
  }
  void followWindowScreen(QObject *) override {}
  bool hasOwnAvatar() override { return true; }
  void buildAvatar(int, const unsigned char *, int, const char *, uint8_t, uint8_t, uint8_t) override {}
  void displayDummyWindow() override { Log("dummyWindow"); }
  void openAudioTest(int withDialog) override { Log("openAudioTest " + std::to_string(withDialog)); }
  void closeAudioTest() override { Log("closeAudioTest"); }
  QPoint callWindowDefaultPosition() override { return {12, 34}; }
  int computeWideHeight(int height) override { return height / 2; }
  void showInFileManager(const QString &path) override { Log("show " + path.toStdString()); }
  // Takes ownership of the bytes, which must come from malloc because they go back through
  // std::free. A null pointer is logged as length -1, which keeps it distinct from an empty icon
  // of length 0.
  void replaceWindowIcon(unsigned char *bytes, int length) override {
    Log("icon " + std::to_string(bytes != nullptr ? length : -1));
    std::free(bytes);
  }

  // A window built by the GUI thread: its pointer for MSG_OXGUI_INIT_WINDOW_OK.
  QObject *NewWindow() {
    std::lock_guard<std::mutex> g(mutex_);
    // Never dereferenced by the machine: an address stands for the window.
    auto *w = reinterpret_cast<QObject *>(static_cast<uintptr_t>(0x1000 + 0x10 * ++windows_));
    // A window counts as live from here until closeWindow erases it, so LiveWindows reports
    // windows handed out and not yet closed. Closing null or an unknown pointer leaves the count
    // alone.
    live_.insert(w);
    return w;
  }
  size_t LiveWindows() {
    std::lock_guard<std::mutex> g(mutex_);
    return live_.size();
  }
  // Swapping empties the log, so a call returns just the lines recorded since the previous one. A
  // test can take and drop the set-up lines, then compare the rest exactly.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }
  std::vector<Pushed> TakePushed() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<Pushed> out;
    out.swap(pushed_);
    return out;
  }
  // Window names follow from the made-up addresses: the first window of a fixture is "w1010", the
  // second "w1020". It is static so that FakeMedia can name a window the same way in its own log.
  static std::string Name(QObject *w) { return w == nullptr ? "null" : "w" + Hex(static_cast<int>(reinterpret_cast<uintptr_t>(w))); }
  bool noTiles = false;

 private:
  void Log(const std::string &line) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<Pushed> pushed_;
  std::set<QObject *> live_;
  int windows_ = 0;
};

// Calls that return a result answer 0 through Log, except isSharingFullScreen and
// shareVisibleWindows, whose answers the test sets in fullScreen and windowCount. It has its own
// log, so the order between a GUI call and a media call cannot be read from the two lists.
class FakeMedia : public CallMediaLink {
 public:
  // The code is written in hex and the other numbers in decimal: code 0x1f for call 5 with flags 0
  // reads "callControl 1f 5 0".
  int callControl(int code, int callIndex, int flags) override {
    return Log("callControl " + Hex(code) + " " + std::to_string(callIndex) + " " + std::to_string(flags));
  }
  int confControl(int opcode, int participant) override {
    return Log("confControl " + Hex(opcode) + " " + std::to_string(participant));
  }
  int changeMultiplex(int value, int a, int b) override {
    return Log("changeMultiplex " + Hex(value) + " " + std::to_string(a) + " " + std::to_string(b));
  }
  int setMirrorMode(int on) override { return Log("setMirrorMode " + std::to_string(on)); }
  int switchHost(int participant) override { return Log("switchHost " + std::to_string(participant)); }
  // The url is joined to a std::string and so must not be null. The same holds for the bookmark
  // name and the local recording token.
  int startRecording(const char *url, int recordingSpec) override {
    return Log(std::string("startRecording ") + url + " " + std::to_string(recordingSpec));
  }
  int recordingBookmark(const char *name) override { return Log(std::string("bookmark ") + name); }
  int avatarSend(const char *, uint32_t, const unsigned char *, int) override { return Log("avatarSend"); }
  int shareRACSend(int kind, int participant, int value) override {
    return Log("shareRACSend " + std::to_string(kind) + " " + std::to_string(participant) + " " + std::to_string(value));
  }
  void videoUpdateCallBack(int callId, QObject *window) override {
    Log("videoUpdateCallBack " + std::to_string(callId) + " " + FakeGui::Name(window));
  }
  // Writes one line per call, with index:mainFlag:WIDTHxHEIGHT for each tile, so a test sees which
  // tiles were sized together. Two tiles might read "setVideoSize 0:1:90x60 1:0:91x60", and a
  // count of 0 leaves the bare name.
  void setVideoSize(int count, const int *indexes, const int *mainFlags, const uint32_t *widths,
                    const uint32_t *heights) override {
    std::string line = "setVideoSize";
    for (int i = 0; i < count; ++i)
      line += " " + std::to_string(indexes[i]) + ":" + std::to_string(mainFlags[i]) + ":" + std::to_string(widths[i]) +
              "x" + std::to_string(heights[i]);
    Log(line);
  }
  int videoChangeProfile(int profile) override { return Log("videoChangeProfile " + std::to_string(profile)); }
  int checkAutoPortraitProfile() override { return Log("checkAutoPortraitProfile"); }
  void pauseSendVideo(int pause) override { Log("pauseSendVideo " + std::to_string(pause)); }
  void setVideoNtoN(int flag) override { Log("setVideoNtoN " + std::to_string(flag)); }
  void controlFlash(int on) override { Log("controlFlash " + std::to_string(on)); }
  void audioMute(int mute) override { Log("audioMute " + std::to_string(mute)); }
  void startVideoPreview() override { Log("startVideoPreview"); }
  // Logs the stop and then posts the ended status itself, so a scenario moves on without help.
  // With previewEndLater set nothing is posted, and the machine hears of the end when the test
  // sends it with Status.
  void stopVideoPreview() override {
    Log("stopVideoPreview");
    if (previewEndLater) return;  // the scenario reports the end itself
    const int32_t ended = CALLSTATUS_ENDED;
    Oxbo_SendMessage(SM_ID_CALLSM, MSG_MUCLCALL_STATUS, &ended, sizeof ended);
  }
  // The stop's end report comes after messages already queued (the window's, say).
  bool previewEndLater = false;
  // The handle is cut to an int before printing, so just its low 32 bits appear in the log. The
  // small ids from shareVisibleWindows come through whole: 0x100 reads "100".
  int shareSendStart(uint64_t window) override { return Log("shareSendStart " + Hex(static_cast<int>(window))); }
  // Leaves no log line, so a test need not know how often the machine asks.
  int isSharingFullScreen() override { return fullScreen; }
  // The picture passes to this call and is freed here, so it must come from malloc. Its length is
  // all that reaches the log.
  int shareStartFromPic(unsigned char *picture, int length) override {
    std::free(picture);
    return Log("shareStartFromPic " + std::to_string(length));
  }
  int shareStopFromPic() override { return Log("shareStopFromPic"); }
  int requestRACStartStop(int start) override { return Log("requestRACStartStop " + std::to_string(start)); }
  int racParticipantListChange(int participant, int joined) override {
    return Log("racParticipantListChange " + std::to_string(participant) + " " + std::to_string(joined));
  }
  int localRecordStart(const char *token) override { return Log(std::string("localRecordStart ") + token); }
  void localRecordStop() override { Log("localRecordStop"); }
  // A null entries pointer asks for the count and is logged as "count"; a buffer is logged as
  // "fill" and gets windowCount records, so it needs room for that many of kShareWinSize bytes.
  // Both forms return windowCount, while max and flag are just logged.
  int shareVisibleWindows(void *entries, const char *pattern, int max, int flag) override {
    Log(std::string("shareVisibleWindows ") + (entries ? "fill" : "count") + " " + (pattern ? pattern : "null") + " " +
        std::to_string(max) + " " + std::to_string(flag));
    if (entries != nullptr) {
      for (int i = 0; i < windowCount; ++i) {
        // Records are laid out by bytes: an 8-byte id first, then the title in at most 256 bytes
        // with its terminator. Window 1 starts at kShareWinSize, with id 0x101 and title "Window
        // 1" at offset 8.
        auto *e = static_cast<unsigned char *>(entries) + static_cast<size_t>(i) * kShareWinSize;
        const uint64_t id = 0x100 + static_cast<uint64_t>(i);
        std::memcpy(e, &id, sizeof id);
        std::snprintf(reinterpret_cast<char *>(e + 8), 256, "Window %d", i);
      }
    }
    return windowCount;
  }
  void shareStartExternalProcess() override { Log("shareStartExternalProcess"); }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }
  int fullScreen = 0;
  int windowCount = 0;

 private:
  // Returns 0 so that a fake method can record its call and answer success in one statement.
  int Log(const std::string &line) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back(line);
    return 0;
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
};

// A status as the page would be told, with the heap parts it carried copied out.
struct SeenStatus {
  // The raw record for checking plain fields. For a call status its two heap pointers have been
  // zeroed, so read participants and shareList below instead.
  msg_Lucl_t rec;
  std::vector<ConfParticipant> participants;
  std::vector<lucl_ShareListEntry_t> shareList;
  // Gives node and value by name, and adds the detail just for a terminated call, for example "
  // reason 3". A test that cares about the detail of another status must read rec.
  std::string Line() const {
    const lucl_StatusCall_t &s = rec.body.statuscall;
    std::string line = std::string(lucl_NodeName(s.node)) + "/" + lucl_ValueName(s.value);
    if (s.node == lucl_Call && s.value == lucl_Terminated) line += " reason " + std::to_string(s.detail);
    return line;
  }
};

// Acts as the final receiver of a status: it copies the heap parts into vectors and frees them,
// since nothing after it would. It runs on the engine thread, and Take hands the results to the
// test under the mutex.
class StandInLucl : public SM {
 public:
  StandInLucl() : SM(0) {}
  int message(int message, void *payload) override {
    if (message != MSG_LUCL_SENDSTATUS || payload == nullptr) return 0;
    auto *rec = static_cast<msg_Lucl_t *>(payload);
    SeenStatus seen;
    std::memcpy(&seen.rec, rec, sizeof *rec);
    // The statuscall body is meaningful for this record type alone. Other types are kept as plain
    // copies, because reading their bytes as pointers would free garbage.
    if (rec->type == lucl_StatusCall) {
      auto &s = rec->body.statuscall;
      if (s.participants != nullptr) {
        const auto *p = reinterpret_cast<const ConfParticipant *>(s.participants);
        // A conference list holds s.count participants, so a count of 3 copies three. Any other
        // status that carries the pointer holds exactly one, whatever its count says.
        const int n = s.node == lucl_Conference && s.value == lucl_List ? s.count : 1;
        seen.participants.assign(p, p + n);
        std::free(s.participants);
      }
      // In a share list status windowHandle is the address of a heap array with itemCount entries.
      // For other nodes it must not be followed or freed.
      if (s.node == lucl_ShareList && s.windowHandle != 0) {
        const auto *l = reinterpret_cast<const lucl_ShareListEntry_t *>(s.windowHandle);
        seen.shareList.assign(l, l + s.itemCount);
        std::free(reinterpret_cast<void *>(s.windowHandle));
      }
      // The memcpy above also copied the addresses of blocks that are now freed. Clearing them
      // stops a test from following them, but it also means a window handle cannot be checked
      // through rec.
      seen.rec.body.statuscall.participants = nullptr;
      seen.rec.body.statuscall.windowHandle = 0;
    }
    std::lock_guard<std::mutex> g(mutex_);
    seen_.push_back(seen);
    return 0;
  }
  std::vector<SeenStatus> Take() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<SeenStatus> out;
    out.swap(seen_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenStatus> seen_;
};

// Handlers run on the engine thread. The counters are guarded by mutex_ because the test polls
// them meanwhile; call has no lock and relies on the test draining the queue before it reads the
// pointer.
class StandInGSM : public SM {
 public:
  StandInGSM() : SM(0) {}
  int message(int message, void *payload) override {
    switch (message) {
      case MSG_SM_INIT:
        // Registered by address, so lucl must outlive the running engine. It has to be in place
        // before a call machine sends its first status.
        OxboEngine_RegisterSM(SM_ID_LUCLSM, &lucl);
        break;
      case MSG_ENGINE_WATCHDOG:
        OxboEngineWatchDogReset();
        break;
      case kCreate:
        call = static_cast<callSM *>(callSM_Create(ST_CALLSM_INIT));
        break;
      case kReap:
        callSM_DeleteFinished();
        break;
      // Only takes the ended machine out of the registry and counts it. Deletion waits for kReap,
      // since the machine that posted its end may still be on the call stack or have its state
      // read by the test.
      case MSG_SM_KILLSM: {
        SmKillMsg kill{};
        std::memcpy(&kill, payload, sizeof kill);
        // Compares the pointer as well as the id: if a newer machine already holds this id, a late
        // end message from the old one must not unregister it.
        if (OxboEngine_getSMPtr(kill.id) == kill.sm) OxboEngine_RegisterSM(kill.id, nullptr);
        std::lock_guard<std::mutex> g(mutex_);
        ++kills;
        break;
      }
      case kDrain: {
        std::lock_guard<std::mutex> g(mutex_);
        ++drains;
        break;
      }
      default:
        break;
    }
    return 0;
  }
  int Drains() {
    std::lock_guard<std::mutex> g(mutex_);
    return drains;
  }
  int Kills() {
    std::lock_guard<std::mutex> g(mutex_);
    return kills;
  }
  // Public so that a test can take whole status records, with participants and share lists, rather
  // than just their text lines.
  StandInLucl lucl;
  callSM *call = nullptr;  // engine thread; read by the test after a drain

 private:
  std::mutex mutex_;
  int drains = 0;
  int kills = 0;
};

// GoogleTest builds a new fixture for each test, so the fakes begin empty and window names start
// again at w1010. The engine and GlobalParams are process-wide, which is why SetUp and TearDown
// have to reset them.
class CallFixture : public ::testing::Test {
 public:
  void SetUp() override {
    LogStoreResetForTest();
    // Clearing comes first, or it would wipe the two values set next. They give a test one camera
    // and a visible call window; a test that needs something else changes them before it creates
    // the call.
    GlobalParams_Clear();
    GlobalParams.cameraCount = 1;
    GlobalParams.showCallWindow = 1;
    // The links go in before the engine starts, so no handler can run without them.
    SetCallGui(&gui_);
    SetCallMedia(&media_);
    ASSERT_EQ(OxboEngineInit(&gsm_), 0);
    OxboEngineWatchDogDisable();
    Settle();
  }
  void TearDown() override {
    // Finished machines are reaped on the engine thread while it still runs. What remains is
    // deleted from the test thread, and that has to wait until the engine is closed so no handler
    // is using it.
    Post(SM_ID_GSM, kReap);
    Settle();
    OxboEngineClose();
    // A machine that did not finish (a failed scenario) still goes.
    if (SM *left = OxboEngine_getSMPtr(SM_ID_CALLSM)) delete left;
    // Collects a machine that finished after the reap above. The links are withdrawn last, so they
    // are still set while machines are being destroyed.
    callSM_DeleteFinished();
    SetCallGui(nullptr);
    SetCallMedia(nullptr);
  }

  void Post(int dest, int message, const void *payload = nullptr, int length = 0) {
    // A failed ASSERT leaves just this helper, not the test that called it, so the test carries on
    // after the failure is reported.
    ASSERT_EQ(Oxbo_SendMessage(dest, message, payload, length), 0);
  }
  // Posts to the call machine and lets everything it starts run, as the real neighbours
  // would before their next message.
  void Call(int message, const void *payload = nullptr, int length = 0) {
    Post(SM_ID_CALLSM, message, payload, length);
    Settle();
  }
  // Every chain of posts the handlers started has run (each round lets one more link run).
  void Settle() {
    // A drain waits for what is queued ahead of it; posts made by those handlers land behind it
    // and fall to the next round. If A posts B, B posts C and C posts D, the four rounds cover A,
    // B, C and D in turn. A longer chain needs a second Settle.
    for (int round = 0; round < 4; ++round) {
      // Read before posting, because the engine may count the drain at once. Reading afterwards
      // could wait for an increase that has already happened.
      const int before = gsm_.Drains();
      ASSERT_EQ(Oxbo_SendMessage(SM_ID_GSM, kDrain, nullptr, 0), 0);
      ASSERT_TRUE(enginetest::WaitFor([&] { return gsm_.Drains() > before; }));
    }
  }
  callSM *NewCall() {
    Post(SM_ID_GSM, kCreate);
    Settle();
    return gsm_.call;
  }
  // An active call (id 5) with its window, everything it reported on the way taken.
  callSM *RunningCall(int video, int type) {
    callSM *sm = NewCall();
    Start(video, 0, 5, type);
    WindowReady();
    Status(CALLSTATUS_ACTIVE);
    Settle();
    // Empties all four recorders, so the test's first Take shows just what its own messages
    // caused. The window stays live and, if no other was built before, appears as w1010 in later
    // lines.
    gui_.Take();
    gui_.TakePushed();
    media_.Take();
    gsm_.lucl.Take();
    return sm;
  }

  // Message helpers.
  void Start(int video, int noAudio, int callId = 5, int type = CALLTYPE_PHONE) {
    // Zeroing the whole record gives the fields not set below a known value. The default id 5
    // matches the one RunningCall uses.
    callStart_t s{};
    std::strcpy(s.target, "someone");
    s.callId = callId;
    s.video = video;
    s.noAudio = noAudio;
    s.callType = type;
    Call(MSG_OXGUI_CALL_START, &s, sizeof s);
  }
  void CallIn(int callId, int message = MSG_GSM_CALL_IN) {
    // Builds the incoming call record by hand: 520 bytes, zero except for the call id at byte 128.
    // The message parameter lets the same record be sent under another message number.
    unsigned char rec[520] = {};
    std::memcpy(rec + 128, &callId, sizeof callId);
    Call(message, rec, sizeof rec);
  }
  QObject *WindowReady() {
    QObject *w = gui_.NewWindow();
    // The payload is the pointer value itself, hence the address of w and the size of a pointer.
    // The returned window can be compared with names in the logs through FakeGui::Name.
    Call(MSG_OXGUI_INIT_WINDOW_OK, &w, sizeof w);
    return w;
  }
  void Status(int code, int reason = 0) {
    // Packs the code into the low 16 bits and the reason into the high 16: code 5 with reason 3
    // gives 0x00030005. The masks stop a negative code from spilling into the reason.
    const uint32_t v = static_cast<uint32_t>(code & 0xFFFF) | (static_cast<uint32_t>(reason & 0xFFFF) << 16);
    Call(MSG_MUCLCALL_STATUS, &v, sizeof v);
  }
  void Int(int message, int value) { Call(message, &value, sizeof value); }
  void Ints(int message, int a, int b) {
    // Two 32-bit values back to back, 8 bytes in all, with a first.
    const int32_t v[2] = {a, b};
    Call(message, v, sizeof v);
  }
  std::vector<std::string> StatusLines() {
    std::vector<std::string> out;
    // Taking the statuses empties the list, so participants and share lists are gone afterwards. A
    // test that needs them calls gsm_.lucl.Take() in place of this.
    for (const SeenStatus &s : gsm_.lucl.Take()) out.push_back(s.Line());
    return out;
  }
  int CallState(callSM *sm) {
    // Lets pending handlers finish first, so the state is not read while the engine thread changes
    // it. The machine must not have been reaped yet.
    Settle();
    return sm->state;
  }

  // The links and the engine hold these three by address. TearDown closes the engine and withdraws
  // the links before the members are destroyed.
  FakeGui gui_;
  FakeMedia media_;
  StandInGSM gsm_;
};

}  // namespace calltest
