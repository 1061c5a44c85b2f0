/*
 * Tests camera detection and selection, shared capture, recovery from failures, and the pass that
 * turns camera pictures into encoder input and a preview. A synthetic camera delivers pictures in
 * real time, so tests wait for states with WaitFor or a semaphore instead of stepping a clock.
 * Pictures go from the camera callback into the two slots of a video block, and
 * OxMediaVideo_SendPass empties the slots. A picture in a slot is on loan and has to be given
 * back. A test therefore ends a block by clearing cam.videoParams under cam.semaphore, emptying
 * the slots and then stopping the capture.
 */
#include "media/OxMediaCamera.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "platform/Camera.h"

namespace {

using namespace std::chrono_literals;
using platform::CameraDevice;
using platform::SyntheticCamera;
using platform::SyntheticCameraScript;

// Searches the lines the log still keeps: the first kLogKeptLines for good, and the latest
// kLogKeptLines in a ring. If that constant were 100 and 250 lines had been written, the loop
// would visit 0 to 99, jump to 150 and run to 249. The whole line must match, including its
// newline where it has one.
bool HasLogLine(const std::string &line) {
  const uint64_t n = g_LogInd.load();
  // Up to twice the kept number nothing has been overwritten, so the second part starts right
  // behind the first and the jump in the loop changes nothing.
  const uint64_t ringFrom = n > 2 * uint64_t(kLogKeptLines) ? n - kLogKeptLines : kLogKeptLines;
  for (uint64_t i = 0; i < n; i = (i + 1 == uint64_t(kLogKeptLines) ? ringFrom : i + 1)) {
    char buf[kLogLineSize];
    LogReadSlot(LogSlotOf(i), buf);
    if (line == buf) return true;
  }
  return false;
}

// The default formats cover both capture widths the profiles use, 640 and 1280. Fields not set
// here keep the defaults of CameraDevice, which tests change to make a camera unusable.
CameraDevice Device(const std::string &id, const std::string &name,
                    std::vector<platform::CameraSize> formats = {{640, 480}, {1280, 720}}) {
  CameraDevice d;
  d.uniqueId = id;
  d.name = name;
  d.formats = std::move(formats);
  return d;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10000ms) {
  // A steady clock keeps the limit right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The condition is tested before the time, so one that already holds returns without sleeping,
    // and one that comes true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The module under test keeps its state in globals, so SetUp puts the log, backend, profiles,
// selection and registered block back to a known start. The module gets a plain pointer to
// camera_, which the fixture owns.
class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogStoreResetForTest();
    camera_ = std::make_unique<SyntheticCamera>();
    script_.framesPerSecond = 100;
    camera_->setScript(script_);
    OxMediaVideo_SetCameraBackend(camera_.get());
    OxMediaVideo_SetFirstFrameWaitMs(3000);  // a loaded machine still starts in time
    OxMediaVideo_ResetProfiles();
    OxMediaVideo_SelectedCam = -1;
    OxMediaVideo_RegisterVideoParams(nullptr);
    // Starts detection afresh, so that the first TestWebcam of a test reports 0 and not a change.
    OxMediaVideo_InitVideoDetection();
  }
  void TearDown() override {
    // Stops the camera before the backend is taken away and before camera_ is destroyed. This also
    // covers a test that left early through a failed ASSERT while capturing.
    stopcam();
    OxMediaVideo_SetCameraBackend(nullptr);
    OxMediaVideo_SetFirstFrameWaitMs(5000);
  }
  void Script(const SyntheticCameraScript &s) {
    script_ = s;
    // A script with 30 pictures a second is raised to 100 to keep the waits short: three pictures
    // take 30 ms instead of 100. Other rates, such as the 5 used below, are kept.
    if (script_.framesPerSecond == 30) script_.framesPerSecond = 100;
    camera_->setScript(script_);
  }

  std::unique_ptr<SyntheticCamera> camera_;
  SyntheticCameraScript script_;
};

