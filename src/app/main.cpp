// plenvoxmac: the client's entry point. Start-up, the Qt event loop on the main thread,
// then the orderly shutdown and, when an update is staged, the hand-off to the updater.
// The media headers name a field "slots", which Qt's keyword macro would rewrite.
#include "app/VudaBridgeVideo.h"
#include "app/ShareViewerLink.h"

#include <QApplication>
#include <QLocale>
#include <QStringList>
#include <QTextCodec>
#include <pthread.h>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/CallGuiLink.h"
#include "app/ExitCode.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/OxMonitor.h"
#include "app/OxboEngine.h"
#include "app/Startup.h"
#include "app/UpdateHandoff.h"
#include "app/callSM.h"
#include "app/callSMServices.h"
#include "app/gSM.h"
#include "control/LuclChannel.h"
#include "control/LuclSM.h"
#include "control/LuclSMCall.h"
#include "media/OxMedia.h"
#include "media/OxMediaRecord.h"
#include "vuda/internal/datachannel_api.h"
#include "vuda/internal/vuda_audio_api.h"
#include "gui/VideoInformation.h"
#include "gui/AnnotationLayer.h"
#include "gui/AnnotationStamps.h"
#include "gui/Callwindow.h"
#include "gui/ShareConsentDialog.h"
#include "gui/CallwindowVideo.h"
#include "gui/oxGui.h"
#include "media/OxMediaCamera.h"
#include "media/OxMediaCameraMjpeg.h"
#include "platform/AudioPulse.h"
#include "platform/AudioSynthetic.h"
#include "platform/CameraV4L2.h"
#include "platform/DisplaySleep.h"
#include "platform/GuiPlatform.h"
#include "platform/ScreenCapture.h"
#include "platform/ScreenX11.h"
#include "platform/WindowHelpers.h"

