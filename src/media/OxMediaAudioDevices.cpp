// Device lists, classification, selection and debounced device-list notices.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaAudioInternal.h"
#include "platform/AudioIO.h"

using platform::AudioScope;
using platform::AudioStreamInfo;

// A list is in one of three states: filled with 0xFF by init (count reads as -1), zeroed at the
// start of an enumeration, or filled from index 0 with a count up to 32. Loops bounded by count
// run zero times in the first two, so a scan needs no separate check for a list that has not been
// enumerated yet.
OxMediaAudio_Devices_t OxMediaAudio_PlayDevices;
OxMediaAudio_Devices_t OxMediaAudio_CapDevices;
// The two descriptions carry the selection between enumerations. The ids are derived from them and
// the lists, and are looked up again when the audio opens.
char SelectedPlayDeviceDesc[256];
char SelectedCapDeviceDesc[256];
int SelectedPlayDeviceID = -1;
int SelectedCapDeviceID = -1;

// Defined by the engine part: the record whose audio is open, if any.
extern std::atomic<OxMediaAudioParams_t *> AudioDeviceActive;

namespace {

// The flags are 1 when the page's device was listed at the time OxMediaAudio_SetDevice ran. They
// stay 1 if that device disappears later, so the selection falls back to the system's default and
// returns to the page's device once it is listed again.
int ManualOverridePlayback;
int ManualOverrideCapture;
char ManualOverridePlaybackDesc[256];
char ManualOverrideCaptureDesc[256];
// The selection as it stood before the latest SelectLocked run, kept to decide whether open audio
// has to move to other devices.
char oldPlayDeviceDesc[256];
char oldCapDeviceDesc[256];
// Serialises enumerations and selections (the page's choice included).
std::unique_ptr<std::recursive_mutex> TestAudioDevicesMutex;
// The delayed test that is pending or last ran; touched only on the module's queue.
uint64_t g_testAudioDeviceDebounceBlock;
// The backend whose device list the listener watches (listeners stay for its life).
std::weak_ptr<platform::AudioBackend> g_listenedBackend;

// Upper bound on the streams examined per device; further ones are cut off before classification.
constexpr uint32_t kMaxStreams = 256;

// Copies `text` into a 256-byte description, at most 255 characters, always terminated.
void CopyDesc(char (&dst)[256], const char *text) {
  // A null text becomes the empty description, which stands for "none". Bytes after the terminator
  // keep their old content, so a buffer that is compared bytewise must be zeroed beforehand.
  std::snprintf(dst, sizeof dst, "%s", text ? text : "");
}

// Audio counts as available when there is at least one device of both kinds. The test runs on the
// old and the new lists alike, to find out whether availability flipped.
bool HasBothKinds(const OxMediaAudio_Devices_t &play, const OxMediaAudio_Devices_t &cap) {
  // The 0xFF filling before the first enumeration reads as a count of -1: non-empty.
  return play.count != 0 && cap.count != 0;
}

// Writes the channel layout of one scope to the log. A failure here ends the dump and has no
// effect on how the device is classified.
void dumpDeviceStreamConfiguration(platform::AudioDeviceProvider &hw, int id, AudioScope scope,
                                   const char *name) {
  uint32_t bytes = 0;
  std::vector<uint32_t> buffers;
  int status = hw.streamConfiguration(id, scope, &bytes, &buffers);
  // A reply too small to hold a list with one buffer is treated like a failed call, even when the
  // status is 0.
  if (status != 0 || bytes < platform::AudioBufferListBytes(1)) {
    LogWrite("ERROR_OXMEDIA : dumpDeviceStreamConfiguration : device %d scope %s get size failed status:%d size:%u\n",
             id, name, status, bytes);
    return;
  }
  LogWrite("REPORT_OXMEDIA : dumpDeviceStreamConfiguration : device %d scope %s buffers:%u\n", id, name,
           unsigned(buffers.size()));
  unsigned total = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    LogWrite("REPORT_OXMEDIA : dumpDeviceStreamConfiguration : device %d scope %s buffer[%u] channels:%u bytes:%u\n",
             id, name, unsigned(i), buffers[i], 0u);
    total += buffers[i];
  }
  LogWrite("REPORT_OXMEDIA : dumpDeviceStreamConfiguration : device %d scope %s total channels:%u\n", id, name,
           total);
}