// TestWebcam returns 0 for no change, 1 for a change and -1 when no usable camera is left. The
// list holds at most eight.
TEST_F(CameraTest, DetectionListsUsableCamerasOnly) {
  SyntheticCameraScript s;
  CameraDevice busy = Device("busy", "Busy Cam"), gone = Device("gone", "Gone Cam"),
               audio = Device("audio", "Audio Only");
  busy.inUseByOther = true;
  gone.connected = false;
  audio.hasVideo = false;
  s.devices = {Device("vesk", "VeskVCam"), busy, gone, audio};
  // Nine usable cameras follow the four that must be skipped, so the limit of eight applies to
  // usable cameras and not to positions in the platform's list.
  for (int i = 0; i < 9; ++i) s.devices.push_back(Device("cam" + std::to_string(i), "Cam " + std::to_string(i)));
  Script(s);

  EXPECT_EQ(OxMediaVideo_TestWebcam(), 0);  // the first detection is no "change"
  EXPECT_EQ(OxMediaVideo_Devices.count, 8);  // the ninth usable camera is left out
  EXPECT_EQ(GlobalParams.cameraCount, 8);
  EXPECT_STREQ(OxMediaVideo_Devices.entries[0].uniqueId, "cam0");
  // The index counts within the filtered list: cam0 is fifth on the platform's side but gets 0
  // here.
  EXPECT_EQ(OxMediaVideo_Devices.entries[0].index, 0);
  EXPECT_EQ(OxMediaVideo_Devices.entries[7].index, 7);
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : checkcam : Skipping VeskVCam\n"));
  EXPECT_TRUE(HasLogLine(
      "REPORT_OXMEDIA : checkcam: CaptureDevice discarded : Busy Cam (isconnected:1, isinuse:1, "
      "mediatypevideo:1, mediatypemuxed:0)\n"));
  EXPECT_EQ(OxMediaVideo_SelectedCam, 0);
  EXPECT_EQ(OxMediaVideo_TestWebcam(), 0);  // same cameras again

  // Skips the four unusable devices at the front. Afterwards cam1 to cam8 remain, again eight, so
  // the change has to be noticed from the ids and not from the count.
  s.devices.erase(s.devices.begin() + 4);  // cam0 unplugged
  Script(s);
  EXPECT_EQ(OxMediaVideo_TestWebcam(), 1);
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMediaVideo_TestWebcam end : configuration change detected\n"));

  s.devices = {busy};
  Script(s);
  EXPECT_EQ(OxMediaVideo_TestWebcam(), -1);
  EXPECT_EQ(OxMediaVideo_Devices.count, 0);
  EXPECT_EQ(GlobalParams.cameraCount, 0);
}

TEST_F(CameraTest, SelectionSizesAndPageChoice) {
  SyntheticCameraScript s;
  // The last camera lists no formats at all, so the size found for it further down cannot come
  // from its format list.
  s.devices = {Device("vga", "VGA Cam", {{640, 480}}), Device("hd", "HD Cam"),
               Device("UVC Camera VendorID_1452 ProductID_34057", "Built-in", {})};
  Script(s);
  ASSERT_EQ(OxMediaVideo_WebcamSelect(), -1);  // nothing detected yet: nothing to choose
  ASSERT_EQ(OxMediaVideo_TestWebcam(), 0);
  EXPECT_EQ(OxMediaVideo_SelectedCam, 0);
  EXPECT_EQ(OxMediaVideo_Devices.entries[0].maxWidth, 640);
  int w = 0, h = 0;
  EXPECT_EQ(OxMediaVideo_CheckProfile(1, &w, &h), 0);
  EXPECT_EQ(w, 640);
  // Profile 3 captures 1280 wide, more than the 640 this camera offers.
  EXPECT_EQ(OxMediaVideo_CheckProfile(3, &w, &h), -1);
  EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : OxMediaVideo_CheckProfile: profile 3 not available !\n"));
  EXPECT_EQ(OxMediaVideo_CheckProfile(5, &w, &h), -1);

  OxMediaVideoParams_t block{};
  block.mode = 1;
  // The module keeps this pointer to a local variable, so it is registered as null again before
  // the test ends.
  OxMediaVideo_RegisterVideoParams(&block);
  EXPECT_EQ(OxMediaVideo_SetWebcam("hd"), 0);
  EXPECT_EQ(OxMediaVideo_SelectedCam, 1);
  EXPECT_EQ(ManualOverrideCam, 1);
  EXPECT_EQ(OxMediaVideo_Devices.entries[1].maxWidth, 1280);
  EXPECT_EQ(OxMediaVideo_CheckProfile(3, &w, &h), 0);
  EXPECT_EQ(block.restartRequest, 1);  // the send thread moves to the new camera

  // Cleared by hand, so that the next check shows whether selecting the same camera raises the
  // request again.
  block.restartRequest = 0;
  EXPECT_EQ(OxMediaVideo_SetWebcam("hd"), 0);  // already selected: nothing changes
  EXPECT_EQ(block.restartRequest, 0);
  // An unknown id is not an error: the choice falls back to entry 0, the manual override is
  // dropped, and a restart is requested because the camera did change.
  EXPECT_EQ(OxMediaVideo_SetWebcam("unknown"), 0);  // back to the first camera
  EXPECT_EQ(OxMediaVideo_SelectedCam, 0);
  EXPECT_EQ(ManualOverrideCam, 0);
  EXPECT_EQ(block.restartRequest, 1);
  OxMediaVideo_RegisterVideoParams(nullptr);

  // The built-in camera's size comes from the table, even while another camera captures.
  OxMediaVideo_CameraParams_s cam;
  ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 1), 0);
  // Another camera's size cannot be looked up while a capture runs, unless the table knows it.
  EXPECT_EQ(getcammaxresolution("hd", &w, &h), -1);
  EXPECT_EQ(getcammaxresolution("UVC Camera VendorID_1452 ProductID_34057", &w, &h), 0);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
}

