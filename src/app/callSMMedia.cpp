// The program's engine and media calls behind the call machine's media link.
#include <atomic>
#include <cstdlib>

#include "app/CallLinks.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"

namespace {

// Engine API rows that this engine does not offer yet answer -1 and do nothing.
class ProgramMedia : public CallMediaLink {
 public:
  int callControl(int code, int callIndex, int flags) override { return VUDA_CallControl(code, callIndex, flags); }
  int confControl(int, int) override { return -1; }
  int changeMultiplex(int, int, int) override { return -1; }
  int setMirrorMode(int) override { return -1; }
  int switchHost(int) override { return -1; }
  int startRecording(const char *, int) override { return -1; }
  int recordingBookmark(const char *) override { return -1; }
  int avatarSend(const char *, uint32_t, const unsigned char *, int) override { return -1; }
  int shareRACSend(int, int, int) override { return -1; }

  // The call's media records belong to the audio and video parts of the engine bridge; until
  // they are linked in, the wrappers over them keep no state.
  void videoUpdateCallBack(int, QObject *) override {}
  void setVideoSize(int, const int *, const int *, const uint32_t *, const uint32_t *) override {}
  int videoChangeProfile(int) override { return -1; }
  int checkAutoPortraitProfile() override { return 0; }
  void pauseSendVideo(int) override {}
  void setVideoNtoN(int) override {}
  void controlFlash(int) override {}
  void audioMute(int) override {}
  void startVideoPreview() override {}
  void stopVideoPreview() override {
    const int32_t ended = CALLSTATUS_ENDED;
    Oxbo_SendMessage(SM_ID_CALLSM, MSG_MUCLCALL_STATUS, &ended, sizeof ended);
  }
  // Share wrappers: the share session comes with the share module.
  int shareSendStart(uint64_t) override { return -1; }
  int isSharingFullScreen() override { return 0; }
  int shareStartFromPic(unsigned char *picture, int) override {
    std::free(picture);
    return 0;
  }
  int shareStopFromPic() override { return -1; }
  int requestRACStartStop(int) override { return -1; }
  int racParticipantListChange(int, int) override { return -1; }
  int localRecordStart(const char *) override { return -1; }
  void localRecordStop() override {}
  int shareVisibleWindows(void *, const char *, int, int) override { return 0; }
  void shareStartExternalProcess() override {}
};

ProgramMedia g_ProgramMedia;
std::atomic<CallMediaLink *> g_Media{nullptr};

}  // namespace

CallMediaLink &CallMedia() {
  CallMediaLink *media = g_Media.load(std::memory_order_acquire);
  return media != nullptr ? *media : g_ProgramMedia;
}

void SetCallMedia(CallMediaLink *media) { g_Media.store(media, std::memory_order_release); }