// Classifies one device: 1 playback, 0 capture, -1 rejected (also for a device that reads
// as both: its output wins).
int check_card_capability(platform::AudioDeviceProvider &hw, int id, std::string *name) {
  LogWrite("REPORT_OXMEDIA : check_card_capability : device ID : %d\n", id);
  uint32_t alive = 0;
  int status = hw.isAlive(id, &alive);
  if (status != 0) {
    LogWrite("ERROR_OXMEDIA : check_card_capability : get kAudioDevicePropertyDeviceIsAlive error %d", status);
    return -1;
  }
  if (alive == 0) {
    LogWriteText("ERROR_OXMEDIA : check_card_capability : device not running\n");
    return -1;
  }
  uint32_t transport = 0;
  // The transport filter applies when the transport can be read. If the query fails, the device is
  // kept and judged by its streams.
  if (hw.transportType(id, &transport) == 0) {
    if (transport == platform::kAudioTransportAggregate) {
      LogWriteText("REPORT_OXMEDIA : check_card_capability : discarding aggregate transport\n");
      return -1;
    }
    if (transport == platform::kAudioTransportVirtual) {
      LogWriteText("REPORT_OXMEDIA : check_card_capability : discarding virtual transport\n");
      return -1;
    }
  }
  std::vector<AudioStreamInfo> streams;
  // A failed stream query is treated as a device without streams. Such a device matches neither
  // the output nor the input test and ends up rejected below.
  if (hw.streams(id, &streams) != 0) streams.clear();
  if (streams.size() > kMaxStreams) streams.resize(kMaxStreams);
  bool output = false;
  for (const auto &s : streams) {
    // A stream whose direction cannot be read counts as output, so one unreadable stream is enough
    // to make the whole device a playback device.
    if (s.directionStatus != 0 || s.direction == 0) {
      output = true;
      break;
    }
  }
  int isInput = 0;
  if (output) {
    LogWriteText("REPORT_OXMEDIA : check_card_capability : device is output\n");
  } else {
    // isInputDevice
    int defined = 0, undefined = 0, outputs = 0, voice = 0;
    // Sorts the input streams by terminal type. An unreadable type is taken as 0 and counted as
    // undefined; 256 to 272 inclusive counts as voice processing; other values count as defined.
    for (size_t i = 0; i < streams.size(); ++i) {
      const auto &s = streams[i];
      uint32_t terminal = s.terminalStatus == 0 ? s.terminalType : 0;
      if (s.directionStatus == 0 && s.direction == 1) {
        LogWrite("REPORT_OXMEDIA : isInputDevice : streamID: %d, terminal: %d\n", int(i), int(terminal));
        if (terminal == 0)
          ++undefined;
        else if (terminal >= 256 && terminal <= 272)
          ++voice;
        else
          ++defined;
      } else if (s.directionStatus != 0 || s.direction == 0) {
        LogWrite("REPORT_OXMEDIA : isOutputDevice : streamID: %d, terminal: %d\n", int(i), int(terminal));
        ++outputs;
      }
    }
    LogWrite("REPORT_OXMEDIA : isInputDevice : numDefinedInputs: %d, numUndefinedInputs: %d, numOutputs: %d numVoiceProcessingInputs: %d\n",
             defined, undefined, outputs, voice);
    // Voice-processing streams alone do not make a capture device. One stream with terminal 260
    // gives defined 0, undefined 0, voice 1 and is rejected, while one stream with terminal 0
    // gives undefined 1 and is accepted.
    if (defined > 0 || (undefined > 0 && outputs == 0)) {
      LogWriteText("REPORT_OXMEDIA : check_card_capability : device is input\n");
      isInput = 1;
    } else {
      LogWriteText("ERROR_OXMEDIA : check_card_capability : device is neither output nor input\n");
      return -1;
    }
  }
  // The name is required because it becomes the list description, by which devices are matched
  // later on.
  status = hw.name(id, name);
  if (status != 0) {
    LogWrite("ERROR_OXMEDIA : check_card_capability : get kAudioDevicePropertyDeviceName error %d", status);
    return -1;
  }
  std::string uid;
  // The UID goes to the log and is not stored, yet a device that cannot report one is rejected.
  status = hw.uid(id, &uid);
  if (status != 0) {
    LogWrite("ERROR_OXMEDIA : check_card_capability : get kAudioDevicePropertyDeviceUID error %d", status);
    return -1;
  }
  LogWrite("REPORT_OXMEDIA : check_card_capability : device UID :%.255s, is_input:%d, device name:%.255s\n",
           uid.c_str(), isInput, name->c_str());
  // logDeviceAudioProperties
  platform::AudioDeviceRates r = hw.rates(id);
  // From here on the device is accepted. The rates, stream count and buffer layouts are read for
  // the log, and errors among them do not change the result.
  std::vector<AudioStreamInfo> scoped;
  unsigned streamCount = hw.streams(id, &scoped) == 0 ? unsigned(scoped.size()) : 0;
  LogWrite("REPORT_OXMEDIA : logDeviceAudioProperties : device:%d name:%.255s is_input:%d streams:%u nominal_rate:%s%.2f actual_rate:%s%.2f buffer_frame_size:%u\n",
           id, name->c_str(), isInput, streamCount, r.nominalStatus ? "ERR:" : "",
           r.nominalStatus ? 0.0 : r.nominalRate, r.actualStatus ? "ERR:" : "",
           r.actualStatus ? 0.0 : r.actualRate, r.bufferStatus ? 0u : r.bufferFrameSize);
  dumpDeviceStreamConfiguration(hw, id, AudioScope::Input, "input");
  dumpDeviceStreamConfiguration(hw, id, AudioScope::Output, "output");
  // The result is the reverse of the flag: isInput 1 returns 0 (capture), isInput 0 returns 1
  // (playback).
  return isInput ? 0 : 1;
}