// Users are counted, and the capture width decides whether a new one joins the running camera or
// restarts it. The camera stops when the last user leaves.
TEST_F(CameraTest, UsersShareOneCameraUntilTheWidthChanges) {
  ASSERT_EQ(OxMediaVideo_TestWebcam(), 0);
  OxMediaVideo_CameraParams_s cam;
  EXPECT_EQ(OxMediaVideo_StopCapture(&cam), -1);
  EXPECT_TRUE(HasLogLine("WARNING_OXMEDIA : OxMediaVideo_StopCapture: capture not running\n"));

  ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 1), 0);  // a preview at 640 x 480
  EXPECT_EQ(cam.users, 1);
  EXPECT_EQ(cam.capturing, 1);
  EXPECT_EQ(cam.startedProfile, 1);
  EXPECT_EQ(camera_->sessionSize().width, 640);
  // Profile 0 sends 640 x 360 but captures at the same 640 width as profile 1, so the camera runs
  // on and startedProfile still names the profile it was started with.
  ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 0), 0);  // a call at the same width joins
  EXPECT_EQ(cam.users, 2);
  EXPECT_EQ(cam.startedProfile, 1);
  EXPECT_TRUE(iscamrunning());
  ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 3), 0);  // 1280 x 720: the camera restarts
  EXPECT_EQ(camera_->sessionSize().width, 1280);
  // The restart for the new width keeps the two earlier users, so three stops are needed below.
  EXPECT_EQ(cam.users, 3);
  EXPECT_EQ(cam.startedProfile, 3);

  EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
  EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
  EXPECT_TRUE(iscamrunning());  // a user remains
  EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
  EXPECT_FALSE(iscamrunning());
  EXPECT_EQ(cam.users, 0);
  EXPECT_EQ(cam.capturing, 0);
  EXPECT_EQ(cam.startedProfile, -1);
  EXPECT_TRUE(HasLogLine("REPORT_OXMEDIA : OxMediaVideo_StopCapture done\n"));

  // With no selection the start fails before it reaches a camera.
  OxMediaVideo_SelectedCam = -1;
  EXPECT_EQ(OxMediaVideo_StartCapture(&cam, 1), -1);
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMediaVideo_StartCapture: no webcam selected\n"));
}

TEST_F(CameraTest, StartFailures) {
  ASSERT_EQ(OxMediaVideo_TestWebcam(), 0);
  OxMediaVideo_CameraParams_s cam;
  {
    SCOPED_TRACE("a camera that sends nothing");
    // The start waits for a first picture that will not come; a short limit keeps this part of the
    // test quick.
    OxMediaVideo_SetFirstFrameWaitMs(200);
    SyntheticCameraScript s;
    s.sendNothing = true;
    Script(s);
    EXPECT_EQ(startcam(&cam, 640, 480, "synthetic-camera-0"), -3);
    EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : No media captured - stopping"));
    EXPECT_FALSE(iscamrunning());
    // The earlier failure left nothing running, so this start opens the camera anew, fails in the
    // same way and must not leave a user counted.
    EXPECT_EQ(OxMediaVideo_StartCapture(&cam, 1), -1);  // torn down each time: retried
    EXPECT_EQ(cam.capturing, 0);
    EXPECT_EQ(cam.users, 0);
  }
  {
    SCOPED_TRACE("a camera taken by another program after selection");
    // Empties the log, so the lines checked next belong to this part of the test.
    LogStoreResetForTest();
    SyntheticCameraScript s;
    s.busy = true;
    Script(s);
    EXPECT_EQ(OxMediaVideo_StartCapture(&cam, 1), -1);
    EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : OxMediaVideo_StartCapture: error starting cam -> restarting once\n"));
    EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : OxMediaVideo_StartCapture: error restarting cam -> abort\n"));
    EXPECT_EQ(cam.capturing, 0);
  }
  {
    SCOPED_TRACE("free again");
    OxMediaVideo_SetFirstFrameWaitMs(3000);
    Script(SyntheticCameraScript{});
    // Succeeds on the same camera record, which shows that the failed starts left nothing behind
    // to block a later one.
    EXPECT_EQ(OxMediaVideo_StartCapture(&cam, 1), 0);
    EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
  }
}