namespace {
// The page's avatar picture, from the control state machine's thread; through the call
// link, which remembers that the own avatar exists.
void BuildAvatar(int index, const unsigned char *bytes, int length, const char *name, uint8_t red, uint8_t green,
                 uint8_t blue) {
  CallGui().buildAvatar(index, bytes, length, name, red, green, blue);
}

// The machine's microphone, speakers and cameras: PulseAudio (its lists stay empty until a
// server answers; no audio device at all, with a warning, when libpulse cannot run), V4L2
// for cameras. The screen, windows and input come from X11 when the display opens, else
// there is nothing to share and nothing is injected. PLV_DEVICES=synthetic (tests, demo)
// keeps the synthetic ones whatever the machine has; a normal run never falls back to them:
// a peer would be shown a test pattern as this screen. The desktop is the X display Qt
// shows its windows on: `display`, the one named on the command line, else $DISPLAY.
void ChooseDevices(const std::string &display) {
  const char *choice = std::getenv("PLV_DEVICES");
  if (choice != nullptr && std::strcmp(choice, "synthetic") == 0) {
    LogWriteText("REPORT_OXMAIN : synthetic audio and camera\n");
    return;
  }
  std::string desktopError;
  if (platform::UseX11Desktop(display.empty() ? nullptr : display.c_str(), &desktopError)) {
    LogWriteText("REPORT_OXMAIN : screen, windows and input from X11\n");
  } else {
    const auto none = std::make_shared<platform::NoDesktop>();
    platform::ScreenBackends::set(none, none, none);
    Startup_LogShown("WARNING_OXMAIN : no X11 desktop (%.200s): no display to share\n", desktopError.c_str());
  }
  std::string error;
  // The server's state from the start and its comings and goings, in their order: a user
  // reads them in "Starter.log".
  auto serverState = [](platform::PulseServerEvent event, const std::string &why) {
    switch (event) {
      case platform::PulseServerEvent::NotYet:
        Startup_LogShown("WARNING_OXMAIN : no PulseAudio server yet (%.200s): no audio devices until one answers\n",
                         why.c_str());
        break;
      case platform::PulseServerEvent::Gone:
        Startup_LogShown("WARNING_OXMAIN : PulseAudio server gone: no audio devices until one answers\n");
        break;
      case platform::PulseServerEvent::Answers:
        Startup_LogShown("REPORT_OXMAIN : PulseAudio server answers: audio devices listed\n");
        break;
    }
  };
  if (auto pulse = platform::OpenPulseAudioBackend(nullptr, std::chrono::milliseconds(2000), &error, serverState)) {
    platform::AudioBackends::add(pulse);
    platform::AudioBackends::select(pulse->name());
    LogWriteText("REPORT_OXMAIN : audio devices from PulseAudio\n");
  } else {
    const auto none = std::make_shared<platform::NoAudioBackend>();
    platform::AudioBackends::add(none);
    platform::AudioBackends::select(none->name());
    Startup_LogShown("WARNING_OXMAIN : no PulseAudio server (%.200s): no audio devices\n", error.c_str());
  }
  static platform::V4L2Camera camera(platform::SystemV4L2Calls(), OxMediaCamera_NewMjpegDecoder);
  OxMediaVideo_SetCameraBackend(&camera);
  LogWriteText("REPORT_OXMAIN : cameras from V4L2\n");
}

// PLV_SYNTHETIC_TONE_HZ (demo and end-to-end runs): the synthetic microphone plays that tone
// instead of silence, so the far end can tell whose audio it hears.
void ApplySyntheticTone() {
  const char *text = std::getenv("PLV_SYNTHETIC_TONE_HZ");
  if (text == nullptr) return;
  char *end = nullptr;
  const long hz = std::strtol(text, &end, 10);
  auto synthetic = std::dynamic_pointer_cast<platform::SyntheticAudioBackend>(platform::AudioBackends::current());
  if (end == text || *end != '\0' || hz < 20 || hz > 20000 || !synthetic) {
    LogWrite("WARNING_OXMAIN : PLV_SYNTHETIC_TONE_HZ ignored: %.32s", text);
    return;
  }
  synthetic->setSource(platform::SyntheticAudioSource::Tone(double(hz)));
  LogWrite("REPORT_OXMAIN : synthetic microphone tone %ld Hz", hz);
}

// PLV_SYNTHETIC_SPEAKER_FILE (end-to-end runs): every 200 ms the last second the synthetic
// speakers played goes to that file (a 32-bit sample rate, then 32-bit float samples, all
// little-endian; written aside and renamed), so a test can look for the tones it hears.
class SpeakerDump {
 public:
  void Start() {
    const char *path = std::getenv("PLV_SYNTHETIC_SPEAKER_FILE");
    auto synthetic = std::dynamic_pointer_cast<platform::SyntheticAudioBackend>(platform::AudioBackends::current());
    if (path == nullptr || !synthetic) return;
    path_ = path;
    thread_ = std::thread([this, synthetic] {
      pthread_setname_np(pthread_self(), "speaker-dump");
      std::unique_lock<std::mutex> lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) Write(*synthetic);
    });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Takes what the sink holds (and empties it, so it never fills up), keeps the last second.
  void Write(platform::SyntheticAudioBackend &b) {
    const double rate = b.sink().rate();
    const std::vector<float> fresh = b.sink().samples();
    b.sink().clear();
    last_.insert(last_.end(), fresh.begin(), fresh.end());
    const size_t window = size_t(rate > 0 ? rate : 48000);
    if (last_.size() > window) last_.erase(last_.begin(), last_.end() - long(window));
    const std::vector<float> &samples = last_;
    const std::string aside = path_ + ".part";
    FILE *f = std::fopen(aside.c_str(), "wb");
    if (f == nullptr) return;
    const uint32_t r = uint32_t(rate);
    std::fwrite(&r, sizeof r, 1, f);
    if (!samples.empty()) std::fwrite(samples.data(), sizeof(float), samples.size(), f);
    std::fclose(f);
    std::rename(aside.c_str(), path_.c_str());
  }
  std::string path_;
  std::vector<float> last_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};
}  // namespace

