// The program's engine and media calls behind the call machine's media link.
// The media headers name a field "slots", which Qt's keyword macro would rewrite.
#include "app/VudaBridge.h"
#include "app/VudaBridgeShare.h"
#include "app/VudaBridgeVideo.h"

#include <atomic>
#include <cstdlib>

#include "app/CallLinks.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "media/OxMediaRecord.h"
#include "media/OxShare.h"
#include "vuda/internal/datachannel_api.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"

namespace {

// Engine API rows that this engine does not offer yet answer -1 and do nothing.
class ProgramMedia : public CallMediaLink {
 public:
  // Each method here hands its arguments on in the same order and returns the callee's result
  // untouched, so a failure code reaches the call machine exactly as the callee gave it.
  int callControl(int code, int callIndex, int flags) override { return VUDA_CallControl(code, callIndex, flags); }
  int confControl(int opcode, int value) override { return VUDA_ConfControl(opcode, value); }
  int changeMultiplex(int flags, int layer1, int layer2) override {
    return VUDA_ChangeMultiplex(flags, layer1, layer2);
  }
  int setMirrorMode(int mode) override { return VUDA_SetMirrorMode(mode); }
  int switchHost(int participant) override { return VUDA_SwitchHost(participant); }
  // This recording goes to the engine, while localRecordStart below goes to the LocalRecord
  // functions: the two are started separately, and localRecordStop ends only the local one.
  int startRecording(const char *url, int multiplex) override { return VUDA_StartRecording(url, multiplex); }
  int recordingBookmark(const char *name) override { return VUDA_RecordingBookmark(name); }
  int avatarSend(const char *name, uint32_t colour, const unsigned char *jpeg, int length) override {
    return VUDA_DCAvatarSend(name, colour, jpeg, length);
  }
  int shareRACSend(int kind, int participant, int value) override {
    return VUDA_ShareRACSend(kind, participant, value);
  }

  // The engine bridge's wrappers over the call's media records.
  void videoUpdateCallBack(int, QObject *window) override { vuda_VideoUpdateCallBack(window); }
  void setVideoSize(int count, const int *indexes, const int *mainFlags, const uint32_t *widths,
                    const uint32_t *heights) override {
    vuda_SetVideoSize(count, indexes, mainFlags, widths, heights);
  }
  int videoChangeProfile(int profile) override { return vuda_VideoChangeProfile(profile); }
  int checkAutoPortraitProfile() override { return vuda_CheckAutoPortraitProfile(); }
  void pauseSendVideo(int pause) override { vuda_PauseSendVideo(pause); }
  void setVideoNtoN(int flag) override { vuda_SetVideoNtoN(flag); }
  void controlFlash(int on) override { vuda_ControlFlash(on); }
  void audioMute(int mute) override { vuda_AudioMute(mute); }
  void startVideoPreview() override { vuda_StartVideoPreview(); }
  void stopVideoPreview() override { vuda_StopVideoPreview(); }
  // Share wrappers over the call's share record.
  int shareSendStart(uint64_t window) override { return vuda_ShareSendStart(window); }
  int isSharingFullScreen() override { return vuda_IsSharingFullScreen(); }
  int shareStartFromPic(unsigned char *picture, int length) override { return vuda_ShareStartFromPic(picture, length); }
  int shareStopFromPic() override { return vuda_ShareStopFromPic(); }
  int requestRACStartStop(int start) override { return vuda_RequestRACStartStop(start); }
  int racParticipantListChange(int index, int joined) override { return vuda_RACParticipantListChange(index, joined); }
  int localRecordStart(const char *token) override { return LocalRecord_Start(token); }
  // The shutdown in main also calls LocalRecord_Stop, after the engine has closed, so a stop can
  // come from there as well as from the call machine.
  void localRecordStop() override { LocalRecord_Stop(); }
  // The interface passes entries as void *, and the cast back is unchecked: a caller must hand in
  // OxShare_Win_t records.
  int shareVisibleWindows(void *entries, const char *pattern, int max, int flag) override {
    return OxShare_GetVisibleWindows(static_cast<OxShare_Win_t *>(entries), pattern, max, flag);
  }
  void shareStartExternalProcess() override { OxShare_StartExternalProcess(); }
};

// It has static storage, so the reference that CallMedia returns stays valid while the program
// runs.
ProgramMedia g_ProgramMedia;
// Null selects g_ProgramMedia, so CallMedia works before SetCallMedia has ever been called.
std::atomic<CallMediaLink *> g_Media{nullptr};

}  // namespace

// The choice is made anew on each call. A caller that keeps the reference goes on using the old
// object after a later SetCallMedia.
CallMediaLink &CallMedia() {
  // One load into a local makes the test and the dereference use the same pointer, even if another
  // thread stores null in between. Acquire pairs with the release in SetCallMedia, so the object's
  // earlier set-up is visible too.
  CallMediaLink *media = g_Media.load(std::memory_order_acquire);
  return media != nullptr ? *media : g_ProgramMedia;
}

// Ownership stays with the caller: the previous object is not deleted, and the new one must
// outlive its use through CallMedia. Passing null brings back g_ProgramMedia.
void SetCallMedia(CallMediaLink *media) { g_Media.store(media, std::memory_order_release); }