TEST_F(CameraTest, RuntimeErrorLeavesTheCameraRestartable) {
  ASSERT_EQ(OxMediaVideo_TestWebcam(), 0);
  SyntheticCameraScript s;
  s.dieAfterFrames = 3;
  Script(s);
  OxMediaVideo_CameraParams_s cam;
  ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 1), 0);
  // The camera's error report clears this from outside the test, at a moment the test cannot know,
  // hence the polling.
  ASSERT_TRUE(WaitFor([&] { return cam.capturing == 0; }));
  // The error drops all users at once, so no StopCapture follows. A stop here would have nothing
  // to end.
  EXPECT_EQ(cam.users, 0);
  EXPECT_TRUE(HasLogLine(
      "ERROR_OXMEDIA : OxMediaVideo_cb: Capture failure in callback! Did you disconnect camera?\n"));
  EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : AVFoundation thrown error: The synthetic camera was disconnected.\n"));
  EXPECT_FALSE(iscamrunning());

  Script(SyntheticCameraScript{});  // plugged back in
  ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 1), 0);
  // The count starts over at 1; had the user from before the error stayed, it would be 2.
  EXPECT_EQ(cam.users, 1);
  EXPECT_TRUE(iscamrunning());
  EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);

  // A camera that breaks right after its first picture: the report may beat the start's
  // own bookkeeping, and must win.
  for (int i = 0; i < 20; ++i) {
    s.dieAfterFrames = 1;
    Script(s);
    // The start must return 0 even when the camera is already gone again by then, because its
    // first picture did arrive. Twenty rounds give both orders of events a chance to occur.
    ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return cam.capturing == 0; })) << i;
    EXPECT_EQ(cam.users, 0);
  }

  // The send thread's silence restart takes the same path.
  s.dieAfterFrames = 2;
  Script(s);
  ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return cam.capturing == 0; }));
  Script(SyntheticCameraScript{});
  // Works from a record the error has already reset, and counts a user again, so the stop that
  // follows succeeds.
  EXPECT_EQ(OxMediaVideo_RestartCapture(&cam, 1), 0);
  EXPECT_EQ(cam.capturing, 1);
  EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
}

// A video block whose hand-off slots take the camera's pictures.
struct Block {
  OxMediaVideoParams_t params{};
  // Signalled once for each picture put into a slot, so its value tells how many are waiting.
  platform::Semaphore ready{0};
  // Links the camera record to the block as the last step, when the fields the callback reads are
  // set. frameReady points to a member of this same object, so a Block must not be copied or
  // moved.
  Block(OxMediaVideo_CameraParams_s &cam, int profile) {
    params.profile = profile;
    params.sendWidth = OxMediaVideoProfiles[profile].width;
    params.sendHeight = OxMediaVideoProfiles[profile].height;
    params.frameReady = &ready;
    params.acceptFrames = 1;
    // The largest value marks a slot without a picture yet. Picking the lower sequence number as
    // the older picture then passes over an empty slot.
    for (auto &slot : params.slots) slot.sequence = 0xFFFFFFFFu;
    cam.videoParams = &params;
  }
};