int main(int argc, char **argv) {
  Startup_Directories();
  Startup_KeepStdout();
  // Qt aborts when it finds no window system; a missing display is a setting to name, not
  // a crash to dump. Checked once standard error is "Starter.log": the X library writes a
  // server's refusal there.
  platform::GuiPlatformCheck gui = platform::CheckGuiPlatform(argc, argv);
  if (!gui.usable) return Startup_EndWithoutDisplay(gui.missing);
  Startup_ReleaseOriginalStderr();
  if (stdoutfile) websocketSetChannelFds(0, fileno(stdoutfile));
  GlobalParams_Clear();
  TriskCloseErrorSet(kExitCodeInitial);
  ApplicationInterfaceDriver::newInstance();
  Startup_InstallCrashHandler();
  ChooseDevices(gui.commandLineDisplay);
  // The display stays awake while a call's audio is open, whatever the devices.
  platform::DisplaySleep::set(platform::MakeSystemDisplaySleep(gui.commandLineDisplay));
  platform::screenWindowLister = platform::ReadScreenWindows;
  ApplySyntheticTone();
  SpeakerDump speakerDump;
  speakerDump.Start();

  QApplication app(argc, argv);
  // Qt holds its own connection now: the check's may close without the X server resetting.
  gui.xConnection.reset();
  QCoreApplication::setLibraryPaths(QStringList{QStringLiteral(".")});
  QLocale::setDefault(QLocale(QLocale::English));
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
  CallGuiLink_InstallScreenGeometry();
  app.setQuitOnLastWindowClosed(false);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

  QtManager = new oxGui();
  CoreDump_SetClipboardWriter(QtManager);
  // The call machine's window, tiles and the media threads' pictures go to the GUI manager.
  auto *callGui = new CallGuiLink(QtManager);
  SetCallGui(callGui);
  CallGuiLink_InstallLayoutReader();
  vuda_SetWindowCallbacks({Callwindow::VideoDisplayCallback, Callwindow::UpdateVideoSubtitles});
  // A peer drives this desktop or starts a share of it only once the user allowed it.
  ShareConsent_Install();

  LuclSM_Services services;
  {
    const ApplicationInterface *ai = ApplicationInterface::getInstance();
    if (ai) services.picturesFolder = QString::fromUcs4(ai->picturesFolder()).toStdString();
    services.confFolder = ResourcesDirectoryConf;
  }
  services.loadAnnotationResources = [](const unsigned char *bytes, int length) {
    Annotation_LoadResources(bytes, length);
  };
  services.storeAnnotationScene = Annotation_StoreScene;
  // The local user's annotations leave through the bridge; a paused video keeps peers' lines.
  CallwindowTiles_Services().sendAnnotation = [](annotations_t *record) { vuda_SendAnnotation(record); };
  // The share viewer, selection window and desktop pointers reach the share module.
  ShareViewerLink_Install();
  AnnotationScene_VideoPaused = [] { return vuda_isVideoPaused() != 0; };
  services.resetDebugPacketCount = OxMedia_ResetDebugPktCount;
  services.buildAvatar = BuildAvatar;
  services.guiManager = QtManager;
  CallServices_Fill(services);
  services.computeBrowserOffsets = VideoInformation::computeBrowserOffsets;
  LuclSM_SetServices(services);
  // The page's call rows with the engine calls that exist now: in-band text on the data
  // channel, the video restart and the call's levels.
  static LuclCall_Engine engine = LuclCall_EngineApi();
  engine.sendInband = VUDA_SendInbandDCMessage;
  engine.requestVideoRestart = VUDA_RequestVideoRestart;
  engine.getAudioVideoLevels = VUDA_GetAudioVideoLevels;
  LuclCall_SetEngine(&engine);

  gSM *gsm = new gSM(ST_GSM_INIT);
  OxboEngineInit(gsm);

  app.exec();

  // Producers first: nothing may post into the engine once it is closed.
  websocketServerStopThread();
  OxMonitor_Close();
  OxboEngineClose();
  // A recording cut off by the close is ended, and its last uploads (bounded) finish before
  // the process does.
  LocalRecord_Stop();
  LocalRecord_WaitIdle(35000);
  // Nothing queues a download any more: the download thread ends before what it hands to.
  LuclSM_StopDownloads();
  // The engine thread has stopped: a call machine that finished can go.
  callSM_DeleteFinished();
  // Camera and video threads of a call or preview cut off by the close end here, while the
  // window they draw into still exists.
  vuda_VideoCallEnded();
  // No update run may still write the staging folder while the hand-off reads it.
  gsm->stopUpdater();
  CoreDump_SetClipboardWriter(nullptr);
  CallwindowTiles_Services().sendAnnotation = nullptr;
  ShareViewerLink_Remove();
  vuda_SetWindowCallbacks({});
  vuda_VideoDetachWindow(nullptr);
  SetCallGui(nullptr);
  delete callGui;
  delete QtManager;
  QtManager = nullptr;
  // The audio is closed: the real backend's threads end here, not during the exit.
  speakerDump.Stop();
  platform::AudioBackends::shutdown();
  // An audio left open by the close lets the display sleep again.
  platform::DisplaySleep::set(nullptr);

  const int code = TriskCloseErrorGet();
  if (code == kExitCodeUpdate) {
    int status = 0;
    if (UpdateHandoff_Run(RootDirectory, ResourcesDirectory, &status)) return status;
  }
  Startup_LogDone(code);
  fflush(stdout);
  delete gsm;
  return code;
}