void Append(OxMediaAudio_Devices_t &list, int id, const std::string &name, const char *kind) {
  // A list holds 32 devices; later ones of that kind are logged and left out.
  if (list.count >= 32) {
    LogWrite("ERROR_OXMEDIA : OxMediaAudio_TestAudioDevices : %s list full, device %d left out\n", kind, id);
    return;
  }
  // Expects a list zeroed before the enumeration. CopyDesc leaves the rest of the description
  // untouched, and the later memcmp compares those bytes too.
  auto &e = list.entries[list.count];
  e.id = id;
  CopyDesc(e.description, name.c_str());
  list.count++;
}

// Selection proper; TestAudioDevicesMutex held.
void SelectLocked() {
  // The old descriptions must be saved before the loop below empties the selected ones; the
  // restart decision at the end compares the two.
  CopyDesc(oldPlayDeviceDesc, SelectedPlayDeviceDesc);
  CopyDesc(oldCapDeviceDesc, SelectedCapDeviceDesc);
  platform::AudioDeviceProvider &hw = platform::AudioBackends::current()->devices();

  // Lets one loop handle both kinds. The list, description and id are references, so writing
  // through them changes the globals, while the override flag and the system default are values
  // taken when the array is built.
  struct Kind {
    const char *name;
    OxMediaAudio_Devices_t &list;
    char (&selected)[256];
    int &selectedId;
    int override;
    const char *overrideDesc;
    int systemDefault;
  };
  Kind kinds[2] = {
      {"Playback", OxMediaAudio_PlayDevices, SelectedPlayDeviceDesc, SelectedPlayDeviceID,
       ManualOverridePlayback, ManualOverridePlaybackDesc, hw.defaultOutputDevice()},
      {"Capture", OxMediaAudio_CapDevices, SelectedCapDeviceDesc, SelectedCapDeviceID,
       ManualOverrideCapture, ManualOverrideCaptureDesc, hw.defaultInputDevice()},
  };
  for (Kind &k : kinds) {
    // Emptied first, so that a kind with neither a matching override nor a listed default ends
    // with an empty description, meaning none.
    k.selected[0] = 0;
    bool found = false;
    if (k.override == 1) {
      for (int i = 0; i < k.list.count && i < 32; ++i) {
        // Devices are matched by description, not by id. If two listed devices share a name, the
        // first one wins.
        if (std::strncmp(k.list.entries[i].description, k.overrideDesc, 256) == 0) {
          LogWrite("REPORT_OXMEDIA : OxMediaAudio_AudioDeviceSelect : Manual override %s Device Found : %d : %s\n",
                   k.name, i, k.overrideDesc);
          CopyDesc(k.selected, k.overrideDesc);
          k.selectedId = k.list.entries[i].id;
          found = true;
          break;
        }
      }
    }
    // Reached without an override or when its device is not listed at the moment. The default is
    // matched by id, so a system default that was rejected during classification is not chosen.
    if (!found) {
      for (int i = 0; i < k.list.count && i < 32; ++i) {
        if (k.list.entries[i].id == k.systemDefault) {
          LogWrite("REPORT_OXMEDIA : OxMediaAudio_AudioDeviceSelect : default %s Device Found : %d : %s\n", k.name,
                   i, k.list.entries[i].description);
          CopyDesc(k.selected, k.list.entries[i].description);
          k.selectedId = k.list.entries[i].id;
          break;
        }
      }
    }
  }
  LogWrite("INFO_OXMEDIA : OxMediaAudio_AudioDeviceSelect : old Capture:%s\n", oldCapDeviceDesc);
  LogWrite("INFO_OXMEDIA : OxMediaAudio_AudioDeviceSelect : old Playback:%s\n", oldPlayDeviceDesc);
  LogWrite("INFO_OXMEDIA : OxMediaAudio_AudioDeviceSelect : new Capture:%s id:%d\n", SelectedCapDeviceDesc,
           SelectedCapDeviceID);
  LogWrite("INFO_OXMEDIA : OxMediaAudio_AudioDeviceSelect : new Playback:%s id:%d\n", SelectedPlayDeviceDesc,
           SelectedPlayDeviceID);
  // Without open audio the new selection is just stored, and takes effect when the audio opens.
  // With open audio, a restart is needed only if one of the descriptions really changed.
  if (AudioDeviceActive.load()) {
    LogWriteText("INFO_OXMEDIA : OxMediaAudio_AudioDeviceSelect : audio active\n");
    // Descriptions hold at most 255 characters, so this compares them in full. The restart runs
    // with TestAudioDevicesMutex still held; the mutex is recursive, so the same thread may take
    // it again on the way.
    if (std::strncmp(SelectedPlayDeviceDesc, oldPlayDeviceDesc, 255) != 0 ||
        std::strncmp(SelectedCapDeviceDesc, oldCapDeviceDesc, 255) != 0)
      OxMediaAudio_FullRestart();
  }
}