TEST_F(CameraTest, FrameCallbackFillsTwoSlotsAndGivesBackTheRest) {
  ASSERT_EQ(OxMediaVideo_TestWebcam(), 0);
  OxMediaVideo_CameraParams_s cam;
  Block block(cam, 1);
  ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return camera_->framesDelivered() >= 6; }));
  // Nobody empties the slots: two pictures stay, every later one came straight back. A
  // picture is held while it goes through the callback too; on a loaded machine a camera
  // at 100 a second is never between pictures when looked at, so it slows down for the look.
  SyntheticCameraScript slow = script_;
  // At 5 pictures a second there are 200 ms between them, leaving plenty of time in which just the
  // two stored ones are held.
  slow.framesPerSecond = 5;
  Script(slow);
  EXPECT_TRUE(WaitFor([&] { return camera_->framesHeld() == 2; }));
  // Allows for one further picture passing through the callback at this very moment.
  EXPECT_LE(camera_->framesHeld(), 3);
  EXPECT_NE(block.params.slots[0].pixelBuffer.load(), nullptr);
  EXPECT_NE(block.params.slots[1].pixelBuffer.load(), nullptr);
  EXPECT_EQ(block.params.slots[0].sequence, 0u);
  EXPECT_EQ(block.params.slots[1].sequence, 1u);
  // Pictures turned away because both slots were full are not counted, though at least six were
  // delivered.
  EXPECT_EQ(block.params.frameCounter, 2u);
  EXPECT_EQ(block.ready.value(), 2);
  slow.framesPerSecond = 100;
  Script(slow);

  EXPECT_EQ(OxMediaVideo_ChangeProfile(&cam, 1, 0), 0);
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMediaVideo_ChangeProfile: no profile change\n"));
  // A profile change at the same capture width empties (and gives back) both slots; the
  // camera keeps running.
  ASSERT_EQ(OxMediaVideo_ChangeProfile(&cam, 0, 0), 0);
  // Profiles 1 and 0 share the capture width of 640, so just the sent profile changes and
  // startedProfile stays as it was.
  EXPECT_EQ(cam.sendProfile, 0);
  EXPECT_EQ(cam.startedProfile, 1);
  EXPECT_TRUE(HasLogLine(
      "REPORT_OXMEDIA : OxMediaVideo_ChangeProfile done (no restart): [640 x 480] => [640 x 360]\n"));
  ASSERT_TRUE(WaitFor([&] { return block.params.slots[0].pixelBuffer.load() != nullptr; }));

  // Another capture width restarts the camera.
  block.params.profile = 3;
  ASSERT_EQ(OxMediaVideo_ChangeProfile(&cam, 3, 0), 0);
  EXPECT_EQ(camera_->sessionSize().width, 1280);
  EXPECT_EQ(cam.startedProfile, 3);
  // The restart marks the preview size; the send pass takes the mark off again.
  EXPECT_NE(block.params.previewWidth & OXMEDIA_PREVIEW_MARK, 0);

  // Closing the block: later pictures go straight back.
  cam.semaphore.wait();
  // Done under cam.semaphore, so the callback is not in the middle of using the block when it is
  // detached. The block is destroyed before cam, and a pointer left here would dangle.
  cam.videoParams = nullptr;
  cam.semaphore.signal();
  for (auto &slot : block.params.slots)
    if (void *pb = slot.pixelBuffer.exchange(nullptr)) releaseframe(pb);
  // Three more pictures arrive with no block attached. If they were kept instead of returned, the
  // final count of held pictures would not be 0.
  const int before = camera_->framesDelivered();
  ASSERT_TRUE(WaitFor([&] { return camera_->framesDelivered() >= before + 3; }));
  EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
  EXPECT_EQ(camera_->framesHeld(), 0);
}

// A camera may deliver another size than it was asked for. The same width with a height that fits
// the work buffer is taken, and the tables are adjusted to it; other sizes are refused and leave
// the tables alone.
TEST_F(CameraTest, DeliveredSizeIsCheckedAgainstTheProfileAndTheWorkBuffer) {
  ASSERT_EQ(OxMediaVideo_TestWebcam(), 0);
  struct Case {
    const char *name;
    platform::CameraSize deliver;
    bool taken;
    int tableHeight;
    int crop2;
  } cases[] = {
      {"4:3 picture at 1280 wide", {1280, 960}, true, 960, 1},
      {"taller than the work buffer holds", {1280, 1100}, false, 720, 0},
      {"another width", {1920, 1080}, false, 720, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The 960-high case rewrites the shared tables, so they are restored before each case, or the
    // later ones would not start from a height of 720.
    OxMediaVideo_ResetProfiles();
    ASSERT_EQ(OxMediaVideo_TestWebcam(), 0);
    SyntheticCameraScript s;
    s.deliverSize = c.deliver;
    Script(s);
    OxMediaVideo_CameraParams_s cam;
    Block block(cam, 2);
    ASSERT_EQ(OxMediaVideo_StartCapture(&cam, 2), 0);
    // Waits for delivered pictures, not for a filled slot, because in two of the cases the slots
    // must stay empty.
    ASSERT_TRUE(WaitFor([&] { return camera_->framesDelivered() >= 3; }));
    EXPECT_EQ(block.params.slots[0].pixelBuffer.load() != nullptr, c.taken);
    EXPECT_EQ(OxMediaVideoHWProfiles[1].height, c.tableHeight);
    EXPECT_EQ(OxMediaVideoProfiles[2].crop, c.crop2);
    // Profiles 2 and 4 share this capture format, so both must start to crop once it has turned
    // out to be 4:3.
    EXPECT_EQ(OxMediaVideoProfiles[4].crop, c.crop2);
    EXPECT_EQ(OxMediaVideoProfiles[0].crop, 1);  // the other capture profile is untouched
    if (c.taken) {
      EXPECT_EQ(block.params.slots[0].height, 960);
    }
    cam.semaphore.wait();
    cam.videoParams = nullptr;
    cam.semaphore.signal();
    for (auto &slot : block.params.slots)
      if (void *pb = slot.pixelBuffer.exchange(nullptr)) releaseframe(pb);
    EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
  }
  // Leaves the tables as the next test expects them.
  OxMediaVideo_ResetProfiles();
}

}  // namespace

namespace {

// Collects what ReadStamp learns from each picture. A counter of -1 stands for a picture whose
// stamp could not be read.
struct Encoded {
  int profile;
  std::vector<int64_t> counters;
  int64_t latestAgeUs = -1;
  int64_t captureStartUs = 0;   // camera clock just before the capture was started
  int64_t latestSinceStartUs = -1;
};

// Returns one fixed time, which must come out unchanged as the ts argument of the encoder
// callback.
uint32_t AlwaysReady(void *) { return 1234; }

// Acts as the encoder: it checks the size and reads back the stamp the synthetic camera drew into
// the picture. Cropping and scaling have moved the stamp, so the function first works out which
// part of the camera picture was used. Its ASSERT leaves this callback alone, not the test.
void ReadStamp(void *ctx, const uint8_t *i420, uint32_t ts, int w, int h) {
  auto *e = static_cast<Encoded *>(ctx);
  EXPECT_EQ(ts, 1234u);
  const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[e->profile];
  const OxMediaVideoHWProfile_t &hw = OxMediaVideoHWProfiles[p.hwProfile];
  EXPECT_EQ(w, p.width);
  EXPECT_EQ(h, p.height);
  OxMediaVideoCameraWindow win;
  ASSERT_TRUE(OxMediaVideo_CameraWindow(hw.width, hw.height, w, h, p.crop, &win));
  platform::CameraPatternView view{hw.width, hw.height, 0, 0, win.convWidth, win.convHeight};
  OxMediaVideo_CameraWindowRect(hw.width, win, &view.windowX, &view.windowY);
  platform::CameraPatternStamp stamp;
  if (platform::ReadCameraPatternStamp(i420, 1, w, w, h, view, &stamp)) {
    e->counters.push_back(stamp.frameCounter);
    // Read once, so that the picture's age and the time since the start are measured to the same
    // moment and can be compared.
    const int64_t now = platform::CameraClockUs();
    e->latestAgeUs = platform::CameraPatternAgeUs(stamp, now);
    e->latestSinceStartUs = now - e->captureStartUs;
  } else {
    // Recorded instead of skipped: the test loop still reaches its five pictures, and the failure
    // shows at the right position.
    e->counters.push_back(-1);
  }
}

struct Sent {
  std::vector<uint8_t> i420;
};

// Keeps the first picture handed over (later passes empty the other slot).
void KeepSent(void *ctx, const uint8_t *i420, uint32_t, int w, int h) {
  // The bytes of an I420 picture, with chroma sizes rounded up: 640 x 360 gives 230400 + 2 * 57600
  // = 345600.
  const size_t n = size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2);
  auto *sent = static_cast<Sent *>(ctx);
  if (sent->i420.empty()) sent->i420.assign(i420, i420 + n);
}