// The delayed test (module queue).
void RunDelayedTest() {
  LogWriteText("INFO_OXMEDIA : OxMedia_TestAudioDeviceDebounce : Executing test audio device.\n");
  // Both 1 (a list changed) and -1 (the enumeration failed) are reported; 0 stays silent.
  if (OxMediaAudio_TestAudioDevices() != 0)
    Oxbo_SendMessage(SM_ID_GSM, MSG_OXMEDIAAUDIO_DEVICECHANGED, nullptr, 0);
}

void setupAudioNotifications() {
  auto backend = platform::AudioBackends::current();
  // The weak pointer does not keep the backend alive. Once the watched backend is gone or
  // replaced, the comparison fails and the new backend gets its own listener.
  if (g_listenedBackend.lock() == backend) return;  // one listener per backend, for its life
  int status = backend->devices().addListChangedListener([] {
    // deviceListenerProc: the provider reports only device-list changes.
    LogWriteText("REPORT_OXMEDIA : Audio hardware configuration changed\n");
    // The notice itself does no enumeration; it just restarts the one-second delay, so a burst of
    // notices stays cheap.
    OxMedia_TestAudioDeviceDebounce();
  });
  if (status != 0) {
    LogWrite("REPORT_OXMEDIA : Error setting up audio configuration change detection: %d\n", status);
    return;
  }
  // Recorded after success only, so that a failed registration is tried again at the next init.
  g_listenedBackend = backend;
  LogWriteText("REPORT_OXMEDIA : Audio configuration change detection set up successfully\n");
}

}  // namespace

int OxMediaAudio_InitAudioDetection() {
  // With no active record, a selection made after this does not try to restart audio.
  AudioDeviceActive.store(nullptr);
  SelectedPlayDeviceDesc[0] = 0;
  SelectedCapDeviceDesc[0] = 0;
  // The 0xFF filling differs from any real result, so the first enumeration reports a change even
  // when it finds no devices.
  std::memset(&OxMediaAudio_PlayDevices, 0xFF, sizeof OxMediaAudio_PlayDevices);
  std::memset(&OxMediaAudio_CapDevices, 0xFF, sizeof OxMediaAudio_CapDevices);
  // An existing mutex is kept when init runs again. It has to exist before the listener is
  // installed, because an enumeration without it returns -1 at once.
  if (!TestAudioDevicesMutex) {
    TestAudioDevicesMutex.reset(new (std::nothrow) std::recursive_mutex);
    if (!TestAudioDevicesMutex) {
      LogWriteText("ERROR_OXMEDIA : OxMedia_Init : Error creating TestAudioDevicesMutex\n");
      return -1;
    }
  }
  ManualOverridePlaybackDesc[0] = 0;
  ManualOverrideCaptureDesc[0] = 0;
  ManualOverridePlayback = 0;
  ManualOverrideCapture = 0;
  setupAudioNotifications();
  return 0;
}