// With and without a preview (the NV12 form read or not) the pass hands the encoder the
// bytes of the specified steps (YUY2 to I420 in the work buffer, box scale, I420 to NV12 and
// back) and the preview the bilinear scale of the NV12 picture, at every profile.
TEST_F(CameraTest, SendPassGivesTheBytesOfTheSpecifiedStepsWithAndWithoutPreview) {
  ASSERT_EQ(OxMediaVideo_TestWebcam(), 0);
  // Matches the 640 x 480 buffers of four bytes a pixel that each round allocates for the local
  // display.
  GlobalParams.maxFrameSize[0] = 640;
  GlobalParams.maxFrameSize[1] = 480;
  std::vector<uint8_t> send(OXMEDIA_VIDEO_SEND_BYTES), work(OXMEDIA_VIDEO_WORKBUF_BYTES),
      preview(OXMEDIA_VIDEO_PREVIEW_BYTES), local[2];
  for (int profile = 0; profile < OXMEDIA_VIDEO_PROFILES; ++profile) {
    for (bool withPreview : {false, true}) {
      SCOPED_TRACE(std::to_string(profile) + (withPreview ? " with preview" : " without preview"));
      OxMediaVideo_CameraParams_s cam;
      Block block(cam, profile);
      block.params.camera = &cam;
      block.params.mode = 1;
      block.params.sendBuffer = send.data();
      block.params.workBuffer = work.data();
      block.params.previewBuffer = preview.data();
      // A preview size of 0 switches the preview off; the bytes for the encoder must be the same
      // either way.
      block.params.previewWidth = withPreview ? 208 : 0;
      block.params.previewHeight = withPreview ? 117 : 0;
      for (int i = 0; i < 2; ++i) {
        local[i].assign(640 * 480 * 4, 0);
        block.params.localDisplay[i].pixels = local[i].data();
      }
      Sent sent;
      const OxMediaVideoEncoder encoder{AlwaysReady, KeepSent, &sent};
      ASSERT_EQ(OxMediaVideo_StartCapture(&cam, profile), 0);
      // One picture is enough. It stays in its slot until a pass takes it, so the reference below
      // can read the camera's data while new pictures keep arriving.
      ASSERT_EQ(block.ready.timedWait(2s), platform::Semaphore::WaitResult::Signalled);
      // The pass takes the older slot; the reference reads the same camera picture.
      const VideoCaptureSlot &slot = block.params.slots[0].sequence.load() > block.params.slots[1].sequence.load()
                                         ? block.params.slots[1]
                                         : block.params.slots[0];
      const OxMediaVideoProfile_t &p = OxMediaVideoProfiles[profile];
      const int W = slot.width, H = slot.height, w = p.width, h = p.height;
      const int cw = (w + 1) / 2, ch = (h + 1) / 2, uvStride = (W + 1) / 2;
      OxMediaVideoCameraWindow win;
      ASSERT_TRUE(OxMediaVideo_CameraWindow(W, H, w, h, p.crop, &win));
      std::vector<uint8_t> refWork(OXMEDIA_VIDEO_WORKBUF_BYTES), want(size_t(w) * h + 2 * size_t(cw) * ch);
      // The planes use the full camera width as stride, even where the window is narrower, and
      // chroma starts behind convHeight rows, not behind the full picture height.
      uint8_t *wy = refWork.data(), *wu = wy + size_t(W) * win.convHeight,
              *wv = wu + size_t(uvStride) * ((win.convHeight + 1) / 2);
      // YUY2 takes two bytes a pixel, hence the stride of W * 2. srcOffset skips what is cropped
      // away ahead of the window.
      libyuv::YUY2ToI420(slot.data + win.srcOffset, W * 2, wy, W, wu, uvStride, wv, uvStride, win.convWidth,
                         win.convHeight);
      uint8_t *sy = want.data(), *su = sy + size_t(w) * h, *sv = su + size_t(cw) * ch;
      libyuv::I420Scale(wy, W, wu, uvStride, wv, uvStride, win.convWidth, win.convHeight, sy, w, su, cw, sv, cw,
                        w, h, libyuv::kFilterBox);
      std::vector<uint8_t> nv12(size_t(w) * h + 2 * size_t(cw) * ch);
      std::memcpy(nv12.data(), sy, size_t(w) * h);
      libyuv::MergeUVPlane(su, cw, sv, cw, nv12.data() + size_t(w) * h, cw * 2, cw, ch);
      std::vector<uint8_t> argb(size_t(w) * h * 4), wantPreview(size_t(208) * 117 * 4);
      // The preview is made from the picture already scaled for sending, not from the camera's, so
      // it shows the same crop the other side gets.
      libyuv::NV12ToARGB(nv12.data(), w, nv12.data() + size_t(w) * h, cw * 2, argb.data(), w * 4, w, h);
      libyuv::ARGBScale(argb.data(), w * 4, w, h, wantPreview.data(), 208 * 4, 208, 117, libyuv::kFilterBilinear);
      // Splitting undoes the merge exactly, so the chroma planes end up with the bytes they had.
      libyuv::SplitUVPlane(nv12.data() + size_t(w) * h, cw * 2, su, cw, sv, cw, cw, ch);

      ASSERT_TRUE(OxMediaVideo_SendPass(&block.params, &encoder));
      // Copied now, because the passes that empty the slots below may draw into the display
      // buffers again.
      const std::vector<uint8_t> shownPreview = local[0];
      cam.semaphore.wait();
      cam.videoParams = nullptr;
      cam.semaphore.signal();
      // Passes go on until none finds a picture. With the block already detached no new ones
      // arrive, so the loop ends and each picture has gone back to the camera.
      while (OxMediaVideo_SendPass(&block.params, &encoder)) {
      }
      EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
      ASSERT_EQ(sent.i420.size(), want.size());
      // Counts the differing bytes and reports one number, instead of one failure per byte.
      size_t differ = 0;
      for (size_t i = 0; i < want.size(); ++i) differ += sent.i420[i] != want[i];
      EXPECT_EQ(differ, 0u);
      if (withPreview) {
        EXPECT_EQ(block.params.localDisplay[0].width, 208);
        EXPECT_EQ(std::memcmp(shownPreview.data(), wantPreview.data(), wantPreview.size()), 0);
      } else {
        EXPECT_EQ(block.params.localDisplay[0].width, 0);
      }
    }
  }
}