int OxMediaAudio_TestAudioDevices() {
  if (!TestAudioDevicesMutex) return -1;  // detection not set up
  std::lock_guard<std::recursive_mutex> lock(*TestAudioDevicesMutex);
  // Snapshots of the previous lists. The new ones are built in place, and the comparison at the
  // end decides whether anything has to be selected or announced.
  OxMediaAudio_Devices_t oldPlay = OxMediaAudio_PlayDevices;
  OxMediaAudio_Devices_t oldCap = OxMediaAudio_CapDevices;
  // Zeroing the whole structure makes unused entries and the bytes behind short names equal from
  // run to run, which the memcmp below relies on.
  std::memset(&OxMediaAudio_PlayDevices, 0, sizeof OxMediaAudio_PlayDevices);
  std::memset(&OxMediaAudio_CapDevices, 0, sizeof OxMediaAudio_CapDevices);

  platform::AudioDeviceProvider &hw = platform::AudioBackends::current()->devices();
  uint32_t count = 0;
  int status = hw.deviceCount(&count);
  if (status != 0) {
    LogWrite("ERROR_OXMEDIA : OxMediaAudio_TestAudioDevices: get kAudioHardwarePropertyDevices error %i", status);
    return -1;
  }
  std::vector<int> ids;
  status = hw.deviceIds(&ids);
  if (status != 0) {
    LogWrite("ERROR_OXMEDIA : OxMediaAudio_TestAudioDevices : get kAudioHardwarePropertyDevices error %i", status);
    return -1;
  }
  for (int id : ids) {
    std::string name;
    int kind = check_card_capability(hw, id, &name);
    if (kind == 1) Append(OxMediaAudio_PlayDevices, id, name, "Playback");
    if (kind == 0) Append(OxMediaAudio_CapDevices, id, name, "Capture");
  }
  LogWrite("REPORT_OXMEDIA : %d Playback devices found, %d Capture devices found\n",
           OxMediaAudio_PlayDevices.count, OxMediaAudio_CapDevices.count);
  for (int i = 0; i < OxMediaAudio_PlayDevices.count; ++i)
    LogWrite("REPORT_OXMEDIA : Playback device found : %s, ID:%d\n", OxMediaAudio_PlayDevices.entries[i].description,
             OxMediaAudio_PlayDevices.entries[i].id);
  for (int i = 0; i < OxMediaAudio_CapDevices.count; ++i)
    LogWrite("REPORT_OXMEDIA : Capture device found : %s, ID:%d\n", OxMediaAudio_CapDevices.entries[i].description,
             OxMediaAudio_CapDevices.entries[i].id);
  LogWrite("REPORT_OXMEDIA : Default Playback device: %d\n", hw.defaultOutputDevice());
  LogWrite("REPORT_OXMEDIA : Default Capture device: %d\n", hw.defaultInputDevice());

  int result = 0;
  // A bytewise comparison, so a changed id, name or order of devices counts as a change just like
  // an added or removed device.
  if (std::memcmp(&oldPlay, &OxMediaAudio_PlayDevices, sizeof oldPlay) != 0 ||
      std::memcmp(&oldCap, &OxMediaAudio_CapDevices, sizeof oldCap) != 0) {
    // One kind alone is not enough: with speakers but no microphone both descriptions are cleared
    // and audio is marked unavailable.
    bool both = HasBothKinds(OxMediaAudio_PlayDevices, OxMediaAudio_CapDevices);
    if (both) {
      SelectLocked();
      GlobalParams.audioDevicesAvailable = 1;
    } else {
      SelectedPlayDeviceDesc[0] = 0;
      SelectedCapDeviceDesc[0] = 0;
      GlobalParams.audioDevicesAvailable = 0;
      LogWriteText("REPORT_OXMEDIA : OxMediaAudio_TestAudioDevices: no audio device !\n");
    }
    // Announces a flip of availability, not each change. Plugging in a second microphone keeps
    // both sides true and sends nothing, though the function returns 1. On the first run the 0xFF
    // lists count as available, so finding no devices sends the message and finding both kinds
    // does not.
    if (both != HasBothKinds(oldPlay, oldCap))
      Oxbo_SendMessageSM(SM_ID_LUCLSM, MSG_OXMEDIAAUDIO_DEVICEUPDATE, nullptr, 0);
    result = 1;
  }
  return result;
}