TEST_F(CameraTest, SendPassCarriesTheCameraPictureToTheEncoderAndPreview) {
  ASSERT_EQ(OxMediaVideo_TestWebcam(), 0);
  GlobalParams.maxFrameSize[0] = 640;
  GlobalParams.maxFrameSize[1] = 480;
  std::vector<uint8_t> send(OXMEDIA_VIDEO_SEND_BYTES), work(OXMEDIA_VIDEO_WORKBUF_BYTES),
      preview(OXMEDIA_VIDEO_PREVIEW_BYTES), local[2];
  for (int profile : {1, 0, 4, 3}) {
    SCOPED_TRACE(profile);
    OxMediaVideo_CameraParams_s cam;
    Block block(cam, profile);
    block.params.camera = &cam;
    block.params.mode = 1;
    block.params.sendBuffer = send.data();
    block.params.workBuffer = work.data();
    block.params.previewBuffer = preview.data();
    // Starts with the mark set, as after a camera restart, to check that a pass reads the plain
    // size and removes the mark.
    block.params.previewWidth = 208 | OXMEDIA_PREVIEW_MARK;
    block.params.previewHeight = 117 | OXMEDIA_PREVIEW_MARK;
    for (int i = 0; i < 2; ++i) {
      local[i].assign(640 * 480 * 4, 0);
      block.params.localDisplay[i].pixels = local[i].data();
    }
    // The clock is read before the capture starts, so pictures of this capture must be younger
    // than the time measured from here.
    Encoded encoded{profile, {}, -1, platform::CameraClockUs()};
    const OxMediaVideoEncoder encoder{AlwaysReady, ReadStamp, &encoded};
    ASSERT_EQ(OxMediaVideo_StartCapture(&cam, profile), 0);
    // Takes one signal for each pass, so each pass is sure to find a picture waiting.
    while (encoded.counters.size() < 5) {
      ASSERT_EQ(block.ready.timedWait(2s), platform::Semaphore::WaitResult::Signalled);
      EXPECT_TRUE(OxMediaVideo_SendPass(&block.params, &encoder));
    }
    cam.semaphore.wait();
    cam.videoParams = nullptr;
    cam.semaphore.signal();
    while (OxMediaVideo_SendPass(&block.params, &encoder)) {
    }
    EXPECT_EQ(OxMediaVideo_StopCapture(&cam), 0);
    EXPECT_EQ(camera_->framesHeld(), 0);
    for (size_t i = 0; i < encoded.counters.size(); ++i) {
      EXPECT_GE(encoded.counters[i], 0) << i;
      if (i > 0) {
        // Pictures must arrive in the order they were taken. Gaps are fine, since the camera's
        // pictures are dropped while both slots are full.
        EXPECT_GT(encoded.counters[i], encoded.counters[i - 1]);
      }
    }
    // The picture handed on was taken by this capture, not left over from the last one;
    // how old it is otherwise depends on the machine's load.
    EXPECT_GE(encoded.latestAgeUs, 0);
    // A picture left over from the round before would be older than this capture and break the
    // limit.
    EXPECT_LE(encoded.latestAgeUs, encoded.latestSinceStartUs);
    EXPECT_EQ(block.params.previewWidth, 208);  // the mark is gone
    EXPECT_EQ(block.params.localDisplay[0].width, 208);
    EXPECT_EQ(block.params.localStatus, 0);  // no GUI: taken at once
  }
}

}  // namespace