void OxMediaAudio_AudioDeviceSelect() {
  if (!TestAudioDevicesMutex) return;
  std::lock_guard<std::recursive_mutex> lock(*TestAudioDevicesMutex);
  SelectLocked();
}

namespace {
int GetDevices(OxMediaAudio_Devices_t &src, const char *selected, OxMediaAudio_Devices_t **list,
               int *index) {
  // On success the caller receives a pointer to the global list itself, not a copy. It must not
  // free it, and the content changes with the next enumeration.
  if (!list || !index) return -1;
  *list = &src;
  *index = -1;
  for (int i = 0; i < src.count && i < 32; ++i) {
    // An empty selection matches no named device, so the index stays -1.
    if (std::strncmp(src.entries[i].description, selected, 255) == 0) {
      *index = i;
      break;
    }
  }
  return 0;
}

// The empty description, as stored for a null choice, is found only if a listed device has an
// empty name.
bool Listed(const OxMediaAudio_Devices_t &list, const char *desc) {
  for (int i = 0; i < list.count && i < 32; ++i)
    if (std::strncmp(list.entries[i].description, desc, 256) == 0) return true;
  return false;
}
}  // namespace

int OxMediaAudio_GetPlaybackDevices(OxMediaAudio_Devices_t **list, int *index) {
  return GetDevices(OxMediaAudio_PlayDevices, SelectedPlayDeviceDesc, list, index);
}

int OxMediaAudio_GetCaptureDevices(OxMediaAudio_Devices_t **list, int *index) {
  return GetDevices(OxMediaAudio_CapDevices, SelectedCapDeviceDesc, list, index);
}

int OxMediaAudio_SetDevice(const char *playback, const char *capture) {
  // Held across the selection so that it never overlaps an enumeration.
  std::unique_lock<std::recursive_mutex> lock;
  // Before init there is no mutex; the function then runs unlocked.
  if (TestAudioDevicesMutex) lock = std::unique_lock<std::recursive_mutex>(*TestAudioDevicesMutex);
  bool changed = false;
  ManualOverridePlayback = 0;
  CopyDesc(ManualOverridePlaybackDesc, playback);
  // The override takes hold only if the device is listed now. The selection is rerun only if such
  // a device also differs from the one currently selected.
  if (Listed(OxMediaAudio_PlayDevices, ManualOverridePlaybackDesc)) {
    ManualOverridePlayback = 1;
    if (std::strncmp(ManualOverridePlaybackDesc, SelectedPlayDeviceDesc, 255) != 0) changed = true;
  }
  ManualOverrideCapture = 0;
  CopyDesc(ManualOverrideCaptureDesc, capture);
  if (Listed(OxMediaAudio_CapDevices, ManualOverrideCaptureDesc)) {
    ManualOverrideCapture = 1;
    if (std::strncmp(ManualOverrideCaptureDesc, SelectedCapDeviceDesc, 255) != 0) changed = true;
  }
  // Selects both kinds anew, even if one of them changed. The other follows its own override flag,
  // or the system's default when that flag is 0.
  if (changed) SelectLocked();
  return 0;
}

void OxMedia_TestAudioDeviceDebounce() {
  OxMediaAudioQueue &queue = OxMediaAudio_Queue();
  // Notices that arrive while audio is starting or restarting are dropped, not postponed. The
  // check is made when the notice comes in, not when the delayed test runs.
  if (g_isStarting.load() || g_isRestarting.load()) {
    LogWriteText("ERROR_OXMEDIA : OxMedia_TestAudioDeviceDebounce : starting or restarting ongoing\n");
    return;
  }
  // Posted with no delay so that the pending id is read and written on the queue alone, whatever
  // thread the notice came from.
  queue.post(std::chrono::milliseconds(0), [] {
    // Each notice replaces the pending test. Notices at 0, 0.4 and 0.9 s lead to one enumeration
    // at about 1.9 s. The id is not cleared after a test has run, so the cancel may also be given
    // the id of a finished one.
    if (g_testAudioDeviceDebounceBlock) {
      LogWriteText("INFO_OXMEDIA : OxMedia_TestAudioDeviceDebounce : Cancelling previous test audio device request.\n");
      OxMediaAudio_Queue().cancel(g_testAudioDeviceDebounceBlock);
    }
    g_testAudioDeviceDebounceBlock = OxMediaAudio_Queue().post(std::chrono::seconds(1), RunDelayedTest);
  });
}

// Part of OxMediaAudio_ResetForTest (the engine part calls it).
void OxMediaAudioDevices_ResetForTest() {
  // Zero here, unlike the 0xFF of init: the lists read as empty rather than as not yet enumerated.
  std::memset(&OxMediaAudio_PlayDevices, 0, sizeof OxMediaAudio_PlayDevices);
  std::memset(&OxMediaAudio_CapDevices, 0, sizeof OxMediaAudio_CapDevices);
  SelectedPlayDeviceDesc[0] = SelectedCapDeviceDesc[0] = 0;
  SelectedPlayDeviceID = SelectedCapDeviceID = -1;
  ManualOverridePlayback = ManualOverrideCapture = 0;
  ManualOverridePlaybackDesc[0] = ManualOverrideCaptureDesc[0] = 0;
  oldPlayDeviceDesc[0] = oldCapDeviceDesc[0] = 0;
  g_testAudioDeviceDebounceBlock = 0;
  // Forgetting the backend makes the next init install a listener again, even on the same backend.
  g_listenedBackend.reset();
  // Nobody may hold the mutex at this point. Until init creates a new one, enumerations return -1
  // and OxMediaAudio_AudioDeviceSelect does nothing.
  TestAudioDevicesMutex.reset();
}

// Reads both ids under one lock, so that they come from the same selection. Both pointers must be
// valid; they are written without a check.
void OxMediaAudioDevices_SelectedIds(int *play, int *cap) {
  std::unique_lock<std::recursive_mutex> lock;
  if (TestAudioDevicesMutex) lock = std::unique_lock<std::recursive_mutex>(*TestAudioDevicesMutex);
  *play = SelectedPlayDeviceID;
  *cap = SelectedCapDeviceID;
}

// The audio opens: both ids back to the system's choice, then each resolved from its chosen
// description. Null pointers only reset the ids.
void OxMediaAudioDevices_ResolveForInit(int *play, int *cap) {
  std::unique_lock<std::recursive_mutex> lock;
  if (TestAudioDevicesMutex) lock = std::unique_lock<std::recursive_mutex>(*TestAudioDevicesMutex);
  SelectedCapDeviceID = -1;
  SelectedPlayDeviceID = -1;
  // The reset above has already happened, so a call with a null pointer leaves both ids at -1.
  if (!play || !cap) return;
  auto resolve = [](const OxMediaAudio_Devices_t &list, const char *desc, int *id) {
    // The return value tells whether a device was chosen, not whether it was found. If the
    // description is no longer in the list, the id stays -1, the system's own choice, and is
    // logged as such.
    if (!desc[0]) return false;
    for (int i = 0; i < list.count && i < 32; ++i) {
      if (std::strncmp(list.entries[i].description, desc, 256) == 0) {
        *id = list.entries[i].id;
        break;
      }
    }
    return true;
  };
  if (resolve(OxMediaAudio_PlayDevices, SelectedPlayDeviceDesc, &SelectedPlayDeviceID))
    LogWrite("REPORT_OXMEDIA : OxMediaAudio_Init : selected playid :%d\n", SelectedPlayDeviceID);
  if (resolve(OxMediaAudio_CapDevices, SelectedCapDeviceDesc, &SelectedCapDeviceID))
    LogWrite("REPORT_OXMEDIA : OxMediaAudio_Init : selected capid :%d\n", SelectedCapDeviceID);
  LogWrite("REPORT_OXMEDIA : OxMediaAudio_Init : final selected playback:%s id:%d capture:%s id:%d\n",
           SelectedPlayDeviceDesc, SelectedPlayDeviceID, SelectedCapDeviceDesc, SelectedCapDeviceID);
  *play = SelectedPlayDeviceID;
  *cap = SelectedCapDeviceID;
}
